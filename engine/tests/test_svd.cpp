/*
 * Checks three ways of scoring matrix rows: shares of column totals, sketched leverage, and a
 * blend of leverage and fitted values for regression. The first two are run on a dense matrix and
 * on its to_csr copy, and both results must agree. The random draws of the sketch are made
 * beforehand by make_draws and passed in, so the dense and sparse calls work from the same sketch.
 * Regression scores are compared with reference_regression, which computes them from a full SVD.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/random.hpp"
#include "tamblewick/svd.hpp"
#include "test_matrices.hpp"

using namespace tamblewick::engine;
using tamblewick::engine::test_data::random_matrix;

namespace {

struct Csr {
    std::vector<double> data;
    std::vector<int32_t> indices;
    // Starts with 0 so that row i always spans indptr[i] to indptr[i + 1]; after r rows it holds r
    // + 1 offsets.
    std::vector<int64_t> indptr{0};
    CsrView<double, int32_t> view(int64_t rows, int64_t cols) const {
        return {data, indices, indptr, rows, cols};
    }
};

Csr to_csr(const RowMatrix<double>& x) {
    Csr c;
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        for (Eigen::Index j = 0; j < x.cols(); ++j) {
            // NaN compares unequal to 0 and is therefore stored rather than dropped.
            if (x(i, j) != 0) {
                c.data.push_back(x(i, j));
                c.indices.push_back(static_cast<int32_t>(j));
            }
        }
        // Pushed for empty rows too, where it repeats the previous offset. The row (1, 0, 2)
        // stores data 1, 2 and indices 0, 2, and moves the offset from 0 to 2.
        c.indptr.push_back(static_cast<int64_t>(c.data.size()));
    }
    return c;
}

struct Draws {
    std::vector<int64_t> buckets;
    std::vector<double> signs;
    RowMatrix<double> gauss;
    SketchDraws view() const { return {buckets, signs, gauss}; }
};

// Makes draws for n rows, d columns and sketch width k: one bucket below k and one sign per row,
// then a d x k matrix from its own seed. Bucket and sign alternate on one generator, so reordering
// the two calls changes the draws for a given seed.
Draws make_draws(Eigen::Index n, Eigen::Index d, Eigen::Index k, uint64_t seed) {
    Draws dr;
    Rng rng(seed);
    for (Eigen::Index i = 0; i < n; ++i) {
        dr.buckets.push_back(static_cast<int64_t>(rng.bounded(static_cast<uint64_t>(k))));
        dr.signs.push_back(rng.uniform() < 0.5 ? -1.0 : 1.0);
    }
    dr.gauss = random_matrix(d, k, seed + 1);
    return dr;
}

}  // namespace

TEST(ColumnShares, MatchTheFormulaDenseAndSparse) {
    RowMatrix<double> x(3, 3);
    x << 1, 0, 2, 0, 0, 2, 3, 0, 0;  // the middle column is all zero
    Vector<double> scale(3);
    scale << 2, 1, 1;
    // A row's score is the sum over columns of its scaled square divided by the column total plus
    // eps. The totals are 4 + 9 = 13 and 16 + 4 = 20; for the all-zero middle column eps turns 0/0
    // into 0.
    const double eps = std::numeric_limits<double>::epsilon();
    // Scaled squares: row 0 (4, 0, 16), row 1 (0, 0, 4), row 2 (9, 0, 0).
    const Vector<double> expected =
        (Vector<double>(3) << 4 / (13 + eps) + 16 / (20 + eps), 4 / (20 + eps), 9 / (13 + eps))
            .finished();
    const auto dense = column_share_scores<double>(x, VectorRef<double>(scale));
    const Csr c = to_csr(x);
    const auto sparse =
        column_share_scores<double, int32_t>(c.view(3, 3), VectorRef<double>(scale));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(dense(i), expected(i), 1e-15);
        EXPECT_NEAR(sparse(i), expected(i), 1e-15);
    }
    EXPECT_THROW(column_share_scores<double>(x, VectorRef<double>(Vector<double>::Ones(2))),
                 ValueError);
}

TEST(ColumnShares, DoNotDependOnThreadCount) {
    const RowMatrix<float> x = random_matrix(10000, 7, 3).cast<float>();
    const auto one = column_share_scores<float>(x, std::nullopt, 1);
    const auto many = column_share_scores<float>(x, std::nullopt, 4);
    EXPECT_EQ(one, many);
    // The shares in each column add up to 1, so the scores of a matrix with 7 nonzero columns add
    // up to 7, here within float rounding.
    EXPECT_NEAR(one.cast<double>().sum(), 7.0, 1e-4);
}

TEST(SketchedLeverage, DenseAndSparseAgreeAndZeroRowsScoreZero) {
    RowMatrix<double> x = random_matrix(300, 5, 11);
    x.row(7).setZero();
    // Zeros in every third row of column 2 give the sparse copy entries to leave out, beyond the
    // empty row 7.
    for (Eigen::Index i = 0; i < x.rows(); i += 3) x(i, 2) = 0;
    Vector<double> scale = Vector<double>::Constant(300, 1.5);
    const Draws dr = make_draws(300, 5, 23, 5);
    const auto dense = sketched_leverage_scores<double>(x, VectorRef<double>(scale), dr.view(), 1);
    const Csr c = to_csr(x);
    const auto sparse = sketched_leverage_scores<double, int32_t>(
        c.view(300, 5), VectorRef<double>(scale), dr.view(), 3);
    EXPECT_EQ(dense(7), 0.0);
    for (Eigen::Index i = 0; i < 300; ++i) {
        // The factor 1 + dense(i) makes the tolerance relative for large scores and absolute for
        // small ones.
        EXPECT_NEAR(dense(i), sparse(i), 1e-12 * (1 + dense(i)));
        EXPECT_GE(dense(i), 0.0);
    }
    // A uniform row scale cancels: the sketch's R scales with it and pinv(R) inversely.
    const auto unscaled = sketched_leverage_scores<double>(x, std::nullopt, dr.view(), 1);
    EXPECT_NEAR((dense - unscaled).cwiseAbs().maxCoeff(), 0.0, 1e-12);
}

TEST(SketchedLeverage, RejectsDrawsThatDoNotFit) {
    const RowMatrix<double> x = random_matrix(10, 3, 1);
    Draws dr = make_draws(10, 3, 4, 2);
    // Buckets for width 4 run from 0 to 3, so 4 is the first value out of range.
    dr.buckets[0] = 4;
    EXPECT_THROW(sketched_leverage_scores<double>(x, std::nullopt, dr.view()), ValueError);
    // The Gaussian part has 2 rows here while x has 3 columns.
    Draws wrong_width = make_draws(10, 2, 4, 2);
    EXPECT_THROW(sketched_leverage_scores<double>(x, std::nullopt, wrong_width.view()), ValueError);
    RowMatrix<double> bad = x;
    bad(0, 0) = std::nan("");
    EXPECT_THROW(
        sketched_leverage_scores<double>(bad, std::nullopt, make_draws(10, 3, 4, 2).view()),
        ValueError);
}

namespace {

// Half the leverage share plus half the share of the squared fitted values, from a
// full-pivoting SVD.
Eigen::VectorXd reference_regression(const RowMatrix<double>& a, const Eigen::VectorXd& y) {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // The squared row norms of the thin U are the leverages. They sum to its number of columns,
    // which is why they are divided by lev.sum() below.
    const Eigen::VectorXd lev = svd.matrixU().rowwise().squaredNorm();
    // solve gives the least-squares coefficients, so this is the projection of y onto the columns
    // of a.
    const Eigen::VectorXd fit = a * svd.solve(y);
    // Each half sums to 0.5, so the scores sum to 1.
    return 0.5 * lev / lev.sum() + 0.5 * fit.array().square().matrix() / fit.squaredNorm();
}

}  // namespace

TEST(RegressionScores, MatchAnSvdReferenceOnBothPaths) {
    RowMatrix<double> a = random_matrix(5000, 4, 7);
    a.col(3).setOnes();
    const Eigen::VectorXd y = a * Eigen::Vector4d(1, -2, 0.5, 3) + random_matrix(5000, 1, 8).col(0);
    const Eigen::VectorXd expected = reference_regression(a, y);
    // Well-conditioned: the Gram path; in float32 within float32 tolerance.
    EXPECT_LT((regression_scores<double>(a, y, 1e-12, 4) - expected).cwiseAbs().maxCoeff(), 1e-12);
    const RowMatrix<float> af = a.cast<float>();
    const Eigen::VectorXd got_f = regression_scores<float>(af, y, 1e-12, 1);
    EXPECT_LT(((got_f - expected).array() / expected.array()).abs().maxCoeff(), 1e-4);
    // Badly scaled columns take the thin-SVD path and still agree.
    RowMatrix<double> skewed = a;
    // Scaling a column leaves the column space, and so the exact scores, unchanged. It does raise
    // the condition number to about 1e7, which a Gram matrix squares to about 1e14, close to the
    // limit of double precision.
    skewed.col(0) *= 1e7;
    const Eigen::VectorXd expected_skewed = reference_regression(skewed, y);
    EXPECT_LT((regression_scores<double>(skewed, y, 1e-12) - expected_skewed).cwiseAbs().maxCoeff(),
              1e-12);
}

TEST(RegressionScores, EdgeCases) {
    // As many columns as rows: every row has leverage share 1/n.
    const RowMatrix<double> square = random_matrix(3, 3, 2);
    const Eigen::VectorXd y = Eigen::Vector3d(1, 2, 3);
    const auto sq = regression_scores<double>(square, y, 1e-12);
    EXPECT_NEAR(sq.sum(), 1.0, 1e-12);
    // A square matrix of full rank reproduces y, so score = 0.5 x 1/3 + 0.5 x share, and doubling
    // and subtracting 1/3 leaves the share. For y = (1, 2, 3) the shares are 1/14, 4/14 and 9/14.
    const Eigen::VectorXd fit_share = 2 * sq.array() - 1.0 / 3;
    EXPECT_NEAR((fit_share - y.array().square().matrix() / y.squaredNorm()).norm(), 0, 1e-12);
    // A zero target: the fit share is undefined and the leverage share stands alone.
    RowMatrix<double> a = random_matrix(50, 2, 4);
    const auto zero_target = regression_scores<double>(a, Eigen::VectorXd::Zero(50), 1e-12);
    EXPECT_TRUE(zero_target.allFinite());
    // A sum of 1 rather than 0.5 shows that the leverage share takes over the full weight.
    EXPECT_NEAR(zero_target.sum(), 1.0, 1e-12);
    // A repeated column is rank deficient: every column of U still counts, the fit is
    // the minimum-norm one and the scores still sum to 1.
    RowMatrix<double> dup(50, 3);
    dup << a, a.col(0);
    // The target lies in the span of the columns, so the fitted values equal the target itself.
    const Eigen::VectorXd target = a.col(0) * 2.0;
    const auto rank_deficient = regression_scores<double>(dup, target, 1e-12);
    EXPECT_NEAR(rank_deficient.sum(), 1.0, 1e-12);
    // With a zero target the function returns the leverage share L alone. Since score = 0.5 L +
    // 0.5 F, twice the score minus L isolates the fit share F.
    const Eigen::VectorXd fit_part =
        2 * rank_deficient - regression_scores<double>(dup, Eigen::VectorXd::Zero(50), 1e-12);
    EXPECT_NEAR((fit_part - target.array().square().matrix() / target.squaredNorm()).norm(), 0,
                1e-10);
    // No rows is valid input and gives an empty result, not an error.
    EXPECT_EQ(regression_scores<double>(RowMatrix<double>(0, 2), Eigen::VectorXd(0), 1e-12).size(),
              0);
    EXPECT_THROW(regression_scores<double>(a, Eigen::VectorXd::Zero(49), 1e-12), ValueError);
}
