// Array helpers: distinct rows, membership and selection by sample index, index shifting
// after deletions, and grouping by integer codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamblewick::engine {

// A 64-bit hash of a byte string (rows of an array, read as raw bytes).
uint64_t hash_bytes(const unsigned char* data, std::size_t size) noexcept;

struct DistinctRows {
    std::vector<int64_t> first;    // position of each distinct row's first occurrence
    std::vector<int64_t> inverse;  // for every row, the place of its distinct row
    std::vector<int64_t> counts;   // rows equal to each distinct row
};

using RowHash = uint64_t (*)(const unsigned char* data, std::size_t size) noexcept;

// Distinct rows of n_rows rows of row_bytes bytes each, stored one after the other. A row
// is keyed by the signed value of its hash, and the distinct rows are ordered by key;
// rows that share a key are compared byte by byte, so rows that differ are never merged
// (colliding rows keep the order of their first occurrence within the key).
DistinctRows distinct_rows(std::span<const unsigned char> data, std::size_t n_rows,
                           std::size_t row_bytes, RowHash hash = hash_bytes);

// Membership and lookups by label use a dense table over the labels' range when that
// range is small, else a sorted copy searched by bisection, so that any int64 labels work.

// mask[i] = (element[i] is among test) != invert.
std::vector<uint8_t> isin_mask(std::span<const int64_t> element, std::span<const int64_t> test,
                               bool invert);
// Ascending positions i where the mask above is true.
std::vector<int64_t> isin_positions(std::span<const int64_t> element, std::span<const int64_t> test,
                                    bool invert);
// Values of a (in order, repeats kept) whose membership in b differs from invert; with
// distinct_sorted, their distinct values in ascending order instead.
std::vector<int64_t> isin_values(std::span<const int64_t> a, std::span<const int64_t> b,
                                 bool invert, bool distinct_sorted);

// Row positions of the wanted labels sel among the row labels orig, in the order of sel
// (a row label given more than once stands for its last row). Labels absent from orig are
// dropped, or, when the caller guaranteed that every wanted
// label is present (sel_in_orig), raise IndexError.
std::vector<int64_t> select_positions(std::span<const int64_t> orig, std::span<const int64_t> sel,
                                      bool sel_in_orig);

// How positions move when the distinct values of steps are deleted or inserted; every
// comparison uses the value a position had on entry.
enum class Shift {
    DownBelow,    // v - #{d < v}: after deletions, a deleted position itself stays
    DownAtBelow,  // v - #{d <= v}: after deletions, a deleted position moves too
    UpAtBelow,    // v + #{d <= v}: after insertions
};
template <class T>
std::vector<T> shift_positions(std::span<const T> values, std::span<const T> steps, Shift how);

// The distinct values of idxs that are not among deleted, ascending, each lowered by the
// number of distinct deleted values below it.
template <class T>
std::vector<T> delete_and_shift(std::span<const T> idxs, std::span<const T> deleted);

struct Groups {
    std::vector<int64_t> offsets;    // n_groups + 1 entries
    std::vector<int64_t> positions;  // group g holds positions[offsets[g] .. offsets[g+1])
};
// Ascending positions of each code 0 .. n_groups - 1; negative codes belong to no group.
Groups group_positions(std::span<const int64_t> codes, std::size_t n_groups);

// Distinct labels in ascending order and, for every row, the place of its label among
// them: the sorted factorisation of integer labels in two passes, without sorting the rows.
struct LabelCodes {
    std::vector<int64_t> classes;
    std::vector<int64_t> codes;
};
LabelCodes label_codes(std::span<const int64_t> labels);

}  // namespace tamblewick::engine
