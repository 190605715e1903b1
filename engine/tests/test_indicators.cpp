#include <gtest/gtest.h>

#include <Eigen/QR>
#include <cmath>
#include <vector>

#include "tamblewick/eigen.hpp"
#include "tamblewick/errors.hpp"
#include "tamblewick/indicators.hpp"
#include "tamblewick/random.hpp"

using namespace tamblewick::engine;

namespace {

// A dense matrix and its CSR arrays (zeros left out).
struct Table {
    RowMatrix<double> x;
    std::vector<double> data;
    std::vector<int32_t> indices;
    std::vector<int64_t> indptr{0};

    CsrView<double, int32_t> view() const { return {data, indices, indptr, x.rows(), x.cols()}; }

    void compress() {
        data.clear();
        indices.clear();
        indptr.assign(1, 0);
        for (Eigen::Index i = 0; i < x.rows(); ++i) {
            for (Eigen::Index j = 0; j < x.cols(); ++j) {
                if (x(i, j) != 0) {
                    data.push_back(x(i, j));
                    indices.push_back(static_cast<int32_t>(j));
                }
            }
            indptr.push_back(static_cast<int64_t>(data.size()));
        }
    }
};

// Two numbers, a text column of 3 values (every row) and one of 7 values that some rows
// miss, written as indicators of the value 2 (a scaled one-hot column keeps its span).
Table one_hot_table(Eigen::Index n, uint64_t seed) {
    Table t;
    t.x = RowMatrix<double>::Zero(n, 2 + 3 + 7);
    const auto u = uniform(seed, static_cast<std::size_t>(4 * n));
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(4 * i);
        t.x(i, 0) = u[k] * 3 - 1;
        t.x(i, 1) = (i % 5 == 0) ? 0.0 : u[k + 1];
        t.x(i, 2 + static_cast<Eigen::Index>(u[k + 2] * 3)) = 1;
        if (u[k + 3] < 0.9) t.x(i, 5 + static_cast<Eigen::Index>(u[k + 3] / 0.9 * 7)) = 2;
    }
    t.compress();
    return t;
}

// The bound from its definition: each row's leverage in its weighted class matrix [x | 1],
// the diagonal of the hat matrix A A^+ (a rank-revealing decomposition's pseudo-inverse).
std::vector<double> reference(const RowMatrix<double>& x, const std::vector<int64_t>& codes,
                              const Vector<double>& w, int64_t n_classes, double reg_lambda) {
    const Eigen::Index n = x.rows();
    std::vector<double> out(static_cast<std::size_t>(n));
    for (int64_t c = 0; c < n_classes; ++c) {
        std::vector<Eigen::Index> members;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (codes[static_cast<std::size_t>(i)] == c) members.push_back(i);
        }
        const auto nc = static_cast<Eigen::Index>(members.size());
        Eigen::MatrixXd a(nc, x.cols() + 1);
        Eigen::VectorXd wc(nc);
        for (Eigen::Index r = 0; r < nc; ++r) {
            wc(r) = w(members[static_cast<std::size_t>(r)]);
            a.row(r) << x.row(members[static_cast<std::size_t>(r)]), 1.0;
        }
        a = wc.cwiseSqrt().asDiagonal() * a;
        Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(a);
        cod.setThreshold(1e-10);
        const Eigen::VectorXd hat = (a * cod.pseudoInverse()).diagonal();
        const double total = wc.sum();
        for (Eigen::Index r = 0; r < nc; ++r) {
            out[static_cast<std::size_t>(members[static_cast<std::size_t>(r)])] =
                unified_lg_bound(hat(r), wc(r), total, reg_lambda);
        }
    }
    return out;
}

}  // namespace

TEST(OneHotBlock, TakesTheWidestRunOfDisjointConstantColumns) {
    const Table t = one_hot_table(300, 3);
    const auto block = indicator_block<double, int32_t>(t.view());
    EXPECT_EQ(block, (std::vector<int64_t>{5, 6, 7, 8, 9, 10, 11}));

    // A second value in one of its columns leaves that column out, and the run goes on.
    Table u = one_hot_table(300, 3);
    for (Eigen::Index i = 0; i < u.x.rows(); ++i) {
        if (u.x(i, 7) != 0) {
            u.x(i, 7) = 3;
            break;
        }
    }
    u.compress();
    const auto shorter = indicator_block<double, int32_t>(u.view());
    EXPECT_EQ(shorter, (std::vector<int64_t>{5, 6, 8, 9, 10, 11}));
}

TEST(OneHotBlock, BlockedSensitivityEqualsTheDecompositionOfAllColumns) {
    const Table t = one_hot_table(400, 5);
    const auto n = static_cast<std::size_t>(t.x.rows());
    std::vector<int64_t> codes(n);
    Vector<double> w(t.x.rows());
    const auto u = uniform(17, n);
    for (std::size_t i = 0; i < n; ++i) {
        codes[i] = static_cast<int64_t>(i % 3 == 0);
        w(static_cast<Eigen::Index>(i)) = (i == 7) ? 0.0 : 0.25 + 4 * u[i];
    }
    const auto ref = reference(t.x, codes, w, 2, 0.5);
    for (const auto& block : {std::vector<int64_t>{5, 6, 7, 8, 9, 10, 11},
                              std::vector<int64_t>{2, 3, 4}, std::vector<int64_t>{}}) {
        const auto s =
            unified_sensitivity_blocked<double, int32_t>(t.view(), codes, 2, w, block, 0.5);
        ASSERT_EQ(s.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(s[i], ref[i], 1e-9 * ref[i] + 1e-12) << i;
        EXPECT_EQ(s[7], 0.0);  // a row of no weight
    }
}

TEST(OneHotBlock, RefusesWhatIsNoIndicatorBlockAndNonFiniteRows) {
    Table t = one_hot_table(50, 9);
    std::vector<int64_t> codes(50, 0);
    Vector<double> w = Vector<double>::Ones(50);
    const auto call = [&](const Table& table, std::vector<int64_t> block) {
        return unified_sensitivity_blocked<double, int32_t>(table.view(), codes, 1, w, block, 1.0);
    };
    // Columns of two text columns share rows; a number column holds many values.
    EXPECT_THROW(call(t, {2, 5}), ValueError);
    EXPECT_THROW(call(t, {0}), ValueError);
    EXPECT_THROW(call(t, {12}), ValueError);
    t.data[0] = std::nan("");
    EXPECT_THROW(call(t, {2, 3, 4}), ValueError);
}
