// K-means coreset kernels: the lightweight sensitivity (weighted mean and distance
// shares, one pass per quantity), the cluster sensitivities that follow a k-means++
// seeding (distances, assignment to the nearest centre, cluster totals), and the
// completion of a sample with the cluster centres.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

// Weighted mean of every column (sums in double precision).
template <class T>
Vector<double> weighted_column_mean(const MatrixRef<T>& x, const VectorRef<T>& w,
                                    int n_threads = 1);

struct LightweightResult {
    Vector<double> scores;
    // One total in the plain variant, one per column in the per-feature variant.
    Vector<double> di_sum;
};

// The lightweight score of every row against the reference mean mu and total weight:
//   plain:       0.5 w_i / w_sum + 0.5 d_i / (D + 1e-20),   d_i = w_i ||x_i - mu||^2
//   per feature: 0.5 w_i / w_sum + sum_j 0.5 D_ij / (D_j + 1e-20),  D_ij = (w_i (x_ij - mu_j))^2
// The distance totals D are the given ones, or the sums over these rows when none are
// given. A total weight of zero is not guarded: the division follows IEEE rules.
template <class T>
LightweightResult lightweight_scores(const MatrixRef<T>& x, const VectorRef<T>& w,
                                     const VectorRef<double>& mu, double w_sum,
                                     std::optional<VectorRef<double>> di_sum, bool per_feature,
                                     int n_threads = 1);

struct LightweightFit {
    Vector<double> scores;
    Vector<double> mu;
    Vector<double> di_sum;
};

// lightweight_scores against X's own weighted mean, the distance totals computed over its
// rows, in two passes over X: the weighted column sums together with the largest finite
// magnitude, then the distances. Where that magnitude lies outside 2^-32 .. 2^32, the
// rows are read multiplied by the power of two that brings it into [0.5, 1) (exact, and
// the scores do not change with the scale), so that the squared distances neither
// overflow nor vanish; the sums are then taken again from the scaled rows. mu (rounded
// to the working type, as the distances read it) and the totals come back in X's scale.
template <class T>
LightweightFit lightweight_fit(const MatrixRef<T>& x, const VectorRef<T>& w, double w_sum,
                               bool per_feature, int n_threads = 1);

// The centre nearest to a row (Euclidean, in double precision; ties go to the lowest
// centre index) and the row's squared distance to it. Needs at least one centre.
struct NearestCenter {
    Eigen::Index index = 0;
    double squared_distance = 0;
};
NearestCenter nearest_center(const Eigen::Ref<const Eigen::RowVectorXd>& row,
                             const MatrixRef<double>& centers);

enum class ClusterMethod { practical, offline };

struct ClusterSensitivity {
    Vector<double> scores;
    std::vector<int64_t> closest;  // per row, the index of its nearest centre
    Vector<double> cluster_sizes;  // weight total of each centre that has rows, ascending
    Vector<double> cluster_inertia;
    double inertia = 0;
};

// Assigns every row to its nearest centre (Euclidean, in double precision; ties go to
// the lowest centre index) and scores it:
//   practical: a w_i d_i / (I + eps) + w_i (2 a C_c / (W_c (I + eps)) + 4 n / W_c),
//              a = 16 (ln k + 2), n the number of rows
//   offline:   w_i d_i / (2 I + eps) + w_i / (2 k W_c)
// with d_i the row's distance (not squared), W_c and C_c the weight total and weighted
// squared-distance total of its cluster, I the total of C_c and k the planned number
// of centres. Terms that divide by W_c are left out for a cluster of zero weight, so
// its rows get finite scores. X and the centres may come scaled by 2^-scale_exponent (so
// that squared distances stay in range): the distance term d_i / I, the one term that
// depends on the scale, is scaled back, so the scores are those of the unscaled rows.
// The cluster totals stay in the scaled units.
template <class T>
ClusterSensitivity cluster_sensitivity(const MatrixRef<T>& x, const MatrixRef<double>& centers,
                                       const VectorRef<double>& w, ClusterMethod method,
                                       int64_t k_planned, int n_threads = 1,
                                       int scale_exponent = 0);

struct Sample {
    std::vector<int64_t> indices;
    std::vector<double> weights;
};

// Completes a drawn sample (row indices and weights) so that every cluster's entries
// carry at least its total weight: a cluster whose centre was not drawn gets the centre
// appended with the weight its drawn members lack; a drawn centre is given that weight
// instead of its own (shared evenly among its entries when drawn more than once), so the
// cluster's entries sum to its total. Clusters whose members already carry the total are
// left as they are. labels[i] is the cluster of row i; clusters are 0 .. k-1.
Sample attach_centers(std::span<const int64_t> indices, std::span<const double> weights,
                      std::span<const int64_t> labels, std::span<const int64_t> center_rows,
                      std::span<const double> cluster_sizes);

}  // namespace tamblewick::engine
