// Test inputs shared by the engine's test files.
#pragma once

#include <cstdint>

#include "tamblewick/linalg.hpp"
#include "tamblewick/random.hpp"

namespace tamblewick::engine::testing {

// An n x d matrix of standard normal values, the same for the same seed.
inline RowMatrix<double> random_matrix(Eigen::Index n, Eigen::Index d, uint64_t seed) {
    const auto z = normal(seed, static_cast<std::size_t>(n * d));
    RowMatrix<double> x(n, d);
    for (Eigen::Index i = 0; i < n * d; ++i) x.data()[i] = z[static_cast<std::size_t>(i)];
    return x;
}

}  // namespace tamblewick::engine::testing
