/*
 * Scores matrix rows by importance in three ways: by their share of each column's sum of squares,
 * by approximate leverage from a random sketch, and by a mix of leverage and fitted values in a
 * least-squares problem. The scorers first reduce the rows to small totals, turn those into
 * reciprocals or a transform, and then pass over the rows again to write one score each;
 * regression_scores can fall back to a full SVD instead. reduce_rows adds chunk results in a fixed
 * order and for_rows hands out separate row ranges, so neither depends on the order in which
 * threads finish.
 */
#include "tamblewick/svd.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/shape_checks.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// Shared by the sketch and regression checks, which test small summaries where they can rather
// than scanning the input separately.
constexpr char kNonFinite[] = "array must not contain infs or NaNs";
// Doubles held by the partial sums of all chunks together.
constexpr std::size_t kPartialBudget = std::size_t{1} << 25;

// Rows are cut into a number of chunks that depends only on the shape and on the size of
// one partial result, so that reductions over chunks in order are thread-independent.
struct Chunks {
    // Between 1 and 64, and no more than the matrix has row blocks, except that an empty matrix
    // still gets one chunk.
    std::size_t count;
    int64_t rows_per_chunk;

    // A partial of 2^20 doubles, such as a 1024 x 1024 sketch, allows 2^25 / 2^20 = 32 chunks,
    // while one of 100 doubles meets the cap of 64. The thread count must stay out of this choice:
    // it would regroup the floating-point sums and so change their rounding.
    Chunks(int64_t n, std::size_t partial_size) {
        count =
            std::clamp<std::size_t>(kPartialBudget / std::max<std::size_t>(partial_size, 1), 1, 64);
        count = std::min(count, std::max<std::size_t>(row_blocks(n).count, 1));
        // Rounded up so that the chunks cover all rows: 10 rows in 4 chunks give 3, 3, 3 and 1,
        // with end() cutting the last one at n.
        rows_per_chunk = (n + static_cast<int64_t>(count) - 1) / static_cast<int64_t>(count);
    }
    int64_t begin(std::size_t c) const { return static_cast<int64_t>(c) * rows_per_chunk; }
    int64_t end(std::size_t c, int64_t n) const { return std::min(n, begin(c) + rows_per_chunk); }
};

template <class T>
void check_row_scale(const RowScale<T>& s, int64_t rows) {
    // An absent scale means that rows are unscaled, so there is no length to check.
    if (!s) return;
    require(s->size() == rows, "row scales must have one entry per row: " +
                                   std::to_string(s->size()) + " != " + std::to_string(rows));
}

template <class T>
double scale_of(const RowScale<T>& s, int64_t i) {
    return s ? static_cast<double>((*s)(i)) : 1.0;
}

// Runs body(i) for every row, in fixed blocks of rows.
template <class F>
void for_rows(int64_t n, int n_threads, F&& body) {
    // The body receives a half-open range [begin, end) and loops over it itself. Ranges do not
    // overlap, so bodies can write their own rows of a shared output without a lock.
    const auto blocks = row_blocks(n);
    parallel_for_blocks(blocks.count, n_threads,
                        [&](std::size_t b) { body(blocks.begin(b), blocks.end(b)); });
}

// Sum over chunks of rows of partial(chunk begin, chunk end), added in chunk order.
template <class Partial, class F>
Partial reduce_rows(int64_t n, std::size_t partial_size, int n_threads, const Partial& zero,
                    F&& partial) {
    const Chunks chunks(n, partial_size);
    // Each slot starts as a copy of zero, which also fixes the shape of the result. Memory
    // therefore grows with the number of chunks, which is what kPartialBudget limits.
    std::vector<Partial> parts(chunks.count, zero);
    parallel_for_blocks(chunks.count, n_threads, [&](std::size_t c) {
        parts[c] = partial(chunks.begin(c), chunks.end(c, n));
    });
    Partial total = zero;
    // Added by chunk index and not by completion time, because floating-point addition gives
    // different rounding in a different order.
    for (const auto& p : parts) total += p;
    return total;
}

// Squared row norms in double, summed in T where the products were taken in T.
template <class Derived>
Eigen::VectorXd squared_norms(const Eigen::MatrixBase<Derived>& product, bool narrow) {
    if (narrow) return product.rowwise().squaredNorm().template cast<double>();
    return product.template cast<double>().rowwise().squaredNorm();
}

template <class T>
Eigen::VectorXd reciprocal_totals(Eigen::VectorXd totals) {
    // The epsilon keeps the reciprocal finite for a column of zeros, whose entries then contribute
    // 0 instead of 0/0. It is the epsilon of T even though the totals are double.
    const double eps = static_cast<double>(std::numeric_limits<T>::epsilon());
    return (totals.array() + eps).inverse().matrix();
}

// pinv(R) .* G / sqrt(k), where R is the R factor of the k x d sketch; `conditioning` is
// set to the ratio of R's smallest singular value to its largest (0 when R is zero). The
// ratio says how far float products with the transform may be trusted: their rounding is
// amplified by its inverse.
Eigen::MatrixXd sketch_transform(const Eigen::MatrixXd& sketch, const Eigen::MatrixXd& gauss,
                                 double& conditioning) {
    // A NaN or infinity in a row makes its bucket non-finite, and later additions cannot undo
    // that, so testing the k x d sketch also covers the input rows.
    require(sketch.allFinite(), kNonFinite);
    const Eigen::Index k = sketch.rows(), d = sketch.cols();
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(sketch);
    // R keeps the k x d shape of the sketch, with zeros below the diagonal. Q is not needed: it is
    // orthogonal, so R has the same singular values and right singular vectors as the sketch.
    const Eigen::MatrixXd r = qr.matrixQR().triangularView<Eigen::Upper>();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& sigma = svd.singularValues();
    // JacobiSVD sorts singular values in decreasing order, so the first is the largest and the
    // last the smallest. Values 4 and 1 give 0.25.
    conditioning = sigma.size() > 0 && sigma(0) > 0 ? sigma(sigma.size() - 1) / sigma(0) : 0.0;
    Eigen::MatrixXd pinv = Eigen::MatrixXd::Zero(d, k);
    if (sigma.size() > 0 && sigma(0) > 0) {
        // The cut-off of NumPy's pinv: singular values not above 1e-15 times the largest.
        const double cutoff = 1e-15 * sigma(0);
        // The decreasing order lets the loop stop at the first value below the cut-off. Each kept
        // direction adds v_j u_j^T / sigma_j, so dropping the tiny ones avoids dividing by what is
        // only rounding error.
        for (Eigen::Index j = 0; j < sigma.size() && sigma(j) > cutoff; ++j) {
            pinv.noalias() += (svd.matrixV().col(j) / sigma(j)) * svd.matrixU().col(j).transpose();
        }
    }
    return pinv.cwiseProduct(gauss) / std::sqrt(static_cast<double>(k));
}

// Both sketch scorers run this before using the draws. The number of columns in gauss defines k,
// the number of sketch rows, and the buckets are used directly as row indices into the sketch, so
// one outside [0, k) would write out of bounds.
void check_draws(const SketchDraws& draws, int64_t rows, int64_t cols) {
    const auto k = draws.gauss.cols();
    require(k >= 1, "the sketch must have at least one row");
    require(cols >= 1, "the matrix to sketch must have at least one column");
    require(draws.gauss.rows() == cols,
            "normal draws must have one row per column: " + std::to_string(draws.gauss.rows()) +
                " != " + std::to_string(cols));
    require(static_cast<int64_t>(draws.buckets.size()) == rows &&
                static_cast<int64_t>(draws.signs.size()) == rows,
            "buckets and signs must have one entry per row");
    for (int64_t b : draws.buckets) require(b >= 0 && b < k, "bucket out of range");
}

}  // namespace

// The score of row i is the sum over columns j of (s_i x_ij)^2 / (total_j + eps), where total_j is
// the same square summed over all rows. For one unscaled column holding 1 and 3 the total is 10,
// so the rows score about 0.1 and 0.9. It takes two passes, since no share is known before the
// totals are complete.
template <class T>
Vector<T> column_share_scores(const MatrixRef<T>& x, RowScale<T> row_scale, int n_threads) {
    check_row_scale(row_scale, x.rows());
    const int64_t n = x.rows(), d = x.cols();
    using RowT = Eigen::Array<T, 1, Eigen::Dynamic>;
    // (s_i x_ij)^2 as s_i^2 x_ij^2, read in place in the working type.
    auto squared_scale = [&](int64_t i) {
        if (!row_scale) return T(1);
        const T s = (*row_scale)(i);
        return s * s;
    };
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(d);
    const Eigen::VectorXd totals = reduce_rows(
        n, static_cast<std::size_t>(d), n_threads, zero, [&](int64_t begin, int64_t end) {
            // Squares summed in T over short runs of rows, the runs added in double.
            Eigen::VectorXd part = zero;
            RowT run(d);
            // Short runs bound the rounding error of a float sum: a long running total would
            // swallow small squares, whereas here at most kGramRun rows are added before moving to
            // double.
            for (int64_t b = begin; b < end; b += kGramRun) {
                run.setZero();
                for (int64_t i = b; i < std::min<int64_t>(end, b + kGramRun); ++i)
                    run += x.row(i).array().square() * squared_scale(i);
                part += run.template cast<double>().matrix().transpose();
            }
            return part;
        });
    // Brought back to T so that the scoring pass stays in the working type throughout.
    const RowT inv = reciprocal_totals<T>(totals).transpose().array().template cast<T>();
    Vector<T> out(n);
    for_rows(n, n_threads, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            out(i) = (x.row(i).array().square() * inv).sum() * squared_scale(i);
    });
    return out;
}

// Same score as the dense overload, but with squares and sums in double and only the final score
// narrowed to T. Entries that are not stored are zero and add nothing to either pass, so the work
// in both follows the number of stored entries.
template <class T, class Index>
Vector<T> column_share_scores(const CsrView<T, Index>& x, RowScale<T> row_scale, int n_threads) {
    // Comes first because the loops below index with indptr and indices without further checks.
    x.validate();
    check_row_scale(row_scale, x.rows);
    const int64_t n = x.rows;
    auto squared = [&](int64_t i, int64_t k) {
        const double v = scale_of(row_scale, i) * static_cast<double>(x.data[k]);
        return v * v;
    };
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(x.cols);
    const Eigen::VectorXd totals = reduce_rows(
        n, static_cast<std::size_t>(x.cols), n_threads, zero, [&](int64_t begin, int64_t end) {
            Eigen::VectorXd part = zero;
            for (int64_t i = begin; i < end; ++i) {
                for (int64_t k = x.indptr[i]; k < x.indptr[i + 1]; ++k)
                    part(x.indices[k]) += squared(i, k);
            }
            return part;
        });
    const Eigen::VectorXd inv = reciprocal_totals<T>(totals);
    Vector<T> out(n);
    for_rows(n, n_threads, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            double s = 0.0;
            for (int64_t k = x.indptr[i]; k < x.indptr[i + 1]; ++k)
                s += squared(i, k) * inv(x.indices[k]);
            out(i) = static_cast<T>(s);
        }
    });
    return out;
}

// Adds each row, times its sign and scale, into one of k buckets, builds a d x k transform from
// that sketch, and scores row i by the squared norm of its scaled row times the transform. With
// rows 0 and 2 in bucket 1 and signs 1 and -1, sketch row 1 is x_0 - x_2. The draws come from the
// caller, so equal draws give equal sketches.
template <class T>
Eigen::VectorXd sketched_leverage_scores(const MatrixRef<T>& x, RowScale<T> row_scale,
                                         const SketchDraws& draws, int n_threads) {
    check_row_scale(row_scale, x.rows());
    const int64_t n = x.rows(), d = x.cols();
    check_draws(draws, n, d);
    const Eigen::Index k = draws.gauss.cols();
    // The sketch adds signed rows, whose sums cancel: they are kept in double, row-major so
    // that each row lands in one contiguous bucket row.
    const RowMatrix<double> zero = RowMatrix<double>::Zero(k, d);
    // A partial here is a whole k x d matrix, so a large sketch is split into fewer chunks than a
    // vector of column totals would be.
    const RowMatrix<double> sketch = reduce_rows(
        n, static_cast<std::size_t>(k * d), n_threads, zero, [&](int64_t begin, int64_t end) {
            RowMatrix<double> part = zero;
            for (int64_t i = begin; i < end; ++i) {
                const double f = draws.signs[i] * scale_of(row_scale, i);
                part.row(draws.buckets[i]) += f * x.row(i).template cast<double>();
            }
            return part;
        });
    // The transform is applied in T where the rows are many: each score is a short sum of
    // squares.
    // Float products are trusted while R is not too ill-conditioned: their rounding is
    // amplified by its condition.
    double conditioning = 0;
    Eigen::MatrixXd pinv_gauss = sketch_transform(sketch, draws.gauss, conditioning);
    // Both conditions must hold for float products: enough rows for narrow_products, and a
    // smallest singular value of at least 1/100 of the largest. A sketch without full rank has a
    // ratio near 0 and so takes double.
    const Projector<T> transform(std::move(pinv_gauss),
                                 narrow_products<T>(n) && conditioning >= 1e-2);
    Eigen::VectorXd out(n);
    for_rows(n, n_threads, [&](int64_t begin, int64_t end) {
        RowMatrix<T> product;
        if (row_scale) {
            // Scaling needs a copy, made one block at a time so that the whole matrix is not
            // duplicated. Unscaled rows go to the transform in place.
            RowMatrix<T> scaled = x.middleRows(begin, end - begin);
            scaled.array().colwise() *= row_scale->segment(begin, end - begin).array();
            product = transform(scaled);
        } else {
            product = transform(x.middleRows(begin, end - begin));
        }
        out.segment(begin, end - begin) = squared_norms(product, transform.narrow());
    });
    return out;
}

// Follows the same steps as the dense overload, but visits stored entries only and works in double
// throughout.
template <class T, class Index>
Eigen::VectorXd sketched_leverage_scores(const CsrView<T, Index>& x, RowScale<T> row_scale,
                                         const SketchDraws& draws, int n_threads) {
    x.validate();
    check_row_scale(row_scale, x.rows);
    const int64_t n = x.rows, d = x.cols;
    check_draws(draws, n, d);
    const Eigen::Index k = draws.gauss.cols();
    auto value = [&](int64_t i, int64_t e) {
        return scale_of(row_scale, i) * static_cast<double>(x.data[e]);
    };
    const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(k, d);
    const Eigen::MatrixXd sketch = reduce_rows(
        n, static_cast<std::size_t>(k * d), n_threads, zero, [&](int64_t begin, int64_t end) {
            Eigen::MatrixXd part = zero;
            for (int64_t i = begin; i < end; ++i) {
                for (int64_t e = x.indptr[i]; e < x.indptr[i + 1]; ++e) {
                    part(draws.buckets[i], x.indices[e]) += draws.signs[i] * value(i, e);
                }
            }
            return part;
        });
    double conditioning = 0;  // sparse rows are taken in double whatever it is
    // Row-major, because the loop below reads one transform row per stored entry and each is then
    // contiguous.
    const RowMatrix<double> transform = sketch_transform(sketch, draws.gauss, conditioning);
    Eigen::VectorXd out(n);
    for_rows(n, n_threads, [&](int64_t begin, int64_t end) {
        // One buffer of length k per block, cleared for each row. A row without stored entries
        // leaves it at zero and scores 0.
        Eigen::RowVectorXd row(k);
        for (int64_t i = begin; i < end; ++i) {
            row.setZero();
            for (int64_t e = x.indptr[i]; e < x.indptr[i + 1]; ++e) {
                row += value(i, e) * transform.row(x.indices[e]);
            }
            out(i) = row.squaredNorm();
        }
    });
    return out;
}

// Half of each score is the row's share of the total leverage, and half its share of the squared
// fitted values. Tall, well-conditioned input goes through the (p + 1) x (p + 1) Gram matrix; wide
// or ill-conditioned input goes through a thin SVD. rcond limits the directions used for the fit,
// but not those used for leverage.
template <class T>
Eigen::VectorXd regression_scores(const MatrixRef<T>& a, const VectorRef<double>& y, double rcond,
                                  int n_threads) {
    const int64_t n = a.rows(), p = a.cols();
    require(y.size() == n, "the target must have one value per row: " + std::to_string(y.size()) +
                               " != " + std::to_string(n));
    Eigen::VectorXd leverage(n), fitted(n);
    // No rows means an empty result, even when the matrix has no columns either.
    if (n == 0) return leverage;
    require(p > 0, "the regression matrix must have at least one column");

    bool done = false;
    if (n >= p && p > 0) {
        // Tall input: A^T A and A^T y in one pass, as the Gram matrix of [A | y]; the left
        // factor is A V diag(1/sigma).
        auto moments_in = [&]<class U>(U) {
            const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(p + 1, p + 1);
            return reduce_rows(n, static_cast<std::size_t>((p + 1) * (p + 1)), n_threads, zero,
                               [&](int64_t begin, int64_t end) {
                                   Eigen::MatrixXd part = zero;
                                   RowMatrix<U> joined;
                                   for (int64_t b = begin; b < end; b += kRowBlock) {
                                       const int64_t e = std::min(end, b + kRowBlock);
                                       joined.resize(e - b, p + 1);
                                       joined.leftCols(p) =
                                           a.middleRows(b, e - b).template cast<U>();
                                       joined.col(p) = y.segment(b, e - b).template cast<U>();
                                       add_gram(part, joined);
                                   }
                                   return part;
                               });
        };
        Eigen::MatrixXd moments;
        bool summed = false;
        if constexpr (!std::is_same_v<T, double>) {
            if (narrow_products<T>(n)) {
                // The float pass is a first try: if narrow_gram_usable turns its result down,
                // summed stays false and the moments are computed again in double. The same flag
                // later decides whether the scoring product may run in T.
                moments = moments_in(T{});
                summed = narrow_gram_usable(moments.topLeftCorner(p, p));
            }
        }
        if (!summed) moments = moments_in(0.0);
        require(moments.allFinite(), kNonFinite);
        // Only the lower triangle of moments is read. That is also why A^T y is taken from the
        // last row and not from the last column.
        const Eigen::MatrixXd gram = moments.topLeftCorner(p, p).selfadjointView<Eigen::Lower>();
        const Eigen::VectorXd moment_y = moments.row(p).head(p).transpose();
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(gram);
        require<RuntimeError>(eig.info() == Eigen::Success, "eigen-decomposition did not converge");
        const Eigen::VectorXd& lambda = eig.eigenvalues();  // ascending
        const double lambda_max = lambda(p - 1);
        // The Gram matrix squares the condition number; past this ratio its small
        // eigenvalues carry too few exact digits and the thin SVD of A is used instead.
        if (lambda_max > 0 && lambda(0) > 1e-9 * lambda_max) {
            const Eigen::MatrixXd& v = eig.eigenvectors();
            const Eigen::MatrixXd basis = v * lambda.cwiseSqrt().cwiseInverse().asDiagonal();
            Eigen::VectorXd kept_inverse = lambda.cwiseInverse();
            for (Eigen::Index j = 0; j < p; ++j) {
                // rcond is squared because it applies to singular values: 1e-3 drops eigenvalues
                // up to 1e-6 of the largest. Given the test above, it has an effect here only when
                // rcond is more than about 3.2e-5.
                if (lambda(j) <= rcond * rcond * lambda_max) kept_inverse(j) = 0.0;
            }
            const Eigen::VectorXd beta = v * kept_inverse.asDiagonal() * (v.transpose() * moment_y);
            // Scores in T where the rows are many (each is a short sum of squares), from one
            // product with [basis | beta].
            Eigen::MatrixXd factors(p, p + 1);
            factors.leftCols(p) = basis;
            factors.col(p) = beta;
            const Projector<T> project(std::move(factors), summed);
            for_rows(n, n_threads, [&](int64_t begin, int64_t end) {
                const RowMatrix<T> product = project(a.middleRows(begin, end - begin));
                leverage.segment(begin, end - begin) =
                    squared_norms(product.leftCols(p), project.narrow());
                fitted.segment(begin, end - begin) = product.col(p).template cast<double>();
            });
            done = true;
        }
    }
    // Reached by wide input and by a Gram matrix that failed the ratio test. Unlike the path
    // above, it holds a full copy of A in double.
    if (!done) {
        const Eigen::MatrixXd ad = a.template cast<double>();
        require(ad.allFinite() && y.allFinite(), kNonFinite);
        Eigen::BDCSVD<Eigen::MatrixXd> svd(ad, Eigen::ComputeThinU);
        require<RuntimeError>(svd.info() == Eigen::Success, "SVD did not converge");
        const Eigen::MatrixXd& u = svd.matrixU();
        const Eigen::VectorXd& sigma = svd.singularValues();
        leverage = u.rowwise().squaredNorm();
        Eigen::Index rank = 0;
        while (rank < sigma.size() && sigma(rank) > rcond * sigma(0)) ++rank;
        fitted = u.leftCols(rank) * (u.leftCols(rank).transpose() * y);
    }

    const double leverage_total = leverage.sum();
    const double fit_total = fitted.squaredNorm();
    Eigen::VectorXd out = leverage / leverage_total;
    // Each half is normalised first, so the scores still sum to 1. Leverages 1 and 1 with fitted
    // values 3 and 1 give 0.5 * 0.5 + 0.5 * 0.9 = 0.7 and 0.3. When the fit is zero, as for a zero
    // target, leverage alone decides.
    if (fit_total > 0) out = 0.5 * out + 0.5 * fitted.array().square().matrix() / fit_total;
    return out;
}

// The templates are defined in this source file, so each combination that other sources link
// against must be instantiated here. A new index type needs a line in the macro below.
#define TAMBLEWICK_INSTANTIATE_INDEX(T, I)                                                     \
    template Vector<T> column_share_scores<T, I>(const CsrView<T, I>&, RowScale<T>, int);      \
    template Eigen::VectorXd sketched_leverage_scores<T, I>(const CsrView<T, I>&, RowScale<T>, \
                                                            const SketchDraws&, int);
#define TAMBLEWICK_INSTANTIATE(T)                                                                \
    template Vector<T> column_share_scores<T>(const MatrixRef<T>&, RowScale<T>, int);            \
    template Eigen::VectorXd sketched_leverage_scores<T>(const MatrixRef<T>&, RowScale<T>,       \
                                                         const SketchDraws&, int);               \
    template Eigen::VectorXd regression_scores<T>(const MatrixRef<T>&, const VectorRef<double>&, \
                                                  double, int);                                  \
    TAMBLEWICK_INSTANTIATE_INDEX(T, int32_t)                                                     \
    TAMBLEWICK_INSTANTIATE_INDEX(T, int64_t)
TAMBLEWICK_INSTANTIATE(float)
TAMBLEWICK_INSTANTIATE(double)
#undef TAMBLEWICK_INSTANTIATE
#undef TAMBLEWICK_INSTANTIATE_INDEX

}  // namespace tamblewick::engine
