// Importance sampling of coresets.
//
// Rows are split into groups (one per class, or a single group); group g receives a budget
// of sizes[g] rows. Within a group:
//   - a group whose budget covers all its rows is taken whole, each row with its own weight;
//   - otherwise the det_sizes[g] rows of highest sensitivity are taken whole (weight w_i),
//     and the remaining r rows of the budget are drawn independently, with replacement,
//     with probability p_i proportional to the (made safe) sensitivity among the group's
//     other rows. A draw of row i weighs w_i / (r p_i), the input weight divided by the
//     expected number of draws of the row, so the weighted sum of any per-row quantity
//     over the sample is an unbiased estimate of its w-weighted sum over the group.
//   - repeated draws of a row are merged into one entry with the summed weight unless
//     keep_duplicates is set.
// Sensitivities are made safe as probabilities before use: +inf becomes
// (big - 1) / (n * 1.01) (n = rows of the group, big = the largest finite value of the
// caller's dtype), NaN, zero and negative values become eps; so every row keeps a
// positive probability and an all-zero group is drawn uniformly. Sensitivities are read
// times `scale` (a power of two the caller picks to keep their sums in range), in double.
//
// Sensitivities and weights come in float or double, each read in its own type: the
// sums that pick the draws are kept in double either way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tamblewick::engine {

struct CoresetSample {
    std::vector<int64_t> indices;
    std::vector<double> weights;
};

// groups[i] in [0, sizes.size()) names the group of row i; -1 leaves the row out.
// Empty groups put every row in the one group of a single budget.
// sort: indices ascending; otherwise per group the deterministic rows (by descending
// sensitivity) and then the draws in the order they were made.
template <class S, class W>
CoresetSample sample_coreset(uint64_t seed, std::span<const S> sensitivities,
                             std::span<const W> weights, std::span<const int64_t> groups,
                             std::span<const int64_t> sizes, std::span<const int64_t> det_sizes,
                             bool keep_duplicates, bool sort, double eps, double big,
                             double scale = 1.0);

// The same groups, budgets and rows taken by rank, but every entry a distinct row, for
// rows that are already a sample (a tree's father draws from its children's coresets,
// where draws with replacement fall on the same rows again and again). After the rows
// taken by rank, a row whose inclusion probability pi_i = r p_i (r rows left to draw)
// reaches 1 is taken whole, until none does; the other r rows are drawn systematically
// in a random order (one uniform start, then steps of 1 over the cumulative pi), each
// drawn row weighing w_i / pi_i, so weighted sums stay unbiased per group.
template <class S, class W>
CoresetSample sample_distinct(uint64_t seed, std::span<const S> sensitivities,
                              std::span<const W> weights, std::span<const int64_t> groups,
                              std::span<const int64_t> sizes, std::span<const int64_t> det_sizes,
                              bool sort, double eps, double big, double scale = 1.0);

// Budgets of the groups that share `budget` rows (groups[i] in [-1, floors.size()), -1
// leaves row i out). A group never gets more than its row count. Each group gets
// floors[g] and the rest is spread in proportion to the groups' sensitivity mass (their
// row counts when by_count, or when no group has mass), largest remainders taking the
// leftovers. Then, when the budget covers one row per group with rows, a group with rows
// left without any takes one from the group with the most rows above its floor: a class
// with no draw would be missing from every weighted sum. The mass is summed relative to
// the largest sensitivity, so it cannot overflow.
template <class S>
std::vector<int64_t> class_budgets(std::span<const S> sensitivities,
                                   std::span<const int64_t> groups, std::span<const int64_t> floors,
                                   int64_t budget, bool by_count);

// For each group g, the sizes[g] rows of highest value (all its rows when it has fewer;
// a negative size means all), merged and ordered by descending value, ties by position.
// NaN values rank lowest.
std::vector<int64_t> top_rows(std::span<const double> values, std::span<const int64_t> groups,
                              std::span<const int64_t> sizes);

}  // namespace tamblewick::engine
