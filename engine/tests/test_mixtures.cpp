/*
 * Checks three independent scoring functions on inputs small enough to verify by hand: mixture
 * sensitivities from given centres, distances of points to the span of given directions, and NMF
 * sensitivities from given components. Degenerate inputs such as zero weights and zero directions
 * must give finite results, and the mixture scores must not depend on the thread count.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tamblewick/errors.hpp"
#include "tamblewick/mixtures.hpp"

using namespace tamblewick::engine;

TEST(GmmSensitivity, DistanceShareAndClusterWeight) {
    RowMatrix<double> x(4, 1);
    x << 0, 1, 10, 12;
    RowMatrix<double> c(2, 1);
    c << 0, 10;
    Vector<double> w(4);
    w << 1, 1, 2, 0.5;
    const auto s = gmm_sensitivity<double>(x, c, w);
    // distances 0, 1, 0, 2 (sum 3); cluster weights 2 and 2.5
    EXPECT_DOUBLE_EQ(s(0), 0.0 + 5.0 / 2.0);
    // Row 1 lies 1 away from centre 0, so it scores 1/3 + 5/2, about 2.83. The distances are not
    // squared, which would make this share 1/5, and the row weights enter only through the cluster
    // totals.
    EXPECT_DOUBLE_EQ(s(1), 1.0 / 3.0 + 5.0 / 2.0);
    EXPECT_DOUBLE_EQ(s(2), 0.0 + 5.0 / 2.5);
    EXPECT_DOUBLE_EQ(s(3), 2.0 / 3.0 + 5.0 / 2.5);
}

TEST(GmmSensitivity, TieGoesToLowerCentreAndZeroDenominatorsStayFinite) {
    RowMatrix<float> x(2, 1);
    x << 5, 5;
    RowMatrix<float> c(3, 1);
    c << 5, 5, 0;
    Vector<double> w = Vector<double>::Zero(2);
    // Both terms have a zero denominator here; each must count as 0 instead of turning into NaN or
    // infinity.
    const auto s = gmm_sensitivity<float>(x, c, w);
    // all rows on centre 0: zero distance total and zero cluster weight
    EXPECT_EQ(s(0), 0.0);
    EXPECT_EQ(s(1), 0.0);
}

TEST(GmmSensitivity, SameResultForAnyThreadCount) {
    const Eigen::Index n = 10000;
    RowMatrix<double> x(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) x.row(i) << std::sin(double(i)), std::cos(3.0 * i);
    RowMatrix<double> c(3, 2);
    c << 0, 0, 1, 1, -1, 0.5;
    const Vector<double> w = Vector<double>::Ones(n);
    const auto one = gmm_sensitivity<double>(x, c, w, 1);
    const auto many = gmm_sensitivity<double>(x, c, w, 4);
    EXPECT_EQ((one - many).cwiseAbs().maxCoeff(), 0.0);
}

TEST(DistancesToSpan, EuclideanAndOtherOrders) {
    RowMatrix<double> p(2, 2);
    p << 3, 4, 1, 0;
    RowMatrix<double> l(1, 2);
    l << 2, 0;
    const auto r = distances_to_span<double>(p, l, 2.0);
    // The direction (2, 0) is first scaled to (1, 0). The point (3, 4) has projection 3, leaving
    // sqrt(25 - 9) = 4.
    EXPECT_DOUBLE_EQ(r.distance(0), 4.0);
    EXPECT_DOUBLE_EQ(r.distance(1), 0.0);
    EXPECT_DOUBLE_EQ(r.unit(0, 0), 1.0);
    const auto r4 = distances_to_span<double>(p, l, 4.0);
    // Order 4 subtracts fourth powers: 3^4 + 4^4 - 3^4 = 256, whose fourth root is 4.
    EXPECT_NEAR(r4.distance(0), std::pow(81.0 + 256.0 - 81.0, 0.25), 1e-12);
    EXPECT_THROW(distances_to_span<double>(p, l, 0.0), ValueError);
}

TEST(DistancesToSpan, ZeroDirectionIsSkipped) {
    RowMatrix<double> p(1, 2);
    p << 3, 4;
    RowMatrix<double> l(2, 2);
    l << 0, 0, 0, 1;
    const auto r = distances_to_span<double>(p, l);
    // Only (0, 1) counts: it removes the 4 and leaves 3. The zero direction stays a zero row in
    // unit, since normalising it would divide by zero.
    EXPECT_DOUBLE_EQ(r.distance(0), 3.0);
    EXPECT_EQ(r.unit.row(0).squaredNorm(), 0.0);
}

TEST(NmfSensitivity, TermsSumTo22AndDegenerateTermsVanish) {
    RowMatrix<double> x(4, 2);
    x << 1, 0, 2, 1, 0, 3, 1, 1;
    RowMatrix<double> comp(1, 2);
    comp << 1, 1;
    const auto s = nmf_sensitivity<double>(x, comp);
    EXPECT_NEAR(s.sum(), 22.0, 1e-12);
    // The uniform part is 16 / n, here 4 for each of four rows, and it is a floor. It adds up to
    // 16, so the remaining terms supply 6 of the 22.
    EXPECT_GE(s.minCoeff(), 4.0 - 1e-12);
    // rows that lie on the component and share one coefficient: only the uniform part
    RowMatrix<double> same(3, 2);
    same << 1, 1, 1, 1, 1, 1;
    const auto u = nmf_sensitivity<double>(same, comp);
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(u(i), 16.0 / 3.0);
}
