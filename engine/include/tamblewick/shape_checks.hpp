// Checks of the shapes and sizes that callers pass, made at every engine entry before
// any memory is touched: a bad shape or a size that cannot be allocated raises
// ValueError (through the binding layer), never reads or writes out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "tamblewick/errors.hpp"

namespace tamblewick::engine {

// The largest element count any engine array may have: a count above it cannot be
// allocated, and products of counts below it never wrap around.
inline constexpr std::size_t kMaxElements =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 16;

// A caller-given count (rows, groups, a sample size), as a size; refuses negative ones
// and counts that no array can hold.
inline std::size_t checked_count(int64_t n, const std::string& what) {
    require(n >= 0, what + " must not be negative, got " + std::to_string(n));
    require(static_cast<uint64_t>(n) <= kMaxElements, what + " is too large: " + std::to_string(n));
    return static_cast<std::size_t>(n);
}

inline std::size_t checked_count(std::size_t n, const std::string& what) {
    require(n <= kMaxElements, what + " is too large: " + std::to_string(n));
    return n;
}

// a * b, refused when the product would not fit an array.
inline std::size_t checked_product(std::size_t a, std::size_t b, const std::string& what) {
    require(a <= kMaxElements && b <= kMaxElements && (a == 0 || b <= kMaxElements / a),
            what + " is too large: " + std::to_string(a) + " * " + std::to_string(b));
    return a * b;
}

inline void require_not_empty(std::size_t n, const std::string& what) {
    require(n > 0, what + " must not be empty");
}

// `got` must be the length `expected` that another argument fixes.
inline void require_length(std::size_t got, std::size_t expected, const std::string& what,
                           const std::string& per) {
    require(got == expected, what + " must have one entry per " + per + ": got " +
                                 std::to_string(got) + " for " + std::to_string(expected));
}

// Every value lies in [0, bound).
inline void require_indices_below(std::span<const int64_t> values, std::size_t bound,
                                  const std::string& what) {
    for (const int64_t v : values) {
        if (v < 0 || static_cast<uint64_t>(v) >= bound) {
            throw ValueError(what + " holds " + std::to_string(v) + ", outside [0, " +
                             std::to_string(bound) + ")");
        }
    }
}

}  // namespace tamblewick::engine
