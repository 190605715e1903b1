/*
 * Checks sensitivities for rows grouped into cells. A partition is passed as two arrays: members
 * lists the row numbers cell after cell, and offsets marks where each cell begins and ends. The
 * bicriteria scores and the deviations are tested directly on small cells, and
 * partition_sensitivity is tested on the same layout, including zero weights, thread counts and
 * malformed partitions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tamblewick/errors.hpp"
#include "tamblewick/partition.hpp"
#include "tamblewick/random.hpp"

using namespace tamblewick::engine;

namespace {

RowMatrix<double> column(std::initializer_list<double> values) {
    RowMatrix<double> x(static_cast<Eigen::Index>(values.size()), 1);
    Eigen::Index i = 0;
    for (double v : values) x(i++, 0) = v;
    return x;
}

}  // namespace

TEST(PartitionSensitivity, TwoCellsOfThreeRows) {
    const auto x = column({0, 1, 2, 10, 11, 12});
    const std::vector<double> y{0, 1, 2, 20, 21, 22}, w(6, 1.0);
    const std::vector<int64_t> members{0, 1, 2, 3, 4, 5}, offsets{0, 3, 6};
    // With unit weights, the running weight from the left of a cell is 1, 2, 3 and from the right
    // 3, 2, 1. A row scores one over the smaller of its two, giving 1, 0.5, 1.
    EXPECT_EQ(partition_bicriteria<double>(x, w, members, offsets),
              (std::vector<double>{1, 0.5, 1, 1, 0.5, 1}));
    EXPECT_EQ(partition_deviations(y, members, offsets), (std::vector<double>{1, 0, 1, 1, 0, 1}));
    EXPECT_EQ(partition_sensitivity<double>(x, y, w, members, offsets),
              (std::vector<double>{4, 2, 4, 4, 2, 4}));
}

// A row scores one over the smallest prefix or suffix weight it meets along any feature. Row 0
// meets 4 and 7 along feature 0 but 1 along feature 1, so it scores 1. Row 3 meets 10 and 4 along
// both, so it scores 0.25.
TEST(PartitionSensitivity, OrderAlongEachFeatureWithTiesAndNaN) {
    // Feature 0 puts row 2 first; feature 1 ties rows 0 and 1 (-0.0 equals 0.0, so the
    // cell order is kept) and puts the NaN of row 3 last. Weights 1, 2, 3, 4.
    RowMatrix<float> x(4, 2);
    x << -5, 0, -4, -0.0f, -7, 2, 7, std::numeric_limits<float>::quiet_NaN();
    const std::vector<double> w{1, 2, 3, 4};
    const std::vector<int64_t> members{0, 1, 2, 3}, offsets{0, 4};
    // Feature 0 order 2, 0, 1, 3: prefixes 3, 4, 6, 10, suffixes 10, 7, 6, 4.
    // Feature 1 order 0, 1, 2, 3: prefixes 1, 3, 6, 10, suffixes 10, 9, 7, 4.
    EXPECT_EQ(partition_bicriteria<float>(x, w, members, offsets),
              (std::vector<double>{1.0, 1.0 / 3, 1.0 / 3, 0.25}));
}

TEST(PartitionSensitivity, ZeroWeightsGiveZeroAndNoInfinity) {
    const auto x = column({0, 1, 2, 3});
    const std::vector<double> y{1, 2, 3, 4}, w{0, 1, 1, 0};
    const std::vector<int64_t> members{0, 1, 2, 3}, offsets{0, 4};
    const auto bic = partition_bicriteria<double>(x, w, members, offsets);
    // Prefixes are 0, 1, 2, 2 and suffixes 2, 2, 1, 0. A zero sum is passed over, so row 0 scores
    // 1/2 from its suffix instead of dividing by zero.
    EXPECT_EQ(bic, (std::vector<double>{0.5, 1, 1, 0.5}));
    const auto s = partition_sensitivity<double>(x, y, w, members, offsets);
    // The final sensitivity of a row without weight is 0, although its bicriteria score is not.
    EXPECT_EQ(s[0], 0.0);
    EXPECT_EQ(s[3], 0.0);
    EXPECT_EQ(s[1], 4.0);
    EXPECT_EQ(partition_sensitivity<double>(x, y, std::vector<double>(4, 0.0), members, offsets),
              std::vector<double>(4, 0.0));
}

TEST(PartitionSensitivity, SameForAnyThreadCount) {
    const Eigen::Index n = 20000, d = 3;
    // One draw supplies everything: the first n * d values fill x row by row and the last n become
    // y.
    const auto z = normal(11, static_cast<std::size_t>(n * d + n));
    RowMatrix<double> x(n, d);
    std::vector<double> y(n), w(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < d; ++j) x(i, j) = z[static_cast<std::size_t>(i * d + j)];
        y[i] = z[static_cast<std::size_t>(n * d + i)];
        w[i] = 1.0 + static_cast<double>(i % 7);
    }
    std::vector<int64_t> members(n), offsets{0};
    for (int64_t c = 0, k = 0; c < 13; ++c) {
        // Cell c takes every 13th row starting at c, and k runs on across cells, so members
        // becomes a permutation of all rows.
        for (int64_t i = c; i < n; i += 13) members[k++] = i;
        // The count is (n - c) / 13 rounded up: 1539 rows for cells 0 to 5 and 1538 for the rest.
        // The last offset is then exactly n.
        offsets.push_back(static_cast<int64_t>((n - c + 12) / 13) + offsets.back());
    }
    const auto one = partition_sensitivity<double>(x, y, w, members, offsets, 1);
    EXPECT_EQ(one, partition_sensitivity<double>(x, y, w, members, offsets, 4));
}

TEST(PartitionSensitivity, RefusesBadInput) {
    const auto x = column({0, 1, 2});
    const std::vector<double> y{0, 1, 2}, w{1, 1, 1};
    // A valid partition names each row exactly once; these repeat row 1 or name row 3 of a
    // three-row matrix.
    const std::vector<int64_t> all{0, 1, 2}, twice{0, 1, 1}, out{0, 1, 3};
    // Offsets must also end at the number of members and never decrease: short_of stops at 2, and
    // unordered falls from 2 to 1.
    const std::vector<int64_t> offsets{0, 3}, short_of{0, 2}, unordered{0, 2, 1, 3};
    const std::vector<double> negative{1, -1, 1};
    EXPECT_THROW(partition_sensitivity<double>(x, y, negative, all, offsets), ValueError);
    EXPECT_THROW(partition_sensitivity<double>(x, y, w, twice, offsets), ValueError);
    EXPECT_THROW(partition_sensitivity<double>(x, y, w, out, offsets), ValueError);
    EXPECT_THROW(partition_sensitivity<double>(x, y, w, all, short_of), ValueError);
    EXPECT_THROW(partition_sensitivity<double>(x, y, w, all, unordered), ValueError);
}
