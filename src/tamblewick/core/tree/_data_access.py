"""Reads of samples through the data manager, in the caller's order."""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

from tamblewick.core.arraykit import expand_and_select, isin_select
from tamblewick.data.common import Dataset


def read_by_index(data_manager, ind, arrays=(), with_props: bool = False,
                  with_removed: bool = False):
    """The rows of `ind` in the caller's order; with extra arrays, a tuple of the rows and
    the arrays cut to the entries found."""
    found = data_manager.get_by_index(ind, with_props=with_props, with_removed=with_removed)
    if arrays:
        arrays, ind = isin_select(*arrays, idxs=ind, test_idxs=found.ind, return_index=True)
    x_shape = np.shape(found.X)
    fields = expand_and_select(*found, sel_idxs=ind, orig_idxs=found.ind)
    X = fields[1]
    if X is not None and len(X) == 0 and np.shape(X) != x_shape:
        # An empty selection comes back flat; keep the feature columns.
        fields[1] = np.zeros((0, x_shape[1]), dtype=np.float64)
    dataset = Dataset(*fields)
    return (dataset, *arrays) if arrays else dataset


def read_by_nodes(data_manager, chunk_node_ids: Sequence, build_indexes: Sequence,
                  with_props: bool = False) -> Dataset:
    """The rows stored for the chunks `chunk_node_ids`, removed samples left out. A data
    manager that cannot read by node is asked by index for the rows the nodes were built
    from (`build_indexes`, one array per node), in that order."""
    try:
        return data_manager.get_by_nodes(list(chunk_node_ids), with_props=with_props)
    except NotImplementedError:
        pass
    joined = [np.asarray(ind) for ind in build_indexes if ind is not None]
    joined = np.concatenate(joined) if joined else np.array([], dtype=np.int64)
    return read_by_index(data_manager, joined, with_props=with_props)


def get_by_index(data_manager, ind, *arrays, with_props: bool = False,
                 with_removed: bool = False):
    return read_by_index(data_manager, ind, arrays, with_props, with_removed)


def get_by_nodes(data_manager, nodes, with_props: bool = False,
                 build_indexes: Optional[Sequence] = None) -> Dataset:
    if build_indexes is None:
        build_indexes = [node.build_indexes for node in nodes]
    return read_by_nodes(data_manager, [node.chunk_node_id for node in nodes],
                         build_indexes, with_props)


def buffer_rows(chunk_feed, buffer_node, data_manager,
                with_removed: bool = False) -> Optional[Dataset]:
    """The live rows of the buffer (all of them, removed ones too, `with_removed`): as
    the chunk layer holds them, or, for a tree that has its buffer node but not its chunk
    layer's rows (a loaded one), as stored (the buffer's rows are stored whole); None
    without buffered rows."""
    if chunk_feed is not None and chunk_feed.has_buffer():
        return chunk_feed.buffer if with_removed else chunk_feed.get_buffer()
    node = buffer_node
    if node is None or node.build_indexes is None or len(node.build_indexes) == 0:
        return None
    return data_manager.get_by_index(np.asarray(node.build_indexes), with_props=True,
                                          with_removed=with_removed)


def drop_rows(dm, chunk_node_ids: Sequence, ind) -> bool:
    """Deletes what is stored for chunks no node stands for any more: their tables, for a
    manager that keeps one per chunk, else the rows of the sample indexes `ind` (or of
    what `ind` returns, asked only then). True when the tables went; a manager that can
    do neither keeps the rows."""
    if dm is None or (len(chunk_node_ids) == 0 and (callable(ind) or len(ind) == 0)):
        return True
    try:
        dm.remove_nodes(list(chunk_node_ids))
        return True
    except NotImplementedError:
        pass
    ind = ind() if callable(ind) else ind
    if len(ind):
        try:
            dm.delete_rows(ind)
        except NotImplementedError:
            pass
    return False
