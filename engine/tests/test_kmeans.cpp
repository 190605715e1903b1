/*
 * Checks the scores used to sample rows for k-means and the step that repairs a drawn sample's
 * weights. Expected values come from the formulas written out in Eigen or from tables small enough
 * to follow by hand. The lightweight scores need a weighted mean computed first, the cluster
 * scores need given centres, and attach_centers works from labels, centre rows and cluster totals.
 * Thread counts must not change a single bit of the scores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/kmeans.hpp"
#include "tamblewick/random.hpp"
#include "test_matrices.hpp"

using namespace tamblewick::engine;
using tamblewick::engine::test_data::random_matrix;

namespace {

// The 0.5 keeps weights away from zero, and the fixed seed makes each run use the same ones.
Vector<double> uniform_weights(Eigen::Index n, uint64_t seed) {
    const auto u = uniform(seed, static_cast<std::size_t>(n));
    Vector<double> w(n);
    for (Eigen::Index i = 0; i < n; ++i) w(i) = 0.5 + u[static_cast<std::size_t>(i)];
    return w;
}

}  // namespace

TEST(Lightweight, MatchesTheFormulaRowByRow) {
    // More rows than one block, so that block sums are exercised.
    const auto x = random_matrix(9000, 4, 1);
    const auto w = uniform_weights(9000, 2);
    const Vector<double> mu = weighted_column_mean<double>(x, w);
    Vector<double> expected_mu = (x.transpose() * w) / w.sum();
    EXPECT_LT((mu - expected_mu).cwiseAbs().maxCoeff(), 1e-12);

    // Half of a score is the row's share of the weight, the other half its share of the weighted
    // squared distance to mu. Each half sums to 0.5 over the rows, hence the total of 1 below.
    const auto plain = lightweight_scores<double>(x, w, mu, w.sum(), std::nullopt, false);
    Eigen::VectorXd d = (x.rowwise() - mu.transpose()).rowwise().squaredNorm().cwiseProduct(w);
    EXPECT_NEAR(plain.di_sum(0), d.sum(), 1e-8 * d.sum());
    const Eigen::VectorXd expect = 0.5 * w / w.sum() + 0.5 * d / (d.sum() + 1e-20);
    EXPECT_LT((plain.scores - expect).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_NEAR(plain.scores.sum(), 1.0, 1e-12);

    const auto per = lightweight_scores<double>(x, w, mu, w.sum(), std::nullopt, true);
    Eigen::MatrixXd sq = (x.rowwise() - mu.transpose());
    // The weight is applied before squaring, so it enters the per-feature terms squared, unlike
    // the plain score above, where it enters once.
    sq.array().colwise() *= w.array();
    sq = sq.array().square().matrix();
    const Eigen::VectorXd col = sq.colwise().sum().transpose();
    EXPECT_LT((per.di_sum - col).cwiseAbs().maxCoeff(), 1e-8 * col.maxCoeff());
    Eigen::VectorXd expect_per = 0.5 * w / w.sum();
    for (Eigen::Index j = 0; j < 4; ++j) expect_per += 0.5 * sq.col(j) / (col(j) + 1e-20);
    EXPECT_LT((per.scores - expect_per).cwiseAbs().maxCoeff(), 1e-13);
    // Each of the 4 columns hands out its own half, so the scores sum to 2.5 and are no longer a
    // probability distribution.
    EXPECT_NEAR(per.scores.sum(), 0.5 + 0.5 * 4, 1e-10);
}

TEST(Lightweight, GivenTotalsAreUsedAndConstantColumnsAddNothing) {
    RowMatrix<double> x(3, 2);
    x << 1, 7, 3, 7, 5, 7;  // second column constant
    const Vector<double> w = Vector<double>::Ones(3);
    const Vector<double> mu = weighted_column_mean<double>(x, w);
    const auto per = lightweight_scores<double>(x, w, mu, 3.0, std::nullopt, true);
    // A constant column has a total of 0, and its share must come out as 0 instead of 0 / 0.
    EXPECT_DOUBLE_EQ(per.di_sum(1), 0.0);
    EXPECT_NEAR(per.scores(1), 0.5 / 3, 1e-15);  // the row at the mean
    EXPECT_NEAR(per.scores.sum(), 1.0, 1e-12);

    // With stored totals, doubling a weight doubles the weight share and multiplies the
    // distance share by 2 (plain) or 4 (per feature).
    Vector<double> totals(1);
    // 8 is the true total for unit weights: column 0 lies -2, 0 and 2 from its mean, giving 4 + 0
    // + 4. Passing it in keeps the denominator fixed when a weight changes.
    totals << 8.0;
    Vector<double> w2 = w;
    w2(0) = 2;
    const auto a = lightweight_scores<double>(x, w, mu, 3.0, VectorRef<double>(totals), false);
    const auto b = lightweight_scores<double>(x, w2, mu, 3.0, VectorRef<double>(totals), false);
    // Row 0 scores 1/6 + 0.5 * 4 / 8 at weight 1. Removing the 1/6 leaves the distance share of
    // 0.25, which doubles to 0.5, while the weight share becomes 2/6 because the total weight
    // stays at the given 3.0.
    EXPECT_NEAR(b.scores(0), 2 * (1.0 / 6) + 2 * (a.scores(0) - 1.0 / 6), 1e-15);
    Vector<double> col_totals(2);
    col_totals << 8.0, 0.0;
    const auto c = lightweight_scores<double>(x, w, mu, 3.0, VectorRef<double>(col_totals), true);
    const auto e = lightweight_scores<double>(x, w2, mu, 3.0, VectorRef<double>(col_totals), true);
    // Weight 2 turns the offset -2 into -4, whose square is 16 and not 4, so the 0.25 grows to 1.
    EXPECT_NEAR(e.scores(0), 2 * (1.0 / 6) + 4 * (c.scores(0) - 1.0 / 6), 1e-15);
}

TEST(Lightweight, RejectsMismatchedShapes) {
    const auto x = random_matrix(5, 3, 3);
    const Vector<double> w = Vector<double>::Ones(5);
    const Vector<double> mu4 = Vector<double>::Zero(4);
    // The inner catch checks the message and then rethrows; without the throw, EXPECT_THROW would
    // see no exception and fail.
    EXPECT_THROW(
        {
            try {
                lightweight_scores<double>(x, w, mu4, 5.0, std::nullopt, false);
            } catch (const ValueError& err) {
                EXPECT_STREQ(err.what(), "mu and X must have the same number of features");
                throw;
            }
        },
        ValueError);
    const Vector<double> short_w = Vector<double>::Ones(4);
    EXPECT_THROW(weighted_column_mean<double>(x, short_w), ValueError);
    const Vector<double> mu3 = Vector<double>::Zero(3), two = Vector<double>::Ones(2);
    // Per-feature scoring needs one total per column, and two are given for three columns.
    EXPECT_THROW(lightweight_scores<double>(x, w, mu3, 5.0, VectorRef<double>(two), true),
                 ValueError);
}

TEST(ClusterSensitivity, PracticalAndOfflineTerms) {
    // Two clusters on a line: rows 0..2 around 0, rows 3..4 around 10.
    RowMatrix<double> x(5, 1);
    x << 0, 1, -1, 10, 12;
    RowMatrix<double> centers(2, 1);
    centers << 0, 10;
    Vector<double> w(5);
    w << 1, 2, 1, 1, 3;
    const auto p = cluster_sensitivity<double>(x, centers, w, ClusterMethod::practical, 2);
    EXPECT_EQ(p.closest, (std::vector<int64_t>{0, 0, 0, 1, 1}));
    ASSERT_EQ(p.cluster_sizes.size(), 2);
    // Sizes are sums of weights, not row counts: 1 + 2 + 1 for the first cluster and 1 + 3 for the
    // second.
    EXPECT_DOUBLE_EQ(p.cluster_sizes(0), 4);
    EXPECT_DOUBLE_EQ(p.cluster_sizes(1), 4);
    EXPECT_DOUBLE_EQ(p.cluster_inertia(0), 3);   // 2*1 + 1*1
    EXPECT_DOUBLE_EQ(p.cluster_inertia(1), 12);  // 3*4
    EXPECT_DOUBLE_EQ(p.inertia, 15);
    // This is the spacing of doubles at 1; added to the inertia, it keeps the denominators above
    // zero when every row sits on its centre.
    const double eps = std::ldexp(1.0, -52);
    const double alpha = 16 * (std::log(2.0) + 2);
    // Row 4 weighs 3: its cluster terms count it three times.
    const double row4 =
        alpha * 3 * 2 / (15 + eps) + 3 * (2 * alpha * 12 / (4 * (15 + eps)) + 20.0 / 4);
    EXPECT_NEAR(p.scores(4), row4, 1e-12);

    const auto o = cluster_sensitivity<double>(x, centers, w, ClusterMethod::offline, 2);
    // Row 1 has weight 2 and squared distance 1, which gives 2 / (2 * 15) plus 2 / (2 * k * size)
    // with k = 2 and size 4. Row 0 sits on its centre and keeps only the second term, 1/16.
    EXPECT_NEAR(o.scores(1), 2.0 * 1 / (30 + eps) + 2.0 / (4 * 4), 1e-15);
    EXPECT_NEAR(o.scores(0), 1.0 / 16, 1e-15);
}

TEST(ClusterSensitivity, TiesEmptyCentresAndZeroWeightClusters) {
    RowMatrix<double> x(4, 1);
    x << 5, 0, 0, 20;
    // Row 0 is as far from centre 0 as from centre 1; centre 2 gets no rows.
    RowMatrix<double> centers(4, 1);
    centers << 0, 10, 100, 20;
    Vector<double> w(4);
    w << 1, 1, 1, 0;
    const auto o = cluster_sensitivity<double>(x, centers, w, ClusterMethod::offline, 8);
    // Row 0 is 5 away from both 0 and 10, and the lower centre index wins. Labels keep the
    // original centre numbers, so the last row reports 3.
    EXPECT_EQ(o.closest, (std::vector<int64_t>{0, 0, 0, 3}));
    ASSERT_EQ(o.cluster_sizes.size(), 2);  // only the centres that have rows
    // Sizes are packed, so entry 1 belongs to centre 3, whose only row has weight 0.
    EXPECT_DOUBLE_EQ(o.cluster_sizes(1), 0);
    // The planned k, not the number of clusters found, divides the second term.
    EXPECT_NEAR(o.scores(1), 1.0 / (16 * 3), 1e-15);
    for (Eigen::Index i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(o.scores(i)));
    // The row's weight and its cluster's size are both 0; the score has to be 0, as 0 / 0 would
    // give NaN.
    EXPECT_EQ(o.scores(3), 0.0);
    const auto p = cluster_sensitivity<double>(x, centers, w, ClusterMethod::practical, 8);
    EXPECT_EQ(p.scores(3), 0.0);

    // Identical rows: zero inertia keeps the first terms at zero.
    const RowMatrix<double> same = RowMatrix<double>::Constant(3, 2, 4.0);
    const RowMatrix<double> c1 = RowMatrix<double>::Constant(1, 2, 4.0);
    const Vector<double> ones = Vector<double>::Ones(3);
    const auto q = cluster_sensitivity<double>(same, c1, ones, ClusterMethod::practical, 1);
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(q.scores(i), 4.0);
}

TEST(ClusterSensitivity, SameResultForAnyThreadCount) {
    const auto x = random_matrix(20000, 5, 4);
    const auto w = uniform_weights(20000, 5);
    const RowMatrix<double> centers = x.topRows(6);
    // Scores are compared for exact equality, so sums have to be added in an order that does not
    // depend on the number of threads. 20000 rows give the threads work to share.
    const auto one = cluster_sensitivity<double>(x, centers, w, ClusterMethod::practical, 6, 1);
    const auto all = cluster_sensitivity<double>(x, centers, w, ClusterMethod::practical, 6, 0);
    EXPECT_EQ(one.closest, all.closest);
    EXPECT_EQ(one.scores, all.scores);
    EXPECT_EQ(one.cluster_sizes, all.cluster_sizes);
    const Vector<double> mu = weighted_column_mean<double>(x, w, 0);
    EXPECT_EQ(mu, weighted_column_mean<double>(x, w, 1));
    // The total weight of 1.0 is not the real sum; that does not matter here, as both calls use
    // it.
    EXPECT_EQ(lightweight_scores<double>(x, w, mu, 1.0, std::nullopt, true, 0).scores,
              lightweight_scores<double>(x, w, mu, 1.0, std::nullopt, true, 1).scores);
}

TEST(AttachCenters, CompletesEachClusterToItsTotal) {
    // Rows 0..5; clusters: {0,1,2} centre 0, {3,4} centre 3, {5} centre 5.
    const std::vector<int64_t> labels{0, 0, 0, 1, 1, 2};
    const std::vector<int64_t> centers{0, 3, 5};
    const std::vector<double> sizes{6, 4, 2};
    // Cluster 0: centre drawn twice (kept duplicates) with 4 + 4, another member with 1.
    // Cluster 1: centre not drawn, member 4 carries 1.  Cluster 2: nothing drawn.
    const std::vector<int64_t> idx{0, 1, 0, 4};
    const std::vector<double> wts{4, 1, 4, 1};
    // Cluster 0 should total 6 and member 1 carries 1, so the two copies of the centre share the
    // remaining 5 as 2.5 each. Centre 3 is appended with 4 - 1 = 3 and centre 5 with its whole
    // total of 2.
    const auto s = attach_centers(idx, wts, labels, centers, sizes);
    EXPECT_EQ(s.indices, (std::vector<int64_t>{0, 1, 0, 4, 3, 5}));
    EXPECT_EQ(s.weights, (std::vector<double>{2.5, 1, 2.5, 1, 3, 2}));

    // Members that already carry the total: nothing changes, nothing is appended.
    const std::vector<int64_t> idx2{1, 2, 4, 3, 5};
    // Cluster 0 already carries 5 + 3 = 8 of its 6, so its centre is not added. In cluster 1,
    // member 4 alone carries 9 of 4, and the drawn centre keeps its 1 instead of dropping to -5.
    const std::vector<double> wts2{5, 3, 9, 1, 2};
    const auto t = attach_centers(idx2, wts2, labels, centers, sizes);
    EXPECT_EQ(t.indices, idx2);
    EXPECT_EQ(t.weights, wts2);

    // There are six labels, so row 6 is the first index out of range.
    const std::vector<int64_t> bad{6};
    const std::vector<double> one{1};
    EXPECT_THROW(attach_centers(bad, one, labels, centers, sizes), IndexError);
}
