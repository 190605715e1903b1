#include "tamblewick/regtree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tamblewick/errors.hpp"

namespace tamblewick::engine {

namespace {
// Up to this many cuts a pass per cut beats a binary search per row.
constexpr std::size_t kLinearCuts = 32;
}  // namespace

template <class T>
std::vector<int32_t> labels_at_cuts(std::span<const T> y, std::span<const double> cuts) {
    require(std::none_of(cuts.begin(), cuts.end(), [](double c) { return std::isnan(c); }),
            "cut positions must not be NaN");
    require(std::is_sorted(cuts.begin(), cuts.end()), "cut positions must be non-decreasing");
    require(cuts.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()),
            "too many cut positions for int32 labels");
    std::vector<int32_t> labels(y.size(), 0);
    if (cuts.size() <= kLinearCuts) {
        // A few cuts: count them without branches (NaN compares false with every cut),
        // which the compiler vectorises over the rows.
        for (const double c : cuts)
            for (std::size_t i = 0; i < y.size(); ++i)
                labels[i] += static_cast<int32_t>(static_cast<double>(y[i]) >= c);
        return labels;
    }
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double v = static_cast<double>(y[i]);
        if (std::isnan(v)) continue;
        labels[i] =
            static_cast<int32_t>(std::upper_bound(cuts.begin(), cuts.end(), v) - cuts.begin());
    }
    return labels;
}

template std::vector<int32_t> labels_at_cuts<float>(std::span<const float>,
                                                    std::span<const double>);
template std::vector<int32_t> labels_at_cuts<double>(std::span<const double>,
                                                     std::span<const double>);

}  // namespace tamblewick::engine
