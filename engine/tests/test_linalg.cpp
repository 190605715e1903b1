#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/linalg.hpp"
#include "tamblewick/random.hpp"
#include "test_matrices.hpp"

using namespace tamblewick::engine;
using tamblewick::engine::test_data::random_matrix;

namespace {

// Leverage scores straight from a full-pivoting SVD, the slow reference.
Eigen::VectorXd reference_leverage(const RowMatrix<double>& x, const Eigen::VectorXd& w) {
    Eigen::MatrixXd a = x;
    a.array().colwise() *= w.array().sqrt();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU);
    svd.setThreshold(1e-10);
    const auto r = svd.rank();
    return svd.matrixU().leftCols(r).rowwise().squaredNorm();
}

}  // namespace

TEST(RowNorms, DenseAndCsrAgree) {
    RowMatrix<double> x(3, 3);
    x << 3, 4, 0, 0, 0, 0, 1, 0, 2;
    Vector<double> w(3);
    w << 4, 1, 1;
    const auto dense = weighted_row_norms<double>(x, VectorRef<double>(w), false);
    EXPECT_DOUBLE_EQ(dense(0), 10.0);
    EXPECT_DOUBLE_EQ(dense(1), 0.0);
    EXPECT_DOUBLE_EQ(dense(2), std::sqrt(5.0));
    const std::vector<double> data{3, 4, 1, 2};
    const std::vector<int32_t> indices{0, 1, 0, 2};
    const std::vector<int64_t> indptr{0, 2, 2, 4};
    CsrView<double, int32_t> csr{data, indices, indptr, 3, 3};
    const auto sparse = weighted_row_norms<double, int32_t>(csr, VectorRef<double>(w), true);
    EXPECT_DOUBLE_EQ(sparse(0), 100.0);
    EXPECT_DOUBLE_EQ(sparse(2), 5.0);
}

TEST(RowNorms, RejectsMalformedInput) {
    RowMatrix<double> x = RowMatrix<double>::Ones(2, 2);
    Vector<double> short_w = Vector<double>::Ones(3);
    Vector<double> negative_w(2);
    negative_w << 1, -1;
    EXPECT_THROW(weighted_row_norms<double>(x, VectorRef<double>(short_w), false), ValueError);
    EXPECT_THROW(weighted_row_norms<double>(x, VectorRef<double>(negative_w), false), ValueError);
    const std::vector<double> data{1.0};
    const std::vector<int64_t> bad_col{5};
    const std::vector<int64_t> indptr{0, 1};
    CsrView<double, int64_t> csr{data, bad_col, indptr, 1, 2};
    EXPECT_THROW((weighted_row_norms<double, int64_t>(csr, std::nullopt, false)), ValueError);
}

TEST(Leverage, MatchesSvdOnWellAndIllConditionedInput) {
    RowMatrix<double> well = random_matrix(500, 6, 1);
    RowMatrix<double> ill = well;
    ill.col(5) = ill.col(4) + 1e-7 * ill.col(3);  // condition number ~ 1e7: QR path
    RowMatrix<double> rank_deficient = well;
    rank_deficient.col(5) = 2.0 * rank_deficient.col(0);
    const auto u = uniform(2, 500);
    Eigen::VectorXd w(500);
    for (int i = 0; i < 500; ++i) w(i) = 0.1 + u[static_cast<std::size_t>(i)];
    for (const RowMatrix<double>* x : {&well, &ill, &rank_deficient}) {
        const auto got = leverage_scores<double>(*x, VectorRef<double>(w), 1e-10);
        const auto want = reference_leverage(*x, w);
        EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-6);
    }
    const auto sum = leverage_scores<double>(rank_deficient, std::nullopt, 1e-10).sum();
    EXPECT_NEAR(sum, 5.0, 1e-8);
}

TEST(Leverage, SameResultForAnyThreadCount) {
    const RowMatrix<double> x = random_matrix(20000, 8, 3);
    const RowMatrix<float> xf = x.cast<float>();
    EXPECT_EQ(leverage_scores<double>(x, std::nullopt, 0, 1),
              leverage_scores<double>(x, std::nullopt, 0, 4));
    EXPECT_EQ(leverage_scores<float>(xf, std::nullopt, 0, 1),
              leverage_scores<float>(xf, std::nullopt, 0, 3));
}

TEST(Leverage, EdgeShapesAndNonFiniteInput) {
    EXPECT_EQ(leverage_scores<double>(RowMatrix<double>(0, 3), std::nullopt).size(), 0);
    const auto zeros = leverage_scores<double>(RowMatrix<double>::Zero(4, 2), std::nullopt);
    EXPECT_EQ(zeros.sum(), 0.0);
    const auto wide = leverage_scores<double>(random_matrix(3, 10, 4), std::nullopt);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(wide(i), 1.0, 1e-9);
    RowMatrix<double> bad = random_matrix(5, 2, 5);
    bad(2, 1) = NAN;
    try {
        leverage_scores<double>(bad, std::nullopt);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "array must not contain infs or NaNs");
    }
}

TEST(Orth, GramAndQrRoadsGiveTheSameThinSvd) {
    RowMatrix<double> x = random_matrix(3000, 7, 11);
    x.col(6) = x.col(0) + x.col(1);  // rank 6
    const auto gram_road = orth<double>(x, -1, false, 2);
    const auto qr_road = orth<double>(x, -1, true);
    ASSERT_EQ(gram_road.s.size(), 6);
    ASSERT_EQ(qr_road.s.size(), 6);
    EXPECT_LT((gram_road.s - qr_road.s).cwiseAbs().maxCoeff(), 1e-8);
    const Eigen::MatrixXd p1 = gram_road.u * gram_road.u.transpose();
    const Eigen::MatrixXd p2 = qr_road.u * qr_road.u.transpose();
    EXPECT_LT((p1 - p2).cwiseAbs().maxCoeff(), 1e-9);
    const Eigen::MatrixXd back = gram_road.u * gram_road.s.asDiagonal() * gram_road.vt;
    EXPECT_LT((back - Eigen::MatrixXd(x)).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(orth<double>(x, 2).u.cols(), 2);
    EXPECT_EQ(orth<double>(x, 100).u.cols(), 6);
}

namespace {

// The squared row norms of the U of orth's QR road, the reference of orth_row_norms.
template <class T>
Eigen::VectorXd qr_road_scores(const RowMatrix<T>& x) {
    return orth<T>(x, -1, true).u.template cast<double>().rowwise().squaredNorm();
}

template <class T>
double largest_difference(const Vector<T>& got, const Eigen::VectorXd& expected) {
    return (got.template cast<double>() - expected).cwiseAbs().maxCoeff();
}

}  // namespace

// With every component asked for, orth_row_norms takes the Cholesky road where the Gram
// matrix is well conditioned and falls back to the eigen and QR roads where it is not;
// the scores are orth's on every road, and their sum shows the directions kept.
TEST(OrthRowNorms, CholeskyRoadAndItsFallbacksGiveOrthsScores) {
    // Enough rows that float rows are multiplied in float on the Cholesky road.
    const Eigen::Index n = 20000;
    RowMatrix<double> well = random_matrix(n, 8, 21);
    RowMatrix<double> rank_deficient = well;
    rank_deficient.col(7) = rank_deficient.col(0) + rank_deficient.col(1);
    RowMatrix<double> collinear = well;  // condition about 1e8: too few digits in a Gram
    collinear.col(7) = collinear.col(0) + 1e-8 * collinear.col(7);
    RowMatrix<double> tiny_column = well;  // orth drops it in float, keeps it in double
    tiny_column.col(7) *= 1e-6;
    const struct {
        const char* name;
        const RowMatrix<double>& x;
        double rank64, rank32;
    } cases[] = {{"well-conditioned", well, 8, 8},
                 {"rank-deficient", rank_deficient, 7, 7},
                 {"collinear", collinear, 8, 7},
                 {"tiny column", tiny_column, 8, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got64 = orth_row_norms<double, double>(c.x, std::nullopt, std::nullopt);
        EXPECT_LT(largest_difference(got64, qr_road_scores(c.x)), 1e-9);
        EXPECT_NEAR(got64.sum(), c.rank64, 1e-6);

        const RowMatrix<float> x32 = c.x.cast<float>();
        const auto got32 = orth_row_norms<float, float>(x32, std::nullopt, std::nullopt);
        const Eigen::VectorXd expected32 = qr_road_scores(x32);
        // Float scores within 1e-3 of the largest one.
        EXPECT_LT(largest_difference(got32, expected32), 1e-3 * expected32.maxCoeff());
        EXPECT_NEAR(got32.sum(), c.rank32, 1e-2);
    }
    // The Cholesky road matches the eigen road too, where both keep every direction.
    const Eigen::VectorXd eigen_road = orth<double>(well).u.rowwise().squaredNorm();
    EXPECT_LT(largest_difference(orth_row_norms<double, double>(well, std::nullopt, std::nullopt),
                                 eigen_road),
              1e-12);
}

// Joined and scaled rows, formed block by block, give the scores of the materialised
// diag(s) [X | 1 | tail], on the Cholesky road as on the others.
TEST(OrthRowNorms, JoinedRowsMatchTheMaterialisedMatrix) {
    const Eigen::Index n = 20000;
    const RowMatrix<double> x = random_matrix(n, 5, 31);
    const RowMatrix<double> tail = random_matrix(n, 1, 32);
    Eigen::VectorXd scale = random_matrix(n, 1, 33).col(0).cwiseAbs();
    RowMatrix<double> joined(n, 7);
    joined << x, Eigen::VectorXd::Ones(n), tail;
    joined.array().colwise() *= scale.array();
    const auto got =
        orth_row_norms<double, double>(x, MatrixRef<double>(tail), VectorRef<double>(scale));
    EXPECT_LT(largest_difference(got, qr_road_scores(joined)), 1e-9);
}
