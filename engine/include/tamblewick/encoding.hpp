// Kernels of the array-of-labels encoder: weighted label counts of one column and its
// 0/1 indicator block. A column arrives flattened: the labels of all its cells, row after
// row, and (for the block) the offsets where each row's labels start. And the one-hot
// layout of numeric rows whose categorical columns hold category codes.
#pragma once

#include <cstddef>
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

// Fills `out` (row-major, rows x sources.size()) from `x` (row-major, rows x cols): output
// column j reads input column sources[j], whose missing cells (NaN) first take
// fills[sources[j]] (NaN: none, the cell stays missing). Where categories[j] is NaN the
// column carries that value, converted to Out; otherwise it is 1 where the value equals
// categories[j] and 0 elsewhere (a missing cell matches no category). Values are filled
// and compared as doubles, whatever In is. Throws ValueError when a source is not a
// column of x, when fills has not one entry per column or when sizes do not fit.
template <class In, class Out>
void one_hot_layout(std::span<const In> x, std::ptrdiff_t rows, std::ptrdiff_t cols,
                    std::span<const int64_t> sources, std::span<const double> categories,
                    std::span<const double> fills, std::span<Out> out);

}  // namespace tamblewick::engine
