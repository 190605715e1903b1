#include "tamblewick/linalg.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

constexpr char kNonFinite[] = "array must not contain infs or NaNs";

template <class T>
void check_weights(const std::optional<VectorRef<T>>& w, int64_t rows) {
    if (!w) return;
    require(w->size() == rows, "weights must have one entry per row: " + std::to_string(w->size()) +
                                   " != " + std::to_string(rows));
    for (Eigen::Index i = 0; i < w->size(); ++i) {
        require(std::isfinite(static_cast<double>((*w)(i))), "weights must be finite");
        require((*w)(i) >= T(0), "weights must be non-negative");
    }
}

// Rows [begin, end) of diag(sqrt(w)) X, in double precision.
template <class T>
Eigen::MatrixXd scaled_block(const MatrixRef<T>& x, const std::optional<VectorRef<T>>& w,
                             Eigen::Index begin, Eigen::Index end) {
    Eigen::MatrixXd block = x.middleRows(begin, end - begin).template cast<double>();
    if (w) {
        block.array().colwise() *=
            w->segment(begin, end - begin).template cast<double>().array().sqrt();
    }
    return block;
}

// Sum over the rows of add_rows(g, begin, end), which adds the Gram matrix of rows
// [begin, end) to the lower triangle of g. The rows are cut into a number of chunks that
// depends only on the shape, each summed in order, and the chunks are added in order, so
// the result does not depend on the number of threads.
template <class AddRows>
Eigen::MatrixXd gram_of(Eigen::Index n, Eigen::Index d, int n_threads, AddRows&& add_rows) {
    const std::size_t budget = std::size_t{1} << 25;  // doubles held in partial sums
    const std::size_t per_chunk = static_cast<std::size_t>(std::max<Eigen::Index>(d * d, 1));
    std::size_t chunks = std::clamp<std::size_t>(budget / per_chunk, 1, 64);
    chunks = std::min(chunks, std::max<std::size_t>(row_blocks(n).count, 1));
    const Eigen::Index rows_per_chunk =
        (n + static_cast<Eigen::Index>(chunks) - 1) / static_cast<Eigen::Index>(chunks);
    std::vector<Eigen::MatrixXd> partial(chunks);
    parallel_for_blocks(chunks, n_threads, [&](std::size_t c) {
        Eigen::MatrixXd g = Eigen::MatrixXd::Zero(d, d);
        const Eigen::Index begin = static_cast<Eigen::Index>(c) * rows_per_chunk;
        const Eigen::Index end = std::min(n, begin + rows_per_chunk);
        for (Eigen::Index b = begin; b < end; b += kRowBlock) {
            add_rows(g, b, std::min(end, b + kRowBlock));
        }
        partial[c] = std::move(g);
    });
    Eigen::MatrixXd total = Eigen::MatrixXd::Zero(d, d);
    for (const auto& g : partial) total += g;
    return total.selfadjointView<Eigen::Lower>();
}

// Rows [begin, end) of diag(sqrt(w)) X in T.
template <class T>
RowMatrix<T> scaled_rows_in_type(const MatrixRef<T>& x, const std::optional<VectorRef<T>>& w,
                                 Eigen::Index begin, Eigen::Index end) {
    RowMatrix<T> block = x.middleRows(begin, end - begin);
    if (w) block.array().colwise() *= w->segment(begin, end - begin).array().sqrt();
    return block;
}

// A Gram matrix summed in double, and whether it was summed from float products.
struct Gram {
    Eigen::MatrixXd g;
    bool narrow = false;
};

// The sum of add_gram over the row blocks that rows(begin, end) returns. Float rows are
// multiplied in float where narrow_products allows it and the result keeps enough exact
// digits; otherwise they are summed from rows widened to double.
template <class T, class Rows, class Usable>
Gram gram_of_rows(Eigen::Index n, Eigen::Index d, int n_threads, Rows&& rows, bool try_narrow,
                  Usable&& usable) {
    auto sum_in_type = [&] {
        return gram_of(n, d, n_threads,
                       [&](Eigen::MatrixXd& part, Eigen::Index b, Eigen::Index stop) {
                           add_gram(part, rows(b, stop));
                       });
    };
    if constexpr (std::is_same_v<T, double>) {
        return {sum_in_type(), false};
    } else {
        if (try_narrow) {
            Eigen::MatrixXd g = sum_in_type();
            if (usable(g)) return {std::move(g), true};
        }
        return {gram_of(n, d, n_threads,
                        [&](Eigen::MatrixXd& part, Eigen::Index b, Eigen::Index stop) {
                            add_gram(part, rows(b, stop).template cast<double>());
                        }),
                false};
    }
}

template <class T, class Rows>
Gram gram_of_rows(Eigen::Index n, Eigen::Index d, int n_threads, Rows&& rows) {
    return gram_of_rows<T>(n, d, n_threads, std::forward<Rows>(rows), narrow_products<T>(n),
                           narrow_gram_usable);
}

// X^T W X summed in double; unweighted rows are read in place.
template <class T>
Gram gram(const MatrixRef<T>& x, const std::optional<VectorRef<T>>& w, int n_threads) {
    const Eigen::Index n = x.rows(), d = x.cols();
    if (!w) {
        return gram_of_rows<T>(n, d, n_threads, [&](Eigen::Index b, Eigen::Index stop) {
            return x.middleRows(b, stop - b);
        });
    }
    return gram_of_rows<T>(n, d, n_threads, [&](Eigen::Index b, Eigen::Index stop) {
        return scaled_rows_in_type(x, w, b, stop);
    });
}

template <class T>
double default_rcond(Eigen::Index d) {
    return 10.0 * static_cast<double>(std::max<Eigen::Index>(d, 1)) *
           static_cast<double>(std::numeric_limits<T>::epsilon());
}

template <class T>
Vector<T> leverage_by_qr(const MatrixRef<T>& x, const std::optional<VectorRef<T>>& w,
                         double rcond) {
    const Eigen::Index n = x.rows();
    const Eigen::MatrixXd a = scaled_block(x, w, 0, n);
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
    qr.setThreshold(rcond);
    const Eigen::Index rank = qr.rank();
    Vector<T> out(n);
    if (rank == 0) {
        out.setZero();
        return out;
    }
    const Eigen::MatrixXd q =
        qr.householderQ().setLength(qr.nonzeroPivots()) * Eigen::MatrixXd::Identity(n, rank);
    out = q.rowwise().squaredNorm().template cast<T>();
    return out;
}

// Relative threshold below which a singular direction counts as numerically zero.
template <class T>
double orth_tolerance(Eigen::Index n, Eigen::Index d) {
    return 10.0 * static_cast<double>(std::max<Eigen::Index>(std::min(n, d), 1)) *
           static_cast<double>(std::numeric_limits<T>::epsilon());
}

// The number of leading singular values (descending) above tol * s_max, at most limit.
Eigen::Index kept_directions(const Eigen::VectorXd& s, double tol, Eigen::Index limit) {
    if (s.size() == 0 || !(s(0) > 0)) return 0;
    Eigen::Index r = 0;
    while (r < s.size() && r < limit && s(r) > tol * s(0)) ++r;
    return r;
}

template <class T>
ThinSvd<T> finish_svd(const Eigen::MatrixXd& u, const Eigen::VectorXd& s, const Eigen::MatrixXd& v,
                      Eigen::Index m) {
    ThinSvd<T> out;
    out.u = u.leftCols(m).template cast<T>();
    out.s = s.head(m).template cast<T>();
    out.vt = v.leftCols(m).transpose().template cast<T>();
    // Singular values beyond the range of T would reach the caller as infinities.
    require(out.s.allFinite(), kNonFinite);
    return out;
}

// Backward-stable road: Householder QR of the tall matrix and an SVD of its small R
// factor (or a direct SVD of a wide matrix), all in double precision.
template <class T>
ThinSvd<T> orth_by_qr(const MatrixRef<T>& x, Eigen::Index limit, double tol) {
    const Eigen::Index n = x.rows(), d = x.cols();
    Eigen::MatrixXd a = x.template cast<double>();
    require(a.allFinite(), kNonFinite);
    if (d > n) {
        Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
        const Eigen::Index m = kept_directions(svd.singularValues(), tol, limit);
        return finish_svd<T>(svd.matrixU(), svd.singularValues(), svd.matrixV(), m);
    }
    Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(a);
    const Eigen::MatrixXd r = qr.matrixQR().topRows(d).template triangularView<Eigen::Upper>();
    Eigen::BDCSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::VectorXd& s = svd.singularValues();
    const Eigen::Index m = kept_directions(s, tol, limit);
    Eigen::MatrixXd u = Eigen::MatrixXd::Zero(n, m);
    u.topRows(d) = svd.matrixU().leftCols(m);
    u.applyOnTheLeft(qr.householderQ());
    return finish_svd<T>(u, s, svd.matrixV(), m);
}

// The Gram road's factor of a tall matrix X from its Gram matrix g: the kept singular
// values s, their right singular vectors v and basis = v diag(1/s), so that U = X basis.
// Empty when X is zero; nullopt when X is too ill-conditioned for this road.
struct GramFactor {
    Eigen::VectorXd s;
    Eigen::MatrixXd v;
    Eigen::MatrixXd basis;
};

std::optional<GramFactor> gram_factor(const Eigen::MatrixXd& g, double tol, Eigen::Index limit) {
    require(g.allFinite(), kNonFinite);
    const Eigen::Index d = g.rows();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(g);
    require<RuntimeError>(eig.info() == Eigen::Success, "eigen-decomposition did not converge");
    const Eigen::VectorXd lambda = eig.eigenvalues().reverse();  // descending
    if (!(lambda(0) > 0)) return GramFactor{Eigen::VectorXd(0), Eigen::MatrixXd(d, 0), {}};
    // The Gram matrix squares the condition number: past this ratio its small eigenvalues
    // and the orthogonality of U carry too few exact digits.
    if (lambda(d - 1) < 1e-8 * lambda(0)) return std::nullopt;

    const Eigen::VectorXd s = lambda.cwiseMax(0.0).cwiseSqrt();
    const Eigen::Index m = kept_directions(s, tol, limit);
    GramFactor f;
    f.v = eig.eigenvectors().rowwise().reverse().leftCols(m);
    f.s = s.head(m);
    f.basis = f.v * f.s.cwiseInverse().asDiagonal();
    return f;
}

Eigen::Index component_limit(Eigen::Index full, int64_t n_components) {
    return n_components < 0 ? full
                            : std::min<Eigen::Index>(full, static_cast<Eigen::Index>(n_components));
}

// The squared norm of every row of u: summed in T where its products were taken in T
// (a short sum of positive terms, no weaker than they are), else in double.
template <class T>
Vector<T> squared_row_norms(const RowMatrix<T>& u, bool narrow) {
    if (narrow) return u.rowwise().squaredNorm();
    return u.template cast<double>().rowwise().squaredNorm().template cast<T>();
}

// diag(row_scale) [X | 1 | tail] (diag(row_scale) X without a tail), X stored in S and
// rounded to T, read in blocks of rows and never stored whole; rounding and products are
// taken in T, as a converted and scaled copy would hold them.
template <class T, class S>
struct Augmented {
    const MatrixRef<S>& x;
    const std::optional<MatrixRef<T>>& tail;
    const std::optional<VectorRef<T>>& scale;

    // X itself, readable in place.
    bool plain() const { return std::is_same_v<S, T> && !tail && !scale; }
    Eigen::Index cols() const { return x.cols() + (tail ? 1 + tail->cols() : 0); }
    RowMatrix<T> rows(Eigen::Index begin, Eigen::Index end) const {
        const Eigen::Index m = end - begin, d = x.cols();
        RowMatrix<T> out(m, cols());
        out.leftCols(d) = x.middleRows(begin, m).template cast<T>();
        if (tail) {
            out.col(d).setOnes();
            out.rightCols(tail->cols()) = tail->middleRows(begin, m);
        }
        if (scale) out.array().colwise() *= scale->segment(begin, m).array();
        return out;
    }
};

// The leverage road of a Gram matrix G = R^T R (R upper triangular, from a Cholesky
// factorisation): the rows of A R^-1 are an orthonormal basis of A's column space, so
// their squared norms are the leverage scores that every direction of orth's U gives,
// for one triangular product where the eigen road takes a full one and an
// eigen-decomposition. It is taken only where G is well enough conditioned that orth
// keeps every direction and the scores keep their digits; elsewhere the eigen and QR
// roads remain.

// Float rows from this many on are multiplied in float on the Cholesky road (a leverage
// score is a short sum of squares, needing no more digits than the rows hold): the Gram
// matrix of a chunk of 20,000 rows keeps about 1e-7 of each entry's scale exactly, which
// the gate below keeps from moving a score by more than about 1e-3 of itself.
inline constexpr Eigen::Index kNarrowLeverageMinRows = Eigen::Index{1} << 14;

template <class T>
constexpr bool narrow_leverage(Eigen::Index rows) {
    return !std::is_same_v<T, double> && rows >= kNarrowLeverageMinRows;
}

// How far the Cholesky road trusts a Gram matrix g = R^T R, from R^-1 at O(d^2) cost:
// - sum_i g_ii (g^-1)_ii bounds the inverse of g with its columns scaled to unit norm,
//   the factor by which rounding of relative size e in g's entries (e about 1e-7 for float
//   products, 1e-16 for double ones) can move a score relatively: at most `precision`;
// - trace(g) trace(g^-1) bounds the condition of g from above, so staying below 1 / tol^2
//   guarantees that orth, which drops directions at or below tol times the largest
//   singular value, would keep every one (the scores are then the same).
inline constexpr double kNarrowCholeskyPrecision = 1e4;
inline constexpr double kWideCholeskyPrecision = 1e8;

// R^-1 (upper triangular) of g = R^T R, or nullopt where g is not positive definite to
// working precision or fails either bound above.
std::optional<Eigen::MatrixXd> cholesky_inverse(const Eigen::MatrixXd& g, double precision,
                                                double tol) {
    if (!g.allFinite()) return std::nullopt;
    const Eigen::LLT<Eigen::MatrixXd> llt(g);
    if (llt.info() != Eigen::Success) return std::nullopt;
    Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(g.rows(), g.cols());
    llt.matrixU().solveInPlace(inverse);
    // (g^-1)_ii is the squared norm of row i of R^-1.
    const Eigen::VectorXd inverse_diagonal = inverse.rowwise().squaredNorm();
    const double scaled = g.diagonal().dot(inverse_diagonal);
    const double condition = g.trace() * inverse_diagonal.sum();
    if (!(scaled <= precision) || !(condition * tol * tol < 1.0)) return std::nullopt;
    return inverse;
}

// The squared row norms of rows(0, n) R^-1, block by block: in T where the Gram matrix
// was summed in T (`narrow`), else from rows widened to double. Each thread keeps its
// blocks from one call to the next: fresh blocks of this size would be mapped and
// cleared by the allocator every time.
template <class T, class Rows>
Vector<T> upper_projection_norms(Eigen::Index n, int n_threads, Rows&& rows,
                                 const Eigen::MatrixXd& inverse, bool narrow) {
    using ColMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    const ColMatrix narrow_inverse = inverse.template cast<T>();
    Vector<T> out(n);
    parallel_for_blocks(row_blocks(n).count, n_threads, [&, blocks = row_blocks(n)](std::size_t b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        if (narrow || std::is_same_v<T, double>) {
            thread_local ColMatrix product;
            product.resize(end - begin, inverse.cols());
            product.noalias() =
                rows(begin, end) * narrow_inverse.template triangularView<Eigen::Upper>();
            out.segment(begin, end - begin) = product.rowwise().squaredNorm();
        } else {
            thread_local RowMatrix<double> block;
            thread_local Eigen::MatrixXd product;
            block = rows(begin, end).template cast<double>();
            product.resize(end - begin, inverse.cols());
            product.noalias() = block * inverse.triangularView<Eigen::Upper>();
            out.segment(begin, end - begin) = product.rowwise().squaredNorm().template cast<T>();
        }
    });
    return out;
}

}  // namespace

bool narrow_gram_usable(const Eigen::MatrixXd& lower) {
    if (!lower.allFinite()) return false;
    if (lower.rows() == 0) return true;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(lower, Eigen::EigenvaluesOnly);
    if (eig.info() != Eigen::Success) return false;
    const Eigen::VectorXd& lambda = eig.eigenvalues();  // ascending
    const double top = lambda(lambda.size() - 1);
    return !(top > 0) || lambda(0) >= 1e-4 * top;
}

template <class T, class Index>
void CsrView<T, Index>::validate() const {
    require(rows >= 0 && cols >= 0, "CSR shape must be non-negative");
    require(static_cast<int64_t>(indptr.size()) == rows + 1,
            "CSR indptr must have rows + 1 entries");
    require(indptr[0] == 0, "CSR indptr must start at 0");
    require(data.size() == indices.size(), "CSR data and indices must have the same length");
    require(indptr[static_cast<std::size_t>(rows)] == static_cast<int64_t>(data.size()),
            "CSR indptr must end at the number of stored values");
    for (int64_t r = 0; r < rows; ++r) {
        require(indptr[static_cast<std::size_t>(r)] <= indptr[static_cast<std::size_t>(r) + 1],
                "CSR indptr must be non-decreasing");
    }
    for (Index c : indices) {
        require(c >= 0 && static_cast<int64_t>(c) < cols, "CSR column index out of range");
    }
}

template <class T>
Vector<T> weighted_row_norms(const MatrixRef<T>& x, std::optional<VectorRef<T>> w, bool squared,
                             int n_threads) {
    check_weights(w, x.rows());
    const Eigen::Index n = x.rows();
    Vector<T> out(n);
    parallel_for_blocks(row_blocks(n).count, n_threads, [&, blocks = row_blocks(n)](std::size_t b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        for (Eigen::Index i = begin; i < end; ++i) {
            double s = x.row(i).template cast<double>().squaredNorm();
            if (w) s *= static_cast<double>((*w)(i));
            out(i) = static_cast<T>(squared ? s : std::sqrt(s));
        }
    });
    return out;
}

template <class T, class Index>
Vector<T> weighted_row_norms(const CsrView<T, Index>& x, std::optional<VectorRef<T>> w,
                             bool squared, int n_threads) {
    x.validate();
    check_weights(w, x.rows);
    const int64_t n = x.rows;
    Vector<T> out(n);
    parallel_for_blocks(row_blocks(n).count, n_threads, [&, blocks = row_blocks(n)](std::size_t b) {
        const int64_t begin = blocks.begin(b), end = blocks.end(b);
        for (int64_t i = begin; i < end; ++i) {
            double s = 0.0;
            for (int64_t k = x.indptr[i]; k < x.indptr[i + 1]; ++k) {
                const double v = static_cast<double>(x.data[k]);
                s += v * v;
            }
            if (w) s *= static_cast<double>((*w)(i));
            out(i) = static_cast<T>(squared ? s : std::sqrt(s));
        }
    });
    return out;
}

template <class T>
std::vector<int64_t> column_exponents(const T* data, int64_t rows, int64_t cols, int64_t row_stride,
                                      int64_t col_stride) {
    require(rows >= 0 && cols >= 0, "the shape must be non-negative");
    // It runs before most kernels on the same rows, so it takes the same threads: each
    // task keeps its own maxima, and a maximum does not depend on how rows are split.
    const auto ncols = static_cast<std::size_t>(cols);
    const auto blocks = row_blocks(rows);
    constexpr std::size_t kBlocksPerTask = 16;
    const std::size_t tasks = block_count(blocks.count, kBlocksPerTask);
    std::vector<std::vector<double>> partial(tasks, std::vector<double>(ncols, 0.0));
    parallel_for_blocks(tasks, 0, [&](std::size_t t) {
        auto& largest = partial[t];
        const std::size_t stop = std::min(blocks.count, (t + 1) * kBlocksPerTask);
        for (int64_t i = blocks.begin(t * kBlocksPerTask); i < blocks.end(stop - 1); ++i) {
            const T* row = data + i * row_stride;
            for (int64_t j = 0; j < cols; ++j) {
                const double v = std::abs(static_cast<double>(row[j * col_stride]));
                auto& top = largest[static_cast<std::size_t>(j)];
                if (v > top && std::isfinite(v)) top = v;
            }
        }
    });
    std::vector<double> largest(ncols, 0.0);
    for (const auto& p : partial) {
        for (std::size_t j = 0; j < ncols; ++j) largest[j] = std::max(largest[j], p[j]);
    }
    std::vector<int64_t> out(static_cast<std::size_t>(cols), std::numeric_limits<int64_t>::min());
    for (std::size_t j = 0; j < out.size(); ++j) {
        if (!(largest[j] > 0)) continue;
        int e = 0;
        std::frexp(largest[j], &e);
        out[j] = e;
    }
    return out;
}

template <class T>
bool all_finite(const T* data, int64_t rows, int64_t cols, int64_t row_stride, int64_t col_stride) {
    require(rows >= 0 && cols >= 0, "the shape must be non-negative");
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    // An infinity or a NaN has every exponent bit set; the test on the bits runs at full
    // vector width, where a floating-point one would stop at every value.
    constexpr Bits exponent =
        static_cast<Bits>(sizeof(T) == 8 ? uint64_t{0x7ff0000000000000} : uint64_t{0x7f800000});
    const auto blocks = row_blocks(rows);
    for (std::size_t b = 0; b < blocks.count; ++b) {
        Bits bad = 0;
        for (int64_t i = blocks.begin(b); i < blocks.end(b); ++i) {
            const T* row = data + i * row_stride;
            for (int64_t j = 0; j < cols; ++j) {
                Bits bits;
                std::memcpy(&bits, row + j * col_stride, sizeof(T));
                bad |= static_cast<Bits>((bits & exponent) == exponent);
            }
        }
        if (bad) return false;
    }
    return true;
}

template <class T>
Vector<T> leverage_scores(const MatrixRef<T>& x, std::optional<VectorRef<T>> w, double rcond,
                          int n_threads) {
    check_weights(w, x.rows());
    const Eigen::Index n = x.rows(), d = x.cols();
    if (n == 0 || d == 0) return Vector<T>::Zero(n);
    if (!(rcond > 0)) rcond = default_rcond<T>(d);

    const Gram summed = gram(x, w, n_threads);
    const Eigen::MatrixXd& g = summed.g;
    require(g.allFinite(), kNonFinite);
    // A wide matrix has no useful Gram shortcut.
    if (d > n) return leverage_by_qr(x, w, rcond);

    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(g);
    require<RuntimeError>(eig.info() == Eigen::Success, "eigen-decomposition did not converge");
    const Eigen::VectorXd& lambda = eig.eigenvalues();  // ascending
    const double lambda_max = lambda(d - 1);
    if (!(lambda_max > 0)) return Vector<T>::Zero(n);
    Eigen::Index first = 0;
    while (first < d && lambda(first) <= rcond * rcond * lambda_max) ++first;
    // The Gram matrix squares the condition number; past this ratio its small
    // eigenvalues carry too few exact digits and the pivoted QR is used instead.
    if (first < d && lambda(first) < 1e-9 * lambda_max) return leverage_by_qr(x, w, rcond);

    const Eigen::Index rank = d - first;
    const Projector<T> basis(eig.eigenvectors().rightCols(rank) *
                                 lambda.tail(rank).cwiseSqrt().cwiseInverse().asDiagonal(),
                             summed.narrow);
    Vector<T> out(n);
    parallel_for_blocks(row_blocks(n).count, n_threads, [&, blocks = row_blocks(n)](std::size_t b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        out.segment(begin, end - begin) =
            squared_row_norms(basis(scaled_rows_in_type(x, w, begin, end)), basis.narrow());
    });
    return out;
}

template <class T>
ThinSvd<T> orth(const MatrixRef<T>& x, int64_t n_components, bool exact, int n_threads) {
    const Eigen::Index n = x.rows(), d = x.cols();
    const Eigen::Index full = std::min(n, d);
    const Eigen::Index limit = component_limit(full, n_components);
    const double tol = orth_tolerance<T>(n, d);
    if (full == 0 || limit == 0) {
        require(x.allFinite(), kNonFinite);
        return {RowMatrix<T>(n, 0), Vector<T>(0), RowMatrix<T>(0, d)};
    }
    if (exact || d > n) return orth_by_qr(x, limit, tol);

    const Gram summed = gram(x, std::optional<VectorRef<T>>{}, n_threads);
    const auto factor = gram_factor(summed.g, tol, limit);
    if (!factor) return orth_by_qr(x, limit, tol);
    const Eigen::Index m = factor->s.size();
    ThinSvd<T> out;
    out.u.resize(n, m);
    const Projector<T> basis(factor->basis, summed.narrow);
    parallel_for_blocks(row_blocks(n).count, n_threads, [&, blocks = row_blocks(n)](std::size_t b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        out.u.middleRows(begin, end - begin) = basis(x.middleRows(begin, end - begin));
    });
    out.s = factor->s.template cast<T>();
    out.vt = factor->v.transpose().template cast<T>();
    require(out.s.allFinite(), kNonFinite);
    return out;
}

template <class T, class S>
Vector<T> orth_row_norms(const MatrixRef<S>& x, std::optional<MatrixRef<T>> tail,
                         std::optional<VectorRef<T>> row_scale, int64_t n_components, bool exact,
                         int n_threads) {
    const Augmented<T, S> a{x, tail, row_scale};
    const Eigen::Index n = x.rows(), d = a.cols();
    const Eigen::Index full = std::min(n, d);
    const Eigen::Index limit = component_limit(full, n_components);
    // The rare roads factorise the whole matrix anyway: they take it materialised.
    auto whole = [&] {
        if constexpr (std::is_same_v<S, T>) {
            if (a.plain())
                return squared_row_norms(orth(x, n_components, exact, n_threads).u, false);
        }
        const RowMatrix<T> copy = a.rows(0, n);
        return squared_row_norms(orth(MatrixRef<T>(copy), n_components, exact, n_threads).u, false);
    };
    if (full == 0 || limit == 0 || exact || d > n) return whole();

    // Rows are read in place where they need neither rounding, scaling nor joining, else
    // formed block by block in T: the Gram matrix and the basis then come out exactly as
    // orth's on the materialised matrix.
    auto scores_from = [&](auto&& rows) -> Vector<T> {
        const double tol = orth_tolerance<T>(n, d);
        Gram summed;
        if (limit == full) {
            // Every direction asked for: the Cholesky road where the Gram matrix allows it.
            std::optional<Eigen::MatrixXd> inverse;
            summed = gram_of_rows<T>(
                n, d, n_threads, rows, narrow_leverage<T>(n), [&](const Eigen::MatrixXd& g) {
                    inverse = cholesky_inverse(g, kNarrowCholeskyPrecision, tol);
                    return inverse.has_value();
                });
            if (!summed.narrow) {
                inverse = cholesky_inverse(summed.g, kWideCholeskyPrecision, tol);
            }
            if (inverse) {
                return upper_projection_norms<T>(n, n_threads, rows, *inverse, summed.narrow);
            }
        } else {
            summed = gram_of_rows<T>(n, d, n_threads, rows);
        }
        const auto factor = gram_factor(summed.g, tol, limit);
        if (!factor) return whole();
        const Eigen::Index m = factor->s.size();
        require(factor->s.template cast<T>().allFinite(), kNonFinite);
        if (m == 0) return Vector<T>::Zero(n);

        // Each block of U is formed exactly as orth forms it, and reduced to its squared
        // row norms while it is still in cache.
        const Projector<T> basis(factor->basis, summed.narrow);
        Vector<T> out(n);
        parallel_for_blocks(row_blocks(n).count, n_threads,
                            [&, blocks = row_blocks(n)](std::size_t b) {
                                const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
                                out.segment(begin, end - begin) =
                                    squared_row_norms(basis(rows(begin, end)), basis.narrow());
                            });
        return out;
    };
    if constexpr (std::is_same_v<S, T>) {
        if (a.plain()) {
            return scores_from(
                [&](Eigen::Index b, Eigen::Index stop) { return x.middleRows(b, stop - b); });
        }
    }
    return scores_from([&](Eigen::Index b, Eigen::Index stop) { return a.rows(b, stop); });
}

template Vector<float> orth_row_norms<float, double>(const MatrixRef<double>&,
                                                     std::optional<MatrixRef<float>>,
                                                     std::optional<VectorRef<float>>, int64_t, bool,
                                                     int);

#define TAMBLEWICK_INSTANTIATE(T)                                                              \
    template Vector<T> weighted_row_norms<T>(const MatrixRef<T>&, std::optional<VectorRef<T>>, \
                                             bool, int);                                       \
    template Vector<T> leverage_scores<T>(const MatrixRef<T>&, std::optional<VectorRef<T>>,    \
                                          double, int);                                        \
    template ThinSvd<T> orth<T>(const MatrixRef<T>&, int64_t, bool, int);                      \
    template Vector<T> orth_row_norms<T, T>(const MatrixRef<T>&, std::optional<MatrixRef<T>>,  \
                                            std::optional<VectorRef<T>>, int64_t, bool, int);  \
    template std::vector<int64_t> column_exponents<T>(const T*, int64_t, int64_t, int64_t,     \
                                                      int64_t);                                \
    template bool all_finite<T>(const T*, int64_t, int64_t, int64_t, int64_t);                 \
    template struct CsrView<T, int32_t>;                                                       \
    template struct CsrView<T, int64_t>;                                                       \
    template Vector<T> weighted_row_norms<T, int32_t>(const CsrView<T, int32_t>&,              \
                                                      std::optional<VectorRef<T>>, bool, int); \
    template Vector<T> weighted_row_norms<T, int64_t>(const CsrView<T, int64_t>&,              \
                                                      std::optional<VectorRef<T>>, bool, int);
TAMBLEWICK_INSTANTIATE(float)
TAMBLEWICK_INSTANTIATE(double)
#undef TAMBLEWICK_INSTANTIATE

}  // namespace tamblewick::engine
