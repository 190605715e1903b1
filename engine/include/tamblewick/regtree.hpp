// Derived class labels of a regression target.
//
// A continuous target is cut into classes at the positions of the minima of its
// estimated density. Row i gets the number of cut positions at or below y[i]: 0 below
// the first cut, k from the k-th cut (included) up to the (k + 1)-th (excluded), m at or
// above the last of m cuts. A NaN target compares false with every cut and gets 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tamblewick::engine {

// cuts must be non-decreasing and free of NaN (ValueError otherwise).
template <class T>
std::vector<int32_t> labels_at_cuts(std::span<const T> y, std::span<const double> cuts);

}  // namespace tamblewick::engine
