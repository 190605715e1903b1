#include "tamblewick/hdf5_headers.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tamblewick/errors.hpp"

namespace tamblewick::engine {

namespace {

// Thrown inside the walk for anything it does not take apart; the walk then leaves the
// part it was reading to the library.
struct NotPlain {};

// Thrown once the walk has read more than any file of this size can hold without its
// structures overlapping or repeating.
struct Overgrown {};

// Thrown when a group's B-tree reaches one of its nodes twice (a node that points back at
// itself or at an ancestor): the HDF5 library follows such a tree until its stack
// overflows, so the file is refused, never left to it.
struct CyclicTree {};

constexpr uint64_t kUndefined = ~uint64_t{0};
constexpr unsigned kNilMessage = 0x0000, kLinkMessage = 0x0006, kAttributeMessage = 0x000C,
                   kContinuationMessage = 0x0010, kSymbolTableMessage = 0x0011,
                   kLinkInfoMessage = 0x0002, kAttributeInfoMessage = 0x0015;
constexpr unsigned kSharedMessageFlag = 0x02;
constexpr unsigned kStringClass = 3, kVariableLengthClass = 9, kVariableLengthString = 1;
constexpr unsigned kCachedSymbolTable = 1;
// The shortest text whose unpickling can import anything (the caller's rule).
constexpr std::size_t kShortestRisk = 4;
// Deeper nesting than this is no file a writer of ours or pandas makes.
constexpr int kMaxDepth = 256;

// The bytes the HDF5 library can address: those from the superblock (the base of every
// address) up to the end-of-file address. Every structure the walk takes apart is charged
// to a budget: in a file the library writes, headers, tree nodes and names lie apart, so
// the walk reads each byte at most once, while overlapping continuation chunks (or tree
// nodes and names shared between objects) would make it read the same bytes again and
// again, quadratic in the file's size.
class Reader {
  public:
    explicit Reader(std::span<const unsigned char> space)
        : space_(space), budget_(2 * static_cast<uint64_t>(space.size()) + 4096) {}

    void need(uint64_t at, uint64_t n) const {
        if (at > space_.size() || n > space_.size() - at) throw NotPlain{};
    }
    void charge(uint64_t n) const {
        if (n > budget_ - spent_) throw Overgrown{};
        spent_ += n;
    }
    unsigned u8(uint64_t at) const {
        need(at, 1);
        return space_[at];
    }
    uint64_t le(uint64_t at, unsigned width) const {
        need(at, width);
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v |= uint64_t{space_[at + i]} << (8 * i);
        return v;
    }
    bool has(uint64_t at, const char* tag, std::size_t n) const {
        need(at, n);
        return std::memcmp(space_.data() + at, tag, n) == 0;
    }
    std::string text(uint64_t at, uint64_t n) const {
        need(at, n);
        return {reinterpret_cast<const char*>(space_.data() + at), static_cast<std::size_t>(n)};
    }
    // A NUL-terminated text at `at`, not reaching past `end`.
    std::string c_text(uint64_t at, uint64_t end) const {
        if (end <= at) throw NotPlain{};
        need(at, end - at);
        const auto* begin = space_.data() + at;
        const auto* stop = std::find(begin, space_.data() + end, '\0');
        if (stop == space_.data() + end) throw NotPlain{};
        return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(stop - begin)};
    }

    // The object `index` of the global heap collection at `collection`, as (position,
    // size): the values of variable-length texts lie there. A collection is taken apart
    // once, however many values lie in it.
    std::pair<uint64_t, uint64_t> heap_object(uint64_t collection, uint64_t index) const {
        auto found = heaps_.find(collection);
        if (found == heaps_.end()) {
            if (!has(collection, "GCOL", 4) || u8(collection + 4) != 1) throw NotPlain{};
            const uint64_t size = le(collection + 8, 8);
            if (size < 16) throw NotPlain{};
            need(collection, size);
            charge(size);
            std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> objects;
            const uint64_t end = collection + size;
            for (uint64_t p = collection + 16; end - p >= 16;) {
                const uint64_t id = le(p, 2), object_size = le(p + 8, 8);
                if (id == 0) break;  // the free space that ends the collection
                if (object_size > end - p - 16) throw NotPlain{};
                objects.emplace(id, std::make_pair(p + 16, object_size));
                const uint64_t step = 16 + ((object_size + 7) & ~uint64_t{7});
                if (step > end - p) break;
                p += step;
            }
            found = heaps_.emplace(collection, std::move(objects)).first;
        }
        const auto object = found->second.find(index);
        if (object == found->second.end()) throw NotPlain{};
        return object->second;
    }

  private:
    std::span<const unsigned char> space_;
    uint64_t budget_;
    mutable uint64_t spent_ = 0;
    mutable std::unordered_map<uint64_t,
                               std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>>
        heaps_;
};

struct Attribute {
    std::string name;
    std::optional<std::string> value;  // set for scalar fixed-width texts of kShortestRisk+
};

struct Header {
    std::vector<Attribute> attributes;
    uint64_t attribute_messages = 0;  // all of them, also those not taken apart
    bool plain = true;  // false when a message lies beyond what this reading takes apart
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
    const unsigned type_class = r.u8(type_at) & 0x0F;
    const unsigned space_version = r.u8(space_at), rank = r.u8(space_at + 1);
    bool scalar = false;
    if (space_version == 1) {
        scalar = rank == 0;
    } else if (space_version == 2) {
        scalar = r.u8(space_at + 3) == 0;
    } else {
        throw NotPlain{};
    }
    // PSEUDOATOM in another form than a scalar text may still make PyTables unpickle the
    // rows of its array (it compares it with "object" element by element): the library's
    // walk judges those.
    const bool variable_text =
        type_class == kVariableLengthClass && (r.u8(type_at + 1) & 0x0F) == kVariableLengthString;
    if (attribute.name == "PSEUDOATOM" && !scalar &&
        (type_class == kStringClass || variable_text)) {
        throw NotPlain{};
    }
    if (variable_text && scalar) {
        // PyTables reads a variable-length text as it reads a fixed one, up to its first
        // NUL byte: its value lies in a global heap, named by a length, the heap's
        // address and the object's number there.
        if (value_at > end || end - value_at < 16) throw NotPlain{};
        const uint64_t length = r.le(value_at, 4), collection = r.le(value_at + 4, 8),
                       index = r.le(value_at + 12, 4);
        if (length == 0 && collection == 0) return attribute;  // an empty text
        const auto [at_value, size] = r.heap_object(collection, index);
        if (size != length) throw NotPlain{};  // the HDF5 versions read it differently
        std::string value = r.text(at_value, size);
        value.resize(std::min(value.size(), value.find('\0')));
        if (value.size() >= kShortestRisk) attribute.value = std::move(value);
        return attribute;
    }
    if (type_class != kStringClass) return attribute;
    const uint64_t width = r.le(type_at + 4, 4);
    if (!scalar || width < kShortestRisk) return attribute;
    if (width > end - value_at) throw NotPlain{};
    attribute.value = without_trailing_nuls(r.text(value_at, width));
    return attribute;
}

// One message's meaning for the walk; NotPlain when the message is one the walk leaves to
// the library.
void read_message(const Reader& r, unsigned type, uint64_t body, uint64_t end, Header& header) {
    switch (type) {
        case kAttributeMessage:
            header.attributes.push_back(read_attribute(r, body, end));
            break;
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

// Every chunk of the header is read, also after a message the walk leaves to the library:
// a header whose chunks overlap is found wherever it lies.
Header read_header(const Reader& r, uint64_t at) {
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
        r.charge(p - at);
        chunks.push_back({p, p + size});
        message_header = (flags & 0x04) ? 6 : 4;
        version2 = true;
    } else if (r.u8(at) == 1) {
        expected_messages = r.le(at + 2, 2);
        const uint64_t size = r.le(at + 8, 4);
        r.charge(16);
        chunks.push_back({at + 16, at + 16 + size});
        message_header = 8;
    } else {
        throw NotPlain{};
    }
    Header header;
    uint64_t messages = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const Chunk chunk = chunks[c];
        if (chunk.begin > chunk.end) throw NotPlain{};
        r.need(chunk.begin, chunk.end - chunk.begin);
        r.charge(chunk.end - chunk.begin);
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
            if (type == kContinuationMessage) {
                // Followed whatever else the header holds; a shared continuation is none
                // the library writes.
                if (flags & kSharedMessageFlag) throw NotPlain{};
                const uint64_t where = r.le(body, 8), length = r.le(body + 8, 8);
                if (version2) {
                    if (length < 8 || !r.has(where, "OCHK", 4)) throw NotPlain{};
                    chunks.push_back({where + 4, where + length - 4});
                } else {
                    chunks.push_back({where, where + length});
                }
                continue;
            }
            if (type == kAttributeMessage) ++header.attribute_messages;
            try {
                if (type != kNilMessage && (flags & kSharedMessageFlag)) throw NotPlain{};
                read_message(r, type, body, p, header);
            } catch (const NotPlain&) {
                header.plain = false;
            }
        }
    }
    if (!version2 && messages != expected_messages) header.plain = false;
    return header;
}

struct Link {
    std::string name;
    uint64_t address;
};

// The hard links of a group kept in a symbol table: its B-tree's leaves list symbol
// nodes, whose entries name their object by an offset into the group's local heap.
void read_symbol_table(const Reader& r, uint64_t node, uint64_t heap_data, uint64_t heap_end,
                       std::vector<Link>& links, std::unordered_set<uint64_t>& seen, int depth) {
    if (!seen.insert(node).second) throw CyclicTree{};
    if (depth > kMaxDepth) throw NotPlain{};
    if (!r.has(node, "TREE", 4) || r.u8(node + 4) != 0) throw NotPlain{};
    const unsigned level = r.u8(node + 5);
    const uint64_t entries = r.le(node + 6, 2);
    // Keys and children alternate after the two sibling addresses: key, child, ..., key.
    r.need(node, 24 + 8 + 16 * entries);
    r.charge(24 + 8 + 16 * entries);
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t child = r.le(node + 24 + 8 + 16 * i, 8);
        if (level > 0) {
            read_symbol_table(r, child, heap_data, heap_end, links, seen, depth + 1);
            continue;
        }
        if (!r.has(child, "SNOD", 4) || r.u8(child + 4) != 1) throw NotPlain{};
        const uint64_t symbols = r.le(child + 6, 2);
        r.need(child, 8 + 40 * symbols);
        r.charge(8 + 40 * symbols);
        for (uint64_t s = 0; s < symbols; ++s) {
            const uint64_t entry = child + 8 + 40 * s;
            const uint64_t name_offset = r.le(entry, 8), address = r.le(entry + 8, 8);
            const uint64_t cache_type = r.le(entry + 16, 4);
            if (cache_type == 2) continue;  // a soft link: no object of its own
            if (cache_type > 2 || name_offset >= heap_end - heap_data) throw NotPlain{};
            links.push_back({r.c_text(heap_data + name_offset, heap_end), address});
            r.charge(links.back().name.size() + 1);
        }
    }
}

std::vector<Link> group_links(const Reader& r, const Header& header) {
    const uint64_t heap = header.heap;
    if (!r.has(heap, "HEAP", 4) || r.u8(heap + 4) != 0) throw NotPlain{};
    const uint64_t size = r.le(heap + 8, 8), data = r.le(heap + 24, 8);
    r.need(data, size);
    std::vector<Link> links;
    std::unordered_set<uint64_t> seen;
    read_symbol_table(r, header.btree, data, data + size, links, seen, 0);
    std::sort(links.begin(), links.end(),
              [](const Link& a, const Link& b) { return a.name < b.name; });
    return links;
}

// The root group's symbol table as the superblock keeps a copy of it.
struct CachedTable {
    uint64_t btree, heap;
};

class Walk {
  public:
    Walk(const Reader& r, std::optional<CachedTable> root_table, uint64_t max_attributes)
        : r_(r), root_table_(root_table), max_attributes_(max_attributes) {}

    // The object at `address`, reached by the link `name` from the object numbered
    // `parent`. What the walk cannot take apart leaves the file to the library, but the
    // walk goes on with the rest: headers that overlap are refused wherever it reaches
    // them, since the library's walk of them would be as slow.
    void object(uint64_t address, std::size_t parent, std::string name, int depth) {
        if (depth > kMaxDepth) {
            complete = false;
            return;
        }
        const std::size_t self = nodes_.size();
        nodes_.push_back({parent, std::move(name)});
        Header header;
        try {
            header = read_header(r_, address);
        } catch (const NotPlain&) {
            complete = false;
            return;
        }
        if (!header.plain) complete = false;
        // The library reads every attribute of an object at each opening of it, in time
        // that grows faster than their number: a crowded object is refused, not read.
        if (header.attribute_messages > max_attributes_) {
            const std::string node = path(self);
            r_.charge(node.size());
            throw ValueError("the node '" + node + "' holds " +
                             std::to_string(header.attribute_messages) +
                             " attributes, more than the " + std::to_string(max_attributes_) +
                             " the library writes on one node");
        }
        // Opened for writing, the library takes the root group's table from the superblock
        // when it doubts the one in the root's header: the two must agree.
        if (self == 0 && root_table_ &&
            (!header.group || header.btree != root_table_->btree ||
             header.heap != root_table_->heap)) {
            complete = false;
        }
        std::sort(header.attributes.begin(), header.attributes.end(),
                  [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
        for (auto& attribute : header.attributes) {
            if (!attribute.value) continue;
            const std::string& value = *attribute.value;
            const bool pickle_like = !value.empty() && value.back() == '.' && value != "0.";
            const bool object_atom = attribute.name == "PSEUDOATOM" && value == "object";
            if (pickle_like || object_atom) {
                std::string node = path(self);
                r_.charge(node.size());
                found.push_back({std::move(node), std::move(attribute.name), value});
            }
        }
        if (!header.group) return;
        std::vector<Link> links;
        try {
            links = group_links(r_, header);
        } catch (const NotPlain&) {
            complete = false;
            return;
        } catch (const CyclicTree&) {
            throw ValueError("the group '" + path(self) + "' keeps its links in a tree " +
                             "that reaches one of its nodes twice (a node pointing back " +
                             "at itself or at one above it), which the HDF5 library would " +
                             "follow until the process crashes; the library writes no " +
                             "such file");
        }
        for (auto& link : links) {
            // An object linked twice is walked once, under the first of its names.
            if (!visited_.insert(link.address).second) continue;
            object(link.address, self, std::move(link.name), depth + 1);
        }
    }

    void enter(uint64_t address) { visited_.insert(address); }

    std::vector<Hdf5TextAttribute> found;
    bool complete = true;

  private:
    struct Node {
        std::size_t parent;
        std::string name;
    };

    // "/" for the root, else "/a/b": composed only for the objects that are reported.
    std::string path(std::size_t node) const {
        if (node == 0) return "/";
        std::vector<const std::string*> names;
        for (std::size_t n = node; n != 0; n = nodes_[n].parent) names.push_back(&nodes_[n].name);
        std::string joined;
        for (auto it = names.rbegin(); it != names.rend(); ++it) joined += "/" + **it;
        return joined;
    }

    const Reader& r_;
    std::optional<CachedTable> root_table_;
    uint64_t max_attributes_;
    std::vector<Node> nodes_;
    std::unordered_set<uint64_t> visited_;
};

constexpr std::string_view kSignature = "\x89HDF\r\n\x1a\n";

// Where the library finds the superblock and the addressable bytes it derives from it;
// std::nullopt for anything it would read otherwise than stored here.
struct Superblock {
    uint64_t root = 0;
    std::optional<CachedTable> root_table;
    std::span<const unsigned char> space;
};

std::optional<Superblock> read_superblock(std::span<const unsigned char> file) {
    const Reader r(file);
    // The superblock lies at 0 or, after a user block, at 512, 1024, 2048, ...
    uint64_t sb = 0;
    while (!r.has(sb, kSignature.data(), kSignature.size())) sb = sb == 0 ? 512 : 2 * sb;
    const unsigned version = r.u8(sb + 8);
    unsigned offsets = 0, lengths = 0;
    uint64_t base = 0, end = 0, elsewhere = kUndefined;
    Superblock s;
    if (version == 0 || version == 1) {
        offsets = r.u8(sb + 13);
        lengths = r.u8(sb + 14);
        const uint64_t fields = sb + (version == 0 ? 24 : 28);
        // Base, free space, end of file, driver block, then the root's symbol entry.
        base = r.le(fields, 8);
        end = r.le(fields + 16, 8);
        elsewhere = r.le(fields + 24, 8);
        const uint64_t entry = fields + 32;
        s.root = r.le(entry + 8, 8);
        const uint64_t cache_type = r.le(entry + 16, 4);
        if (cache_type > kCachedSymbolTable) return std::nullopt;
        if (cache_type == kCachedSymbolTable) {
            s.root_table = CachedTable{r.le(entry + 24, 8), r.le(entry + 32, 8)};
        }
    } else if (version == 2 || version == 3) {
        offsets = r.u8(sb + 9);
        lengths = r.u8(sb + 10);
        base = r.le(sb + 12, 8);
        elsewhere = r.le(sb + 20, 8);  // the superblock extension
        end = r.le(sb + 28, 8);
        s.root = r.le(sb + 36, 8);
    } else {
        return std::nullopt;
    }
    if (offsets != 8 || lengths != 8) return std::nullopt;
    // The library takes the superblock's own position as the base of every address,
    // whatever base is stored, and moves the end of the file with it; a driver block or
    // a superblock extension changes how it reads the rest. The walk reads a file only
    // where all of these agree with a plain reading of the bytes.
    if (base != sb || elsewhere != kUndefined) return std::nullopt;
    if (end < sb || end > file.size()) return std::nullopt;  // the library reports a cut
    s.space = file.subspan(sb, end - sb);
    return s;
}

}  // namespace

const char* const kOvergrownHeaders =
    "its object headers overlap: reading them would take more than twice the file's size "
    "(continuation chunks that overlap or repeat, or tables and names shared between "
    "objects), and the HDF5 library writes no such file";

std::optional<std::vector<Hdf5TextAttribute>> hdf5_text_attributes(
    std::span<const unsigned char> file, uint64_t max_attributes) {
    try {
        const std::optional<Superblock> sb = read_superblock(file);
        if (!sb) return std::nullopt;
        const Reader r(sb->space);
        Walk walk(r, sb->root_table, max_attributes);
        walk.enter(sb->root);
        walk.object(sb->root, 0, "", 0);
        if (!walk.complete) return std::nullopt;
        return std::move(walk.found);
    } catch (const NotPlain&) {
        return std::nullopt;
    } catch (const Overgrown&) {
        throw ValueError(kOvergrownHeaders);
    }
}

}  // namespace tamblewick::engine
