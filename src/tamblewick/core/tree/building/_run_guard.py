"""What a build run checks of the rows it is given before they enter the tree, and what
it takes of the tree before it starts, so that a failed run puts the tree and the stored
rows back and the same call can simply be repeated."""

from __future__ import annotations

import contextlib
import copy
import functools
from typing import Optional

import numpy as np

from tamblewick.core.arraykit import intersect1d, unique
from tamblewick.core.tree import _data_access, _readers
from tamblewick.core.tree.building import _node_data
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.data.common import Dataset

FORMER_ROWS_MESSAGE = ("The data manager holds rows of an earlier build of the tree under "
                        "these sample indices (a new build would read those): {}; give the "
                        "new rows other sample indices, or build over a new data manager")


def former_indexes(state) -> Optional[_SeenIndexes]:
    """The sample indexes of the rows the tree stood for before a new build (its leaves',
    its buffer's, and those removed from it), or None when it stood for none."""
    held = held_indexes(state.structure, state.data_manager)
    feed = state.chunk_feed
    buffer_node = state.structure.buffer_node
    buffered = [np.asarray(rows).ravel() for rows in (
        None if buffer_node is None else buffer_node.build_indexes,
        feed.buffer.ind if feed is not None and feed.has_buffer() else None)
        if rows is not None]
    buffered = [rows for rows in buffered if len(rows)]
    if buffered:
        held = held if held is not None else _SeenIndexes()
        held._runs.append(_IndexRun(np.unique(np.concatenate(buffered))))
    return held


def tree_width(state, buffer) -> Optional[int]:
    if buffer is not None:
        return np.shape(buffer.X)[1]
    build_params = getattr(state.chunk_feed, "build_params", None) or {}
    width = build_params.get("number_of_features")
    if width is None:
        # A loaded tree keeps no build statistics: its stored rows tell the width.
        width = _stored_width(state.structure, state.data_manager)
    return width


def _stored_width(structure, data_manager) -> Optional[int]:
    for leaf in (structure.levels or [[]])[0]:
        if leaf is not None and len(leaf.indexes):
            rows = data_manager.get_by_index(np.asarray(leaf.indexes)[:1])
            if len(rows.ind):
                return np.shape(rows.X)[1]
    return None


def held_indexes(structure, data_manager) -> Optional[_SeenIndexes]:
    """The sample indexes the leaves stand for and those removed from the tree (the
    manager hides a removed index, also on a new row), for a check of the new rows
    against them. A leaf keeps its indexes as ranges where they run on (what a build
    generates); other leaves of consecutive indexes are one range too, found without
    sorting, so that the record of a tree of many rows stays a few numbers per leaf."""
    starts, stops, scattered = [], [], []
    removed = np.asarray(data_manager.get_removed()).ravel()
    if len(removed):
        scattered.append(removed.astype(np.int64) if removed.dtype.kind == "f" else removed)
    for leaf in (structure.levels or [[]])[0]:
        if leaf is None:
            continue
        ind = leaf.represented_indexes
        if isinstance(ind, _node_data.IndexRanges):
            starts.extend(ind.starts.tolist())
            stops.extend(ind.stops.tolist())
            continue
        if ind is None:
            ind = leaf.build_indexes if leaf.build_indexes is not None else leaf.indexes
        ind = np.asarray(ind).ravel()
        if len(ind) == 0:
            continue
        if ind.dtype.kind in "iu":
            low, high = int(ind.min()), int(ind.max())
            # A leaf's indexes are distinct, so as many as the span means consecutive.
            if high - low + 1 == len(ind):
                starts.append(low)
                stops.append(high + 1)
                continue
        scattered.append(ind)
    if not starts and not scattered:
        return None
    held = _SeenIndexes()
    if starts:
        held._runs.append(_IndexRun.of_ranges(np.asarray(starts), np.asarray(stops)))
    if scattered:
        held._runs.append(_IndexRun(np.unique(np.concatenate(scattered))))
    return held


def _named(indexes) -> str:
    return ", ".join(str(i) for i in indexes[:10].tolist())


_HELD_MESSAGE = "The tree has seen these sample indices already: {}"


def checked(datasets, width: Optional[int], held: Optional[_SeenIndexes] = None,
             held_message: str = _HELD_MESSAGE):
    """The datasets as they come, each refused before its rows enter the tree when its
    width is not the tree's (the first dataset's, for a new tree) or when it holds a
    sample index that the run has seen already or that `held` holds (the tree's
    earlier rows): such rows would break every coreset query, or be counted twice."""
    seen = _SeenIndexes()
    for element in datasets:
        dataset = Dataset(*element)
        given = np.shape(dataset.X)[1]
        if width is None:
            width = given
        elif given != width:
            raise ValueError(f"The dataset has {given} feature columns, but the tree's rows "
                             f"have {width}")
        values = np.asarray(dataset.ind).ravel()
        if _ascending(values):
            # Distinct and sorted already (the indexes a build generates): no hashing of
            # every index on the caller's thread before the first chunk can start.
            repeated = seen.among(values)
        else:
            values, counts = unique(values, return_counts=True)
            values = np.asarray(values)
            repeated = np.union1d(values[counts > 1], seen.among(values))
        if len(repeated):
            raise ValueError(f"Sample indices must be unique, but these repeat: "
                             f"{_named(repeated)}")
        known = held.among(values) if held is not None else values[:0]
        if len(known):
            raise ValueError(held_message.format(_named(known)))
        seen.add(values)
        yield element


def _ascending(values: np.ndarray) -> bool:
    """Whether numeric `values` strictly increase, so that they are their own sorted
    distinct values."""
    if values.dtype.kind not in "iuf":
        return False
    return len(values) < 2 or bool(np.all(values[1:] > values[:-1]))


class _SeenIndexes:
    """The sample indexes of a run so far, as sorted runs of distinct values that are
    merged pairwise as they grow, so that checking many small datasets stays near
    linear in the rows rather than in rows times datasets. A run of consecutive integers
    (the indexes a build generates) is kept as its ranges, so that the record stays a
    few numbers per dataset instead of one per row."""

    def __init__(self):
        self._runs = []

    def among(self, values: np.ndarray) -> np.ndarray:
        """The sorted distinct `values` that were seen already."""
        found = [run.among(values) for run in self._runs]
        return np.concatenate(found) if found else values[:0]

    def add(self, values: np.ndarray) -> None:
        """Takes sorted distinct `values` that were not seen yet."""
        self._runs.append(_IndexRun(values))
        while len(self._runs) > 1 and len(self._runs[-2]) <= 2 * len(self._runs[-1]):
            last = self._runs.pop()
            self._runs[-1] = self._runs[-1].union(last)


class _IndexRun:
    """Sorted distinct indexes, held as ranges [start, stop) where that is smaller than
    the values themselves."""

    def __init__(self, values: np.ndarray, ranges=None):
        self._values, self._ranges = values, ranges
        if ranges is None and values.dtype.kind in "iu" and len(values) > 2:
            breaks = np.flatnonzero(np.diff(values) != 1) + 1
            if 2 * (len(breaks) + 1) < len(values):
                firsts = np.concatenate(([0], breaks))
                lasts = np.concatenate((breaks - 1, [len(values) - 1]))
                self._ranges = (values[firsts], values[lasts] + 1)
                self._values = None
        self._size = (len(values) if self._values is not None
                      else int(np.sum(self._ranges[1] - self._ranges[0])))

    def __len__(self) -> int:
        return self._size

    def among(self, values: np.ndarray) -> np.ndarray:
        if self._ranges is None:
            return intersect1d(values, self._values, assume_unique=True)
        if values.dtype.kind not in "iu":
            return intersect1d(values, self.values(), assume_unique=True)
        starts, stops = self._ranges
        at = np.searchsorted(starts, values, side="right") - 1
        inside = (at >= 0) & (values < stops[np.maximum(at, 0)])
        return values[inside]

    def values(self) -> np.ndarray:
        if self._values is not None:
            return self._values
        starts, stops = self._ranges
        return np.concatenate([np.arange(a, b, dtype=starts.dtype)
                               for a, b in zip(starts.tolist(), stops.tolist())])

    def union(self, other: _IndexRun) -> _IndexRun:
        if self._ranges is None or other._ranges is None:
            # Two sorted runs without a common value: a stable sort of the two side by
            # side only merges them, where a union would hash every value again.
            joined = np.concatenate([self.values(), other.values()])
            return _IndexRun(np.sort(joined, kind="stable"))
        return _IndexRun.of_ranges(np.concatenate((self._ranges[0], other._ranges[0])),
                                   np.concatenate((self._ranges[1], other._ranges[1])))

    @staticmethod
    def of_ranges(starts: np.ndarray, stops: np.ndarray) -> _IndexRun:
        """Ranges of indexes never seen twice: sorted by start, neighbours that touch
        become one range."""
        order = np.argsort(starts, kind="stable")
        starts, stops = starts[order], stops[order]
        opens = np.concatenate(([True], starts[1:] != stops[:-1]))
        firsts = np.flatnonzero(opens)
        lasts = np.concatenate((firsts[1:] - 1, [len(starts) - 1]))
        return _IndexRun(None, (starts[firsts], stops[lasts]))


class TreeState:
    """What a build run changes of the tree (of its build state), taken before the run,
    so that a failed run can put it back, and the data manager's tables the run wrote can
    be dropped: the same call can then simply be repeated."""

    def __init__(self, state):
        structure, settings = state.structure, state.settings
        self.levels = (None if structure.levels is None
                       else [list(level) for level in structure.levels])
        self.buffer_node = structure.buffer_node
        self.chunk_feed = state.chunk_feed
        self.tree_params = copy.copy(vars(settings.tree_params))
        self.coreset_size = settings.sample_params.coreset_size
        self.removed_features = copy.copy(state.removed_features)
        # The buffer's rows as stored before the run, removed ones included, for a failed
        # run to store again after dropping the buffer table it rewrote.
        self.former_buffer = _data_access.buffer_rows(state.chunk_feed, structure.buffer_node,
                                                      state.data_manager, with_removed=True)
        # The chunk ids and sample indexes the run hands to the data manager (its
        # placement adds them).
        state.run.stored = []
        # What a run that went through stored, kept for an undo after it (a build of
        # several trees that failed in a later one).
        self.stored, self.completed = None, False

    def restore(self, state) -> None:
        stored = state.run.stored
        self.restore_nodes(state)
        self.unstore(state, stored)

    def restore_nodes(self, state) -> None:
        state.structure.levels = self.levels
        state.structure.buffer_node = self.buffer_node
        state.run.chunk_feed = self.chunk_feed
        vars(state.settings.tree_params).update(self.tree_params)
        state.settings.sample_params.coreset_size = self.coreset_size
        # In place: the tree and every node context share the one dictionary.
        state.removed_features.clear()
        state.removed_features.update(self.removed_features)
        state.cache.clear()

    def unstore(self, state, stored=None) -> None:
        """Drops what the run stored that no tree reads (the tree stands as before)."""
        stored = self.stored if stored is None else stored
        dm = state.data_manager
        # Writes still pending land first, so that none comes in after the drop; their
        # failure is the run's own, raised already.
        with contextlib.suppress(Exception):
            dm.commit()
        chunk_ids = list(dict.fromkeys(chunk_id for chunk_id, _ in stored or []))
        # Tables go first, the buffer's last, as the former buffer is stored again then.
        chunk_ids.sort(key=lambda chunk_id: chunk_id == BUFFER_NODE_ID)
        own_rows = functools.partial(self._own_rows, state, stored or [])
        # Read before a buffer table the run rewrote for all the trees goes.
        others = state.peers.others_buffered()
        # A run that went through may have dropped the former buffer's table at its end.
        if (_data_access.drop_rows(dm, chunk_ids, own_rows)
                and (BUFFER_NODE_ID in chunk_ids or self.completed)):
            self._store_former_buffer(dm, others)

    def _own_rows(self, state, stored) -> np.ndarray:
        """The sample indexes the run stored that the tree as it was does not stand for:
        a manager that stores every row once by its index kept the former rows of an
        index, and they stay."""
        ind = [np.asarray(rows).ravel() for _, rows in stored]
        ind = unique(np.concatenate(ind)) if ind else np.array([], dtype=np.int64)
        held = held_indexes(state.structure, state.data_manager)
        if held is not None and len(ind):
            ind = np.setdiff1d(ind, held.among(np.asarray(ind)), assume_unique=True)
        # Rows the other trees over the manager read are theirs too.
        ind = state.peers.spared(ind)
        former = [self.former_buffer.ind if self.former_buffer is not None else None,
                  None if self.buffer_node is None else self.buffer_node.build_indexes]
        for rows in former:
            if rows is not None and len(ind):
                ind = np.setdiff1d(ind, np.asarray(rows).ravel())
        return ind

    def _store_former_buffer(self, data_manager, others) -> None:
        rows = _readers.with_buffered(self.former_buffer, others)
        if rows is None:
            return
        data_manager.save_selected_samples_async(rows, None, BUFFER_NODE_ID, is_buffer=True)
        data_manager.commit()
