/*
 * Binds the kernel that labels regression targets by counting cut positions, once for float and
 * once for double targets.
 */
#include "bindings.hpp"
#include "tamblewick/regtree.hpp"

namespace tamblewick::bindings {

namespace {

template <class T>
void def_labels_at_cuts(py::module_& m) {
    m.def(
        "labels_at_cuts",
        [](const Array<T>& y, const Array<double>& cuts) {
            engine::require(y.ndim() == 1, "y must be a 1-dimensional array");
            engine::require(cuts.ndim() == 1, "cuts must be a 1-dimensional array");
            const auto yv = span_of(y);
            const auto c = span_of(cuts);
            return to_numpy(without_gil([&] { return engine::labels_at_cuts<T>(yv, c); }));
        },
        py::arg("y").noconvert(), py::arg("cuts").noconvert(),
        "Per row, the number of cut positions at or below y (int32; NaN gives 0).");
}

}  // namespace

TAMBLEWICK_AREA(regtree, "Derived class labels of regression targets.") {
    // Both calls add an overload of the same Python name; since y takes no conversion, its dtype
    // picks the kernel and a float64 y is not narrowed to float.
    def_labels_at_cuts<float>(m);
    def_labels_at_cuts<double>(m);
}

}  // namespace tamblewick::bindings
