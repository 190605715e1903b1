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
