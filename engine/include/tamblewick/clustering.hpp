// Clustering kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

// Weighted greedy k-means++ seeding: the first centre is drawn with probability
// proportional to w, each further centre as the best (lowest weighted potential) of
// n_local_trials candidates drawn with probability proportional to w_i * D_i, D_i being
// the squared distance (the distance, for k-median seeding, when squared is false) of row
// i to its closest centre. Returns the row index of each of the k centres in order. When
// every row with positive weight coincides with a centre before k are chosen, the last
// genuine centre is repeated up to k. All-zero weights seed as unit weights.
template <class T>
std::vector<int64_t> kmeans_plusplus(uint64_t seed, const MatrixRef<T>& x,
                                     std::optional<VectorRef<double>> w, int64_t k,
                                     int64_t n_local_trials, bool squared, int n_threads = 1);

}  // namespace tamblewick::engine
