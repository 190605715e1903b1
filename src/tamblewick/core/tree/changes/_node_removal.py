"""Removal of whole nodes from a coreset tree and the repair of the tree afterwards.

Removing a node empties it in place and flags its fathers dirty. Resolving the tree then
recomputes every dirty father from what its children still hold (emptied, replaced by a
copy of its only non-empty child, or rebuilt over the group), prunes the positions that no
longer earn their place (empty leaves, all-empty subtrees, fathers left with one
non-empty child at the right end of their level), drops empty levels and lets the growth
step group the survivors again.

Positions are (level, index) pairs with levels counted from the leaves; a negative index
names the buffer node. The stored rows of a removed leaf or buffer node are deleted from
the data manager once the tree stands without them, so that its sample indices can be fed
again (a corrected chunk); removal marks stay, so removed samples stay removed.
"""

from __future__ import annotations

import copy
from typing import List, Tuple

import numpy as np

from tamblewick._argcheck import check_arg_type, checked_result
from tamblewick.core.tree import _data_access, _readers
from tamblewick.core.tree.building import _growth, _node_build
from tamblewick.core.tree.changes import _rollback

Position = Tuple[int, int]


# --- pruning ------------------------------------------------------------------------------


def analyze_full_children(structure, level_idx: int, node_idx: int, root_zero=False):
    """(children, children_are_full, full_children, nr_full_children) of the node at
    (level_idx, node_idx); four None values when it has no children."""
    check_arg_type("level_idx", level_idx, int)
    check_arg_type("node_idx", node_idx, int)
    found = structure.children(level_idx, node_idx, root_zero=root_zero)
    if not found:
        return None, None, None, None
    # Filled element by element: NumPy must not look into the nodes for nested data.
    children = np.empty(len(found), dtype=object)
    children[:] = found
    # A child whose stored rows were all removed still stands for its live rows.
    children_are_full = [not child.is_empty() or child.lacks_sample() for child in found]
    full_children = children[np.array(children_are_full, dtype=bool)]
    return children, children_are_full, full_children, int(sum(children_are_full))


def _tuple_set(entries) -> set:
    # The positions of a working list as a set for quick lookups; only tuples can equal
    # a position, and an entry that cannot be hashed can match none.
    found = set()
    for entry in entries:
        if isinstance(entry, tuple):
            try:
                found.add(entry)
            except TypeError:
                pass
    return found


def nodes_to_prune_after_removal(structure, heads_idxs: list, level_idx: int) -> list:
    """The positions to prune, judged from the given heads downwards one level at a
    time; entries of levels no step handles are carried into the result unchanged."""
    check_arg_type("heads_idxs", heads_idxs, list)
    check_arg_type("level_idx", level_idx, int)
    if level_idx < 0:
        return heads_idxs
    idxs_to_remove: list = []
    debated_idxs: list = []
    for head_idx in heads_idxs:
        if head_idx[0] != level_idx:
            idxs_to_remove.append(head_idx)
            continue
        nr_full_children = analyze_full_children(structure, *head_idx, root_zero=False)[3]
        if nr_full_children is None:
            head = structure.node(head_idx[0], head_idx[1], root_zero=False)
            if head.is_empty() and not head.lacks_sample():
                idxs_to_remove.append(head_idx)
        elif nr_full_children == 1:
            debated_idxs.append(head_idx)
        elif nr_full_children == 0:
            idxs_to_remove.append(head_idx)
            idxs_to_remove.extend(structure.children(*head_idx, root_zero=False, as_idx=True))
        # Two or more full children: the node stays, and so does everything beneath it.

    # A father left with one full child goes only when nothing to its right on its level
    # stays: removing it earlier would shift the staying neighbours out of their groups.
    settled = _tuple_set(idxs_to_remove) | _tuple_set(debated_idxs)
    accepted = []
    for debated_idx in debated_idxs:
        level, index = debated_idx[0], debated_idx[1]
        checked_result(level, int, allow_none=False)
        right_neighbours = ((level, j) for j in range(index + 1,
                                                      len(structure.levels[level])))
        if all(neighbour in settled for neighbour in right_neighbours):
            accepted.append(debated_idx)
            accepted.extend(structure.children(level, index, root_zero=False, as_idx=True))
    idxs_to_remove.extend(accepted)
    return nodes_to_prune_after_removal(structure, idxs_to_remove, level_idx - 1)


def prune_nodes(structure, node_idxs: list) -> None:
    """Drops the nodes at the positions from their levels; every index refers to the
    level as it stood before, and positions that match no node remove nothing."""
    check_arg_type("node_idxs", node_idxs, list)
    by_level: dict = {}
    for level, index in node_idxs:
        by_level.setdefault(level, set()).add(index)
    levels = structure.levels
    for level_idx, nodes in enumerate(levels):
        nodes_to_remove = by_level.get(level_idx, ())
        levels[level_idx] = [node for position, node in enumerate(nodes)
                             if position not in nodes_to_remove]


def remove_empty_levels(structure) -> None:
    # The leaf level stays, empty if need be: the next build places its leaves there.
    structure.levels = [level for level in structure.levels if len(level) > 0] or [[]]


# --- node removal and father recomputation -----------------------------------------------


def _checked_node(structure, node_idx):
    """The node at a position given to the removal, refusing what names no node."""
    check_arg_type("node_idx", node_idx, tuple)
    node = structure.node(*node_idx, root_zero=False)
    level, index = node_idx
    if index < 0:
        if node is None:
            raise IndexError(f"Position {node_idx!r} names the buffer node, which the tree "
                             "does not have")
    elif level < 0:
        # A negative level would count from the top and flag unrelated fathers.
        raise IndexError(f"Position {node_idx!r} has a negative level")
    return node


def _stored_for(state, node) -> tuple:
    """(chunk ids, sample indexes) of what is stored for a leaf or the buffer node: its
    chunk's table and every row it stands for, buffered ones included."""
    found = [node.indexes, node.build_indexes, node.random_sample_indexes,
             node.represented_indexes]
    feed = state.chunk_feed
    if node is state.structure.buffer_node and feed is not None and feed.has_buffer():
        found.append(feed.buffer.ind)
    found = [np.asarray(ind).ravel() for ind in found if ind is not None]
    ind = np.unique(np.concatenate(found)) if found else np.array([], dtype=np.int64)
    chunk_ids = [] if node.chunk_node_id is None else [node.chunk_node_id]
    return chunk_ids, ind


def remove_nodes(state, node_idxs: list) -> None:
    """Empties the nodes at the positions and repairs the tree around them; the rows
    other trees over the data manager read stay stored."""
    check_arg_type("node_idxs", node_idxs, list)
    structure = state.structure
    # Every position is checked before the first node is emptied, so a bad one late in
    # the list leaves the tree as it was.
    nodes = [_checked_node(structure, node_idx) for node_idx in node_idxs]
    # The rows of a removed leaf (or buffer) are deleted once the tree stands without
    # them: a corrected chunk fed again under the same indices must not meet them.
    # A father's rows live on in its children; the rows of a multi-tree, and those that
    # another tree over the same data manager reads, are theirs too.
    dropped = [_stored_for(state, node) for (level, index), node in zip(node_idxs, nodes)
               if (level == 0 or index < 0) and not state.settings.is_multitree]
    shared = (_readers.chunks_read_by_others(state.data_manager, structure) if dropped
              else set())
    chunk_ids = [c for c in dict.fromkeys(c for ids, _ in dropped for c in ids)
                 if c not in shared]
    ind = (_readers.spared(state.data_manager, structure,
                           np.concatenate([i for _, i in dropped])) if dropped else [])
    with _rollback.repair_of(state) as repair, repair.restored_on_failure():
        for node_idx, node in zip(node_idxs, nodes):
            _rollback.keep_coreset(state, node)
            node.clear()
            mark_parents_dirty_recursive(structure, node_idx)
            if node is structure.buffer_node and state.chunk_feed is not None:
                # The chunk layer's buffered rows are those of the buffer node: kept,
                # they would be fed into the next build again.
                state.chunk_feed.set_buffer(None)
        for (level, index), node in zip(node_idxs, nodes):
            if level > 0 and index >= 0:
                # A father's rows live on in its children: it is grouped again over those
                # that still hold samples, so that every level stands for the same rows.
                node.dirty = True
        resolve_tree(state)
        _data_access.drop_rows(state.data_manager, chunk_ids, ind)


def mark_parents_dirty_recursive(structure, node_idx: Position) -> None:
    """Flags the fathers above the position dirty, up to the top or to the first father
    already flagged."""
    check_arg_type("node_idx", node_idx, tuple)
    level, index = node_idx
    # The buffer node has no father; the level above would map its index to the buffer
    # node again.
    if index < 0:
        return
    while True:
        parent_idx = structure.parent(level, index, as_idx=True)
        if parent_idx is None:
            return
        parent = structure.node(*parent_idx, root_zero=False)
        if parent.dirty:
            return
        parent.dirty = True
        level, index = parent_idx


def recompute_parents_after_node_removal(state) -> None:
    """Recomputes every dirty node of the levels from the leaves upwards by the number
    of its children that still hold samples."""
    for level_idx, nodes in enumerate(state.structure.levels):
        for node_idx in range(len(nodes)):
            node = nodes[node_idx]
            if node is None or not node.dirty:
                continue
            children, _, full_children, nr_full_children = analyze_full_children(
                state.structure, level_idx, node_idx, root_zero=False)
            if children is None:
                # A dirty leaf waits for the sample updates; there is nothing to rebuild
                # it from here.
                continue
            if nr_full_children == 0:
                _rollback.keep_coreset(state, node)
                node.clear()
            elif nr_full_children == 1:
                child_clone = copy.deepcopy(full_children[0])
                child_clone.node_id = node.node_id
                _weigh_as_represented(state, child_clone, full_children[0])
                nodes[node_idx] = child_clone
            else:
                # Children are the group starting at node_idx * leaf_factor.
                nodes[node_idx] = _growth.create_father_node(
                    state.ctx, level_idx, node_idx * state.settings.leaf_factor)


def _weigh_as_represented(state, father, child) -> None:
    """A father that became a copy of its only child weighs what the child stands for,
    as every father does: a leaf's weights only estimate its chunk's rows, and a
    father's estimate of more or fewer rows than it stands for would carry up to the
    root."""
    settings = state.settings
    if settings.is_optimized_for_cleaning or father.weights is None or not len(father.indexes):
        return
    y = None
    if settings.is_classification:
        rows, _ = _data_access.get_by_index(state.data_manager, np.asarray(father.indexes),
                                            np.asarray(father.weights))
        if len(rows.ind) != len(father.indexes):
            return
        y = rows.y
    coreset = father.coreset
    scaled = _node_build.represented_weights(settings, father.weights, y, [child],
                                             getattr(coreset, "adds_center_weight", False))
    if scaled is None:
        return
    father.weights = scaled
    current = getattr(coreset, "weights", None)
    if current is not None and len(current) == len(scaled):
        coreset.weights = scaled.astype(np.asarray(current).dtype, copy=False)


def resolve_tree(state) -> None:
    """Recomputes the dirty fathers, prunes what no longer earns its place, drops empty
    levels and groups the remaining nodes again."""
    structure = state.structure
    recompute_parents_after_node_removal(state)
    heads = structure.heads(get_empty=True)
    n_levels = len(structure.levels)
    heads_idxs: List[Position] = [(n_levels - level - 1, index) for level, index in heads]
    node_idxs_to_remove = nodes_to_prune_after_removal(structure, heads_idxs,
                                                       level_idx=n_levels - 1)
    prune_nodes(structure, node_idxs_to_remove)
    remove_empty_levels(structure)
    _growth.update_tree(state.ctx, add_empty=False)
    # The fathers grouped again here put their samples into the node-data cache, which
    # only a build run empties; a later repair would leave those copies stale for the
    # grandfathers of the next build. Outside a run nothing needs them.
    state.cache.clear()
