/*
 * Checks unified_sensitivity against a slow SVD reference, then the functions that build on its
 * class factors. The random problems come from three_classes or random_matrix, and
 * reference_unified supplies the expected bounds; CSR, float and threaded runs are compared with a
 * dense double run instead. With return_info set, a result also carries a factor d and its inverse
 * d_inv for each class: unified_estimate scores rows from d_inv, while unified_union merges
 * stacked d factors. count_sketch is tested separately on sums small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/logit.hpp"
#include "tamblewick/random.hpp"
#include "test_matrices.hpp"

using namespace tamblewick::engine;
using tamblewick::engine::test_data::random_matrix;

namespace {

// The bound straight from the definition: a full SVD of each weighted class matrix.
std::vector<double> reference_unified(const RowMatrix<double>& x, const std::vector<int64_t>& codes,
                                      const Vector<double>& w, double reg_lambda) {
    const Eigen::Index n = x.rows(), d = x.cols();
    std::vector<double> out(static_cast<std::size_t>(n));
    // Classes are numbered from 0 to the largest code. codes must not be empty, because the result
    // of max_element is dereferenced.
    for (int64_t c = 0; c <= *std::max_element(codes.begin(), codes.end()); ++c) {
        std::vector<Eigen::Index> idx;
        for (Eigen::Index i = 0; i < n; ++i)
            if (codes[static_cast<std::size_t>(i)] == c) idx.push_back(i);
        // The extra column holds the intercept, which takes part in the bound like any feature.
        Eigen::MatrixXd a(static_cast<Eigen::Index>(idx.size()), d + 1);
        double w_sum = 0;
        for (std::size_t r = 0; r < idx.size(); ++r) {
            // Scaling a row by the square root of its weight makes the Gram matrix of a the
            // weighted one. The intercept entry is 1 before scaling, so it becomes s itself.
            const double s = std::sqrt(w(idx[r]));
            a.row(static_cast<Eigen::Index>(r)) << x.row(idx[r]) * s, s;
            w_sum += w(idx[r]);
        }
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU);
        svd.setThreshold(1e-12);
        // Only the columns of U that belong to nonzero singular values are kept. The others would
        // still add to the row norms and inflate b in a rank-deficient class.
        const Eigen::MatrixXd u = svd.matrixU().leftCols(svd.rank());
        for (std::size_t r = 0; r < idx.size(); ++r) {
            const double b = u.row(static_cast<Eigen::Index>(r)).squaredNorm();
            // b is the row's leverage within its own class, and w_sum is the weight of that class
            // alone. This needs a second pass because both are known only once all rows of the
            // class have been gathered.
            out[static_cast<std::size_t>(idx[r])] =
                32.0 / reg_lambda * (2.0 * w(idx[r]) / w_sum + b) * w_sum;
        }
    }
    return out;
}

// Entry i of codes and of w belongs to row i of x, so the three must keep the same length.
struct Fixture {
    RowMatrix<double> x;
    std::vector<int64_t> codes;
    Vector<double> w;
};

// Needs n of at least 3 for every class to receive a row. The weights use seed + 1, so they are
// not drawn from the same seed as x.
Fixture three_classes(Eigen::Index n, Eigen::Index d, uint64_t seed) {
    Fixture f{random_matrix(n, d, seed), std::vector<int64_t>(static_cast<std::size_t>(n)),
              Vector<double>(n)};
    const auto u = uniform(seed + 1, static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        // Since 7 leaves remainder 1 when divided by 3, the codes cycle 0, 1, 2. The rows of a
        // class are therefore scattered through x instead of lying next to each other.
        f.codes[static_cast<std::size_t>(i)] = (i * 7) % 3;
        // Weights fall in [0.5, 1.5), so no row drops out through a zero weight.
        f.w(i) = 0.5 + u[static_cast<std::size_t>(i)];
    }
    return f;
}

}  // namespace

TEST(Unified, MatchesTheDefinitionPerClass) {
    auto f = three_classes(600, 4, 11);
    UnifiedOptions opt;
    opt.reg_lambda = 2.0;
    opt.return_info = true;
    const auto r = unified_sensitivity<double>(f.x, f.codes, 3, f.w, opt);
    const auto ref = reference_unified(f.x, f.codes, f.w, 2.0);
    for (std::size_t i = 0; i < ref.size(); ++i)
        EXPECT_NEAR(r.sensitivities[i], ref[i], 1e-9 * ref[i]);
    ASSERT_EQ(r.classes.size(), 3u);
    for (const auto& c : r.classes) {
        // Four features and the intercept are independent over the 200 rows of each class, so all
        // five directions survive.
        EXPECT_EQ(c.d.rows(), 5);
        // D * D_inv is the identity, and the largest entry of each direction is positive.
        EXPECT_TRUE((c.d * c.d_inv).isIdentity(1e-10));
        // A singular direction is determined only up to its sign. Fixing the sign by the largest
        // entry makes factors from different runs comparable entry by entry, which the union test
        // relies on.
        for (Eigen::Index j = 0; j < c.d.rows(); ++j) {
            Eigen::Index arg;
            c.d.row(j).cwiseAbs().maxCoeff(&arg);
            EXPECT_GT(c.d(j, arg), 0);
        }
    }
}

TEST(Unified, RankDeficientClassesDropZeroDirections) {
    // A duplicated column and a constant column (equal to the intercept) leave rank 2 of 4;
    // an ill-conditioned class takes the QR road, and its estimates stay finite.
    RowMatrix<double> x = random_matrix(200, 3, 5);
    x.col(1) = x.col(0) * 2.0;
    x.col(2).setConstant(3.0);
    std::vector<int64_t> codes(200, 0);
    Vector<double> w = Vector<double>::Ones(200);
    UnifiedOptions opt;
    opt.return_info = true;
    const auto r = unified_sensitivity<double>(x, codes, 1, w, opt);
    ASSERT_EQ(r.classes[0].d.rows(), 2);
    // Inverting a dropped direction would divide by a singular value near zero, so this fails if
    // one slips through.
    EXPECT_TRUE(r.classes[0].d_inv.allFinite());
    const auto ref = reference_unified(x, codes, w, 1.0);
    for (std::size_t i = 0; i < ref.size(); ++i)
        EXPECT_NEAR(r.sensitivities[i], ref[i], 1e-8 * ref[i]);
    // float rows (the same values) keep the same two directions, and their products in
    // float through the trapezoidal basis stay within float precision.
    const RowMatrix<float> xf = x.cast<float>();
    const Vector<float> wf = w.cast<float>();
    const auto single = unified_sensitivity<float>(xf, codes, 1, wf, opt);
    ASSERT_EQ(single.classes[0].d.rows(), 2);
    for (std::size_t i = 0; i < ref.size(); ++i)
        EXPECT_NEAR(single.sensitivities[i], ref[i], 1e-5 * ref[i]);
    const RowMatrix<double> factor = r.classes[0].d_inv;
    const std::vector<MatrixRef<double>> d_inv{MatrixRef<double>(factor)};
    // The class total is 200 rows of weight 1. The estimate needs it beside d_inv because the
    // bound scales with it, and scoring the rows that produced the factor must give their
    // sensitivities back.
    const double w_sum = 200;
    const auto est = unified_estimate<double>(x, codes, w, d_inv, std::span(&w_sum, 1), 1.0);
    for (std::size_t i = 0; i < ref.size(); ++i)
        EXPECT_NEAR(est(static_cast<Eigen::Index>(i)), r.sensitivities[i], 1e-9 * ref[i]);
}

TEST(Unified, SingleRowAndOneClassSvm) {
    RowMatrix<double> x(1, 2);
    x << 3.0, -1.0;
    std::vector<int64_t> codes{0};
    Vector<double> w(1);
    w << 2.5;
    UnifiedOptions opt;
    opt.reg_lambda = 4.0;
    // A lone row has leverage 1 and holds all the weight of its class, so the bound is 32 / 4 * (2
    // + 1) * 2.5 = 60.
    EXPECT_DOUBLE_EQ(unified_sensitivity<double>(x, codes, 1, w, opt).sensitivities[0],
                     96.0 * 2.5 / 4.0);
    opt.svm = true;  // no complement: 9 + 13/4 + 125/16 * (1 + 1)
    // With the weight 2.5 in the last term, the sum is 9 + 3.25 + 39.0625 = 51.3125.
    EXPECT_NEAR(unified_sensitivity<double>(x, codes, 1, w, opt).sensitivities[0],
                9.0 + 13.0 / 4.0 + 125.0 * 2.5 / 16.0 * 2.0, 1e-12);
}

TEST(Unified, CsrThreadsAndFloatAgree) {
    auto f = three_classes(5000, 6, 21);
    // Zeroing the small entries gives the CSR copy real gaps while the dense matrix holds the same
    // values.
    for (Eigen::Index i = 0; i < f.x.size(); ++i)
        if (std::abs(f.x.data()[i]) < 0.8) f.x.data()[i] = 0;
    UnifiedOptions opt;
    const auto dense = unified_sensitivity<double>(f.x, f.codes, 3, f.w, opt);
    opt.n_threads = 4;
    // Thread count must not change a single bit, hence exact equality here and tolerances for the
    // CSR and float runs below.
    EXPECT_EQ(unified_sensitivity<double>(f.x, f.codes, 3, f.w, opt).sensitivities,
              dense.sensitivities);

    std::vector<double> data;
    std::vector<int32_t> indices;
    std::vector<int64_t> indptr{0};
    for (Eigen::Index i = 0; i < f.x.rows(); ++i) {
        for (Eigen::Index j = 0; j < f.x.cols(); ++j) {
            if (f.x(i, j) != 0) {
                data.push_back(f.x(i, j));
                indices.push_back(static_cast<int32_t>(j));
            }
        }
        // Appended after every row, even one without entries, so indptr ends with rows + 1 offsets
        // and row i spans indptr[i] to indptr[i + 1].
        indptr.push_back(static_cast<int64_t>(data.size()));
    }
    const CsrView<double, int32_t> csr{data, indices, indptr, f.x.rows(), f.x.cols()};
    const auto sparse = unified_sensitivity<double, int32_t>(csr, f.codes, 3, f.w, opt);
    const RowMatrix<float> xf = f.x.cast<float>();
    const Vector<float> wf = f.w.cast<float>();
    const auto single = unified_sensitivity<float>(xf, f.codes, 3, wf, opt);
    for (std::size_t i = 0; i < dense.sensitivities.size(); ++i) {
        EXPECT_NEAR(sparse.sensitivities[i], dense.sensitivities[i], 1e-9 * dense.sensitivities[i]);
        EXPECT_NEAR(single.sensitivities[i], dense.sensitivities[i], 1e-5 * dense.sensitivities[i]);
    }
}

TEST(Unified, NonFiniteRowsAndOverflow) {
    RowMatrix<float> x(3, 1);
    x << 1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f;
    std::vector<int64_t> codes{0, 0, 0};
    Vector<float> w = Vector<float>::Ones(3);
    UnifiedOptions opt;
    try {
        unified_sensitivity<float>(x, codes, 1, w, opt);
        FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "array must not contain infs or NaNs");
    }
    // Factors of huge float rows overflow float: refused, or promoted with later classes.
    x << 3e38f, -3e38f, 1.0f;
    // Each entry of class 0 fits in a float, but the length of its column is sqrt(2) * 3e38, about
    // 4.2e38, above the float maximum of about 3.4e38.
    std::vector<int64_t> two{0, 0, 1};
    opt.return_info = true;
    EXPECT_THROW(unified_sensitivity<float>(x, two, 2, w, opt), ValueError);
    opt.promote_on_overflow = true;
    const auto r = unified_sensitivity<float>(x, two, 2, w, opt);
    EXPECT_TRUE(r.classes[0].promoted);
    // Class 1 holds one small row that would fit in float; it is promoted because an earlier class
    // was.
    EXPECT_TRUE(r.classes[1].promoted);
}

TEST(Union, OneInputComesBackAndTwoAddTheirGrams) {
    auto f = three_classes(400, 3, 31);
    std::vector<int64_t> one(400, 0);
    UnifiedOptions opt;
    opt.return_info = true;
    const auto whole = unified_sensitivity<double>(f.x, one, 1, f.w, opt).classes[0];
    const RowMatrix<double> stack = whole.d;
    // The union of a single factor must be that factor. Passing -1 sets no limit on the number of
    // directions.
    const auto same = unified_union(stack, -1, std::numeric_limits<double>::epsilon());
    EXPECT_TRUE(same.d.isApprox(whole.d, 1e-10));
    EXPECT_TRUE(same.d_inv.isApprox(whole.d_inv, 1e-10));

    // Two halves: the merged factor has the Gram matrix of all rows.
    std::vector<int64_t> halves(400);
    for (std::size_t i = 0; i < 400; ++i) halves[i] = i < 200 ? 0 : 1;
    const auto parts = unified_sensitivity<double>(f.x, halves, 2, f.w, opt).classes;
    RowMatrix<double> both(parts[0].d.rows() + parts[1].d.rows(), 4);
    both << parts[0].d, parts[1].d;
    const auto merged = unified_union(both, -1, std::numeric_limits<double>::epsilon());
    // Compared through Gram matrices, since d^T d adds up over disjoint sets of rows: the two
    // halves together must equal the whole.
    EXPECT_TRUE((merged.d.transpose() * merged.d).isApprox(whole.d.transpose() * whole.d, 1e-10));
    EXPECT_EQ(unified_union(both, 2, std::numeric_limits<double>::epsilon()).d.rows(), 2);
}

TEST(CountSketch, AddsSignedRowsIntoBuckets) {
    RowMatrix<double> x(3, 2);
    x << 1, 2, 3, 4, 5, 6;
    const std::vector<int64_t> buckets{1, 1, 0};
    const std::vector<double> signs{1, -1, -1};
    RowMatrix<double> expected(2, 2);
    expected << -5, -6, -2, -2;
    // Bucket 0 receives minus row 2, (-5, -6). Bucket 1 receives row 0 minus row 1, (1 - 3, 2 - 4)
    // = (-2, -2).
    EXPECT_EQ(count_sketch<double>(x, buckets, signs, 2), expected);
    // With one bucket the only valid index is 0, so the entries equal to 1 are refused.
    EXPECT_THROW(count_sketch<double>(x, buckets, signs, 1), IndexError);
}
