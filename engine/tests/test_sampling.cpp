/*
 * Exercises weighted row sampling per group, with repeats possible (sample_coreset) and without
 * (sample_distinct), plus the ranking helper top_rows. Two wrappers fix the numeric limits, so a
 * test passes just the seed, the row data and the per-group sizes. Statistical tests average the
 * weighted sums of 4000 seeded runs and compare them with the exact group sums from two_groups.
 * The others use inputs small enough to work out the chosen rows and weights by hand.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <numeric>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/sampling.hpp"

using namespace tamblewick::engine;

namespace {

// With keep set, repeated draws stay separate entries and the output is as long as the budget;
// otherwise repeats are merged into one entry per row. The budget in sizes includes the det rows,
// which are taken by rank before anything is drawn.
CoresetSample draw(uint64_t seed, const std::vector<double>& s, const std::vector<double>& w,
                   const std::vector<int64_t>& groups, const std::vector<int64_t>& sizes,
                   const std::vector<int64_t>& det, bool keep = false, bool sort = true) {
    return sample_coreset<double, double>(seed, s, w, groups, sizes, det, keep, sort, DBL_EPSILON,
                                          DBL_MAX);
}

CoresetSample distinct(uint64_t seed, const std::vector<double>& s, const std::vector<double>& w,
                       const std::vector<int64_t>& groups, const std::vector<int64_t>& sizes,
                       const std::vector<int64_t>& det, bool sort = true) {
    return sample_distinct<double, double>(seed, s, w, groups, sizes, det, sort, DBL_EPSILON,
                                           DBL_MAX);
}

// 60 rows in two groups (40 and 20), a per-row quantity f and its weighted sum per group.
struct TwoGroups {
    std::vector<double> s, w, f;
    std::vector<int64_t> groups;
    // Exact sum of w x f for each group, the value the sampled estimates have to average to.
    std::vector<double> truth;
};

TwoGroups two_groups() {
    const std::size_t n = 60;
    TwoGroups rows{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                   std::vector<int64_t>(n), std::vector<double>(2, 0.0)};
    for (std::size_t i = 0; i < n; ++i) {
        // The periods 7, 3 and 5 share no factor, so s, w and f do not move in step. Row 8, for
        // example, gets s = 2, w = 2.5 and f = 4.
        rows.s[i] = 1.0 + static_cast<double>(i % 7);
        rows.w[i] = 0.5 + static_cast<double>(i % 3);
        rows.f[i] = 1.0 + static_cast<double>(i % 5);
        rows.groups[i] = i < 40 ? 0 : 1;
        rows.truth[static_cast<std::size_t>(rows.groups[i])] += rows.w[i] * rows.f[i];
    }
    return rows;
}

}  // namespace

TEST(SampleCoreset, WeightedSumsAreUnbiasedPerGroup) {
    auto [s, w, f, groups, truth] = two_groups();
    double mean[2] = {0, 0};
    const int runs = 4000;
    for (int r = 0; r < runs; ++r) {
        // The run number is the seed, so this statistical test gives the same result each time it
        // is run.
        const auto out = draw(static_cast<uint64_t>(r), s, w, groups, {8, 5}, {2, 0});
        for (std::size_t j = 0; j < out.indices.size(); ++j) {
            const auto i = static_cast<std::size_t>(out.indices[j]);
            // The returned weight already carries the row's own w, so only f is multiplied in
            // here. Dividing each term by runs builds the mean directly.
            mean[groups[i]] += out.weights[j] * f[i] / runs;
        }
    }
    // About four standard errors of the mean of 4000 runs.
    EXPECT_NEAR(mean[0] / truth[0], 1.0, 0.035);
    EXPECT_NEAR(mean[1] / truth[1], 1.0, 0.035);
}

TEST(SampleCoreset, DeterministicShareWholeGroupsAndDuplicates) {
    const std::vector<double> s{5, 1, 9, 1, 1, 1};
    const std::vector<double> w{1, 2, 3, 4, 5, 6};
    const std::vector<int64_t> groups{0, 0, 0, 0, 1, 1};
    // Group 0: the two highest rows whole; group 1: its budget covers it, taken whole.
    const auto out = draw(1, s, w, groups, {2, 5}, {2, 0});
    // Rows 2 (s = 9) and 0 (s = 5) use up group 0's budget of 2, leaving nothing to draw. Sorting
    // then puts row 0 first, and each row keeps its own weight from w.
    EXPECT_EQ(out.indices, (std::vector<int64_t>{0, 2, 4, 5}));
    EXPECT_EQ(out.weights, (std::vector<double>{1, 3, 5, 6}));
    const auto kept = draw(1, s, w, {0, 0, 0, 0, 0, 0}, {5}, {0}, true, false);
    EXPECT_EQ(kept.indices.size(), 5u);
    const auto merged = draw(1, s, w, {0, 0, 0, 0, 0, 0}, {5}, {0});
    EXPECT_TRUE(std::is_sorted(merged.indices.begin(), merged.indices.end()));
    // adjacent_find sees only neighbouring duplicates, so this check relies on the sorted order
    // asserted just above.
    EXPECT_EQ(std::adjacent_find(merged.indices.begin(), merged.indices.end()),
              merged.indices.end());
    EXPECT_EQ(draw(9, s, w, groups, {3, 1}, {0, 0}).indices,
              draw(9, s, w, groups, {3, 1}, {0, 0}).indices);
}

TEST(SampleCoreset, UnsafeSensitivitiesStillGiveFiniteWeights) {
    const std::vector<double> s{NAN, 0.0, -3.0, INFINITY, 2.0};
    const std::vector<double> w(5, 1.0);
    const auto out = draw(3, s, w, {0, 0, 0, 0, 0}, {3}, {0}, true);
    // NaN, zero, negative and infinite sensitivities must not leak into the weights, which have to
    // stay finite and strictly positive.
    for (double v : out.weights) EXPECT_TRUE(std::isfinite(v) && v > 0);
    EXPECT_THROW(draw(3, s, {1, 1}, {0, 0, 0, 0, 0}, {3}, {0}), ValueError);
    // Group 7 has no entry in sizes, which is an IndexError, whereas arrays of unequal length are
    // a ValueError.
    EXPECT_THROW(draw(3, s, w, {0, 0, 7, 0, 0}, {3}, {0}), IndexError);
}

TEST(TopRows, PerGroupMergedByDescendingValue) {
    const std::vector<double> v{3, NAN, 7, 7, 1, 5};
    // Group 0 gives its best two, rows 2 and 0, and the size -1 lets the whole of group 1 through.
    // Merged by value this reads 7, 7, 5, 3, 1, with the tie between rows 2 and 3 going to the
    // lower index.
    EXPECT_EQ(top_rows(v, std::vector<int64_t>{0, 0, 0, 1, 1, 1}, std::vector<int64_t>{2, -1}),
              (std::vector<int64_t>{2, 3, 5, 0, 4}));
}

TEST(SampleCoreset, NoGroupArrayIsOneGroupOfEveryRow) {
    std::vector<double> s(500), w(500);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = 1.0 + static_cast<double>((i * 37) % 11);
        w[i] = 1.0 + static_cast<double>(i % 4);
    }
    // One infinite sensitivity makes the comparison cover the handling of non-finite values on
    // both routes as well.
    s[7] = INFINITY;
    const std::vector<int64_t> zeros(s.size(), 0);
    for (const bool keep : {false, true}) {
        // Sorting is off, so the two calls must agree on the order of the entries and not just on
        // the set of rows.
        const auto a = draw(3, s, w, zeros, {40}, {5}, keep, false);
        const auto b = draw(3, s, w, {}, {40}, {5}, keep, false);
        EXPECT_EQ(a.indices, b.indices);
        EXPECT_EQ(a.weights, b.weights);
    }
    // Without a group array there is a single group, so two sizes cannot match.
    EXPECT_THROW(draw(3, s, w, {}, {40, 2}, {0, 0}), ValueError);
}

TEST(SampleDistinct, ExactBudgetOfDistinctRowsAndUnbiasedSums) {
    auto [s, w, f, groups, truth] = two_groups();
    s[3] = 400.0;  // owed more than one draw: taken once, with its own weight
    double mean[2] = {0, 0};
    const int runs = 4000;
    for (int r = 0; r < runs; ++r) {
        const auto out = distinct(static_cast<uint64_t>(r), s, w, groups, {12, 9}, {1, 0});
        // 12 + 9 = 21 in every run: no row repeats, and both groups (40 and 20 rows) are larger
        // than their budgets.
        ASSERT_EQ(out.indices.size(), 21u);
        ASSERT_TRUE(std::is_sorted(out.indices.begin(), out.indices.end()));
        ASSERT_EQ(std::adjacent_find(out.indices.begin(), out.indices.end()), out.indices.end());
        for (std::size_t j = 0; j < out.indices.size(); ++j) {
            const auto i = static_cast<std::size_t>(out.indices[j]);
            if (i == 3) {
                // Exact equality is right here, since a row taken whole keeps its weight unscaled:
                // w[3] = 0.5 + 3 % 3 = 0.5.
                ASSERT_EQ(out.weights[j], w[3]);
            }
            mean[groups[i]] += out.weights[j] * f[i] / runs;
        }
    }
    EXPECT_NEAR(mean[0] / truth[0], 1.0, 0.02);
    EXPECT_NEAR(mean[1] / truth[1], 1.0, 0.02);
}

TEST(SampleDistinct, RankWholeGroupsAndCertainRows) {
    const std::vector<double> s{5, 1, 9, 1, 1, 1, 1};
    const std::vector<double> w{1, 2, 3, 4, 5, 6, 7};
    const std::vector<int64_t> groups{0, 0, 0, 0, 0, 1, 1};
    // Group 0 (unsorted: rank, certain rows, draws): row 2 by rank; then row 0 owes
    // 2 x 5/8 >= 1 of the two draws left and is taken whole; one row drawn from the rest.
    // Group 1 is covered by its budget.
    const auto out = distinct(1, s, w, groups, {3, 5}, {1, 0}, false);
    ASSERT_EQ(out.indices.size(), 5u);
    EXPECT_EQ(std::vector<int64_t>(out.indices.begin(), out.indices.begin() + 2),
              (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(std::vector<double>(out.weights.begin(), out.weights.begin() + 2),
              (std::vector<double>{3, 1}));
    // Rows 1, 3 and 4 are left with equal sensitivity for one draw. Each has a chance of 1/3, so
    // the drawn row's weight is multiplied by 3.
    EXPECT_EQ(out.weights[2], 3.0 * w[static_cast<std::size_t>(out.indices[2])]);
    // Group 0 fills exactly its three places, so group 1 starts at offset 3.
    EXPECT_EQ(std::vector<int64_t>(out.indices.begin() + 3, out.indices.end()),
              (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(distinct(9, s, w, {}, {4}, {0}).indices, distinct(9, s, w, {}, {4}, {0}).indices);
    EXPECT_THROW(distinct(3, s, {1, 1}, groups, {3, 1}, {0, 0}), ValueError);
    EXPECT_THROW(distinct(3, s, w, {0, 0, 7, 0, 0, 0, 0}, {3}, {0}), IndexError);
}
