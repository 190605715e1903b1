"""The trees that read one data manager's stored rows.

Several trees may store their rows through one data manager: the trees of a service
(one per data-tuning candidate) or trees a caller builds side by side. A manager that
keeps one row per sample index (SQLite) holds one row for all of them, and the HDF5
manager keeps one buffer table for all of them; so whatever deletes stored rows for one
tree (a node removal, the clean-up of a failed build) spares what the others still read.
The trees are known weakly: a tree nobody holds any more reads nothing. The registry
holds the trees themselves, so that it sees their nodes as they change; a tree asks
about the others by its data manager and its structure, which tells it from the rest.
"""

from __future__ import annotations

import weakref
from typing import List

import numpy as np

_trees = weakref.WeakSet()


def register(tree) -> None:
    """Counts `tree` among the readers of its data manager's rows."""
    _trees.add(tree)


def other_trees(data_manager, structure) -> List:
    """The registered trees over `data_manager` but the one whose structure `structure`
    is."""
    if data_manager is None:
        return []
    return [other for other in list(_trees)
            if getattr(other, "structure", None) is not structure
            and getattr(other, "data_manager", None) is data_manager]


def _nodes(structure) -> list:
    nodes = [node for level in (structure.levels or []) for node in level]
    return [node for node in [*nodes, structure.buffer_node] if node is not None]


def tree_rows(structure, chunk_feed) -> np.ndarray:
    """Every sample index a tree stands for or reads: its nodes' samples, the rows its
    leaves were built from or keep, and the rows `chunk_feed` buffers."""
    found = []
    for node in _nodes(structure):
        for ind in (node.indexes, node.build_indexes, node.random_sample_indexes,
                    node.represented_indexes):
            if ind is not None:
                found.append(np.asarray(ind).ravel())
    if chunk_feed is not None and chunk_feed.has_buffer():
        found.append(np.asarray(chunk_feed.buffer.ind).ravel())
    found = [ind for ind in found if len(ind)]
    return np.unique(np.concatenate(found)) if found else np.array([], dtype=np.int64)


def read_by_others(data_manager, structure) -> np.ndarray:
    """The sample indexes that another tree over `data_manager` reads."""
    found = [tree_rows(other.structure, getattr(other, "chunk_feed", None))
             for other in other_trees(data_manager, structure)]
    found = [ind for ind in found if len(ind)]
    return np.unique(np.concatenate(found)) if found else np.array([], dtype=np.int64)


def spared(data_manager, structure, ind) -> np.ndarray:
    """`ind` without the sample indexes another tree over `data_manager` reads."""
    ind = np.unique(np.asarray(ind).ravel())
    others = read_by_others(data_manager, structure) if len(ind) else ind[:0]
    return np.setdiff1d(ind, others, assume_unique=True) if len(others) else ind


def chunks_read_by_others(data_manager, structure) -> set:
    """The chunk ids whose stored tables another tree over `data_manager` reads (the one
    buffer table among them, while another tree has a buffer node)."""
    return {node.chunk_node_id for other in other_trees(data_manager, structure)
            for node in _nodes(other.structure) if node.chunk_node_id is not None}


def others_buffered(data_manager, structure) -> list:
    """The buffered rows (as `Dataset`s, removed ones included) of the other trees over
    `data_manager` that have a buffer node."""
    from tamblewick.core.tree import _data_access

    found = [_data_access.buffer_rows(other.chunk_feed, other.structure.buffer_node,
                                      other.data_manager, with_removed=True)
             for other in other_trees(data_manager, structure)
             if other.structure.buffer_node is not None]
    return [rows for rows in found if rows is not None and len(rows.ind)]


def with_buffered(dataset, others: list):
    """`dataset` (buffer rows a tree stores, or None) with the rows of `others` it lacks:
    a manager may keep one buffer table for all its trees, which each buffer save
    rewrites, so that a tree loaded later finds its buffered rows there. Rows whose
    fields do not line up with the tree's are left to the others' own saves."""
    for rows in others:
        if dataset is None:
            dataset = rows
            continue
        extra = ~np.isin(np.asarray(rows.ind), np.asarray(dataset.ind))
        if not extra.any():
            continue
        fields = []
        for mine, theirs in zip(dataset, rows):
            if mine is None and theirs is None:
                fields.append(None)
                continue
            if (mine is None or theirs is None
                    or np.ndim(mine) != np.ndim(theirs)
                    or np.shape(mine)[1:] != np.shape(theirs)[1:]):
                return dataset
            fields.append(np.concatenate([np.asarray(mine), np.asarray(theirs)[extra]]))
        dataset = type(dataset)(*fields)
    return dataset
