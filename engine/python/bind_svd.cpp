/*
 * Binds the row-score kernels for dense and CSR matrices. The dense templates are instantiated for
 * two value types, the CSR ones for four pairs of value and index type, and pybind11 chooses by
 * dtype. In each binding the arrays are first wrapped as matrix, vector or CSR views, then the
 * kernel runs without the GIL, and its scores are moved into a NumPy array. The random draws of
 * the sketch come from the caller as arrays, so no seed passes through here.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/svd.hpp"

namespace tamblewick::bindings {

namespace {

// Bundles the caller's random arrays for the sketch kernels. gauss must be 2-dimensional, and the
// name passed to matrix_of makes the error speak of gauss rather than X; buckets and signs go in
// as flat spans.
engine::SketchDraws draws_of(const Array<int64_t>& buckets, const Array<double>& signs,
                             const Array<double>& gauss) {
    return {span_of(buckets), span_of(signs), matrix_of(gauss, "gauss")};
}

// row_scale shares T with x, so a float32 x with a float64 row_scale matches no overload. None
// fits either type and leaves the choice to x.
template <class T>
void define_dense(py::module_& m) {
    m.def(
        "column_share_scores",
        [](const Array<T>& x, const std::optional<Array<T>>& row_scale, int n_threads) {
            const auto xm = matrix_of(x);
            // None becomes an empty optional; an array must be 1-dimensional.
            const auto s = optional_vector(row_scale, "row_scale");
            return to_numpy(
                without_gil([&] { return engine::column_share_scores<T>(xm, s, n_threads); }));
        },
        py::arg("x").noconvert(), py::arg("row_scale").noconvert() = py::none(),
        py::arg("n_threads") = 1);
    m.def(
        "sketched_leverage_scores",
        [](const Array<T>& x, const std::optional<Array<T>>& row_scale,
           const Array<int64_t>& buckets, const Array<double>& signs, const Array<double>& gauss,
           int n_threads) {
            const auto xm = matrix_of(x);
            const auto s = optional_vector(row_scale, "row_scale");
            const auto draws = draws_of(buckets, signs, gauss);
            return to_numpy(without_gil(
                [&] { return engine::sketched_leverage_scores<T>(xm, s, draws, n_threads); }));
        },
        py::arg("x").noconvert(), py::arg("row_scale").noconvert(), py::arg("buckets").noconvert(),
        py::arg("signs").noconvert(), py::arg("gauss").noconvert(), py::arg("n_threads") = 1);
    m.def(
        "regression_scores",
        [](const Array<T>& a, const Array<double>& y, double rcond, int n_threads) {
            const auto am = matrix_of(a, "a");
            // y stays double even when a is float, so float32 callers must widen it first.
            const auto ym = vector_of(y, "y");
            return to_numpy(without_gil([&] {
                return engine::regression_scores<T>(am, engine::VectorRef<double>(ym), rcond,
                                                    n_threads);
            }));
        },
        py::arg("a").noconvert(), py::arg("y").noconvert(), py::arg("rcond"),
        py::arg("n_threads") = 1);
}

// indptr is int64 for both index types: int32 indices with an int32 indptr match no overload.
template <class T, class Index>
void define_csr(py::module_& m) {
    m.def(
        "column_share_scores_csr",
        [](const Array<T>& data, const Array<Index>& indices, const Array<int64_t>& indptr,
           int64_t rows, int64_t cols, const std::optional<Array<T>>& row_scale, int n_threads) {
            // cols has to come from the caller, since the three arrays do not tell how many
            // trailing columns are empty.
            const auto view = csr_of<T, Index>(data, indices, indptr, rows, cols);
            const auto s = optional_vector(row_scale, "row_scale");
            return to_numpy(without_gil(
                [&] { return engine::column_share_scores<T, Index>(view, s, n_threads); }));
        },
        py::arg("data").noconvert(), py::arg("indices").noconvert(), py::arg("indptr").noconvert(),
        py::arg("rows"), py::arg("cols"), py::arg("row_scale").noconvert() = py::none(),
        py::arg("n_threads") = 1);
    m.def(
        "sketched_leverage_scores_csr",
        [](const Array<T>& data, const Array<Index>& indices, const Array<int64_t>& indptr,
           int64_t rows, int64_t cols, const std::optional<Array<T>>& row_scale,
           const Array<int64_t>& buckets, const Array<double>& signs, const Array<double>& gauss,
           int n_threads) {
            const auto view = csr_of<T, Index>(data, indices, indptr, rows, cols);
            const auto s = optional_vector(row_scale, "row_scale");
            const auto draws = draws_of(buckets, signs, gauss);
            return to_numpy(without_gil([&] {
                return engine::sketched_leverage_scores<T, Index>(view, s, draws, n_threads);
            }));
        },
        py::arg("data").noconvert(), py::arg("indices").noconvert(), py::arg("indptr").noconvert(),
        py::arg("rows"), py::arg("cols"), py::arg("row_scale").noconvert(),
        py::arg("buckets").noconvert(), py::arg("signs").noconvert(), py::arg("gauss").noconvert(),
        py::arg("n_threads") = 1);
}

}  // namespace

TAMBLEWICK_AREA(svd, "Row scores of the SVD coreset family.") {
    for_each_float([&]<class T>() { define_dense<T>(m); });
    for_each_csr([&]<class T, class Index>() { define_csr<T, Index>(m); });
}

}  // namespace tamblewick::bindings
