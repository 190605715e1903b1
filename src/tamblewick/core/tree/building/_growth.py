"""Growth of a coreset tree above its leaves: new top levels as the leaves call for them,
and a father over every complete group of `leaf_factor` nodes.

A father is the coreset of the union of its children's selected samples, weighted by
their coreset weights, so that its own weights keep estimating what its children stand
for. The samples come from the node-data cache while the children's entries are there,
else from one read of the data manager.
"""

from __future__ import annotations

from typing import List, Optional, Tuple

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.common import ThreadPoolManager
from tamblewick.core.tree import _data_access
from tamblewick.core.tree._node import add_n_represents
from tamblewick.core.tree._node_context import NodeContext
from tamblewick.core.tree.building import _node_build, _node_data
from tamblewick.core.tree.changes import _sequence
from tamblewick.data.common import concat_arrays

_NO_SONS_MESSAGE = "Leaf level has no sons"


def update_tree(ctx: NodeContext, add_empty: bool = False) -> None:
    """Adds the top levels the leaf count of `ctx.structure` calls for, then, level by
    level from the bottom, the fathers (or, with `add_empty`, None in their slots) of
    every complete group still without one."""
    levels = ctx.structure.levels
    if not levels:
        return
    factor = ctx.settings.leaf_factor
    while len(levels[0]) >= factor ** len(levels):
        levels.append([])
    for k in range(len(levels) - 1):
        expected_parents = len(levels[k]) // factor
        actual_parents = len(levels[k + 1])
        assert expected_parents >= actual_parents
        first_orphan = actual_parents * factor
        eligible_orphans = (expected_parents - actual_parents) * factor
        for first_child in range(first_orphan, first_orphan + eligible_orphans, factor):
            father = None if add_empty else create_father_node(ctx, k + 1, first_child)
            levels[k + 1].append(father)


def all_my_sons(structure, settings, level: int, fs_idx: int) -> Tuple[object, object, List]:
    """(n_represents, sum_orig_weights, children) of the father at `level` whose first
    child is `fs_idx` on the level below."""
    check_arg_type("level", level, int)
    check_arg_type("fs_idx", fs_idx, int)
    assert level > 0, _NO_SONS_MESSAGE
    children = structure.levels[level - 1][fs_idx:fs_idx + settings.leaf_factor]
    n_represents = settings.init_n_represents()
    sum_orig_weights = settings.init_n_represents()
    for child in children:
        n_represents = add_n_represents(n_represents, child.n_represents)
        sum_orig_weights = add_n_represents(sum_orig_weights, child.sum_orig_weights)
    return n_represents, sum_orig_weights, children


def _children_data(ctx: NodeContext, children: List) -> _node_data.NodeData:
    """The children's selected samples joined field by field: the cached entries in
    child order, then one read for the children no longer cached."""
    entries = []
    to_read = []
    for child in children:
        entry = _node_data.cache_get(ctx.cache, child.node_id, remove=True)
        if entry is not None:
            entries.append(entry)
        else:
            to_read.append((child.indexes, child.weights))
    if to_read:
        ind = np.concatenate([np.asarray(i) for i, _ in to_read])
        w = np.concatenate([np.asarray(w) for _, w in to_read])
        with ThreadPoolManager().dm_lock:
            dataset, w = _data_access.get_by_index(ctx.data_manager, ind, w, with_props=True)
        entries.append(_node_data.NodeData(dataset.ind, dataset.X, dataset.y, w, dataset.props))
    # Joined field by field: a field some entries lack cannot be made up for their rows.
    joined = concat_arrays(_joinable(entries))
    return _node_data.NodeData(*joined[:len(_node_data.NodeData._fields)])


def _joinable(entries: List[_node_data.NodeData]) -> List[_node_data.NodeData]:
    """The entries that bring rows, in order. A child that lost all its selected samples
    brings none, and its entry (a cached one, or an empty read, whose fields take the
    manager's empty form: flat float indexes, properties without columns) must not
    decide the fields of the join. Properties that hold no column are no properties."""
    filled = [entry for entry in entries if len(np.asarray(entry.ind)) > 0]
    entries = filled or entries[:1]
    if entries and any(entry.props is None for entry in entries):
        entries = [entry if entry.props is None or np.ndim(entry.props) < 2
                   or np.shape(entry.props)[1] > 0 else entry._replace(props=None)
                   for entry in entries]
    if len(entries) == 1 and len(np.asarray(entries[0].ind)) == 0:
        entries = [entries[0]._replace(ind=np.asarray(entries[0].ind).astype(np.int64))]
    return entries


def father_coreset_size(children: List, leaf_factor: int) -> Optional[int]:
    """The children's sizes summed over `leaf_factor`, when every child has a size."""
    sizes = [child.coreset_size for child in children]
    if sizes and all(sizes):
        return int(sum(sizes) / leaf_factor)
    return None


def create_father_node(ctx: NodeContext, father_level: int, fs_idx: int):
    """The father over the `leaf_factor` nodes of level `father_level` - 1 from `fs_idx`
    on; not yet placed."""
    n_represents, sum_orig_weights, children = all_my_sons(ctx.structure, ctx.settings,
                                                           father_level, fs_idx)
    dm = ctx.data_manager
    if dm.data_params.seq_column is not None:
        _sequence.check_data_is_sequential(ctx.structure, children)
    data = _children_data(ctx, children)
    node = _node_build.assemble_node(
        ctx, ind=data.ind, X=data.X, y=data.y, w=data.w, props=data.props,
        n_represents=n_represents,
        coreset_size=father_coreset_size(children, ctx.settings.leaf_factor),
        children_nodes=list(children),
    )
    node.sum_orig_weights = sum_orig_weights
    if len(data.ind) == 0:
        # Children that lost every stored row still stand for their live rows: the
        # level queries and the removals go by what the father represents.
        node.n_represents = n_represents
    children_metadata = [child.metadata for child in children if child.metadata]
    node.metadata = dm.get_node_metadata((data.ind, data.X, data.y), node.indexes,
                                         children_metadata)
    return node
