// Random numbers of the engine, identical on every machine, compiler and thread count.
//
// Generator: xoshiro256** (Blackman and Vigna), its state filled by splitmix64 from a
// 64-bit seed and a stream number. Work is split into fixed blocks of kRandomBlock
// items, block b drawing from stream b, so the same seed gives the same numbers whatever
// the number of threads. Distributions are our own code, never std:: distributions,
// whose output differs between standard libraries:
//   uniform  (next() >> 11) * 2^-53, in [0, 1);
//   normal   Marsaglia's polar method;
//   weighted choice with replacement: inverse of the cumulative weights (binary search);
//   weighted choice without replacement: Efraimidis-Spirakis keys -log(u) / w_i, the k
//   smallest in increasing order (the order of sequential draws).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamblewick::engine {

inline constexpr std::size_t kRandomBlock = 1 << 16;

uint64_t splitmix64(uint64_t& state) noexcept;

class Rng {
  public:
    explicit Rng(uint64_t seed, uint64_t stream = 0) noexcept;

    uint64_t next() noexcept;
    // Uniform in [0, 1).
    double uniform() noexcept;
    // Uniform in (0, 1), for logarithms.
    double uniform_open() noexcept;
    // Standard normal.
    double normal() noexcept;
    // Uniform integer in [0, n), n > 0, without modulo bias (Lemire's method).
    uint64_t bounded(uint64_t n) noexcept;

  private:
    uint64_t s_[4];
    double spare_normal_ = 0.0;
    bool has_spare_ = false;
};

std::vector<double> uniform(uint64_t seed, std::size_t n, int n_threads = 1);
std::vector<double> normal(uint64_t seed, std::size_t n, int n_threads = 1);

// k indices drawn with probability proportional to weights. Weights must be finite and
// non-negative with a positive sum; without replacement, k may not exceed the number of
// positive weights.
std::vector<int64_t> weighted_choice(uint64_t seed, std::span<const double> weights, std::size_t k,
                                     bool replace, int n_threads = 1);

}  // namespace tamblewick::engine
