"""The build run of a coreset tree: datasets through a fresh chunk layer into leaves and
the buffer node, then the run's completion report to the telemetry."""

from __future__ import annotations

import contextlib
from typing import Optional

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.common import ThreadPoolManager
from tamblewick.core.tree import utils
from tamblewick.core.tree._placement import coreset_dtype, is_parallel, start_run
from tamblewick.utils import add_telemetry_attribute

_PREFIX = "tree._build."

# The kept rows of a leaf are drawn from a stream fixed by the leaf's place on the leaf
# level, so that the same data give the same validation rows, also when they arrive in
# a build and later partial builds. The buffer node draws from a stream of its own.
_KEPT_ROWS_SEED = 20_211
_LEAF_STREAM, _BUFFER_STREAM = 0, 1


def kept_rows(tree, chunk_node, leaf_position: Optional[int]) -> Optional[np.ndarray]:
    """The sample indexes of the share `chunk_sample_ratio` of the chunk's rows that its
    leaf keeps for validation (None with a share of 0); `leaf_position` None stands for
    the buffer node."""
    ratio = getattr(tree, "chunk_sample_ratio", 0.0) or 0.0
    if ratio <= 0 or chunk_node is None:
        return None
    ind = np.asarray(chunk_node.dset.ind)
    stream = ((_BUFFER_STREAM, 0) if leaf_position is None
              else (_LEAF_STREAM, int(leaf_position)))
    rng = np.random.default_rng([_KEPT_ROWS_SEED, *stream])
    n_kept = int(ratio * len(ind))
    # In data order, as the rows came.
    positions = np.sort(rng.choice(len(ind), n_kept, replace=False))
    return ind[positions]


def read_data(tree):
    chunk_size = tree.chunk_size
    if chunk_size is None:
        # Not computed yet: read as many rows at a time as fit in memory.
        dm = tree.data_manager
        n_features = dm.n_features_expected or dm.n_features or len(dm.features_cols) or 1
        chunk_size = utils.evaluate_max_batch_size(
            n_features=n_features, available=True, dtype=coreset_dtype(tree.coreset_params))
    return tree.data_manager.read_data(chunk_size)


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


def run(tree, datasets) -> None:
    if not datasets:
        datasets = tree._read_data()
    tree.chunk_feed = tree._init_chunks_layer()
    parallel = is_parallel(tree.data_manager)
    failed = start_run(tree)
    # The chunk layer counts its chunks from 0 in every run; leaves of earlier runs come
    # first on the leaf level.
    first_leaf = len(tree.tree[0]) if tree.tree else 0

    def after_create_leaf_node(chunk_node, leaf_index) -> None:
        # Called on a pool worker for every chunk built there; chunk nodes built by the
        # generator itself (no index) are placed below as they are yielded.
        if leaf_index is None:
            return
        try:
            position = leaf_index + first_leaf
            tree.add_leaf(chunk_node, random_sample_indexes=kept_rows(tree, chunk_node, position),
                          leaf_index=position)
        except BaseException:
            failed.set()
            raise

    try:
        for chunk_node in tree.chunk_feed.process(
                datasets, create_buffer=True, after_create_leaf_node=after_create_leaf_node):
            if chunk_node is None:
                continue
            if chunk_node.is_buffer():
                if parallel:
                    # The buffer's coreset size depends on the leaves in place.
                    _wait_for_fathers(failed)
                tree.add_buffer_node(chunk_node,
                                     random_sample_indexes=kept_rows(tree, chunk_node, None))
            else:
                tree.add_leaf(chunk_node, random_sample_indexes=kept_rows(
                    tree, chunk_node, len(tree.tree[0])))
        if parallel:
            _wait_for_fathers(failed)
    except BaseException:
        if parallel:
            _drain_after_failure(failed)
        raise
    tree._clear_node_data_cache()
    tree.data_manager.commit()
    tree.finish_build(tree.chunk_feed.build_params)


# --- the completion report ---------------------------------------------------------------


def finish_build(tree, tree_build_params, missing_removed_stats, missing_cols_stats) -> None:
    check_arg_type("tree_build_params", tree_build_params, dict, allow_none=True)
    check_arg_type("missing_removed_stats", missing_removed_stats, str)
    check_arg_type("missing_cols_stats", missing_cols_stats, str)
    # A run that took in no dataset has no statistics of its own.
    if tree_build_params is None:
        tree_build_params = {}
    tree._run_build_telemetry()
    tree._print_removed_features()
    dm = tree.data_manager
    if dm.data_params.seq_column is not None:
        tree._check_tree_is_sequential()
    tree_build_params["coreset_size"] = tree.coreset_size
    add_telemetry_attribute(_PREFIX + "tree_build_params", str(tree_build_params))
    add_telemetry_attribute(_PREFIX + "data_params", str(dm.data_params))
    add_telemetry_attribute(_PREFIX + "missing_removed_rows", missing_removed_stats)
    add_telemetry_attribute(_PREFIX + "missing_cols_stats", missing_cols_stats)
    if not tree.is_classification:
        return
    add_telemetry_attribute(_PREFIX + "n_represents_percent", class_shares_text(tree))


def class_shares_text(tree) -> str:
    counts = {}
    nodes = list(tree.tree[0]) if tree.tree else []
    if tree.buffer_node is not None:
        nodes.append(tree.buffer_node)
    for node in nodes:
        counts = tree._add_n_represents(counts, node.n_represents)
    total = sum(counts.values())
    pieces = "".join(f"'{label}': {counts[label] / total:.4f}, " for label in sorted(counts))
    return "{" + pieces.rstrip(", ") + "}"


def run_build_telemetry(tree) -> None:
    n_leaves = len(tree.tree[0]) if tree.tree else 0
    add_telemetry_attribute(_PREFIX + "number_of_leaf_nodes", n_leaves)
    _, heads = tree._traverse_tree()
    lines = []
    tree._traverse_orphans(heads=heads, print_lines=lines)
    tree._traverse_buffer(heads=heads, print_lines=lines)
    add_telemetry_attribute(_PREFIX + "heads_representation",
                            "\n".join(line for line in lines if "head" in line))


def print_removed_features(tree) -> None:
    record = tree._removed_features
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
