/*
 * Gives each row of a matrix a score or a distance from how it lies relative to centres,
 * directions or components. The public functions share one shape: check the column counts, cut the
 * rows into blocks, let each parallel block write only its own rows and partial sums. The two
 * scoring functions need totals over all rows, so scores are formed only after the parallel pass
 * has ended. Distances to a span come straight from the blocks. Inputs may be float, but the
 * arithmetic is done in double.
 */
#include "tamblewick/mixtures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// Weight of the cluster term in the mixture sensitivity: small clusters must be sampled
// even when their rows lie close to the centre.
constexpr double kClusterTerm = 5.0;

// a / b, or 0 when b is 0: an empty or degenerate term must not make the result inf/NaN.
double share(double a, double b) { return b == 0.0 ? 0.0 : a / b; }

// sum |v_i|^o, computed as a plain sum of squares for o = 2 so that Euclidean results
// match a sqrt of squared norms exactly.
template <class Derived>
double power_sum(const Eigen::MatrixBase<Derived>& v, double o) {
    if (o == 2.0) return v.squaredNorm();
    double s = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) s += std::pow(std::abs(v(i)), o);
    return s;
}

// |total - projected|, where both are power sums of one point and of its projection.
// A difference within rounding of the total is a point on the span: it is made exactly 0,
// so that rounding noise is not blown up into a share of the distance term.
double residual(double total, double projected) {
    // The absolute value is needed because for orders other than 2 the projection can have the
    // larger power sum. The cut-off scales with the total: for total = 1 a difference up to about
    // 1.8e-15 becomes 0.
    const double diff = std::abs(total - projected);
    return diff <= 8.0 * std::numeric_limits<double>::epsilon() * total ? 0.0 : diff;
}

double root(double s, double o) { return o == 2.0 ? std::sqrt(s) : std::pow(s, 1.0 / o); }

// Each row of a copy is divided by its own norm of order o: (3, 4) becomes (0.6, 0.8) for o = 2
// and (3/7, 4/7) for o = 1. The rows are not made orthogonal to each other.
template <class T>
RowMatrix<double> unit_rows(const MatrixRef<T>& directions, double o) {
    RowMatrix<double> unit = directions.template cast<double>();
    for (Eigen::Index j = 0; j < unit.rows(); ++j) {
        const double norm = root(power_sum(unit.row(j), o), o);
        // Dividing a zero row by its norm would give NaN; left at zero it adds nothing to a
        // projection.
        if (norm == 0.0) {
            unit.row(j).setZero();
        } else {
            unit.row(j) /= norm;
        }
    }
    return unit;
}

}  // namespace

// Adds two terms per row: its share of the summed distances to the nearest centre, and
// kClusterTerm over the total weight of the rows that chose the same centre. The weights w enter
// only the second term.
template <class T>
Vector<double> gmm_sensitivity(const MatrixRef<T>& x, const MatrixRef<T>& centers,
                               const VectorRef<double>& w, int n_threads) {
    const Eigen::Index n = x.rows(), k = centers.rows();
    require(centers.cols() == x.cols(),
            "centers must have the columns of X: " + std::to_string(centers.cols()) +
                " != " + std::to_string(x.cols()));
    require(w.size() == n, "w must have one entry per row: " + std::to_string(w.size()) +
                               " != " + std::to_string(n));
    require(k > 0 || n == 0, "at least one centre is needed");
    const RowMatrix<double> c = centers.template cast<double>();
    Vector<double> dist(n);
    std::vector<int64_t> nearest(static_cast<std::size_t>(n));
    const auto blocks = row_blocks(n);
    // Partial sums per block, added in block order: the result does not depend on threads.
    std::vector<double> dist_sum(blocks.count, 0.0);
    std::vector<std::vector<double>> weight_sum(blocks.count);
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        std::vector<double> ws(static_cast<std::size_t>(k), 0.0);
        double ds = 0.0;
        for (Eigen::Index i = begin; i < end; ++i) {
            const Eigen::RowVectorXd row = x.row(i).template cast<double>();
            Eigen::Index best = 0;
            // Squared distances pick the same nearest centre without a root per pair. The strict <
            // below keeps the lower index when two centres are equally near.
            double best_d = (row - c.row(0)).squaredNorm();
            for (Eigen::Index j = 1; j < k; ++j) {
                const double dj = (row - c.row(j)).squaredNorm();
                if (dj < best_d) {
                    best_d = dj;
                    best = j;
                }
            }
            dist(i) = std::sqrt(best_d);
            nearest[static_cast<std::size_t>(i)] = best;
            ds += dist(i);
            ws[static_cast<std::size_t>(best)] += w(i);
        }
        dist_sum[b] = ds;
        weight_sum[b] = std::move(ws);
    });
    double total = 0.0;
    std::vector<double> cluster_weight(static_cast<std::size_t>(k), 0.0);
    for (std::size_t b = 0; b < blocks.count; ++b) {
        total += dist_sum[b];
        for (Eigen::Index j = 0; j < k; ++j) {
            cluster_weight[static_cast<std::size_t>(j)] +=
                weight_sum[b][static_cast<std::size_t>(j)];
        }
    }
    Vector<double> out(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // A row at distance 2 of a total of 10, in a cluster of weight 4, gets 0.2 + 5 / 4 = 1.45.
        out(i) =
            share(dist(i), total) +
            share(kClusterTerm,
                  cluster_weight[static_cast<std::size_t>(nearest[static_cast<std::size_t>(i)])]);
    }
    return out;
}

// Compares the power sum of a point with that of its projections on the unit directions. Point (3,
// 4) with direction (2, 0): the unit row is (1, 0), the sums are 25 and 9, and the distance is the
// root of 16, so 4. For norm_ord = 2 this is the Euclidean distance to the span if the directions
// are mutually orthogonal.
template <class T>
SpanDistances distances_to_span(const MatrixRef<T>& points, const MatrixRef<T>& directions,
                                double norm_ord, int n_threads) {
    // root divides by the order, so 0 is refused; NaN and infinity fail the isfinite test.
    require(std::isfinite(norm_ord) && norm_ord > 0.0,
            "norm_ord must be a positive finite number, got " + std::to_string(norm_ord));
    require(directions.cols() == points.cols(),
            "directions must have the columns of the points: " + std::to_string(directions.cols()) +
                " != " + std::to_string(points.cols()));
    const Eigen::Index n = points.rows();
    SpanDistances out{Vector<double>(n), unit_rows(directions, norm_ord)};
    const Eigen::MatrixXd unit_t = out.unit.transpose();
    const auto blocks = row_blocks(n);
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        const Eigen::MatrixXd block = points.middleRows(begin, end - begin).template cast<double>();
        const Eigen::MatrixXd proj = block * unit_t;
        for (Eigen::Index i = 0; i < block.rows(); ++i) {
            const double diff =
                residual(power_sum(block.row(i), norm_ord), power_sum(proj.row(i), norm_ord));
            out.distance(begin + i) = root(diff, norm_ord);
        }
    });
    return out;
}

// Scores a row by how badly the components explain it (up1) and how far its coefficients lie from
// the mean coefficients (up2), plus an equal amount for every row. When both totals are non-zero
// the scores add up to 2 + 4 + 16 = 22, apart from rounding.
template <class T>
Vector<double> nmf_sensitivity(const MatrixRef<T>& x, const MatrixRef<T>& components,
                               int n_threads) {
    require(components.cols() == x.cols(),
            "components must have the columns of X: " + std::to_string(components.cols()) +
                " != " + std::to_string(x.cols()));
    const Eigen::Index n = x.rows(), k = components.rows();
    Vector<double> out(n);
    if (n == 0) return out;
    // The coefficients use the components at their given length, while the residual needs unit
    // rows.
    const Eigen::MatrixXd comp_t = components.template cast<double>().transpose();
    const Eigen::MatrixXd unit_t = unit_rows(components, 2.0).transpose();
    Eigen::MatrixXd coef(n, k);
    Vector<double> up1(n);
    const auto blocks = row_blocks(n);
    std::vector<Eigen::RowVectorXd> coef_sum(blocks.count);
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        const Eigen::Index begin = blocks.begin(b), end = blocks.end(b);
        const Eigen::MatrixXd block = x.middleRows(begin, end - begin).template cast<double>();
        coef.middleRows(begin, end - begin) = block * comp_t;
        const Eigen::MatrixXd proj = block * unit_t;
        for (Eigen::Index i = 0; i < block.rows(); ++i) {
            up1(begin + i) = residual(block.row(i).squaredNorm(), proj.row(i).squaredNorm());
        }
        coef_sum[b] = coef.middleRows(begin, end - begin).colwise().sum();
    });
    Eigen::RowVectorXd mean = Eigen::RowVectorXd::Zero(k);
    for (const auto& s : coef_sum) mean += s;
    mean /= static_cast<double>(n);
    // Must wait for the mean over all blocks, which is why coef is kept for every row.
    const Vector<double> up2 = (coef.rowwise() - mean).rowwise().squaredNorm();
    const double down1 = up1.sum(), down2 = up2.sum();
    const double uniform = 16.0 / static_cast<double>(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // With n = 4, a quarter of down1 and half of down2 give 0.5 + 2 + 4 = 6.5.
        out(i) = 2.0 * share(up1(i), down1) + 4.0 * share(up2(i), down2) + uniform;
    }
    return out;
}

// The template bodies live in this .cpp, so other sources can link only against the element types
// listed here.
template Vector<double> gmm_sensitivity<float>(const MatrixRef<float>&, const MatrixRef<float>&,
                                               const VectorRef<double>&, int);
template Vector<double> gmm_sensitivity<double>(const MatrixRef<double>&, const MatrixRef<double>&,
                                                const VectorRef<double>&, int);
template SpanDistances distances_to_span<float>(const MatrixRef<float>&, const MatrixRef<float>&,
                                                double, int);
template SpanDistances distances_to_span<double>(const MatrixRef<double>&, const MatrixRef<double>&,
                                                 double, int);
template Vector<double> nmf_sensitivity<float>(const MatrixRef<float>&, const MatrixRef<float>&,
                                               int);
template Vector<double> nmf_sensitivity<double>(const MatrixRef<double>&, const MatrixRef<double>&,
                                                int);

}  // namespace tamblewick::engine
