"""Reads of samples through the data manager, in the caller's order."""

from __future__ import annotations

import numpy as np

from tamblewick.core.arraykit import expand_and_select, isin_select
from tamblewick.data.common import Dataset


def get_by_index(tree, ind, arrays, with_props: bool, with_removed: bool):
    found = tree.data_manager.get_by_index(ind, with_props=with_props,
                                           with_removed=with_removed)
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


def get_by_nodes(tree, nodes, with_props: bool) -> Dataset:
    chunk_node_ids = [node.chunk_node_id for node in nodes]
    try:
        return tree.data_manager.get_by_nodes(chunk_node_ids, with_props=with_props)
    except NotImplementedError:
        pass
    build_indexes = np.concatenate([node.build_indexes for node in nodes])
    return tree._get_by_index(build_indexes, with_props=with_props)
