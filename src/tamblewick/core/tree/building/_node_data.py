"""A node's data beyond its coreset: the assembly of a finished node from its rows (a
leaf's from its chunk), the cache of selected samples that its father reads, its
sequence statistics and its model."""

from __future__ import annotations

from typing import Any, List, NamedTuple, Optional

import numpy as np
import pandas as pd

from tamblewick._argcheck import check_arg_type
from tamblewick.core.arraykit import argisin
from tamblewick.core.tree._node import Node
from tamblewick.core.tree.building import _node_build
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.data.common import Dataset


class NodeData(NamedTuple):
    """The selected samples of one node, row for row."""

    ind: Any
    X: Any
    y: Any
    w: Any
    props: Any


def _take(values, positions):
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


def _compact_indexes(values):
    """The indexes a leaf stands for, in the least room: runs, else narrow integers."""
    if values is None:
        return None
    ranges = IndexRanges.of(values)
    return ranges if ranges is not None else _narrowed(values)


def _narrowed(values):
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
    entry = NodeData(_take(indices, ind), _take(X, ind), _take(y, ind), w, _take(props, ind))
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


# --- node assembly -----------------------------------------------------------------------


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


def _keep_selected_only(settings, is_leaf, chunk_node_id) -> bool:
    # A leaf of a chunk keeps only its selected samples; the buffer keeps all its rows,
    # which the next build feeds again.
    return bool(is_leaf and not settings.save_all and chunk_node_id != BUFFER_NODE_ID)


def _input_weight_sums(settings, y, w, n_represents):
    if w is None:
        return n_represents
    if settings.is_classification:
        return _node_build.per_class_sums(y, w)
    return np.asarray(w).sum().item()


def assemble_node(ctx, ind, X, y, w=None, props=None, chunk_node=None, node_id=None,
                  chunk_node_id=None, is_leaf=False, is_buffer=False, n_represents=None,
                  coreset_size=None, children_nodes: Optional[list] = None):
    check_arg_type("children_nodes", children_nodes, list, allow_none=True)
    settings = ctx.settings
    keep_selected_only = _keep_selected_only(settings, is_leaf, chunk_node_id)
    if X is None or np.shape(X)[0] == 0:
        node = Node(indexes=np.array([], dtype=np.int64),
                    weights=np.array([], dtype=np.float64),
                    n_represents=settings.init_n_represents(),
                    sum_orig_weights=settings.init_n_represents(),
                    node_id=node_id, chunk_node_id=chunk_node_id,
                    coreset_size=coreset_size,
                    class_mass={} if settings.is_classification else None)
        return compute_node_statistics(ctx.data_manager, node, X, props, children_nodes,
                                       is_leaf)

    coreset, n_represents, removed_features, removed_rows, new_indexes = _node_build.build_coreset(
        ctx, X, y, w, chunk_node, keep_selected_only=keep_selected_only, is_leaf=is_leaf,
        is_buffer=is_buffer, n_represents=n_represents, coreset_size=coreset_size,
        children_nodes=children_nodes)
    _, weights = coreset.get_index_weights()
    if settings.is_optimized_for_cleaning:
        weights = np.ones_like(weights)
    model, model_err = train_node_model(ctx, X, y, weights, new_indexes)

    ind = np.asarray(ind)
    indexes = ind[new_indexes]
    build_indexes = indexes.copy() if keep_selected_only else ind
    dropped = ind[np.asarray(removed_rows, dtype=np.int64)]
    kept = argisin(build_indexes, dropped, assume_unique=False, invert=True)
    represented = {}
    if keep_selected_only:
        live = argisin(ind, dropped, assume_unique=False, invert=True)
        represented = dict(
            represented_indexes=_compact_indexes(ind[live]),
            represented_y=_narrowed(_take(y, live)) if settings.is_classification else None,
            represented_w=_take(w, live))
    preprocessed_indexes_w = None
    if w is not None:
        w = np.asarray(w)
        preprocessed_indexes_w = (w[new_indexes] if keep_selected_only else w)[kept]
    node = Node(
        indexes=indexes,
        weights=weights,
        sum_orig_weights=_input_weight_sums(settings, y, w, n_represents),
        n_represents=n_represents,
        model=model,
        model_err=model_err,
        coreset=coreset,
        build_indexes=build_indexes,
        preprocessed_indexes=build_indexes[kept],
        preprocessed_indexes_w=preprocessed_indexes_w,
        node_id=node_id,
        chunk_node_id=chunk_node_id,
        coreset_size=coreset_size,
        weighted_leaf=bool(is_leaf) and w is not None,
        class_mass=getattr(coreset, "class_mass_", None),
        **represented,
    )
    ctx.removed_features[node.node_id] = removed_features
    cache_add(ctx.cache, node.node_id, new_indexes, X, y, weights, ind, props)
    node = compute_node_statistics(ctx.data_manager, node, X, props, children_nodes, is_leaf)
    if keep_selected_only and node.statistics is not None:
        node.represented_seq = statistics_rows(
            ctx.data_manager, node.statistics, _take(X, live), _take(props, live))
    return node


def create_leaf_node(ctx, dataset, coreset=None, node_id=None, chunk_node_id=None,
                     random_sample_indexes=None):
    prepared_dataset = Dataset(*dataset)
    coreset_size = _node_build.leaf_coreset_size(ctx, prepared_dataset.X.shape[0],
                                                 is_buffer=node_id == BUFFER_NODE_ID)
    node = assemble_node(
        ctx, ind=prepared_dataset.ind,
        X=prepared_dataset.X,
        y=prepared_dataset.y,
        w=prepared_dataset.sample_weight,
        props=prepared_dataset.props,
        chunk_node=coreset,
        node_id=node_id,
        chunk_node_id=chunk_node_id,
        is_leaf=True,
        is_buffer=node_id == BUFFER_NODE_ID,
        coreset_size=coreset_size,
    )
    node.random_sample_indexes = random_sample_indexes
    node.metadata = ctx.data_manager.get_node_metadata(prepared_dataset, node.indexes)
    return node
