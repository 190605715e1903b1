/*
 * Pins down three encoding steps on tables small enough to work out by hand: ranking labels by
 * total weight, marking which classes occur in each row's list of labels, and expanding columns
 * into one-hot or copied output. The last two write row by row into a flat buffer that the caller
 * sizes, so the tests also check that a buffer of the wrong size is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tamblewick/encoding.hpp"
#include "tamblewick/errors.hpp"

using namespace tamblewick::engine;

TEST(LabelWeights, OrdersByWeightThenLabel) {
    // Counts: 7 -> 1, 3 -> 2, 5 -> 2, -1 -> 3; the tie between 3 and 5 goes to the smaller.
    const std::vector<int64_t> labels{5, 3, -1, 7, 5, -1, 3, -1};
    // With no weights given, each row counts as one and the total is multiplied by the last
    // argument, so the three rows labelled -1 give 3 * 2.0 = 6.0.
    const auto counted = label_weights(labels, std::nullopt, 2.0);
    EXPECT_EQ(counted.labels, (std::vector<int64_t>{-1, 3, 5, 7}));
    EXPECT_EQ(counted.weights, (std::vector<double>{6.0, 4.0, 4.0, 2.0}));
}

TEST(LabelWeights, SumsGivenWeightsInRowOrder) {
    const std::vector<int64_t> labels{1, 2, 1, 9};
    const std::vector<double> w{0.1, 5.0, 0.2, 0.0};
    const auto counted = label_weights(labels, w);
    EXPECT_EQ(counted.labels, (std::vector<int64_t>{2, 1, 9}));
    EXPECT_EQ(counted.weights[0], 5.0);
    // The comparison is exact: 0.1 + 0.2 differs from 0.3 in its last bits, so adding in another
    // way could fail here.
    EXPECT_EQ(counted.weights[1], 0.1 + 0.2);  // the running total, not a rounded 0.3
    EXPECT_EQ(counted.weights[2], 0.0);        // a zero-weight label is still counted
}

TEST(LabelWeights, WideRangeAndEdgeCases) {
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    // The distance from lo to hi does not fit in an int64_t, so a lookup sized by hi - lo would
    // overflow. hi occurs twice and therefore ranks first.
    const auto wide = label_weights(std::vector<int64_t>{hi, lo, hi}, std::nullopt);
    EXPECT_EQ(wide.labels, (std::vector<int64_t>{hi, lo}));
    EXPECT_TRUE(label_weights(std::vector<int64_t>{}, std::nullopt).labels.empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares false with everything and would break a plain sort by weight. The label that
    // carries it has to come last, even though 1 is smaller than 2.
    const auto with_nan = label_weights(std::vector<int64_t>{1, 2}, std::vector<double>{nan, 1.0});
    EXPECT_EQ(with_nan.labels, (std::vector<int64_t>{2, 1}));
    EXPECT_THROW(label_weights(std::vector<int64_t>{1, 2}, std::vector<double>{1.0}), ValueError);
}

namespace {

std::vector<int64_t> block_of(const std::vector<int64_t>& labels,
                              const std::vector<int64_t>& offsets,
                              const std::vector<int64_t>& classes) {
    // One row per pair of neighbouring offsets, so offsets needs at least one entry or the size
    // wraps around. The -7 is neither 0 nor 1 and shows up in a comparison if a cell is left
    // unwritten.
    std::vector<int64_t> out((offsets.size() - 1) * classes.size(), -7);  // all overwritten
    indicator_block(labels, offsets, classes, out);
    return out;
}

}  // namespace

TEST(IndicatorBlock, MarksKnownLabelsOnce) {
    // Rows: {3, 3, 8}, {}, {100, 1}; classes in a given (unsorted) order.
    const std::vector<int64_t> labels{3, 3, 8, 100, 1};
    const std::vector<int64_t> offsets{0, 3, 3, 5};
    const std::vector<int64_t> classes{8, 1, 3};
    // Columns follow the order of classes: row 0 has 8 and 3, giving 1, 0, 1 with the repeated 3
    // marked once. Row 2 has 1 in the middle column, and 100 is no class, so it is ignored.
    EXPECT_EQ(block_of(labels, offsets, classes),
              (std::vector<int64_t>{1, 0, 1, 0, 0, 0, 0, 1, 0}));
    // Classes spread too wide for a direct table take the hashed lookup.
    const std::vector<int64_t> wide{std::numeric_limits<int64_t>::min(), 3};
    EXPECT_EQ(block_of(labels, offsets, wide), (std::vector<int64_t>{0, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(block_of(labels, offsets, std::vector<int64_t>{}).empty());
}

TEST(IndicatorBlock, RejectsMalformedInput) {
    const std::vector<int64_t> labels{1, 2, 3};
    // In turn: offsets that stop short of the three labels, offsets that run past the labels and
    // then fall, and a class listed twice, which would leave its column ambiguous.
    EXPECT_THROW(block_of(labels, {0, 2}, {1}), ValueError);
    EXPECT_THROW(block_of(labels, {0, 5, 3}, {1}), ValueError);
    EXPECT_THROW(block_of(labels, {0, 3}, {1, 1}), ValueError);
    std::vector<int64_t> short_out(1);
    // Called directly because block_of sizes the buffer correctly by itself; two rows and one
    // class need 2 cells, not 1.
    EXPECT_THROW(
        indicator_block(labels, std::vector<int64_t>{0, 1, 3}, std::vector<int64_t>{1}, short_out),
        ValueError);
}

TEST(OneHotLayout, FillsThenCopiesOrMatchesEachColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two rows of (code, value); the code column expands into categories 0 and 2.
    const std::vector<double> x{2.0, nan, nan, 1.5};
    const std::vector<int64_t> sources{0, 0, 1};
    // A NaN category marks an output column that copies its source, while a number marks one that
    // compares with it. Here two columns test column 0 of x and the third copies column 1.
    const std::vector<double> categories{0.0, 2.0, nan};
    std::vector<float> out(6, -1.0f);
    // Without fills a missing code matches nothing and a missing value stays missing.
    one_hot_layout<double, float>(x, 2, 2, sources, categories, {{nan, nan}}, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[5], 1.5f);
    // Fills apply before the comparison.
    one_hot_layout<double, float>(x, 2, 2, sources, categories, {{0.0, -3.0}}, out);
    EXPECT_EQ(out[2], -3.0f);
    // The missing code in row 1 is filled with 0.0 and so now matches category 0.
    EXPECT_EQ(out[3], 1.0f);
    EXPECT_EQ(out[4], 0.0f);
}

TEST(OneHotLayout, RefusesWhatDoesNotFit) {
    const std::vector<double> x{1.0, 2.0};
    const std::vector<double> one{0.0};
    std::vector<double> out(2);
    // Each call varies one argument of a layout with one row and one output column. n_out may not
    // exceed the 2 elements that out holds, since the span is built without a check.
    auto layout = [&](std::vector<int64_t> sources, std::vector<double> fills, std::size_t n_out) {
        one_hot_layout<double, double>(x, 1, 2, sources, one, fills,
                                       std::span<double>(out.data(), n_out));
    };
    EXPECT_THROW(layout({2}, {0.0, 0.0}, 1), ValueError);  // not a column of x
    EXPECT_THROW(layout({0}, {0.0}, 1), ValueError);       // a fill per column
    EXPECT_THROW(layout({0}, {0.0, 0.0}, 2), ValueError);  // out of another size
    // The well-formed call shows that the refusals above come from the argument changed in each.
    EXPECT_NO_THROW(layout({1}, {0.0, 0.0}, 1));
}
