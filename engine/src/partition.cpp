/*
 * Scores rows that are grouped into cells, where cell c holds members[offsets[c]] up to, not
 * including, members[offsets[c + 1]]. Within a cell, one score comes from the weight on either
 * side of a row in each feature's sorted order, another from the squared distance of y to the
 * cell's mean. The public functions run check_cells before any of this, because the helpers index
 * by member without testing it. partition_sensitivity joins both scores with the row weights.
 */
#include "tamblewick/partition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// The cells must cover every row exactly once: cells run in parallel and write their own
// rows only.
void check_cells(std::size_t n, std::span<const int64_t> members,
                 std::span<const int64_t> offsets) {
    // Offsets 0, 2, 2, 5 describe three cells of 2, 0 and 3 rows; equal neighbours, and so empty
    // cells, are allowed.
    require(!offsets.empty() && offsets.front() == 0 &&
                offsets.back() == static_cast<int64_t>(members.size()),
            "cell offsets must run from 0 to the number of members");
    for (std::size_t c = 1; c < offsets.size(); ++c)
        require(offsets[c - 1] <= offsets[c], "cell offsets must be non-decreasing");
    require(members.size() == n, "the cells must hold every row exactly once");
    require(n <= std::numeric_limits<uint32_t>::max(), "too many rows for one partition");
    // With exactly n members, finding no row twice also proves that no row is left out.
    std::vector<uint8_t> seen(n, 0);
    for (int64_t r : members) {
        require(r >= 0 && static_cast<std::size_t>(r) < n,
                "cell member out of range: " + std::to_string(r));
        require(!seen[static_cast<std::size_t>(r)], "the cells must hold every row exactly once");
        seen[static_cast<std::size_t>(r)] = 1;
    }
}

// Unsigned keys whose order is the order of the values: ascending, -0.0 equal to 0.0,
// every NaN after every number (where NumPy's sorts put them).
template <class T>
using KeyOf = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// Setting the sign bit lifts non-negative numbers above the negative ones, and inverting a
// negative number's bits turns its growing magnitude into a falling key. As float, -2, -1 and 1
// become 0x3FFFFFFF, 0x407FFFFF and 0xBF800000.
template <class T>
KeyOf<T> sort_key(T value) {
    using Key = KeyOf<T>;
    constexpr Key sign = Key{1} << (8 * sizeof(T) - 1);
    if (std::isnan(value)) return ~Key{0};
    // -0.0 compares equal to 0 and is replaced, since its own bits would give a different key.
    if (value == 0) value = 0;
    const Key bits = std::bit_cast<Key>(value);
    return (bits & sign) ? ~bits : (bits | sign);
}

// Stable LSD radix sort of place by keys, one byte per pass; passes whose byte is the same
// for every key are skipped. keys and place are permuted together.
template <class Key>
void radix_sort(std::vector<Key>& keys, std::vector<uint32_t>& place, std::vector<Key>& keys_tmp,
                std::vector<uint32_t>& place_tmp) {
    const std::size_t size = keys.size();
    keys_tmp.resize(size);
    place_tmp.resize(size);
    for (unsigned shift = 0; shift < 8 * sizeof(Key); shift += 8) {
        // Byte value v is counted in slot v + 1, so that after the running sum count[v] is the
        // first output position for v. Bytes 5, 3, 5 give count[3] = 0 and count[5] = 1: the 3
        // goes to position 0, the fives to 1 and 2.
        std::size_t count[257] = {};
        for (Key k : keys) ++count[((k >> shift) & 0xFF) + 1];
        if (std::any_of(count + 1, count + 257, [&](std::size_t c) { return c == size; })) continue;
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (std::size_t j = 0; j < size; ++j) {
            // Going forward and bumping the slot keeps equal bytes in the order left by the
            // earlier passes, without which their work would be lost.
            const std::size_t to = count[(keys[j] >> shift) & 0xFF]++;
            keys_tmp[to] = keys[j];
            place_tmp[to] = place[j];
        }
        // After each pass the data is back in keys and place, so skipped passes do not change
        // where the result ends up.
        keys.swap(keys_tmp);
        place.swap(place_tmp);
    }
}

// For every feature the cell's rows are sorted, and a row's term is the largest 1 / weight found,
// where weight is the sum from the row to either end of the order, itself included. Rows with
// equal values rank by their order in the cell. Needs cells that check_cells has accepted.
template <class T>
std::vector<double> bicriteria_of(const MatrixRef<T>& x, std::span<const double> w,
                                  std::span<const int64_t> members,
                                  std::span<const int64_t> offsets, int n_threads) {
    using Key = KeyOf<T>;
    const auto n = static_cast<std::size_t>(x.rows());
    std::vector<double> bicriteria(n, 0.0);
    const std::size_t n_cells = offsets.size() - 1;
    const auto d = static_cast<std::size_t>(x.cols());
    parallel_for_blocks(n_cells, n_threads, [&](std::size_t c) {
        const auto begin = static_cast<std::size_t>(offsets[c]);
        const auto size = static_cast<std::size_t>(offsets[c + 1]) - begin;
        if (size == 0) return;
        const auto cell = members.subspan(begin, size);
        // The cell's keys feature by feature, gathered in one pass over its rows.
        std::vector<Key> block(size * d);
        // weight and term are indexed by position in the cell, suffix by position in the sorted
        // order.
        std::vector<double> weight(size), term(size, 0.0), suffix(size);
        for (std::size_t j = 0; j < size; ++j) {
            const auto row = static_cast<Eigen::Index>(cell[j]);
            for (std::size_t dim = 0; dim < d; ++dim)
                block[dim * size + j] = sort_key(x(row, static_cast<Eigen::Index>(dim)));
            weight[j] = w[static_cast<std::size_t>(row)];
        }
        std::vector<Key> keys(size), keys_tmp;
        std::vector<uint32_t> place(size), place_tmp;
        for (std::size_t dim = 0; dim < d; ++dim) {
            std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(dim * size), size,
                        keys.begin());
            // Starting afresh keeps the order of ties independent of the feature sorted before.
            std::iota(place.begin(), place.end(), 0u);
            radix_sort(keys, place, keys_tmp, place_tmp);
            double running = 0.0;
            // For weights 1, 2, 3 in sorted order suffix becomes 6, 5, 3, and the prefix sums
            // below run 1, 3, 6. The terms are then 1, 1/3 and 1/3. The condition tests j before
            // lowering it, so the unsigned index stops after 0.
            for (std::size_t j = size; j-- > 0;) suffix[j] = (running += weight[place[j]]);
            running = 0.0;
            for (std::size_t j = 0; j < size; ++j) {
                running += weight[place[j]];
                double& t = term[place[j]];
                // Leading zero weights keep the sum at 0; such a side is passed over instead of
                // dividing by zero.
                if (running > 0) t = std::max(t, 1.0 / running);
                if (suffix[j] > 0) t = std::max(t, 1.0 / suffix[j]);
            }
        }
        for (std::size_t j = 0; j < size; ++j)
            bicriteria[static_cast<std::size_t>(cell[j])] = term[j];
    });
    return bicriteria;
}

// The mean is taken without weights. Values 1 and 3 in one cell have mean 2 and a squared
// deviation of 1 each.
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

// Takes the largest of three values per row, four times the bicriteria term, the share of all
// squared deviations and the share of all weight, and multiplies it by the row's weight.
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
        // A row without weight scores 0. The skip also avoids 0 / 0 below when all weights are 0.
        if (w[i] == 0) {
            sensitivities[i] = 0.0;
            continue;
        }
        // The total is 0 when y equals its cell's mean on every row, and then this part drops out.
        const double deviation = deviation_total > 0 ? deviations[i] / deviation_total : 0.0;
        // Weight 2 of 10, bicriteria 0.1 and deviation share 0.3 give 2 * max(0.4, 0.3, 0.2) =
        // 0.8.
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
