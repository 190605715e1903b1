/*
 * Binds one kernel that scores the rows of a dense matrix by the cells of a partition, which
 * members and offsets describe. No argument is optional, so pybind11/stl.h is not included; a
 * std::optional parameter would need it.
 */
#include "bindings.hpp"
#include "tamblewick/partition.hpp"

namespace tamblewick::bindings {

namespace {

template <class T>
void define_sensitivity(py::module_& m) {
    // Only x varies in type, so it alone picks the overload; y and w are float64, members and
    // offsets int64 in both.
    m.def(
        "sensitivity",
        [](const Array<T>& x, const Array<double>& y, const Array<double>& w,
           const Array<int64_t>& members, const Array<int64_t>& offsets, int n_threads) {
            const auto xm = matrix_of(x);
            const auto ys = span_of(y), ws = span_of(w);
            const auto ms = span_of(members), os = span_of(offsets);
            return to_numpy(without_gil(
                [&] { return engine::partition_sensitivity<T>(xm, ys, ws, ms, os, n_threads); }));
        },
        py::arg("x").noconvert(), py::arg("y").noconvert(), py::arg("w").noconvert(),
        py::arg("members").noconvert(), py::arg("offsets").noconvert(), py::arg("n_threads") = 1);
}

}  // namespace

TAMBLEWICK_AREA(partition, "Sensitivities of rows grouped into the cells of a partition.") {
    define_sensitivity<float>(m);
    define_sensitivity<double>(m);
}

}  // namespace tamblewick::bindings
