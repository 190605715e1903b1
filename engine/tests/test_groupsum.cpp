/*
 * Checks per-group totals, returned as one flat vector with a group's value columns side by side;
 * without values the rows are counted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/groupsum.hpp"

using namespace tamblewick::engine;

TEST(GroupSums, CountsWithoutValuesAndSkipsNegativeCodes) {
    const std::vector<int64_t> codes{2, 0, 2, -1, 2};
    // The row coded -1 belongs to no group, and groups 1 and 3 stay in the result as zeros.
    EXPECT_EQ(group_sums(codes, std::nullopt, 4), (std::vector<double>{1, 0, 3, 0}));
    EXPECT_EQ(group_sums(std::vector<int64_t>{}, std::nullopt, 2), (std::vector<double>{0, 0}));
}

TEST(GroupSums, SumsEveryValueColumnPerGroup) {
    const std::vector<int64_t> codes{1, 0, 1};
    RowMatrix<double> values(3, 2);
    values << 0.5, 10, 2.0, 20, 0.25, 30;
    const auto sums = group_sums(codes, MatrixRef<double>(values), 2);
    // Group 1 adds rows 0 and 2: 0.5 + 0.25 and 10 + 30.
    EXPECT_EQ(sums, (std::vector<double>{2.0, 20, 0.75, 40}));
}

TEST(GroupSums, RejectsCodesOutOfRangeAndLengthMismatch) {
    // Three groups allow codes 0 to 2.
    EXPECT_THROW(group_sums(std::vector<int64_t>{0, 3}, std::nullopt, 3), ValueError);
    RowMatrix<double> values(1, 1);
    values << 1.0;
    EXPECT_THROW(group_sums(std::vector<int64_t>{0, 1}, MatrixRef<double>(values), 2), ValueError);
}
