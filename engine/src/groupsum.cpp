/*
 * Sums matrix rows by group code, or counts the codes when no values are given, into one packed
 * array with a row per group. Negative codes are skipped; a code at or above n_groups is rejected
 * before the sums are allocated.
 */
#include "tamblewick/groupsum.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "tamblewick/errors.hpp"
#include "tamblewick/shape_checks.hpp"

namespace tamblewick::engine {

std::vector<double> group_sums(std::span<const int64_t> codes,
                               std::optional<MatrixRef<double>> values, int64_t n_groups) {
    require(n_groups >= 0, "n_groups must not be negative");
    const std::size_t n = codes.size();
    const std::size_t k = values ? static_cast<std::size_t>(values->cols()) : 1;
    if (values) {
        require(static_cast<std::size_t>(values->rows()) == n,
                "values must have one row per code, got " + std::to_string(values->rows()) +
                    " rows for " + std::to_string(n) + " codes");
    }
    // One pass for the range check, with the message built only on failure.
    const auto too_large =
        std::find_if(codes.begin(), codes.end(), [n_groups](int64_t c) { return c >= n_groups; });
    if (too_large != codes.end()) {
        throw ValueError("code " + std::to_string(*too_large) + " is not below n_groups (" +
                         std::to_string(n_groups) + ")");
    }
    std::vector<double> sums(
        checked_product(checked_count(n_groups, "n_groups"), k, "n_groups * columns"), 0.0);
    if (!values) {
        // Here k is 1, so the code itself is the index of its count.
        for (const int64_t c : codes) {
            if (c >= 0) sums[static_cast<std::size_t>(c)] += 1.0;
        }
        return sums;
    }
    const double* v = values->data();
    // Input rows lie outerStride apart, which may exceed k, while rows of sums are packed at k.
    const auto stride = static_cast<std::size_t>(values->outerStride());
    for (std::size_t r = 0; r < n; ++r) {
        const int64_t c = codes[r];
        if (c < 0) continue;
        // Codes {1, -1, 1} with rows {1, 2}, {3, 4}, {5, 6} and two groups give {0, 0, 6, 8}.
        double* out = sums.data() + static_cast<std::size_t>(c) * k;
        const double* row = v + r * stride;
        for (std::size_t j = 0; j < k; ++j) out[j] += row[j];
    }
    return sums;
}

}  // namespace tamblewick::engine
