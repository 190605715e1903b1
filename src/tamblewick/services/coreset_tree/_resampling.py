"""The resampling and refinement data of boosted-tree training: node samples drawn in
proportion to the nodes, and a memory-bounded refinement set encoded as the training
coreset is."""

from __future__ import annotations

import math
from typing import Any, List, Union

import numpy as np
import pandas as pd

from tamblewick._argcheck import as_double, check_arg_type, checked_result
from tamblewick.core.arraykit import argisin
from tamblewick.core.coreset.regtree_sampler import fast_1dim_unique
from tamblewick.core.tree import utils as tree_utils
from tamblewick.core.tree.common import nodes_below
from tamblewick.services.common import PreprocessingParams


def _node_at(tree, position):
    """The node at a (level, index) position, levels counted from the top."""
    level, index = position
    return tree.tree[::-1][level][index]


def _nodes_under(tree, positions, level_below) -> list:
    """The nodes on `level_below` (or on a position's own level, when that is deeper)
    under each training position, in order."""
    nodes = []
    for lvl_idx in positions:
        for position in nodes_below(lvl_idx, max(level_below, lvl_idx[0])):
            nodes.append(_node_at(tree, position))
    return nodes


def _leaf_sample(node) -> np.ndarray:
    """The rows kept as a sample of a node's chunk; all the chunk's rows when the build
    kept no sample for it."""
    sample = node.random_sample_indexes
    return np.asarray(node.build_indexes if sample is None else sample)


def _drawable_coreset(node, coreset_params, is_father: bool):
    """The coreset to draw a node's rows from, its positions being positions in the
    node's `preprocessed_indexes`. A leaf that keeps only its selected rows still holds
    the sensitivities of its whole chunk, whose other rows are not stored: it is drawn
    from over its selected rows alone, with its own random source. A father's rows, and
    those selected rows, are a sample already, drawn from as a father's build draws
    (distinct rows), whether or not the tree was saved and loaded since."""
    coreset = node.coreset
    sensitivities = getattr(coreset, "sensitivities", None)
    if not getattr(coreset, "keep_selected_only", False) or sensitivities is None or len(
            sensitivities) == len(node.preprocessed_indexes):
        coreset.draws_from_sample = is_father
        return coreset
    selected = type(coreset).from_dict(coreset.to_dict(to_list=False), dict(coreset_params or {}))
    selected.random_state = coreset.random_state
    selected.draws_from_sample = True
    return selected


def _proportional_sizes(nodes, total) -> List[int]:
    """`total` spread over the nodes by the rows each stands for, each share rounded
    half to even."""
    n_repr_sum = sum((node.n_represents_total for node in nodes), 0)
    return [round(total * (node.n_represents_total / n_repr_sum)) for node in nodes]


def _positions_in(values, keys) -> np.ndarray:
    """The position in `keys` (distinct) of each entry of `values`, all of which occur."""
    keys = np.asarray(keys)
    order = np.argsort(keys, kind="stable")
    return order[np.searchsorted(keys, np.asarray(values), sorter=order)]


def _take_rows(X, positions):
    if isinstance(X, pd.DataFrame):
        return X.iloc[positions]
    return X[positions]


class ResampleMixin:
    """The training data of the resampling rounds of boosted-tree training: every round
    after the first trains on a fresh draw from the node coresets of a level deep
    enough for the fit and shallow enough for all rounds' rows to fit in memory."""

    @staticmethod
    def _n_resampling_rounds() -> int:
        return 10

    def _get_resampling_level(self, n_rounds: int, tree_idx: int, verbose: bool = False) -> int:
        check_arg_type("n_rounds", n_rounds, int)
        check_arg_type("tree_idx", tree_idx, int)
        n_features = self.data_manager.n_features
        n_features_expected = self.data_manager.n_features_expected
        max_in_mem_samples = tree_utils.evaluate_max_batch_size(n_features=n_features_expected)
        tree = self.trees[tree_idx]
        # The depth of the tree asked about, not of whichever tree the front reports.
        tree_leaf_level = tree.get_max_level()
        for level in range(tree_leaf_level):
            nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(level=level)
            # The buffer is left out, so a level is not given up because of it alone.
            sum_build_indexes = np.sum([len(node.build_indexes) for node in nodes])
            n_samples_upper_bound = self._get_level_specific_n_samples_upper_bound(
                tree_idx, level)
            max_sampled_idxs = n_samples_upper_bound * (n_rounds - 1)
            max_tree_level_prefetch_samples = min(max_sampled_idxs, int(sum_build_indexes))
            len_buffer_build_indexes = 0 if buffer is None else len(buffer.build_indexes)
            too_big = max_tree_level_prefetch_samples > max_in_mem_samples
            if verbose:
                print(f"Resampling level calculation: [level {level} of {tree_leaf_level}], "
                      f"n_rounds={n_rounds!r}, n_samples_upper_bound={n_samples_upper_bound!r}, "
                      f"n_features={n_features!r}, n_features_expected={n_features_expected!r}, "
                      f"max_in_mem_samples={max_in_mem_samples!r}, "
                      f"max_sampled_idxs={max_sampled_idxs!r}, "
                      f"sum_build_indexes={sum_build_indexes!r} [buffer EXCLUDED], "
                      f"len_buffer_build_indexes={len_buffer_build_indexes!r} "
                      f"[buffer EXCLUDED], "
                      f"max_tree_level_prefetch_samples={max_tree_level_prefetch_samples!r}"
                      f"=min({max_sampled_idxs}, {sum_build_indexes}), "
                      f"max_tree_level_prefetch_samples > max_in_mem_samples={too_big!r}")
            if too_big:
                if level == 0:
                    raise ValueError("Training data for resampling cannot fit in coreset tree "
                                     f"root level={level!r}")
                if verbose:
                    print(f"Resampling level calculation: returning level {level - 1} "
                          "(tree traversal)")
                return checked_result(level - 1, int)
        if verbose:
            print(f"Resampling level calculation: returning level {tree_leaf_level - 1} "
                  "(default maximum)")
        return checked_result(tree_leaf_level - 1, int)

    def _get_resample_nodes(self, n_rounds: int, tree_idx: int, level: int):
        check_arg_type("n_rounds", n_rounds, int)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        tree = self.trees[tree_idx]
        resampling_level = self._get_resampling_level(tree_idx=tree_idx, n_rounds=n_rounds)
        # Never drawn from above the level the model trains on.
        resampling_level = max(resampling_level, level)
        if "training_nodes_levels_indexes" in self.fit_params:
            nodes = _nodes_under(tree, self.fit_params["training_nodes_levels_indexes"],
                                 resampling_level)
        else:
            nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(
                level=resampling_level)
            nodes = list(nodes)
            if buffer is not None:
                nodes.append(buffer)
        # One round draws as many samples as a coreset of the training level holds.
        n_samples_upper_bound = self._get_level_specific_n_samples_upper_bound(tree_idx, level)
        return nodes, _proportional_sizes(nodes, n_samples_upper_bound)

    def _get_resample_training_data(self, tree_idx: int, n_iter: int, level: int,
                                    model: Any = None, params: dict = None,
                                    preprocessing_info: dict = None,
                                    sparse_threshold: float = 0.01):
        sparse_threshold = as_double(sparse_threshold)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("n_iter", n_iter, int)
        check_arg_type("level", level, int)
        check_arg_type("params", params, dict, allow_none=True)
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        self.__resample_called = True
        nodes, sizes = self._get_resample_nodes(tree_idx=tree_idx, n_rounds=n_iter, level=level)
        kept = [k for k, node in enumerate(nodes) if not node.is_empty()]
        nodes = [nodes[k] for k in kept]
        sizes = [sizes[k] for k in kept]
        # One draw per node gives every round at once.
        tree = self.trees[tree_idx]
        fathers = {id(node) for level in tree.tree[1:] for node in level}
        draws = [_drawable_coreset(node, tree.coreset_params, id(node) in fathers).sample(
                     coreset_size=(n_iter - 1, size), sample_all=self.sample_all)
                 for node, size in zip(nodes, sizes)]
        idx_parts, w_parts, iter_parts = [], [], []
        for i in range(n_iter - 1):
            for node, (positions, weights) in zip(nodes, draws):
                idx_parts.append(np.asarray(node.preprocessed_indexes)[positions[i]])
                w_parts.append(np.asarray(weights[i]))
                iter_parts.append(np.full(len(weights[i]), i, dtype=np.int64))
        idxs_all = np.concatenate(idx_parts)
        weights_all = np.concatenate(w_parts)
        iter_idxs = np.concatenate(iter_parts)

        # Every distinct row is read and encoded once, for all rounds.
        idxs_unique = fast_1dim_unique(idxs_all)
        dataset = self.data_manager.get_by_index(idxs_unique)
        encoded = self._prepare_encoded_data(
            dataset.X, dataset.y, weights=None, model=model, params=params,
            preprocessing_params=PreprocessingParams.from_dict(preprocessing_info),
            sparse_threshold=float(sparse_threshold))
        kept_rows, X_unq, y_unq, _ = encoded["data"]
        idxs_unq = np.asarray(dataset.ind)[kept_rows]
        # Draws of rows that were not read (removed) or that the encoding dropped go.
        present = argisin(idxs_all, idxs_unq, assume_unique=False)
        return {
            "idxs_unq": idxs_unq,
            "X_unq": X_unq,
            "y_unq": y_unq,
            "idxs_all": idxs_all[present],
            "weights_all": weights_all[present],
            "iter_idxs": iter_idxs[present],
        }

    def _get_resample_iteration_data(self, data: dict, iteration: int
                                     ) -> Union[np.ndarray, np.ndarray, np.ndarray]:
        check_arg_type("data", data, dict)
        check_arg_type("iteration", iteration, int)
        X_unq, y_unq, idxs_unq = data["X_unq"], data["y_unq"], data["idxs_unq"]
        idxs_all, weights_all, iter_idxs = data["idxs_all"], data["weights_all"], data["iter_idxs"]
        in_round = iter_idxs == iteration
        positions = _positions_in(idxs_all[in_round], idxs_unq)
        return (_take_rows(X_unq, positions), np.asarray(y_unq)[positions],
                weights_all[in_round])


class RefinementMixin:
    """The refinement set of boosted-tree training with leaf refinement: a memory-bounded
    random sample of input rows, encoded as the training coreset is."""

    @staticmethod
    def _n_refinement_rounds(coreset_size: int, n_instances: int) -> int:
        check_arg_type("coreset_size", coreset_size, int)
        check_arg_type("n_instances", n_instances, int)
        return checked_result(max(10 - math.floor(100 * coreset_size / n_instances), 1), int)

    def _get_refinement_data(self, tree_idx: int, model=None, params: dict = None,
                             preprocessing_info: dict = None, sparse_threshold: float = 0.01):
        sparse_threshold = as_double(sparse_threshold)
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("params", params, dict, allow_none=True)
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        tree = self.trees[tree_idx]
        self.__refine_called = True
        leaf_level = tree.get_max_level()
        if "training_nodes_levels_indexes" in self.fit_params:
            nodes = _nodes_under(tree, self.fit_params["training_nodes_levels_indexes"],
                                 leaf_level)
        else:
            nodes, _, _, buffer = tree.get_all_nodes_at_some_generalised_level(level=leaf_level)
            nodes = list(nodes)
            if buffer is not None:
                nodes.append(buffer)
        samples = [_leaf_sample(node) for node in nodes]
        ref_idxs = np.concatenate(samples)
        max_samples = tree_utils.evaluate_max_batch_size(
            n_features=self.data_manager.n_features_expected)
        if len(ref_idxs) > max_samples:
            sizes = _proportional_sizes(nodes, max_samples)
            # A seeded tree refines on the same rows every time.
            rng = np.random.default_rng((tree.coreset_params or {}).get("random_state"))
            # A share may exceed a node's sample (removed rows, a small buffer): the
            # node then gives all it has.
            ref_idxs = np.concatenate([
                rng.choice(sample, size=min(size, len(sample)), replace=False)
                for sample, size in zip(samples, sizes)])
        dataset = self.data_manager.get_by_index(ref_idxs)
        encoded = self._prepare_encoded_data(
            dataset.X, dataset.y, weights=None, params=params, model=model,
            preprocessing_params=PreprocessingParams.from_dict(preprocessing_info),
            sparse_threshold=sparse_threshold)
        _, X, y, weights = encoded["data"]
        return X, y, weights
