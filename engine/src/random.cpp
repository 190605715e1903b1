/*
 * Produces repeatable random numbers and weighted index samples from a seed. Work is cut into
 * blocks of kRandomBlock entries, and block b draws from its own Rng built from the seed and b, so
 * the values do not change with the number of threads. Within a block the draws are taken in index
 * order, because they move the generator's state on.
 */
#include "tamblewick/random.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// k must lie in 1 to 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

void check_weights(std::span<const double> weights) {
    double total = 0.0;
    for (double v : weights) {
        require(std::isfinite(v), "weights must be finite");
        require(v >= 0.0, "weights must be non-negative");
        total += v;
    }
    // Also refuses an empty list, whose sum is 0; weighted_choice relies on that when it reads the
    // last cumulative entry.
    require(total > 0.0, "weights must have a positive sum");
}

template <class Fill>
std::vector<double> blocked_draws(uint64_t seed, std::size_t n, int n_threads, Fill fill) {
    std::vector<double> out(n);
    const std::size_t blocks = block_count(n, kRandomBlock);
    parallel_for_blocks(blocks, n_threads, [&](std::size_t b) {
        Rng rng(seed, b);
        const std::size_t end = std::min(n, (b + 1) * kRandomBlock);
        for (std::size_t i = b * kRandomBlock; i < end; ++i) out[i] = fill(rng);
    });
    return out;
}

}  // namespace

uint64_t splitmix64(uint64_t& state) noexcept {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

Rng::Rng(uint64_t seed, uint64_t stream) noexcept {
    // The stream number is mixed in before filling the state, so that neighbouring
    // streams of one seed are unrelated.
    uint64_t mix = stream;
    uint64_t state = seed ^ splitmix64(mix);
    for (auto& s : s_) s = splitmix64(state);
}

uint64_t Rng::next() noexcept {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// The top 53 bits fit a double exactly, which gives multiples of 2^-53 from 0 up to but not
// including 1.
double Rng::uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// The added half makes the smallest value 2^-54 instead of 0, so a caller can take its logarithm.
double Rng::uniform_open() noexcept {
    return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53;
}

// Polar method: a point inside the unit circle yields two normal values, one returned now and one
// kept for the next call, which then draws nothing.
double Rng::normal() noexcept {
    if (has_spare_) {
        has_spare_ = false;
        return spare_normal_;
    }
    double u, v, s;
    // Points outside the circle are drawn again, and so is s = 0, which would be divided by below.
    do {
        u = 2.0 * uniform() - 1.0;
        v = 2.0 * uniform() - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double factor = std::sqrt(-2.0 * std::log(s) / s);
    spare_normal_ = v * factor;
    has_spare_ = true;
    return u * factor;
}

// Scales a 64-bit draw to the range 0 to n - 1 by keeping the high half of draw * n. For n = 0 the
// result is 0.
uint64_t Rng::bounded(uint64_t n) noexcept {
    __uint128_t m = static_cast<__uint128_t>(next()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
        // This is 2^64 mod n, 4 for n = 6. Redrawing low halves under it leaves each result
        // equally many draws. It is below n, so the modulo can be skipped when low >= n.
        const uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            m = static_cast<__uint128_t>(next()) * n;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

std::vector<double> uniform(uint64_t seed, std::size_t n, int n_threads) {
    return blocked_draws(seed, n, n_threads, [](Rng& rng) { return rng.uniform(); });
}

std::vector<double> normal(uint64_t seed, std::size_t n, int n_threads) {
    return blocked_draws(seed, n, n_threads, [](Rng& rng) { return rng.normal(); });
}

// With replacement, each draw looks up a random point in the running sum of weights. Without, each
// entry gets a random key and the k smallest keys win, so the indices come back in key order, not
// ascending.
std::vector<int64_t> weighted_choice(uint64_t seed, std::span<const double> weights, std::size_t k,
                                     bool replace, int n_threads) {
    check_weights(weights);
    const std::size_t n = weights.size();
    std::vector<int64_t> out(k);
    if (k == 0) return out;
    if (replace) {
        std::vector<double> cumulative(n);
        std::partial_sum(weights.begin(), weights.end(), cumulative.begin());
        const double total = cumulative.back();
        const std::size_t blocks = block_count(k, kRandomBlock);
        parallel_for_blocks(blocks, n_threads, [&](std::size_t b) {
            Rng rng(seed, b);
            const std::size_t end = std::min(k, (b + 1) * kRandomBlock);
            for (std::size_t i = b * kRandomBlock; i < end; ++i) {
                const double target = rng.uniform() * total;
                // Weights 1, 0, 3 accumulate to 1, 1, 4: target 0.5 finds index 0 and target 1
                // finds index 2, so the zero weight is passed over.
                auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
                std::size_t idx = static_cast<std::size_t>(it - cumulative.begin());
                // Rounding can land past the end or on a trailing zero weight.
                if (idx >= n) idx = n - 1;
                while (weights[idx] == 0.0 && idx > 0) --idx;
                out[i] = static_cast<int64_t>(idx);
            }
        });
        return out;
    }
    std::size_t positive = 0;
    for (double v : weights) positive += v > 0.0;
    require(k <= positive, "cannot take " + std::to_string(k) +
                               " samples without replacement from " + std::to_string(positive) +
                               " entries with positive weight");
    std::vector<double> keys(n);
    const std::size_t blocks = block_count(n, kRandomBlock);
    parallel_for_blocks(blocks, n_threads, [&](std::size_t b) {
        Rng rng(seed, b);
        const std::size_t end = std::min(n, (b + 1) * kRandomBlock);
        for (std::size_t i = b * kRandomBlock; i < end; ++i) {
            const double u = rng.uniform_open();
            // With u = 0.5, weight 2 gets the key 0.35 and weight 1 gets 0.69, so heavier entries
            // tend to win. A zero weight sorts after every finite key.
            keys[i] = weights[i] > 0.0 ? -std::log(u) / weights[i] : HUGE_VAL;
        }
    });
    std::vector<int64_t> order(n);
    std::iota(order.begin(), order.end(), int64_t{0});
    auto by_key = [&](int64_t a, int64_t b) {
        // Equal keys fall back to the index, so the order is fully determined by the keys.
        return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      by_key);
    std::copy(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), out.begin());
    return out;
}

}  // namespace tamblewick::engine
