"""Value helpers of the tree's construction and nodes, and the cleaning set-up."""

from __future__ import annotations

from uuid import uuid4

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.core.tree import _saved_form
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification

# The tree's goal of cleaning, as `TreeOptimizedFor` names it.
CLEANING = "cleaning"
_LEAF_FACTOR_MESSAGE = "leaf_factor must be at least 2"
_MULTI_SIZE_MESSAGE = "Multi coreset size is allowed for classification tasks only"


def _empty_indexes() -> np.ndarray:
    return np.array([], dtype=np.int64)


def _pairs_to_dict(value):
    return dict(value) if isinstance(value, list) else value


def _zeroed(n_rep):
    # Per-class counts keep their classes, in the very mapping the node shares.
    if isinstance(n_rep, dict):
        for key in n_rep:
            n_rep[key] = 0
        return n_rep
    return 0


def _as_int(value):
    # Integers (and None) as given; anything else through the host's conversion, so that
    # "512" reads 512 and 99.9 reads 99.
    if value is None or type(value) is int:
        return value
    return int(value)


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
    check_arg_type("chunk_size", chunk_size, int, allow_none=True)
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

    tree.coreset_cls = coreset_cls
    if sample_params is None:
        sample_params = (CoresetSampleParamsClassification() if tree.is_classification
                         else CoresetSampleParams())
    if optimized_for == CLEANING:
        adjust_for_cleaning(coreset_cls, sample_params, coreset_params)
    coreset_size = sample_params.coreset_size
    if save_all is None:
        save_all = False
    if is_mutable_coreset_size is None:
        is_mutable_coreset_size = not coreset_size
    tree.tree_params = tree.tree_params_cls(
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
    tree.sample_params = sample_params
    tree.coreset_params = coreset_params
    tree.data_manager = data_manager
    tree._calculated_coreset_size = None
    tree.tree = [[]]
    tree.buffer_node = None
    tree._nodes_cache = {}
    tree.seen_cleaning_samples = np.array([])
    if tree_data:
        _saved_form.load_tree_data(tree, tree_data)
    tree.tree_id = uuid4().hex
    tree.is_multitree = is_multitree
    tree.chunk_feed = None
    # The share of every chunk its leaf keeps for validation; the service sets it.
    tree.chunk_sample_ratio = 0.0
    tree._removed_features = {}
    tree.size = 0
    tree.build_w_estimation = build_w_estimation
    tree._TW_DEBUG_MODE = _TW_DEBUG_MODE
    tree._is_multi_coreset_size = (
        isinstance(sample_params, CoresetSampleParamsClassification)
        and sample_params.class_size is not None
    )
    if not tree.is_classification and tree._is_multi_coreset_size:
        raise ValueError(_MULTI_SIZE_MESSAGE)


def clear_node(node) -> None:
    node.build_indexes = _empty_indexes()
    node.indexes = _empty_indexes()
    node.preprocessed_indexes = _empty_indexes()
    node.random_sample_indexes = _empty_indexes()
    node.weights = np.array([], dtype=np.float64)
    node.represented_indexes = node.represented_y = node.represented_w = None
    node.n_represents = _zeroed(node.n_represents)
    node.sum_orig_weights = _zeroed(node.sum_orig_weights)
    if node.class_mass is not None:
        node.class_mass = {label: 0.0 for label in node.class_mass}
    if node.statistics is not None:
        node.statistics["count"] = 0
    # A node made for a chunk without rows has no coreset to clear.
    if node.coreset is not None:
        node.coreset.clear()
    node.dirty = False
