#include "tamblewick/indicators.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tamblewick/errors.hpp"

namespace tamblewick::engine {

namespace {

constexpr char kNonFinite[] = "array must not contain infs or NaNs";
constexpr int64_t kNone = -1;

template <class T, class Index>
std::size_t column_of(const CsrView<T, Index>& x, int64_t a) {
    return static_cast<std::size_t>(x.indices[static_cast<std::size_t>(a)]);
}

// Position of each column in the block (kNone outside it); refuses a block that is not
// made of disjoint indicator columns of x.
template <class T, class Index>
std::vector<int64_t> block_positions(const CsrView<T, Index>& x, std::span<const int64_t> block) {
    const auto d = static_cast<std::size_t>(x.cols);
    std::vector<int64_t> position(d, kNone);
    for (std::size_t k = 0; k < block.size(); ++k) {
        const int64_t c = block[k];
        require(c >= 0 && static_cast<std::size_t>(c) < d, "block column out of range");
        require(position[static_cast<std::size_t>(c)] == kNone, "block columns must be distinct");
        position[static_cast<std::size_t>(c)] = static_cast<int64_t>(k);
    }
    std::vector<double> value(block.size(), 0.0);
    std::vector<bool> seen(block.size(), false);
    for (int64_t i = 0; i < x.rows; ++i) {
        int in_block = 0;
        for (auto a = x.indptr[static_cast<std::size_t>(i)];
             a < x.indptr[static_cast<std::size_t>(i) + 1]; ++a) {
            const int64_t k = position[column_of(x, a)];
            const double v = static_cast<double>(x.data[static_cast<std::size_t>(a)]);
            if (k == kNone || v == 0) continue;
            const auto kk = static_cast<std::size_t>(k);
            require(!seen[kk] || value[kk] == v, "block columns must hold one value each");
            seen[kk] = true;
            value[kk] = v;
            require(++in_block <= 1, "block columns must not share a row");
        }
    }
    return position;
}

// The largest eigenvalue of a class's whole Gram matrix [[diag(W), sums], [sums^T, G_R]]
// (G_R held in the lower triangle of `gram`), by power iteration: the scale that the
// dropped directions are measured against, which needs no more than a few digits.
double largest_eigenvalue(const Eigen::MatrixXd& gram, const Eigen::VectorXd& group_w,
                          const RowMatrix<double>& sums) {
    const Eigen::MatrixXd g = gram.selfadjointView<Eigen::Lower>();
    Eigen::VectorXd vb = Eigen::VectorXd::Ones(group_w.size());
    Eigen::VectorXd vr = Eigen::VectorXd::Ones(g.rows());
    double lambda = 0;
    for (int iteration = 0; iteration < 64; ++iteration) {
        const double norm = std::sqrt(vb.squaredNorm() + vr.squaredNorm());
        if (!(norm > 0)) break;
        vb /= norm;
        vr /= norm;
        Eigen::VectorXd ub = group_w.cwiseProduct(vb) + sums * vr;
        Eigen::VectorXd ur = sums.transpose() * vb + g * vr;
        lambda = vb.dot(ub) + vr.dot(ur);  // Rayleigh quotient of the unit vector
        vb = std::move(ub);
        vr = std::move(ur);
    }
    return std::max(lambda, 0.0);
}

}  // namespace

template <class T, class Index>
std::vector<int64_t> indicator_block(const CsrView<T, Index>& x) {
    x.validate();
    const auto d = static_cast<std::size_t>(x.cols);
    const auto n = static_cast<std::size_t>(x.rows);
    // Column-wise positions of the stored non-zeros, bucketed by column.
    std::vector<int64_t> starts(d + 1, 0);
    std::vector<double> value(d, 0.0);
    std::vector<bool> qualifies(d, true);
    for (std::size_t a = 0; a < x.data.size(); ++a) {
        const double v = static_cast<double>(x.data[a]);
        if (v == 0) continue;
        const auto c = static_cast<std::size_t>(x.indices[a]);
        if (!std::isfinite(v) || (starts[c + 1] > 0 && value[c] != v)) qualifies[c] = false;
        value[c] = v;
        ++starts[c + 1];
    }
    for (std::size_t c = 0; c < d; ++c) starts[c + 1] += starts[c];
    std::vector<int64_t> rows_of(static_cast<std::size_t>(starts[d]));
    std::vector<int64_t> fill(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        for (auto a = x.indptr[i]; a < x.indptr[i + 1]; ++a) {
            if (x.data[static_cast<std::size_t>(a)] == T(0)) continue;
            const std::size_t c = column_of(x, a);
            rows_of[static_cast<std::size_t>(fill[c]++)] = static_cast<int64_t>(i);
        }
    }
    // Runs of neighbouring qualifying columns with disjoint rows; the widest is kept.
    std::vector<int64_t> owner(n, kNone);  // the run that last set the row
    std::vector<int64_t> best, run;
    int64_t run_id = 0;
    for (std::size_t c = 0; c < d; ++c) {
        const auto begin = static_cast<std::size_t>(starts[c]);
        const auto end = static_cast<std::size_t>(starts[c + 1]);
        if (!qualifies[c] || begin == end) continue;
        bool shared = false;
        for (std::size_t a = begin; a < end && !shared; ++a) {
            shared = owner[static_cast<std::size_t>(rows_of[a])] == run_id;
        }
        if (shared) {
            if (run.size() > best.size()) best = run;
            run.clear();
            ++run_id;
        }
        bool repeated = false;  // a row stored twice in the column: not an indicator
        for (std::size_t a = begin; a < end; ++a) {
            auto& o = owner[static_cast<std::size_t>(rows_of[a])];
            repeated = repeated || o == run_id;
            o = run_id;
        }
        if (repeated) {
            // The column cannot stand in any run; the rows it set close this one.
            if (run.size() > best.size()) best = run;
            run.clear();
            ++run_id;
            continue;
        }
        run.push_back(static_cast<int64_t>(c));
    }
    if (run.size() > best.size()) best = run;
    return best;
}

template <class T, class Index>
std::vector<double> unified_sensitivity_blocked(const CsrView<T, Index>& x,
                                                std::span<const int64_t> codes, int64_t n_classes,
                                                const VectorRef<T>& w,
                                                std::span<const int64_t> block, double reg_lambda) {
    x.validate();
    const auto n = static_cast<std::size_t>(x.rows);
    require(codes.size() == n, "class codes must have one entry per row");
    require(static_cast<std::size_t>(w.size()) == n, "weights must have one entry per row");
    for (const int64_t c : codes) {
        require<IndexError>(c >= 0 && c < n_classes, "class code out of range");
    }
    const std::vector<int64_t> position = block_positions(x, block);
    // The rest: every column outside the block, then the intercept.
    const auto d = static_cast<std::size_t>(x.cols);
    std::vector<int64_t> rest(d, kNone);
    Eigen::Index r = 0;
    for (std::size_t c = 0; c < d; ++c) {
        if (position[c] == kNone) rest[c] = r++;
    }
    const Eigen::Index intercept = r++;
    const double eps = static_cast<double>(std::numeric_limits<T>::epsilon());
    const double floor =
        std::sqrt(10.0 * static_cast<double>(d + 1) * std::numeric_limits<double>::epsilon());

    std::vector<std::vector<int64_t>> members(static_cast<std::size_t>(n_classes));
    for (std::size_t i = 0; i < n; ++i)
        members[static_cast<std::size_t>(codes[i])].push_back(static_cast<int64_t>(i));

    std::vector<double> out(n, 0.0);
    std::vector<int64_t> local(block.size(), kNone);  // block position -> group of the class
    for (const auto& idx : members) {
        if (idx.empty()) continue;
        check_interrupt();
        const std::size_t nc = idx.size();
        // Groups present in the class, numbered in order of first appearance.
        std::vector<int64_t> group(nc, kNone), used;
        for (std::size_t k = 0; k < nc; ++k) {
            const auto i = static_cast<std::size_t>(idx[k]);
            for (auto a = x.indptr[i]; a < x.indptr[i + 1]; ++a) {
                const int64_t p = position[column_of(x, a)];
                if (p == kNone || x.data[static_cast<std::size_t>(a)] == T(0)) continue;
                auto& g = local[static_cast<std::size_t>(p)];
                if (g == kNone) {
                    g = static_cast<int64_t>(used.size());
                    used.push_back(p);
                }
                group[k] = g;
            }
        }
        const auto m = static_cast<Eigen::Index>(used.size());
        for (const int64_t p : used) local[static_cast<std::size_t>(p)] = kNone;

        // G_R, the groups' weights and their weighted sums of the rest, in double.
        Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(r, r);
        Eigen::VectorXd group_w = Eigen::VectorXd::Zero(m);
        RowMatrix<double> sums = RowMatrix<double>::Zero(m, r);
        double w_sum = 0;
        std::vector<std::pair<Eigen::Index, double>> entries;
        for (std::size_t k = 0; k < nc; ++k) {
            const auto i = static_cast<std::size_t>(idx[k]);
            const double wi = static_cast<double>(w(static_cast<Eigen::Index>(i)));
            require(std::isfinite(wi), kNonFinite);
            w_sum += wi;
            entries.clear();
            for (auto a = x.indptr[i]; a < x.indptr[i + 1]; ++a) {
                const int64_t c = rest[column_of(x, a)];
                if (c == kNone) continue;
                const double v = static_cast<double>(x.data[static_cast<std::size_t>(a)]);
                require(std::isfinite(v), kNonFinite);
                entries.emplace_back(c, v);
            }
            entries.emplace_back(intercept, 1.0);
            for (const auto& [ca, va] : entries) {
                for (const auto& [cb, vb] : entries) {
                    if (cb <= ca) gram(ca, cb) += wi * va * vb;
                }
            }
            if (group[k] != kNone) {
                const auto g = static_cast<Eigen::Index>(group[k]);
                group_w(g) += wi;
                for (const auto& [c, v] : entries) sums(g, c) += wi * v;
            }
        }
        require(std::isfinite(w_sum) && gram.allFinite(), kNonFinite);

        // Directions whose squared singular value lies at or below `cut` are dropped, as
        // the decomposition of all columns drops them: an indicator's direction when its
        // group weighs that little (its rows then count as having none), and directions
        // of S below it.
        const double tol =
            std::max(static_cast<double>(std::max<std::size_t>(nc, d + 1)) * eps, floor);
        const double cut = tol * tol * largest_eigenvalue(gram, group_w, sums);

        // S = G_R - sum_g sums_g sums_g^T / W_g over the groups kept, and their means.
        RowMatrix<double> means = RowMatrix<double>::Zero(m, r);
        RowMatrix<double> scaled = RowMatrix<double>::Zero(m, r);
        for (Eigen::Index g = 0; g < m; ++g) {
            if (!(group_w(g) > cut)) {
                group_w(g) = 0;  // no term, no centring
                continue;
            }
            means.row(g) = sums.row(g) / group_w(g);
            scaled.row(g) = sums.row(g) / std::sqrt(group_w(g));
        }
        gram.selfadjointView<Eigen::Lower>().rankUpdate(scaled.transpose(), -1.0);
        const Eigen::MatrixXd scatter = gram.selfadjointView<Eigen::Lower>();
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(scatter);
        require<RuntimeError>(eig.info() == Eigen::Success, "eigen-decomposition did not converge");
        const Eigen::VectorXd& lambda = eig.eigenvalues();  // ascending
        Eigen::Index k0 = 0;
        while (k0 < lambda.size() && !(lambda(k0) > cut)) ++k0;
        const Eigen::Index kept = lambda.size() - k0;
        // basis: S^+ = basis basis^T over the kept directions.
        // Row-major: every row of the class adds the basis rows of its columns.
        RowMatrix<double> basis = eig.eigenvectors().rightCols(kept);
        for (Eigen::Index j = 0; j < kept; ++j) basis.col(j) /= std::sqrt(lambda(k0 + j));
        const RowMatrix<double> centre = means * basis;  // m x kept

        Eigen::RowVectorXd t(kept);
        for (std::size_t k = 0; k < nc; ++k) {
            const auto i = static_cast<std::size_t>(idx[k]);
            const double wi = static_cast<double>(w(static_cast<Eigen::Index>(i)));
            double h = 0;
            if (wi > 0) {
                t = basis.row(intercept);
                for (auto a = x.indptr[i]; a < x.indptr[i + 1]; ++a) {
                    const int64_t c = rest[column_of(x, a)];
                    if (c == kNone) continue;
                    t += basis.row(c) * static_cast<double>(x.data[static_cast<std::size_t>(a)]);
                }
                const auto g = static_cast<Eigen::Index>(group[k]);
                if (group[k] != kNone && group_w(g) > 0) {
                    t -= centre.row(g);
                    h = wi / group_w(g);
                }
                h += wi * t.squaredNorm();
            }
            out[i] = unified_lg_bound(h, wi, w_sum, reg_lambda);
        }
    }
    return out;
}

#define TAMBLEWICK_INSTANTIATE(T, Index)                                                  \
    template std::vector<int64_t> indicator_block<T, Index>(const CsrView<T, Index>&);    \
    template std::vector<double> unified_sensitivity_blocked<T, Index>(                   \
        const CsrView<T, Index>&, std::span<const int64_t>, int64_t, const VectorRef<T>&, \
        std::span<const int64_t>, double);
TAMBLEWICK_INSTANTIATE(float, int32_t)
TAMBLEWICK_INSTANTIATE(float, int64_t)
TAMBLEWICK_INSTANTIATE(double, int32_t)
TAMBLEWICK_INSTANTIATE(double, int64_t)
#undef TAMBLEWICK_INSTANTIATE

}  // namespace tamblewick::engine
