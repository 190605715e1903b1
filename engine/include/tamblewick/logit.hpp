// Logistic-regression sensitivities: the per-class "unified" factorisation with its two
// bounds, the estimate of new rows from the kept factors, the merge of factors of
// several coresets, and the CountSketch of the logit sensitivity.
//
// Every row is used as a_i = sqrt(w_i) * [x_i | 1]: the intercept column is never
// materialised. Per class c the class matrix A_c = U diag(s) Vt is factorised in double
// precision; singular values at or below s_max * max(rows, cols) * eps(T) are dropped, so
// that D_inv = Vt^T diag(1/s) is always finite. A row's basis row is u_i = a_i * D_inv.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamblewick/eigen.hpp"
#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

struct UnifiedOptions {
    int64_t n_components = -1;  // components kept per class at most; negative = all
    double reg_lambda = 1.0;
    bool svm = false;          // the SVM bound instead of the logistic-regression bound
    bool return_info = false;  // keep D and D_inv (sign-normalised) per class
    // A float working type whose factors do not fit it (inf after the cast) moves this
    // class and every later one to double; without this flag that raises the non-finite
    // error instead.
    bool promote_on_overflow = false;
    int n_threads = 1;
};

struct UnifiedClassFactor {
    Eigen::MatrixXd d;      // k x (d + 1): row j of Vt times s_j
    Eigen::MatrixXd d_inv;  // (d + 1) x k: column j of Vt^T divided by s_j
    bool promoted = false;  // factors computed for, and to be kept in, double precision
};

struct UnifiedResult {
    std::vector<double> sensitivities;
    std::vector<UnifiedClassFactor> classes;  // empty unless return_info
};

// codes[i] in [0, n_classes) is the class of row i; w holds one weight per row. Rows
// holding inf or NaN raise ValueError "array must not contain infs or NaNs".
template <class T>
UnifiedResult unified_sensitivity(const MatrixRef<T>& x, std::span<const int64_t> codes,
                                  int64_t n_classes, const VectorRef<T>& w,
                                  const UnifiedOptions& options);
// The float working type on float64 rows, each value rounded to float as it is read: the
// result of unified_sensitivity<float> on the converted copy, without making one.
UnifiedResult unified_sensitivity_narrowed(const MatrixRef<double>& x,
                                           std::span<const int64_t> codes, int64_t n_classes,
                                           const VectorRef<float>& w,
                                           const UnifiedOptions& options);
template <class T, class Index>
UnifiedResult unified_sensitivity(const CsrView<T, Index>& x, std::span<const int64_t> codes,
                                  int64_t n_classes, const VectorRef<T>& w,
                                  const UnifiedOptions& options);

// The logistic-regression bound of one row: 32 / reg_lambda * (2 w / w_sum + b) * w_sum,
// b the squared norm of its basis row.
double unified_lg_bound(double b, double w, double w_sum, double reg_lambda) noexcept;

// Estimates of new rows against kept factors: class codes[i] of row i uses d_inv[codes[i]]
// ((d + 1) x k_c) and w_sums[codes[i]], with the logistic-regression bound.
template <class T>
Vector<T> unified_estimate(const MatrixRef<T>& x, std::span<const int64_t> codes,
                           const VectorRef<T>& w, const std::vector<MatrixRef<T>>& d_inv,
                           std::span<const double> w_sums, double reg_lambda, int n_threads = 1);

// Merge of stacked factors (rows of several D of one class): thin SVD of the stack, signs
// normalised on Vt, at most max_components kept (negative = all), zero directions dropped with
// the tolerance of the given epsilon.
UnifiedClassFactor unified_union(const Eigen::Ref<const RowMatrix<double>>& stack,
                                 int64_t max_components, double epsilon);

// CountSketch: row buckets[i] of the sketch_size x d result accumulates signs[i] * x_i,
// rows taken in order. x is the design matrix as the caller built it (intercept included).
template <class T>
RowMatrix<double> count_sketch(const MatrixRef<T>& x, std::span<const int64_t> buckets,
                               std::span<const double> signs, int64_t sketch_size);

}  // namespace tamblewick::engine
