// Sensitivity arithmetic of the Gaussian-mixture and NMF coresets, and the distances of
// points to the span of a few directions.
#pragma once

#include <cstdint>

#include "tamblewick/linalg.hpp"

namespace tamblewick::engine {

// Per row r with nearest centre c(r) at Euclidean distance d(r):
//   d(r) / sum(d) + 5 / W(c(r)),   W(c) = total weight of the rows nearest to c.
// Ties go to the centre of lowest index. A term whose denominator is zero (every row on
// its centre, or a cluster of zero weight) contributes zero, so the result stays finite.
// Distances and sums are computed in double precision.
template <class T>
Vector<double> gmm_sensitivity(const MatrixRef<T>& x, const MatrixRef<T>& centers,
                               const VectorRef<double>& w, int n_threads = 1);

struct SpanDistances {
    Vector<double> distance;  // one value per point
    RowMatrix<double> unit;   // the directions scaled to unit norm (zero rows stay zero)
};

// For each point p and the directions l (one per row), each scaled to unit norm_ord-norm:
//   (| ||p||^o - ||p l^T||^o |)^(1/o),   o = norm_ord (a positive finite number).
// For o = 2 and orthonormal directions this is the distance of p to their span. A
// direction of zero norm is skipped: it adds nothing to the projection. A difference
// within rounding of ||p||^o counts as 0, so that points on the span get exactly 0.
template <class T>
SpanDistances distances_to_span(const MatrixRef<T>& points, const MatrixRef<T>& directions,
                                double norm_ord = 2.0, int n_threads = 1);

// NMF sensitivity of the rows of x against the components (k rows of length d):
//   2 a(r) / sum(a) + 4 b(r) / sum(b) + 16 / n,
// with a(r) the squared distance of row r to the unit-scaled components and b(r) the
// squared distance of its coefficients x_r components^T (unscaled) to their mean over
// the rows. A term with a zero denominator contributes zero.
template <class T>
Vector<double> nmf_sensitivity(const MatrixRef<T>& x, const MatrixRef<T>& components,
                               int n_threads = 1);

}  // namespace tamblewick::engine
