#include "tamblewick/logit.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "tamblewick/errors.hpp"
#include "tamblewick/shape_checks.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// The engine's row block, in the unsigned row arithmetic of this file.
constexpr auto kRows = static_cast<std::size_t>(kRowBlock);
constexpr std::size_t kBlocksPerTask = 16;
constexpr char kNonFinite[] = "array must not contain infs or NaNs";
// Below this ratio of eigenvalues the Gram matrix has too few exact digits left, and a
// dense class is factorised again from its rows with a QR decomposition.
constexpr double kGramRatio = 1e-9;

// Buffers kept across the row blocks of one task, so that blocks of rows are not
// allocated (and their pages cleared) again for every block. S is the type the
// projections are computed in.
template <class S>
struct Scratch {
    RowMatrix<double> gram_rows;
    RowMatrix<S> rows;
    Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic> projected;
    Vector<S> norms;
};

template <class T>
double root_weight(const VectorRef<T>& w, int64_t i) {
    return std::sqrt(static_cast<double>(w(static_cast<Eigen::Index>(i))));
}

// Rows sqrt(w_i) * [x_i | 1] of a dense matrix, its values in T. X is the type they are
// stored in: float64 rows of a float working type are rounded one by one, to the values a
// converted copy would hold.
template <class T, class X = T>
struct DenseRows {
    const MatrixRef<X>& x;
    const VectorRef<T>& w;

    Eigen::Index cols() const { return x.cols() + 1; }

    // One row per block row, written in row order: a transposing copy into a
    // column-major block would cost as much as the products that follow.
    template <class S>
    void gather(std::span<const int64_t> rows, RowMatrix<S>& block) const {
        const auto n = static_cast<Eigen::Index>(rows.size());
        const Eigen::Index d = x.cols();
        block.resize(n, d + 1);
        for (Eigen::Index r = 0; r < n; ++r) {
            const int64_t i = rows[static_cast<std::size_t>(r)];
            const auto s = static_cast<S>(root_weight(w, i));
            const X* in = x.data() + static_cast<Eigen::Index>(i) * x.outerStride();
            S* out = block.data() + r * (d + 1);
            for (Eigen::Index j = 0; j < d; ++j) {
                out[j] = static_cast<S>(static_cast<T>(in[j])) * s;
            }
            out[d] = s;
        }
    }

    Eigen::MatrixXd gather(std::span<const int64_t> rows) const {
        RowMatrix<double> block;
        gather(rows, block);
        require(block.allFinite(), kNonFinite);
        return block;
    }

    // A non-finite entry makes the Gram matrix non-finite, which the caller refuses.
    template <class S>
    void add_gram(std::span<const int64_t> rows, Eigen::MatrixXd& g, Scratch<S>& scratch) const {
        gather(rows, scratch.gram_rows);
        g.selfadjointView<Eigen::Lower>().rankUpdate(scratch.gram_rows.transpose());
    }

    // Squared norms of the rows times a lower-trapezoidal basis, in the basis's type.
    template <class S>
    void squared_projections(std::span<const int64_t> rows,
                             const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>& basis,
                             double* out, Scratch<S>& scratch) const {
        gather(rows, scratch.rows);
        scratch.projected.noalias() = scratch.rows * basis.template triangularView<Eigen::Lower>();
        // Into an aligned vector first: how Eigen splits the row sums between scalar and
        // packet code follows the destination's alignment, and so would the last bits.
        scratch.norms = scratch.projected.rowwise().squaredNorm();
        for (Eigen::Index r = 0; r < scratch.norms.size(); ++r) {
            out[r] = static_cast<double>(scratch.norms(r));
        }
    }
};

template <class Rows>
constexpr bool kDenseRows = false;
template <class T, class X>
constexpr bool kDenseRows<DenseRows<T, X>> = true;

// Rows sqrt(w_i) * [x_i | 1] of a CSR matrix, read without densifying.
template <class T, class Index>
struct CsrRows {
    const CsrView<T, Index>& x;
    const VectorRef<T>& w;

    Eigen::Index cols() const { return static_cast<Eigen::Index>(x.cols) + 1; }

    template <class S>
    void add_gram(std::span<const int64_t> rows, Eigen::MatrixXd& g,
                  Scratch<S>& /*scratch*/) const {
        const auto last = static_cast<Eigen::Index>(x.cols);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto i = static_cast<std::size_t>(rows[r]);
            const double s = root_weight(w, rows[r]);
            require(std::isfinite(s), kNonFinite);
            const auto begin = x.indptr[i], end = x.indptr[i + 1];
            for (auto a = begin; a < end; ++a) {
                const double va = static_cast<double>(x.data[static_cast<std::size_t>(a)]) * s;
                require(std::isfinite(va), kNonFinite);
                const auto ca = static_cast<Eigen::Index>(x.indices[static_cast<std::size_t>(a)]);
                for (auto b = begin; b < end; ++b) {
                    const auto cb =
                        static_cast<Eigen::Index>(x.indices[static_cast<std::size_t>(b)]);
                    if (cb <= ca) {
                        g(ca, cb) +=
                            va * static_cast<double>(x.data[static_cast<std::size_t>(b)]) * s;
                    }
                }
                g(last, ca) += va * s;
            }
            g(last, last) += s * s;
        }
    }

    template <class S>
    void squared_projections(std::span<const int64_t> rows,
                             const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>& basis,
                             double* out, Scratch<S>& /*scratch*/) const {
        const auto last = static_cast<Eigen::Index>(x.cols);
        Eigen::Matrix<S, 1, Eigen::Dynamic> u(basis.cols());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto i = static_cast<std::size_t>(rows[r]);
            const auto s = static_cast<S>(root_weight(w, rows[r]));
            u = basis.row(last) * s;
            for (auto a = x.indptr[i]; a < x.indptr[i + 1]; ++a) {
                const auto c = static_cast<Eigen::Index>(x.indices[static_cast<std::size_t>(a)]);
                u += basis.row(c) * (static_cast<S>(x.data[static_cast<std::size_t>(a)]) * s);
            }
            out[r] = static_cast<double>(u.squaredNorm());
        }
    }
};

// A^T A of the rows of one class, in a number of chunks fixed by the shape and summed in
// order, so that the result does not depend on the number of threads. It is summed in
// double whatever the rows' type: its smallest eigenvalues carry the square of the
// rows' condition number, which float sums would bury.
template <class Rows>
Eigen::MatrixXd class_gram(const Rows& rows, std::span<const int64_t> idx, int n_threads) {
    const Eigen::Index p = rows.cols();
    const std::size_t n = idx.size();
    const std::size_t budget = std::size_t{1} << 25;  // doubles held in partial sums
    const std::size_t per_chunk = static_cast<std::size_t>(p * p);
    std::size_t chunks = std::clamp<std::size_t>(budget / per_chunk, 1, 64);
    chunks = std::min(chunks, std::max<std::size_t>(block_count(n, kRows), 1));
    const std::size_t per = (n + chunks - 1) / chunks;
    std::vector<Eigen::MatrixXd> partial(chunks);
    parallel_for_blocks(chunks, n_threads, [&](std::size_t c) {
        Eigen::MatrixXd g = Eigen::MatrixXd::Zero(p, p);
        Scratch<double> scratch;
        const std::size_t begin = std::min(n, c * per), end = std::min(n, begin + per);
        for (std::size_t b = begin; b < end; b += kRows) {
            const std::size_t e = std::min(end, b + kRows);
            rows.add_gram(idx.subspan(b, e - b), g, scratch);
        }
        partial[c] = std::move(g);
    });
    Eigen::MatrixXd total = Eigen::MatrixXd::Zero(p, p);
    for (const auto& g : partial) total += g;
    return total.selfadjointView<Eigen::Lower>();
}

// Singular values (descending) and right singular vectors (columns) of a matrix.
struct Spectrum {
    Eigen::VectorXd s;
    Eigen::MatrixXd v;
};

Spectrum spectrum_of_rows(const Eigen::MatrixXd& a) {
    Spectrum out;
    if (a.rows() > a.cols()) {
        // The SVD of R of a QR decomposition costs p^3 instead of n p^2 iterations.
        Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
        const Eigen::MatrixXd r = qr.matrixQR().topRows(a.cols()).triangularView<Eigen::Upper>();
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeThinV);
        out.s = svd.singularValues();
        out.v = svd.matrixV();
    } else {
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinV);
        out.s = svd.singularValues();
        out.v = svd.matrixV();
    }
    return out;
}

Spectrum spectrum_of_gram(const Eigen::MatrixXd& g) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(g);
    require<RuntimeError>(eig.info() == Eigen::Success, "eigen-decomposition did not converge");
    const Eigen::Index p = g.rows();
    Spectrum out{Eigen::VectorXd(p), Eigen::MatrixXd(p, p)};
    for (Eigen::Index j = 0; j < p; ++j) {  // eigenvalues come ascending
        out.s(j) = std::sqrt(std::max(eig.eigenvalues()(p - 1 - j), 0.0));
        out.v.col(j) = eig.eigenvectors().col(p - 1 - j);
    }
    return out;
}

// D and D_inv from a spectrum: directions at or below tol dropped, at most max_components
// kept, and each right singular vector signed so that its largest entry (the first of
// equal ones) is positive.
UnifiedClassFactor factor_of(const Spectrum& sp, double tol, int64_t max_components) {
    Eigen::Index k = 0;
    while (k < sp.s.size() && sp.s(k) > tol) ++k;
    if (max_components >= 0) k = std::min<Eigen::Index>(k, max_components);
    const Eigen::Index p = sp.v.rows();
    UnifiedClassFactor f{Eigen::MatrixXd(k, p), Eigen::MatrixXd(p, k), false};
    for (Eigen::Index j = 0; j < k; ++j) {
        Eigen::VectorXd v = sp.v.col(j);
        Eigen::Index arg = 0;
        for (Eigen::Index i = 1; i < p; ++i) {
            if (std::abs(v(i)) > std::abs(v(arg))) arg = i;
        }
        if (v(arg) < 0) v = -v;
        f.d.row(j) = v.transpose() * sp.s(j);
        f.d_inv.col(j) = v / sp.s(j);
    }
    return f;
}

double relative_tolerance(Eigen::Index rows, Eigen::Index cols, double epsilon) {
    return static_cast<double>(std::max<Eigen::Index>({rows, cols, 1})) * epsilon;
}

template <class T>
bool fits(const Eigen::MatrixXd& m) {
    if constexpr (std::is_same_v<T, double>) {
        return true;
    } else {
        const double limit = static_cast<double>(std::numeric_limits<T>::max());
        return m.size() == 0 || m.cwiseAbs().maxCoeff() <= limit;
    }
}

double svm_bound(double b, double w, double w_sum, double w_complement, double reg_lambda) {
    // A class of no weight contributes no share of it, rather than 0 / 0.
    const double own = w_sum == 0 ? 0.0 : (9.0 * w) / w_sum;
    // With one class only there is no complement to weigh against.
    const double t1 = w_complement == 0 ? own : std::max(own, (2.0 * w) / w_complement);
    const double t2 = w_sum == 0 ? 0.0 : (13.0 * w) / (4.0 * w_sum);
    const double total = w_sum + w_complement;
    const double t3 = (125.0 * total) / (4.0 * reg_lambda);
    const double t4 = b + (total == 0 ? 0.0 : w / total);
    return (t1 + t2) + t3 * t4;
}

template <class T>
void check_codes(std::span<const int64_t> codes, std::size_t n, int64_t n_classes) {
    require(codes.size() == n, "class codes must have one entry per row");
    for (const int64_t c : codes) {
        require<IndexError>(c >= 0 && c < n_classes, "class code out of range");
    }
}

// Row positions of each class, ascending within a class, with the class's weight and
// the total weight, each summed in row order.
struct ClassRows {
    std::vector<std::vector<int64_t>> rows;
    std::vector<double> w_sums;
    double w_total = 0;
};

template <class T>
ClassRows rows_by_class(std::span<const int64_t> codes, int64_t n_classes, const VectorRef<T>& w) {
    const auto k = static_cast<std::size_t>(n_classes);
    std::vector<std::size_t> counts(k, 0);
    for (const int64_t c : codes) ++counts[static_cast<std::size_t>(c)];
    ClassRows out{std::vector<std::vector<int64_t>>(k), std::vector<double>(k, 0.0), 0.0};
    for (std::size_t c = 0; c < k; ++c) out.rows[c].reserve(counts[c]);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto c = static_cast<std::size_t>(codes[i]);
        const double wi = static_cast<double>(w(static_cast<Eigen::Index>(i)));
        out.rows[c].push_back(static_cast<int64_t>(i));
        out.w_sums[c] += wi;
        out.w_total += wi;
    }
    return out;
}

// A lower-trapezoidal W with W W^T = D_inv D_inv^T (W = D_inv Q, Q from a QR
// decomposition of D_inv^T): every row keeps its squared norm, and the products skip
// the zero half.
Eigen::MatrixXd triangular_basis(const Eigen::MatrixXd& d_inv) {
    if (d_inv.cols() == 0) return d_inv;
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(d_inv.transpose());
    const Eigen::MatrixXd r = qr.matrixQR().triangularView<Eigen::Upper>();
    return r.transpose();
}

// Whether float products keep the digits of a basis: no entry overflows, and the scale
// of every direction lies well inside the normal floats.
bool float_keeps(const Eigen::MatrixXd& basis) {
    const double top = static_cast<double>(std::numeric_limits<float>::max()) / 16.0;
    const double bottom = static_cast<double>(std::numeric_limits<float>::min()) * 0x1p24;
    for (Eigen::Index j = 0; j < basis.cols(); ++j) {
        const double m = basis.col(j).cwiseAbs().maxCoeff();
        if (!(m <= top && m >= bottom)) return false;
    }
    return true;
}

// The bound of every row of one class from its basis, written at the rows' positions.
// S is the type of the products: the rows' own type where the basis fits it.
template <class S, class Rows, class Bound>
void class_bounds(const Rows& rows, std::span<const int64_t> idx,
                  const Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>& basis, const Bound& bound,
                  double* out, int n_threads) {
    const std::size_t nc = idx.size();
    // Several row blocks per task, so that one scratch block serves them all.
    const std::size_t span = kRows * kBlocksPerTask;
    parallel_for_blocks(block_count(nc, span), n_threads, [&](std::size_t task) {
        Scratch<S> scratch;
        std::vector<double> b(kRows);
        const std::size_t stop = std::min(nc, (task + 1) * span);
        for (std::size_t begin = task * span; begin < stop; begin += kRows) {
            const std::size_t end = std::min(stop, begin + kRows);
            const auto block = idx.subspan(begin, end - begin);
            if (basis.cols() == 0) {
                std::fill(b.begin(), b.end(), 0.0);
            } else {
                rows.squared_projections(block, basis, b.data(), scratch);
            }
            for (std::size_t r = 0; r < block.size(); ++r) {
                const auto i = static_cast<std::size_t>(block[r]);
                out[i] = bound(b[r], static_cast<double>(rows.w(static_cast<Eigen::Index>(i))));
            }
        }
    });
}

template <class T, class Rows>
UnifiedResult unified_impl(const Rows& rows, bool dense_fallback, std::span<const int64_t> codes,
                           int64_t n_classes, const UnifiedOptions& opt) {
    const auto n = static_cast<std::size_t>(rows.w.size());
    check_codes<T>(codes, n, n_classes);
    const double eps = static_cast<double>(std::numeric_limits<T>::epsilon());
    const Eigen::Index p = rows.cols();

    UnifiedResult result;
    result.sensitivities.assign(n, 0.0);
    const ClassRows by_class = rows_by_class(codes, n_classes, rows.w);
    bool promoted = false;

    for (std::size_t c = 0; c < by_class.rows.size(); ++c) {
        const std::span<const int64_t> idx(by_class.rows[c]);
        const std::size_t nc = idx.size();
        const double w_sum = by_class.w_sums[c];
        const double w_complement = by_class.w_total - w_sum;
        const double tol_ratio = relative_tolerance(static_cast<Eigen::Index>(nc), p, eps);

        UnifiedClassFactor factor;
        const Eigen::MatrixXd g = class_gram(rows, idx, opt.n_threads);
        require(g.allFinite(), kNonFinite);
        Spectrum sp = spectrum_of_gram(g);
        const double s_max = sp.s.size() ? sp.s(0) : 0.0;
        const double s_min = sp.s.size() ? sp.s(sp.s.size() - 1) : 0.0;
        if (dense_fallback && s_max > 0 && s_min * s_min < kGramRatio * s_max * s_max) {
            if constexpr (kDenseRows<Rows>) {
                sp = spectrum_of_rows(rows.gather(idx));
            }
            factor = factor_of(sp, tol_ratio * (sp.s.size() ? sp.s(0) : 0.0), opt.n_components);
        } else {
            // Without the rows, directions below the Gram matrix's own resolution count
            // as zero.
            const double floor =
                std::sqrt(10.0 * static_cast<double>(p) * std::numeric_limits<double>::epsilon());
            factor = factor_of(sp, std::max(tol_ratio, dense_fallback ? 0.0 : floor) * s_max,
                               opt.n_components);
        }

        if (opt.return_info && !promoted && !(fits<T>(factor.d) && fits<T>(factor.d_inv))) {
            require(opt.promote_on_overflow, kNonFinite);
            promoted = true;
        }
        factor.promoted = promoted;

        const auto bound = [&](double b, double wi) {
            return opt.svm ? svm_bound(b, wi, w_sum, w_complement, opt.reg_lambda)
                           : unified_lg_bound(b, wi, w_sum, opt.reg_lambda);
        };
        const Eigen::MatrixXd basis = triangular_basis(factor.d_inv);
        double* out = result.sensitivities.data();
        // float rows are multiplied in float: a leverage score needs no more digits than
        // the rows hold, and the products are most of the work.
        if constexpr (std::is_same_v<T, float> && kDenseRows<Rows>) {
            if (float_keeps(basis)) {
                class_bounds<float>(rows, idx, Eigen::MatrixXf(basis.cast<float>()), bound, out,
                                    opt.n_threads);
            } else {
                class_bounds<double>(rows, idx, basis, bound, out, opt.n_threads);
            }
        } else {
            class_bounds<double>(rows, idx, basis, bound, out, opt.n_threads);
        }
        if (opt.return_info) result.classes.push_back(std::move(factor));
    }
    return result;
}

}  // namespace

double unified_lg_bound(double b, double w, double w_sum, double reg_lambda) noexcept {
    const double q = 32.0 / reg_lambda;
    // A class of no weight: its rows weigh nothing, rather than 0 / 0.
    if (w_sum == 0) return q * 2.0 * w;
    return (q * ((2.0 * w) / w_sum + b)) * w_sum;
}

template <class T>
UnifiedResult unified_sensitivity(const MatrixRef<T>& x, std::span<const int64_t> codes,
                                  int64_t n_classes, const VectorRef<T>& w,
                                  const UnifiedOptions& options) {
    require(w.size() == x.rows(), "w must have one entry per row");
    return unified_impl<T>(DenseRows<T>{x, w}, true, codes, n_classes, options);
}

UnifiedResult unified_sensitivity_narrowed(const MatrixRef<double>& x,
                                           std::span<const int64_t> codes, int64_t n_classes,
                                           const VectorRef<float>& w,
                                           const UnifiedOptions& options) {
    require(w.size() == x.rows(), "w must have one entry per row");
    return unified_impl<float>(DenseRows<float, double>{x, w}, true, codes, n_classes, options);
}

template <class T, class Index>
UnifiedResult unified_sensitivity(const CsrView<T, Index>& x, std::span<const int64_t> codes,
                                  int64_t n_classes, const VectorRef<T>& w,
                                  const UnifiedOptions& options) {
    x.validate();
    require(w.size() == x.rows, "w must have one entry per row");
    return unified_impl<T>(CsrRows<T, Index>{x, w}, false, codes, n_classes, options);
}

template <class T>
Vector<T> unified_estimate(const MatrixRef<T>& x, std::span<const int64_t> codes,
                           const VectorRef<T>& w, const std::vector<MatrixRef<T>>& d_inv,
                           std::span<const double> w_sums, double reg_lambda, int n_threads) {
    const auto n = static_cast<std::size_t>(x.rows());
    require(w.size() == x.rows(), "w must have one entry per row");
    require(d_inv.size() == w_sums.size(), "one w_sum is needed per class");
    check_codes<T>(codes, n, static_cast<int64_t>(d_inv.size()));
    std::vector<Eigen::MatrixXd> factors;
    for (const auto& m : d_inv) {
        require(m.rows() == x.cols() + 1,
                "D_inv must have one row per feature and one for the intercept: " +
                    std::to_string(m.rows()) + " != " + std::to_string(x.cols() + 1));
        factors.push_back(m.template cast<double>());
    }
    const Eigen::Index d = x.cols();
    Vector<T> out(static_cast<Eigen::Index>(n));
    parallel_for_blocks(block_count(n, kRows), n_threads, [&](std::size_t blk) {
        const std::size_t begin = blk * kRows, end = std::min(n, begin + kRows);
        Eigen::RowVectorXd a(d + 1);
        for (std::size_t i = begin; i < end; ++i) {
            const auto c = static_cast<std::size_t>(codes[i]);
            const auto row = static_cast<Eigen::Index>(i);
            const double wi = static_cast<double>(w(row));
            const double s = std::sqrt(wi);
            a.head(d) = x.row(row).template cast<double>() * s;
            a(d) = s;
            const double b = (a * factors[c]).squaredNorm();
            out(row) = static_cast<T>(unified_lg_bound(b, wi, w_sums[c], reg_lambda));
        }
    });
    return out;
}

UnifiedClassFactor unified_union(const Eigen::Ref<const RowMatrix<double>>& stack,
                                 int64_t max_components, double epsilon) {
    require_not_empty(static_cast<std::size_t>(stack.rows()), "the stack of class factors");
    require(stack.cols() > 0, "the stack of class factors must have at least one column");
    require(stack.allFinite(), kNonFinite);
    const Eigen::MatrixXd a = stack;
    const Spectrum sp = spectrum_of_rows(a);
    const double s_max = sp.s.size() ? sp.s(0) : 0.0;
    return factor_of(sp, relative_tolerance(a.rows(), a.cols(), epsilon) * s_max, max_components);
}

template <class T>
RowMatrix<double> count_sketch(const MatrixRef<T>& x, std::span<const int64_t> buckets,
                               std::span<const double> signs, int64_t sketch_size) {
    require(sketch_size >= 1, "sketch_size must be at least 1");
    const auto n = static_cast<std::size_t>(x.rows());
    require(buckets.size() == n && signs.size() == n, "one bucket and one sign are needed per row");
    RowMatrix<double> sketch = RowMatrix<double>::Zero(sketch_size, x.cols());
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t b = buckets[i];
        require<IndexError>(b >= 0 && b < sketch_size, "bucket out of range");
        sketch.row(b) += signs[i] * x.row(static_cast<Eigen::Index>(i)).template cast<double>();
        if (i % (kRows * 64) == 0) check_interrupt();
    }
    return sketch;
}

#define TAMBLEWICK_INSTANTIATE(T)                                                                 \
    template UnifiedResult unified_sensitivity<T>(const MatrixRef<T>&, std::span<const int64_t>,  \
                                                  int64_t, const VectorRef<T>&,                   \
                                                  const UnifiedOptions&);                         \
    template UnifiedResult unified_sensitivity<T, int32_t>(                                       \
        const CsrView<T, int32_t>&, std::span<const int64_t>, int64_t, const VectorRef<T>&,       \
        const UnifiedOptions&);                                                                   \
    template UnifiedResult unified_sensitivity<T, int64_t>(                                       \
        const CsrView<T, int64_t>&, std::span<const int64_t>, int64_t, const VectorRef<T>&,       \
        const UnifiedOptions&);                                                                   \
    template Vector<T> unified_estimate<T>(const MatrixRef<T>&, std::span<const int64_t>,         \
                                           const VectorRef<T>&, const std::vector<MatrixRef<T>>&, \
                                           std::span<const double>, double, int);                 \
    template RowMatrix<double> count_sketch<T>(const MatrixRef<T>&, std::span<const int64_t>,     \
                                               std::span<const double>, int64_t);
TAMBLEWICK_INSTANTIATE(float)
TAMBLEWICK_INSTANTIATE(double)
#undef TAMBLEWICK_INSTANTIATE

}  // namespace tamblewick::engine
