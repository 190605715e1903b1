// Dense and sparse views of NumPy arrays and the first linear-algebra kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "tamblewick/eigen.hpp"

namespace tamblewick::engine {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <class T>
using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
template <class T>
using MatrixRef = Eigen::Ref<const RowMatrix<T>>;
template <class T>
using VectorRef = Eigen::Ref<const Vector<T>>;

// Rows per run of a float Gram sum: long enough for the products to run at full vector
// width, short enough that the float rounding of one run stays near float's epsilon.
inline constexpr Eigen::Index kGramRun = 128;

// From this many rows on, float input is multiplied in float (Gram sums and products with
// a basis). Below it the rows are widened to double: the cost is small there, and a float
// Gram sum over few rows keeps fewer exact digits (its rounding is averaged over fewer
// runs), which the scores would amplify by the condition of the matrix.
inline constexpr Eigen::Index kNarrowMinRows = Eigen::Index{1} << 16;

template <class T>
constexpr bool narrow_products(Eigen::Index rows) {
    return !std::is_same_v<T, double> && rows >= kNarrowMinRows;
}

// rows * basis for rows of T, formed into a plain block (nested in a reduction, a product
// would be formed coefficient by coefficient): in T when `narrow` (many rows and a basis
// of a well-conditioned matrix: narrow_products and narrow_gram_usable), else in double
// and rounded to T.
template <class T>
class Projector {
  public:
    Projector(Eigen::MatrixXd basis, bool narrow)
        : basis_(std::move(basis)), narrow_(!std::is_same_v<T, double> && narrow) {
        if (narrow_) narrow_basis_ = basis_.template cast<T>();
    }
    Eigen::Index cols() const { return basis_.cols(); }
    bool narrow() const { return narrow_; }
    template <class Derived>
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> operator()(
        const Eigen::MatrixBase<Derived>& rows) const {
        Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> out(rows.rows(), cols());
        if constexpr (std::is_same_v<T, double>) {
            out.noalias() = rows * basis_;
        } else if (narrow_) {
            out.noalias() = rows * narrow_basis_;
        } else {
            const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> wide =
                rows.template cast<double>();
            Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> product(
                rows.rows(), cols());
            product.noalias() = wide * basis_;
            out = product.template cast<T>();
        }
        return out;
    }

  private:
    Eigen::MatrixXd basis_;
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> narrow_basis_;
    bool narrow_;
};

// Adds rows^T rows to the lower triangle of g. The rows are first copied into a plain
// block (a sequential read; the rank update then runs from cache, where it reads them in
// place far more slowly). Double rows go in directly. Float rows are multiplied in float,
// where the vector unit holds twice as many of them, one run of kGramRun rows at a time,
// each run's sums added in double so that the rounding does not grow with the rows.
template <class Derived>
void add_gram(Eigen::MatrixXd& g, const Eigen::MatrixBase<Derived>& rows) {
    using T = typename Derived::Scalar;
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& block = rows.derived();
    if constexpr (std::is_same_v<T, double>) {
        g.selfadjointView<Eigen::Lower>().rankUpdate(block.transpose());
    } else {
        const Eigen::Index m = block.rows(), d = block.cols();
        Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> run(d, d);
        for (Eigen::Index b = 0; b < m; b += kGramRun) {
            run.setZero();
            run.template selfadjointView<Eigen::Lower>().rankUpdate(
                block.middleRows(b, std::min(kGramRun, m - b)).transpose());
            g.triangularView<Eigen::Lower>() += run.template cast<double>();
        }
    }
}

// Whether a Gram matrix summed from float products (over at least kNarrowMinRows rows,
// where the rounding of the runs averages out to about 1e-8 of the largest eigenvalue)
// keeps enough exact digits to be factorised: finite, and its smallest eigenvalue at
// least 1e-4 of its largest, so that the rounding moves it by at most about 1e-4.
// Otherwise the caller sums it again from rows widened to double.
bool narrow_gram_usable(const Eigen::MatrixXd& lower);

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

// Whether every value of a (rows x cols) matrix read through element strides is finite:
// one pass that reads the exponent bits only, stopping at the first block of rows that
// holds an infinity or a NaN.
template <class T>
bool all_finite(const T* data, int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride);

// Leverage scores of the rows of diag(sqrt(w)) X: the squared row norms of an orthonormal
// basis of its column space. Directions with a singular value below rcond times the
// largest are dropped (rcond <= 0 picks max(n, d) * machine epsilon of T). Tall, thin,
// well-conditioned input takes the Gram-matrix path (X^T W X summed in double, from float
// products for float input, and a symmetric eigen-decomposition); ill-conditioned input is redone
// with a pivoted QR.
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
// (X^T X summed in double, from float products for float input, and a symmetric
// eigen-decomposition); ill-conditioned or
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
