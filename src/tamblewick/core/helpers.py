"""Helpers shared by the coreset classes and the tree."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import scipy.sparse as sp

from tamblewick.core import arraykit

__all__ = ["aggregate_children", "align_arrays_by_key"]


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


def _first_positions(keys: np.ndarray, wanted: np.ndarray) -> np.ndarray:
    """For every wanted key that occurs in `keys`, in wanted order, the position of its
    first occurrence there; wanted keys absent from `keys` are left out."""
    if keys.size == 0 or wanted.size == 0:
        return np.array([], dtype=np.int64)
    try:
        # The engine's lookup takes the last row of a repeated key, so look the keys up
        # reversed: the last of the reversed rows is the first of the given ones.
        reversed_positions = arraykit.expand_and_select(
            np.arange(keys.shape[0] - 1, -1, -1), sel_idxs=wanted, orig_idxs=keys[::-1])[0]
        return np.asarray(reversed_positions, dtype=np.int64)
    except TypeError:
        # Keys that are not integers: pandas does the lookup.
        firsts = ~pd.Index(keys).duplicated(keep="first")
        where = pd.Index(keys[firsts]).get_indexer(wanted)
        return np.flatnonzero(firsts)[where[where >= 0]].astype(np.int64)


def align_arrays_by_key(first_group: Sequence[Optional[np.ndarray]],
                        second_group: Sequence[Optional[np.ndarray]]):
    """Lines two groups of row-parallel arrays up by the keys in their first arrays.

    Returns (first aligned, second aligned): the second group's arrays restricted to the
    rows whose key occurs among the first group's keys, ordered like those keys (a key
    repeated in the second group stands for its first row), and the first group's arrays
    restricted to the keys found, in their own order, so that both align row for row.
    None members stay None; rows are taken along the first axis.
    """
    first_keys = np.asarray(first_group[0])
    second_keys = np.asarray(second_group[0])
    positions = _first_positions(second_keys.ravel(), first_keys.ravel())
    kept = arraykit.argisin(first_keys.ravel(), second_keys.ravel(), assume_unique=False)
    first_aligned = tuple(None if a is None else np.asarray(a)[kept] for a in first_group)
    second_aligned = tuple(None if a is None else np.asarray(a)[positions]
                           for a in second_group)
    return first_aligned, second_aligned
