#include "tamblewick/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "tamblewick/errors.hpp"
#include "tamblewick/random.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

constexpr int64_t kBatch = 8;

// Squared distance of two double rows of length d, summed exactly as Eigen sums
// (a - b).squaredNorm() over dynamic-size rows: two packet accumulators over pairs of
// packets, a last whole packet, the horizontal sum, then the leftover coefficients. A
// row is compared with several centres without the per-call cost of an expression, and
// the distances (hence the draws) stay those of the expression.
double squared_distance(const double* a, const double* b, Eigen::Index d) {
    namespace ei = Eigen::internal;
    using Packet = ei::packet_traits<double>::type;
    constexpr Eigen::Index p = ei::packet_traits<double>::size;
    auto square = [&](Eigen::Index at) {
        const Packet diff = ei::psub(ei::ploadu<Packet>(a + at), ei::ploadu<Packet>(b + at));
        return ei::pmul(diff, diff);
    };
    if (d == 0) return 0.0;
    const Eigen::Index whole2 = (d / (2 * p)) * (2 * p);
    const Eigen::Index whole = (d / p) * p;
    if (whole == 0) {
        double res = (a[0] - b[0]) * (a[0] - b[0]);
        for (Eigen::Index k = 1; k < d; ++k) res += (a[k] - b[k]) * (a[k] - b[k]);
        return res;
    }
    Packet acc0 = square(0);
    if (whole > p) {
        Packet acc1 = square(p);
        for (Eigen::Index k = 2 * p; k < whole2; k += 2 * p) {
            acc0 = ei::padd(acc0, square(k));
            acc1 = ei::padd(acc1, square(k + p));
        }
        acc0 = ei::padd(acc0, acc1);
        if (whole > whole2) acc0 = ei::padd(acc0, square(whole2));
    }
    double res = ei::predux(acc0);
    for (Eigen::Index k = whole; k < d; ++k) res += (a[k] - b[k]) * (a[k] - b[k]);
    return res;
}

// Index of the first cumulative entry above u * total.
int64_t draw_from(Rng& rng, const std::vector<double>& cumulative) {
    const double total = cumulative.back();
    auto it = std::upper_bound(cumulative.begin(), cumulative.end(), rng.uniform() * total);
    return std::min<int64_t>(it - cumulative.begin(), static_cast<int64_t>(cumulative.size()) - 1);
}

}  // namespace

template <class T>
std::vector<int64_t> kmeans_plusplus(uint64_t seed, const MatrixRef<T>& x,
                                     std::optional<VectorRef<double>> w, int64_t k,
                                     int64_t n_local_trials, bool squared, int n_threads) {
    const Eigen::Index n = x.rows();
    require(k >= 1, "n_clusters must be at least 1");
    require(n >= 1, "X must hold at least one row");
    require(n_local_trials >= 1, "n_local_trials must be at least 1");
    require(x.allFinite(), "array must not contain infs or NaNs");
    Eigen::VectorXd weight = Eigen::VectorXd::Ones(n);
    if (w) {
        require(w->size() == n, "w must have one entry per row");
        require(w->allFinite() && (w->array() >= 0).all(), "w must be finite and non-negative");
        if (w->sum() > 0) weight = *w;
    }
    const auto blocks = row_blocks(n);

    auto distance = [&](Eigen::Index i, const Eigen::RowVectorXd& centre) {
        double d;
        if constexpr (std::is_same_v<T, double>) {
            d = squared_distance(x.row(i).data(), centre.data(), x.cols());
        } else {
            d = (x.row(i).template cast<double>() - centre).squaredNorm();
        }
        return squared ? d : std::sqrt(d);
    };
    // The weighted potential of each candidate centre, min(closest, dist(i, c)) summed per
    // block and then in block order (so that it does not depend on threads), all
    // candidates in one pass over the rows. Each candidate's distances are kept in
    // `dist` (one row of n per candidate), so that the chosen one's need no second pass.
    auto potentials = [&](const std::vector<Eigen::RowVectorXd>& candidates,
                          const Eigen::VectorXd& closest, Eigen::MatrixXd& dist) {
        const std::size_t m = candidates.size();
        std::vector<double> partial(blocks.count * m, 0.0);
        parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
            const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
            // Summed locally: blocks of neighbouring threads share cache lines of `partial`.
            std::vector<double> sums(m, 0.0);
            for (Eigen::Index i = begin; i < end; ++i) {
                for (std::size_t t = 0; t < m; ++t) {
                    const double d = distance(i, candidates[t]);
                    dist(i, static_cast<Eigen::Index>(t)) = d;
                    sums[t] += weight(i) * std::min(closest(i), d);
                }
            }
            std::copy(sums.begin(), sums.end(),
                      partial.begin() + static_cast<std::ptrdiff_t>(b * m));
        });
        std::vector<double> total(m, 0.0);
        for (std::size_t b = 0; b < blocks.count; ++b)
            for (std::size_t t = 0; t < m; ++t) total[t] += partial[b * m + t];
        return total;
    };
    // closest = min(closest, dist(i, centre)) for every row.
    auto relax = [&](const Eigen::RowVectorXd& centre, Eigen::VectorXd& closest) {
        parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
            const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
            for (Eigen::Index i = begin; i < end; ++i)
                closest(i) = std::min(closest(i), distance(i, centre));
        });
    };
    auto centre_of = [&](int64_t c) -> Eigen::RowVectorXd {
        return x.row(c).template cast<double>();
    };

    Rng rng(seed, 0);
    std::vector<double> cumulative(static_cast<std::size_t>(n));
    // Running sums of weight * factor in row order.
    auto fill_cumulative = [&](const Eigen::VectorXd* factor) {
        double t = 0.0;
        for (Eigen::Index i = 0; i < n; ++i)
            cumulative[static_cast<std::size_t>(i)] =
                (t += factor ? weight(i) * (*factor)(i) : weight(i));
        return t;
    };

    std::vector<int64_t> centres;
    centres.reserve(static_cast<std::size_t>(k));
    fill_cumulative(nullptr);
    centres.push_back(draw_from(rng, cumulative));
    Eigen::VectorXd closest = Eigen::VectorXd::Constant(n, HUGE_VAL);
    relax(centre_of(centres.back()), closest);
    double potential = 0.0;
    for (std::size_t b = 0; b < blocks.count; ++b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        double s = 0.0;
        for (Eigen::Index i = begin; i < end; ++i) s += weight(i) * closest(i);
        potential += s;
    }

    // Candidates are weighed a batch at a time, so that many local trials need no more
    // memory than a batch's distances.
    const std::size_t batch = static_cast<std::size_t>(std::min<int64_t>(n_local_trials, kBatch));
    std::vector<int64_t> drawn(batch);
    std::vector<Eigen::RowVectorXd> candidates(batch);
    Eigen::MatrixXd dist(k > 1 ? n : 0, static_cast<Eigen::Index>(batch));
    Eigen::VectorXd best_dist(k > 1 ? n : 0);
    while (static_cast<int64_t>(centres.size()) < k) {
        if (!(fill_cumulative(&closest) > 0) || !(potential > 0)) break;
        int64_t chosen = -1;
        double chosen_potential = HUGE_VAL;
        for (int64_t left = n_local_trials; left > 0; left -= static_cast<int64_t>(drawn.size())) {
            check_interrupt();
            const auto m =
                static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(batch), left));
            drawn.resize(m);
            candidates.resize(m);
            for (std::size_t t = 0; t < m; ++t) {
                drawn[t] = draw_from(rng, cumulative);
                candidates[t] = centre_of(drawn[t]);
            }
            // The first candidate of lowest potential wins, in the order of the draws; the
            // first one stands even when no potential compares (overflow).
            const std::vector<double> pot = potentials(candidates, closest, dist);
            for (std::size_t t = 0; t < m; ++t) {
                if (chosen < 0 || pot[t] < chosen_potential) {
                    chosen_potential = pot[t];
                    chosen = drawn[t];
                    best_dist = dist.col(static_cast<Eigen::Index>(t));
                }
            }
        }
        centres.push_back(chosen);
        closest = closest.cwiseMin(best_dist);
        potential = chosen_potential;
    }
    while (static_cast<int64_t>(centres.size()) < k) centres.push_back(centres.back());
    return centres;
}

template std::vector<int64_t> kmeans_plusplus<float>(uint64_t, const MatrixRef<float>&,
                                                     std::optional<VectorRef<double>>, int64_t,
                                                     int64_t, bool, int);
template std::vector<int64_t> kmeans_plusplus<double>(uint64_t, const MatrixRef<double>&,
                                                      std::optional<VectorRef<double>>, int64_t,
                                                      int64_t, bool, int);

}  // namespace tamblewick::engine
