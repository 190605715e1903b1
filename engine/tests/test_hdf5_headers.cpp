#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamblewick/hdf5_headers.hpp"

using namespace tamblewick::engine;

namespace {

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A version 0 superblock with 8-byte offsets and lengths whose root object header lies at
// `root`, followed by `tail`.
std::vector<unsigned char> superblock(uint64_t root, const std::string& tail = "") {
    std::vector<unsigned char> file = bytes(std::string("\x89HDF\r\n\x1a\n", 8));
    file.resize(96, 0);
    file[13] = file[14] = 8;
    for (int i = 0; i < 8; ++i) file[64 + i] = static_cast<unsigned char>(root >> (8 * i));
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

}  // namespace

TEST(Hdf5Headers, WhatIsNoPlainHdf5FileIsLeftToTheLibrary) {
    const std::vector<std::vector<unsigned char>> files{
        {},
        bytes("not an HDF5 file at all"),
        bytes(std::string("\x89HDF\r\n\x1a\n", 8)),  // a signature and nothing more
        superblock(1u << 20),                        // a root header beyond the end
        superblock(96, std::string(16, '\xff')),     // a root header of unknown version
    };
    for (const auto& file : files) EXPECT_FALSE(hdf5_text_attributes(file).has_value());
}

TEST(Hdf5Headers, OffsetsOtherThanEightBytesAreLeftToTheLibrary) {
    auto file = superblock(96);
    file[13] = 4;
    EXPECT_FALSE(hdf5_text_attributes(file).has_value());
}

TEST(Hdf5Headers, AnEmptyVersionOneHeaderHasNothingToReport) {
    // Version 1, no messages, reference count 1, no message bytes, padding to 16 bytes.
    std::string header(16, '\0');
    header[0] = 1;
    header[4] = 1;
    const auto found = hdf5_text_attributes(superblock(96, header));
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
}
