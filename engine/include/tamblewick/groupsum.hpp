// Group sums over integer codes: the weighted category counts of the one-hot encoder and
// the per-fold, per-category weighted target sums of the target encoder are both sums of
// a few value columns per code, after Python has factorised the categories into codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

// Sums the rows of `values` (rows x k) into `n_groups` groups: row r adds to group
// codes[r]. A negative code (a value outside the known categories) adds nothing. Without
// `values` every row adds 1 (k = 1), so the result is a count per group. The result is
// row-major n_groups x k, summed in double in row order. Throws ValueError when a code
// is n_groups or above, or when the lengths disagree.
std::vector<double> group_sums(std::span<const int64_t> codes,
                               std::optional<MatrixRef<double>> values, int64_t n_groups);

}  // namespace tamblewick::engine
