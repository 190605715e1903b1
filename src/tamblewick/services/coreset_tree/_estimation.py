"""Sensitivity estimators built from a coreset tree, and their saved form."""

from __future__ import annotations

import json
import time
from concurrent import futures
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union

import numpy as np
from numpy.random import Generator

from tamblewick._argcheck import REAL, as_double, check_arg_type, checked_result, declared
from tamblewick._parameters import N_JOBS
from tamblewick.common import get_parallel_executor, parallel_section
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from tamblewick.core.estimator._base import SensitivityEstimatorBase, _estimator_path
from tamblewick.core.tree import utils as tree_utils
from tamblewick.core.tree.queries._queries import data_mix_threshold
from tamblewick.data.autoprep import preprocess_data_ohe_matrix
from tamblewick.services._parameter_help import n_jobs_documented
from tamblewick.services.coreset_tree._resampling import _leaf_sample, _positions_in, _take_rows
from tamblewick.services.helpers import JSONEncoderExtra
from tamblewick.utils import colored, localtime, telemetry


def _elapsed(start: float) -> str:
    return str(colored(f"{time.time() - start:.3f} seconds", "yellow"))


def _progress(message: str, start: float = None, *, show: bool = True) -> None:
    """One progress line: the local time, the message and, for a completed part, its
    duration; nothing when `show` is false."""
    if not show:
        return
    line = f"{localtime()}{message}"
    if start is not None:
        line += _elapsed(start)
    print(line)


def _preprocessing_path(file) -> Path:
    """The preprocessing file beside an estimator saved to `file`."""
    return Path(f"{file}_preprocessing").with_suffix(".json")


class EstimationMixin:
    """Sensitivity estimators built from a coreset tree, in three timed parts: the
    estimation coreset of a level, the estimated sensitivities of samples of every leaf,
    and the estimators made from both; and their saved form."""

    _estimator_types: List[str] = []

    def _shows_progress(self) -> bool:
        """Progress lines follow the verbosity of the service's builds: a caller who
        built with verbose=0 asked for silence."""
        return bool(getattr(self.data_manager, "verbose", 1))

    def _get_coreset_for_estimation(self, tree_idx: int, level: int = 0, seq_from=None,
                                    seq_to=None) -> Tuple[CoresetBase, Dict, List, List]:
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("level", level, int)
        data = self._get_tree_coreset(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            with_index=None, inverse_class_weight=None, preprocessing_stage="auto",
            sparse_threshold=0.01, as_df=False, return_preprocessing=True)
        preprocessing = data["preprocessing"]
        manager = self.data_manager
        preprocessing_dict = {
            "missing_values": preprocessing.missing_values_params,
            "ohe_used_categories": manager.expand_encoded_used_categories(
                preprocessing.ohe_used_categories, preprocessing.ohe_cat_features_idxs,
                include_mapping=False),
            "te_used_categories": manager.expand_encoded_used_categories(
                preprocessing.te_used_categories, preprocessing.te_cat_features_idxs,
                include_mapping=False),
        }
        ohe_used_cat_encoded = manager.expand_encoded_used_categories(
            preprocessing.ohe_used_categories, preprocessing.ohe_cat_features_idxs,
            include_mapping=False, keep_encoded=True)["order"]
        te_used_cat_encoded = manager.expand_encoded_used_categories(
            preprocessing.te_used_categories, preprocessing.te_cat_features_idxs,
            include_mapping=False, keep_encoded=True)["order"]
        tree = self._tree_at(tree_idx)
        if self.build_w_estimation:
            if seq_from is None and seq_to is None:
                nodes = tree.get_all_nodes_at_some_generalised_level(level)[0]
            else:
                nodes = self._estimation_seq_nodes(tree, level, seq_from, seq_to)
            coresets = [node.coreset for node in nodes]
            for node_coreset in coresets:
                if not node_coreset.enable_estimation:
                    raise ValueError("Not all selected coresets have enable estimation on. "
                                     "Rebuild the tree with 'enable_estimation' set to True")
            # The receiver merges by its own algorithm: it must be the tree's, so that
            # an algorithm without a union is refused rather than merged as another.
            options = {key: tree.coreset_params[key] for key in ("algorithm", "dtype")
                       if key in (tree.coreset_params or {})}
            coreset = self._coreset_cls(**options)
            coreset.union(list(coresets))
        else:
            X, y, w = data["X"], data["y"], data["w"]
            options = dict(tree.coreset_params)
            # Estimates need the information only a coreset with estimation keeps.
            options["enable_estimation"] = True
            coreset = self._coreset_cls(**options)
            coreset.compute_sensitivities(X=X, y=y, w=w)
        return coreset, preprocessing_dict, ohe_used_cat_encoded, te_used_cat_encoded

    @staticmethod
    def _estimation_seq_nodes(tree, level, seq_from, seq_to) -> list:
        """The nodes that cover the sequence range at `level`, chosen as the tree's own
        coreset query chooses them."""
        due = tree._level_due(level)
        seq_from, seq_to = tree._transform_seq_params(seq_from, seq_to)
        return tree.compute_seq_nodes(due, [seq_from, seq_to], [False, False],
                                      float(data_mix_threshold()))

    def _estimate_leaf_sensitivities(self, tree_idx: int, coreset: CoresetBase,
                                     preprocessing_dict: Dict, ohe_used_cat_encoded,
                                     te_used_cat_encoded, n_jobs: Optional[int] = None
                                     ) -> Tuple[np.ndarray, np.ndarray]:
        check_arg_type("tree_idx", tree_idx, int)
        check_arg_type("preprocessing_dict", preprocessing_dict, dict)
        N_JOBS.check_kind("n_jobs", n_jobs)
        if len(te_used_cat_encoded) > 0:
            raise NotImplementedError("TE/MIXED encoding support not implemented for estimation")
        tree = self.trees[tree_idx]
        leaf_nodes = list(tree.tree[0])
        if tree.buffer_node is not None:
            leaf_nodes.append(tree.buffer_node)
        async_tasks, executor = get_parallel_executor(n_jobs=n_jobs)
        all_sens = [] if executor is None else None
        all_y = []
        dtype = tree.coreset_params["dtype"]
        order = preprocessing_dict["ohe_used_categories"]["order"]
        n_features_ohe = (self.data_manager.n_features - len(order)
                          + sum(len(values) for values in order.values()))
        missing_values = preprocessing_dict["missing_values"]
        removed_columns = missing_values.get("removed_features", [])
        n_nodes = len(leaf_nodes)
        show = self._shows_progress()

        def _est_sens(X: np.ndarray, y: np.ndarray, node_idx: int, node_time: float,
                      b_idx: int = 1, num_b: int = 1) -> np.ndarray:
            node_time = as_double(node_time)
            check_arg_type("node_idx", node_idx, int)
            check_arg_type("b_idx", b_idx, int)
            check_arg_type("num_b", num_b, int)
            s = coreset.sensitivity(X, y, estimate=True)
            if b_idx == num_b and show:
                print(f"{localtime()} Completed node {node_idx} / {n_nodes} in "
                      f"{_elapsed(node_time)}")
            return s

        def _encoded(X) -> np.ndarray:
            # In the engine (the frame path only for rows it cannot take).
            X = preprocess_data_ohe_matrix(
                X, ohe_used_categories=ohe_used_cat_encoded,
                te_used_categories=te_used_cat_encoded,
                missing_values=missing_values["features"],
                removed_columns=list(removed_columns), dtype=dtype)
            assert X.shape[1] == n_features_ohe
            return X

        def _encode_and_estimate(X, y, **keywords) -> np.ndarray:
            return _est_sens(_encoded(X), y, **keywords)

        def _preprocess_and_estimate(X, y, node_idx: int, node_time: float, b_idx: int = 1,
                                     num_b: int = 1):
            node_time = as_double(node_time)
            check_arg_type("node_idx", node_idx, int)
            check_arg_type("b_idx", b_idx, int)
            check_arg_type("num_b", num_b, int)
            all_y.append(np.asarray(y))
            keywords = dict(y=y, node_time=node_time, node_idx=node_idx, b_idx=b_idx,
                            num_b=num_b)
            if executor is not None:
                # Encoded by the task, beside its estimate: the caller's thread only
                # reads, and keeps the workers busy instead of encoding for them.
                task = executor.submit(_encode_and_estimate, X, **keywords)
                async_tasks.append(task)
                if num_b > 1:
                    # A cut node's batch is as large as the free memory: the next one is
                    # read only once this one is done with.
                    futures.wait([task])
            else:
                all_sens.append(_est_sens(_encoded(X), **keywords))

        # The executor's tasks run under the process's thread policy (their share of
        # engine threads, BLAS on one thread); serial work keeps the caller's limits.
        with parallel_section(executor):
            for node_idx, node in enumerate(leaf_nodes, start=1):
                if show:
                    print(f"Starting node {node_idx} / {n_nodes}")
                is_buffer = node is tree.buffer_node
                node_idxs = np.asarray(node.build_indexes) if is_buffer else _leaf_sample(node)
                available_n_rows = tree_utils.evaluate_max_batch_size(
                    n_features=n_features_ohe, available=True, dtype=dtype)
                if len(node_idxs) < available_n_rows:
                    node_time = time.time()
                    if self.save_all:
                        stored = tree._get_by_nodes(nodes=[node])
                        stored_ind = np.asarray(stored.ind)
                        if np.array_equal(node_idxs, stored_ind):
                            # The sample is every stored row, in order: no lookup.
                            X, y = stored.X, np.asarray(stored.y)
                        else:
                            # Rows are found by their index: removed rows are not
                            # stored, and indexes need not be consecutive.
                            wanted = node_idxs[np.isin(node_idxs, stored_ind)]
                            rows = _positions_in(wanted, stored_ind)
                            X, y = _take_rows(stored.X, rows), np.asarray(stored.y)[rows]
                    else:
                        dataset = tree._get_by_index(node_idxs)
                        X, y = dataset.X, dataset.y
                    _preprocess_and_estimate(X, y, node_idx, node_time)
                    continue
                running_tasks = [t for t in (async_tasks or []) if t.running()]
                while running_tasks:
                    done = next(futures.as_completed(running_tasks))
                    if done.exception() is not None:
                        done.result()
                    running_tasks = [t for t in async_tasks if t.running()]
                node_time = time.time()
                idxs_split = np.array_split(node_idxs, len(node_idxs) // available_n_rows + 1)
                for bi, idxs in enumerate(idxs_split, start=1):
                    dataset = tree._get_by_index(idxs)
                    _preprocess_and_estimate(dataset.X, dataset.y, node_idx, node_time,
                                             b_idx=bi, num_b=len(idxs_split))
            if executor is not None and async_tasks is not None:
                futures.wait(async_tasks, return_when=futures.FIRST_EXCEPTION)
                failed_tasks = [t for t in async_tasks if t.exception() is not None]
                if failed_tasks:
                    raise failed_tasks[0].exception()
                sensitivities = np.concatenate([t.result() for t in async_tasks])
            else:
                sensitivities = np.concatenate(all_sens)
        return sensitivities, np.concatenate(all_y)

    def _get_estimator_cls(self, tree_idx):
        algorithm = self.trees[tree_idx].coreset_params["algorithm"]
        if algorithm not in self._estimator_types:
            raise ValueError(f"estimator type must be one of {self._estimator_types}, "
                             f"found {algorithm}")
        if algorithm == "unified":
            return SensitivityEstimatorUnified
        if algorithm in ("lightweight", "lightweight_per_feature"):
            return SensitivityEstimatorLightweight
        raise ValueError(f"No estimator class for the coreset algorithm {algorithm}")

    def _create_estimator(self, tree_idx: int, estimator_params: Union[Dict, List[Dict]],
                          coreset: CoresetBase, sensitivities: np.ndarray, y: np.ndarray
                          ) -> Union[SensitivityEstimatorBase, List[SensitivityEstimatorBase]]:
        check_arg_type("tree_idx", tree_idx, int)
        single = isinstance(estimator_params, dict)
        if single:
            estimator_params = [estimator_params]
        estimators = []
        for entry in estimator_params:
            estimator_cls = self._get_estimator_cls(tree_idx)
            if estimator_cls is SensitivityEstimatorLightweight:
                # The lightweight estimator ignores targets and warns when given any.
                targets = None
            else:
                targets = y
            estimators.append(estimator_cls.from_coreset(
                coreset=coreset, sensitivities=sensitivities, y=targets, **entry))
        return estimators[0] if single else estimators

    @telemetry
    @declared({"estimators_params": (list,), "tree_idx": (int,), "level": (int,),
               "n_jobs": N_JOBS})
    @n_jobs_documented("jobs of the leaf estimation")
    def get_estimators(
        self,
        estimators_params: List[Dict],
        tree_idx: int = 0,
        level: int = 0,
        seq_from=None,
        seq_to=None,
        return_preprocessing: bool = False,
        n_jobs: Optional[int] = None,
    ) -> Union[List[SensitivityEstimatorBase], Tuple[List[SensitivityEstimatorBase], Dict]]:
        """Sensitivity estimators of new rows, one per entry of `estimators_params`, all
        built from one estimation coreset of the tree and one pass over its leaves.

        Parameters:
            estimators_params: one dictionary per estimator of the keywords of
                `get_estimator` from `percent` on (absent keys take their defaults).
            tree_idx: index of the tree.
            level: tree level of the estimation coreset, 0 the top.
            seq_from, seq_to: the sequence range of the estimation coreset.
            return_preprocessing: also return the preprocessing parameters that new rows
                must be encoded with.
            {n_jobs}

        Returns:
            The estimators, in the order of the entries, and with `return_preprocessing`
            the preprocessing parameters.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: no tree built yet, a coreset algorithm without estimators, or
                a tree not built for estimation.
        """
        show = self._shows_progress()
        _progress(" Estimator build started", show=show)
        _progress(" Estimator build part 1/3 started", show=show)
        start = time.time()
        coreset, preprocessing_dict, ohe_used_cat_encoded, te_used_cat_encoded = (
            self._get_coreset_for_estimation(tree_idx=tree_idx, level=level,
                                             seq_from=seq_from, seq_to=seq_to))
        _progress(" Estimator build part 1/3 completed in ", start, show=show)
        _progress(" Estimator build part 2/3 started", show=show)
        start = time.time()
        sensitivities, y = self._estimate_leaf_sensitivities(
            tree_idx=tree_idx, coreset=coreset, preprocessing_dict=preprocessing_dict,
            ohe_used_cat_encoded=ohe_used_cat_encoded,
            te_used_cat_encoded=te_used_cat_encoded, n_jobs=n_jobs)
        _progress(" Estimator build part 2/3 completed in ", start, show=show)
        _progress(" Estimator build part 3/3 started", show=show)
        start = time.time()
        estimators = self._create_estimator(tree_idx, estimators_params, coreset,
                                            sensitivities, y)
        _progress(" Estimator build part 3/3 completed in ", start, show=show)
        assert isinstance(estimators, list)
        if return_preprocessing:
            # The leaves were encoded from stored codes; the caller encodes user values.
            missing = self.data_manager.decode_missing_values(
                preprocessing_dict["missing_values"])
            return estimators, {**preprocessing_dict, "missing_values": missing}
        return estimators

    @telemetry
    @declared({"percent_step": (REAL,), "adjustment_strength": (REAL,), "tree_idx": (int,),
               "level": (int,), "percent_n_steps": (int,),
               "sliding_window_size": (int, None), "adjust_threshold": (int,),
               "n_jobs": N_JOBS})
    @n_jobs_documented("jobs of the leaf estimation")
    def get_estimator(
        self,
        tree_idx: int = 0,
        level: int = 0,
        seq_from=None,
        seq_to=None,
        percent: Union[float, dict] = 1,
        percent_step: float = 0.1,
        percent_n_steps: int = 5,
        sliding_window_size: Optional[int] = None,
        auto_adjust: bool = True,
        adjust_threshold: int = 1000000,
        adjustment_strength: float = 0.1,
        random_state: Optional[Union[int, Generator]] = None,
        return_preprocessing: bool = False,
        n_jobs: Optional[int] = None,
    ) -> Union[SensitivityEstimatorBase, Tuple[SensitivityEstimatorBase, Dict]]:
        """A sensitivity estimator of new rows, built from the tree.

        Parameters:
            tree_idx: index of the tree.
            level: tree level of the estimation coreset, 0 the top.
            seq_from, seq_to: the sequence range of the estimation coreset.
            percent: the share of rows to sample, or a share per class.
            percent_step, percent_n_steps: the steps of the sampling tables around
                `percent`.
            sliding_window_size: rows over which the sampling ratio is adjusted; None
                for no window.
            auto_adjust: adjust the sampling ratio to the rows seen.
            adjust_threshold: rows seen before the ratio is adjusted.
            adjustment_strength: how strongly the ratio is adjusted.
            random_state: seed or generator of the sampling.
            return_preprocessing: also return the preprocessing parameters that new rows
                must be encoded with.
            {n_jobs}

        Returns:
            The estimator, and with `return_preprocessing` the preprocessing parameters.

        Raises:
            TypeError, ValueError: as in `get_estimators`.
        """
        entry = {
            "percent": percent,
            "percent_step": percent_step,
            "percent_n_steps": percent_n_steps,
            "sliding_window_size": sliding_window_size,
            "auto_adjust": auto_adjust,
            "adjust_threshold": adjust_threshold,
            "adjustment_strength": adjustment_strength,
            "random_state": random_state,
        }
        estimators, preprocessing_dict = self.get_estimators(
            [entry], tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            n_jobs=n_jobs, return_preprocessing=True)
        assert len(estimators) == 1
        assert isinstance(preprocessing_dict, dict)
        if return_preprocessing:
            return estimators[0], preprocessing_dict
        return estimators[0]

    @telemetry
    @declared({"n_jobs": N_JOBS})
    @n_jobs_documented("jobs of the leaf estimation")
    def save_estimator(self, file, as_json: bool = False, return_filepaths: bool = False,
                       n_jobs: Optional[int] = None, **estimator_params):
        """Build an estimator (see `get_estimator`, whose keywords are accepted) and save
        it to `file`, with its preprocessing parameters in a JSON file beside it: the
        path of `file` with "_preprocessing" appended and the suffix ".json".

        Parameters:
            file: where the estimator is saved.
            as_json: the estimator as plain rather than compressed JSON.
            return_filepaths: also return the two file paths.
            {n_jobs}

        Returns:
            The estimator and its preprocessing parameters, and with `return_filepaths`
            the estimator file and the preprocessing file.

        Raises:
            TypeError, ValueError: as in `get_estimators`; ValueError also when both
                files would be the same.
        """
        estimator_params.pop("return_preprocessing", None)
        estimator_params["tree_idx"] = estimator_params.get("tree_idx", 0)
        self.__last_saved_estimator_tree_idx = estimator_params["tree_idx"]
        estimator, preprocessing_dict = self.get_estimator(
            return_preprocessing=True, n_jobs=n_jobs, **estimator_params)
        show = self._shows_progress()
        if show:
            print("Saving estimator and preprocessing parameters...")
        # Encoded first, so that values JSON cannot hold fail before any file exists.
        text = json.dumps(preprocessing_dict, cls=JSONEncoderExtra)
        preprocessing_file = _preprocessing_path(file)
        est_path = _estimator_path(file) + ("" if as_json else ".gz")
        if Path(est_path).resolve() == preprocessing_file.resolve():
            raise ValueError(f"The estimator and its preprocessing parameters would both be "
                             f"written to {preprocessing_file}; choose another file name")
        _, est_file = estimator.save(file, as_json=as_json, return_filepath=True)
        with open(preprocessing_file, "w") as f:
            f.write(text)
        if show:
            print("Saved")
        if return_filepaths:
            return estimator, preprocessing_dict, est_file, preprocessing_file
        return estimator, preprocessing_dict

    @telemetry
    @declared({"tree_idx": (int, None)})
    def load_estimator(self, file, preprocessing_file, tree_idx: int = None
                       ) -> Tuple[SensitivityEstimatorBase, Dict]:
        """An estimator saved with `save_estimator` and its preprocessing parameters.

        Parameters:
            file: the estimator file.
            preprocessing_file: the preprocessing file saved beside it.
            tree_idx: the tree whose coreset algorithm chooses the estimator class; None
                is the tree of the latest `save_estimator` of this service.

        Returns:
            The estimator and the preprocessing parameters.

        Raises:
            TypeError: `tree_idx` not an int.
            AttributeError: `tree_idx` None on a service that has saved no estimator in
                this session.
        """
        if tree_idx is None:
            try:
                saved_tree_idx = self.__last_saved_estimator_tree_idx
            except AttributeError:
                raise AttributeError(
                    "load_estimator needs `tree_idx`: this service has saved no estimator "
                    "in this session, so it cannot tell which tree's estimator the file "
                    "holds. Pass the tree_idx the estimator was saved from (0 for the "
                    "first tree).") from None
            tree_idx = checked_result(saved_tree_idx, int)
        estimator = self._get_estimator_cls(tree_idx).load(file)
        with open(preprocessing_file) as f:
            preprocessing_dict = json.load(f)
        # JSON keys are text: the feature indexes come back as integers, in their order.
        for outer, inner in (("missing_values", "features"), ("ohe_used_categories", "order"),
                             ("te_used_categories", "order")):
            mapping = preprocessing_dict[outer][inner]
            for key in list(mapping):
                mapping[int(key)] = mapping.pop(key)
        return estimator, preprocessing_dict
