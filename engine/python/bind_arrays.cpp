/*
 * Exposes the array kernels of the engine to Python as thin wrappers that do no array work
 * themselves. Each call follows the same path: the NumPy arguments are viewed as spans while the
 * GIL is held, the kernel runs on those spans with the GIL released, and its result becomes NumPy
 * arrays once the GIL is back. Kernels with several outputs return a struct whose members are
 * moved out one by one into a tuple. Array arguments are marked noconvert, so an array of another
 * dtype is refused instead of being silently copied.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/arrays.hpp"

namespace tamblewick::bindings {

namespace {

using Labels = Array<int64_t>;

// Registers both shift functions for one element type. The Python names do not depend on T, so a
// second instantiation adds an overload under the same name.
template <class T>
void define_shifts(py::module_& m) {
    m.def(
        "shift_positions",
        [](const Array<T>& values, const Array<T>& steps, const std::string& how) {
            // The name is turned into the enum before the GIL is released, so an unknown one
            // raises before the kernel starts.
            engine::Shift shift;
            if (how == "down_below") {
                shift = engine::Shift::DownBelow;
            } else if (how == "down_at_below") {
                shift = engine::Shift::DownAtBelow;
            } else if (how == "up_at_below") {
                shift = engine::Shift::UpAtBelow;
            } else {
                throw engine::ValueError("unknown shift: " + how);
            }
            const auto v = span_of(values);
            const auto s = span_of(steps);
            // Only the spans and the enum are used inside the lambda; to_numpy stays outside
            // because creating Python objects needs the GIL.
            return to_numpy(without_gil([&] { return engine::shift_positions<T>(v, s, shift); }));
        },
        py::arg("values").noconvert(), py::arg("steps").noconvert(), py::arg("how"));
    m.def(
        "delete_and_shift",
        [](const Array<T>& idxs, const Array<T>& deleted) {
            const auto i = span_of(idxs);
            const auto d = span_of(deleted);
            return to_numpy(without_gil([&] { return engine::delete_and_shift<T>(i, d); }));
        },
        py::arg("idxs").noconvert(), py::arg("deleted").noconvert());
}

// Membership of each element among the test labels, as a mask or as positions.
template <auto Kernel>
py::object membership(const Labels& element, const Labels& test, bool invert) {
    const auto e = span_of(element);
    const auto t = span_of(test);
    return to_numpy(without_gil([&] { return Kernel(e, t, invert); }));
}

}  // namespace

TAMBLEWICK_AREA(arrays, "Distinct rows, membership, selection by label, index shifts, groups.") {
    m.def(
        "label_codes",
        [](const Labels& labels) {
            engine::require(labels.ndim() == 1, "labels must be a 1-dimensional array");
            const auto l = span_of(labels);
            // Not const, so that both vectors can be moved out below. For labels 7, 3, 7 the
            // classes are 3, 7 and the codes 1, 0, 1.
            auto r = without_gil([&] { return engine::label_codes(l); });
            return py::make_tuple(to_numpy(std::move(r.classes)), to_numpy(std::move(r.codes)));
        },
        py::arg("labels").noconvert(),
        "Distinct labels ascending and each row's place among them.");
    m.def(
        "distinct_rows",
        [](const Array<uint8_t>& data, std::size_t n_rows, std::size_t row_bytes) {
            // size() counts elements over all dimensions, which for uint8 is the byte count: a 3 x
            // 16 array gives 48.
            const std::span<const unsigned char> bytes(data.data(),
                                                       static_cast<std::size_t>(data.size()));
            auto r = without_gil([&] { return engine::distinct_rows(bytes, n_rows, row_bytes); });
            return py::make_tuple(to_numpy(std::move(r.first)), to_numpy(std::move(r.inverse)),
                                  to_numpy(std::move(r.counts)));
        },
        py::arg("data").noconvert(), py::arg("n_rows"), py::arg("row_bytes"));
    // The kernel is a template argument and both instantiations return py::object, so the two
    // pointers share one type and fit in one list. A kernel with another signature needs its own
    // def.
    for (const auto& [name, kernel] :
         {std::pair{"isin_mask", &membership<engine::isin_mask>},
          std::pair{"isin_positions", &membership<engine::isin_positions>}}) {
        m.def(name, kernel, py::arg("element").noconvert(), py::arg("test").noconvert(),
              py::arg("invert") = false);
    }
    m.def(
        "isin_values",
        [](const Labels& a, const Labels& b, bool invert, bool distinct_sorted) {
            const auto x = span_of(a);
            const auto y = span_of(b);
            return to_numpy(
                without_gil([&] { return engine::isin_values(x, y, invert, distinct_sorted); }));
        },
        py::arg("a").noconvert(), py::arg("b").noconvert(), py::arg("invert"),
        py::arg("distinct_sorted"));
    m.def(
        "select_positions",
        [](const Labels& orig, const Labels& sel, bool sel_in_orig) {
            const auto o = span_of(orig);
            const auto s = span_of(sel);
            return to_numpy(
                without_gil([&] { return engine::select_positions(o, s, sel_in_orig); }));
        },
        py::arg("orig").noconvert(), py::arg("sel").noconvert(), py::arg("sel_in_orig") = false);
    m.def(
        "group_positions",
        [](const Labels& codes, std::size_t n_groups) {
            const auto c = span_of(codes);
            auto g = without_gil([&] { return engine::group_positions(c, n_groups); });
            return py::make_tuple(to_numpy(std::move(g.offsets)), to_numpy(std::move(g.positions)));
        },
        py::arg("codes").noconvert(), py::arg("n_groups"));
    // With noconvert, the dtype of the arrays picks the overload, so integer positions are never
    // routed through double.
    define_shifts<int64_t>(m);
    define_shifts<double>(m);
}

}  // namespace tamblewick::bindings
