"""The cleaning query of a coreset tree: the samples most worth a human look, ranked by
importance, and the record of the samples already shown.

The query walks the tree from its top level down, level by level, and gathers candidate
samples until the requested amounts are covered; each candidate is met once, at the
highest level that holds it. One coreset is then built over the whole candidate pool and
its cleaning selection is the answer. Candidates are carried as four row-aligned arrays
(indexes, targets, features, properties); an array with no element means the set does
not carry that kind of data, and appending to it takes the incoming array as it is.
Levels are counted from the top here: level 0 is the top level.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from sklearn.utils import check_array

from tamblewick._argcheck import check_arg_type
from tamblewick.core import arraykit
from tamblewick.core.coreset.common import fairness_policy_adaptor_cleaning
from tamblewick.core.helpers import align_arrays_by_key
from tamblewick.core.tree import _data_access
from tamblewick.core.tree._node_context import NodeContext
from tamblewick.core.tree._structure import TreeStructure
from tamblewick.core.tree.building import _node_build
from tamblewick.data.helpers import _get_inf_nan_indexes

NEGATIVE_INDICES_MESSAGE = "Passed indices must be greater or equal to zero"
NO_SAMPLES_MESSAGE = "The tree holds no samples to choose cleaning samples from"
RESULT_KEYS = ("idx", "X", "y", "props", "importance")

Candidates = Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]


def _empty() -> np.ndarray:
    return np.array([], dtype=np.float64)


def _rows(a) -> np.ndarray:
    """A member of a candidate set: None (a kind of data the set does not carry) is held
    as an array without elements."""
    return _empty() if a is None else a


def _append(acc: np.ndarray, a: np.ndarray) -> np.ndarray:
    # An empty accumulator takes the incoming array as it is, so that a flat empty start
    # never meets two-dimensional rows and integer indexes stay integers.
    if acc.size == 0:
        return a
    return np.concatenate([acc, a])


def _positions_in(values, test_values, invert: bool = False) -> np.ndarray:
    """Ascending positions of the entries of `values` that occur in `test_values` (that
    do not occur, with `invert`); exact whether or not either side repeats values."""
    return arraykit.argisin(np.asarray(values), np.asarray(test_values), assume_unique=False,
                            invert=invert)


def _take(a, positions):
    # Row selection that leaves members without rows as they are.
    if a is None or np.size(a) == 0:
        return a
    return np.asarray(a)[positions]


def _has_rows(a) -> bool:
    return a is not None and np.shape(a)[0] > 0


def add_to_pool(pool_ind, pool_y, pool_x, pool_props, ind, y, x, props):
    """The candidate pool with the new candidates appended after its rows."""
    return (_append(pool_ind, ind), _append(pool_y, y), _append(pool_x, x),
            _append(pool_props, props))


def normalize_importance(targets, sensitivities) -> np.ndarray:
    """Normalize the importance values separately for each class."""
    targets = np.asarray(targets)
    sensitivities = np.asarray(sensitivities)
    normalized_importance = np.zeros_like(sensitivities)
    if targets.size == 0:
        return normalized_importance
    codes, uniques = arraykit.pd_factorize(targets)
    usable = set(arraykit.filter_missing_and_inf(np.asarray(uniques, dtype=object)).tolist())
    # The loop runs over the classes; the rows of each are found by its factor code.
    for code, class_val in enumerate(np.asarray(uniques, dtype=object).tolist()):
        if class_val not in usable:
            continue
        class_indices = np.flatnonzero(codes == code)
        class_sensitivities = sensitivities[class_indices]
        max_importance = np.max(class_sensitivities)
        if max_importance > 0:
            normalized_importance[class_indices] = class_sensitivities / max_importance
    return normalized_importance


def empty_result() -> Dict[str, np.ndarray]:
    return {key: _empty() for key in RESULT_KEYS}


@dataclass
class CleaningQueryState:
    """What one cleaning query shares with its inner operations; lives for one call.
    `ctx` holds the tree's structure, settings and data manager (and builds the ranking
    coreset), `chunk_feed` the buffered rows, `seen` the record of samples shown before."""

    ctx: NodeContext
    chunk_feed: Any
    seen: np.ndarray
    classes: Optional[list] = None
    ignore_indices: Optional[np.ndarray] = None
    select_from_indices: Any = None
    select_from_function: Optional[Callable] = None
    ignore_seen_samples: Any = True
    buffer_tree: bool = False
    heads: Dict[Tuple[int, int], Any] = field(default_factory=dict)
    _buffer: Any = field(default=None, repr=False)

    @property
    def buffer(self):
        """The chunk layer's buffered samples, read once per query so that every step
        sees the same rows."""
        if self._buffer is None:
            feed = self.chunk_feed
            buffer = None if feed is None else feed.get_buffer()
            if buffer is None:
                raise ValueError(NO_SAMPLES_MESSAGE)
            self._buffer = buffer
        return self._buffer

    # --- gathering ------------------------------------------------------------------

    def gather_level_samples(self, level_no: int, level: list) -> Tuple[np.ndarray, np.ndarray]:
        """The sample indexes (and, for classification, the decoded targets) that stand
        for the data at level `level_no`: the heads on that level or deeper, then the
        level's other nodes; in a tree of a buffer only, every buffered sample."""
        if self.buffer_tree:
            buffer = self.buffer
            return buffer.ind, _rows(buffer.y)
        due = {key: node for key, node in self.heads.items() if key[0] >= level_no}
        for node_idx, node in enumerate(level):
            due[(level_no, node_idx)] = node
        last_level_indexes, level_y = _empty(), _empty()
        is_classification = self.ctx.settings.is_classification
        for node in due.values():
            # A slot still waiting for its node, and an empty node, offer nothing.
            if node is None or node.is_empty():
                continue
            last_level_indexes = _append(last_level_indexes, node.indexes)
            if is_classification:
                level_y = _append(level_y, node.coreset.get_y_decoded_selected())
        return last_level_indexes, level_y

    # --- filters --------------------------------------------------------------------

    def apply_filters(self, ind, y):
        """The candidates left by the caller's restrictions, as (indexes, features,
        targets, properties); None when no candidate is left."""
        ind = np.asarray(ind)
        y = _rows(y)

        def keep(positions):
            nonlocal ind, y
            ind = ind[positions]
            if y.size:
                y = y[positions]

        if isinstance(self.classes, list) and self.classes:
            # Candidates without targets belong to no class.
            positions = (_positions_in(y, self.classes) if y.size
                         else np.array([], dtype=np.int64))
            keep(positions)
        if self.select_from_indices is not None:
            keep(_positions_in(ind, self.select_from_indices))
        if self.ignore_indices is not None:
            keep(_positions_in(ind, self.ignore_indices, invert=True))
        if ind.size == 0:
            return None
        if self.ignore_seen_samples:
            keep(_positions_in(ind, self.seen, invert=True))
        if ind.size == 0:
            return None
        if not self.select_from_function:
            return ind, _empty(), y, _empty()
        ind, X, y, props = self._load_candidates(ind)
        ind_after_filter = self.select_from_function(ind, X, y, props)
        if ind_after_filter is None:
            return None
        ind_after_filter = check_array(ind_after_filter, ensure_2d=False, ensure_min_samples=0)
        if ind_after_filter.size == 0:
            return None
        calc = _positions_in(ind, ind_after_filter.ravel())
        props = props[calc] if _has_rows(props) else props
        return ind[calc], X[calc], (None if y is None else y[calc]), props

    def _load_candidates(self, ind):
        """The candidates' stored rows: from the data manager (in candidate order, those
        it no longer holds left out), or from the buffer (in buffer order)."""
        if not self.buffer_tree:
            dataset = _data_access.get_by_index(self.ctx.data_manager, ind, with_props=True)
            return dataset.ind, dataset.X, dataset.y, dataset.props
        buffer = self.buffer
        mask = _positions_in(buffer.ind, ind)
        props = None if buffer.props is None else np.asarray(buffer.props)[mask]
        y = None if buffer.y is None else np.asarray(buffer.y)[mask]
        return np.asarray(buffer.ind)[mask], np.asarray(buffer.X)[mask], y, props


# --- the query ------------------------------------------------------------------------


def _check_types(size, class_size, classes, sample_all, max_tree_level) -> None:
    check_arg_type("size", size, int, allow_none=True)
    check_arg_type("class_size", class_size, dict, allow_none=True)
    check_arg_type("classes", classes, list, allow_none=True)
    check_arg_type("sample_all", sample_all, list, allow_none=True)
    check_arg_type("max_tree_level", max_tree_level, int)


def _query_state(ctx: NodeContext, chunk_feed, seen, classes, ignore_indices,
                 select_from_indices, select_from_function,
                 ignore_seen_samples) -> CleaningQueryState:
    state = CleaningQueryState(
        ctx=ctx, chunk_feed=chunk_feed, seen=seen, classes=classes,
        ignore_indices=None if ignore_indices is None else np.asarray(ignore_indices),
        select_from_indices=select_from_indices, select_from_function=select_from_function,
        ignore_seen_samples=ignore_seen_samples)
    structure = ctx.structure
    state.buffer_tree = structure.is_empty()
    heads = structure.heads(with_buffer=True)
    state.heads = {key: structure.node(key[0], key[1], True) for key in heads}
    return state


def _adjusted_size(size, class_size):
    """The number wanted beyond the class amounts; None when those cover it."""
    if not (class_size and size):
        return size
    remaining = size - sum(class_size.values())
    remaining = None if remaining <= 0 else remaining
    check_arg_type("size", remaining, int, allow_none=True)
    return remaining


def _sample_all_candidates(state: CleaningQueryState, sample_all: list):
    """The candidates of the `sample_all` classes on the leaf level and in the buffer node,
    after the filters, and the indexes they make visited."""
    structure = state.ctx.structure
    nodes = list(structure.levels[0]) if structure.levels else []
    if structure.buffer_node is not None:
        nodes.append(structure.buffer_node)
    idx, y = _empty(), _empty()
    for node in nodes:
        if state.buffer_tree:
            node_ind, node_y = state.buffer.ind, state.buffer.y
        elif node is None or node.is_empty():
            continue
        else:
            node_ind, node_y = node.indexes, node.coreset.get_y_decoded_selected()
        node_y = _rows(node_y)
        kept = _positions_in(node_y, sample_all) if node_y.size else np.array([], np.int64)
        idx, y = _append(idx, np.asarray(node_ind)[kept]), _append(y, node_y[kept])
    filtered = state.apply_filters(idx, y)
    if filtered is None:
        return (_empty(), _empty(), _empty(), _empty()), idx
    f_ind, f_x, f_y, f_props = filtered
    return (f_ind, _rows(f_y), f_x, _rows(f_props)), f_ind


def _gather_pool(state: CleaningQueryState, size, class_size, sample_all,
                 max_tree_level: int) -> Candidates:
    """The candidate pool (indexes, targets, features, properties), level by level from
    the top, until the total and every class amount are covered."""
    tree_levels = state.ctx.structure.levels[::-1]
    visited = _empty()
    sample_all_set = (_empty(), _empty(), _empty(), _empty())
    if sample_all:
        sample_all_set, visited = _sample_all_candidates(state, sample_all)
    pool = (np.array([], dtype=np.int64), _empty(), _empty(), _empty())
    has_class_size = bool(class_size)
    satisfied_size = not size
    satisfied_classes = ({k: False for k in class_size} if has_class_size else {None: True})
    extra = sum(class_size.values()) if has_class_size else 0

    for level_no, level in enumerate(tree_levels[:max_tree_level + 1]):
        level_ind, level_y = state.gather_level_samples(level_no, level)
        fresh = _positions_in(level_ind, visited, invert=True)
        level_ind, level_y = np.asarray(level_ind)[fresh], _take(level_y, fresh)
        visited = _append(visited, level_ind)
        level_results = state.apply_filters(level_ind, level_y)
        if level_results is not None:
            level_ind, level_x, level_y, level_props = level_results
            level_set = (level_ind, _rows(level_y), level_x, _rows(level_props))
            if state.buffer_tree:
                pool = level_set
                break
            if has_class_size:
                pool = _class_step(pool, level_set, class_size, satisfied_classes)
            if size:
                satisfied_size = pool[0].shape[0] >= size + extra
                if not satisfied_size:
                    pool = add_to_pool(*pool, *_size_candidates(pool, level_set,
                                                                has_class_size))
                    satisfied_size = pool[0].shape[0] >= size + extra
        if satisfied_size and all(satisfied_classes.values()):
            break

    if sample_all_set[0].size:
        pool = add_to_pool(*pool, *sample_all_set)
    return pool


def _class_step(pool, level_set, class_size, satisfied_classes):
    level_ind, level_y, level_x, level_props = level_set
    for current_class, amount in class_size.items():
        if satisfied_classes[current_class]:
            continue
        # Candidates without targets belong to no class.
        mask = (_positions_in(level_y, [current_class]) if level_y.size
                else np.array([], dtype=np.int64))
        new_class = (level_ind[mask], _take(level_y, mask), _take(level_x, mask),
                     _take(level_props, mask))
        pool = add_to_pool(*pool, *new_class)
        count = len(_positions_in(pool[1], [current_class])) if pool[1].size else 0
        satisfied_classes[current_class] = count >= amount
    return pool


def _size_candidates(pool, level_set, has_class_size):
    if not has_class_size:
        return level_set
    # What the class step took on this level is not taken twice.
    fresh = _positions_in(level_set[0], pool[0], invert=True)
    return tuple(_take(a, fresh) for a in level_set)


def _complete_pool(state: CleaningQueryState, pool: Candidates) -> Candidates:
    """The pool with its features (and, from the data manager, the stored targets and
    properties) when the filters did not load them."""
    selected_idx, selected_y, selected_X, selected_props = pool
    if selected_X.size:
        return pool
    if state.buffer_tree:
        buffer = state.buffer
        if selected_y.size:
            _, (selected_idx, selected_y) = align_arrays_by_key((buffer.ind,),
                                                                (selected_idx, selected_y))
        else:
            _, (selected_idx,) = align_arrays_by_key((buffer.ind,), (selected_idx,))
        mask = _positions_in(buffer.ind, selected_idx)
        selected_X = np.asarray(buffer.X)[mask]
        if _has_rows(buffer.props):
            selected_props = np.asarray(buffer.props)[mask]
        return selected_idx, selected_y, selected_X, selected_props
    dataset = _data_access.get_by_index(state.ctx.data_manager, selected_idx, with_props=True)
    return dataset.ind, _rows(dataset.y), dataset.X, _rows(dataset.props)


def _class_amounts(selected_y, size, class_size, sample_all):
    """The per-class amounts for the coreset's selection: the caller's amounts plus the
    share of `size` spread over the classes still available."""
    filtered_y = arraykit.filter_missing_and_inf(np.asarray(selected_y))
    if filtered_y.size:
        uniques, counts = arraykit.unique(filtered_y, return_counts=True)
        available = dict(zip(np.asarray(uniques).tolist(), np.asarray(counts).tolist()))
    else:
        available = {}
    if sample_all:
        available = {k: v for k, v in available.items() if k not in sample_all}
    if class_size:
        for k, v in class_size.items():
            if available[k] - v > 0:
                available[k] -= v
            else:
                del available[k]
    class_size_from_size = fairness_policy_adaptor_cleaning(size, available)
    if class_size:
        from_size = class_size_from_size or {}
        keys = {**dict.fromkeys(class_size), **dict.fromkeys(from_size)}
        return {k: class_size.get(k, 0) + from_size.get(k, 0) for k in keys}
    check_arg_type("class_size", class_size_from_size, dict, allow_none=True)
    return class_size_from_size


def _pool_positions(positions, X, y, build) -> np.ndarray:
    """Positions among the rows handed to the build for positions among the rows that
    its preprocessing kept (rows without a usable target, and rows dropped for missing
    features, are left out by it)."""
    coreset, _, _, removed_rows, mapped = build
    n_rows = np.shape(X)[0]
    n_kept = len(coreset.sensitivities)
    positions = np.asarray(positions, dtype=np.int64)
    if n_kept == n_rows:
        return positions
    kept = np.arange(n_rows)
    y = np.asarray(y)
    if y.size:
        kept = np.delete(kept, np.asarray(_get_inf_nan_indexes(y), dtype=np.int64))
    if removed_rows is not None and len(removed_rows):
        kept = np.delete(kept, np.asarray(removed_rows, dtype=np.int64))
    if len(kept) != n_kept or not np.array_equal(kept[coreset.idxs], mapped):
        raise RuntimeError("The rows kept by preprocessing could not be traced back")
    return kept[positions]


def _rank(state: CleaningQueryState, pool: Candidates, size, class_size, sample_all):
    """Builds one coreset over the pool and returns its cleaning selection as positions
    into the pool and their sensitivities."""
    is_classification = state.ctx.settings.is_classification
    selected_idx, selected_y, selected_X, _ = pool
    y_arg = selected_y if selected_y.size else None
    if size and is_classification:
        class_size = _class_amounts(selected_y, size, class_size, sample_all)
    only_size = bool(size) and not class_size and not sample_all
    if only_size and is_classification:
        build = _node_build.build_coreset(state.ctx, selected_X, y_arg, coreset_size=size)
        coreset = build[0]
        important, sensitivities = coreset.idxs, coreset.get_sensitivities_selected()
    else:
        build = _node_build.build_coreset(state.ctx, selected_X, y_arg)
        coreset = build[0]
        if only_size:
            important, sensitivities = coreset.get_cleaning_samples(size=size)
        else:
            important, sensitivities = coreset.get_cleaning_samples(class_size=class_size,
                                                                    sample_all=sample_all)
    return _pool_positions(important, selected_X, selected_y, build), np.asarray(sensitivities)


def get_cleaning_samples(ctx: NodeContext, chunk_feed, seen: np.ndarray, size=None,
                         class_size=None, classes=None, sample_all=None, ignore_indices=None,
                         select_from_indices=None, select_from_function=None,
                         ignore_seen_samples=True, max_tree_level=4) -> Tuple[dict, np.ndarray]:
    """The cleaning samples of the tree whose node context is `ctx` and whose record of
    samples shown before is `seen`, and the record after the query (the same record when
    the query records nothing)."""
    _check_types(size, class_size, classes, sample_all, max_tree_level)
    state = _query_state(ctx, chunk_feed, seen, classes, ignore_indices, select_from_indices,
                         select_from_function, ignore_seen_samples)
    size = _adjusted_size(size, class_size)
    pool = _gather_pool(state, size, class_size, sample_all, max_tree_level)
    if pool[0].size == 0:
        return empty_result(), seen
    pool = _complete_pool(state, pool)
    selected_idx, selected_y, selected_X, selected_props = pool
    if selected_idx.size == 0:
        # The data manager holds none of the candidates any more.
        return empty_result(), seen

    important, final_sensitivities = _rank(state, pool, size, class_size, sample_all)
    final_indices = selected_idx[important]
    final_X = selected_X[important]
    final_y = selected_y[important] if selected_y.size else np.array([], dtype=np.int64)
    final_props = selected_props[important] if _has_rows(selected_props) else None
    if ignore_seen_samples:
        seen = np.concatenate([seen, final_indices])
    if ctx.settings.is_classification:
        final_sensitivities = normalize_importance(final_y, final_sensitivities)
    else:
        final_sensitivities = normalize_importance(np.zeros_like(final_sensitivities),
                                                   final_sensitivities)
    return {"idx": final_indices, "X": final_X, "y": final_y, "props": final_props,
            "importance": final_sensitivities}, seen


# --- the seen-sample record -------------------------------------------------------------


def _all_samples(structure: TreeStructure, chunk_feed) -> Optional[np.ndarray]:
    """Every sample of the tree: the leaves' build indexes and the buffer node's, or,
    before any leaf keeps them, the rows waiting in the chunk layer; None without any."""
    leaves = structure.levels[0] if structure.levels else []
    collected: List[np.ndarray] = [node.build_indexes for node in leaves
                                   if node is not None and node.build_indexes is not None]
    if collected:
        buffer_node = structure.buffer_node
        if buffer_node is not None and buffer_node.build_indexes is not None:
            collected.append(buffer_node.build_indexes)
        return np.concatenate(collected)
    buffer = None if chunk_feed is None else chunk_feed.get_buffer()
    return None if buffer is None else np.asarray(buffer.ind)


def set_seen_indication(structure: TreeStructure, chunk_feed, seen: np.ndarray,
                        seen_flag=True, indices=None) -> np.ndarray:
    """The record of seen samples `seen` with some samples marked seen (or unseen); every
    sample of the tree when `indices` is None (read from `structure` and `chunk_feed`).
    The same record when nothing changes."""
    if indices is None and not seen_flag:
        return np.array([], dtype=int)
    if indices is None:
        marked = _all_samples(structure, chunk_feed)
        if marked is None:
            return seen
    else:
        marked = np.asarray(indices).ravel()
        if not np.all(marked >= 0):
            raise ValueError(NEGATIVE_INDICES_MESSAGE)
    if marked.size == 0:
        return seen
    if seen_flag:
        return np.unique(np.concatenate([seen, marked]))
    return seen[_positions_in(seen, marked, invert=True)]
