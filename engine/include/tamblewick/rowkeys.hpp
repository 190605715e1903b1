// Row keys: the MD5 digest of a row's text, where the text of a float64 row is the
// interpreter's text of each value (its `repr`: shortest round-trip digits, fixed notation
// from 1e-4 up to below 1e16, exponent notation outside) joined by a separator. Consumers
// outside the library recompute the keys from their own rows, so the text and the digest
// must match the interpreter's byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

// The 16-byte MD5 digest (RFC 1321) of `data`.
std::array<unsigned char, 16> md5(std::span<const unsigned char> data);

// The digest as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view text);

// Longest text format_repr writes: sign, 17 digits, point, exponent ("e-308").
inline constexpr std::size_t kReprMaxChars = 32;

// Appends the interpreter's `repr` of v to `out` ("2.0", "-1.0", "1e+16", "0.1", "nan",
// "inf", "-inf", "-0.0").
void append_repr(double v, std::string& out);

// One key per row of x: row r's 32 hex digits, one code point each, at [32 r, 32 r + 32)
// of the result (the layout of a fixed-width UTF-32 text array, so that the caller needs
// no conversion). The
// text of a row is the repr of each value in column order joined by `separator` (UTF-8
// bytes, hashed as given). Rows are split into fixed blocks over up to n_threads threads
// (0 = as many as allowed); the keys do not depend on the thread count.
std::vector<uint32_t> float_row_keys(MatrixRef<double> x, std::string_view separator,
                                     int n_threads = 1);

}  // namespace tamblewick::engine
