"""What the nodes stand for, kept true through the repairs that do not resample them: a
leaf's (and the buffer node's) per-class counts and weight sums after a relabel, its
sequence statistics after a removal or a change of the sequence column (its fathers add
up both), and the weights of a node that keeps its sample, which follow its counts."""

from __future__ import annotations

from typing import Callable, List

import numpy as np
import pandas as pd

from tamblewick.core.arraykit import argisin
from tamblewick.core.tree import _data_access
from tamblewick.core.tree._node import add_n_represents
from tamblewick.core.tree.building import _node_build, _node_data


def leaves_with_buffer(structure) -> list:
    """The leaves that hold a node, then the buffer node when there is one."""
    return [node for node in structure.leaves(True, include_empty=True) if node is not None]


def _counted_rows(node) -> np.ndarray:
    """The sample indices of the rows a leaf's counts are made of."""
    if node.represented_indexes is not None:
        return np.asarray(node.represented_indexes)
    counted = node.preprocessed_indexes
    if counted is None:
        counted = node.build_indexes
    return np.asarray([] if counted is None else counted)


def _held_dataset(state, node, ids):
    """The rows of `ids` as they stand now (removed ones included), properties too: the
    buffer's as the chunk layer holds them, a leaf's as stored."""
    if node is state.structure.buffer_node:
        rows = _data_access.buffer_rows(state.chunk_feed, node, state.data_manager,
                                        with_removed=True)
        if rows is not None:
            keep = np.isin(np.asarray(rows.ind), ids)
            return rows._replace(**{name: None if f is None else np.asarray(f)[keep]
                                    for name, f in rows._asdict().items()})
    return _data_access.get_by_index(state.data_manager, ids, with_props=True,
                                     with_removed=True)


def _held_rows(state, node, ids):
    rows = _held_dataset(state, node, ids)
    return np.asarray(rows.ind), rows.y, rows.sample_weight


def _positions(keys, wanted) -> np.ndarray:
    """Where each of `wanted` stands in `keys`; a key given twice stands at its last
    place, as the last of repeated updates is the one that holds."""
    keys = pd.Index(np.asarray(keys).ravel())
    if keys.is_unique:
        return keys.get_indexer(np.asarray(wanted))
    last = np.flatnonzero(~keys.duplicated(keep="last"))
    return last[keys[last].get_indexer(np.asarray(wanted))]


def _lowered(statistics, seq_rows) -> pd.DataFrame:
    """`statistics` less one count for each of the rows it counts at `seq_rows` (-1 for
    a row without a sequence value)."""
    gone = np.bincount(seq_rows[seq_rows >= 0], minlength=len(statistics))
    lowered = statistics.copy()
    lowered["count"] = statistics["count"].to_numpy() - gone
    return lowered


def _per_class(y, w):
    n = _node_build.per_class_sums(y)
    return n, (n if w is None else _node_build.per_class_sums(y, w))


def _moved(n_now, w_now, old, new):
    """`n_now`/`w_now` with the counts (and weight sums) `old` taken out and `new` put in;
    a class left with no row keeps its entry at 0, as a cleared node's does."""
    n_value = add_n_represents(add_n_represents(n_now, {k: -v for k, v in old[0].items()}),
                               new[0])
    w_value = add_n_represents(add_n_represents(w_now, {k: -v for k, v in old[1].items()}),
                               new[1])
    return n_value, w_value


def relabel(state, indices, y) -> Callable[[], None]:
    """Reads, before the targets of `indices` are replaced by `y`, which leaves count
    those rows under which class, and returns what moves their counts (and weight sums)
    to the new classes once the targets are replaced. Nothing changes outside
    classification trees."""
    if not state.settings.is_classification:
        return lambda: None
    indices, y = np.asarray(indices), np.asarray(y).ravel()
    moves: List[tuple] = []
    for node in leaves_with_buffer(state.structure):
        counted = _counted_rows(node)
        hit = argisin(counted, indices, assume_unique=False) if len(counted) else []
        if len(hit) == 0:
            continue
        if node.represented_indexes is not None:
            ids = counted[hit]
            old_y = np.asarray(node.represented_y)[hit]
            w = None if node.represented_w is None else np.asarray(node.represented_w)[hit]
        else:
            ids, old_y, w = _held_rows(state, node, counted[hit])
        new_y = y[_positions(indices, ids)]
        moves.append((node, hit, _per_class(old_y, w), _per_class(new_y, w), new_y))

    def apply() -> None:
        for node, hit, old, new, new_y in moves:
            n_value, w_value = _moved(node.n_represents, node.sum_orig_weights, old, new)
            node.n_represents, node.sum_orig_weights = n_value, w_value
            if node.represented_y is not None:
                # The stored labels are narrowed to their values; a new class may not fit.
                old_labels = np.asarray(node.represented_y)
                labels = old_labels.astype(np.result_type(old_labels, new_y))
                labels[np.asarray(hit)] = new_y
                node.represented_y = labels
            # The sensitivity mass the leaf found per class is the old labels'; its
            # fathers weigh their classes on their own rows until it is resampled.
            node.class_mass = None
            node.dirty = True
    return apply


def follow_counts(settings, data_manager, node) -> None:
    """Rescales the weights of a node that keeps its sample through a repair (it lies
    below the levels resampled) to what the node now stands for, per class in a
    classification tree: its sample lost the removed rows' weight, or its rows changed
    class, while its counts followed the live rows. Not for a cleaning tree (its weights
    are ones), with class weights (their factors are in the weights and not in the
    counts), nor for a coreset that weighs its cluster centres beyond their rows."""
    weights = np.asarray(node.weights, dtype=np.float64)
    if (len(weights) == 0 or settings.is_optimized_for_cleaning
            or getattr(settings.sample_params, "class_weight", None) is not None
            or getattr(node.coreset, "adds_center_weight", False)):
        return
    target = node.sum_orig_weights
    if settings.is_classification:
        rows = _data_access.get_by_index(data_manager, np.asarray(node.indexes),
                                         with_removed=True)
        if rows.y is None or len(rows.ind) != len(weights):
            return
        labels = np.asarray(rows.y).ravel()
        got = _node_build.per_class_sums(labels, weights)
        scale = {label: (float(target.get(label, 0.0)) / value if value > 0 else 1.0)
                 for label, value in got.items()}
        factors = np.asarray(list(scale.values()))[_positions(list(scale), labels)]
    else:
        got = float(weights.sum())
        if not got > 0:
            return
        factors = float(target) / got
    node.weights = (weights * factors).astype(np.asarray(node.weights).dtype, copy=False)


# --- sequence statistics ----------------------------------------------------------------


def _counts_of(data_manager, statistics, X, props, sign: int) -> pd.DataFrame:
    found = data_manager.get_node_statistics(X, props)
    if found is None:
        return statistics.iloc[:0]
    found = found.copy()
    found["count"] = sign * found["count"]
    return found


def _summed(statistics, *changes) -> pd.DataFrame:
    """`statistics` with the per-value counts of `changes` added; a new table in the
    layout of the leaf's, sorted by value."""
    stacked = pd.concat([statistics, *changes], ignore_index=True)
    summed = stacked.groupby("seq", sort=True, dropna=True).sum(numeric_only=True)
    return summed.reset_index()[list(statistics.columns)]


def _stats_nodes(structure) -> list:
    return [node for node in leaves_with_buffer(structure) if node.statistics is not None]


def _statistics_hit(node, indices):
    """The positions among the rows a node's statistics count of those in `indices`: its
    represented rows, or every row it was built from."""
    if node.represented_seq is not None:
        counted = np.asarray(node.represented_indexes)
    else:
        counted = np.asarray([] if node.build_indexes is None else node.build_indexes)
    if len(counted) == 0:
        return counted, counted[:0].astype(np.int64)
    return counted, argisin(counted, np.asarray(indices), assume_unique=False)


class _Recount:
    """A change of the leaves' counts, to run once the stored rows changed; `changed`
    lists the nodes whose statistics it replaced."""

    def __init__(self, run):
        self._run, self.changed = run, []

    def __call__(self) -> None:
        self._run(self.changed)


def lower_statistics(state, indices) -> _Recount:
    """What takes the removed rows `indices` out of the sequence statistics of the leaves
    (and the buffer node) that count them, run once they are marked removed and before
    the leaves let them go."""
    def apply(changed) -> None:
        for node in _stats_nodes(state.structure):
            counted, hit = _statistics_hit(node, indices)
            if len(hit) == 0:
                continue
            changed.append(node)
            stats = node.statistics
            if node.represented_seq is not None:
                node.statistics = _lowered(stats, np.asarray(node.represented_seq)[hit])
                continue
            rows = _held_dataset(state, node, counted[hit])
            node.statistics = _summed(stats, _counts_of(state.data_manager, stats, rows.X,
                                                        rows.props, -1))
    return _Recount(apply)


def move_statistics(state, indices, X) -> _Recount:
    """Reads, before the features of `indices` are replaced by `X`, the sequence values
    the leaves count those rows under, and returns what moves them to the new values.
    Nothing moves unless the sequence column is a feature."""
    dm = state.data_manager
    seq_column = dm.data_params.seq_column
    if not seq_column or seq_column.get("name") not in dm.features_cols:
        return _Recount(lambda changed: None)
    indices, X = np.asarray(indices), np.asarray(X)
    moves = []
    for node in _stats_nodes(state.structure):
        counted, hit = _statistics_hit(node, indices)
        if len(hit) == 0:
            continue
        if node.represented_seq is not None:
            moves.append((node, hit, None, X[_positions(indices, counted[hit])]))
            continue
        rows = _held_dataset(state, node, counted[hit])
        old = _counts_of(dm, node.statistics, rows.X, rows.props, -1)
        moves.append((node, hit, old, X[_positions(indices, rows.ind)]))

    def apply(changed) -> None:
        for node, hit, old, new_X in moves:
            changed.append(node)
            stats = node.statistics
            new = _counts_of(dm, stats, new_X, None, 1)
            if old is not None:
                node.statistics = _summed(stats, old, new)
                continue
            rows = np.asarray(node.represented_seq)
            values = stats["seq"].to_numpy()
            moved = _summed(_lowered(stats, rows[hit]), new)
            # The other rows keep their values, which the new table holds at new rows.
            index = pd.Index(moved["seq"])
            remapped = np.where(rows >= 0, index.get_indexer(values[np.maximum(rows, 0)]), -1)
            remapped[np.asarray(hit)] = _node_data.statistics_rows(dm, moved, new_X, None)
            node.statistics, node.represented_seq = moved, remapped.astype(np.int64)
    return _Recount(apply)


def settle_statistics(structure, data_manager, changed) -> None:
    """The statistics of every father above the `changed` nodes as the sum of its
    children's, from the leaves upwards."""
    changed_ids = {id(node) for node in changed}
    for level_index in range(1, len(structure.levels or [])):
        for node_index, node in enumerate(structure.levels[level_index]):
            if node is None:
                continue
            children = structure.children(level_index, node_index)
            if any(id(child) in changed_ids for child in children):
                _node_data.compute_node_statistics(data_manager, node, None, None, children,
                                                   False)
                changed_ids.add(id(node))
