/*
 * Checks the row-key code from the bottom up: first the digest, then the text written for a
 * double, then the keys that combine the two. The key test rebuilds its expected digests by
 * calling md5_hex on row texts written by hand, so it means something only while the digest and
 * text tests hold. The final test runs the same matrix on one and on four threads and demands
 * equal output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tamblewick/rowkeys.hpp"

using namespace tamblewick::engine;

TEST(Md5, Rfc1321TestSuite) {
    const std::vector<std::pair<std::string, std::string>> suite{
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite) EXPECT_EQ(md5_hex(text), digest) << '"' << text << '"';
}

TEST(Md5, PaddingBoundaries) {
    // 55 bytes fit one final block with the length; 56 to 63 need a second one; 64 is a
    // full block followed by a padding block.
    EXPECT_EQ(md5_hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    // MD5 appends one marker byte and an 8-byte length, so 55 + 1 + 8 = 64 fills a block exactly
    // while 56 + 1 + 8 = 65 spills into the next.
    EXPECT_EQ(md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(md5_hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

std::string repr(double v) {
    std::string out;
    append_repr(v, out);
    return out;
}

TEST(Repr, WritesValuesAsTheInterpreterDoes) {
    // The form changes at both ends of the range: 9999999999999998.0 stays positional and 1e16
    // turns into 1e+16, 0.0001 stays and 0.00001 turns into 1e-05. Comparing texts rather than
    // values also tells -0.0 from 0.0 and lets the NaN case be checked with plain equality.
    const std::vector<std::pair<double, std::string>> cases{
        {2.0, "2.0"},
        {-1.0, "-1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {12345678901234568.0, "1.2345678901234568e+16"},
        {-9223372036854775808.0, "-9.223372036854776e+18"},
        {1e22, "1e+22"},
        {0.1, "0.1"},
        {5.7, "5.7"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-300, "1.5e-300"},
        {1e308, "1e+308"},
        {1234567890123456.7, "1234567890123456.8"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(repr(value), text);
}

TEST(FloatRowKeys, JoinsValueTextsBySeparator) {
    RowMatrix<double> x(3, 2);
    x << -1.0, 5.0, 2.0, 5.0, 1e16, 0.0;
    const auto keys = float_row_keys(MatrixRef<double>(x), "|", 2);
    // Keys come back as one flat run of characters with no separator or terminator: 3 rows x 32
    // hex digits = 96.
    ASSERT_EQ(keys.size(), 96u);
    std::string all;
    for (const uint32_t c : keys) all += static_cast<char>(c);
    EXPECT_EQ(all.substr(0, 32), md5_hex("-1.0|5.0"));
    EXPECT_EQ(all.substr(32, 32), md5_hex("2.0|5.0"));
    EXPECT_EQ(all.substr(64, 32), md5_hex("1e+16|0.0"));
    EXPECT_TRUE(float_row_keys(MatrixRef<double>(RowMatrix<double>(0, 3)), "|").empty());
}

TEST(FloatRowKeys, SameKeysForEveryThreadCount) {
    RowMatrix<double> x(5000, 3);
    // Column j is scaled by 2^j, so x(1, 2) = (7 - 2) x 4 = 20. Column 0 holds 7i and differs in
    // every row, so rows written to the wrong place would change the result.
    for (Eigen::Index i = 0; i < x.rows(); ++i)
        for (Eigen::Index j = 0; j < x.cols(); ++j) x(i, j) = std::ldexp(double(i * 7 - j), int(j));
    EXPECT_EQ(float_row_keys(MatrixRef<double>(x), ", ", 1),
              float_row_keys(MatrixRef<double>(x), ", ", 4));
}
