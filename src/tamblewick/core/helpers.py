"""Helpers shared by the coreset classes and the tree."""

from __future__ import annotations

from typing import Tuple

import numpy as np
import scipy.sparse as sp

__all__ = ["aggregate_children"]


def aggregate_children(X, w) -> Tuple[np.ndarray, np.ndarray]:
    """Groups equal rows of X: (positions, weights), one entry per group, heaviest first.

    Rows are equal when their raw bytes are (so -0.0 and 0.0 differ). A group's position
    is its first row, its weight the sum of its rows' weights (float64; a count, int64,
    when `w` is None). Ties keep the order of first occurrence.
    """
    if sp.issparse(X):
        X = X.toarray()
    X = np.asarray(X)
    if X.dtype == object:
        X = X.astype(np.float64)
    if X.ndim == 1:
        X = X[:, None]
    X = np.ascontiguousarray(X)
    n, d = X.shape
    if w is not None:
        w = np.asarray(w, dtype=np.float64).ravel()
        if w.shape[0] != n:
            raise ValueError(f"w must have one entry per row: {w.shape[0]} != {n}")
    if n == 0:
        empty_weights = np.array([], dtype=np.int64 if w is None else np.float64)
        return np.array([], dtype=np.int64), empty_weights
    if d == 0:
        inverse = np.zeros(n, dtype=np.int64)
        first = np.array([0], dtype=np.int64)
    else:
        rows = X.view(np.dtype((np.void, X.dtype.itemsize * d))).ravel()
        _, first, inverse = np.unique(rows, return_index=True, return_inverse=True)
        inverse = inverse.ravel()
    totals = np.bincount(inverse) if w is None else np.bincount(inverse, weights=w)
    order = np.lexsort((first, -totals))
    return first[order].astype(np.int64), totals[order]
