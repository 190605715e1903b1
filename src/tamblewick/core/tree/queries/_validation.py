"""Validation data of the tree: the rows that leaves keep beside their coresets, read
back for a chosen node and thinned evenly over its leaves when they would not fit in
memory."""

from __future__ import annotations

from typing import List

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.core.tree import _data_access
from tamblewick.core.tree._structure import TreeStructure
from tamblewick.core.tree.queries._state import QueryState
from tamblewick.core.tree.utils import evaluate_max_batch_size


def node_leaves(structure: TreeStructure, level: int, index: int) -> list:
    group_size = structure.leaf_factor ** (len(structure.levels) - level - 1)
    return structure.levels[0][group_size * index:group_size * (index + 1)]


def total_chunk_data_size(leaves: List) -> int:
    return sum(len(leaf.random_sample_indexes) for leaf in leaves
               if leaf.random_sample_indexes is not None)


def random_sample_percentage(state: QueryState, n_features_out, levels, indexes) -> float:
    n_features_out = n_features_out or state.data_manager.n_features
    params = state.settings.coreset_params
    dtype = params.get("dtype", "float32") if isinstance(params, dict) and params else "float32"
    max_rows = evaluate_max_batch_size(n_features_out, available=True, dtype=dtype)
    all_leaves = []
    for level, index in zip(levels, indexes):
        if level == -1:
            # A tree without a buffer node has no validation rows there.
            if state.structure.buffer_node is not None:
                all_leaves.append(state.structure.buffer_node)
        else:
            all_leaves.extend(node_leaves(state.structure, level, index))
    total = total_chunk_data_size(all_leaves)
    return max_rows / total if total else 1.0


def random_sample(state: QueryState, leaves: List, p):
    if not (p > 0 and p < 1):
        raise ValueError("leaf_sample_percentage must be a float between 0 and 1 (0 and 1 "
                         f"are excluded). The provided value was {p}.")
    # A seeded tree draws the same validation rows every time.
    rng = np.random.default_rng((state.settings.coreset_params or {}).get("random_state"))
    drawn = [rng.choice(leaf.random_sample_indexes, int(p * len(leaf.random_sample_indexes)),
                        replace=False, shuffle=False)
             for leaf in leaves if leaf.random_sample_indexes is not None]
    return _data_access.get_by_index(state.data_manager, _joined(drawn))


def _joined(arrays: List) -> np.ndarray:
    arrays = [a for a in arrays if len(a)]
    return np.concatenate(arrays) if arrays else np.array([], dtype=np.int64)


def chunk_data_for_nodes(state: QueryState, init_level, init_index, n_features_out, percentage):
    check_arg_type("init_level", init_level, int)
    check_arg_type("init_index", init_index, int)
    check_arg_type("n_features_out", n_features_out, int, allow_none=True)
    check_arg_type("random_sample_percentage", percentage, float, allow_none=True)
    n_features_out = n_features_out or state.data_manager.n_features
    structure = state.structure
    if init_level == -1:
        buffer_node = structure.buffer_node
        if buffer_node is None or buffer_node.random_sample_indexes is None:
            raise ValueError("Level -1 names the buffer node, which keeps no validation "
                             "sample in this tree")
        return state.data_manager.get_by_index(buffer_node.random_sample_indexes)
    if init_level < -1 or init_level >= len(structure.levels):
        raise ValueError(f"Level {init_level} is not a level of the tree")
    leaves = node_leaves(structure, init_level, init_index)
    if percentage is None:
        percentage = random_sample_percentage(state, n_features_out, [init_level],
                                              [init_index])
    if percentage < 1:
        return random_sample(state, leaves, percentage)
    return _data_access.get_by_index(
        state.data_manager, _joined([leaf.random_sample_indexes for leaf in leaves
                                    if leaf.random_sample_indexes is not None]))
