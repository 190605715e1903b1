/*
 * Checks the array helpers on small hand-worked inputs: grouping equal rows, looking up labels,
 * testing membership, shifting positions and sorting positions by group code. The cases favour
 * edges such as hash collisions, the extreme int64 values, repeated or absent labels, NaN and
 * empty input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tamblewick/arrays.hpp"
#include "tamblewick/errors.hpp"

using namespace tamblewick::engine;

namespace {

// Makes every pair of rows collide.
uint64_t same_hash_for_all(const unsigned char*, std::size_t) noexcept { return 42; }

}  // namespace

TEST(DistinctRows, CollidingRowsStayApart) {
    // Rows 0 and 2 are equal; with one hash for every row, only the byte comparison
    // tells rows apart.
    const std::vector<unsigned char> rows = {1, 2, 3, 4, 1, 2, 5, 6};
    for (const RowHash hash : {RowHash{same_hash_for_all}, RowHash{hash_bytes}}) {
        const auto r = distinct_rows(rows, 4, 2, hash);
        ASSERT_EQ(r.first.size(), 3u);
        std::vector<int64_t> count_by_first(4, 0);
        for (std::size_t k = 0; k < r.first.size(); ++k)
            count_by_first[static_cast<std::size_t>(r.first[k])] = r.counts[k];
        // The four rows are (1,2), (3,4), (1,2) and (5,6). Row 2 counts towards row 0, so its own
        // slot stays 0. Indexing by first row keeps the check independent of group order.
        EXPECT_EQ(count_by_first, (std::vector<int64_t>{2, 1, 0, 1}));
        for (std::size_t i = 0; i < 4; ++i) {
            const auto f =
                static_cast<std::size_t>(r.first[static_cast<std::size_t>(r.inverse[i])]);
            EXPECT_EQ(rows[2 * f], rows[2 * i]);
            EXPECT_EQ(rows[2 * f + 1], rows[2 * i + 1]);
        }
    }
    // Colliding rows keep their order of first occurrence.
    EXPECT_EQ(distinct_rows(rows, 4, 2, same_hash_for_all).first, (std::vector<int64_t>{0, 1, 3}));
}

TEST(DistinctRows, RejectsShortBuffer) {
    // Three rows of two bytes need 6 bytes, one more than given.
    const std::vector<unsigned char> rows(5);
    EXPECT_THROW(distinct_rows(rows, 3, 2), ValueError);
}

TEST(SelectPositions, DenseAndSparseRangesAgree) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    const int64_t small = std::numeric_limits<int64_t>::min();
    // A repeated row label stands for its last row; absent labels are dropped.
    EXPECT_EQ(select_positions(std::vector<int64_t>{5, -3, 2, 5},
                               std::vector<int64_t>{-3, 0, 5, 7, big, small, 2}, false),
              (std::vector<int64_t>{1, 3, 2}));
    // The result follows the order of the requested labels: -3 and 7 are absent, leaving rows 4,
    // 3, 1 and 2. The difference between the largest and smallest label does not fit in int64_t.
    EXPECT_EQ(select_positions(std::vector<int64_t>{5, small, 2, 5, big},
                               std::vector<int64_t>{-3, big, 5, 7, small, 2}, false),
              (std::vector<int64_t>{4, 3, 1, 2}));
    EXPECT_TRUE(select_positions(std::vector<int64_t>{}, std::vector<int64_t>{1}, false).empty());
}

TEST(IsinMask, DenseAndSparseRangesAgree) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    const int64_t small = std::numeric_limits<int64_t>::min();
    // 63 and 65 lie on either side of a member, so an index off by one would show.
    const std::vector<int64_t> queries = {-3, 0, 2, 63, 64, 65, big, small};
    const std::vector<int64_t> dense = {64, -3, 2, 64}, sparse = {64, small, 2, 64, big};
    EXPECT_EQ(isin_mask(queries, dense, false), (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(isin_mask(queries, sparse, false), (std::vector<uint8_t>{0, 0, 1, 0, 1, 0, 1, 1}));
    // The last argument inverts the test, so an empty set selects every position.
    EXPECT_EQ(isin_positions(queries, std::vector<int64_t>{}, true),
              (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(SelectPositions, PromisedLabelThatIsMissingRaises) {
    // Label 6 is absent: it is skipped when the flag is false and raises when it is true.
    const std::vector<int64_t> orig = {1, 2, 3, 7, 5}, sel = {3, 7, 6};
    EXPECT_EQ(select_positions(orig, sel, false), (std::vector<int64_t>{2, 3}));
    EXPECT_THROW(select_positions(orig, sel, true), IndexError);
}

TEST(Shifts, FloatPositionsIgnoreNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values = {1, nan, 6}, steps = {nan, 4, 4, 2};
    const auto down = shift_positions<double>(values, steps, Shift::DownBelow);
    EXPECT_EQ(down[0], 1);
    EXPECT_TRUE(std::isnan(down[1]));
    // The distinct steps below 6 are 2 and 4, so 6 moves down by 2; the repeated 4 counts once.
    EXPECT_EQ(down[2], 4);
    const auto kept = delete_and_shift<double>(values, steps);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], 1);
    EXPECT_EQ(kept[1], 4);
    // A NaN among the steps does not delete a NaN value.
    EXPECT_TRUE(std::isnan(kept[2]));
}

TEST(GroupPositions, StableAndSkipsNegativeCodes) {
    const std::vector<int64_t> codes = {1, -1, 0, 1, 0};
    const auto g = group_positions(codes, 2);
    EXPECT_EQ(g.offsets, (std::vector<int64_t>{0, 2, 4}));
    EXPECT_EQ(g.positions, (std::vector<int64_t>{2, 4, 0, 3}));
    // Code 1 needs at least two groups.
    EXPECT_THROW(group_positions(codes, 1), ValueError);
}
