// Sensitivities of rows grouped into the cells of a partition (the leaves of a regression
// tree fitted on them).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

// Cells are given as one list of row positions, cell after cell: cell c holds
// members[offsets[c]:offsets[c + 1]], in the order the caller chose. Every row of x must
// belong to exactly one cell.

// Bicriteria term of each row: along every feature, the cell's rows are ordered by value
// (NaN last, ties in the cell's order), and a row takes the largest reciprocal of the
// weight up to it and of the weight from it on, over all features. A zero running weight
// (only possible over zero-weight rows) contributes nothing. Cells run in parallel; the
// result does not depend on the thread count.
template <class T>
std::vector<double> partition_bicriteria(const MatrixRef<T>& x, std::span<const double> w,
                                         std::span<const int64_t> members,
                                         std::span<const int64_t> offsets, int n_threads = 1);

// Squared deviation of each row's target from the plain mean target of its cell.
std::vector<double> partition_deviations(std::span<const double> y,
                                         std::span<const int64_t> members,
                                         std::span<const int64_t> offsets);

// w_i * max(4 * bicriteria_i, deviation_i / sum of deviations, w_i / sum of w), the
// deviations left at zero when they sum to zero. A zero-weight row gets 0. Weights must be
// non-negative.
template <class T>
std::vector<double> partition_sensitivity(const MatrixRef<T>& x, std::span<const double> y,
                                          std::span<const double> w,
                                          std::span<const int64_t> members,
                                          std::span<const int64_t> offsets, int n_threads = 1);

}  // namespace tamblewick::engine
