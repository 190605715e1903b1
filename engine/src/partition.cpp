#include "tamblewick/partition.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// The cells must cover every row exactly once: cells run in parallel and write their own
// rows only.
void check_cells(std::size_t n, std::span<const int64_t> members,
                 std::span<const int64_t> offsets) {
    require(!offsets.empty() && offsets.front() == 0 &&
                offsets.back() == static_cast<int64_t>(members.size()),
            "cell offsets must run from 0 to the number of members");
    for (std::size_t c = 1; c < offsets.size(); ++c)
        require(offsets[c - 1] <= offsets[c], "cell offsets must be non-decreasing");
    require(members.size() == n, "the cells must hold every row exactly once");
    std::vector<uint8_t> seen(n, 0);
    for (int64_t r : members) {
        require(r >= 0 && static_cast<std::size_t>(r) < n,
                "cell member out of range: " + std::to_string(r));
        require(!seen[static_cast<std::size_t>(r)], "the cells must hold every row exactly once");
        seen[static_cast<std::size_t>(r)] = 1;
    }
}

template <class T>
struct Keyed {
    T value;
    int64_t place;  // position in the cell, so that equal values keep the cell's order
};

// Ascending, NaN after every number, ties by place: the order of a stable sort.
template <class T>
bool before(const Keyed<T>& a, const Keyed<T>& b) {
    if (a.value < b.value) return true;
    if (b.value < a.value) return false;
    const bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
    if (a_nan != b_nan) return b_nan;
    return a.place < b.place;
}

template <class T>
std::vector<double> bicriteria_of(const MatrixRef<T>& x, std::span<const double> w,
                                  std::span<const int64_t> members,
                                  std::span<const int64_t> offsets, int n_threads) {
    const auto n = static_cast<std::size_t>(x.rows());
    std::vector<double> bicriteria(n, 0.0);
    const std::size_t n_cells = offsets.size() - 1;
    const Eigen::Index d = x.cols();
    parallel_for_blocks(n_cells, n_threads, [&](std::size_t c) {
        const auto begin = static_cast<std::size_t>(offsets[c]);
        const auto size = static_cast<std::size_t>(offsets[c + 1]) - begin;
        if (size == 0) return;
        const auto cell = members.subspan(begin, size);
        std::vector<Keyed<T>> order(size);
        std::vector<double> suffix(size);
        for (Eigen::Index dim = 0; dim < d; ++dim) {
            for (std::size_t j = 0; j < size; ++j)
                order[j] = {x(cell[j], dim), static_cast<int64_t>(j)};
            std::sort(order.begin(), order.end(), before<T>);
            double running = 0.0;
            for (std::size_t j = size; j-- > 0;)
                suffix[j] = (running += w[static_cast<std::size_t>(cell[order[j].place])]);
            running = 0.0;
            for (std::size_t j = 0; j < size; ++j) {
                const auto row = static_cast<std::size_t>(cell[order[j].place]);
                running += w[row];
                double& term = bicriteria[row];
                if (running > 0) term = std::max(term, 1.0 / running);
                if (suffix[j] > 0) term = std::max(term, 1.0 / suffix[j]);
            }
        }
    });
    return bicriteria;
}

std::vector<double> deviations_of(std::span<const double> y, std::span<const int64_t> members,
                                  std::span<const int64_t> offsets) {
    std::vector<double> deviations(y.size(), 0.0);
    for (std::size_t c = 0; c + 1 < offsets.size(); ++c) {
        const auto cell = members.subspan(static_cast<std::size_t>(offsets[c]),
                                          static_cast<std::size_t>(offsets[c + 1] - offsets[c]));
        if (cell.empty()) continue;
        double total = 0.0;
        for (int64_t r : cell) total += y[static_cast<std::size_t>(r)];
        const double mean = total / static_cast<double>(cell.size());
        for (int64_t r : cell) {
            const double dev = y[static_cast<std::size_t>(r)] - mean;
            deviations[static_cast<std::size_t>(r)] = dev * dev;
        }
    }
    return deviations;
}

}  // namespace

template <class T>
std::vector<double> partition_bicriteria(const MatrixRef<T>& x, std::span<const double> w,
                                         std::span<const int64_t> members,
                                         std::span<const int64_t> offsets, int n_threads) {
    require(w.size() == static_cast<std::size_t>(x.rows()), "weights must have one entry per row");
    check_cells(w.size(), members, offsets);
    return bicriteria_of<T>(x, w, members, offsets, n_threads);
}

std::vector<double> partition_deviations(std::span<const double> y,
                                         std::span<const int64_t> members,
                                         std::span<const int64_t> offsets) {
    check_cells(y.size(), members, offsets);
    return deviations_of(y, members, offsets);
}

template <class T>
std::vector<double> partition_sensitivity(const MatrixRef<T>& x, std::span<const double> y,
                                          std::span<const double> w,
                                          std::span<const int64_t> members,
                                          std::span<const int64_t> offsets, int n_threads) {
    const auto n = static_cast<std::size_t>(x.rows());
    require(y.size() == n, "y must have one entry per row");
    require(w.size() == n, "weights must have one entry per row");
    require(std::none_of(w.begin(), w.end(), [](double v) { return v < 0; }),
            "weights must be non-negative");
    check_cells(n, members, offsets);
    std::vector<double> sensitivities = bicriteria_of<T>(x, w, members, offsets, n_threads);
    const std::vector<double> deviations = deviations_of(y, members, offsets);
    double deviation_total = 0.0, weight_total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        deviation_total += deviations[i];
        weight_total += w[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (w[i] == 0) {
            sensitivities[i] = 0.0;
            continue;
        }
        const double deviation = deviation_total > 0 ? deviations[i] / deviation_total : 0.0;
        sensitivities[i] =
            w[i] * std::max(std::max(4.0 * sensitivities[i], deviation), w[i] / weight_total);
    }
    return sensitivities;
}

template std::vector<double> partition_bicriteria<float>(const MatrixRef<float>&,
                                                         std::span<const double>,
                                                         std::span<const int64_t>,
                                                         std::span<const int64_t>, int);
template std::vector<double> partition_bicriteria<double>(const MatrixRef<double>&,
                                                          std::span<const double>,
                                                          std::span<const int64_t>,
                                                          std::span<const int64_t>, int);
template std::vector<double> partition_sensitivity<float>(const MatrixRef<float>&,
                                                          std::span<const double>,
                                                          std::span<const double>,
                                                          std::span<const int64_t>,
                                                          std::span<const int64_t>, int);
template std::vector<double> partition_sensitivity<double>(const MatrixRef<double>&,
                                                           std::span<const double>,
                                                           std::span<const double>,
                                                           std::span<const int64_t>,
                                                           std::span<const int64_t>, int);

}  // namespace tamblewick::engine
