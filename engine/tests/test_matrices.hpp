// Matrices shared by the engine tests.
#pragma once

#include <cstdint>

#include "tamblewick/linalg.hpp"
#include "tamblewick/random.hpp"

namespace tamblewick::engine::test_data {

// n x d standard normal entries, the same for every run.
inline RowMatrix<double> random_matrix(Eigen::Index n, Eigen::Index d, uint64_t seed) {
    const auto z = normal(seed, static_cast<std::size_t>(n * d));
    RowMatrix<double> x(n, d);
    for (Eigen::Index i = 0; i < n * d; ++i) x.data()[i] = z[static_cast<std::size_t>(i)];
    return x;
}

}  // namespace tamblewick::engine::test_data
