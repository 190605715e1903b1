"""A node's data beyond its coreset: the cache of selected samples that its father
reads, the compact form of the rows it stands for, its sequence statistics and its
model."""

from __future__ import annotations

from typing import Any, List, NamedTuple, Optional

import numpy as np
import pandas as pd


class NodeData(NamedTuple):
    """The selected samples of one node, row for row."""

    ind: Any
    X: Any
    y: Any
    w: Any
    props: Any


def take_rows(values, positions):
    return None if values is None else np.asarray(values)[positions]


_NARROW_INTEGERS = (np.int8, np.int16, np.int32)


class IndexRanges:
    """Integer indexes that come in runs of consecutive values (the indexes a build
    generates), held as the first and one-past-last value of each run, in their order.
    Reads go through NumPy (`np.asarray`), which gives the indexes themselves."""

    __slots__ = ("starts", "stops", "dtype", "_size")

    def __init__(self, starts: np.ndarray, stops: np.ndarray, dtype):
        self.starts, self.stops, self.dtype = starts, stops, np.dtype(dtype)
        self._size = int(np.sum(stops - starts))

    @classmethod
    def of(cls, values: np.ndarray):
        """`values` as runs when that takes less room than the values, else None."""
        if values.dtype.kind not in "iu" or len(values) < 3:
            return None
        breaks = np.flatnonzero(np.diff(values) != 1) + 1
        if 4 * (len(breaks) + 1) > len(values):
            return None
        firsts = np.concatenate(([0], breaks))
        lasts = np.concatenate((breaks - 1, [len(values) - 1]))
        return cls(values[firsts], values[lasts] + 1, values.dtype)

    def __len__(self) -> int:
        return self._size

    def __array__(self, dtype=None, copy=None):
        if self._size == 0:
            values = np.empty(0, dtype=self.dtype)
        else:
            values = np.concatenate([np.arange(a, b, dtype=self.dtype)
                                     for a, b in zip(self.starts.tolist(), self.stops.tolist())])
        return values if dtype is None else values.astype(dtype, copy=False)

    def __eq__(self, other):
        return np.array_equal(np.asarray(self), np.asarray(other))

    __hash__ = None

    def __repr__(self) -> str:
        return f"IndexRanges({len(self.starts)} runs, {self._size} indexes)"


def compact_indexes(values):
    """The indexes a leaf stands for, in the least room: runs, else narrow integers."""
    if values is None:
        return None
    ranges = IndexRanges.of(values)
    return ranges if ranges is not None else narrowed(values)


def narrowed(values):
    """Integers in the narrowest type that holds them all. A leaf keeps one index and
    one label per row it stands for, which is what grows with the data; the values stay
    the same, and a loaded tree widens the indexes again."""
    if values is None or values.dtype.kind not in "iu" or values.size == 0:
        return values
    low, high = int(values.min()), int(values.max())
    for dtype in _NARROW_INTEGERS:
        limits = np.iinfo(dtype)
        if limits.min <= low and high <= limits.max:
            return values.astype(dtype)
    return values


# --- the node-data cache -----------------------------------------------------------------
# Each operation is one step on the mapping (a store, a pop, a get, a clear), so threads
# that add and take entries at the same time need no lock of their own.


def cache_add(cache: dict, node_id, ind, X, y, w, indices, props) -> None:
    ind = np.asarray(ind, dtype=np.int64)
    entry = NodeData(take_rows(indices, ind), take_rows(X, ind), take_rows(y, ind), w,
                     take_rows(props, ind))
    cache[node_id] = entry


def cache_get(cache: dict, node_id, remove: bool = True) -> Optional[NodeData]:
    if remove:
        return cache.pop(node_id, None)
    return cache.get(node_id)


# --- statistics and models ---------------------------------------------------------------


def combine_statistics(children_nodes: Optional[List]) -> Optional[pd.DataFrame]:
    """A father's table: its children's rows summed per sequence value, in sequence
    order; None when no child has a table."""
    tables = [child.statistics for child in (children_nodes or [])
              if child.statistics is not None]
    if not tables:
        return None
    joined = pd.concat(tables, ignore_index=True)
    return joined.groupby("seq", sort=True, dropna=True).sum().reset_index()


def _missing_cells_filled(data_manager, X):
    """The rows a node model trains on: stored rows keep their missing cells (the
    coreset's preprocessing fills them for itself), which most models refuse, so that
    every node's training failed on data with gaps. Each missing cell takes its column's
    mean among the rows, or the most common code of a categorical column (0 for a column
    without any value); rows without gaps are handed on as they are."""
    X = np.asarray(X)
    if X.dtype.kind != "f":
        return X
    missing = np.isnan(X)
    if not missing.any():
        return X
    internal = getattr(data_manager, "data_params_internal", None)
    categorical = set(getattr(internal, "categorical_features_", None) or [])
    X = X.copy()
    for j in np.flatnonzero(missing.any(axis=0)):
        present = X[~missing[:, j], j]
        if present.size == 0:
            fill = 0.0
        elif j in categorical:
            values, counts = np.unique(present, return_counts=True)
            fill = values[np.argmax(counts)]
        else:
            fill = present.mean()
        X[missing[:, j], j] = fill
    return X


def train_node_model(ctx, X_full, y_full, w_coreset, selector):
    train = ctx.settings.model_train_function
    if not train:
        return None, None
    X_coreset = _missing_cells_filled(ctx.data_manager, X_full[selector])
    y_coreset = None if y_full is None else y_full[selector]
    params = ctx.settings.model_train_function_params
    # The function gets a copy: the tree's own parameters stay as configured.
    kwargs = dict(params) if params else {}
    try:
        return train(X_coreset, y_coreset, w_coreset, **kwargs), None
    except Exception as error:  # a failed model leaves its text on the node
        return None, str(error)


def compute_node_statistics(data_manager, node, X, props, children_nodes, is_leaf):
    """Sets the node's per-sequence-value table: the data manager's for a leaf, the
    children's summed for a father."""
    if is_leaf:
        node.statistics = data_manager.get_node_statistics(X, props)
    else:
        node.statistics = combine_statistics(children_nodes)
    return node


def statistics_rows(data_manager, statistics, X, props) -> np.ndarray:
    """The row of `statistics` that counts each of the rows (-1 for a row without a
    sequence value)."""
    values = data_manager.get_sequence_values(X, props)
    return pd.Index(statistics["seq"]).get_indexer(pd.Index(values)).astype(np.int64)
