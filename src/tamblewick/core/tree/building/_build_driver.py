"""The build run of a coreset tree: datasets through a fresh chunk layer into leaves and
the buffer node, then the run's completion report to the telemetry."""

from __future__ import annotations

import contextlib
import copy
import functools
import itertools
from typing import Optional

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.common import PoolShare, ThreadPoolManager
from tamblewick.core.arraykit import intersect1d, unique
from tamblewick.core.tree import _data_access, _heads, _readers, utils
from tamblewick.core.tree._node import add_n_represents
from tamblewick.core.tree.building import _node_data, _placement, _state
from tamblewick.core.tree.building._placement import coreset_dtype, start_run
from tamblewick.core.tree.changes import _sequence
from tamblewick.core.tree.chunk_feed import ChunkLayer, ChunkSensitivitiesParams
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.data.common import Dataset
from tamblewick.utils import add_telemetry_attribute

_PREFIX = "tree._build."

# The kept rows of a leaf are drawn from a stream fixed by the leaf's place on the leaf
# level, so that the same data give the same validation rows, also when they arrive in
# a build and later partial builds. The buffer node draws from a stream of its own.
_KEPT_ROWS_SEED = 20_211
_LEAF_STREAM, _BUFFER_STREAM = 0, 1


def kept_rows(share: float, chunk_node, leaf_position: Optional[int]) -> Optional[np.ndarray]:
    """The sample indexes of the `share` of the chunk's rows that its leaf keeps for
    validation (None with a share of 0); `leaf_position` None stands for the buffer
    node."""
    if share <= 0 or chunk_node is None:
        return None
    ind = np.asarray(chunk_node.dset.ind)
    stream = ((_BUFFER_STREAM, 0) if leaf_position is None
              else (_LEAF_STREAM, int(leaf_position)))
    rng = np.random.default_rng([_KEPT_ROWS_SEED, *stream])
    n_kept = int(share * len(ind))
    # In data order, as the rows came.
    positions = np.sort(rng.choice(len(ind), n_kept, replace=False))
    return ind[positions]


# --- the public entry points --------------------------------------------------------------
# The tree is among the readers of its data manager's rows before it stores any (its
# caller registers it).


def build(state, datasets=None, *, n_jobs: Optional[int] = None) -> None:
    _rolled_back(state, _TreeState(state),
                 lambda saved: _fresh_run(state, saved, datasets, n_jobs))


def partial_build(state, datasets=None, *, n_jobs: Optional[int] = None) -> None:
    saved = _TreeState(state)
    buffer = _buffer_rows(state)
    _rolled_back(state, saved, lambda saved: _extend_run(state, saved, datasets, buffer, n_jobs))


def build_together(trees, streams, *, partial: bool, n_jobs: Optional[int] = None) -> None:
    """Builds (with `partial`, extends) each of `trees`, over one data manager, from its
    stream, one after another, each run on `n_jobs` workers (see `run`). They are one
    call to the caller: when any of them fails, every tree and the stored rows are put
    back as they were, so that repeating the call adds each row once. (It takes the
    trees themselves: it registers each among the readers of the manager's rows.)"""
    trees = list(trees)
    for tree in trees:
        _readers.register(tree)
    states = [_state.of(tree) for tree in trees]
    # Taken before any tree runs: a tree's run rewrites (or drops) the buffer table that
    # a manager keeps for all of them.
    saved_states = [_TreeState(state) for state in states]
    buffers = [_buffer_rows(state) if partial else None for state in states]
    done = []
    try:
        for state, saved, buffer, stream in zip(states, saved_states, buffers, streams):
            body = (functools.partial(_extend_run, state, datasets=stream, buffer=buffer,
                                      n_jobs=n_jobs)
                    if partial else functools.partial(_fresh_run, state, datasets=stream,
                                                      n_jobs=n_jobs))
            _rolled_back(state, saved, body, keep_stored=True)
            done.append((state, saved))
    except BaseException:
        # Every tree stands as before first, so that the rows dropped next are only
        # those that no tree reads any more.
        for state, saved in done:
            saved.restore_nodes(state)
        for state, saved in reversed(done):
            saved.unstore(state)
        raise
    finally:
        for state in states:
            state.run.stored = None


def _buffer_rows(state):
    return _data_access.buffer_rows(state.chunk_feed, state.structure.buffer_node,
                                    state.data_manager)


def _rolled_back(state, saved, body, keep_stored: bool = False) -> None:
    """Runs `body(saved)`; when it fails, the tree and its stored rows are put back.
    With `keep_stored` the saved state keeps what the run stored, for a later undo."""
    try:
        body(saved)
        saved.completed = True
    except BaseException:
        saved.restore(state)
        raise
    finally:
        if keep_stored:
            saved.stored = list(state.run.stored or [])
            state.run.stored = []
        else:
            state.run.stored = None


def _fresh_run(state, saved, datasets, n_jobs=None) -> None:
    # Rows given under the sample indices of the tree's former rows would meet those
    # rows (and their removal marks) in the data manager, which keeps the first rows of
    # an index: they are refused before anything changes.
    former = _former_indexes(state) if datasets else None
    # A new build starts from an empty tree: the former buffer node is no part of it,
    # even when the new rows leave no buffer of their own.
    state.structure.levels = [[]]
    state.structure.buffer_node = None
    if not datasets:
        datasets = read_data(state.settings, state.data_manager)
    run(state, _checked(datasets, None, held=former, held_message=_FORMER_ROWS_MESSAGE),
        n_jobs=n_jobs)
    if saved.buffer_node is not None and state.structure.buffer_node is None:
        _clear_buffer(state)


def _extend_run(state, saved, datasets, buffer, n_jobs=None) -> None:
    state.structure.buffer_node = None
    if not datasets:
        datasets = read_data(state.settings, state.data_manager)
    # The rows of the former buffer are the first rows of this run, so a build in
    # parts stands for the same rows as one build of all of them.
    if buffer is not None:
        datasets = itertools.chain([buffer], datasets)
    held = _held_indexes(state.structure, state.data_manager)
    run(state, _checked(datasets, _tree_width(state, buffer), held=held), n_jobs=n_jobs,
        carried_rows=0 if buffer is None else len(buffer.X))
    if buffer is not None and state.structure.buffer_node is None:
        # Those rows are in leaves now; stored twice, they would be read twice.
        _clear_buffer(state)


def _clear_buffer(state) -> None:
    # A manager that stores every row once by its index keeps no buffer apart; one that
    # keeps one buffer table for all its trees keeps it while another tree has a buffer.
    if BUFFER_NODE_ID in state.peers.chunks_read_by_others():
        return
    with contextlib.suppress(NotImplementedError):
        state.data_manager.clear_buffer()


_FORMER_ROWS_MESSAGE = ("The data manager holds rows of an earlier build of the tree under "
                        "these sample indices (a new build would read those): {}; give the "
                        "new rows other sample indices, or build over a new data manager")


def _former_indexes(state) -> Optional[_SeenIndexes]:
    """The sample indexes of the rows the tree stood for before a new build (its leaves',
    its buffer's, and those removed from it), or None when it stood for none."""
    held = _held_indexes(state.structure, state.data_manager)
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


def _tree_width(state, buffer) -> Optional[int]:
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


def _held_indexes(structure, data_manager) -> Optional[_SeenIndexes]:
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


def _checked(datasets, width: Optional[int], held: Optional[_SeenIndexes] = None,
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


class _TreeState:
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
        held = _held_indexes(state.structure, state.data_manager)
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


def read_data(settings, data_manager):
    """The data manager's stored data, read in chunks of the tree's chunk size."""
    chunk_size = settings.chunk_size
    if chunk_size is None:
        # Not computed yet: read as many rows at a time as fit in memory.
        dm = data_manager
        n_features = dm.n_features_expected or dm.n_features or len(dm.features_cols) or 1
        chunk_size = utils.evaluate_max_batch_size(
            n_features=n_features, available=True, dtype=coreset_dtype(settings.coreset_params))
    return data_manager.read_data(chunk_size)


def new_chunk_feed(settings, data_manager, *, resize=None, parent=None,
                   carried_rows: int = 0) -> ChunkLayer:
    """A new chunk layer configured from the settings as they stand. `resize(layer)` is
    the sizing step after every dataset the layer buffers (by default the tree's sizing
    from `settings`, `data_manager` and the layer's buffer)."""
    params = ChunkSensitivitiesParams(coreset_params=settings.coreset_params,
                                      coreset_cls=settings.coreset_cls,
                                      coreset_size=settings.coreset_size)
    if resize is None:
        resize = functools.partial(_placement.update_build_params, settings, data_manager)
    return ChunkLayer(chunk_coreset_params=[params], parent=parent,
                      chunk_size=settings.chunk_size, data_manager=data_manager,
                      resize=resize, carried_rows=carried_rows)


def _wait_for_fathers(failed) -> None:
    # Raises the first failure of the run's queued fathers, so a build that lost one
    # never reports success. (The chunk layer waits for its own chunks.)
    ThreadPoolManager().wait_all(submitter=failed)


def _drain_after_failure(failed) -> None:
    # The fathers still queued end without being built; their wait must not hide the
    # error that ended the run.
    failed.set()
    with contextlib.suppress(Exception):
        _wait_for_fathers(failed)


def run(state, datasets=None, *, n_jobs: Optional[int] = None, carried_rows: int = 0) -> None:
    """One build run; `n_jobs` above 1 (None: the data manager's) builds the chunks and
    fathers on the shared pool, at most that many of this run's tasks at once.
    `carried_rows`, the rows a partial build carries over from the former buffer, count
    in the progress lines' total of chunks."""
    structure, dm = state.structure, state.data_manager
    if not datasets:
        datasets = read_data(state.settings, dm)
    feed = state.run.chunk_feed = new_chunk_feed(state.settings, dm, carried_rows=carried_rows)
    # One share for the chunks and the fathers: together they make the run's jobs.
    share = PoolShare.of(dm.n_jobs if n_jobs is None else n_jobs)
    parallel = share is not None
    failed = start_run(state.run)
    # The chunk layer counts its chunks from 0 in every run; leaves of earlier runs come
    # first on the leaf level.
    first_leaf = len(structure.levels[0]) if structure.levels else 0

    def after_create_leaf_node(chunk_node, leaf_index) -> None:
        # Called on a pool worker for every chunk built there; chunk nodes built by the
        # generator itself (no index) are placed below as they are yielded.
        if leaf_index is None:
            return
        try:
            position = leaf_index + first_leaf
            _placement.add_leaf(state, chunk_node,
                                random_sample_indexes=kept_rows(state.kept_share, chunk_node,
                                                                position),
                                leaf_index=position, n_jobs=share)
        except BaseException:
            failed.set()
            raise

    try:
        for chunk_node in feed.process(
                datasets, create_buffer=True, after_create_leaf_node=after_create_leaf_node,
                n_jobs=share or 1):
            if chunk_node is None:
                continue
            if chunk_node.is_buffer():
                if parallel:
                    # The buffer's coreset size depends on the leaves in place.
                    _wait_for_fathers(failed)
                _placement.add_buffer_node(state, chunk_node, random_sample_indexes=kept_rows(
                    state.kept_share, chunk_node, None))
            else:
                _placement.add_leaf(state, chunk_node, random_sample_indexes=kept_rows(
                    state.kept_share, chunk_node, len(structure.levels[0])))
        if parallel:
            _wait_for_fathers(failed)
    except BaseException:
        if parallel:
            _drain_after_failure(failed)
        raise
    state.cache.clear()
    dm.commit()
    finish_build(state, feed.build_params)


# --- the completion report ---------------------------------------------------------------


def finish_build(state, tree_build_params: Optional[dict] = None,
                 missing_removed_stats: str = "0%", missing_cols_stats: str = "") -> None:
    check_arg_type("tree_build_params", tree_build_params, dict, allow_none=True)
    check_arg_type("missing_removed_stats", missing_removed_stats, str)
    check_arg_type("missing_cols_stats", missing_cols_stats, str)
    # A run that took in no dataset has no statistics of its own.
    if tree_build_params is None:
        tree_build_params = {}
    run_build_telemetry(state.structure, state.draw)
    print_removed_features(state.removed_features)
    dm = state.data_manager
    if dm.data_params.seq_column is not None:
        _sequence.check_tree_is_sequential(state.structure)
    tree_build_params["coreset_size"] = state.settings.coreset_size
    add_telemetry_attribute(_PREFIX + "tree_build_params", str(tree_build_params))
    add_telemetry_attribute(_PREFIX + "data_params", str(dm.data_params))
    add_telemetry_attribute(_PREFIX + "missing_removed_rows", missing_removed_stats)
    add_telemetry_attribute(_PREFIX + "missing_cols_stats", missing_cols_stats)
    if not state.settings.is_classification:
        return
    add_telemetry_attribute(_PREFIX + "n_represents_percent",
                            class_shares_text(state.structure))


def class_shares_text(structure) -> str:
    counts = {}
    nodes = list(structure.levels[0]) if structure.levels else []
    if structure.buffer_node is not None:
        nodes.append(structure.buffer_node)
    for node in nodes:
        counts = add_n_represents(counts, node.n_represents)
    total = sum(counts.values())
    pieces = "".join(f"'{label}': {counts[label] / total:.4f}, " for label in sorted(counts))
    return "{" + pieces.rstrip(", ") + "}"


def run_build_telemetry(structure, draw) -> None:
    """Records the leaf count and the heads' lines; `draw(lines)` gives the drawing that
    writes the lines of the nodes it visits."""
    n_leaves = len(structure.levels[0]) if structure.levels else 0
    add_telemetry_attribute(_PREFIX + "number_of_leaf_nodes", n_leaves)
    _, heads = _heads.traverse_tree(structure)
    lines = []
    drawing = draw(lines)
    _heads.traverse_orphans(structure, heads=heads, drawing=drawing)
    _heads.traverse_buffer(structure, heads=heads, drawing=drawing)
    add_telemetry_attribute(_PREFIX + "heads_representation",
                            "\n".join(line for line in lines if "head" in line))


def print_removed_features(record) -> None:
    """Records how often each feature was dropped from a node (`record`: the removed
    features by node id)."""
    if record is None:
        return
    n_nodes = len(record)
    counts = {}
    for features in record.values():
        for feature in features:
            counts[feature] = counts.get(feature, 0) + 1
    text = "Feature removal stats:\n" + "".join(
        f"Feature '{feature}' has been dropped in {count / n_nodes * 100:.2f}% of nodes\n"
        for feature, count in counts.items())
    add_telemetry_attribute(_PREFIX + "missing_removed_features_prints", text)
