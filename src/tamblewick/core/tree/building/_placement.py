"""Placement of chunk nodes in a coreset tree, and the chunk and coreset sizing that
runs before each placement and each intake.

Serial placement appends a leaf and builds the fathers its group completes on the
caller's thread. Parallel placement (the run's `n_jobs` above 1) runs on pool
workers: under the pool's `lock` it only reserves slots (None) up to the leaf's index and
for every father whose group of slots is complete; the leaf is stored after the lock is
released, and each father is built by a queued task once all its children are stored.
"""

from __future__ import annotations

import threading

import numpy as np

from tamblewick.common import PoolShare, ThreadPoolManager
from tamblewick.core.tree import _readers, utils
from tamblewick.core.tree.building import _growth, _node_data
from tamblewick.core.tree.common import BUFFER_NODE_ID
from tamblewick.core.types import CoresetSampleParamsClassification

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
        chunk_size, coreset_sizes, _ = utils.calc_chunks_params(
            chunk_size=settings.chunk_size,
            coreset_size=settings.coreset_size,
            n_instances=data_manager.n_instances,
            buffer_size=buffer_size,
            n_features=data_manager.n_features_expected,
            n_classes=data_manager.n_classes,
            max_memory_gb=settings.max_memory_gb,
            dtype=coreset_dtype(settings.coreset_params),
            class_size_exists=(isinstance(sample_params, CoresetSampleParamsClassification)
                               and sample_params.class_size is not None),
        )
        update_chunks_params(settings, chunk_feed, chunk_size,
                             coreset_sizes[settings.optimized_for])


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
    node = _node_data.create_leaf_node(state.node_context(), dataset=chunk_node.dset,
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
