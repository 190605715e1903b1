/*
 * Finds distinct rows by hashing, tests and locates int64 labels, shifts positions around inserted
 * or deleted ones, and turns labels into codes and groups. The functions share no state; what they
 * share are the helpers in the unnamed namespaces. Label lookups first measure the range the
 * labels cover and then use either a direct table over it or a sorted copy, with the same answers
 * from both. Position shifts work on sorted distinct steps, from which NaN is dropped beforehand.
 * Label differences are taken in unsigned arithmetic, so labels at both ends of int64 stay valid.
 */
#include "tamblewick/arrays.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "tamblewick/errors.hpp"
#include "tamblewick/shape_checks.hpp"

namespace tamblewick::engine {

namespace {

// Both multipliers are odd, so a multiplication modulo 2^64 maps different words to different
// words.
constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMul2 = 0xC2B2AE3D27D4EB4FULL;

// k must lie in 1..63: with 0 the right shift would be by 64 bits, which is undefined.
inline uint64_t rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// Final avalanche, so that nearby inputs land in unrelated table slots.
inline uint64_t finalize(uint64_t x) noexcept {
    // Each step can be undone, so two different states cannot merge here. The shifts carry high
    // bits down into the low ones, which distinct_rows keeps when it masks a key to a slot.
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
}

// The rotation and the product after the xor make the result depend on the order of the words, not
// just on which words occur.
inline uint64_t absorb(uint64_t h, uint64_t word) noexcept {
    return rotl(h ^ (word * kMul2), 31) * kMul1;
}

// A power of two, so that capacity - 1 works as a bit mask, and at least twice n, so that at least
// half the slots stay free and every probe ends. For example, 5 rows give 16 slots and 100 rows
// give 256.
std::size_t table_capacity(std::size_t n) {
    return std::bit_ceil(std::max<std::size_t>(16, 2 * n));
}

// Sorted distinct values; NaN (which orders nowhere) is left out.
template <class T>
std::vector<T> sorted_distinct(std::span<const T> values) {
    std::vector<T> out;
    out.reserve(values.size());
    for (const T v : values) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) continue;
        }
        out.push_back(v);
    }
    // Positions often arrive sorted already.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    // std::unique drops equal neighbours only, so the values must be sorted by now.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

// Hashes whole 8-byte words, then the remaining bytes padded with zeros: 11 bytes make one full
// word and one word of 3 bytes. The size goes into the start value, which tells a buffer from the
// same one with extra zero bytes in its last word. Words are read in the machine's byte order, so
// keys differ between little-endian and big-endian hosts.
uint64_t hash_bytes(const unsigned char* data, std::size_t size) noexcept {
    uint64_t h = kMul1 ^ (static_cast<uint64_t>(size) * kMul2);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        // memcpy lets data start at any address; a cast to uint64_t* would demand alignment.
        std::memcpy(&word, data + i, 8);
        h = absorb(h, word);
    }
    if (i < size) {
        uint64_t word = 0;
        std::memcpy(&word, data + i, size - i);
        h = absorb(h, word);
    }
    return finalize(h);
}

// Numbers the distinct rows in order of first appearance through an open-addressing table, then
// renumbers them by key. The result holds, per distinct row, its first position and its count, and
// per input row, the number of its distinct row.
DistinctRows distinct_rows(std::span<const unsigned char> data, std::size_t n_rows,
                           std::size_t row_bytes, RowHash hash) {
    // This keeps row(i) inside the buffer for every i below n_rows.
    require(data.size() == checked_product(n_rows, row_bytes, "n_rows * row_bytes"),
            "row buffer does not hold n_rows * row_bytes bytes");
    const auto row = [&](std::size_t i) { return data.data() + i * row_bytes; };

    const std::size_t capacity = table_capacity(n_rows);
    const std::size_t mask = capacity - 1;
    std::vector<int64_t> slots(capacity, -1);  // distinct id in each slot, -1 when free
    std::vector<uint64_t> keys;
    std::vector<int64_t> first, counts;
    std::vector<int64_t> codes(n_rows);

    for (std::size_t i = 0; i < n_rows; ++i) {
        // Polls once per 2^20 rows, first at i = 1048575, so the check costs next to nothing and
        // shorter inputs do not poll at all.
        if ((i & 0xFFFFF) == 0xFFFFF) check_interrupt();
        const uint64_t key = hash(row(i), row_bytes);
        std::size_t s = key & mask;
        while (true) {
            const int64_t id = slots[s];
            // Entries are not removed, so a free slot on the probe path proves that this row has
            // not been seen.
            if (id < 0) {
                slots[s] = static_cast<int64_t>(keys.size());
                codes[i] = static_cast<int64_t>(keys.size());
                keys.push_back(key);
                first.push_back(static_cast<int64_t>(i));
                counts.push_back(1);
                break;
            }
            const auto u = static_cast<std::size_t>(id);
            // The key comparison spares most byte comparisons, but the bytes decide: two rows that
            // collide on a key still get separate ids.
            if (keys[u] == key &&
                std::memcmp(row(static_cast<std::size_t>(first[u])), row(i), row_bytes) == 0) {
                codes[i] = id;
                ++counts[u];
                break;
            }
            // Linear probing, with the mask wrapping from the last slot to slot 0.
            s = (s + 1) & mask;
        }
    }

    // Order by signed key, and by first occurrence among rows sharing a key.
    const std::size_t n_distinct = keys.size();
    std::vector<int64_t> order(n_distinct);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) {
        // Read as signed, a key with its top bit set is negative and sorts before the others. Ids
        // were given in order of appearance, so comparing ids settles ties.
        const auto kx = static_cast<int64_t>(keys[static_cast<std::size_t>(x)]);
        const auto ky = static_cast<int64_t>(keys[static_cast<std::size_t>(y)]);
        return kx != ky ? kx < ky : x < y;
    });
    // place inverts order, from first-seen id to final number. Rows A, B, A with signed keys 5 and
    // -3 have codes 0, 1, 0; B sorts first, giving first = 1, 0, counts = 1, 2 and inverse = 1, 0,
    // 1.
    std::vector<int64_t> place(n_distinct);
    DistinctRows out;
    out.first.resize(n_distinct);
    out.counts.resize(n_distinct);
    for (std::size_t p = 0; p < n_distinct; ++p) {
        const auto id = static_cast<std::size_t>(order[p]);
        place[id] = static_cast<int64_t>(p);
        out.first[p] = first[id];
        out.counts[p] = counts[id];
    }
    out.inverse.resize(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i)
        out.inverse[i] = place[static_cast<std::size_t>(codes[i])];
    return out;
}

namespace {

// The range [lo, lo + span] that a set of labels covers, and whether a table over it with
// one entry per label_per_entry labels is cheaper than a sorted copy.
struct LabelRange {
    int64_t lo = 0;
    uint64_t span = 0;
    bool dense = false;

    LabelRange(std::span<const int64_t> labels, uint64_t labels_per_entry) {
        // dense stays false for an empty set, so both users fall back to an empty sorted list and
        // find nothing.
        if (labels.empty()) return;
        const auto [min, max] = std::minmax_element(labels.begin(), labels.end());
        lo = *min;
        // Unsigned arithmetic: the span of int64 labels may not fit an int64.
        span = static_cast<uint64_t>(*max) - static_cast<uint64_t>(*min);
        // With 10 labels and 2 labels per entry, a span of 8000 gives 4000 < 4106 and a table; a
        // span of 9000 gives 4500 and a sorted copy.
        dense = span / labels_per_entry < static_cast<uint64_t>(labels.size()) + 4096;
    }
    // Exact for labels from lo upwards, even when the signed difference would overflow; covers
    // checks that bound first.
    uint64_t offset(int64_t label) const noexcept {
        return static_cast<uint64_t>(label) - static_cast<uint64_t>(lo);
    }
    bool covers(int64_t label) const noexcept { return label >= lo && offset(label) <= span; }
};

// Where each label stands among a set of labels; a repeated label keeps its last position.
class LabelIndex {
  public:
    // The table takes 8 bytes per label in the range against 16 for a sorted pair, which is the
    // ratio 2 passed to the range.
    explicit LabelIndex(std::span<const int64_t> labels) : range_(labels, 2) {
        if (range_.dense) {
            // The + 1 cannot wrap, because a dense span is far below the uint64 limit.
            table_.assign(static_cast<std::size_t>(range_.span) + 1, -1);
            // Later positions overwrite earlier ones, and gaps keep -1: labels 7, 9, 7 give the
            // table 2, -1, 1.
            for (std::size_t i = 0; i < labels.size(); ++i)
                table_[range_.offset(labels[i])] = static_cast<int64_t>(i);
            return;
        }
        sorted_.resize(labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i)
            sorted_[i] = {labels[i], static_cast<int64_t>(i)};
        // Pairs sort by label and then by position, so the last of several equal labels carries
        // the last position, as in the table.
        std::sort(sorted_.begin(), sorted_.end());
    }
    // Position of label, or -1 when it is not among the labels.
    int64_t find(int64_t label) const noexcept {
        if (range_.dense) return range_.covers(label) ? table_[range_.offset(label)] : -1;
        // The last entry with this label holds its last position.
        const auto it = std::upper_bound(
            sorted_.begin(), sorted_.end(), label,
            [](int64_t v, const std::pair<int64_t, int64_t>& e) { return v < e.first; });
        // begin means that no stored label is less than or equal to the wanted one, which also
        // covers an empty index.
        if (it == sorted_.begin() || std::prev(it)->first != label) return -1;
        return std::prev(it)->second;
    }

  private:
    LabelRange range_;
    std::vector<int64_t> table_;
    std::vector<std::pair<int64_t, int64_t>> sorted_;
};

// Whether a label is among a set of labels. One bit per label keeps large sets in cache.
class LabelSet {
  public:
    explicit LabelSet(std::span<const int64_t> labels) : range_(labels, 64) {
        if (range_.dense) {
            // A dense set needs at most labels.size() + 4096 words, so the bits stay close to the
            // size of a sorted copy or below it.
            bits_.assign(static_cast<std::size_t>(range_.span / 64) + 1, 0);
            for (const int64_t v : labels) {
                const uint64_t d = range_.offset(v);
                // The upper part of the offset picks the word and the low six bits the bit: offset
                // 70 is bit 6 of word 1.
                bits_[d >> 6] |= uint64_t{1} << (d & 63);
            }
            return;
        }
        sorted_.assign(labels.begin(), labels.end());
        std::sort(sorted_.begin(), sorted_.end());
    }
    bool contains(int64_t label) const noexcept {
        if (!range_.dense) return std::binary_search(sorted_.begin(), sorted_.end(), label);
        if (!range_.covers(label)) return false;
        const uint64_t d = range_.offset(label);
        return ((bits_[d >> 6] >> (d & 63)) & 1) != 0;
    }

  private:
    LabelRange range_;
    std::vector<uint64_t> bits_;
    std::vector<int64_t> sorted_;
};

}  // namespace

// The comparison with invert flips membership when invert is true. Entries are exactly 0 or 1,
// which isin_positions needs because it counts the ones and adds the entries up.
std::vector<uint8_t> isin_mask(std::span<const int64_t> element, std::span<const int64_t> test,
                               bool invert) {
    const LabelSet set(test);
    std::vector<uint8_t> mask(element.size());
    for (std::size_t i = 0; i < element.size(); ++i)
        mask[i] = static_cast<uint8_t>(set.contains(element[i]) != invert);
    return mask;
}

std::vector<int64_t> isin_positions(std::span<const int64_t> element, std::span<const int64_t> test,
                                    bool invert) {
    // The mask first, so that only the kept positions are ever allocated and written.
    const std::vector<uint8_t> mask = isin_mask(element, test, invert);
    const auto kept = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
    // One spare slot, since the loop writes before it knows whether the position is kept. With
    // mask 1, 0 the second pass writes to out[1], which the final resize cuts off.
    std::vector<int64_t> out(kept + 1);
    std::size_t k = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {  // branch-free: write, then advance
        out[k] = static_cast<int64_t>(i);
        k += mask[i];
    }
    out.resize(kept);
    return out;
}

// Keeps the order and the repeats of a unless distinct_sorted is set: a = 3, 1, 3 and b = 1 with
// invert give 3, 3, or just 3 when distinct.
std::vector<int64_t> isin_values(std::span<const int64_t> a, std::span<const int64_t> b,
                                 bool invert, bool distinct_sorted) {
    const LabelSet set(b);
    std::vector<int64_t> out;
    for (const int64_t v : a)
        if (set.contains(v) != invert) out.push_back(v);
    if (distinct_sorted) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// Positions come in the order of sel, and a label repeated in sel repeats its position. Without
// sel_in_orig, missing labels are skipped, so the result can be shorter than sel.
std::vector<int64_t> select_positions(std::span<const int64_t> orig, std::span<const int64_t> sel,
                                      bool sel_in_orig) {
    const LabelIndex index(orig);
    std::vector<int64_t> out;
    out.reserve(sel.size());
    for (const int64_t label : sel) {
        const int64_t p = index.find(label);
        if (p >= 0) {
            out.push_back(p);
        } else if (sel_in_orig) {
            // A promised label that is missing would otherwise pick an unrelated row.
            throw IndexError("sel_idxs holds a label that is not among orig_idxs: " +
                             std::to_string(label));
        }
    }
    return out;
}

// Moves each value by the number of distinct steps below it, counting a step equal to the value
// except under DownBelow. With steps 2 and 5, the value 5 becomes 4 under DownBelow and 7 under
// UpAtBelow. Steps are compared with the original value, not the moved one, so the value 4 goes up
// to 5 and is not pushed on by step 5.
template <class T>
std::vector<T> shift_positions(std::span<const T> values, std::span<const T> steps, Shift how) {
    const std::vector<T> d = sorted_distinct(steps);
    std::vector<T> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const T v = values[i];
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) {  // compares with nothing, so never moves
                out[i] = v;
                continue;
            }
        }
        const auto below = how == Shift::DownBelow
                               ? std::lower_bound(d.begin(), d.end(), v) - d.begin()
                               : std::upper_bound(d.begin(), d.end(), v) - d.begin();
        out[i] = how == Shift::UpAtBelow ? static_cast<T>(v + static_cast<T>(below))
                                         : static_cast<T>(v - static_cast<T>(below));
    }
    return out;
}

// Removes the deleted positions and closes the gaps, returning sorted distinct positions. With
// idxs 5, 1, 3 and deleted 3, 4, the 1 stays, the 3 goes and the 5 has two deletions below it, so
// the result is 1, 3.
template <class T>
std::vector<T> delete_and_shift(std::span<const T> idxs, std::span<const T> deleted) {
    const std::vector<T> d = sorted_distinct(deleted);
    std::vector<T> kept = sorted_distinct(idxs);
    std::size_t n_out = 0, j = 0;
    for (const T v : kept) {
        while (j < d.size() && d[j] < v) ++j;  // both ascending: one merge pass
        if (j < d.size() && d[j] == v) continue;
        // Writing into kept while reading it works because n_out does not pass the element being
        // read, and v is a copy.
        kept[n_out++] = static_cast<T>(v - static_cast<T>(j));
    }
    kept.resize(n_out);
    if constexpr (std::is_floating_point_v<T>) {
        // A NaN position is kept once, last, as a set difference would keep it.
        if (std::any_of(idxs.begin(), idxs.end(), [](T v) { return std::isnan(v); }))
            kept.push_back(std::numeric_limits<T>::quiet_NaN());
    }
    return kept;
}

// A counting sort: group k owns positions from offsets[k] up to offsets[k + 1], in ascending
// order. Negative codes belong to no group and are left out.
Groups group_positions(std::span<const int64_t> codes, std::size_t n_groups) {
    Groups g;
    g.offsets.assign(checked_count(n_groups, "n_groups") + 1, 0);
    for (const int64_t c : codes) {
        // Must come before the count below, which would otherwise write past offsets.
        require(c < static_cast<int64_t>(n_groups), "group code out of range");
        if (c >= 0) ++g.offsets[static_cast<std::size_t>(c) + 1];
    }
    // Counts sit one place to the right, so the running sum turns them into starts. Codes 1, 0,
    // -1, 1 with two groups count 0, 1, 2, become offsets 0, 1, 3 and yield positions 1, 0, 3.
    for (std::size_t k = 0; k < n_groups; ++k) g.offsets[k + 1] += g.offsets[k];
    g.positions.resize(static_cast<std::size_t>(g.offsets[n_groups]));
    // Separate write cursors, so that offsets keeps the starts.
    std::vector<int64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] >= 0)
            g.positions[static_cast<std::size_t>(next[static_cast<std::size_t>(codes[i])]++)] =
                static_cast<int64_t>(i);
    return g;
}

// classes lists the distinct labels in ascending order and codes gives each label's place in it:
// labels 30, 10, 30 give classes 10, 30 and codes 1, 0, 1. Both paths below return the same
// result.
LabelCodes label_codes(std::span<const int64_t> labels) {
    LabelCodes out;
    const std::size_t n = labels.size();
    out.codes.resize(n);
    // Without labels there is no minimum or maximum to dereference.
    if (n == 0) return out;
    const auto [lo_it, hi_it] = std::minmax_element(labels.begin(), labels.end());
    const int64_t lo = *lo_it, hi = *hi_it;
    // The span as unsigned: hi - lo may not fit int64 for labels far apart.
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // The table may span at least 65536 values, and for larger inputs up to four times the number
    // of labels.
    if (range < std::max<uint64_t>(4 * static_cast<uint64_t>(n), 1u << 16)) {
        // A table over the range: mark the labels present, number them in order.
        std::vector<int64_t> table(static_cast<std::size_t>(range) + 1, -1);
        for (const int64_t v : labels)
            table[static_cast<std::size_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(lo))] =
                0;
        // Walking the table upwards yields the classes already sorted, while each mark is replaced
        // by its class number.
        for (std::size_t k = 0; k < table.size(); ++k) {
            if (table[k] < 0) continue;
            table[k] = static_cast<int64_t>(out.classes.size());
            out.classes.push_back(static_cast<int64_t>(static_cast<uint64_t>(lo) + k));
        }
        for (std::size_t i = 0; i < n; ++i)
            out.codes[i] = table[static_cast<std::size_t>(static_cast<uint64_t>(labels[i]) -
                                                          static_cast<uint64_t>(lo))];
        return out;
    }
    // Gathers the distinct labels first and numbers them later, because the map's iteration order
    // is unspecified and the classes must be sorted before they have numbers.
    std::unordered_map<int64_t, int64_t> place;
    for (const int64_t v : labels) place.try_emplace(v, 0);
    out.classes.reserve(place.size());
    for (const auto& kv : place) out.classes.push_back(kv.first);
    std::sort(out.classes.begin(), out.classes.end());
    for (std::size_t k = 0; k < out.classes.size(); ++k)
        place[out.classes[k]] = static_cast<int64_t>(k);
    // find cannot miss, as every label was inserted above.
    for (std::size_t i = 0; i < n; ++i) out.codes[i] = place.find(labels[i])->second;
    return out;
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// types instantiated here, int64_t and double.
template std::vector<int64_t> shift_positions<int64_t>(std::span<const int64_t>,
                                                       std::span<const int64_t>, Shift);
template std::vector<double> shift_positions<double>(std::span<const double>,
                                                     std::span<const double>, Shift);
template std::vector<int64_t> delete_and_shift<int64_t>(std::span<const int64_t>,
                                                        std::span<const int64_t>);
template std::vector<double> delete_and_shift<double>(std::span<const double>,
                                                      std::span<const double>);

}  // namespace tamblewick::engine
