// Dense and sparse views of NumPy arrays and the first linear-algebra kernels.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamblewick::engine {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <class T>
using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
template <class T>
using MatrixRef = Eigen::Ref<const RowMatrix<T>>;
template <class T>
using VectorRef = Eigen::Ref<const Vector<T>>;

// A CSR matrix over arrays owned by the caller (SciPy's data, indices, indptr).
template <class T, class Index>
struct CsrView {
    std::span<const T> data;
    std::span<const Index> indices;
    std::span<const int64_t> indptr;
    int64_t rows = 0;
    int64_t cols = 0;

    // Throws ValueError unless the arrays form a valid CSR matrix of the given shape.
    void validate() const;
};

// sqrt(w_i) * ||x_i|| for every row (w_i * ||x_i||^2 when squared); no weights means 1.
// Sums are accumulated in double precision.
template <class T>
Vector<T> weighted_row_norms(const MatrixRef<T>& x, std::optional<VectorRef<T>> w, bool squared,
                             int n_threads = 1);
template <class T, class Index>
Vector<T> weighted_row_norms(const CsrView<T, Index>& x, std::optional<VectorRef<T>> w,
                             bool squared, int n_threads = 1);

// For each column of a (rows x cols) matrix read through element strides, the exponent e
// with max |x| = f * 2^e, f in [0.5, 1), over its finite values; the smallest int64 for
// a column without a finite non-zero value. Multiplying a column by 2^-e is exact and brings it to
// a range where products neither overflow nor underflow.
template <class T>
std::vector<int64_t> column_exponents(const T* data, int64_t rows, int64_t cols, int64_t row_stride,
                                      int64_t col_stride);

// Leverage scores of the rows of diag(sqrt(w)) X: the squared row norms of an orthonormal
// basis of its column space. Directions with a singular value below rcond times the
// largest are dropped (rcond <= 0 picks max(n, d) * machine epsilon of T). Tall, thin,
// well-conditioned input takes the Gram-matrix path (X^T W X in double precision and a
// symmetric eigen-decomposition); ill-conditioned input is redone with a pivoted QR.
template <class T>
Vector<T> leverage_scores(const MatrixRef<T>& x, std::optional<VectorRef<T>> w, double rcond = 0,
                          int n_threads = 1);

// A thin singular value decomposition X = U diag(s) Vt, singular values descending.
template <class T>
struct ThinSvd {
    RowMatrix<T> u;
    Vector<T> s;
    RowMatrix<T> vt;
};

// Orthonormal basis of the column space of X with its singular values and right singular
// vectors, at most n_components of them (n_components < 0 means all; larger values are
// clamped to min(n, d)). Directions whose singular value is at most
// 10 * min(n, d) * eps(T) times the largest are dropped, so U spans no direction that
// lies outside the column space. Tall, thin, well-conditioned input takes the Gram path
// (X^T X in double precision and a symmetric eigen-decomposition); ill-conditioned or
// wide input, or exact = true, takes a Householder QR followed by an SVD of R. Non-finite
// input (or singular values that overflow T) throws ValueError "array must not contain
// infs or NaNs".
template <class T>
ThinSvd<T> orth(const MatrixRef<T>& x, int64_t n_components = -1, bool exact = false,
                int n_threads = 1);

// The squared row norms of the U that orth(A, n_components, exact) returns, the same values,
// for A = diag(row_scale) [X | 1 | tail] (without tail: diag(row_scale) X), X read in S and
// rounded to T and the scaling done in T. On the Gram road neither A nor U is ever held
// whole: both are formed block by block.
template <class T, class S = T>
Vector<T> orth_row_norms(const MatrixRef<S>& x, std::optional<MatrixRef<T>> tail,
                         std::optional<VectorRef<T>> row_scale, int64_t n_components = -1,
                         bool exact = false, int n_threads = 1);

}  // namespace tamblewick::engine
