/*
 * Binds two kernels over CSR matrices to Python, for each pair of value and index type that
 * for_each_csr supplies. Both wrappers build a view from the three CSR arrays and the shape, then
 * run the kernel without the GIL.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/indicators.hpp"

namespace tamblewick::bindings {

namespace {

// The dtypes of data and indices choose the overload, as noconvert rules out a cast. indptr is
// int64 in all of them, so an int32 indptr matches none and the call raises TypeError.
template <class T, class Index>
void define_csr(py::module_& m) {
    m.def(
        "indicator_block",
        [](const Array<T>& data, const Array<Index>& indices, const Array<int64_t>& indptr,
           int64_t rows, int64_t cols) {
            // The caller gives the shape because the arrays do not tell the width: column indices
            // 0 and 2 fit a matrix of 3 columns as well as one of 10.
            const auto view = csr_of<T, Index>(data, indices, indptr, rows, cols);
            return to_numpy(without_gil([&] { return engine::indicator_block<T, Index>(view); }));
        },
        py::arg("data").noconvert(), py::arg("indices").noconvert(), py::arg("indptr").noconvert(),
        py::arg("rows"), py::arg("cols"));
    // w shares the type of data, so float32 values need float32 weights.
    m.def(
        "unified_sensitivity_blocked",
        [](const Array<T>& data, const Array<Index>& indices, const Array<int64_t>& indptr,
           int64_t rows, int64_t cols, const Array<int64_t>& codes, int64_t n_classes,
           const Array<T>& w, const Array<int64_t>& block, double reg_lambda) {
            const auto view = csr_of<T, Index>(data, indices, indptr, rows, cols);
            const auto wm = vector_of(w);
            return to_numpy(without_gil([&] {
                return engine::unified_sensitivity_blocked<T, Index>(
                    view, span_of(codes), n_classes, wm, span_of(block), reg_lambda);
            }));
        },
        py::arg("data").noconvert(), py::arg("indices").noconvert(), py::arg("indptr").noconvert(),
        py::arg("rows"), py::arg("cols"), py::arg("codes").noconvert(), py::arg("n_classes"),
        py::arg("w").noconvert(), py::arg("block").noconvert(), py::arg("reg_lambda") = 1.0);
}

}  // namespace

TAMBLEWICK_AREA(indicators,
                "Sensitivities of rows with a block of disjoint indicator (one-hot) columns.") {
    for_each_csr([&]<class T, class Index>() { define_csr<T, Index>(m); });
}

}  // namespace tamblewick::bindings
