"""Removing samples from a built tree and replacing their targets or features."""

from __future__ import annotations

import contextlib
import threading
from typing import Iterator

import numpy as np

from tamblewick._argcheck import list_like_array, type_name
from tamblewick.core.arraykit import argisin
from tamblewick.core.tree.changes import _dirty, _node_counts, _rollback, _updates
from tamblewick.core.tree.chunk_feed import ChunkLayer
from tamblewick.core.tree.utils import process_features
from tamblewick.utils import add_telemetry_attribute

# At most this many unknown indices are named in an error.
_NAMED_AT_MOST = 10


def _check_lengths(name: str, indices, values, what: str) -> None:
    n_indices, n_values = len(indices), np.shape(values)[0]
    if n_indices != n_values:
        raise ValueError(f"{name} got {n_indices} sample indices and {n_values} {what}: "
                         "give one per index")


_INT64 = np.iinfo(np.int64)


def check_sample_indices(name: str, indices) -> None:
    """Refuses what cannot be a list of sample indices before any manager reads it: no
    list-like value, an array of more than one dimension, or an integer no 64-bit sample
    index can hold."""
    rule = f"{name} takes the sample indices as a list or one-dimensional array"
    values = list_like_array(indices)
    if values is None:
        shown = "None" if indices is None else f"{type_name(indices)} {indices!r:.40}"
        raise TypeError(f"{rule}; got {shown}")
    if values.ndim != 1:
        raise ValueError(f"{rule}; got an array of shape {values.shape}")
    if values.dtype.kind == "u" and len(values) and values.max() > _INT64.max:
        out = values[values > _INT64.max]
    elif values.dtype.kind == "O":
        out = [v for v in values.tolist() if isinstance(v, int) and not isinstance(v, bool)
               and not _INT64.min <= v <= _INT64.max]
    else:
        return
    if len(out):
        named = [int(v) for v in out[:_NAMED_AT_MOST]]
        raise ValueError(f"{rule} of 64-bit integers; these are out of range: {named}")


def check_held(structure, data_manager, chunk_feed, indices) -> None:
    """Refuses sample indices that are neither stored live rows of a leaf or the buffer
    node, nor buffered rows, nor rows a leaf stands for: the tree could account for them
    nowhere. The rows of a leaf that `remove_nodes` took away are no longer stored, and no
    node stands for them any more."""
    indices = np.asarray(indices)
    if indices.size == 0:
        return
    leaves = _node_counts.leaves_with_buffer(structure)
    built = [np.asarray(node.build_indexes) for node in leaves
             if node.build_indexes is not None]
    built = np.concatenate(built) if built else np.array([], dtype=np.int64)
    # Without a node built from stored rows the manager is not asked: one whose every
    # node was removed may hold nothing at all.
    stored = (np.asarray(data_manager.get_by_index(indices).ind) if len(built)
              else built)
    # Rows an earlier tree of the same call marked removed are hidden from the reads,
    # yet live in this tree.
    marked = np.intersect1d(indices, _removed_in_call()) if len(_removed_in_call()) else []
    if len(marked) and len(built):
        stored = np.concatenate([stored, np.asarray(data_manager.get_by_index(
            marked, with_removed=True).ind)])
    held = [np.intersect1d(stored, built)]
    feed = chunk_feed
    buffered = feed.get_buffer() if feed is not None else None
    if buffered is not None:
        held.append(np.asarray(buffered.ind))
    if len(marked) and feed is not None and feed.has_buffer():
        held.append(np.intersect1d(np.asarray(feed.buffer.ind), marked))
    # Rows a leaf stands for but does not store; the removed ones have left them.
    held += [np.asarray(node.represented_indexes) for node in leaves
             if node.represented_indexes is not None]
    unknown = np.setdiff1d(indices, np.concatenate(held))
    if len(unknown):
        named = unknown[:_NAMED_AT_MOST].tolist()
        more = f" and {len(unknown) - len(named)} more" if len(unknown) > len(named) else ""
        raise ValueError(f"The tree holds no live sample with the indices {named}{more}")


_in_call = threading.local()


def _removed_in_call() -> np.ndarray:
    found = getattr(_in_call, "marked", None)
    return np.asarray(sorted(found)) if found else np.array([], dtype=np.int64)


@contextlib.contextmanager
def removed_in_turn() -> Iterator[set]:
    """A removal handed to several trees over one data manager, one after another: the
    caller adds to the yielded set the indices each tree removed, whose rows the
    manager's removal marks then hide from the later trees' reads, though those trees
    still hold them."""
    marked: set = set()
    _in_call.marked = marked
    try:
        yield marked
    finally:
        _in_call.marked = None


def _repair(state, change, undo, indices, is_removing, force_resample_all,
            force_sensitivity_recalc, force_do_nothing, recount=None) -> None:
    """Changes the stored samples, then (`recount`) the leaves' counts the change moves,
    then marks and recomputes the nodes; when the tree's part fails, the nodes and the
    stored samples are put back as they were."""
    with _rollback.repair_of(state) as repair:
        change()
        with repair.restored_on_failure(undo):
            if recount is not None:
                recount()
            _dirty.mark_samples_on_tree(state, indices=indices, is_removing=is_removing)
            _updates.update(state, force_resample_all, force_sensitivity_recalc,
                            force_do_nothing)
            if recount is not None:
                # The fathers' statistics follow their leaves', resampled or not.
                _node_counts.settle_statistics(state.structure, state.data_manager,
                                               getattr(recount, "changed", ()))


def _check_held(state, indices) -> None:
    check_held(state.structure, state.data_manager, state.chunk_feed, indices)


def remove_samples(state, indices, force_resample_all, force_sensitivity_recalc,
                   force_do_nothing) -> None:
    _dirty.check_force_levels(force_resample_all, force_sensitivity_recalc)
    check_sample_indices("remove_samples", indices)
    _check_held(state, indices)
    samples_removed_telemetry_send(state.structure, state.chunk_feed, indices)
    dm = state.data_manager
    _repair(state, lambda: dm.remove(indices), lambda: dm.restore_removed(indices), indices,
            True, force_resample_all, force_sensitivity_recalc, force_do_nothing,
            _node_counts.lower_statistics(state, indices))


def _replacing(state, indices, X=None, y=None):
    """The replacement of the samples' features or targets, and its undoing from the
    stored rows read before it."""
    dm = state.data_manager
    stored = dm.get_by_index(indices, with_removed=True)

    def undo():
        dm.replace(stored.ind, X=None if X is None else stored.X,
                   y=None if y is None else stored.y)

    return (lambda: replace(dm, state.chunk_feed, indices, X=X, y=y)), undo


def update_targets(state, indices, y, force_resample_all, force_sensitivity_recalc,
                   force_do_nothing) -> None:
    _dirty.check_force_levels(force_resample_all, force_sensitivity_recalc)
    check_sample_indices("update_targets", indices)
    _check_lengths("update_targets", indices, y, "targets")
    _check_held(state, indices)
    recount = _node_counts.relabel(state, indices, y)
    change, undo = _replacing(state, indices, y=y)
    _repair(state, change, undo, indices, False, force_resample_all,
            force_sensitivity_recalc, force_do_nothing, recount)


def update_features(state, indices, X, feature_names, force_resample_all,
                    force_sensitivity_recalc, force_do_nothing) -> None:
    _dirty.check_force_levels(force_resample_all, force_sensitivity_recalc)
    check_sample_indices("update_features", indices)
    _check_lengths("update_features", indices, X, "feature rows")
    _check_held(state, indices)
    X = process_features(X, state.data_manager, feature_names)
    recount = _node_counts.move_statistics(state, indices, X)
    change, undo = _replacing(state, indices, X=X)
    _repair(state, change, undo, indices, False, force_resample_all,
            force_sensitivity_recalc, force_do_nothing, recount)


def filter_out_samples(state, filter_function, force_resample_all, force_sensitivity_recalc,
                       force_do_nothing) -> None:
    indices = filtered_indices(state.structure, state.chunk_feed, state.data_manager,
                               filter_function)
    remove_samples(state, indices=indices,
                   force_resample_all=force_resample_all,
                   force_sensitivity_recalc=force_sensitivity_recalc,
                   force_do_nothing=force_do_nothing)


def filtered_indices(structure, chunk_feed, data_manager, filter_function) -> np.ndarray:
    """The sample indices that `filter_function` chooses among the tree's stored rows,
    chunk by chunk, the buffer's last."""
    nodes = structure.leaves(True)
    node_ids = [node.chunk_node_id for node in nodes]
    # A tree restored and not built since has no chunk layer: the stored chunks of its
    # leaves are offered all the same, through a layer made for the occasion (it only
    # reads them, so it needs no build settings).
    feed = chunk_feed if chunk_feed is not None else ChunkLayer(data_manager)
    indices = feed.filter_out_samples(filter_function, node_ids,
                                      build_indexes=[node.build_indexes for node in nodes])
    if indices.dtype.kind == "f" and np.all(np.mod(indices, 1) == 0):
        # The chosen indices are joined onto a float array; give back the integers.
        indices = indices.astype(np.int64)
    return indices


def replace(data_manager, chunk_feed, indices, X=None, y=None) -> None:
    data_manager.replace(indices, X=X, y=y)
    if chunk_feed is not None:
        chunk_feed.update_buffer(indices, X=X, y=y)


def _held_and_hit(node, indices) -> tuple:
    held = np.asarray(node.indexes)
    return len(held), len(argisin(held, np.asarray(indices), assume_unique=False))


def samples_removed_telemetry_send(structure, chunk_feed, indices) -> None:
    if not structure.levels:
        return
    total = count = 0
    for node in structure.levels[0]:
        held, hit = _held_and_hit(node, indices)
        total, count = total + held, count + hit
    if (chunk_feed is not None and chunk_feed.has_buffer()
            and structure.buffer_node is not None):
        held, hit = _held_and_hit(structure.buffer_node, indices)
        total, count = total + held, count + hit
    # A tree holding no sample has no share to report; the removal goes on.
    share = round(100 * count / total, 2) if total else 0.0
    add_telemetry_attribute("Samples removed", str({"count": count, "% on the tree": share}))


def remove_random_sample_indices(structure, indices) -> None:
    removed = set(indices)
    for node in structure.leaves(True):
        if node.random_sample_indexes is None:
            continue
        left = sorted(set(np.asarray(node.random_sample_indexes).tolist()) - removed)
        node.random_sample_indexes = np.array(left, dtype=np.int64)
