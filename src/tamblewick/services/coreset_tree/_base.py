"""The front class of every tree service: it owns the coreset trees (one per data-tuning
combination), makes and feeds them, and holds every operation on them: builds and
insights, coreset queries, updates and presentation, training, save and load. The work
of the longer operations is done by plain functions of the state they read, one module
per topic (`_tree_building`, `_tree_queries`, `_tree_updates`, `_training`,
`_validation`, `_tree_store`); the help texts of the operations are in `_front_help`."""

from __future__ import annotations

import contextlib
import copy as copy_module
import itertools
import os
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator

from tamblewick._argcheck import declared
from tamblewick._parameters import CHUNK_SAMPLE_RATIO, CHUNK_SIZE, CORESET_SIZE, N_JOBS, VERBOSE
from tamblewick.common import resolve_n_jobs
from tamblewick.core.tree._help import filled_help
from tamblewick.core.tree.building._build_driver import build_together
from tamblewick.core.tree.common import TreeOptimizedFor
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.data import DataParams
from tamblewick.data._manager_intake import user_labels
from tamblewick.services._service_foundation import CoresetServiceBase, DataManagerT
from tamblewick.services.common import CoresetParams, DataTuningParams, PreprocessingParams
from tamblewick.services.coreset_tree import (
    _encoding,
    _tree_building,
    _tree_queries,
    _tree_store,
    _tree_updates,
    _validation,
)
from tamblewick.services.coreset_tree import _front_help as _help
from tamblewick.services.coreset_tree._default_model import checked_model_cls
from tamblewick.services.coreset_tree._front_help import documented
from tamblewick.services.coreset_tree._prediction import ModelPrediction
from tamblewick.services.coreset_tree._target_checks import checked_targets
from tamblewick.services.coreset_tree._training import (
    FIT_CHECKS,
    GRID_CHECKS,
    HOLDOUT_CHECKS,
    VALIDATION_CHECKS,
    training_positions,
    trains_on_the_tree,
)
from tamblewick.services.coreset_tree._tree_queries import CORESET_CHECKS
from tamblewick.services.helpers import resolve_model_class
from tamblewick.utils import telemetry, user_warning

# The checks of the build family, one table per road: the data arguments, `seq`, `copy`
# and `reader_f` are handed on as given.
_BUILD_CHECKS = {"n_jobs": N_JOBS, "verbose": VERBOSE}
_FILE_CHECKS = {"reader_kwargs": (dict, None), "reader_chunk_size_param_name": (str, None),
                "local_copy_dir": (str, None), **_BUILD_CHECKS}
_DATABRICKS_CHECKS = {"catalog": (str, None), "schema": (str, None),
                      "http_path": (str, None), **_BUILD_CHECKS}

# A tree for cleaning keeps the rows chosen for a look, each with weight 1: a model fitted
# on them answers for those rows, not for the data. The fit still trains, as asked.
_CLEANING_TREE_FIT = (
    "fit trains on a coreset tree built with optimized_for=\"cleaning\": its samples are "
    "chosen for data cleaning and each has weight 1, so they are no weighted sample of "
    "the data and the model answers for those rows only. To train a model, build the "
    "service with optimized_for=\"training\"")


def calc_blas_limits(n_jobs=None) -> int:
    """os.cpu_count() (1 when unknown) divided, rounded down, by the number of workers
    that `n_jobs` asks for (`resolve_n_jobs`: None or -1 the process's engine thread
    count, a larger count cut to it), and at least 1: the BLAS threads left to each of
    those workers. It only counts and sets no limit; an `n_jobs` that the rule refuses
    raises its ValueError."""
    cpu = os.cpu_count() or 1
    return max(1, cpu // resolve_n_jobs(n_jobs))


# The service constructors check the kinds of their arguments; the front, which also
# takes a chunk size per goal and any real share, checks the values.
_FRONT_CHECKS = {"chunk_size": CHUNK_SIZE.with_changes(kinds=()),
                 "chunk_sample_ratio": CHUNK_SAMPLE_RATIO.with_changes(kinds=(), options=(None,))}


class CoresetTreeService(ModelPrediction, CoresetServiceBase):
    """Front class of the tree services: a tree of coresets per data-tuning combination."""

    user_set_model = False

    @declared(_FRONT_CHECKS)
    def __init__(
        self, *, data_manager: DataManagerT = None, data_params: Union[DataParams, dict] = None,
        n_instances: int = None, max_memory_gb: int = None, n_classes: int = None,
        optimized_for: Union[str, list] = TreeOptimizedFor.training,
        chunk_size: Union[int, dict] = None, chunk_by=None,
        data_tuning_params: Union[DataTuningParams, dict] = None,
        coreset_params: Union[CoresetParams, dict] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None, node_train_function=None,
        node_train_function_params: dict = None, node_metadata_func=None,
        chunk_sample_ratio: float = None, model_cls: Any = None,
    ):
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        # Refused here rather than once the first chunk reaches its leaf.
        sizes = data_tuning_params.coreset_size
        for size in sizes if isinstance(sizes, list) else [sizes]:
            CORESET_SIZE.check_value("coreset_size", size)
        goals = _tree_building.goal_records(coreset_params, self.coreset_params_cls)
        super().__init__(
            data_manager=data_manager, data_params=data_params,
            data_tuning_params=data_tuning_params, coreset_params=goals["training"],
            working_directory=working_directory, cache_dir=cache_dir, chunk_by=chunk_by)
        self.coreset_params = goals
        self.params["coreset_params"] = goals
        self.params.update(
            n_instances=n_instances, max_memory_gb=max_memory_gb, n_classes=n_classes,
            optimized_for=optimized_for, chunk_size=chunk_size,
            node_train_function_params=node_train_function_params,
            chunk_sample_ratio=chunk_sample_ratio)
        if model_cls is not None:
            self.model_cls = checked_model_cls(model_cls)
        self.optimized_for = _tree_building.one_goal(optimized_for)
        self.chunk_size = chunk_size
        self.max_memory_gb = max_memory_gb
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.chunk_sample_ratio = 0.0 if chunk_sample_ratio is None else float(chunk_sample_ratio)
        self.save_all = False
        self.data_manager.node_metadata_func = node_metadata_func
        self.data_manager.n_instances = n_instances
        self.data_manager.n_classes = n_classes
        self.trees = []
        self.fit_params = {}
        self.preprocessing_info = None

    def _encoder_random_state(self) -> Optional[int]:
        """The seed of the encodings fitted on coresets (for a fit, a coreset query):
        the training coresets' seed, as the trees' own preprocessing takes theirs."""
        return getattr((self.coreset_params or {}).get("training"), "random_state", None)

    @property
    def sample_all(self):
        """The classes all of whose samples are kept, as the data-tuning parameters say
        (None when there are none)."""
        # Read from the data-tuning record, so that the saved constructor keywords hold
        # nothing the constructor does not take.
        return getattr(self.params["data_tuning_params"], "sample_all", None)

    @property
    def tree(self) -> Optional[CoresetTree]:
        """The first coreset tree (that of data-tuning combination 0), or None before
        a build."""
        return self.trees[0] if self.trees else None

    def _tree_settings(self) -> dict:
        """What every tree of the service is made with, for a build and for a load."""
        return dict(coreset_cls=self.coreset_cls, coreset_params=self.coreset_params,
                    data_manager=self.data_manager, max_memory_gb=self.max_memory_gb,
                    save_all=self.save_all, chunk_sample_ratio=self.chunk_sample_ratio)

    # --- builds -----------------------------------------------------------------------
    # Each build checks the call, then hands the data to the service foundation's
    # intake roads, which feed the trees through `_build_internal`.

    @telemetry
    @declared(_BUILD_CHECKS)
    @documented(_help.BUILD)
    def build(
        self, X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        sample_weight: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        indices: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        props: Union[Iterable[Any], Iterable[Iterable[Any]]] = None, *, seq: Any = None,
        copy: bool = False, n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_rows(X, y, sample_weight, indices, props, seq=seq, copy=copy,
                                n_jobs=n_jobs, verbose=verbose, partial=False)

    @telemetry
    @declared(_BUILD_CHECKS)
    @documented(_help.PARTIAL_BUILD)
    def partial_build(
        self, X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        sample_weight: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        indices: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
        props: Union[Iterable[Any], Iterable[Iterable[Any]]] = None, *, seq: Any = None,
        copy: bool = False, n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_rows(X, y, sample_weight, indices, props, seq=seq, copy=copy,
                                n_jobs=n_jobs, verbose=verbose, partial=True)

    def _check_first_build(self, partial: bool) -> bool:
        if not partial and self.trees:
            raise ValueError(_tree_building.BUILD_ONCE_MESSAGE)
        return partial and bool(self.trees)

    def _build_rows(self, X, y, sample_weight, indices, props, *, seq, copy, n_jobs,
                    verbose, partial):
        partial = self._check_first_build(partial)
        if isinstance(y, (pd.Series, pd.Categorical)):
            # A pandas target of one dataset is taken as the array of its labels.
            y = user_labels(y)
        with _tree_building.rows_of_the_call(getattr(self, "data_manager", None), X):
            self._build(self._convert_build_params(X, y, indices, sample_weight, props),
                        copy=copy, sequence=seq, n_jobs=n_jobs, verbose=verbose,
                        partial=partial)
        return self

    @telemetry
    @declared(_BUILD_CHECKS)
    @documented(_help.BUILD_FROM_DF)
    def build_from_df(
        self, datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[Union[pd.DataFrame, pd.Series]], pd.DataFrame, pd.Series] = None,  # noqa: E501
        *, seq: Any = None, copy: bool = False, n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_frames(datasets, target_datasets, seq=seq, copy=copy,
                                  n_jobs=n_jobs, verbose=verbose, partial=False)

    @telemetry
    @declared(_BUILD_CHECKS)
    @documented(_help.PARTIAL_BUILD_FROM_DF)
    def partial_build_from_df(
        self, datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[pd.DataFrame], pd.DataFrame] = None, *, seq: Any = None,
        copy: bool = False, n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_frames(datasets, target_datasets, seq=seq, copy=copy,
                                  n_jobs=n_jobs, verbose=verbose, partial=True)

    def _build_frames(self, datasets, target_datasets, *, seq, copy, n_jobs, verbose,
                      partial):
        partial = self._check_first_build(partial)
        with _tree_building.rows_of_the_call(getattr(self, "data_manager", None), datasets):
            self._build_from_df(datasets, target_datasets, copy=copy, seq=seq,
                                n_jobs=n_jobs, verbose=verbose, partial=partial)
        return self

    @telemetry
    @declared(_FILE_CHECKS)
    @documented(_help.BUILD_FROM_FILE)
    def build_from_file(
        self, file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        target_file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]] = None,
        *, reader_f: Callable = pd.read_csv, reader_kwargs: dict = None,
        reader_chunk_size_param_name: str = None, local_copy_dir: str = None, seq: Any = None,
        n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_files(file_path, target_file_path, reader_f=reader_f,
                                 reader_kwargs=reader_kwargs,
                                 reader_chunk_size_param_name=reader_chunk_size_param_name,
                                 local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs,
                                 verbose=verbose, partial=False)

    @telemetry
    @declared(_FILE_CHECKS)
    @documented(_help.PARTIAL_BUILD_FROM_FILE)
    def partial_build_from_file(
        self, file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        target_file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]] = None,
        *, reader_f: Callable = pd.read_csv, reader_kwargs: dict = None,
        reader_chunk_size_param_name: str = None, local_copy_dir: str = None, seq: Any = None,
        n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_files(file_path, target_file_path, reader_f=reader_f,
                                 reader_kwargs=reader_kwargs,
                                 reader_chunk_size_param_name=reader_chunk_size_param_name,
                                 local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs,
                                 verbose=verbose, partial=True)

    def _build_files(self, file_path, target_file_path, *, reader_chunk_size_param_name,
                     partial, **options):
        resolve_n_jobs(options.get("n_jobs"))
        partial = self._check_first_build(partial)
        if reader_chunk_size_param_name is not None:
            options["reader_chunk_size_param_name"] = reader_chunk_size_param_name
        with _tree_building.rows_of_the_call(getattr(self, "data_manager", None), None):
            self._build_from_file(file_path, target_file_path, partial=partial, **options)
        return self

    @telemetry
    @declared(_DATABRICKS_CHECKS)
    @documented(_help.BUILD_FROM_DATABRICKS)
    def build_from_databricks(
        self, query: Union[str, List[str]], target_query: Union[str, List[str]] = None, *,
        catalog: str = None, schema: str = None, http_path: str = None, seq: Any = None,
        local_copy_dir: Path = None, n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_queries(query, target_query, catalog=catalog, schema=schema,
                                   http_path=http_path, seq=seq, local_copy_dir=local_copy_dir,
                                   n_jobs=n_jobs, verbose=verbose, partial=False)

    @telemetry
    @declared(_DATABRICKS_CHECKS)
    @documented(_help.PARTIAL_BUILD_FROM_DATABRICKS)
    def partial_build_from_databricks(
        self, query: Union[str, List[str]], target_query: Union[str, List[str]] = None, *,
        catalog: str = None, schema: str = None, http_path: str = None, seq: Any = None,
        local_copy_dir: Path = None, n_jobs: int = None, verbose: int = 1,
    ) -> CoresetTreeService:
        return self._build_queries(query, target_query, catalog=catalog, schema=schema,
                                   http_path=http_path, seq=seq, local_copy_dir=local_copy_dir,
                                   n_jobs=n_jobs, verbose=verbose, partial=True)

    def _build_queries(self, query, target_query, *, partial, **options):
        resolve_n_jobs(options.get("n_jobs"))
        partial = self._check_first_build(partial)
        with _tree_building.rows_of_the_call(getattr(self, "data_manager", None), None):
            self._build_from_databricks(query, target_query, partial=partial, **options)
        return self

    def _build_internal(self, datasets, partial: bool = False, n_jobs=None, verbose=None,
                        **build_params):
        if getattr(self, "_insight_counts", None) is not None:
            _tree_building.count_for_insights(self._insight_counts, datasets,
                                              self.is_classification)
            return
        # The jobs travel with this build's call: a later call without n_jobs, or a
        # build in another thread, does not inherit them.
        self._build_trees(datasets, partial, verbose, n_jobs=resolve_n_jobs(n_jobs),
                          **build_params)

    def _build_trees(self, datasets, partial: bool, verbose, n_jobs: int, **build_params):
        manager = self.data_manager
        if verbose is not None:
            manager.verbose = verbose
        chunk_by = build_params.get("chunk_by", self.chunk_by)
        sizes = self.chunk_size.values() if isinstance(self.chunk_size, dict) \
            else [self.chunk_size]
        known = [size for size in sizes if isinstance(size, int) and size > 0]
        manager.chunk_rows = max(known) if known and not chunk_by else None
        untargeted = [0]
        datasets = iter(datasets)
        if self.is_supervised:
            datasets = _tree_building.counting_missing_targets(checked_targets(
                datasets, is_classification=self.is_classification,
                target_col=manager.target_col, service=type(self).__name__), untargeted)
        # The first dataset is drawn before any tree changes, so input that fails at once
        # leaves the trees as they were.
        stream = itertools.chain([next(datasets)], datasets)
        extending = partial and bool(self.trees)
        trees = self.trees if extending else _tree_building.first_build_trees(
            self._tree_settings(), goals=self.optimized_for, chunk_size=self.chunk_size,
            chunk_by=chunk_by, data_tuning_params=self.params["data_tuning_params"],
            node_train_function=self.node_train_function,
            node_train_function_params=self.node_train_function_params,
            build_w_estimation=getattr(self, "build_w_estimation", False))
        # Each tree feeds its buffer's rows in again ahead of the new ones; a failure in
        # any tree leaves every tree and the stored rows as they were.
        build_together(trees, _tree_building.tree_streams(stream, len(trees)),
                       partial=extending, n_jobs=n_jobs)
        manager.commit()
        self.trees = trees
        if untargeted[0]:
            # Each chunk leaves such rows out on its own; the caller hears it once.
            user_warning(f"{untargeted[0]} rows have no target (a missing or infinite "
                         "value) and were left out of the build")

    # --- insights ---------------------------------------------------------------------

    @telemetry
    @documented(_help.BUILD_INSIGHTS)
    def build_insights(
        self, X: Union[Iterable, Iterable[Iterable]],
        y: Union[Iterable[Any], Iterable[Iterable[Any]]] = None,
    ) -> Dict:
        return self._insights(lambda probe: probe._build(
            probe._convert_build_params(X, y, None), partial=False))

    @telemetry
    @documented(_help.BUILD_FROM_DF_INSIGHTS)
    def build_from_df_insights(
        self, datasets: Union[Iterator[pd.DataFrame], pd.DataFrame],
        target_datasets: Union[Iterator[pd.DataFrame], pd.DataFrame] = None,
    ) -> Dict:
        return self._insights(lambda probe: probe._build_from_df(
            datasets, target_datasets, partial=False))

    @telemetry
    @documented(_help.BUILD_FROM_FILE_INSIGHTS)
    def build_from_file_insights(
        self, file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        target_file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]] = None,
        reader_f=pd.read_csv, reader_kwargs=None, reader_chunk_size_param_name=None,
    ) -> Dict:
        return self._file_insights(file_path, target_file_path, reader_f, reader_kwargs,
                                   reader_chunk_size_param_name)

    def _file_insights(self, paths, target_paths, reader_f, reader_kwargs,
                       reader_chunk_size_param_name) -> dict:
        extra = {}
        if reader_chunk_size_param_name is not None:
            extra["reader_chunk_size_param_name"] = reader_chunk_size_param_name
        return self._insights(lambda probe: probe._build_from_file(
            paths, target_paths, reader_f=reader_f, reader_kwargs=reader_kwargs,
            partial=False, **extra))

    def _insights(self, road) -> dict:
        """What a build of the data would find and choose, read by a service of the same
        parameters that builds nothing, so this service and its data stay untouched."""
        settings = dict(
            data_params=copy_module.deepcopy(self.data_manager.data_params),
            n_instances=self.params["n_instances"], max_memory_gb=self.max_memory_gb,
            n_classes=self.params["n_classes"], optimized_for=self.optimized_for,
            chunk_size=self.chunk_size, chunk_by=self.chunk_by,
            data_tuning_params=copy_module.deepcopy(self.params["data_tuning_params"]),
            coreset_params=copy_module.deepcopy(self.coreset_params),
            working_directory=self.working_directory)
        return _tree_building.probed_insights(type(self), settings, road)

    def _chunk_insights(self) -> dict:
        chunk_size = self.chunk_size.get(self.optimized_for[0]) if isinstance(
            self.chunk_size, dict) else self.chunk_size
        return _tree_building.chunk_insights(
            self._insight_counts, data_tuning_params=self.params["data_tuning_params"],
            chunk_size=chunk_size, n_instances=self.params["n_instances"],
            n_classes=self.params["n_classes"], max_memory_gb=self.max_memory_gb)

    # --- coreset queries --------------------------------------------------------------

    def _requires_tree(self) -> None:
        _tree_queries.require_a_tree(self.trees)

    def _tree_at(self, tree_idx: int) -> CoresetTree:
        """The tree of `tree_idx`; a negative index is refused rather than counted from
        the end, so that -1 never stands for the last tree."""
        return _tree_queries.tree_at(self.trees, tree_idx)

    def _get_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                              inverse_class_weight=None, purpose=None, **params):
        self._requires_tree()
        tree = self._tree_at(tree_idx)
        result = tree.get_coreset(
            level, inverse_class_weight=True if inverse_class_weight is None
            else inverse_class_weight, seq_from=seq_from, seq_to=seq_to, purpose=purpose)
        if (seq_from is not None or seq_to is not None) and not len(result["ind"]):
            # Only whole nodes are taken for a range: say why nothing came back.
            user_warning(_tree_queries.EMPTY_RANGE_WARNING.format(seq_from=seq_from,
                                                                   seq_to=seq_to))
        return result

    def _get_tree_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                          preprocessing_stage="user", sparse_threshold=0.01, as_df=False,
                          with_index=False, inverse_class_weight=True,
                          return_preprocessing=False):
        _tree_queries.check_preprocessing_stage(preprocessing_stage)
        result = self._get_coreset_internal(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            inverse_class_weight=inverse_class_weight)
        preprocessing = PreprocessingParams()
        columns = self.data_manager.features_cols
        if preprocessing_stage == "original":
            result["X"] = _tree_queries.original_rows(self.data_manager, result["ind"], columns)
        elif preprocessing_stage == "auto":
            processed, preprocessing, columns = self._apply_auto_processing(
                ind=result["ind"], X=result["X"], w=result["w"], y=result.get("y"),
                sparse_threshold=0.01 if sparse_threshold is None else sparse_threshold,
                calc_replacements=False, allow_drop_rows=True)
            _tree_queries.keep_processed_rows(result, processed)
        result["features_out"] = list(columns) if preprocessing_stage == "auto" else None
        if as_df:
            indexed = with_index and preprocessing_stage == "auto"
            result["X"] = _tree_queries.features_frame(
                result["X"], columns, result["ind"],
                self.data_manager.index_col if indexed else None)
        if return_preprocessing:
            result["preprocessing"] = preprocessing
        return result

    def _save_coreset(self, save_path, *, tree_idx=0, level=0, preprocessing_stage="user",
                      with_index=False, coreset_data=None) -> None:
        if coreset_data is None:
            coreset_data = self._get_tree_coreset(
                tree_idx=tree_idx, level=level, preprocessing_stage=preprocessing_stage,
                with_index=with_index, as_df=True)
        self.storage_router.dump_bytes(
            _tree_queries.coreset_csv(self.data_manager, coreset_data), str(save_path))

    def _public_coreset(self, *, tree_idx, level, seq_from, seq_to, preprocessing_stage,
                        sparse_threshold, as_df, with_index, save_path, **query) -> dict:
        """The query behind the public `get_coreset` of every service, its arguments
        checked by the caller's table; `query` adds the classification services' keywords."""
        self._requires_tree()
        result = self._get_tree_coreset(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            as_df=as_df, with_index=with_index, **query)
        if as_df and preprocessing_stage in (None, "user"):
            self._hint_original_stage()
        if save_path:
            # The file holds the coreset returned, whatever its form; a result without
            # frames is turned into its frame form.
            self._save_coreset(save_path, tree_idx=tree_idx, level=level,
                               preprocessing_stage=preprocessing_stage,
                               with_index=with_index, coreset_data=result)
        return result

    def _hint_original_stage(self) -> None:
        """Says once per service, when the frame of a coreset shows text columns as codes
        and dates as numbers, how to see them as given."""
        if getattr(self, "_original_stage_hinted", False):
            return
        manager = self.data_manager
        internal = manager.data_params_internal
        names = [str(name) for name in manager.features_cols]
        typed = [names[j] for j in internal.categorical_features_ or []]
        typed += [name for name in names if name in (internal.time_features_ or {})]
        if not typed:
            return
        self._original_stage_hinted = True
        keep = "" if manager.data_params.save_orig else \
            ' (build with "save_orig": True in data_params to keep them)'
        user_warning(f"get_coreset gives the text and date columns {typed} as the tree "
                     "stores them, text as the codes of its values and dates as numbers; "
                     f'preprocessing_stage="original" gives them as handed to the build{keep}'
                     " (said once)")

    @telemetry
    @declared(CORESET_CHECKS)
    @documented(_help.GET_CORESET)
    def get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from=None, seq_to=None,
                    preprocessing_stage: Union[str, None] = "user",
                    sparse_threshold: float = 0.01, as_df: bool = False,
                    with_index: bool = False,
                    save_path: Union[str, os.PathLike] = None) -> dict:
        return self._public_coreset(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            as_df=as_df, with_index=with_index, save_path=save_path)

    def _get_cleaning_samples(self, size=None, class_size=None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None,
                              ignore_seen_samples=True):
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        return _tree_queries.cleaning_tree(self.trees).get_cleaning_samples(
            size=size, class_size=class_size, classes=classes, sample_all=sample_all,
            ignore_indices=ignore_indices, select_from_indices=select_from_indices,
            select_from_function=select_from_function, ignore_seen_samples=ignore_seen_samples)

    def _get_hyperparameter_tuning_data(self, tree_idx=0, level=None,
                                        validation_method="cross validation",
                                        preprocessing_stage="user", sparse_threshold=0.01,
                                        validation_size=0.2, seq_train_from=None,
                                        seq_train_to=None, seq_validate_from=None,
                                        seq_validate_to=None, inverse_class_weight=True,
                                        as_df=True) -> dict:
        """The splits of a validation as rows (training rows of all folds, then their
        validation rows) with a fold iterator over them, for outside searches."""
        return _validation.hyperparameter_tuning_data(
            self.trees, self._trainer(), self.data_manager, tree_idx=tree_idx, level=level,
            validation_method=validation_method,
            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
            validation_size=validation_size, seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, inverse_class_weight=inverse_class_weight,
            as_df=as_df)

    def get_max_level(self) -> int:
        """The number of the leaf level, counted from the head of the tree (0): the
        deepest level `get_coreset` and `fit` can draw from. The tree is the one the last
        fit trained on, else tree 0."""
        return self.trees[self.fit_params.get("tree_idx", 0)].get_max_level()

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level) -> int:
        return _tree_queries.level_upper_bound(self.trees[tree_idx], level)

    def _get_tree_heads(self) -> dict:
        return self.trees[self.fit_params.get("tree_idx", 0)]._get_tree_heads()

    def _apply_auto_processing(self, *, ind, X, w, sparse_threshold=0.01,
                               calc_replacements=False, allow_drop_rows=True, y=None):
        """Rows of the tree encoded by a preprocessing fitted on them.

        Returns three items: a mapping of the processed rows ("X_processed",
        "ind_processed", "y_processed", "w_processed" and "positions", the kept rows'
        positions in the input), the fitted `PreprocessingParams`, and the names of the
        encoded columns. Without `allow_drop_rows` missing cells are filled instead of
        their rows dropped, so the rows come out in full and in order (a row without a
        target still goes)."""
        return _tree_queries.auto_processed(
            self.data_manager, ind=ind, X=X, w=w, y=y, sparse_threshold=sparse_threshold,
            calc_replacements=calc_replacements, allow_drop_rows=allow_drop_rows,
            is_classification=self.is_classification,
            random_state=self._encoder_random_state())

    # --- updates and presentation: each is handed to every tree -----------------------

    def _each_tree(self, name: str, *args, **kwargs):
        self._requires_tree()
        return [getattr(tree, name)(*args, **kwargs) for tree in self.trees]

    @filled_help
    @documented(_help.REMOVE_SAMPLES)
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        _tree_updates.check_sample_indices("remove_samples", indices)
        self._removing("remove_samples", indices, lambda: [indices] * len(self.trees),
                       force_resample_all=force_resample_all,
                       force_sensitivity_recalc=force_sensitivity_recalc,
                       force_do_nothing=force_do_nothing)

    def _removing(self, name: str, argument, chosen, **forces) -> None:
        """The tree's own `name` call for one tree. Each of several trees stores its own
        samples, and a removal through one tree hides their rows from the others' reads:
        `chosen()` gives each tree's indices before any goes, every tree checks its own,
        and only then are they removed."""
        self._requires_tree()
        if len(self.trees) == 1:
            getattr(self.trees[0], name)(argument, **forces)
            return
        _tree_updates.remove_from_trees(self.trees, self.data_manager, chosen(), **forces)

    @filled_help
    @documented(_help.UPDATE_TARGETS)
    def update_targets(self, indices, y, force_resample_all=None,
                       force_sensitivity_recalc=None, force_do_nothing=False):
        if not self.is_supervised:
            raise ValueError(f"{type(self).__name__} has no target: update_targets applies "
                             "to the services built with one")
        self._requires_tree()
        _tree_updates.check_sample_indices("update_targets", indices)
        _tree_updates.check_new_targets(self.data_manager, self.is_classification, indices, y)
        self._replacing("update_targets", indices, y, force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    def _replacing(self, name: str, indices, *args, **forces) -> None:
        if len(self.trees) == 1:
            getattr(self.trees[0], name)(indices, *args, **forces)
            return
        _tree_updates.replace_in_trees(self.trees, self.data_manager, name, indices, *args,
                                       **forces)

    @filled_help
    @documented(_help.UPDATE_FEATURES)
    def update_features(self, indices, X, feature_names=None, force_resample_all=None,
                        force_sensitivity_recalc=None, force_do_nothing=False):
        self._requires_tree()
        _tree_updates.check_sample_indices("update_features", indices)
        all_names = list(self.data_manager.features_cols)
        X = _encoding.infinities_as_missing(np.asarray(X))
        if feature_names is not None and list(feature_names) != all_names:
            # A partial set of columns: the stored rows with the named columns overwritten.
            indices = np.asarray(indices)
            X = _tree_updates.full_feature_rows(self.data_manager, indices, X, feature_names)
        self._replacing("update_features", indices, X, all_names,
                        force_resample_all=force_resample_all,
                        force_sensitivity_recalc=force_sensitivity_recalc,
                        force_do_nothing=force_do_nothing)

    @filled_help
    @documented(_help.FILTER_OUT_SAMPLES)
    def filter_out_samples(self, filter_function, force_resample_all=None,
                           force_sensitivity_recalc=None, force_do_nothing=False):
        self._removing("filter_out_samples", filter_function,
                       lambda: _tree_updates.filtered_by_trees(self.trees, filter_function),
                       force_resample_all=force_resample_all,
                       force_sensitivity_recalc=force_sensitivity_recalc,
                       force_do_nothing=force_do_nothing)

    @filled_help
    @documented(_help.UPDATE_DIRTY)
    def update_dirty(self, force_resample_all=None, force_sensitivity_recalc=None):
        self._requires_tree()
        _tree_updates.update_dirty_trees(self.trees, force_resample_all=force_resample_all,
                                         force_sensitivity_recalc=force_sensitivity_recalc)

    def is_dirty(self) -> bool:
        """Whether any tree holds nodes that updates left to repair (see
        `update_dirty`).

        Raises:
            ValueError: no tree built yet.
        """
        return any(self._each_tree("is_dirty"))

    @documented(_help.SET_SEEN_INDICATION)
    def set_seen_indication(self, seen_flag=True, indices=None):
        self._each_tree("set_seen_indication", seen_flag, indices)

    @documented(_help.EXPLAIN)
    def explain(self, X, model_scoring_function):
        self._requires_tree()
        if isinstance(X, pd.DataFrame):
            # The node models trained on the stored rows, text columns as their codes.
            names = list(self.data_manager.features_cols)
            X = self._encode_new_rows(_encoding.checked_new_rows(X, names))
        return self._each_tree("explain", X, model_scoring_function)

    def print(self) -> None:
        """Print every tree as text to standard output.

        Raises:
            ValueError: no tree built yet.
        """
        self._each_tree("print")

    @documented(_help.PLOT)
    def plot(self, path=None, name: str = None):
        self._requires_tree()
        if path is not None:
            # A folder that does not exist yet is made, as `save` makes its own.
            self.storage_router.mkdir(str(path), parents=True, exist_ok=True)
        # One name would make every tree overwrite the first one's file.
        return [tree.plot(path, name if name is None or i == 0 else f"{name}_{i}")
                for i, tree in enumerate(self.trees)]

    # --- training ---------------------------------------------------------------------

    def _print_model_warning(self, model, model_type: str = "Classifier") -> None:
        user_warning(f"The model {type(model).__name__} is not a {model_type}; this service "
                     f"trains {model_type} models")

    @telemetry
    @trains_on_the_tree
    @declared(FIT_CHECKS)
    @documented(_help.FIT)
    def fit(
        self, tree_idx: int = 0, level: int = 0, seq_from: Any = None, seq_to: Any = None,
        model: Any = None, preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01, model_fit_params: Optional[dict] = None, **model_params,
    ):
        self._requires_tree()
        if self._tree_at(tree_idx).is_optimized_for_cleaning:
            user_warning(_CLEANING_TREE_FIT)
        # Recorded before training: boosted-tree rounds draw from under these nodes.
        self.fit_params["training_nodes_levels_indexes"] = training_positions(
            self._tree_at(tree_idx), level, seq_from, seq_to)
        return self._fit(tree_idx=tree_idx, model=model, model_params=model_params or None,
                         coreset_params=self.coreset_params["training"],
                         sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
                         level=level, seq_from=seq_from, seq_to=seq_to,
                         preprocessing_stage=preprocessing_stage)

    @telemetry
    @trains_on_the_tree
    @declared(VALIDATION_CHECKS)
    @documented(_help.CROSS_VALIDATE)
    def cross_validate(
        self, tree_idx: int = 0, level: Optional[int] = None, model: Any = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False, verbose: int = 0, preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01, model_fit_params: Optional[dict] = None, **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        with self._training_verbosity(verbose):
            return _validation.cross_validate(
                self.trees, self._trainer(), tree_idx=tree_idx, level=level, model=model,
                scoring=scoring, return_model=return_model, verbose=verbose,
                preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                model_fit_params=model_fit_params, **model_params)

    @telemetry
    @trains_on_the_tree
    @declared(HOLDOUT_CHECKS)
    @documented(_help.HOLDOUT_VALIDATE)
    def holdout_validate(
        self, tree_idx: int = 0, level: Optional[int] = None, validation_size: float = 0.2,
        model: Any = None, model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False, verbose: int = 0, preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01, **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        with self._training_verbosity(verbose):
            return _validation.holdout_validate(
                self.trees, self._trainer(), tree_idx=tree_idx, level=level,
                validation_size=validation_size, model=model,
                model_fit_params=model_fit_params, scoring=scoring,
                return_model=return_model, verbose=verbose,
                preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                **model_params)

    @telemetry
    @trains_on_the_tree
    @declared(VALIDATION_CHECKS)
    @documented(_help.SEQ_DEPENDENT_VALIDATE)
    def seq_dependent_validate(
        self, tree_idx: int = 0, level: int = None, seq_train_from: Any = None,
        seq_train_to: Any = None, seq_validate_from: Any = None, seq_validate_to: Any = None,
        model: Any = None, model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        return_model: bool = False, verbose: int = 0, preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01, **model_params,
    ) -> Union[List[float], Tuple[List[float], List[BaseEstimator]]]:
        with self._training_verbosity(verbose):
            return _validation.seq_dependent_validate(
                self.trees, self._trainer(), tree_idx=tree_idx, level=level,
                seq_train_from=seq_train_from, seq_train_to=seq_train_to,
                seq_validate_from=seq_validate_from, seq_validate_to=seq_validate_to,
                model=model, model_fit_params=model_fit_params, scoring=scoring,
                return_model=return_model, verbose=verbose,
                preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                **model_params)

    @telemetry
    @declared(GRID_CHECKS)
    @documented(_help.GRID_SEARCH)
    def grid_search(
        self, param_grid: Union[Dict[str, List], List[Dict[str, List]]],
        tree_indices: Optional[List[int]] = None, level: Optional[int] = None,
        validation_method: str = "cross validation", model: Any = None,
        model_fit_params: Optional[dict] = None,
        scoring: Union[str, Callable[[BaseEstimator, np.ndarray, np.ndarray], float]] = None,
        refit: bool = True, verbose: int = 0, preprocessing_stage: Union[str, None] = None,
        sparse_threshold: float = 0.01, error_score: Union[str, float, int] = np.nan,
        validation_size: float = 0.2, seq_train_from: Any = None, seq_train_to: Any = None,
        seq_validate_from: Any = None, seq_validate_to: Any = None, n_jobs: int = None,
    ) -> Union[Tuple[Dict, int, pd.DataFrame, BaseEstimator], Tuple[Dict, int, pd.DataFrame]]:
        with self._training_verbosity(verbose):
            return _validation.grid_search(
                self.trees, self._trainer(), param_grid, tree_indices=tree_indices,
                level=level, validation_method=validation_method, model=model,
                model_fit_params=model_fit_params, scoring=scoring, refit=refit,
                verbose=verbose, preprocessing_stage=preprocessing_stage,
                sparse_threshold=sparse_threshold, error_score=error_score,
                validation_size=validation_size, seq_train_from=seq_train_from,
                seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
                seq_validate_to=seq_validate_to, n_jobs=n_jobs)

    def _trainer(self) -> _validation.Trainer:
        """What the validations use of the service, named one by one."""
        if getattr(self, "fit_params", None) is None:
            self.fit_params = {}
        return _validation.Trainer(
            fit_params=self.fit_params, coreset_params=self.coreset_params["training"],
            fit_model=self._fit_model, encode=self._prepare_encoded_data,
            auto_encode=self._apply_auto_processing,
            default_stage=self._get_default_preprocessing_stage, fit=self._fit)

    @contextlib.contextmanager
    def _training_verbosity(self, verbose: int) -> Iterator[None]:
        """The verbosity that the models the service makes get while the block runs."""
        previous = getattr(self, "_training_verbose", None)
        self._training_verbose = verbose
        try:
            yield
        finally:
            self._training_verbose = previous

    # --- save and load ----------------------------------------------------------------

    @documented(_help.SAVE)
    def save(self, dir_path=None, name: str = None, override: bool = False) -> str:
        # A save without a tree could never be used, and its data manager has no file yet.
        self._requires_tree()
        return self._save(
            dir_path, name, override, is_tree=True,
            service_params=_tree_store.tree_service_params(
                type(self), self.trees, self.preprocessing_info, self.model_cls),
            write_more=lambda save_dir: _tree_store.save_trees(self.storage_router, save_dir,
                                                               self.trees))

    @classmethod
    @documented(_help.LOAD)
    def load(cls, dir_path, name: str = None, *, data_manager: DataManagerT = None,
             working_directory=None):
        return cls._load(dir_path, name, data_manager=data_manager,
                         working_directory=working_directory)

    def _post_load(self, load_dir) -> None:
        self.preprocessing_info = self.service_params.get("preprocessing_info")
        if self.service_params.get("model_cls"):
            self.model_cls = resolve_model_class(self.service_params["model_cls"])
        saved = self.service_params.get("tree_params") or []
        self.trees = _tree_building.loaded_trees(
            self._tree_settings(), saved,
            [_tree_store.read_tree_data(self.storage_router, str(load_dir), i)
             for i in range(len(saved))],
            goals=self.optimized_for, chunk_size=self.chunk_size, chunk_by=self.chunk_by,
            seq_chunk_by=(self.data_manager.data_params.seq_column or {}).get("chunk_by"))
