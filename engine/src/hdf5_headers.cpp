#include "tamblewick/hdf5_headers.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tamblewick::engine {

namespace {

// Thrown inside the walk for anything it does not take apart; the walk then gives up.
struct NotPlain {};

constexpr uint64_t kUndefined = ~uint64_t{0};
constexpr unsigned kNilMessage = 0x0000, kLinkMessage = 0x0006, kAttributeMessage = 0x000C,
                   kContinuationMessage = 0x0010, kSymbolTableMessage = 0x0011,
                   kLinkInfoMessage = 0x0002, kAttributeInfoMessage = 0x0015;
constexpr unsigned kSharedMessageFlag = 0x02;
constexpr unsigned kStringClass = 3;
// The shortest text whose unpickling can import anything (the caller's rule).
constexpr std::size_t kShortestRisk = 4;
// Deeper nesting than this is no file a writer of ours or pandas makes.
constexpr int kMaxDepth = 256;

class Reader {
  public:
    explicit Reader(std::span<const unsigned char> file) : file_(file) {}

    void need(uint64_t at, uint64_t n) const {
        if (at > file_.size() || n > file_.size() - at) throw NotPlain{};
    }
    unsigned u8(uint64_t at) const {
        need(at, 1);
        return file_[at];
    }
    uint64_t le(uint64_t at, unsigned width) const {
        need(at, width);
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v |= uint64_t{file_[at + i]} << (8 * i);
        return v;
    }
    bool has(uint64_t at, const char* tag, std::size_t n) const {
        need(at, n);
        return std::memcmp(file_.data() + at, tag, n) == 0;
    }
    std::string text(uint64_t at, uint64_t n) const {
        need(at, n);
        return {reinterpret_cast<const char*>(file_.data() + at), static_cast<std::size_t>(n)};
    }
    // A NUL-terminated text at `at`, not reaching past `end`.
    std::string c_text(uint64_t at, uint64_t end) const {
        if (end <= at) throw NotPlain{};
        need(at, end - at);
        const auto* begin = file_.data() + at;
        const auto* stop = std::find(begin, file_.data() + end, '\0');
        if (stop == file_.data() + end) throw NotPlain{};
        return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(stop - begin)};
    }

  private:
    std::span<const unsigned char> file_;
};

struct Attribute {
    std::string name;
    std::optional<std::string> value;  // set for scalar fixed-width texts of kShortestRisk+
};

struct Header {
    std::vector<Attribute> attributes;
    bool group = false;
    uint64_t btree = kUndefined, heap = kUndefined;
};

uint64_t padded(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

std::string without_trailing_nuls(std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

Attribute read_attribute(const Reader& r, uint64_t at, uint64_t end) {
    const unsigned version = r.u8(at);
    const uint64_t name_size = r.le(at + 2, 2), type_size = r.le(at + 4, 2),
                   space_size = r.le(at + 6, 2);
    uint64_t name_at = 0, type_at = 0, space_at = 0, value_at = 0;
    if (version == 1) {
        name_at = at + 8;
        type_at = name_at + padded(name_size);
        space_at = type_at + padded(type_size);
        value_at = space_at + padded(space_size);
    } else if (version == 2 || version == 3) {
        if (r.u8(at + 1) & 0x03) throw NotPlain{};  // a shared datatype or dataspace
        name_at = at + (version == 3 ? 9 : 8);
        type_at = name_at + name_size;
        space_at = type_at + type_size;
        value_at = space_at + space_size;
    } else {
        throw NotPlain{};
    }
    if (value_at > end || name_size == 0) throw NotPlain{};
    Attribute attribute;
    attribute.name = r.c_text(name_at, name_at + name_size);
    if ((r.u8(type_at) & 0x0F) != kStringClass) return attribute;
    const uint64_t width = r.le(type_at + 4, 4);
    const unsigned space_version = r.u8(space_at), rank = r.u8(space_at + 1);
    bool scalar = false;
    if (space_version == 1) {
        scalar = rank == 0;
    } else if (space_version == 2) {
        scalar = r.u8(space_at + 3) == 0;
    } else {
        throw NotPlain{};
    }
    if (!scalar || width < kShortestRisk) return attribute;
    if (width > end - value_at) throw NotPlain{};
    attribute.value = without_trailing_nuls(r.text(value_at, width));
    return attribute;
}

Header read_header(const Reader& r, uint64_t base, uint64_t address) {
    const uint64_t at = base + address;
    struct Chunk {
        uint64_t begin, end;
    };
    std::vector<Chunk> chunks;
    unsigned message_header = 0;
    bool version2 = false;
    uint64_t expected_messages = 0;
    if (r.has(at, "OHDR", 4)) {
        if (r.u8(at + 4) != 2) throw NotPlain{};
        const unsigned flags = r.u8(at + 5);
        uint64_t p = at + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        const unsigned width = 1u << (flags & 0x03);
        const uint64_t size = r.le(p, width);
        p += width;
        chunks.push_back({p, p + size});
        message_header = (flags & 0x04) ? 6 : 4;
        version2 = true;
    } else if (r.u8(at) == 1) {
        expected_messages = r.le(at + 2, 2);
        const uint64_t size = r.le(at + 8, 4);
        chunks.push_back({at + 16, at + 16 + size});
        message_header = 8;
    } else {
        throw NotPlain{};
    }
    Header header;
    std::unordered_set<uint64_t> continued;
    uint64_t messages = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const Chunk chunk = chunks[c];
        if (chunk.begin > chunk.end) throw NotPlain{};
        r.need(chunk.begin, chunk.end - chunk.begin);
        uint64_t p = chunk.begin;
        while (chunk.end - p >= message_header) {
            unsigned type = 0, flags = 0;
            uint64_t size = 0;
            if (version2) {
                type = r.u8(p);
                size = r.le(p + 1, 2);
                flags = r.u8(p + 3);
            } else {
                type = static_cast<unsigned>(r.le(p, 2));
                size = r.le(p + 2, 2);
                flags = r.u8(p + 4);
            }
            const uint64_t body = p + message_header;
            if (size > chunk.end - body) throw NotPlain{};
            p = body + size;
            ++messages;
            if (type != kNilMessage && (flags & kSharedMessageFlag)) throw NotPlain{};
            switch (type) {
                case kAttributeMessage:
                    header.attributes.push_back(read_attribute(r, body, p));
                    break;
                case kContinuationMessage: {
                    const uint64_t offset = r.le(body, 8), length = r.le(body + 8, 8);
                    if (!continued.insert(offset).second) throw NotPlain{};
                    const uint64_t where = base + offset;
                    if (version2) {
                        if (length < 8 || !r.has(where, "OCHK", 4)) throw NotPlain{};
                        chunks.push_back({where + 4, where + length - 4});
                    } else {
                        chunks.push_back({where, where + length});
                    }
                    break;
                }
                case kSymbolTableMessage:
                    header.group = true;
                    header.btree = r.le(body, 8);
                    header.heap = r.le(body + 8, 8);
                    break;
                case kAttributeInfoMessage: {
                    const uint64_t heap_at = body + 2 + ((r.u8(body + 1) & 0x01) ? 2 : 0);
                    if (r.le(heap_at, 8) != kUndefined) throw NotPlain{};  // dense storage
                    break;
                }
                case kLinkMessage:
                case kLinkInfoMessage:
                    // Links kept in the header or in dense storage: the library walks those.
                    throw NotPlain{};
                default:
                    break;
            }
        }
    }
    if (!version2 && messages != expected_messages) throw NotPlain{};
    return header;
}

struct Link {
    std::string name;
    uint64_t address;
};

// The hard links of a group kept in a symbol table: its B-tree's leaves list symbol
// nodes, whose entries name their object by an offset into the group's local heap.
void read_symbol_table(const Reader& r, uint64_t base, uint64_t node, uint64_t heap_data,
                       uint64_t heap_end, std::vector<Link>& links,
                       std::unordered_set<uint64_t>& seen, int depth) {
    if (depth > kMaxDepth || !seen.insert(node).second) throw NotPlain{};
    const uint64_t at = base + node;
    if (!r.has(at, "TREE", 4) || r.u8(at + 4) != 0) throw NotPlain{};
    const unsigned level = r.u8(at + 5);
    const uint64_t entries = r.le(at + 6, 2);
    // Keys and children alternate after the two sibling addresses: key, child, ..., key.
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t child = r.le(at + 24 + 8 + 16 * i, 8);
        if (level > 0) {
            read_symbol_table(r, base, child, heap_data, heap_end, links, seen, depth + 1);
            continue;
        }
        const uint64_t snod = base + child;
        if (!r.has(snod, "SNOD", 4) || r.u8(snod + 4) != 1) throw NotPlain{};
        const uint64_t symbols = r.le(snod + 6, 2);
        for (uint64_t s = 0; s < symbols; ++s) {
            const uint64_t entry = snod + 8 + 40 * s;
            const uint64_t name_offset = r.le(entry, 8), address = r.le(entry + 8, 8);
            const uint64_t cache_type = r.le(entry + 16, 4);
            if (cache_type == 2) continue;  // a soft link: no object of its own
            if (cache_type > 2 || name_offset >= heap_end - heap_data) throw NotPlain{};
            links.push_back({r.c_text(heap_data + name_offset, heap_end), address});
        }
    }
}

std::vector<Link> group_links(const Reader& r, uint64_t base, const Header& header) {
    const uint64_t heap = base + header.heap;
    if (!r.has(heap, "HEAP", 4) || r.u8(heap + 4) != 0) throw NotPlain{};
    const uint64_t size = r.le(heap + 8, 8), data = base + r.le(heap + 24, 8);
    r.need(data, size);
    std::vector<Link> links;
    std::unordered_set<uint64_t> seen;
    read_symbol_table(r, base, header.btree, data, data + size, links, seen, 0);
    std::sort(links.begin(), links.end(),
              [](const Link& a, const Link& b) { return a.name < b.name; });
    return links;
}

class Walk {
  public:
    Walk(const Reader& r, uint64_t base) : r_(r), base_(base) {}

    void object(uint64_t address, const std::string& node, int depth) {
        if (depth > kMaxDepth) throw NotPlain{};
        Header header = read_header(r_, base_, address);
        std::sort(header.attributes.begin(), header.attributes.end(),
                  [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
        for (const auto& attribute : header.attributes) {
            if (!attribute.value) continue;
            const std::string& value = *attribute.value;
            const bool pickle_like = !value.empty() && value.back() == '.' && value != "0.";
            const bool object_atom = attribute.name == "PSEUDOATOM" && value == "object";
            if (pickle_like || object_atom) found.push_back({node, attribute.name, value});
        }
        if (!header.group) return;
        for (const auto& link : group_links(r_, base_, header)) {
            // An object linked twice is walked once, under the first of its names.
            if (!visited_.insert(link.address).second) continue;
            object(link.address, node == "/" ? "/" + link.name : node + "/" + link.name, depth + 1);
        }
    }

    void enter(uint64_t address) { visited_.insert(address); }

    std::vector<Hdf5TextAttribute> found;

  private:
    const Reader& r_;
    uint64_t base_;
    std::unordered_set<uint64_t> visited_;
};

constexpr std::string_view kSignature = "\x89HDF\r\n\x1a\n";

}  // namespace

std::optional<std::vector<Hdf5TextAttribute>> hdf5_text_attributes(
    std::span<const unsigned char> file) {
    const Reader r(file);
    try {
        // The superblock lies at 0 or, after a user block, at 512, 1024, 2048, ...
        uint64_t sb = 0;
        while (!r.has(sb, kSignature.data(), kSignature.size())) sb = sb == 0 ? 512 : 2 * sb;
        const unsigned version = r.u8(sb + 8);
        unsigned offsets = 0, lengths = 0;
        uint64_t base = 0, root = 0;
        if (version == 0 || version == 1) {
            offsets = r.u8(sb + 13);
            lengths = r.u8(sb + 14);
            const uint64_t fields = sb + (version == 0 ? 24 : 28);
            base = r.le(fields, 8);
            // Base, free space, end of file, driver block, then the root's symbol entry.
            root = r.le(fields + 32 + 8, 8);
        } else if (version == 2 || version == 3) {
            offsets = r.u8(sb + 9);
            lengths = r.u8(sb + 10);
            base = r.le(sb + 12, 8);
            root = r.le(sb + 12 + 24, 8);
        } else {
            return std::nullopt;
        }
        if (offsets != 8 || lengths != 8) return std::nullopt;
        Walk walk(r, base);
        walk.enter(root);
        walk.object(root, "/", 0);
        return std::move(walk.found);
    } catch (const NotPlain&) {
        return std::nullopt;
    }
}

}  // namespace tamblewick::engine
