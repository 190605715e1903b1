// Row scores of the SVD coreset family: the column-share bound, the sketched leverage
// estimate and the closed-form linear-regression score.
//
// Row scales are the square roots of the row weights, already taken by the caller (a
// negative weight then arrives as NaN and spreads into its row, as it would through a
// scaled copy of the data). Sums are accumulated in double precision over fixed blocks
// of rows, added in block order, so results do not depend on the number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

template <class T>
using RowScale = std::optional<VectorRef<T>>;

// s_i = sum_j x_ij^2 / (C_j + eps), C_j = sum_k x_kj^2, x = diag(row_scale) X and eps the
// machine epsilon of T. No factorisation; sparse input is read as stored.
template <class T>
Vector<T> column_share_scores(const MatrixRef<T>& x, RowScale<T> row_scale, int n_threads = 1);
template <class T, class Index>
Vector<T> column_share_scores(const CsrView<T, Index>& x, RowScale<T> row_scale, int n_threads = 1);

// The random numbers of one sketched leverage estimate, drawn by the caller: the bucket
// of every row (in [0, sketch rows)), its sign (+1 or -1), and d x (sketch rows)
// standard normal draws, row by row.
struct SketchDraws {
    std::span<const int64_t> buckets;
    std::span<const double> signs;
    Eigen::Ref<const RowMatrix<double>> gauss;
};

// With x = diag(row_scale) X, S the CountSketch of the draws, R the R factor of S x and
// G the normal draws: s_i = || x_i (pinv(R) .* G / sqrt(k)) ||^2, k the sketch rows. The
// product with G is element-wise. Only k x d matrices are factorised.
template <class T>
Eigen::VectorXd sketched_leverage_scores(const MatrixRef<T>& x, RowScale<T> row_scale,
                                         const SketchDraws& draws, int n_threads = 1);
template <class T, class Index>
Eigen::VectorXd sketched_leverage_scores(const CsrView<T, Index>& x, RowScale<T> row_scale,
                                         const SketchDraws& draws, int n_threads = 1);

// Linear-regression score on a design matrix A (already weighted) and target y: half the
// row's share of the leverage of A (every column of the thin left factor counts, whatever
// its singular value) plus half its share of the squared least-squares fitted values.
// The least-squares solution is the minimum-norm one, singular values at or below
// rcond times the largest being treated as zero. When every fitted value is zero the
// fit share is undefined and the score is the leverage share alone.
template <class T>
Eigen::VectorXd regression_scores(const MatrixRef<T>& a, const VectorRef<double>& y, double rcond,
                                  int n_threads = 1);

}  // namespace tamblewick::engine
