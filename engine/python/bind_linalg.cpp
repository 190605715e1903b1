/*
 * Binds row norms, leverage scores, an orthogonal factorisation and column checks to Python. The
 * wrappers turn NumPy arrays into engine views, run the kernel without the GIL and convert the
 * result. Most dense input goes through matrix_of, while column_exponents and all_finite read
 * through strides, which admits slices and transposed arrays. The noconvert marks let the dtypes
 * choose among the overloads registered under one name.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/linalg.hpp"

namespace tamblewick::bindings {

namespace {

// Moves a row-major matrix into a NumPy array that owns its memory.
template <class T>
py::array_t<T> matrix_to_numpy(engine::RowMatrix<T>&& a) {
    // The matrix moves to the heap so that it outlives this call, and the capsule deletes it once
    // the last array or view using it is gone. Giving the capsule as base also prevents a copy:
    // without a base, py::array_t copies the data it is given.
    auto* owned = new engine::RowMatrix<T>(std::move(a));
    py::capsule free_when_done(owned,
                               [](void* p) { delete static_cast<engine::RowMatrix<T>*>(p); });
    const auto rows = static_cast<py::ssize_t>(owned->rows());
    const auto cols = static_cast<py::ssize_t>(owned->cols());
    // The strides count bytes, so a 3 by 4 float matrix gets (16, 4).
    return py::array_t<T>(
        {rows, cols},
        {static_cast<py::ssize_t>(sizeof(T)) * cols, static_cast<py::ssize_t>(sizeof(T))},
        owned->data(), free_when_done);
}

// A 2-D NumPy array read in place through its element strides, in any layout.
template <class T>
struct Strided {
    const T* data;
    int64_t rows, cols, row_stride, col_stride;
};

// Turns NumPy's byte strides into element strides. For a C-ordered float64 array of shape (3, 4),
// the slice x[:, ::2] has byte strides (32, 16) and gives (4, 2); a reversed axis gives a negative
// stride. The result borrows the memory of x, which must outlive it.
template <class T>
Strided<T> strided_of(const py::array_t<T>& x) {
    engine::require(x.ndim() == 2, "X must be a 2-dimensional array");
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    // A stride that is not a whole number of items has no element stride, for example 12 bytes
    // between the float64 fields of a packed record.
    engine::require(x.strides(0) % item == 0 && x.strides(1) % item == 0,
                    "X must be aligned to its items");
    return {x.data(), x.shape(0), x.shape(1), x.strides(0) / item, x.strides(1) / item};
}

template <class T>
void define_dense(py::module_& m) {
    // w has the type of x here, so float32 rows with float64 weights match no overload.
    m.def(
        "weighted_row_norms",
        [](const Array<T>& x, const std::optional<Array<T>>& w, bool squared, int n_threads) {
            const auto xm = matrix_of(x);
            const auto wm = optional_vector(w);
            return to_numpy(without_gil(
                [&] { return engine::weighted_row_norms<T>(xm, wm, squared, n_threads); }));
        },
        py::arg("x").noconvert(), py::arg("w").noconvert() = py::none(), py::arg("squared") = false,
        py::arg("n_threads") = 1);
    m.def(
        "leverage_scores",
        [](const Array<T>& x, const std::optional<Array<T>>& w, double rcond, int n_threads) {
            const auto xm = matrix_of(x);
            const auto wm = optional_vector(w);
            return to_numpy(
                without_gil([&] { return engine::leverage_scores<T>(xm, wm, rcond, n_threads); }));
        },
        py::arg("x").noconvert(), py::arg("w").noconvert() = py::none(), py::arg("rcond") = 0.0,
        py::arg("n_threads") = 1);
    // py::array_t without a layout flag keeps noconvert from refusing Fortran-ordered or sliced
    // input; only the dtype has to match.
    m.def(
        "column_exponents",
        [](const py::array_t<T>& x) {
            const auto v = strided_of(x);
            return to_numpy(without_gil([&] {
                return engine::column_exponents<T>(v.data, v.rows, v.cols, v.row_stride,
                                                   v.col_stride);
            }));
        },
        py::arg("x").noconvert());
    m.def(
        "all_finite",
        [](const py::array_t<T>& x) {
            const auto v = strided_of(x);
            return without_gil([&] {
                return engine::all_finite<T>(v.data, v.rows, v.cols, v.row_stride, v.col_stride);
            });
        },
        py::arg("x").noconvert());
    m.def(
        "orth",
        [](const Array<T>& x, int64_t n_components, bool exact, int n_threads) {
            const auto xm = matrix_of(x);
            auto svd =
                without_gil([&] { return engine::orth<T>(xm, n_components, exact, n_threads); });
            return py::make_tuple(matrix_to_numpy(std::move(svd.u)), to_numpy(std::move(svd.s)),
                                  matrix_to_numpy(std::move(svd.vt)));
        },
        py::arg("x").noconvert(), py::arg("n_components") = -1, py::arg("exact") = false,
        py::arg("n_threads") = 1);
}

// T is the working type, S the storage type of x.
template <class T, class S>
void define_orth_row_norms(py::module_& m, const char* name) {
    m.def(
        name,
        [](const Array<S>& x, const std::optional<Array<T>>& tail,
           const std::optional<Array<T>>& row_scale, int64_t n_components, bool exact,
           int n_threads) {
            const auto xm = matrix_of(x);
            // tail and row_scale are checked only when given, and before the GIL is released. For
            // X of shape (100, 5) a tail of shape (100, 2) passes and one of shape (99, 2) throws.
            std::optional<engine::MatrixRef<T>> tm;
            if (tail) {
                tm.emplace(matrix_of(*tail, "tail"));
                engine::require(tm->rows() == xm.rows(), "tail must have one row per row of X");
            }
            const auto sm = optional_vector(row_scale);
            if (sm) {
                engine::require(sm->size() == xm.rows(),
                                "row scales must have one entry per row of X");
            }
            return to_numpy(without_gil([&] {
                return engine::orth_row_norms<T, S>(engine::MatrixRef<S>(xm), tm, sm, n_components,
                                                    exact, n_threads);
            }));
        },
        py::arg("x").noconvert(), py::arg("tail").noconvert() = py::none(),
        py::arg("row_scale").noconvert() = py::none(), py::arg("n_components") = -1,
        py::arg("exact") = false, py::arg("n_threads") = 1);
}

// indptr is int64 for every index type, so an int32 one has to be converted by the caller.
template <class T, class Index>
void define_csr(py::module_& m) {
    m.def(
        "weighted_row_norms_csr",
        [](const Array<T>& data, const Array<Index>& indices, const Array<int64_t>& indptr,
           int64_t rows, int64_t cols, const std::optional<Array<T>>& w, bool squared,
           int n_threads) {
            const auto view = csr_of<T, Index>(data, indices, indptr, rows, cols);
            const auto wm = optional_vector(w);
            return to_numpy(without_gil([&] {
                return engine::weighted_row_norms<T, Index>(view, wm, squared, n_threads);
            }));
        },
        py::arg("data").noconvert(), py::arg("indices").noconvert(), py::arg("indptr").noconvert(),
        py::arg("rows"), py::arg("cols"), py::arg("w").noconvert() = py::none(),
        py::arg("squared") = false, py::arg("n_threads") = 1);
}

}  // namespace

TAMBLEWICK_AREA(linalg, "Row norms, leverage scores and other linear algebra.") {
    for_each_float([&]<class T>() {
        define_dense<T>(m);
        define_orth_row_norms<T, T>(m, "orth_row_norms");
    });
    // float64 data scored in float32 without a converted copy.
    define_orth_row_norms<float, double>(m, "orth_row_norms_narrowed");
    for_each_csr([&]<class T, class Index>() { define_csr<T, Index>(m); });
}

}  // namespace tamblewick::bindings
