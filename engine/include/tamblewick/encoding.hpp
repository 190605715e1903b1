// Kernels of the array-of-labels encoder: weighted label counts of one column and its
// 0/1 indicator block. A column arrives flattened: the labels of all its cells, row after
// row, and (for the block) the offsets where each row's labels start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamblewick::engine {

struct LabelWeights {
    std::vector<int64_t> labels;
    std::vector<double> weights;
};

// The distinct labels and their total weight, by weight descending and, among equal
// weights, by label ascending (NaN weights last). With `weights` (one per label: the
// row's weight repeated for each of its labels) the weights are summed in label order,
// so the sums are those of a plain running total over the rows; without them every
// occurrence weighs `scale`, and a label's weight is its count times `scale`.
LabelWeights label_weights(std::span<const int64_t> labels,
                           std::optional<std::span<const double>> weights, double scale = 1.0);

// Fills `out`, the row-major rows x classes.size() block (rows = offsets.size() - 1), with
// a 1 where row r holds classes[j] among labels[offsets[r] .. offsets[r + 1]) and 0
// elsewhere; labels outside the classes are ignored and a label repeated in a row still
// gives 1. The caller owns `out`, so that a large block lives in memory the host
// allocates for its own arrays. Throws ValueError on malformed offsets, duplicate classes
// or an `out` of another size.
void indicator_block(std::span<const int64_t> labels, std::span<const int64_t> offsets,
                     std::span<const int64_t> classes, std::span<int64_t> out);

}  // namespace tamblewick::engine
