// Sensitivities of rows that hold a block of disjoint indicator columns (a one-hot encoded
// text column: every row has at most one of them set, each to the column's one value).
//
// The unified sensitivity needs only the leverage of each row a_i = sqrt(w_i) [x_i | 1] in
// its class, h_i = a_i^T (A^T A)^+ a_i, whatever basis spans the rows. With the columns
// split into an indicator block B and the rest R (the intercept among them), the column
// space of A is that of B's indicators plus, orthogonal to it, the rest centred within
// each indicator's group of rows. So, exactly,
//
//     h_i = w_i / W_g + w_i (r_i - mu_g)^T S^+ (r_i - mu_g),
//
// g the indicator of row i (none: no first term and mu = 0), W_g the weight of its group,
// mu_g the weighted mean of the rest over the group, and S the within-group scatter of the
// rest, S = G_R - sum_g W_g mu_g mu_g^T. Only S, of the width of the rest, is decomposed;
// the indicator block, however wide, costs one pass over the rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tamblewick/eigen.hpp"
#include "tamblewick/linalg.hpp"
#include "tamblewick/logit.hpp"

namespace tamblewick::engine {

// The widest block of disjoint indicator columns among runs of neighbouring columns (an
// encoder writes the indicators of one text column side by side): a column qualifies when
// all its stored non-zero values are equal, and joins the current run unless one of its
// rows is already set in it, which starts a new run. Ascending column positions; empty when
// no column qualifies.
template <class T, class Index>
std::vector<int64_t> indicator_block(const CsrView<T, Index>& x);

// The unified sensitivity with the logistic-regression bound (reg_lambda of the options;
// n_components, svm and return_info are not taken: callers that need them decompose the
// whole width) for the rows of x, `block` being disjoint indicator columns of x (ascending),
// codes[i] in [0, n_classes) the class of row i. As the decomposition of all columns does,
// directions whose singular value lies at or below s_max * max(max(rows, cols) * eps(T),
// sqrt(10 cols eps(double))) are dropped, s_max being the class matrix's largest: those of
// S, and an indicator whose group's weight is at most that squared (its rows then count as
// having no indicator, and the column as absent). Raises ValueError
// "array must not contain infs or NaNs" on non-finite rows or weights, and ValueError when
// `block` is not a set of disjoint indicator columns of x.
template <class T, class Index>
std::vector<double> unified_sensitivity_blocked(const CsrView<T, Index>& x,
                                                std::span<const int64_t> codes, int64_t n_classes,
                                                const VectorRef<T>& w,
                                                std::span<const int64_t> block, double reg_lambda);

}  // namespace tamblewick::engine
