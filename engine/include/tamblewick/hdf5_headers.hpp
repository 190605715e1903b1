// A direct reading of an HDF5 file's object headers, for the check of files from
// elsewhere: every object reachable by hard links from the root group, and of each the
// scalar text attributes (fixed-width or variable-length, of either character set) that
// a reader which unpickles text ending in "." would unpickle. The HDF5 library decodes, sorts and copies every attribute of an object
// whenever one of them is asked for; the messages themselves lie in the headers, so a
// plain walk of the bytes costs a small part of that.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamblewick::engine {

struct Hdf5TextAttribute {
    std::string node;   // the object's path: "/" for the root, else "/a/b"
    std::string name;   // the attribute's name
    std::string value;  // its stored text, without trailing NUL bytes
};

// The attributes worth a closer look in the HDF5 file held in `file`: scalar texts of at
// least 4 bytes (fixed-width ones without their trailing NUL bytes, variable-length ones
// up to their first NUL byte) whose value ends with "." (other than "0."), and
// "PSEUDOATOM" attributes of value "object"; objects in depth-first order, children by
// name, and the attributes of an object by name. Addresses are read as the HDF5 library reads them:
// from the superblock's own position, and only up to the end-of-file address it stores.
// std::nullopt when the file holds anything this reading does not take apart or that the
// library would read otherwise (offsets or lengths other than 8 bytes, a stored base
// address other than the superblock's position, an end-of-file address past the file's
// end, a driver block or superblock extension, a root group table in the superblock that
// differs from the root's header, dense or shared attribute storage, groups that keep
// their links in link messages, unknown versions, addresses outside the file, a header
// whose message count does not add up): the caller then walks the file with the library.
// Throws ValueError (kOvergrownHeaders) when reading the headers would take more than
// twice the file's size: overlapping or repeated continuation chunks, which would make the
// walk, and the library's own, quadratic in the file's size; no such file is walked.
// Throws ValueError naming the object, too, when an object the walk reaches holds more
// than `max_attributes` attribute messages (the file is then refused whatever else it
// holds), and naming the group when its B-tree of links reaches one of its nodes twice
// (the HDF5 library follows such a tree until its stack overflows).
extern const char* const kOvergrownHeaders;

std::optional<std::vector<Hdf5TextAttribute>> hdf5_text_attributes(
    std::span<const unsigned char> file,
    uint64_t max_attributes = std::numeric_limits<uint64_t>::max());

}  // namespace tamblewick::engine
