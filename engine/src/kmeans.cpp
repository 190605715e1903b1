/*
 * Scores each weighted row by its distance to the overall mean or to its nearest centre, and
 * completes a drawn sample with cluster centres so that it carries the clusters' weight. The
 * mean-based fit measures the mean and the magnitude first, then hands both to a scoring routine
 * that it shares with the entry point taking a ready mean. The centre-based scoring assigns rows,
 * merges the totals per centre, and only then scores, because each score divides by those totals.
 * The parallel passes cut the rows by row count, not by thread count; each block fills its own
 * slots, and the partial results are added in block order.
 */
#include "tamblewick/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// Added to distance totals before dividing by them. When every row equals the mean the total is 0
// and the distance share becomes 0 / 1e-20 = 0 instead of NaN; the half-inverse 5e19 still fits a
// float.
constexpr double kDistanceFloor = 1e-20;

void check_row_weights(Eigen::Index n_weights, Eigen::Index rows) {
    require(n_weights == rows, "weights must have one entry per row: " + std::to_string(n_weights) +
                                   " != " + std::to_string(rows));
}

}  // namespace

// Each block yields a weighted sum and a weight, and the division comes once at the end, so blocks
// of unequal weight count correctly. The weights must not sum to zero.
template <class T>
Vector<double> weighted_column_mean(const MatrixRef<T>& x, const VectorRef<T>& w, int n_threads) {
    check_row_weights(w.size(), x.rows());
    const auto blocks = row_blocks(x.rows());
    std::vector<Vector<double>> partial(blocks.count);
    std::vector<double> partial_w(blocks.count, 0.0);
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        const auto begin = blocks.begin(b), size = blocks.size(b);
        // A product in the working type per block (fast), blocks added in double.
        const Vector<T> part = x.middleRows(begin, size).transpose() * w.segment(begin, size);
        partial[b] = part.template cast<double>();
        partial_w[b] = w.segment(begin, size).template cast<double>().sum();
    });
    Vector<double> total = Vector<double>::Zero(x.cols());
    double w_total = 0;
    // Adding in block order, after all threads are done, keeps the rounding independent of which
    // block finished first.
    for (std::size_t b = 0; b < blocks.count; ++b) {
        total += partial[b];
        w_total += partial_w[b];
    }
    return total / w_total;
}

namespace {

// The lightweight scores of the rows of x multiplied by `factor` (a power of two, so the
// product is exact) against mu: the distances in one pass, the shares once the totals are
// known. Per-row terms are taken in the working type (as wide as the vector unit allows);
// the totals over rows are accumulated in double.
template <class T>
LightweightResult scores_against(const MatrixRef<T>& x, const VectorRef<T>& w,
                                 const VectorRef<double>& mu, T factor, double w_sum,
                                 std::optional<VectorRef<double>> di_sum, bool per_feature,
                                 int n_threads) {
    const Eigen::Index n = x.rows(), d = x.cols();
    check_row_weights(w.size(), n);
    require(mu.size() == d, "mu and X must have the same number of features");
    const auto blocks = row_blocks(n);
    using RowT = Eigen::Array<T, 1, Eigen::Dynamic>;
    // The mean is narrowed to the working type once, so the subtraction in every row stays in that
    // type.
    const RowT mu_row = mu.transpose().template cast<T>().array();
    LightweightResult result;
    result.scores.resize(n);
    // Returns an unevaluated expression that refers to mu_row, so it must be consumed while mu_row
    // is alive. The mean has to be given in the units of x * factor, since only the rows are
    // multiplied here.
    const auto centred = [&](Eigen::Index i) { return x.row(i).array() * factor - mu_row; };
    // Half of the score comes from weight alone: a row of weight 2 with w_sum 10 gets 0.1, even if
    // it lies exactly on the mean.
    const auto weight_share = [&](Eigen::Index i) {
        return 0.5 * (static_cast<double>(w(i)) / w_sum);
    };

    if (!per_feature) {
        if (di_sum) require(di_sum->size() == 1, "di_sum must be a single total");
        // d_i first (into scores), then the shares once the total is known.
        std::vector<double> partial(blocks.count, 0.0);
        parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
            double sum = 0;
            for (Eigen::Index i = blocks.begin(b); i < blocks.end(b); ++i) {
                const double di = static_cast<double>(centred(i).square().sum() * w(i));
                result.scores(i) = di;
                sum += di;
            }
            partial[b] = sum;
        });
        double total = 0;
        for (const double p : partial) total += p;
        // A given total replaces the one just summed, so the scores are shares of that total, and
        // their distance halves need not add to a half over these rows.
        if (di_sum) total = (*di_sum)(0);
        result.di_sum = Vector<double>::Constant(1, total);
        const double denominator = total + kDistanceFloor;
        // Reads d_i from scores and overwrites it with the share, so it may start only once the
        // first pass is complete. With two rows of unit weight, w_sum 2 and d_i of 1 and 3, the
        // scores are 0.25 + 0.125 and 0.25 + 0.375, which add to 1.
        parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
            for (Eigen::Index i = blocks.begin(b); i < blocks.end(b); ++i)
                result.scores(i) = weight_share(i) + 0.5 * (result.scores(i) / denominator);
        });
        return result;
    }

    // Given totals save the first pass over the rows, as nothing per row has to be kept between
    // the passes here.
    if (di_sum) {
        require(di_sum->size() == d, "di_sum must hold one total per feature of X");
        result.di_sum = *di_sum;
    } else {
        std::vector<Eigen::ArrayXd> partial(blocks.count);
        // The weight sits inside the square, so it counts twice, whereas the single-total branch
        // counts it once. The scoring loop below uses the same form; the two must stay alike for
        // the feature shares to add up.
        parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
            Eigen::ArrayXd sum = Eigen::ArrayXd::Zero(d);
            for (Eigen::Index i = blocks.begin(b); i < blocks.end(b); ++i)
                sum += (centred(i) * w(i)).square().transpose().template cast<double>();
            partial[b] = std::move(sum);
        });
        result.di_sum = Vector<double>::Zero(d);
        for (const auto& p : partial) result.di_sum += p.matrix();
    }
    // A constant feature has total 0 and a very large inverse, but its centred values are 0 too,
    // so it adds nothing to a score.
    const RowT inv_half =
        (0.5 / (result.di_sum.array() + kDistanceFloor)).transpose().template cast<T>();
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        for (Eigen::Index i = blocks.begin(b); i < blocks.end(b); ++i) {
            const double share = ((centred(i) * w(i)).square() * inv_half).sum();
            result.scores(i) = weight_share(i) + share;
        }
    });
    return result;
}

// Weighted column sums of x * factor (runs of rows summed in T, the runs in double), the
// total weight, and the largest finite magnitude of x, in one pass.
struct MeanPass {
    Vector<double> sums;
    double weight = 0;
    // Measured on x itself, before the factor is applied, so it does not change when the pass is
    // repeated with scaled rows.
    double largest = 0;
};

// Three levels of summing: runs in the working type, blocks in double, then the total in double.
// The short runs limit the rounding that a float sum would gather over a long block, while the
// inner loop keeps the speed of the narrow type.
template <class T>
MeanPass mean_pass(const MatrixRef<T>& x, const VectorRef<T>& w, T factor, int n_threads) {
    // A block of 300 rows is summed in runs of 128, 128 and 44.
    constexpr Eigen::Index kRun = 128;
    const Eigen::Index d = x.cols();
    const auto blocks = row_blocks(x.rows());
    std::vector<MeanPass> partial(blocks.count);
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        using RowT = Eigen::Array<T, 1, Eigen::Dynamic>;
        MeanPass part{Vector<double>::Zero(d), 0.0, 0.0};
        RowT run(d), largest = RowT::Zero(d);
        const T inf = std::numeric_limits<T>::infinity();
        for (Eigen::Index r = blocks.begin(b); r < blocks.end(b); r += kRun) {
            run.setZero();
            for (Eigen::Index i = r; i < std::min(blocks.end(b), r + kRun); ++i) {
                const auto row = x.row(i).array();
                run += row * (factor * w(i));
                // NaN and infinities do not count towards the magnitude.
                largest = largest.max((row.abs() < inf).select(row.abs(), T(0)));
                part.weight += static_cast<double>(w(i));
            }
            part.sums += run.template cast<double>().matrix().transpose();
        }
        // maxCoeff needs at least one element, so data without columns is answered here with 0.
        part.largest = d > 0 ? static_cast<double>(largest.maxCoeff()) : 0.0;
        partial[b] = std::move(part);
    });
    MeanPass total{Vector<double>::Zero(d), 0.0, 0.0};
    for (const auto& p : partial) {
        total.sums += p.sums;
        total.weight += p.weight;
        total.largest = std::max(total.largest, p.largest);
    }
    return total;
}

// Magnitudes whose binary exponent lies within this bound are read as they are: their
// squares stay far from overflow and underflow in every working type.
constexpr int kSafeExponent = 32;

}  // namespace

// The factor is 1, so mu and di_sum are read, and the totals returned, in the units of x.
template <class T>
LightweightResult lightweight_scores(const MatrixRef<T>& x, const VectorRef<T>& w,
                                     const VectorRef<double>& mu, double w_sum,
                                     std::optional<VectorRef<double>> di_sum, bool per_feature,
                                     int n_threads) {
    return scores_against<T>(x, w, mu, T(1), w_sum, di_sum, per_feature, n_threads);
}

// Fits in up to three stages: a pass for the sums and the magnitude, a second one on scaled rows
// if the magnitude is extreme, then the scoring. All distances are taken in scaled units; the
// shares are ratios, so the scale cancels in them, while the mean and totals are scaled back at
// the end.
template <class T>
LightweightFit lightweight_fit(const MatrixRef<T>& x, const VectorRef<T>& w, double w_sum,
                               bool per_feature, int n_threads) {
    check_row_weights(w.size(), x.rows());
    MeanPass pass = mean_pass<T>(x, w, T(1), n_threads);
    int exponent = 0;
    // frexp writes the magnitude as a fraction in [0.5, 1) times 2^exponent. For 1000 the exponent
    // is 10, which is then reset to 0; for 2^100 it is 101, the factor becomes 2^-101 and the
    // largest scaled entry is 0.5. All-zero data keeps exponent 0.
    if (pass.largest > 0) std::frexp(pass.largest, &exponent);
    if (std::abs(exponent) <= kSafeExponent) exponent = 0;
    const T factor = static_cast<T>(std::ldexp(1.0, -exponent));
    // Far from 1 the sums may have overflowed or lost digits: they are taken again from
    // the scaled rows.
    if (exponent != 0) pass = mean_pass<T>(x, w, factor, n_threads);
    // The mean in the working type, as the distances read it.
    const Vector<double> mu = (pass.sums / pass.weight).template cast<T>().template cast<double>();
    LightweightResult scores =
        scores_against<T>(x, w, mu, factor, w_sum, std::nullopt, per_feature, n_threads);
    LightweightFit out;
    out.scores = std::move(scores.scores);
    out.mu = mu.unaryExpr([&](double v) { return std::ldexp(v, exponent); });
    // The totals are sums of squares, so they carry the factor twice: rows scaled by 2^-101 give
    // totals scaled by 2^-202. The mean above carries it once.
    out.di_sum = scores.di_sum.unaryExpr([&](double v) { return std::ldexp(v, 2 * exponent); });
    return out;
}

// Needs at least one centre, since centre 0 is the starting candidate. A distance that is NaN
// never compares smaller, so it cannot replace the current best.
NearestCenter nearest_center(const Eigen::Ref<const Eigen::RowVectorXd>& row,
                             const MatrixRef<double>& centers) {
    // Strictly smaller, so that ties keep the lowest index.
    NearestCenter best{0, (row - centers.row(0)).squaredNorm()};
    for (Eigen::Index c = 1; c < centers.rows(); ++c) {
        const double sq = (row - centers.row(c)).squaredNorm();
        if (sq < best.squared_distance) best = {c, sq};
    }
    return best;
}

// The first pass finds each row's centre and distance along with the block sums per centre; the
// second scores the rows from the merged sums. A scale_exponent of e means that x and the centres
// were multiplied by 2^-e beforehand; the scores are corrected for it, but the returned inertias
// stay in the units of the input.
template <class T>
ClusterSensitivity cluster_sensitivity(const MatrixRef<T>& x, const MatrixRef<double>& centers,
                                       const VectorRef<double>& w, ClusterMethod method,
                                       int64_t k_planned, int n_threads, int scale_exponent) {
    const Eigen::Index n = x.rows(), n_centers = centers.rows();
    check_row_weights(w.size(), n);
    // nearest_center reads centre 0 without checking that it exists.
    require(n_centers >= 1, "at least one centre is needed");
    require(centers.cols() == x.cols(),
            "the centres must have as many features as X: " + std::to_string(centers.cols()) +
                " != " + std::to_string(x.cols()));
    const auto blocks = row_blocks(n);
    ClusterSensitivity result;
    result.scores.resize(n);
    result.closest.resize(static_cast<std::size_t>(n));
    Vector<double> dist(n);

    // Per block: nearest centre and distance of each row, then per-centre sums.
    std::vector<Eigen::VectorXd> part_w(blocks.count), part_c(blocks.count);
    std::vector<std::vector<int64_t>> part_rows(blocks.count);
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        const auto begin = blocks.begin(b), size = blocks.size(b);
        Eigen::VectorXd sw = Eigen::VectorXd::Zero(n_centers),
                        sc = Eigen::VectorXd::Zero(n_centers);
        std::vector<int64_t> rows(static_cast<std::size_t>(n_centers), 0);
        for (Eigen::Index i = begin; i < begin + size; ++i) {
            const Eigen::RowVectorXd xi = x.row(i).template cast<double>();
            const auto [best, best_sq] = nearest_center(xi, centers);
            const double di = std::sqrt(best_sq);
            dist(i) = di;
            result.closest[static_cast<std::size_t>(i)] = best;
            sw(best) += w(i);
            sc(best) += di * di * w(i);
            // Rows are counted apart from their weight, so a cluster holding only rows of weight
            // zero is still known to be occupied.
            ++rows[static_cast<std::size_t>(best)];
        }
        part_w[b] = std::move(sw);
        part_c[b] = std::move(sc);
        part_rows[b] = std::move(rows);
    });
    Eigen::VectorXd size_of = Eigen::VectorXd::Zero(n_centers), inertia_of = size_of;
    std::vector<int64_t> rows_of(static_cast<std::size_t>(n_centers), 0);
    for (std::size_t b = 0; b < blocks.count; ++b) {
        size_of += part_w[b];
        inertia_of += part_c[b];
        for (Eigen::Index c = 0; c < n_centers; ++c)
            rows_of[static_cast<std::size_t>(c)] += part_rows[b][static_cast<std::size_t>(c)];
    }
    int64_t distinct = 0;
    for (const auto r : rows_of) distinct += r > 0 ? 1 : 0;
    result.cluster_sizes.resize(distinct);
    result.cluster_inertia.resize(distinct);
    // Centres without rows are skipped, so the outputs are packed: with 3, 0 and 2 rows the two
    // entries belong to centres 0 and 2. The indices in closest are not renumbered and still refer
    // to the rows of centers.
    for (Eigen::Index c = 0, out = 0; c < n_centers; ++c) {
        if (rows_of[static_cast<std::size_t>(c)] == 0) continue;
        result.cluster_sizes(out) = size_of(c);
        result.cluster_inertia(out) = inertia_of(c);
        result.inertia += inertia_of(c);
        ++out;
    }

    // Keeps the divisions defined when every row lies on its centre and the inertia is 0.
    const double eps = std::numeric_limits<double>::epsilon();
    const double inertia = result.inertia;
    // Uses the natural logarithm, so k_planned must be at least 1; for 1 the value is 16 * (0 + 2)
    // = 32. It is a separate argument and may differ from the number of centres.
    const double alpha = 16.0 * (std::log(static_cast<double>(k_planned)) + 2.0);
    const double four_n = static_cast<double>(4 * static_cast<int64_t>(n));
    const double two_k = static_cast<double>(2 * k_planned);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto c = result.closest[static_cast<std::size_t>(i)];
        const double wi = w(i), di = dist(i), wc = size_of(c), cc = inertia_of(c);
        double s;
        if (method == ClusterMethod::practical) {
            s = ((alpha * wi) * di) / (inertia + eps);
            // The distance enters once but the inertia holds squares, so the quotient is too large
            // by 2^e. For e = 3, a true 8 / 256 is seen as 1 / 4, and 0.25 * 2^-3 restores
            // 0.03125. The cluster terms below need no correction, because their scale cancels.
            if (scale_exponent != 0) s = std::ldexp(s, -scale_exponent);
            // A weighted row stands for w_i rows of its cluster, so the cluster terms
            // count it w_i times, as the distance term does; rows of unit weight score
            // the same either way. Without the factor a father, which samples weighted
            // rows, would draw a light row as often as a heavy one of its cluster, and
            // the weight its draws miss would pile up on the centres level by level.
            if (wc != 0) {
                s += (wi * ((2.0 * alpha) * cc)) / (wc * (inertia + eps));
                // With 100 rows, a cluster weight of 20 and a row weight of 2, this adds 2 * 400 /
                // 20 = 40. Small clusters thus raise the scores of their rows.
                s += (wi * four_n) / wc;
            }
        } else {
            s = (wi * di) / ((2.0 * inertia) + eps);
            if (scale_exponent != 0) s = std::ldexp(s, -scale_exponent);
            // Over one cluster these terms add to 1 / (2k): with k = 5, cluster weight 20 and row
            // weight 2, the row gets 0.01 and the cluster 0.1. A cluster of weight zero gets no
            // such term, which avoids the division by zero.
            if (wc != 0) s += wi / (two_k * wc);
        }
        result.scores(i) = s;
    }
    return result;
}

// Leaves the drawn rows in their places and adjusts only the centres, so that each cluster's
// entries add up to its size. If the other members already reach or exceed that size, nothing is
// changed or added for the cluster. For size 10, another member of weight 3 and a centre drawn
// twice, 7 is missing and each centre entry gets 3.5.
Sample attach_centers(std::span<const int64_t> indices, std::span<const double> weights,
                      std::span<const int64_t> labels, std::span<const int64_t> center_rows,
                      std::span<const double> cluster_sizes) {
    require(indices.size() == weights.size(), "indices and weights must have the same length");
    require(center_rows.size() == cluster_sizes.size(),
            "there must be one cluster size per centre");
    const auto k = center_rows.size();
    const auto n_rows = static_cast<int64_t>(labels.size());
    // Per cluster: weight of all drawn members, and of the entries that are its centre.
    std::vector<double> member_weight(k, 0.0), center_weight(k, 0.0);
    // The same row may occur several times in a sample, so the entries are counted in order to
    // split the weight among them.
    std::vector<std::size_t> center_entries(k, 0);
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const auto row = indices[p];
        // Must come before the label lookup; the second loop over the sample relies on this check
        // and does not repeat it.
        require<IndexError>(row >= 0 && row < n_rows,
                            "sample index " + std::to_string(row) + " is outside the data");
        const auto c = labels[static_cast<std::size_t>(row)];
        // A label outside 0..k-1 belongs to no cluster here, and such an entry keeps its drawn
        // weight.
        if (c < 0 || static_cast<std::size_t>(c) >= k) continue;
        const auto cu = static_cast<std::size_t>(c);
        member_weight[cu] += weights[p];
        // A centre row counts as a centre only under its own cluster's label. If it is labelled
        // with another cluster, it is an ordinary member there.
        if (row == center_rows[cu]) {
            center_weight[cu] += weights[p];
            ++center_entries[cu];
        }
    }
    Sample out{{indices.begin(), indices.end()}, {weights.begin(), weights.end()}};
    // What each cluster's entries other than its centre lack of its total.
    std::vector<double> extra(k);
    for (std::size_t c = 0; c < k; ++c)
        extra[c] = cluster_sizes[c] - (member_weight[c] - center_weight[c]);
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const auto c = labels[static_cast<std::size_t>(indices[p])];
        if (c < 0 || static_cast<std::size_t>(c) >= k) continue;
        const auto cu = static_cast<std::size_t>(c);
        // A drawn centre carries what the others lack, not that plus its own draw.
        if (indices[p] == center_rows[cu] && extra[cu] > 0)
            out.weights[p] = extra[cu] / static_cast<double>(center_entries[cu]);
    }
    // A centre that was not drawn is appended with the whole missing weight, after the drawn
    // entries and in cluster order.
    for (std::size_t c = 0; c < k; ++c) {
        if (center_entries[c] == 0 && extra[c] > 0) {
            out.indices.push_back(center_rows[c]);
            out.weights.push_back(extra[c]);
        }
    }
    return out;
}

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here: float and double rows, with centres in double throughout.
template Vector<double> weighted_column_mean<float>(const MatrixRef<float>&,
                                                    const VectorRef<float>&, int);
template Vector<double> weighted_column_mean<double>(const MatrixRef<double>&,
                                                     const VectorRef<double>&, int);
template LightweightResult lightweight_scores<float>(const MatrixRef<float>&,
                                                     const VectorRef<float>&,
                                                     const VectorRef<double>&, double,
                                                     std::optional<VectorRef<double>>, bool, int);
template LightweightResult lightweight_scores<double>(const MatrixRef<double>&,
                                                      const VectorRef<double>&,
                                                      const VectorRef<double>&, double,
                                                      std::optional<VectorRef<double>>, bool, int);
template LightweightFit lightweight_fit<float>(const MatrixRef<float>&, const VectorRef<float>&,
                                               double, bool, int);
template LightweightFit lightweight_fit<double>(const MatrixRef<double>&, const VectorRef<double>&,
                                                double, bool, int);
template ClusterSensitivity cluster_sensitivity<float>(const MatrixRef<float>&,
                                                       const MatrixRef<double>&,
                                                       const VectorRef<double>&, ClusterMethod,
                                                       int64_t, int, int);
template ClusterSensitivity cluster_sensitivity<double>(const MatrixRef<double>&,
                                                        const MatrixRef<double>&,
                                                        const VectorRef<double>&, ClusterMethod,
                                                        int64_t, int, int);

}  // namespace tamblewick::engine
