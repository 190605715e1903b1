// A direct reading of an HDF5 file's object headers, for the check of files from
// elsewhere: every object reachable by hard links from the root group, and of each the
// scalar fixed-width text attributes that a reader which unpickles text ending in "."
// would unpickle. The HDF5 library decodes, sorts and copies every attribute of an object
// whenever one of them is asked for; the messages themselves lie in the headers, so a
// plain walk of the bytes costs a small part of that.
#pragma once

#include <cstdint>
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

// The attributes worth a closer look in the HDF5 file held in `file`: scalar fixed-width
// texts of at least 4 bytes whose value ends with "." (other than "0."), and "PSEUDOATOM"
// attributes of value "object"; objects in depth-first order, children by name, and the
// attributes of an object by name. std::nullopt when the file holds anything this reading
// does not take apart (offsets or lengths other than 8 bytes, dense or shared attribute
// storage, groups that keep their links in link messages, unknown versions, addresses
// outside the file, a header whose message count does not add up): the caller then walks
// the file with the library.
std::optional<std::vector<Hdf5TextAttribute>> hdf5_text_attributes(
    std::span<const unsigned char> file);

}  // namespace tamblewick::engine
