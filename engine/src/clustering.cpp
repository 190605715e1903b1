#include "tamblewick/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tamblewick/errors.hpp"
#include "tamblewick/random.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

constexpr Eigen::Index kRowBlock = 4096;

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
    const std::size_t blocks =
        block_count(static_cast<std::size_t>(n), static_cast<std::size_t>(kRowBlock));

    // dist(i, c) for every row, combined into `into` by min; returns the weighted potential,
    // summed per block and then in block order so that it does not depend on threads.
    auto relax = [&](int64_t c, const Eigen::VectorXd& closest, Eigen::VectorXd& into) {
        const Eigen::RowVectorXd centre = x.row(c).template cast<double>();
        std::vector<double> partial(blocks, 0.0);
        parallel_for_blocks(blocks, n_threads, [&](std::size_t b) {
            const Eigen::Index begin = static_cast<Eigen::Index>(b) * kRowBlock;
            const Eigen::Index end = std::min(n, begin + kRowBlock);
            double s = 0.0;
            for (Eigen::Index i = begin; i < end; ++i) {
                double d = (x.row(i).template cast<double>() - centre).squaredNorm();
                if (!squared) d = std::sqrt(d);
                into(i) = std::min(closest(i), d);
                s += weight(i) * into(i);
            }
            partial[b] = s;
        });
        double total = 0.0;
        for (double p : partial) total += p;
        return total;
    };

    Rng rng(seed, 0);
    std::vector<double> cumulative(static_cast<std::size_t>(n));
    auto fill_cumulative = [&](const Eigen::VectorXd& mass) {
        double t = 0.0;
        for (Eigen::Index i = 0; i < n; ++i)
            cumulative[static_cast<std::size_t>(i)] = (t += mass(i));
        return t;
    };

    std::vector<int64_t> centres;
    centres.reserve(static_cast<std::size_t>(k));
    fill_cumulative(weight);
    centres.push_back(draw_from(rng, cumulative));
    const Eigen::VectorXd unbounded = Eigen::VectorXd::Constant(n, HUGE_VAL);
    Eigen::VectorXd closest(n), candidate(n), best(n);
    double potential = relax(centres.back(), unbounded, closest);

    while (static_cast<int64_t>(centres.size()) < k) {
        const Eigen::VectorXd mass = weight.cwiseProduct(closest);
        if (!(fill_cumulative(mass) > 0) || !(potential > 0)) break;
        int64_t chosen = -1;
        double chosen_potential = HUGE_VAL;
        for (int64_t t = 0; t < n_local_trials; ++t) {
            const int64_t c = draw_from(rng, cumulative);
            const double pot = relax(c, closest, candidate);
            // The first candidate stands even when no potential compares (overflow).
            if (chosen < 0 || pot < chosen_potential) {
                chosen_potential = pot;
                chosen = c;
                best.swap(candidate);
            }
        }
        centres.push_back(chosen);
        closest.swap(best);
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
