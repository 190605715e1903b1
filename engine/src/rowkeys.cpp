/*
 * Turns rows of doubles into 32-character hexadecimal MD5 keys. float_row_keys prints each value
 * of a row with append_repr, joins the texts with a separator, hashes the joined bytes and stores
 * every hex digit as one uint32. The keys depend on the exact text, so a change to number
 * formatting, separator or byte order changes them. md5 and md5_hex offer the same hash for raw
 * bytes and for text. Each message needs a fresh Md5State, because digest updates the state and
 * does not reset it.
 */
#include "tamblewick/rowkeys.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "tamblewick/errors.hpp"
#include "tamblewick/shape_checks.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::engine {

namespace {

// floor(|sin(i + 1)| * 2^32), the additive constants of the 64 steps.
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left rotations of each step: four per round, repeated four times.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// c must lie in 1..31: with c = 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The entries of kShift run from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Builds the word from single bytes, so neither the byte order nor the alignment of the machine
// matters: bytes 01 02 00 00 give 0x00000201.
inline uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct Md5State {
    std::array<uint32_t, 4> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

    // Mixes 64 bytes at p into h. Blocks must come in message order, since each one starts from
    // the h that the previous one left.
    void block(const unsigned char* p) {
        uint32_t m[16];
        for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Each round reads all 16 words in an order of its own; here steps 16, 17 and 18
                // take words 1, 6 and 11.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // This must use the old a, before the registers move along below. The sums wrap modulo
            // 2^32.
            f += a + kSine[i] + m[g];
            a = d;
            d = c;
            c = b;
            // Step 21 is in the second round (21 / 16 = 1) at place 1, so it rotates by kShift[5]
            // = 9.
            b += rotl(f, kShift[(i / 16) * 4 + i % 4]);
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }

    // The whole message at once: its full blocks, then the padding (0x80, zeros, the bit
    // length as 64 bits little-endian) in one or two final blocks.
    std::array<unsigned char, 16> digest(const unsigned char* data, std::size_t n) {
        std::size_t full = n / 64;
        for (std::size_t i = 0; i < full; ++i) block(data + 64 * i);
        unsigned char tail[128] = {};
        const std::size_t rest = n - 64 * full;
        // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
        if (rest) std::memcpy(tail, data + 64 * full, rest);
        tail[rest] = 0x80;
        // The 0x80 byte and the length take 9 bytes: 55 leftover bytes just fit in one block, 56
        // need a second.
        const std::size_t tail_len = rest < 56 ? 64 : 128;
        const uint64_t bits = static_cast<uint64_t>(n) * 8;
        for (int i = 0; i < 8; ++i)
            tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
        block(tail);
        if (tail_len == 128) block(tail + 64);
        std::array<unsigned char, 16> out;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = static_cast<unsigned char>(h[i] >> (8 * j));
        return out;
    }
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly 32 characters and no terminator, the high half of each byte first: 0xa5 gives
// "a5". Char may be wider than a byte, which float_row_keys uses for its uint32 entries.
template <class Char>
void write_hex(const std::array<unsigned char, 16>& digest, Char* out) {
    for (std::size_t i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<Char>(kHex[digest[i] >> 4]);
        out[2 * i + 1] = static_cast<Char>(kHex[digest[i] & 0xf]);
    }
}

// Integral magnitudes below 1e16 print as their digits and ".0": every such double is
// an exact integer that fits int64, and no shorter round-trip form prints differently.
constexpr double kFixedLimit = 1e16;

}  // namespace

std::array<unsigned char, 16> md5(std::span<const unsigned char> data) {
    return Md5State{}.digest(data.data(), data.size());
}

std::string md5_hex(std::string_view text) {
    const auto digest =
        Md5State{}.digest(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string out(32, '0');
    write_hex(digest, out.data());
    return out;
}

// Appends without clearing out, so a whole row can be built in one string. All NaNs give the same
// text, while 0.0 and -0.0 give different ones.
void append_repr(double v, std::string& out) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[kReprMaxChars];
    if (v == std::trunc(v) && std::fabs(v) < kFixedLimit) {
        // Handled apart because the conversion to int64 would lose the sign of -0.0.
        if (v == 0) {
            out += std::signbit(v) ? "-0.0" : "0.0";
            return;
        }
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
        out.append(buf, r.ptr);
        out += ".0";
        return;
    }
    // Shortest round-trip digits, read back out of the scientific form d.ddde[+-]xx.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (r.ec != std::errc()) throw RuntimeError("a double could not be formatted");
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // The exponent mark ends the digits: 12.5 arrives as 1.25e+01 and leaves digits 125 and
    // exponent 1.
    const char* e =
        static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(r.ptr - p)));
    char digits[20];
    std::size_t n_digits = 0;
    for (const char* q = p; q < e; ++q)
        if (*q != '.') digits[n_digits++] = *q;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exponent);
    // The interpreter writes v as 0.d1d2... * 10^point and uses exponent notation when
    // point is below -3 or above 16.
    const int point = exponent + 1;
    // 0.0001 has point -3 and is written out; 0.00001 has point -4 and becomes 1e-05; 1e16 has
    // point 17 and becomes 1e+16.
    if (point < -3 || point > 16) {
        out += digits[0];
        if (n_digits > 1) {
            out += '.';
            out.append(digits + 1, n_digits - 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return;
    }
    // Digits 125 with point -1 give 0.0125; with point 2 the next branch gives 12.5.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, n_digits);
    } else if (static_cast<std::size_t>(point) < n_digits) {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, n_digits - static_cast<std::size_t>(point));
    } else {
        out.append(digits, n_digits);
        out.append(static_cast<std::size_t>(point) - n_digits, '0');
        out += ".0";
    }
}

std::vector<uint32_t> float_row_keys(MatrixRef<double> x, std::string_view separator,
                                     int n_threads) {
    const auto rows = x.rows();
    const auto cols = x.cols();
    // Row r owns the 32 entries from 32 * r on, so the parallel blocks write disjoint ranges and
    // need no lock.
    std::vector<uint32_t> keys(checked_product(static_cast<std::size_t>(rows), 32, "rows * 32"));
    const auto blocks = row_blocks(rows);
    parallel_for_blocks(blocks.count, n_threads, [&](std::size_t b) {
        std::string text;
        text.reserve(static_cast<std::size_t>(cols) * (kReprMaxChars + separator.size()));
        for (auto r = blocks.begin(b); r < blocks.end(b); ++r) {
            text.clear();
            for (Eigen::Index j = 0; j < cols; ++j) {
                if (j) text += separator;
                append_repr(x(r, j), text);
            }
            const auto digest =
                Md5State{}.digest(reinterpret_cast<const unsigned char*>(text.data()), text.size());
            write_hex(digest, keys.data() + 32 * static_cast<std::size_t>(r));
        }
    });
    return keys;
}

}  // namespace tamblewick::engine
