#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/regtree.hpp"

using namespace tamblewick::engine;

TEST(LabelsAtCuts, CountsCutsAtOrBelowEachValue) {
    const std::vector<double> cuts = {1.0, 2.5, 4.0};
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Below the first cut, on each cut (the cut belongs to the class above it), between
    // cuts, above the last, the infinities and NaN.
    const std::vector<double> y = {0.5, 1.0, 1.7, 2.5, 3.9, 4.0, 9.0, -inf, inf, nan};
    EXPECT_EQ(labels_at_cuts<double>(y, cuts),
              (std::vector<int32_t>{0, 1, 1, 2, 2, 3, 3, 0, 3, 0}));
}

TEST(LabelsAtCuts, FloatTargetComparesInDouble) {
    // 0.1f is slightly above 0.1 in double: a cut at double 0.1 lies below it.
    const std::vector<float> y = {0.1f};
    EXPECT_EQ(labels_at_cuts<float>(y, std::vector<double>{0.1}), (std::vector<int32_t>{1}));
    EXPECT_EQ(labels_at_cuts<float>(y, std::vector<double>{static_cast<double>(0.1f)}),
              (std::vector<int32_t>{1}));
    EXPECT_EQ(labels_at_cuts<float>(y, std::vector<double>{0.10000001}), (std::vector<int32_t>{0}));
}

TEST(LabelsAtCuts, EmptyInputsAndBadCuts) {
    EXPECT_TRUE(labels_at_cuts<double>(std::vector<double>{}, std::vector<double>{1.0}).empty());
    EXPECT_EQ(labels_at_cuts<double>(std::vector<double>{5.0}, std::vector<double>{}),
              (std::vector<int32_t>{0}));
    EXPECT_THROW(labels_at_cuts<double>(std::vector<double>{1.0}, std::vector<double>{2.0, 1.0}),
                 ValueError);
    EXPECT_THROW(
        labels_at_cuts<double>(std::vector<double>{1.0}, std::vector<double>{std::nan("")}),
        ValueError);
}

TEST(LabelsAtCuts, ManyCutsAgreeWithFewCuts) {
    // Both roads (a pass per cut, a binary search per row) count the same way.
    std::vector<double> cuts;
    for (int k = 0; k < 100; ++k) cuts.push_back(0.5 * k);
    std::vector<double> y;
    for (int i = -10; i < 120; ++i) y.push_back(0.25 * i);
    y.push_back(std::numeric_limits<double>::quiet_NaN());
    const auto labels = labels_at_cuts<double>(y, cuts);
    for (std::size_t i = 0; i + 1 < y.size(); ++i) {
        int32_t expected = 0;
        for (const double c : cuts) expected += c <= y[i];
        EXPECT_EQ(labels[i], expected) << "y = " << y[i];
    }
    EXPECT_EQ(labels.back(), 0);
}
