// SVM coreset kernels: the weighted soft-margin objective of a linear classifier and its
// gradient (one pass over the rows each, in double precision), and the per-row bound of
// a class's rows from a clustering of them.
#pragma once

#include <cstdint>
#include <vector>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

// A linear classifier (w, b) on rows x with labels y and weights u, against the total
// weight w_sum of the data the rows come from:
//   F(w, b) = (U / w_sum) 0.5 ||w||^2 + c sum_i u_i max(0, 1 - y_i (x_i . w + b)),
// U the sum of u. A NaN hinge stays NaN.
double svm_objective(const MatrixRef<double>& x, const VectorRef<double>& y,
                     const VectorRef<double>& u, const VectorRef<double>& w, double b, double w_sum,
                     double c, int n_threads = 1);

// The gradient of svm_objective in w, then its derivative in b (d + 1 entries). A row
// counts where its margin y_i (x_i . w + b) is strictly below 1; the bias is not
// regularised.
Vector<double> svm_gradient(const MatrixRef<double>& x, const VectorRef<double>& y,
                            const VectorRef<double>& u, const VectorRef<double>& w, double b,
                            double w_sum, double c, int n_threads = 1);

struct SvmBound {
    Vector<double> bounds;
    std::vector<int64_t> labels;  // per row, the index of its nearest centre
};

// Assigns every row to its nearest centre and bounds it, with W = w_sum_all, W_c the
// weight total of the row's cluster, d_i its distance to the centre and
// a = (W - W_c) / (2 W W_c):
//   s_i = max(0, min(1, 1 / W_c + max(3 a, 4.5 (sqrt(4 a^2 + 2 d_i^2 / (9 opt)) - 2 a))))
// A cluster of total weight 0 gives its rows 0; an opt that is not positive and finite
// makes the distance term infinite (the bound is then 1).
template <class T>
SvmBound svm_analytical_bound(const MatrixRef<T>& x, const MatrixRef<double>& centers,
                              const VectorRef<double>& u, double w_sum_all, double opt,
                              int n_threads = 1);

}  // namespace tamblewick::engine
