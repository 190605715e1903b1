"""Marking the nodes built from changed samples, and the queries on those marks."""

from __future__ import annotations

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.core.arraykit import argisin
from tamblewick.core.tree import _data_access
from tamblewick.core.tree._node import add_n_represents
from tamblewick.core.tree.building import _node_build, _node_data
from tamblewick.core.tree.changes import _rollback, _updates
from tamblewick.data.common import Dataset


def check_force_levels(force_resample_all, force_sensitivity_recalc) -> None:
    check_arg_type("force_resample_all", force_resample_all, int, allow_none=True)
    check_arg_type("force_sensitivity_recalc", force_sensitivity_recalc, int, allow_none=True)


def _negated(value):
    if isinstance(value, dict):
        return {k: -v for k, v in value.items()}
    return -value


def _held_buffer_rows(feed, gone):
    """The buffered rows of `gone` as the chunk layer holds them, removed ones included:
    the buffer's rows outside its coreset are not stored."""
    if feed is None or not feed.has_buffer():
        return None
    keep = np.isin(np.asarray(feed.buffer.ind), gone)
    return Dataset(*(None if f is None else np.asarray(f)[keep] for f in feed.buffer))


def _lower_by(settings, node, y, w, n_rows: int) -> None:
    if settings.is_classification:
        n_gone = _node_build.per_class_sums(y)
        w_gone = n_gone if w is None else _node_build.per_class_sums(y, w)
    else:
        n_gone = n_rows
        w_gone = n_gone if w is None else float(np.sum(w))
    node.n_represents = add_n_represents(node.n_represents, _negated(n_gone))
    if node.sum_orig_weights is not None:
        node.sum_orig_weights = add_n_represents(node.sum_orig_weights, _negated(w_gone))


def _lower_represented(settings, node, indices) -> bool:
    # The leaf keeps only its selected rows; the others are known by their indices here.
    represented = np.asarray(node.represented_indexes)
    gone = np.zeros(len(represented), dtype=bool)
    gone[argisin(represented, np.asarray(indices), assume_unique=False)] = True
    if not gone.any():
        return False
    y = None if node.represented_y is None else np.asarray(node.represented_y)
    w = None if node.represented_w is None else np.asarray(node.represented_w)
    _lower_by(settings, node, None if y is None else y[gone], None if w is None else w[gone],
              int(gone.sum()))
    node.represented_indexes = represented[~gone]
    node.represented_y = None if y is None else y[~gone]
    node.represented_w = None if w is None else w[~gone]
    if node.represented_seq is not None:
        node.represented_seq = np.asarray(node.represented_seq)[~gone]
    return True


def lower_counts(state, node, indices, is_buffer=False) -> bool:
    """Takes the removed samples among the rows a leaf (or the buffer node) stands for
    out of its counts, so that every coreset above stops standing for them; True when
    the counts changed."""
    if node.represented_indexes is not None:
        return _lower_represented(state.settings, node, indices)
    counted = node.preprocessed_indexes
    if counted is None:
        counted = node.build_indexes
    if counted is None or len(counted) == 0:
        return False
    counted = np.asarray(counted)
    gone = counted[argisin(counted, np.asarray(indices), assume_unique=False)]
    if len(gone) == 0:
        return False
    rows = _held_buffer_rows(state.chunk_feed, gone) if is_buffer else None
    if rows is None:
        rows = _data_access.get_by_index(state.data_manager, gone, with_removed=True)
    _lower_by(state.settings, node, rows.y, rows.sample_weight, len(rows.ind))
    return True


def _drop_removed(cache, node, indices) -> None:
    _node_data.cache_get(cache, node.node_id, remove=True)
    keep = argisin(np.asarray(node.indexes), np.asarray(indices), assume_unique=False,
                   invert=True)
    node.indexes = np.asarray(node.indexes)[keep]
    node.weights = np.asarray(node.weights)[keep]


def mark_samples_on_tree(state, indices, is_removing=False, force_resample_all=None,
                         force_sensitivity_recalc=None) -> None:
    check_force_levels(force_resample_all, force_sensitivity_recalc)
    structure = state.structure
    replacement, full = _updates.actual_levels_for_update(
        structure, state.settings, force_resample_all=force_resample_all,
        force_sensitivity_recalc=force_sensitivity_recalc)
    start = min(replacement, full)
    for level_index, level in enumerate(structure.levels or []):
        if level_index == 0 and is_removing:
            # What a leaf stands for shrinks whether or not the leaf is recomputed: its
            # recomputation keeps these counts and its fathers add them up. A leaf that
            # is not recomputed still lets its removed samples go.
            for node in level:
                if lower_counts(state, node, indices):
                    # Its fathers must follow the lowered counts.
                    node.dirty = True
                if level_index < start and _affected(node, indices):
                    _drop_removed(state.cache, node, indices)
        if level_index < start:
            continue
        for node_index, node in enumerate(level):
            mark_samples_on_node(state, node=node, level_index=level_index,
                                 node_index=node_index, indices=indices,
                                 is_removing=is_removing, is_buffer=False)
    if structure.buffer_node:
        if is_removing and _affected(structure.buffer_node, indices):
            lower_counts(state, structure.buffer_node, indices, is_buffer=True)
        mark_samples_on_node(state, node=structure.buffer_node, level_index=0, node_index=0,
                             indices=indices, is_removing=is_removing, is_buffer=True)


def _affected(node, indices) -> bool:
    build_indexes = node.build_indexes
    if build_indexes is None or len(build_indexes) == 0:
        return False
    return len(argisin(np.asarray(build_indexes), np.asarray(indices),
                       assume_unique=False)) > 0


def mark_samples_on_node(state, node, level_index, node_index, indices, is_removing,
                         is_buffer) -> None:
    if not _affected(node, indices):
        return
    if is_removing:
        _drop_removed(state.cache, node, indices)
    if node.metadata:
        dm = state.data_manager
        if is_buffer:
            rows = _data_access.buffer_rows(state.chunk_feed, state.structure.buffer_node, dm)
            if rows is None:
                rows = _data_access.get_by_index(dm, np.array([], dtype=np.int64))
        elif level_index == 0:
            rows = _data_access.get_by_nodes(dm, [node])
        else:
            rows = dm.get_by_index(node.build_indexes)
        data = (rows[0], rows[1], rows[2])
        if level_index > 0:
            children = state.structure.children(level_index, node_index)
            metadata = [child.metadata for child in children if child.metadata]
            node.metadata = dm.get_node_metadata(data, node.indexes, metadata)
        else:
            node.metadata = dm.get_node_metadata(data, node.indexes)
    node.dirty = True


def is_dirty(structure, chunk_feed) -> bool:
    for level in structure.levels or []:
        for node in level:
            if node.dirty:
                return True
    # Without a chunk layer there are no buffered rows for a dirty buffer node to stand for.
    has_buffer = chunk_feed is not None and chunk_feed.has_buffer()
    buffer_node = structure.buffer_node
    return bool(has_buffer and buffer_node is not None and buffer_node.dirty)


def get_dirty_leaves(structure, with_buffer=False, include_empty=False) -> list:
    # With include_empty, the slot of a leaf still being built holds no node yet.
    return [node for node in structure.leaves(with_buffer, include_empty)
            if node is not None and node.dirty]


def update_dirty(state, force_resample_all, force_sensitivity_recalc) -> None:
    check_force_levels(force_resample_all, force_sensitivity_recalc)
    # Like every repair, a failed one leaves no node settled above an unrepaired father.
    with _rollback.repair_of(state) as repair, repair.restored_on_failure():
        _updates.update(state, force_resample_all, force_sensitivity_recalc)
