"""The tree's construction: its constructor's arguments checked, the cleaning set-up, and
the nodes of a saved tree restored."""

from __future__ import annotations

from typing import Any, Dict
from uuid import uuid4

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick._parameters import CHUNK_SIZE
from tamblewick.core.tree import _readers
from tamblewick.core.tree._node import Node
from tamblewick.core.tree._settings import TreeSettings
from tamblewick.core.tree._structure import TreeStructure
from tamblewick.core.tree.building._state import BuildRun
from tamblewick.core.tree.common import TreeOptimizedFor
from tamblewick.core.tree.presentation import _saved_form
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification

_LEAF_FACTOR_MESSAGE = "leaf_factor must be at least 2"
_MULTI_SIZE_MESSAGE = "Multi coreset size is allowed for classification tasks only"


def adjust_for_cleaning(coreset_cls, sample_params, coreset_params) -> None:
    # Cleaning ranks every selected sample equally; the unified sensitivity of the
    # classification coresets has a solver of its own for it. Both records are the
    # caller's and change in place. Without coreset parameters there is no algorithm
    # to read, so nothing is added.
    # Imported here: the two classes' modules load only for a tree that cleans.
    from tamblewick.core import CoresetDTC
    from tamblewick.core.coreset.logit_sampler import CoresetLG

    sample_params.deterministic_size = 1.0
    if ((coreset_cls == CoresetLG or coreset_cls == CoresetDTC)
        and coreset_params is not None
        and coreset_params.get("algorithm", "") == "unified"):
        coreset_params["solver"] = "cleaning"


def init_tree(tree, coreset_cls, sample_params, chunk_size, coreset_params, data_manager,
              leaf_factor, tree_data, num_cores, model_train_function,
              model_train_function_params, optimized_for, max_memory_gb,
              is_mutable_coreset_size, save_all, is_multitree, build_w_estimation,
              _TW_DEBUG_MODE) -> None:
    """Checks the constructor's arguments and sets up a new, empty tree (or one restored
    from `tree_data`)."""
    CHUNK_SIZE.check_kind("chunk_size", chunk_size)
    check_arg_type("coreset_params", coreset_params, dict, allow_none=True)
    check_arg_type("leaf_factor", leaf_factor, int)
    check_arg_type("num_cores", num_cores, int)
    check_arg_type("model_train_function_params", model_train_function_params, dict,
                   allow_none=True)
    check_arg_type("optimized_for", optimized_for, str)
    check_arg_type("max_memory_gb", max_memory_gb, int, allow_none=True)
    # A fan-out below 2 never lets a level fill up, so the build would grow forever.
    if leaf_factor < 2:
        raise ValueError(_LEAF_FACTOR_MESSAGE)

    if sample_params is None:
        sample_params = (CoresetSampleParamsClassification()
                         if coreset_cls._coreset_type == "classification"
                         else CoresetSampleParams())
    if optimized_for == TreeOptimizedFor.cleaning:
        adjust_for_cleaning(coreset_cls, sample_params, coreset_params)
    coreset_size = sample_params.coreset_size
    if save_all is None:
        save_all = False
    if is_mutable_coreset_size is None:
        is_mutable_coreset_size = not coreset_size
    tree_params = tree.tree_params_cls(
        chunk_size=chunk_size,
        num_cores=num_cores,
        leaf_factor=leaf_factor,
        model_train_function=model_train_function,
        model_train_function_params=model_train_function_params,
        optimized_for=optimized_for,
        max_memory_gb=max_memory_gb,
        is_mutable_coreset_size=is_mutable_coreset_size,
        save_all=save_all,
    )
    tree.settings = TreeSettings(coreset_cls, sample_params, tree_params, coreset_params,
                                 is_multitree, build_w_estimation, _TW_DEBUG_MODE)
    tree.structure = TreeStructure(leaf_factor)
    tree.data_manager = data_manager
    tree._calculated_coreset_size = None
    tree._nodes_cache = {}
    tree.seen_cleaning_samples = np.array([])
    if tree_data:
        load_tree_data(tree, tree_data)
    tree.tree_id = uuid4().hex
    # Whatever deletes this tree's stored rows later spares those other trees read.
    _readers.register(tree)
    # The chunk layer of the latest build run, with what the runs keep between steps.
    tree.build_run = BuildRun()
    # The share of every chunk its leaf keeps for validation; the service sets it.
    tree.chunk_sample_ratio = 0.0
    tree._removed_features = {}
    tree.size = 0
    tree._is_multi_coreset_size = (
        isinstance(sample_params, CoresetSampleParamsClassification)
        and sample_params.class_size is not None
    )
    if not tree.is_classification and tree._is_multi_coreset_size:
        raise ValueError(_MULTI_SIZE_MESSAGE)


def load_tree_data(tree, data: dict) -> None:
    check_arg_type("data", data, dict)
    meta = data["meta"]
    levels_data = data["data"]
    buffer_entry = data.get("buffer_node")
    models = dict(data.get("models", []))
    seen = data.get("seen_cleaning_samples")
    coreset_params = tree.coreset_params or {}

    def to_node(entry: Dict[str, Any]):
        node = Node(**entry)
        node.weights = _saved_form.saved_weights(node.weights, meta["weights_dtype"])
        node.indexes = np.array(node.indexes, dtype=meta["indexes_dtype"])
        if node.build_indexes is not None:
            node.build_indexes = np.array(node.build_indexes, dtype=meta["indexes_dtype"])
        for name in _saved_form.REPRESENTED:
            if getattr(node, name) is not None:
                setattr(node, name, np.asarray(getattr(node, name)))
        if node.represented_indexes is not None:
            node.represented_indexes = node.represented_indexes.astype(meta["indexes_dtype"])
        if isinstance(node.n_represents, (list, tuple)):
            node.n_represents = np.array(node.n_represents)
        if node.sum_orig_weights is None:
            node.sum_orig_weights = node.n_represents
        model_id = entry.get("model_id")
        node.model = models.get(model_id) if model_id is not None else None
        state = entry.get("coreset", {})
        node.coreset = None if state is None else tree.coreset_cls.from_dict(state,
                                                                             **coreset_params)
        node.statistics = _saved_form.statistics_from_plain(entry.get("statistics"))
        return node

    # Keys that passed through JSON are texts; "10" must still follow "9". Nothing is
    # assigned before every level is rebuilt.
    levels = [[to_node(entry) for entry in levels_data[key]]
              for key in sorted(levels_data, key=int)]
    tree.tree = levels
    tree.buffer_node = to_node(buffer_entry) if buffer_entry else None
    tree.seen_cleaning_samples = np.array([] if seen is None else seen,
                                          dtype=meta["indexes_dtype"])
