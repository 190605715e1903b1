/*
 * Checks the weighted hinge-loss objective, its gradient and a per-row bound based on clusters.
 * Objective and gradient are compared with the formula written out in Eigen on one thread, within
 * a tolerance, and the four-thread result must then equal the one-thread result exactly. The bound
 * is checked on five points on a line, where distances and cluster weights can be worked out by
 * hand. Inputs of mismatched shape must throw ValueError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/random.hpp"
#include "tamblewick/svm.hpp"
#include "test_matrices.hpp"

using namespace tamblewick::engine;
using tamblewick::engine::test_data::random_matrix;

namespace {

struct Problem {
    RowMatrix<double> x;
    Vector<double> y, u, w;
    double b = 0.3;
};

// More rows than one block of work, labels +1 / -1 and positive weights.
Problem problem(Eigen::Index n, Eigen::Index d) {
    Problem p{random_matrix(n, d, 3), Vector<double>(n), Vector<double>(n), Vector<double>(d)};
    const auto u = uniform(4, static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        // The same uniform value shifts the label threshold and sets the row weight, so the labels
        // are not a pure function of column 0.
        p.y(i) = p.x(i, 0) + 0.5 * u[static_cast<std::size_t>(i)] > 0.2 ? 1.0 : -1.0;
        p.u(i) = 0.5 + u[static_cast<std::size_t>(i)];
    }
    for (Eigen::Index j = 0; j < d; ++j) p.w(j) = 0.4 - 0.1 * static_cast<double>(j);
    return p;
}

}  // namespace

TEST(SvmObjective, MatchesTheFormulaWhateverTheThreadCount) {
    const auto p = problem(9000, 5);
    // w_sum is twice the total weight, which makes the regularisation factor 1/2; with a factor of
    // 1, leaving it out would go unnoticed.
    const double w_sum = 2.0 * p.u.sum(), c = 3.0;
    const Eigen::ArrayXd margin = p.y.array() * ((p.x * p.w).array() + p.b);
    const Eigen::ArrayXd hinge = (1.0 - margin).max(0.0);
    const double expected =
        (p.u.sum() / w_sum) * 0.5 * p.w.squaredNorm() + c * (p.u.array() * hinge).sum();
    const double one = svm_objective(p.x, p.y, p.u, p.w, p.b, w_sum, c, 1);
    EXPECT_NEAR(one, expected, 1e-12 * std::abs(expected));
    EXPECT_EQ(svm_objective(p.x, p.y, p.u, p.w, p.b, w_sum, c, 4), one);

    // The hinge has a slope only where the margin is below 1, so other rows add nothing to the
    // gradient.
    const Eigen::ArrayXd inside = (margin < 1.0).cast<double>();
    const Eigen::ArrayXd coef = p.u.array() * p.y.array() * inside;
    Vector<double> expect_g(6);
    expect_g.head(5) = (p.u.sum() / w_sum) * p.w - c * (p.x.transpose() * coef.matrix());
    // The intercept's derivative comes last, after the five weights, and has no regularisation
    // term.
    expect_g(5) = -c * coef.sum();
    const auto g = svm_gradient(p.x, p.y, p.u, p.w, p.b, w_sum, c, 1);
    EXPECT_LT((g - expect_g).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(svm_gradient(p.x, p.y, p.u, p.w, p.b, w_sum, c, 4), g);
}

TEST(SvmObjective, RefusesMismatchedShapes) {
    const auto p = problem(10, 3);
    const Vector<double> short_y = p.y.head(9), long_w = Vector<double>::Zero(4);
    EXPECT_THROW(svm_objective(p.x, short_y, p.u, p.w, 0, 1, 1), ValueError);
    // The 9-entry vector stands in for the row weights here, so this tests the length of u, not of
    // y.
    EXPECT_THROW(svm_gradient(p.x, p.y, short_y, p.w, 0, 1, 1), ValueError);
    EXPECT_THROW(svm_gradient(p.x, p.y, p.u, long_w, 0, 1, 1), ValueError);
}

TEST(SvmBound, GuardsDegenerateClustersAndOpt) {
    // Two clusters on a line: rows 0-1 near centre 0, rows 2-3 near centre 1; the last
    // cluster weighs nothing. Row 4 lies half-way and goes to the lower centre.
    RowMatrix<double> x(5, 1), centers(2, 1);
    x << 0.0, 0.5, 10.0, 10.5, 5.0;
    centers << 0.0, 10.0;
    Vector<double> u(5);
    u << 1.0, 2.0, 0.0, 0.0, 1.0;
    const double W = 8.0, opt = 2.0;
    const auto r = svm_analytical_bound<double>(x, centers, u, W, opt, 1);
    EXPECT_EQ(r.labels, (std::vector<int64_t>{0, 0, 1, 1, 0}));
    // Cluster 0 holds rows 0, 1 and 4, so wc = 1 + 2 + 1 = 4 and a = 4 / 64 = 0.0625.
    const double wc = 4.0, a = (W - wc) / (2.0 * W * wc);
    for (int i : {0, 1, 4}) {
        // The centre of cluster 0 is at 0, so the squared distance is just the square of the
        // coordinate.
        const double d2 = x(i, 0) * x(i, 0);
        const double p = std::max(3 * a, 4.5 * (std::sqrt(4 * a * a + 2 * d2 / (9 * opt)) - 2 * a));
        // Row 0 has d2 = 0, so the root term cancels and p = 3a = 0.1875, giving a bound of 0.25 +
        // 0.1875 = 0.4375.
        EXPECT_NEAR(r.bounds(i), std::clamp(1.0 / wc + p, 0.0, 1.0), 1e-15) << i;
    }
    // Rows 2 and 3 belong to the cluster of zero weight, where 1 / wc has no finite value; their
    // bound is 0.
    EXPECT_EQ(r.bounds(2), 0.0);
    EXPECT_EQ(r.bounds(3), 0.0);

    // An unusable opt gives the largest bound, 1, to rows of a weighted cluster, while the
    // weightless cluster stays at 0. That includes infinity, for which the formula itself would
    // give a finite 0.4375 at row 0.
    for (const double bad : std::vector<double>{0.0, -1.0, std::nan(""), HUGE_VAL}) {
        const auto guarded = svm_analytical_bound<double>(x, centers, u, W, bad, 1);
        EXPECT_EQ(guarded.bounds(0), 1.0) << bad;  // at its centre, yet no NaN
        EXPECT_EQ(guarded.bounds(2), 0.0) << bad;
    }
    const RowMatrix<double> wide(2, 2);
    EXPECT_THROW(svm_analytical_bound<double>(x, wide, u, W, opt), ValueError);
    EXPECT_THROW(svm_analytical_bound<double>(x, centers, u.head(4), W, opt), ValueError);
}
