"""Repair of a built tree: the recomputation of dirty nodes from the leaves upwards and
the write-back of each recomputed node."""

from __future__ import annotations

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.core.arraykit import argisin, delete_and_shift
from tamblewick.core.tree import _data_access
from tamblewick.core.tree._node import add_n_represents
from tamblewick.core.tree.building import _node_build, _node_data
from tamblewick.core.tree.changes import _node_counts, _rollback
from tamblewick.data.common import Dataset
from tamblewick.utils import add_telemetry_attribute

# A level no tree reaches: the full replacement is off.
NO_FULL_REPLACEMENT = 2 ** 100


def _sum_counts(settings, values):
    total = settings.init_n_represents()
    for value in values:
        total = add_n_represents(total, value)
    return total


def _father_rows(state, level_index, node_index):
    children = state.structure.children(level_index, node_index)
    if children:
        candidates = np.concatenate([np.asarray(c.indexes) for c in children])
        weights = np.concatenate([np.asarray(c.weights, dtype=float) for c in children])
    else:
        candidates = np.array([], dtype=np.int64)
        weights = np.array([], dtype=np.float64)
    # Removed samples are read as gone: a leaf that keeps one (it was not recomputed)
    # must not hand it back to its father as a live row.
    dset, w = _data_access.get_by_index(state.data_manager, candidates, weights)
    return children, dset, w


def _leaf_rows(state, node, is_buffer_node, dset):
    if dset is not None:
        return dset
    if is_buffer_node:
        rows = _data_access.buffer_rows(state.chunk_feed, state.structure.buffer_node,
                                        state.data_manager)
        if rows is None:
            # No buffered rows left: the buffer node is recomputed over nothing.
            return _data_access.get_by_index(state.data_manager, np.array([], dtype=np.int64))
        return rows
    return _data_access.get_by_nodes(state.data_manager, [node])


def removed_positions(node, ind) -> np.ndarray:
    """Positions, among the rows the node's coreset was built on after preprocessing, of
    the rows that are no longer among `ind`."""
    build_indexes = np.asarray(node.build_indexes)
    gone = argisin(build_indexes, np.asarray(ind), assume_unique=False, invert=True)
    preprocessed = node.preprocessed_indexes
    if preprocessed is None:
        preprocessed = build_indexes
    dropped = argisin(build_indexes, np.asarray(preprocessed), assume_unique=False,
                      invert=True)
    return delete_and_shift(gone, dropped)


def _dropped_before(node) -> np.ndarray:
    # Rows that preprocessing dropped at the last build; a resampling keeps dropping them.
    build_indexes = np.asarray(node.build_indexes)
    if node.preprocessed_indexes is None:
        return build_indexes[:0]
    return build_indexes[argisin(build_indexes, np.asarray(node.preprocessed_indexes),
                                 assume_unique=False, invert=True)]


def process_samples_on_node(state, level_index, node_index, node,
                            actual_min_level_to_do_replacement,
                            actual_min_level_to_do_full_replacement, force_do_nothing,
                            is_buffer_node=False, chunk_node=None, dset=None) -> bool:
    check_arg_type("actual_min_level_to_do_replacement", actual_min_level_to_do_replacement,
                   int)
    check_arg_type("actual_min_level_to_do_full_replacement",
                   actual_min_level_to_do_full_replacement, int)
    if force_do_nothing or (level_index < actual_min_level_to_do_replacement
                            and level_index < actual_min_level_to_do_full_replacement):
        return False
    force_resample_all = level_index >= actual_min_level_to_do_full_replacement
    if level_index > 0:
        children, rows, w = _father_rows(state, level_index, node_index)
    else:
        if node.weighted_leaf:
            node.dirty = False
            return True
        children, w = None, None
        rows = _leaf_rows(state, node, is_buffer_node, dset)
    ind, X, y = Dataset(*rows)[:3]
    ind = np.asarray(ind)
    if len(ind) == 0:
        # Every row the node could sample from is gone: there is nothing to resample.
        _leave_no_sample(state, node, level_index, children, ind)
        return True
    idxs_removed = removed_positions(node, ind)
    # The resampling changes the coreset object in place; a failed repair puts the
    # former one back.
    _rollback.keep_coreset(state, node)
    class_mass = _node_build.carried_class_mass(state.settings, children)
    if force_resample_all:
        # A father's rows stand for their children's weights, also when sampled afresh.
        _, n_represents, _, removed_rows, selected = _node_build.build_coreset(
            state.ctx, X=X, y=y, w=w, coreset=node.coreset,
            coreset_size=node.coreset_size, new_state=chunk_node, class_mass=class_mass)
        dropped = ind[np.asarray(removed_rows, dtype=np.int64)] if len(ind) else ind
    else:
        n_represents, selected = _node_build.rebuild_coreset(
            state.ctx, coreset=node.coreset, coreset_size=node.coreset_size,
            n_represents=node.n_represents, X=X, y=y, w=w, new_state=chunk_node,
            idxs_removed=idxs_removed, is_buffer=is_buffer_node, is_leaf=level_index == 0,
            class_mass=class_mass)
        dropped = _dropped_before(node)
    if level_index == 0 and dset is None and node.represented_indexes is not None:
        # A leaf that keeps only its samples was resampled from them, not from its data:
        # the mass found there is a sample's, and its father weighs its own rows instead.
        node.class_mass = None
    else:
        node.class_mass = getattr(node.coreset, "class_mass_", None)
    # The next recomputation counts removed positions among the rows the coreset now
    # holds, so the preprocessed rows follow the new input.
    node.preprocessed_indexes = ind[argisin(ind, dropped, assume_unique=False, invert=True)]
    if level_index > 0:
        # A father stands for what its children stand for, removals included.
        node.n_represents = _sum_counts(state.settings, [c.n_represents for c in children])
        node.sum_orig_weights = _sum_counts(state.settings,
                                            [c.sum_orig_weights for c in children])
        selected_y = None if y is None else np.asarray(y)[np.asarray(selected)]
        _node_build.match_represented_weights(state.settings, node.coreset, selected_y, children)
    elif dset is not None:
        # Rows handed in by a rebuilt chunk: the coreset services count them.
        node.n_represents = n_represents
    # Otherwise a leaf keeps the counts its removals left it (lowered when marked).
    _, new_weights = node.coreset.get_index_weights()
    selected = np.asarray(selected, dtype=np.int64)
    process_node_resampling(
        state, node=node, new_indexes=ind[selected], new_weights=new_weights,
        build_indexes=ind, X=X, y=y, children=children,
        is_root=level_index == len(state.structure.levels) - 1)
    return True


def _leave_no_sample(state, node, level_index, children, ind) -> None:
    """The node keeps no sample and stands for what is left under it: its children's
    counts for a father, the counts its removals left it for a leaf or the buffer."""
    node.indexes = np.asarray(node.indexes)[:0]
    node.weights = np.asarray(node.weights)[:0]
    node.build_indexes = ind
    node.preprocessed_indexes = ind
    if node.preprocessed_indexes_w is not None:
        node.preprocessed_indexes_w = np.asarray(node.preprocessed_indexes_w)[:0]
    if level_index > 0:
        node.n_represents = _sum_counts(state.settings, [c.n_represents for c in children])
        node.sum_orig_weights = _sum_counts(state.settings,
                                            [c.sum_orig_weights for c in children])
    node.model = node.model_err = None
    node.metadata = None
    _node_data.cache_get(state.cache, node.node_id, remove=True)
    node.dirty = False


def process_node_resampling(state, node, new_indexes, new_weights, build_indexes=None, X=None,
                            y=None, children=None, is_root=False) -> None:
    if is_root:
        old = np.asarray(node.indexes)
        count = int(np.count_nonzero(~np.isin(new_indexes, old)))
        share = round(100 * count / len(old), 2) if len(old) else 0
        add_telemetry_attribute("Root samples replaced",
                                str({"count": count, "% on the root node": share}))
    # A cached copy of the node's former sample must not reach a father built later.
    _node_data.cache_get(state.cache, node.node_id, remove=True)
    node.indexes = new_indexes
    node.weights = (np.ones_like(new_weights) if state.settings.is_optimized_for_cleaning
                    else new_weights)
    node.build_indexes = build_indexes
    node.model, node.model_err = _node_data.train_node_model(
        state.ctx, X, y, node.weights, node.coreset.idxs)
    children_metadata = None
    if children:
        children_metadata = [c.metadata for c in children if c.metadata]
    node.metadata = state.data_manager.get_node_metadata((build_indexes, X, y), node.indexes,
                                                         children_metadata)
    node.dirty = False


# --- the update driver ----------------------------------------------------------------

def _level_count(structure) -> int:
    if structure.levels:
        return len(structure.levels)
    return 1 if structure.buffer_node else 0


def actual_levels_for_update(structure, settings, force_sensitivity_recalc,
                             force_resample_all) -> tuple:
    """(replacement level, full-replacement level), counted from the leaves, of the two
    public force levels."""
    n_levels = _level_count(structure)
    save_all = settings.save_all
    if structure.is_empty() or force_sensitivity_recalc == -1:
        replacement = 0
    elif force_sensitivity_recalc is None:
        replacement = 0 if save_all else 1
    else:
        replacement = n_levels - force_sensitivity_recalc - 1
    if force_resample_all == -1:
        full = 0 if save_all else 1
    elif force_resample_all is None:
        full = NO_FULL_REPLACEMENT
    else:
        full = n_levels - force_resample_all - 1
    if replacement < 0 or full < 0:
        raise RuntimeError("No resampling below leaf level")
    return replacement, full


def process_samples_on_tree(state, actual_min_level_to_do_replacement,
                            actual_min_level_to_do_full_replacement, force_do_nothing) -> None:
    check_arg_type("actual_min_level_to_do_replacement", actual_min_level_to_do_replacement,
                   int)
    check_arg_type("actual_min_level_to_do_full_replacement",
                   actual_min_level_to_do_full_replacement, int)
    levels = dict(actual_min_level_to_do_replacement=actual_min_level_to_do_replacement,
                  actual_min_level_to_do_full_replacement=actual_min_level_to_do_full_replacement,
                  force_do_nothing=force_do_nothing)
    # Levels are walked upwards, so a father marked by its child is reached in this walk.
    structure = state.structure
    for level_index, level in enumerate(structure.levels or []):
        for node_index, node in enumerate(level):
            if not node.dirty:
                continue
            handled = process_samples_on_node(state, level_index=level_index,
                                              node_index=node_index, node=node, **levels)
            if not handled and not force_do_nothing:
                # Below the levels asked for, the node keeps its sample but its counts
                # follow its children, so every level stands for the same rows.
                _settle_counts(state, level_index, node_index, node)
                handled = True
            if handled:
                father = structure.parent(level_index, node_index)
                if father is not None:
                    father.dirty = True
    if structure.buffer_node and structure.buffer_node.dirty:
        # The buffer's rows are all at hand in the chunk layer: it is always recomputed.
        levels["actual_min_level_to_do_replacement"] = 0
        process_samples_on_node(state, level_index=0, node_index=0, node=structure.buffer_node,
                                is_buffer_node=True, **levels)


def _settle_counts(state, level_index, node_index, node) -> None:
    if level_index > 0:
        children = state.structure.children(level_index, node_index)
        node.n_represents = _sum_counts(state.settings, [c.n_represents for c in children])
        node.sum_orig_weights = _sum_counts(state.settings,
                                            [c.sum_orig_weights for c in children])
    # A leaf's counts were lowered when its samples were marked.
    _node_counts.follow_counts(state.settings, state.data_manager, node)
    node.dirty = False


def update(state, force_resample_all, force_sensitivity_recalc, force_do_nothing=False) -> None:
    if force_do_nothing:
        return
    replacement, full = actual_levels_for_update(
        state.structure, state.settings, force_resample_all=force_resample_all,
        force_sensitivity_recalc=force_sensitivity_recalc)
    process_samples_on_tree(state, actual_min_level_to_do_replacement=replacement,
                            actual_min_level_to_do_full_replacement=full,
                            force_do_nothing=force_do_nothing)
