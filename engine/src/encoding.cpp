/*
 * Totals weights per distinct label, fills 0/1 indicator rows from a ragged list of labels, and
 * lays out one-hot columns from a numeric matrix. The first two tasks share SlotIndex, which
 * numbers labels consecutively, so that a slot doubles as a position in the vector of distinct
 * labels its caller keeps. One registers labels while it sums and sorts at the end; the other
 * registers the classes first and then only looks labels up. The one-hot layout needs no slots and
 * runs over blocks of rows in parallel.
 */
#include "tamblewick/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <unordered_map>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// Labels of a narrow range are counted in a direct table; others through a hash map.
constexpr uint64_t kDenseRangeFloor = uint64_t{1} << 16;
// At the cap a table of 8-byte slots takes 512 MiB, however many values there are.
constexpr uint64_t kDenseRangeCap = uint64_t{1} << 26;

// Empty input leaves lo and width untouched; otherwise both are set, even when the answer is
// false.
bool dense_range(std::span<const int64_t> values, int64_t& lo, uint64_t& width) {
    if (values.empty()) return false;
    const auto [mn, mx] = std::minmax_element(values.begin(), values.end());
    lo = *mn;
    // Unsigned subtraction avoids signed overflow: -3 to 4 gives 8. The full int64 range wraps to
    // 0, which the return below rejects.
    width = static_cast<uint64_t>(*mx) - static_cast<uint64_t>(*mn) + 1;  // wraps only at 2^64
    // 1,000 values allow a width of 65,536 and 100,000 values allow 400,000; from 2^24 values on,
    // the cap decides.
    const uint64_t limit =
        std::min(kDenseRangeCap, std::max(kDenseRangeFloor, 4 * uint64_t{values.size()}));
    return width != 0 && width <= limit;
}

// Assigns each distinct label a slot in order of first appearance.
class SlotIndex {
  public:
    // The direct table covers just the range of these values, so slot() may later be given only
    // labels from them; find() takes any label.
    explicit SlotIndex(std::span<const int64_t> values) {
        dense_ = dense_range(values, lo_, width_);
        if (dense_) {
            table_.assign(width_, kNone);
        } else {
            // The reservation stops at 2^20 because many values may repeat few labels; the map
            // grows past it when needed.
            map_.reserve(std::min<std::size_t>(values.size(), std::size_t{1} << 20));
        }
    }

    // Slot of the label, creating one when it is new.
    std::size_t slot(int64_t label, std::vector<int64_t>& labels) {
        // Each call must pass the same vector, empty at first: its size is the next free slot,
        // which keeps labels[slot] equal to the label.
        if (dense_) {
            auto& s = table_[offset(label)];
            if (s == kNone) {
                s = labels.size();
                labels.push_back(label);
            }
            return s;
        }
        const auto [it, inserted] = map_.try_emplace(label, labels.size());
        if (inserted) labels.push_back(label);
        return it->second;
    }

    // Slot of the label, or kNone when it has none.
    std::size_t find(int64_t label) const {
        if (dense_) {
            // A label below lo_ wraps to a huge offset, so one comparison rejects both sides: with
            // lo_ 5 and width_ 3, label 4 gives 2^64 - 1.
            const uint64_t off = static_cast<uint64_t>(label) - static_cast<uint64_t>(lo_);
            return off < width_ ? table_[off] : kNone;
        }
        const auto it = map_.find(label);
        return it == map_.end() ? kNone : it->second;
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  private:
    // Has no bounds check of its own; the label must lie in the range the table was built for.
    std::size_t offset(int64_t label) const {
        return static_cast<std::size_t>(static_cast<uint64_t>(label) - static_cast<uint64_t>(lo_));
    }

    bool dense_ = false;
    int64_t lo_ = 0;
    uint64_t width_ = 0;
    std::vector<std::size_t> table_;
    std::unordered_map<int64_t, std::size_t> map_;
};

}  // namespace

// Scale applies only when no weights are given: labels {7, 3, 7} with scale 0.5 give labels {7, 3}
// and weights {1.0, 0.5}.
LabelWeights label_weights(std::span<const int64_t> labels,
                           std::optional<std::span<const double>> weights, double scale) {
    if (weights) {
        require(weights->size() == labels.size(),
                "label weights must have one entry per label: " + std::to_string(weights->size()) +
                    " != " + std::to_string(labels.size()));
    }
    SlotIndex index(labels);
    std::vector<int64_t> distinct;
    std::vector<double> sums;
    std::vector<int64_t> counts;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::size_t s = index.slot(labels[i], distinct);
        if (weights) {
            // A new slot equals the current size, so a single push keeps sums aligned with
            // distinct.
            if (s == sums.size()) sums.push_back(0.0);
            sums[s] += (*weights)[i];
        } else {
            if (s == counts.size()) counts.push_back(0);
            ++counts[s];
        }
    }
    // Counts stay integers until one multiplication, so rounding does not build up as it would
    // when adding scale repeatedly.
    if (!weights) {
        sums.resize(counts.size());
        for (std::size_t s = 0; s < counts.size(); ++s) {
            sums[s] = static_cast<double>(counts[s]) * scale;
        }
    }

    std::vector<std::size_t> order(distinct.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Heaviest first, NaN sums last, ties by smaller label. NaN is handled apart because comparing
    // it directly would break the strict weak ordering std::sort requires; distinct labels leave
    // no two entries equal.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool nan_a = std::isnan(sums[a]);
        const bool nan_b = std::isnan(sums[b]);
        if (nan_a != nan_b) return nan_b;
        if (!nan_a && sums[a] != sums[b]) return sums[a] > sums[b];
        return distinct[a] < distinct[b];
    });
    LabelWeights out;
    out.labels.reserve(order.size());
    out.weights.reserve(order.size());
    for (const std::size_t s : order) {
        out.labels.push_back(distinct[s]);
        out.weights.push_back(sums[s]);
    }
    return out;
}

// Row r owns labels[offsets[r]] up to, but not including, labels[offsets[r + 1]]. Offsets {0, 2,
// 3}, labels {5, 9, 5} and classes {5, 9} give the rows 1 1 and 1 0.
void indicator_block(std::span<const int64_t> labels, std::span<const int64_t> offsets,
                     std::span<const int64_t> classes, std::span<int64_t> out) {
    require(!offsets.empty(), "row offsets must have one entry more than there are rows");
    require(offsets.front() == 0 && offsets.back() == static_cast<int64_t>(labels.size()),
            "row offsets must run from 0 to the number of labels");
    // With both ends fixed above, this order keeps every offset between 0 and the number of
    // labels.
    for (std::size_t r = 1; r < offsets.size(); ++r) {
        require(offsets[r - 1] <= offsets[r], "row offsets must not decrease");
    }
    const std::size_t rows = offsets.size() - 1;
    const std::size_t k = classes.size();

    SlotIndex index(classes);
    std::vector<int64_t> seen;
    seen.reserve(k);
    for (const int64_t c : classes) {
        // Only a new class makes seen grow, so unchanged size means a duplicate. Without
        // duplicates, a class's slot is also its column.
        const std::size_t before = seen.size();
        index.slot(c, seen);
        require(seen.size() > before, "classes must not contain duplicates");
    }

    // Division avoids overflow in rows * k, and k == 0 is split off to avoid dividing by zero.
    const bool fits = k == 0 ? out.empty() : out.size() % k == 0 && out.size() / k == rows;
    require(fits, "the indicator block must have rows x classes entries");
    std::fill(out.begin(), out.end(), int64_t{0});
    if (k == 0) return;
    for (std::size_t r = 0; r < rows; ++r) {
        int64_t* row = out.data() + r * k;
        const auto end = static_cast<std::size_t>(offsets[r + 1]);
        for (auto i = static_cast<std::size_t>(offsets[r]); i < end; ++i) {
            const std::size_t j = index.find(labels[i]);
            // Labels outside classes are ignored, and a label repeated within a row still gives 1.
            if (j != SlotIndex::kNone) row[j] = 1;
        }
    }
}

template <class In, class Out>
void one_hot_layout(std::span<const In> x, std::ptrdiff_t rows, std::ptrdiff_t cols,
                    std::span<const int64_t> sources, std::span<const double> categories,
                    std::span<const double> fills, std::span<Out> out) {
    require(rows >= 0 && cols >= 0 && x.size() == static_cast<std::size_t>(rows * cols),
            "x must hold rows x cols values");
    require(categories.size() == sources.size(),
            "categories must have one entry per output column");
    require(fills.size() == static_cast<std::size_t>(cols),
            "fills must have one entry per input column");
    const std::size_t k = sources.size();
    require(out.size() == static_cast<std::size_t>(rows) * k,
            "the output must have rows x output columns entries");
    // Checked once here, since the parallel loop indexes both the row and fills by source without
    // further tests.
    for (const int64_t s : sources) {
        require(s >= 0 && s < cols, "every source must be a column of x");
    }
    const auto blocks = row_blocks(rows);
    // Each block writes only its own rows of out, so the threads need no lock.
    parallel_for_blocks(blocks.count, 0, [&](std::size_t b) {
        for (std::ptrdiff_t r = blocks.begin(b); r < blocks.end(b); ++r) {
            const In* row = x.data() + r * cols;
            Out* dest = out.data() + static_cast<std::size_t>(r) * k;
            for (std::size_t j = 0; j < k; ++j) {
                const auto s = static_cast<std::size_t>(sources[j]);
                double v = static_cast<double>(row[s]);
                // Filling comes before the comparison, so a missing value can match a category:
                // NaN with fill 2 gives 1 in the column for category 2.
                if (std::isnan(v)) v = fills[s];
                const double category = categories[j];
                // A NaN category marks a column that passes the value through instead of encoding
                // it.
                dest[j] = std::isnan(category) ? static_cast<Out>(v)
                                               : static_cast<Out>(v == category ? 1 : 0);
            }
        }
    });
}

// The template body lives in this source file, so other sources can link only against the type
// pairs instantiated here.
#define TAMBLEWICK_ONE_HOT_LAYOUT(In, Out)                                                     \
    template void one_hot_layout<In, Out>(std::span<const In>, std::ptrdiff_t, std::ptrdiff_t, \
                                          std::span<const int64_t>, std::span<const double>,   \
                                          std::span<const double>, std::span<Out>);
TAMBLEWICK_ONE_HOT_LAYOUT(float, float)
TAMBLEWICK_ONE_HOT_LAYOUT(float, double)
TAMBLEWICK_ONE_HOT_LAYOUT(double, float)
TAMBLEWICK_ONE_HOT_LAYOUT(double, double)
#undef TAMBLEWICK_ONE_HOT_LAYOUT

}  // namespace tamblewick::engine
