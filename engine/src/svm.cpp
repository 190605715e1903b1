/*
 * Evaluates the objective and gradient of a weighted linear SVM with hinge loss, and bounds each
 * row's importance from a clustering of the rows. All three functions work block by block, keep
 * one partial result per block, and add these in block order, so the sums do not depend on thread
 * timing. The bound needs two parallel passes, because the second reads cluster weights that are
 * complete only after the first.
 */
#include "tamblewick/svm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tamblewick/errors.hpp"
#include "tamblewick/kmeans.hpp"
#include "tamblewick/shape_checks.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// Checked up front because the products below rely on matching sizes, which Eigen itself checks
// only by assertion.
void check_problem(const MatrixRef<double>& x, const VectorRef<double>& y,
                   const VectorRef<double>& u, const VectorRef<double>& w) {
    const auto rows = static_cast<std::size_t>(x.rows());
    require_length(static_cast<std::size_t>(y.size()), rows, "y", "row of X");
    require_length(static_cast<std::size_t>(u.size()), rows, "weights", "row of X");
    require_length(static_cast<std::size_t>(w.size()), static_cast<std::size_t>(x.cols()), "w_opt",
                   "feature of X");
}

// NumPy's maximum and minimum: a NaN in either operand gives NaN.
double nan_max(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); }
double nan_min(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b); }

}  // namespace

// Returns (sum of u / w_sum) * |w|^2 / 2 + c * sum of u_i * max(0, 1 - y_i (x_i . w + b)). A row
// with weight 2 and y_i (x_i . w + b) = 0.25 adds 1.5 to the hinge sum. The first factor shrinks
// the penalty when the rows carry only part of w_sum, so with the same w_sum, the values for
// separate parts of the data add up to the value for the whole.
double svm_objective(const MatrixRef<double>& x, const VectorRef<double>& y,
                     const VectorRef<double>& u, const VectorRef<double>& w, double b, double w_sum,
                     double c, int n_threads) {
    check_problem(x, y, u, w);
    const auto rows = x.rows();
    const auto blocks = row_blocks(rows);
    const auto n_blocks = blocks.count;
    std::vector<double> hinge(n_blocks, 0.0), weight(n_blocks, 0.0);
    parallel_for_blocks(n_blocks, n_threads, [&](std::size_t blk) {
        double h = 0, s = 0;
        for (Eigen::Index i = blocks.begin(blk); i < blocks.end(blk); ++i) {
            const double slack = 1.0 - y(i) * (x.row(i).dot(w) + b);
            // Not std::max: a NaN slack must stay NaN.
            h += u(i) * (slack < 0 ? 0.0 : slack);
            s += u(i);
        }
        hinge[blk] = h;
        weight[blk] = s;
    });
    double hinge_sum = 0, u_sum = 0;
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
        hinge_sum += hinge[blk];
        u_sum += weight[blk];
    }
    return (u_sum / w_sum) * (0.5 * w.squaredNorm()) + c * hinge_sum;
}

// Returns d + 1 values: the derivatives for w, then the one for b. The weight ratio must match the
// one in svm_objective, or the two would describe different functions.
Vector<double> svm_gradient(const MatrixRef<double>& x, const VectorRef<double>& y,
                            const VectorRef<double>& u, const VectorRef<double>& w, double b,
                            double w_sum, double c, int n_threads) {
    check_problem(x, y, u, w);
    const auto rows = x.rows(), d = x.cols();
    const auto blocks = row_blocks(rows);
    const auto n_blocks = blocks.count;
    // Per block: sum of u_i y_i x_i and of u_i y_i over the rows inside the margin, and
    // the block's weight total.
    std::vector<Vector<double>> active(n_blocks);
    std::vector<double> active_y(n_blocks, 0.0), weight(n_blocks, 0.0);
    parallel_for_blocks(n_blocks, n_threads, [&](std::size_t blk) {
        Vector<double> g = Vector<double>::Zero(d);
        double gy = 0, s = 0;
        for (Eigen::Index i = blocks.begin(blk); i < blocks.end(blk); ++i) {
            s += u(i);
            // The test is strict, so a row exactly on the margin adds nothing. The hinge has a
            // kink there, and 0 is one of its valid subgradients.
            if (y(i) * (x.row(i).dot(w) + b) < 1.0) {
                const double uy = u(i) * y(i);
                g.noalias() += uy * x.row(i).transpose();
                gy += uy;
            }
        }
        active[blk] = std::move(g);
        active_y[blk] = gy;
        weight[blk] = s;
    });
    Vector<double> g = Vector<double>::Zero(d);
    double gy = 0, u_sum = 0;
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
        g += active[blk];
        gy += active_y[blk];
        u_sum += weight[blk];
    }
    Vector<double> out(d + 1);
    // A row inside the margin adds u_i (1 - y_i (x_i . w + b)) to the loss, whose derivative in w
    // is -u_i y_i x_i, hence the minus sign. The intercept is not penalised, so its entry has no
    // other term.
    out.head(d) = (u_sum / w_sum) * w - c * g;
    out(d) = -c * gy;
    return out;
}

template <class T>
SvmBound svm_analytical_bound(const MatrixRef<T>& x, const MatrixRef<double>& centers,
                              const VectorRef<double>& u, double w_sum_all, double opt,
                              int n_threads) {
    const auto rows = x.rows(), k = centers.rows();
    require_length(static_cast<std::size_t>(u.size()), static_cast<std::size_t>(rows), "weights",
                   "row of X");
    // With no rows there is nothing to assign, so an empty set of centres is accepted.
    require(rows == 0 || k >= 1, "at least one centre is needed");
    require_length(static_cast<std::size_t>(centers.cols()), static_cast<std::size_t>(x.cols()),
                   "each centre", "feature of X");
    const auto blocks = row_blocks(rows);
    const auto n_blocks = blocks.count;
    SvmBound result;
    result.bounds.resize(rows);
    result.labels.resize(static_cast<std::size_t>(rows));
    Vector<double> squared(rows);
    std::vector<Vector<double>> partial(n_blocks);
    // First pass: finds each row's nearest centre, keeps the label and squared distance, and adds
    // up the weights per cluster.
    parallel_for_blocks(n_blocks, n_threads, [&](std::size_t blk) {
        Vector<double> totals = Vector<double>::Zero(k);
        for (Eigen::Index i = blocks.begin(blk); i < blocks.end(blk); ++i) {
            const Eigen::RowVectorXd xi = x.row(i).template cast<double>();
            const auto nearest = nearest_center(xi, centers);
            result.labels[static_cast<std::size_t>(i)] = nearest.index;
            squared(i) = nearest.squared_distance;
            totals(nearest.index) += u(i);
        }
        partial[blk] = std::move(totals);
    });
    Vector<double> totals = Vector<double>::Zero(k);
    for (const auto& p : partial) totals += p;

    const double W = w_sum_all;
    // An optimum that is zero, negative or not finite makes the distance term infinite, and the
    // bound then ends at its ceiling of 1.
    const bool opt_usable = std::isfinite(opt) && opt > 0;
    const double inf = std::numeric_limits<double>::infinity();
    parallel_for_blocks(n_blocks, n_threads, [&](std::size_t blk) {
        for (Eigen::Index i = blocks.begin(blk); i < blocks.end(blk); ++i) {
            const double wc = totals(result.labels[static_cast<std::size_t>(i)]);
            if (wc == 0) {
                // The row weighs nothing in a cluster that weighs nothing.
                result.bounds(i) = 0.0;
                continue;
            }
            // With W = 100, wc = 20 and a row lying on its centre, a = 80 / 4000 = 0.02, the root
            // expression is 0, p becomes 3a = 0.06, and the bound is 1/20 + 0.06 = 0.11.
            const double a = (W - wc) / ((2.0 * W) * wc);
            const double distance = opt_usable ? (2.0 * squared(i)) / (9.0 * opt) : inf;
            double p = 4.5 * (std::sqrt(4.0 * a * a + distance) - 2.0 * a);
            p = nan_max(3.0 * a, p);
            // Capped at 1 here and floored at 0 below, while a NaN passes through both steps.
            const double term = nan_min(1.0 / wc + p, 1.0);
            result.bounds(i) = nan_max(term, 0.0);
        }
    });
    return result;
}

// The rows may be float or double, but centres and weights are double in both cases.
template SvmBound svm_analytical_bound<float>(const MatrixRef<float>&, const MatrixRef<double>&,
                                              const VectorRef<double>&, double, double, int);
template SvmBound svm_analytical_bound<double>(const MatrixRef<double>&, const MatrixRef<double>&,
                                               const VectorRef<double>&, double, double, int);

}  // namespace tamblewick::engine
