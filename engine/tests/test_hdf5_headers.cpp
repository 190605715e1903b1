#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/hdf5_headers.hpp"

using namespace tamblewick::engine;

namespace {

constexpr uint64_t kUndefined = ~uint64_t{0};

// A file laid out by hand: a version 0 superblock with 8-byte offsets and lengths, and
// version 1 object headers appended after it.
struct File {
    std::vector<unsigned char> bytes;

    explicit File(uint64_t root = 96) {
        const std::string signature("\x89HDF\r\n\x1a\n", 8);
        bytes.assign(96, 0);
        std::copy(signature.begin(), signature.end(), bytes.begin());
        bytes[13] = bytes[14] = 8;
        put(24, 0);           // base address
        put(32, kUndefined);  // free space
        put(48, kUndefined);  // driver block
        put(64, root);        // the root's symbol table entry: its header address
    }

    void put(uint64_t at, uint64_t value, int width = 8) {
        if (bytes.size() < at + width) bytes.resize(at + width, 0);
        for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> 8 * i);
    }
    void append(const std::vector<unsigned char>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    // Sets the stored end-of-file address to the file's end, as the library writes it.
    std::vector<unsigned char> done() {
        put(40, bytes.size());
        return bytes;
    }
};

std::vector<unsigned char> message(unsigned type, std::vector<unsigned char> body) {
    body.resize((body.size() + 7) & ~std::size_t{7}, 0);  // sizes are multiples of 8
    std::vector<unsigned char> m(8 + body.size(), 0);
    m[0] = static_cast<unsigned char>(type);
    m[2] = static_cast<unsigned char>(body.size());
    m[3] = static_cast<unsigned char>(body.size() >> 8);
    std::copy(body.begin(), body.end(), m.begin() + 8);
    return m;
}

std::vector<unsigned char> le(uint64_t value, int width = 8) {
    std::vector<unsigned char> out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> 8 * i));
    return out;
}

std::vector<unsigned char> continuation(uint64_t at, uint64_t length) {
    auto body = le(at);
    const auto size = le(length);
    body.insert(body.end(), size.begin(), size.end());
    return message(0x10, body);
}

// A version 1 attribute message holding a scalar fixed-width text.
std::vector<unsigned char> text_attribute(const std::string& name, const std::string& value) {
    std::vector<unsigned char> body{1, 0};
    for (const auto& v : {le(name.size() + 1, 2), le(8, 2), le(8, 2)}) {
        body.insert(body.end(), v.begin(), v.end());
    }
    body.insert(body.end(), name.begin(), name.end());
    body.resize(8 + ((name.size() + 1 + 7) & ~std::size_t{7}), 0);
    const std::vector<unsigned char> type{0x13, 0, 0, 0};
    body.insert(body.end(), type.begin(), type.end());
    const auto width = le(value.size(), 4);
    body.insert(body.end(), width.begin(), width.end());
    const std::vector<unsigned char> scalar{1, 0, 0, 0, 0, 0, 0, 0};
    body.insert(body.end(), scalar.begin(), scalar.end());
    body.insert(body.end(), value.begin(), value.end());
    return message(0x0C, body);
}

// A version 1 object header whose first chunk holds `messages` and which declares `count`
// messages in all.
std::vector<unsigned char> header(const std::vector<std::vector<unsigned char>>& messages,
                                  uint64_t count) {
    std::vector<unsigned char> chunk;
    for (const auto& m : messages) chunk.insert(chunk.end(), m.begin(), m.end());
    std::vector<unsigned char> h{1, 0};
    for (const auto& v : {le(count, 2), le(1, 4), le(chunk.size(), 4), le(0, 4)}) {
        h.insert(h.end(), v.begin(), v.end());
    }
    h.insert(h.end(), chunk.begin(), chunk.end());
    return h;
}

const std::string kPickle = "cos\nsystem\n(S'x'\ntR.";

}  // namespace

TEST(Hdf5Headers, WhatIsNoPlainHdf5FileIsLeftToTheLibrary) {
    const std::string signature("\x89HDF\r\n\x1a\n", 8);
    File beyond(1u << 20);
    File unknown;
    unknown.append(std::vector<unsigned char>(16, 0xff));
    const std::vector<std::vector<unsigned char>> files{
        {},
        {'n', 'o', 't', ' ', 'H', 'D', 'F', '5'},
        {signature.begin(), signature.end()},  // a signature and nothing more
        beyond.done(),                         // a root header beyond the end
        unknown.done(),                        // a root header of unknown version
    };
    for (const auto& file : files) EXPECT_FALSE(hdf5_text_attributes(file).has_value());
}

TEST(Hdf5Headers, AttributesOfAPlainHeaderAreReported) {
    File file;
    file.append(header({text_attribute("note", kPickle), text_attribute("title", "plain.")}, 2));
    const auto found = hdf5_text_attributes(file.done());
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].node, "/");
    EXPECT_EQ((*found)[0].name, "note");
    EXPECT_EQ((*found)[0].value, kPickle);
}

// The library reads every attribute of an object each time it opens it: an object with
// more than the caller allows is refused by name, whatever else the file holds.
TEST(Hdf5Headers, AnObjectWithMoreAttributesThanAllowedIsRefusedByName) {
    File file;
    file.append(header({text_attribute("a", "plain text"), text_attribute("b", "plain text"),
                        text_attribute("c", "plain text")},
                       3));
    const auto bytes = file.done();
    EXPECT_TRUE(hdf5_text_attributes(bytes, 3).has_value());
    try {
        hdf5_text_attributes(bytes, 2);
        ADD_FAILURE() << "not refused";
    } catch (const ValueError& refused) {
        EXPECT_NE(std::string(refused.what()).find("the node '/' holds 3 attributes"),
                  std::string::npos);
    }
}

// The library takes the superblock's own position as the base of all addresses, reads
// nothing at or past the stored end of file, and reads the rest otherwise when a driver
// block is named or the superblock's copy of the root's table differs from the root's:
// where the file's fields say otherwise, the library walks the file.
TEST(Hdf5Headers, SuperblockFieldsTheLibraryDerivesItselfMustAgreeWithTheStoredOnes) {
    File plain;
    plain.append(header({text_attribute("note", kPickle)}, 1));
    const auto good = plain.done();
    ASSERT_TRUE(hdf5_text_attributes(good).has_value());

    const auto edited = [](std::vector<unsigned char> bytes,
                           std::vector<std::pair<uint64_t, uint64_t>> fields, int width = 8) {
        File file;
        file.bytes = std::move(bytes);
        for (const auto& [at, value] : fields) file.put(at, value, width);
        return file.bytes;
    };
    // A stored base pointing at a clean copy appended behind the file, with the end of
    // file moved along as the library moves it.
    const uint64_t copy_at = 4096;
    auto decoy = good;
    decoy.resize(copy_at, 0);
    File clean;
    clean.append(header({text_attribute("title", "plain text")}, 1));
    const auto copy = clean.done();
    decoy.insert(decoy.end(), copy.begin(), copy.end());

    const std::vector<std::vector<unsigned char>> files{
        edited(decoy, {{24, copy_at}, {40, copy_at + good.size()}}),
        edited(good, {{40, good.size() - 8}}),  // an end of file inside the root's header
        edited(good, {{40, good.size() + 8}}),  // an end of file past the file's end
        edited(good, {{48, 200}}),              // a driver block
        // The root's entry caches a symbol table the root's header lacks.
        edited(edited(good, {{72, 1}}, 4), {{80, 500}, {88, 600}}),
    };
    for (const auto& file : files) EXPECT_FALSE(hdf5_text_attributes(file).has_value());
}

TEST(Hdf5Headers, ASuperblockAfterAUserBlockIsTheBaseOfAllAddresses) {
    File file(96);
    file.append(header({text_attribute("note", kPickle)}, 1));
    auto bytes = file.done();
    std::vector<unsigned char> shifted(512, 0);
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    File edit;
    edit.bytes = shifted;
    edit.put(512 + 24, 512);
    edit.put(512 + 40, shifted.size());
    const auto found = hdf5_text_attributes(edit.bytes);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].value, kPickle);
}

// k continuation messages pointing into one run of n empty messages would have the walk
// read the run k times: such a file is refused, and quickly.
TEST(Hdf5Headers, OverlappingContinuationChunksAreRefused) {
    const uint64_t k = 20000, n = 40000;
    File file;
    const uint64_t root_size = 16 + 24;
    const uint64_t chunk = 96 + root_size, run = chunk + 24 * k;
    file.append(header({continuation(chunk, 24 * k)}, 1));
    for (uint64_t i = 0; i < k; ++i) file.append(continuation(run + 8 * i, 8 * (n - i)));
    file.append(std::vector<unsigned char>(8 * n, 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(hdf5_text_attributes(file.done()), ValueError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Hdf5Headers, AContinuationIntoItsOwnChunkIsRefused) {
    File file;
    const uint64_t chunk = 96 + 16 + 24;
    file.append(header({continuation(chunk, 24)}, 1));
    file.append(continuation(chunk, 24));
    EXPECT_THROW(hdf5_text_attributes(file.done()), ValueError);
}

TEST(Hdf5Headers, ManyContinuationChunksThatLieApartAreRead) {
    const uint64_t k = 2000;
    File file;
    const uint64_t chunk = 96 + 16 + 24, run = chunk + 24 * k;
    file.append(header({continuation(chunk, 24 * k)}, 1 + k + k + 1));
    for (uint64_t i = 0; i < k; ++i) file.append(continuation(run + 8 * i, 8));
    file.append(std::vector<unsigned char>(8 * k, 0));
    // The last chunk holds an empty message and, behind the run, an attribute.
    const auto attribute = text_attribute("note", kPickle);
    file.append(attribute);
    file.put(chunk + 24 * (k - 1) + 16, 8 + attribute.size());
    const auto found = hdf5_text_attributes(file.done());
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].name, "note");
}
