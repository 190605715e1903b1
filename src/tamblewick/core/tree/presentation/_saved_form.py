"""Value conversions of the saved tree dictionary.

A saved tree may come back from storage that other people can write to, so everything in
it is plain data: node statistics travel as columns, dtypes and rows, never as pickled
bytes, and the reader refuses bytes rather than unpickling them.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple
from uuid import uuid4

import numpy as np
import pandas as pd
from pandas.api.types import pandas_dtype

PICKLED_STATISTICS_MESSAGE = "Pickled node statistics are not loaded"
REPRESENTED = ("represented_indexes", "represented_y", "represented_w", "represented_seq")


def saved_array(value, allow_pickle: bool):
    """An index or weight array as the saved form holds it: the array itself in the array
    form; a plain (possibly nested) list in the list form. None and lists pass as given."""
    if value is None or allow_pickle or isinstance(value, list):
        return value
    return np.asarray(value).tolist()


def dict_to_pairs(value):
    """A per-class mapping as a list of (class, value) pairs of plain values; anything
    else as given. Keys (and values) are brought to one NumPy type together, so a mixture
    of integer and text classes comes back as text."""
    if not isinstance(value, dict):
        return value
    keys = np.array(list(value.keys())).tolist()
    values = np.array(list(value.values())).tolist()
    return list(zip(keys, values))


def _is_datetime(dtype) -> bool:
    return isinstance(dtype, pd.DatetimeTZDtype) or getattr(dtype, "kind", None) == "M"


def _plain_column(column: pd.Series) -> List[Any]:
    if _is_datetime(column.dtype):
        return [None if pd.isna(v) else v.isoformat() for v in column]
    return column.tolist()


def statistics_to_plain(frame: Optional[pd.DataFrame]) -> Optional[Dict[str, Any]]:
    """A statistics frame as {"columns", "dtypes", "data"} (data row by row), every value
    a plain one; dates as ISO text, which the dtype turns back into dates."""
    if frame is None:
        return None
    columns = [_plain_column(frame.iloc[:, i]) for i in range(frame.shape[1])]
    return {
        "columns": frame.columns.tolist(),
        "dtypes": [str(dtype) for dtype in frame.dtypes],
        "data": [list(row) for row in zip(*columns)],
    }


def _column_from_plain(values: List[Any], dtype_text: str) -> pd.Series:
    dtype = pandas_dtype(dtype_text)
    if isinstance(dtype, pd.DatetimeTZDtype):
        # Offsets may differ from row to row (summer time), so read in UTC and convert.
        return pd.Series(pd.to_datetime(values, utc=True)).dt.tz_convert(dtype.tz).astype(dtype)
    if _is_datetime(dtype):
        return pd.Series(pd.to_datetime(values)).astype(dtype)
    return pd.Series(values, dtype=object).astype(dtype)


def statistics_from_plain(value) -> Optional[pd.DataFrame]:
    """The frame that `statistics_to_plain` wrote; None for no statistics."""
    if not value:
        return None
    if isinstance(value, (bytes, bytearray, memoryview)):
        raise ValueError(PICKLED_STATISTICS_MESSAGE)
    names = list(value["columns"])
    rows = value["data"]
    columns = {
        i: _column_from_plain([row[i] for row in rows], dtype_text)
        for i, dtype_text in enumerate(value["dtypes"])
    }
    frame = pd.DataFrame(columns)
    frame.columns = names
    return frame


# --- nodes and trees ---------------------------------------------------------------------


def saved_weights(values, dtype_text: str) -> np.ndarray:
    """A node's weights in the saved element type, unless that type would cut their
    fractions off: saves written with the first leaf's integer type for every node hold
    fractional weights of fathers, which keep their own float type."""
    weights = np.asarray(values)
    dtype = np.dtype(dtype_text)
    if dtype.kind in "iub" and weights.dtype.kind == "f" and np.any(weights != np.round(weights)):
        return weights.astype(np.float64)
    return weights.astype(dtype)


def node_entry(node, allow_pickle: bool) -> Dict[str, Any]:
    """A node's entry of the saved tree, without its model."""
    allow_pickle = bool(allow_pickle)
    coreset = None if node.coreset is None else node.coreset.to_dict(to_list=not allow_pickle)
    entry = {
        "indexes": saved_array(node.indexes, allow_pickle),
        "weights": saved_array(node.weights, allow_pickle),
        "metadata": node.metadata,
        # A node made for a chunk without rows has no coreset.
        "coreset": coreset,
        "dirty": node.dirty,
        "weighted_leaf": node.weighted_leaf,
        "build_indexes": saved_array(node.build_indexes, allow_pickle),
        "preprocessed_indexes": saved_array(node.preprocessed_indexes, allow_pickle),
        "random_sample_indexes": saved_array(node.random_sample_indexes, allow_pickle),
        "node_id": node.node_id,
        "chunk_node_id": node.chunk_node_id,
        "coreset_size": node.coreset_size,
        "n_represents": dict_to_pairs(node.n_represents),
        "sum_orig_weights": dict_to_pairs(node.sum_orig_weights),
        "statistics": statistics_to_plain(node.statistics),
    }
    # Only a leaf that keeps its selected rows alone has these; other entries stay as
    # readers of earlier saves know them.
    for name in REPRESENTED:
        if getattr(node, name) is not None:
            entry[name] = saved_array(np.asarray(getattr(node, name)), allow_pickle)
    if node.class_mass is not None:
        entry["class_mass"] = dict_to_pairs(node.class_mass)
    return entry


def tree_data(structure, seen_cleaning_samples, allow_pickle: bool) -> Optional[Dict[str, Any]]:
    """The saved dictionary of a tree's nodes and of the samples its cleaning has seen."""
    levels, buffer_node = structure.levels, structure.buffer_node
    leaves = levels[0] if levels else []
    first_leaf = leaves[0] if leaves else None
    if first_leaf is None and buffer_node is None:
        return None
    models: List[Tuple[str, Any]] = []

    def entry_of(node) -> Dict[str, Any]:
        entry = node.to_dict_lists(allow_pickle)
        if node.model is not None and node.model is not False:
            # A new identifier is not kept on the node: each save makes another.
            model_id = node.model_id or uuid4().hex
            models.append((model_id, node.model))
            entry["model_id"] = model_id
        return entry

    # One element type stands for every node: the first leaf's (or the buffer node's)
    # for the indexes, and for the weights one that holds every node's, since a leaf
    # may count rows in integers while its father's weights have fractions.
    type_source = first_leaf if first_leaf is not None else buffer_node
    nodes = [node for level in levels for node in level] + [buffer_node]
    weights_dtype = np.result_type(*(np.asarray(node.weights).dtype for node in nodes
                                     if node is not None and node.weights is not None))
    meta = {"indexes_dtype": type_source.indexes.dtype.str,
            "weights_dtype": weights_dtype.str}
    data = {level_idx: [entry_of(node) for node in nodes]
            for level_idx, nodes in enumerate(levels)}
    buffer_entry = None if buffer_node is None else entry_of(buffer_node)
    return {
        "data": data,
        "meta": meta,
        "buffer_node": buffer_entry,
        "models": models,
        "seen_cleaning_samples": seen_cleaning_samples.tolist(),
    }
