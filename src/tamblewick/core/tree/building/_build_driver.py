"""The build run of a coreset tree: datasets through a fresh chunk layer into leaves and
the buffer node, the chunk and coreset sizing that runs before each placement and each
intake, the placement of the chunk nodes, then the run's completion report to the
telemetry."""

from __future__ import annotations

import contextlib
import functools
import itertools
import threading
from typing import Optional

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.common import PoolShare, ThreadPoolManager
from tamblewick.core.tree import _data_access, _heads, _readers, utils
from tamblewick.core.tree._node import add_n_represents
from tamblewick.core.tree.building import _growth, _node_build, _run_guard, _state, _workers
from tamblewick.core.tree.changes import _sequence
from tamblewick.core.tree.chunk_feed import ChunkLayer, ChunkSensitivitiesParams
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.core.types import CoresetSampleParamsClassification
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


# --- the public entry point --------------------------------------------------------------


def build_together(trees, streams, *, partial: bool, n_jobs: Optional[int] = None) -> None:
    """Builds (with `partial`, extends) each of `trees` (one or more, over one data
    manager) from its stream, one after another, each run on `n_jobs` workers (see
    `run`). They are one call to the caller: when any of them fails, every tree and the
    stored rows are put back as they were, so that repeating the call adds each row
    once. (It takes the trees themselves: each is among the readers of the manager's
    rows before it stores any.)"""
    trees = list(trees)
    for tree in trees:
        _readers.register(tree)
    states = [_state.of(tree) for tree in trees]
    # Taken before any tree runs: a tree's run rewrites (or drops) the buffer table that
    # a manager keeps for all of them.
    saved_states = [_run_guard.TreeState(state) for state in states]
    buffers = [_buffer_rows(state) if partial else None for state in states]
    done = []
    try:
        for state, saved, buffer, stream in zip(states, saved_states, buffers, streams):
            body = (functools.partial(_extend_run, state, datasets=stream, buffer=buffer,
                                      n_jobs=n_jobs)
                    if partial else functools.partial(_fresh_run, state, datasets=stream,
                                                      n_jobs=n_jobs))
            _rolled_back(state, saved, body)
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


def _rolled_back(state, saved, body) -> None:
    """Runs `body(saved)`; when it fails, the tree and its stored rows are put back.
    The saved state keeps what the run stored, for an undo after a later tree fails."""
    try:
        body(saved)
        saved.completed = True
    except BaseException:
        saved.restore(state)
        raise
    finally:
        saved.stored = list(state.run.stored or [])
        state.run.stored = []


def _fresh_run(state, saved, datasets, n_jobs=None) -> None:
    # Rows given under the sample indices of the tree's former rows would meet those
    # rows (and their removal marks) in the data manager, which keeps the first rows of
    # an index: they are refused before anything changes.
    former = _run_guard.former_indexes(state) if datasets else None
    # A new build starts from an empty tree: the former buffer node is no part of it,
    # even when the new rows leave no buffer of their own.
    state.structure.levels = [[]]
    state.structure.buffer_node = None
    if not datasets:
        datasets = read_data(state.settings, state.data_manager)
    run(state, _run_guard.checked(datasets, None, held=former,
                                  held_message=_run_guard.FORMER_ROWS_MESSAGE),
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
    held = _run_guard.held_indexes(state.structure, state.data_manager)
    run(state, _run_guard.checked(datasets, _run_guard.tree_width(state, buffer), held=held),
        n_jobs=n_jobs, carried_rows=0 if buffer is None else len(buffer.X))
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
        resize = functools.partial(update_build_params, settings, data_manager)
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
            add_leaf(state, chunk_node,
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
                add_buffer_node(state, chunk_node, random_sample_indexes=kept_rows(
                    state.kept_share, chunk_node, None))
            else:
                add_leaf(state, chunk_node, random_sample_indexes=kept_rows(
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


# --- placement -----------------------------------------------------------------------------
# Serial placement appends a leaf and builds the fathers its group completes on the
# caller's thread. Parallel placement (the run's `n_jobs` above 1) runs on pool workers:
# under the pool's `lock` it only reserves slots (None) up to the leaf's index and for
# every father whose group of slots is complete; the leaf is stored after the lock is
# released, and each father is built by a queued task once all its children are stored.

_DEFAULT_DTYPE = "float32"


def coreset_dtype(coreset_params) -> str:
    if not coreset_params:
        return _DEFAULT_DTYPE
    return coreset_params.get("dtype", _DEFAULT_DTYPE)


def start_run(run) -> threading.Event:
    """A new mark of failure, on the build run record `run`, for the fathers queued from
    now on; set by the first failure of the run, it lets every father still waiting end
    at once without being built, so a failed run never leaves work waiting for a node
    that will not come."""
    run.failed = threading.Event()
    return run.failed


def _run_failure(run) -> threading.Event:
    return run.failed if run.failed is not None else start_run(run)


# --- sizing --------------------------------------------------------------------------------


def _class_sizes_decide(settings) -> bool:
    # Per-class sizes without an overall size: the class sizes choose the samples, and
    # nothing is computed.
    return (settings.coreset_size is None
            and isinstance(settings.sample_params, CoresetSampleParamsClassification)
            and bool(settings.sample_params.class_size))


def update_build_params(settings, data_manager, chunk_feed) -> None:
    """Sizes chunks and coresets from what `data_manager` and the rows buffered in
    `chunk_feed` tell of the data so far (see `update_chunks_params`)."""
    # Pool workers placing leaves and the intake may size at the same time.
    with ThreadPoolManager().lock:
        if _class_sizes_decide(settings):
            return
        buffer_size = chunk_feed.get_buffer_size()
        if not data_manager.n_instances and buffer_size == 0:
            return
        sample_params = settings.sample_params
        chunk_size, coreset_sizes, found = utils.calc_chunks_params(
            chunk_size=settings.chunk_size,
            coreset_size=settings.coreset_size,
            n_instances=data_manager.n_instances,
            buffer_size=buffer_size,
            n_features=data_manager.n_features_expected,
            n_features_informative=getattr(data_manager, "n_features_informative", None),
            n_classes=data_manager.n_classes,
            max_memory_gb=settings.max_memory_gb,
            dtype=coreset_dtype(settings.coreset_params),
            class_size_exists=(isinstance(sample_params, CoresetSampleParamsClassification)
                               and sample_params.class_size is not None),
        )
        coreset_size = coreset_sizes[settings.optimized_for]
        if found["source"] == "given":
            _node_build.warn_if_chunks_too_small(settings, data_manager, chunk_size,
                                                 coreset_size)
        update_chunks_params(settings, chunk_feed, chunk_size, coreset_size)


def update_chunks_params(settings, chunk_feed, chunk_size, coreset_size) -> None:
    settings.chunk_size = chunk_size
    if not settings.is_multitree:
        chunk_feed.chunk_size = chunk_size
    if _class_sizes_decide(settings):
        return
    if (coreset_size is not None and settings.is_mutable_coreset_size
            and settings.coreset_size is None):
        settings.coreset_size = coreset_size
    if settings.is_simple_chunk_size():
        settings.is_mutable_coreset_size = False


def _sized(state) -> None:
    update_build_params(state.settings, state.data_manager, state.chunk_feed)


# --- placement -----------------------------------------------------------------------------


def _take_in(state, chunk_node, coreset, random_sample_indexes, node_id=None):
    """The node built from a chunk node; its coreset's indexes recorded on the chunk node
    and the chunk's rows handed to the data manager."""
    if not coreset:
        coreset = chunk_node.coresets[0]
    keywords = {} if node_id is None else {"node_id": node_id}
    node = _node_build.create_leaf_node(state.node_context(), dataset=chunk_node.dset,
                                       coreset=coreset, chunk_node_id=chunk_node.node_id,
                                       random_sample_indexes=random_sample_indexes, **keywords)
    chunk_node.add_indices(node.indexes)
    if random_sample_indexes is not None:
        # The kept rows are read back by index later, so they are stored beside the
        # coreset's.
        chunk_node.add_indices(np.setdiff1d(random_sample_indexes, node.indexes))
    if not state.settings.is_multitree:
        # Recorded before the save, which may fail after writing part of it, so that a
        # failed run can drop what it stored.
        stored = state.run.stored
        if stored is not None:
            stored.append((chunk_node.node_id, chunk_node.dset.ind))
        others = (state.peers.others_buffered() if chunk_node.node_id == BUFFER_NODE_ID
                  else [])
        if others:
            # The buffer save rewrites what the manager keeps of the other trees' buffers.
            state.data_manager.save_selected_samples_async(
                _readers.with_buffered(chunk_node.dset, others), None, chunk_node.node_id,
                is_buffer=True)
        else:
            chunk_node.save(state.data_manager, save_all=state.settings.save_all)
    return node


def add_leaf(state, chunk_node, coreset=None, random_sample_indexes=None, leaf_index=None, *,
             n_jobs=None):
    """Places the leaf of `chunk_node`; with `n_jobs` (an int or the run's `PoolShare`)
    above 1 in slot `leaf_index`, its fathers queued on the pool within that share."""
    _sized(state)
    leaf = _take_in(state, chunk_node, coreset, random_sample_indexes)
    share = PoolShare.of(n_jobs)
    if share is not None:
        _place_parallel(state, leaf, leaf_index, np.shape(chunk_node.dset.X)[1], share)
    else:
        leaves = state.structure.levels[0]
        leaves.append(leaf)
        if len(leaves) % state.settings.leaf_factor == 0:
            _growth.update_tree(state.node_context())
    return leaf


def add_buffer_node(state, chunk_node, coreset=None, random_sample_indexes=None) -> None:
    _sized(state)
    if chunk_node is None:
        state.structure.buffer_node = None
        return
    state.structure.buffer_node = _take_in(state, chunk_node, coreset, random_sample_indexes,
                                           node_id=BUFFER_NODE_ID)


def _place_parallel(state, leaf, leaf_index, chunk_width: int, share: PoolShare) -> None:
    manager = ThreadPoolManager()
    structure = state.structure
    factor = state.settings.leaf_factor
    ctx = state.node_context()
    with manager.lock:
        leaves = structure.levels[0]
        while len(leaves) < leaf_index + 1:
            leaves.append(None)
            if len(leaves) % factor == 0:
                _growth.update_tree(ctx, add_empty=True)
    structure.levels[0][leaf_index] = leaf
    dtype = coreset_dtype(state.settings.coreset_params)
    failed = _run_failure(state.run)

    def _create_parent_node(father_level, father_idx) -> None:
        if failed.is_set():
            return
        try:
            with _workers.bound(getattr(state.run.chunk_feed, "worker_pool", None),
                                share.n_jobs):
                father = _growth.create_father_node(ctx, father_level, factor * father_idx)
        except BaseException:
            failed.set()
            raise
        structure.levels[father_level][father_idx] = father

    def _check_if_children_exist(node_level, node_idx) -> bool:
        if failed.is_set():
            return True
        assert node_level > 0
        first = factor * node_idx
        children = structure.levels[node_level - 1][first:first + factor]
        # The children first: the pool asks every waiting father at each turn, and the
        # reading of free memory costs far more than looking at the slots.
        if not all(child is not None for child in children):
            return False
        # Data that did not pass the manager's preprocessing announce no width: the
        # chunk's own then.
        n_features = state.data_manager.n_features_expected or chunk_width
        max_batch_size = utils.evaluate_max_batch_size(n_features=n_features, available=True,
                                                       dtype=dtype)
        chunk_size = state.settings.chunk_size
        return not (chunk_size is not None and max_batch_size < chunk_size
                    and manager.has_running_tasks())

    for father_level, father_idx in utils.get_parent_nodes_for_leaf(leaf_factor=factor,
                                                                    leaf_index=leaf_index):
        # The run's mark is also the key under which the pool keeps its fathers' errors.
        manager.add_to_queue(_create_parent_node, _check_if_children_exist, father_level + 1,
                             father_level, father_idx, submitter=failed, share=share)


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
