"""The base class of every service: construction, its cache directory and end of life,
the intake and build roads (arrays, frames, files, Databricks queries, tensors), saving
and loading, fitting and predicting, and the arguments of a cleaning-samples query.

The methods are the class's own; where a body is long, they call a plain function of
the state it needs: `_intake` for the roads, `_service_store` for saves and loads,
`_service_training` and `_cleaning_arguments` for what a fit and a cleaning query
settle."""

from __future__ import annotations

import abc
import inspect
import itertools
import os
import pathlib
import re
import shutil
import threading
import uuid
from abc import ABC
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, TypeVar, Union

import numpy as np
import pandas as pd

from tamblewick._argcheck import check_arg_type
from tamblewick.common import ThreadPoolManager
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data import (
    DataManagerBase,
    DataManagerHDF5,
    DataManagerSqlite,
    DataParams,
    Dataset,
    DefaultDataManager,
    TargetField,
    get_working_directory,
)
from tamblewick.data import helpers as data_helpers
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.services import _intake, _service_store
from tamblewick.services._cleaning_arguments import (
    cast_class_size_keys,
    check_cleaning_arguments,
    resolve_class_sizes,
)
from tamblewick.services._intake import (
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE,
    NO_DATASETS_MESSAGE,
)
from tamblewick.services._parameter_help import document_parameters
from tamblewick.services._service_paths import (
    check_name,
    forget_cache_dir,
    local_or_storage_path,
    made_cache_dir,
    mark_cache_dir,
    remember_cache_dir,
    unmark_cache_dir,
)
from tamblewick.services._service_store import PROCESS_STORAGE_ROUTER, LoadAttempt
from tamblewick.services._service_training import (
    fit_weighted,
    prepare_training,
    settle_inverse_class_weight,
    warn_if_too_few_rows,
)
from tamblewick.services.common import CoresetParams, DataTuningParams, PreprocessingParams
from tamblewick.utils import user_warning

DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)
CoresetServiceBaseT = TypeVar("CoresetServiceBaseT", bound="CoresetServiceBase")

_CACHE_ROOT = ".tamblewick_cache"
_NO_MODEL_MESSAGE = "The service has no fitted model yet: call fit() before predicting"


class CoresetServiceBase(ABC):
    """Base class of the coreset services: the data manager, the parameter records,
    the build roads, fitting, saving and loading that every service shares. Each
    service's class docstring lists its constructor's parameters, assembled from the
    one help text of each."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        document_parameters(cls)

    _is_classification: bool
    _is_supervised: bool

    data_manager_cls = DefaultDataManager
    _coreset_params_cls = CoresetParams
    _data_tuning_params_cls = DataTuningParams
    _coreset_cls = None
    model_cls = None
    create_cache_dir = True
    _is_classification = False

    # --- wiring -----------------------------------------------------------------------

    @property
    def is_supervised(self) -> bool:
        """Whether the service learns from targets."""
        return self._is_supervised

    @property
    def is_classification(self) -> bool:
        """Whether the service's targets are class labels."""
        return self._is_classification

    @property
    def coreset_cls(self):
        """The coreset class that the service builds its coresets with."""
        return self._coreset_cls

    @property
    def coreset_params_cls(self):
        """The record class of the service's coreset parameters."""
        return self._coreset_params_cls

    # --- construction and end of life -------------------------------------------------

    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        data_tuning_params: Union[DataTuningParams, dict],
        coreset_params: Union[CoresetParams, dict] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
        chunk_by=None,
    ):
        if not working_directory:
            working_directory = get_working_directory()
        configured_cache_dir = TamblewickConfiguration().get_param_str("cache_dir")
        if cache_dir:
            self._cache_dir = pathlib.Path(cache_dir)
        elif configured_cache_dir:
            self._cache_dir = pathlib.Path(configured_cache_dir)
        else:
            self._cache_dir = self._make_cache_dir(working_directory, create=self.create_cache_dir)

        if data_manager:
            data_manager.set_working_directory(self._cache_dir)
        else:
            data_manager = self._get_default_manager()(working_directory=self._cache_dir)
        if data_params:
            data_manager.data_params = (
                DataParams(**data_params) if isinstance(data_params, dict) else data_params
            )
        self.data_manager = data_manager
        data_manager.schema.save_orig = data_manager.data_params.save_orig

        if isinstance(coreset_params, dict):
            coreset_params = self.coreset_params_cls(**coreset_params)
        self.params = {
            "data_tuning_params": data_tuning_params,
            "coreset_params": coreset_params,
            "working_directory": str(working_directory),
        }
        self.coreset_params = coreset_params if coreset_params else self.coreset_params_cls()
        self.service_params = None
        self.model = None
        self.chunk_by = chunk_by
        self.storage_router = StorageManager()

    @property
    def working_directory(self) -> str:
        """The local directory for intermediate data, as text."""
        return self.params["working_directory"]

    @property
    def sample_all(self):
        """The classes all of whose samples are kept, or None."""
        return self.params.get("sample_all")

    def __del__(self):
        # The collector may run this on any thread, also on one that a holder of the
        # data-manager lock waits for (the SQLite writer that a commit joins): closing
        # the manager takes that lock, so a finaliser that waited for it would hang
        # both. When the lock is taken elsewhere, the clean-up waits on a thread of its
        # own instead.
        try:
            lock = ThreadPoolManager().dm_lock
            if not lock.acquire(blocking=False):
                threading.Thread(target=self._cleanup_quietly, daemon=True,
                                 name="tamblewick-service-cleanup").start()
                return
        except BaseException:  # no new thread at interpreter exit: a finaliser never raises
            return
        try:
            self._cleanup_quietly()
        finally:
            lock.release()

    def _cleanup_quietly(self) -> None:
        try:
            self._cleanup()
        except BaseException:  # a finaliser must never raise
            pass

    @classmethod
    def _get_default_manager(cls):
        name = TamblewickConfiguration().get_param_str("default_data_manager")
        if name == "sqlite":
            return DataManagerSqlite
        if name == "hdf5":
            return DataManagerHDF5
        return cls.data_manager_cls

    # --- the two operations every front class provides --------------------------------

    @abc.abstractmethod
    def _get_coreset_internal(self, **params):
        """The coreset of a tree as a mapping of its arrays ("X", "y", "w", ...)."""

    @abc.abstractmethod
    def _build_internal(self, datasets, **build_params):
        """Builds from the checked, preprocessed datasets; the front classes do it."""

    # --- intake: checks, copies and the data manager's preprocessing -------------------

    def _norm_datasets(self, datasets) -> Iterator[Dataset]:
        """A lazy stream of checked datasets of the array road: one build tuple, or an
        iterable of them, of (indices, features, target, weights, properties)."""
        if isinstance(datasets, tuple):
            datasets = [datasets]

        def _to_dset(d) -> Dataset:
            dataset = Dataset(*[self._check_dataset(value) for value in d])
            return _intake.checked_dataset(dataset, self.is_supervised)

        return map(_to_dset, datasets)

    @staticmethod
    def _check_dataset(dataset):
        """One array of a build tuple: None or a NumPy array."""
        if dataset is None:
            return None
        if data_helpers.is_ndarray(dataset):
            return dataset
        raise ValueError(
            f"All arrays must be numpy arrays. Found array of type {type(dataset).__name__}")

    def _norm_dfs(self, datasets, target_df_must_be_valid: bool = False):
        """A lazy stream of the checked frames of `datasets` (one frame or an iterable of
        them), or None for none; `target_df_must_be_valid` refuses a missing frame."""
        if data_helpers.is_dataset(datasets):
            datasets = [datasets]
        if datasets is None:
            if target_df_must_be_valid:
                raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
            return None

        def _verify_df(dataset):
            if target_df_must_be_valid and dataset is None:
                raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
            return self._check_df(dataset)

        return map(_verify_df, datasets)

    @staticmethod
    def _check_df(dataset):
        """One frame of the frame road: None, or a pandas frame or series as a frame."""
        if dataset is None:
            return None
        if data_helpers.is_pd_array(dataset):
            return data_helpers.to_df(dataset)
        raise ValueError(
            "All arrays must be pandas DataFrame or pandas Series. Found array of type "
            f"{type(dataset).__name__}")

    @staticmethod
    def _copy_datasets(datasets: Iterable[Iterable]) -> Iterator:
        """The datasets, or the tuples of them, copied as they are drawn."""
        for dataset in datasets:
            if isinstance(dataset, (list, tuple)):
                yield tuple(None if entry is None else entry.copy() for entry in dataset)
            else:
                yield dataset.copy()

    def _preprocess_df(self, datasets, **params):
        """The data manager's datasets of the frames."""
        return self.data_manager.init_and_preprocess(datasets, **params)

    def _preprocess_datasets(self, datasets, **kwargs) -> Iterator[Dataset]:
        """The data manager's preprocessing of the datasets, set up on the first."""
        stream = iter(datasets)
        try:
            first = next(stream)
        except StopIteration:
            raise ValueError(NO_DATASETS_MESSAGE) from None
        self.data_manager.init_from_dataset(first[0], first[1], first[2])
        return map(self.data_manager.preprocess_dataset, itertools.chain([first], stream))

    # --- the array road ---------------------------------------------------------------

    def _build(self, datasets: Union[Iterator[tuple], tuple] = None, copy: bool = False,
               **params):
        """Builds from build tuples: checked, chunked, copied when asked, preprocessed
        and handed to `_build_internal`."""
        datasets = self._norm_datasets(datasets)
        params["chunk_by"] = self._make_chunk_by_params(params.get("sequence"))
        if copy:
            datasets = self._copy_datasets(datasets)
        with _intake.extending_build(self.data_manager, params.get("partial")):
            datasets = self._preprocess_datasets(datasets, **params)
            self._build_internal(datasets, **params)
        return self

    @staticmethod
    def _convert_build_params(X, y, indices, sample_weight=None, props=None):
        """The build tuples of a build's arguments: one tuple for one array of features,
        else a lazy stream of tuples taken in step from the lists."""
        if data_helpers.is_dataset(X):
            return indices, X, y, sample_weight, props
        return itertools.zip_longest(*(
            [] if value is None else value for value in (indices, X, y, sample_weight, props)))

    def _make_chunk_by_params(self, new_sequence):
        """The chunking key of one build, which settles the build's sequence with
        "every_build" chunking."""
        data_params = self.data_manager.data_params
        return _intake.settle_chunk_by(data_params.seq_column, self.chunk_by,
                                       self.data_manager.data_params_internal, new_sequence)

    # --- the frame road ---------------------------------------------------------------

    def _build_from_df(self, datasets, target_datasets=None, copy: bool = False, **params):
        """Builds from frames of features (and targets, when the data parameters name
        their column) and, apart, frames of targets; returns the service."""
        params["chunk_by"] = self._make_chunk_by_params(params.get("seq"))
        datasets = self._norm_dfs(datasets)
        data_params = self.data_manager.data_params
        target_must_be_valid = bool(
            self.is_supervised and data_params is not None and data_params.target is None)
        target_datasets = self._norm_dfs(target_datasets, target_must_be_valid)
        if copy:
            datasets = self._copy_datasets(datasets)
            if target_datasets is not None:
                target_datasets = self._copy_datasets(target_datasets)
        if target_datasets is not None:
            datasets = _intake.pairs_in_step(datasets if datasets is not None else (),
                                             target_datasets)
        if params.get("partial") and getattr(self, "trees", None) and datasets is not None:
            datasets = _intake.telling_unused_columns(self.data_manager, datasets,
                                                      self.chunk_by)
        processed = (
            _intake.checked_processed_dataset(dataset, self.is_supervised, self.data_manager)
            for dataset in self._preprocess_df(datasets, **params))
        with _intake.extending_build(self.data_manager, params.get("partial")):
            self._build_internal(processed, **params)
        return self

    def _prepare_datasets_from_df(self, datasets, target_datasets=None):
        """The frames of `datasets`, each given the target column of its frame of
        `target_datasets` (named "y" unless the data parameters name it)."""
        datasets = self._norm_dfs(datasets)
        target_datasets = self._norm_dfs(target_datasets)
        if target_datasets is None:
            return datasets
        data_params = self.data_manager.data_params
        if not data_params.target:
            data_params.target = TargetField("y")

        def _append(pair):
            frame, target = pair
            frame[self.data_manager.data_params.target.name] = target
            return frame

        return map(_append, _intake.pairs_in_step(datasets if datasets is not None else (),
                                                  target_datasets))

    def _get_feature_type(self, feature_name) -> Optional[str]:
        """The declared type of a feature in the data manager's schemas, or None."""
        return _intake.schema_feature_type(self.data_manager.schema, feature_name)

    def _set_df_dtypes(self, X: np.ndarray, cat_columns: list = None,
                       features_out: list = None):
        """`X` as a frame whose columns have the types the schemas declare."""
        check_arg_type("cat_columns", cat_columns, list, allow_none=True)
        check_arg_type("features_out", features_out, list, allow_none=True)
        data_manager = self.data_manager
        return _intake.frame_with_schema_types(
            X, data_manager.data_params.features or [],
            data_manager.data_params_internal.bool_features_, self._get_feature_type,
            cat_columns, features_out)

    # --- files, tensors and Databricks queries ----------------------------------------

    def _build_from_file(
        self,
        file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
        target_file_path: Union[Union[str, os.PathLike],
                                Iterable[Union[str, os.PathLike]]] = None,
        *,
        reader_f: Callable = pd.read_csv,
        reader_kwargs: dict = None,
        local_copy_dir: str = None,
        **params,
    ):
        """Builds from the frames that the data manager reads from files or directories
        of them; returns the service."""
        check_arg_type("reader_kwargs", reader_kwargs, dict, allow_none=True)
        check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
        sort_by_name = target_file_path is not None
        read_kwargs = dict(reader_f=reader_f, reader_kwargs=reader_kwargs,
                           sort_by_name=sort_by_name, local_copy_dir=local_copy_dir)
        # A reader option of the front's file builds, not a build keyword.
        if "reader_chunk_size_param_name" in params:
            read_kwargs["reader_chunk_size_param_name"] = params.pop(
                "reader_chunk_size_param_name")
        datasets = self.data_manager.read_file(file_path, **read_kwargs)
        target_datasets = None
        if target_file_path is not None:
            target_datasets = self.data_manager.read_file(target_file_path, **read_kwargs)
        self._build_from_df(datasets, target_datasets=target_datasets, **params)
        return self

    def _build_from_tensor(self, dataset, **params):
        """Builds from the frame of a tensor's data."""
        return self._build_from_df([pd.DataFrame(dataset)], **params)

    def _partial_build_from_tensor(self, dataset, **params):
        """Builds further from the frame of a tensor's data."""
        return self._build_from_df([pd.DataFrame(dataset)], partial=True, **params)

    def _build_from_tensorflow_dataset(self, dataset, **params):
        """Builds from the frame of a (TensorFlow dataset, dataset information) pair."""
        return self._build_from_df([_intake.tensorflow_frame(dataset)], partial=False,
                                   **params)

    def _partial_build_from_tensorflow_dataset(self, dataset, **params):
        """Builds further from the frame of a (TensorFlow dataset, information) pair."""
        return self._build_from_df([_intake.tensorflow_frame(dataset)], partial=True,
                                   **params)

    def _build_from_databricks(
        self,
        query: Union[str, List[str]],
        target_query: Union[str, List[str]] = None,
        *,
        catalog: str = None,
        schema: str = None,
        http_path: str = None,
        local_copy_dir: Union[str, os.PathLike] = None,
        **params,
    ):
        """Builds from the frames of Databricks queries, kept as chunk files in
        `local_copy_dir` when given; returns the service."""
        if local_copy_dir is not None:
            local_copy_dir = pathlib.Path(local_copy_dir)
            saved = _intake.saved_query_files(local_copy_dir)
            # A local copy, once complete, is reused whatever the queries now say.
            if saved is not None:
                return self._build_from_file(*saved, **params)
        datasets, target_datasets = _intake.databricks_streams(
            query, target_query, catalog=catalog, schema=schema, http_path=http_path,
            chunk_size=params.get("chunk_size"), local_copy_dir=local_copy_dir)
        return self._build_from_df(datasets, target_datasets, **params)

    # --- names and directories --------------------------------------------------------

    @classmethod
    def _get_save_name(cls) -> str:
        return cls.__name__.lower()

    @classmethod
    def _make_cache_dir(cls, root, create: bool = True) -> pathlib.Path:
        if not root:
            root = get_working_directory()
        path = pathlib.Path(root) / _CACHE_ROOT / f"{cls._get_save_name()}_{str(uuid.uuid4())[:8]}"
        if create:
            path.mkdir(parents=True, exist_ok=True)
            mark_cache_dir(path, cls._get_save_name())
        remember_cache_dir(path)
        return path

    def _cleanup(self, remove_cache: bool = True) -> None:
        try:
            if self.data_manager:
                self.data_manager.close()
        except Exception:  # the end of life goes on whatever the close did
            pass
        cache_dir = self._cache_dir
        if not (remove_cache and cache_dir):
            return None
        pattern = re.escape(self._get_save_name()) + "_.{8}$"
        if not re.match(pattern, pathlib.Path(cache_dir).name):
            return None
        made = made_cache_dir(cache_dir)
        if made is None:
            return None
        try:
            if os.path.exists(made):
                shutil.rmtree(made)
            unmark_cache_dir(made)
            forget_cache_dir(cache_dir)
        except Exception as exc:  # reported, never raised
            user_warning(f"Failed to remove cache {cache_dir} ({exc})")
        return None

    # --- saving -----------------------------------------------------------------------

    def _save(
        self,
        dir_path: Union[str, os.PathLike] = None,
        name: str = None,
        override: bool = False,
        service_params: Optional[Dict[str, Any]] = None,
        is_tree: bool = False,
        write_more: Optional[Callable[[str], None]] = None,
    ) -> str:
        """Writes the service into a new directory and returns its path; `write_more`
        adds a front's own files to it. A save that fails or is killed at any step leaves
        no directory that a load would take."""
        check_name(name)
        if not name:
            name = self._get_save_name()
        if service_params:
            # The caller's keys must be text and must not replace the three written here;
            # found before anything is written, with the interpreter's own message.
            dict(data_manager_schema=None, data_manager_cls=None, class_params=None,
                 **service_params)
        router = self.storage_router
        dir_path = (dir_path or self.working_directory
                    or TamblewickConfiguration().get_param_str("dir_path"))
        # Raised explicitly, so that the checks also hold when assertions are disabled.
        if not dir_path:
            raise AssertionError(
                "Cannot resolve `dir_path`. Neither `dir_path` nor `working_directory` are "
                "defined"
            )

        def write_files(work_dir: str) -> None:
            self._write_saved_service(router, work_dir, service_params, is_tree)
            if write_more is not None:
                write_more(work_dir)

        return _service_store.write_save(router, str(dir_path), name, override, write_files)

    def _write_saved_service(self, router, save_dir: str, service_params, is_tree: bool):
        """Writes the parameter file, the data manager's files and the model."""
        _service_store.write_service_files(
            router, save_dir, self.params, self.service_params, self.data_manager, self.model,
            service_params, is_tree)

    # --- loading ----------------------------------------------------------------------

    @classmethod
    def _load(
        cls,
        dir_path: Union[str, os.PathLike],
        name: str = None,
        *,
        data_manager: DataManagerT = None,
        working_directory: Union[str, os.PathLike] = None,
    ) -> CoresetServiceBaseT:
        """The service saved in `dir_path` (the newest complete save of `name`)."""
        check_name(name)
        return _service_store.load_retrying(
            lambda load: cls._load_once(dir_path, name, data_manager, working_directory, load),
            dir_path, own_manager=data_manager is None)

    @classmethod
    def _load_once(cls, dir_path, name, data_manager, working_directory,
                   load: LoadAttempt) -> CoresetServiceBaseT:
        service_params, load_dir = cls._load_params(
            dir_path, name, data_manager=data_manager, working_directory=working_directory,
            _attempt=load)
        # Every later file comes from the very save the parameters came from.
        read_dir = load.saves[-1].path if load.saves else load_dir
        class_params = service_params.pop("class_params")
        service = cls(**class_params)
        router = service.storage_router
        service.model = _service_store.saved_model(router, read_dir)
        service.service_params = service_params
        service._post_load(local_or_storage_path(router, read_dir))
        return service

    @classmethod
    def _load_params(
        cls,
        dir_path: Union[str, os.PathLike],
        name: str = None,
        *,
        data_manager: DataManagerT = None,
        working_directory: Union[str, os.PathLike] = None,
        _attempt: Optional[LoadAttempt] = None,
    ) -> Tuple[Dict[str, Any], str]:
        """Restores a service object's parameters from a directory; returns
        service_params, load_dir. Within `_load`, `_attempt` records the save opened and
        the cache directory made, so that an attempt that fails or is repeated closes the
        one and removes the other."""
        check_name(name)
        router = StorageManager()
        load_dir = cls._resolve_load_dir(dir_path, name, router)
        save, service_params = _service_store.open_saved_params(router, dir_path, load_dir,
                                                                _attempt)
        _service_store.check_saved_kind(service_params, cls, load_dir, data_manager)
        saved_working_directory = service_params["class_params"].get("working_directory")
        if not pathlib.Path(saved_working_directory).exists():
            saved_working_directory = None
        working_directory = (working_directory or saved_working_directory
                             or get_working_directory())
        cache_dir = cls._make_cache_dir(working_directory) if working_directory else None
        if _attempt is not None and cache_dir is not None:
            _attempt.cache_dirs.append(cache_dir)
        if not data_manager:
            data_manager = _service_store.load_data_manager(
                service_params["data_manager_cls"], cls.data_manager_cls,
                service_params["data_manager_schema"], cache_dir, save.path, save.files)
        _service_store.restore_records(service_params, cls._data_tuning_params_cls,
                                       data_manager, cache_dir)
        return service_params, load_dir

    def _post_load(self, load_dir: pathlib.Path) -> None:
        """The hook a front class adds its own files of a save with."""
        return None

    @classmethod
    def _resolve_load_dir(
        cls,
        dir_path: Union[str, os.PathLike],
        name: str = None,
        storage_router: StorageManager = PROCESS_STORAGE_ROUTER,
    ) -> str:
        """The save directory that a load of `dir_path` and `name` reads."""
        check_name(name)
        if not name:
            name = cls._get_save_name()
        return _service_store.newest_save_dir(storage_router, dir_path, name)

    # --- fitting ----------------------------------------------------------------------

    def _fit(
        self,
        tree_idx: int,
        model=None,
        model_params: Optional[dict] = None,
        coreset_params=None,
        sparse_threshold: Optional[float] = None,
        model_fit_params: Optional[dict] = None,
        **params,
    ):
        """Trains the model on the coreset of tree `tree_idx` and keeps it."""
        check_arg_type("tree_idx", tree_idx, int)
        model, preprocessing_info = self._fit_model(
            tree_idx, model, model_params, coreset_params, sparse_threshold, model_fit_params,
            params)
        self._fit_after(model, params, preprocessing_info=preprocessing_info)
        return self.model

    def _fit_model(self, tree_idx: int, model, model_params: Optional[dict], coreset_params,
                   sparse_threshold, model_fit_params: Optional[dict], params: dict,
                   query=None):
        """`_fit` up to the trained model, which is not stored: the coreset query (`query`
        called with `params` in place of the query of `tree_idx`), the encoding and the
        training hook. Returns the model and how its training data were encoded.
        `params` is settled in place, as `_fit_after` is to see it."""
        coreset_params = coreset_params if coreset_params else self.coreset_params
        if isinstance(coreset_params, CoresetParams):
            coreset_params = coreset_params.to_dict()
        if self.is_classification:
            settle_inverse_class_weight(params, model, model_params, coreset_params)

        if query is None:
            coreset = self._get_coreset_internal(purpose="fit", tree_idx=tree_idx, **params)
        else:
            coreset = query(params)
        X, y, weights = coreset["X"], coreset.get("y"), coreset["w"]
        if "calc_replacements" in inspect.signature(self._prepare_encoded_data).parameters:
            fit_params = getattr(self, "fit_params", None) or {}
            calc_replacements = fit_params.get("refine", False) or fit_params.get("resample", False)
            encoded = self._prepare_encoded_data(
                X=X, y=y, weights=weights, model=model, params=params,
                calc_replacements=calc_replacements, model_params=model_params,
                sparse_threshold=sparse_threshold,
            )
            model_params = encoded["model_params"]
        else:
            encoded = self._prepare_encoded_data(X=X, y=y, weights=weights, params=params)
        _, X, y, weights = encoded["data"]
        preprocessing_info = encoded["preprocessing_info"]

        # No model parameters is an empty set of them, as for `_fit_internal` itself.
        model = self._fit_internal(
            X, y, weights, model=model, params=params, preprocessing_info=preprocessing_info,
            sparse_threshold=sparse_threshold, model_fit_params=model_fit_params,
            **(model_params if model_params is not None else {}),
        )
        return model, preprocessing_info

    def _fit_after(self, model, params: dict, preprocessing_info: dict = None) -> None:
        """Keeps the fitted model and how its training data were encoded."""
        check_arg_type("params", params, dict)
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        self.model = model
        self.preprocessing_info = preprocessing_info

    def _prepare_encoded_data(self, X, y, weights, params, **kwargs) -> Dict[str, Any]:
        """The base encoding: the rows as they are, with an empty preprocessing record."""
        return {
            "data": (np.arange(X.shape[0]), X, y, weights),
            "preprocessing_info": PreprocessingParams().to_dict(),
        }

    def _fit_internal(
        self,
        X,
        y,
        weights,
        model=None,
        params=None,
        preprocessing_info: dict = None,
        sparse_threshold: float = None,
        model_fit_params: dict = None,
        **model_params,
    ):
        """Trains `model` (else a new `model_cls(**model_params)`) on the encoded rows."""
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        check_arg_type("sparse_threshold", sparse_threshold, float, allow_none=True)
        check_arg_type("model_fit_params", model_fit_params, dict, allow_none=True)
        if X.size == 0:
            raise ValueError(
                "Can't fit on empty data! Check that the coreset contains data. Given X: "
                f"{X} with shape: {X.shape}"
            )
        # A clone of the user's model (theirs stays as given), fitted with the weights
        # it is to see and the limits nobody set given for the sample (see
        # `prepare_training`).
        model, weights = prepare_training(model, self.model_cls, model_params, X, y, weights,
                                          self.is_classification)
        warn_if_too_few_rows(model, X, weights)
        fit_weighted(model, X, y, weights, **(model_fit_params or {}))
        return model

    # --- predicting -------------------------------------------------------------------

    def _require_model(self) -> None:
        """Refuses a prediction before any fit, which would otherwise fail deep inside
        with an error about None."""
        if self.model is None:
            raise ValueError(_NO_MODEL_MESSAGE)

    def _predict(self, X):
        self._require_model()
        return self.model.predict(X)

    def _predict_proba(self, X):
        self._require_probabilities()
        return self.model.predict_proba(X)

    def _require_probabilities(self) -> None:
        """Refuses class probabilities from a model that has none (a regressor), before
        the rows are encoded, with what to call instead."""
        self._require_model()
        if not hasattr(self.model, "predict_proba"):
            raise AttributeError(
                f"predict_proba gives class probabilities, and the service's model "
                f"({type(self.model).__name__}) predicts values, not classes: call "
                "predict() for its predictions.")

    # --- the arguments of a cleaning-samples query ------------------------------------

    def validate_cleaning_samples_arguments(
        self,
        is_classification: bool,
        size: int = None,
        class_size: Dict[Any, Union[int, str]] = None,
    ):
        """The cleaning query's `size` and `class_size` checked and resolved.

        Returns:
            (size, class sizes without the "all" and "any" entries, the classes to
            choose from or None, the classes kept whole or None).

        Raises:
            TypeError: `size` not an int or `class_size` not a dict.
            ValueError: neither given, a negative `size`, a class size that is neither
                a count nor "all" or "any", or class sizes for a service without
                classes.
        """
        check_cleaning_arguments(is_classification, size, class_size)
        target = self.data_manager.data_params.target
        if class_size and target:
            class_size = cast_class_size_keys(
                class_size, target.dtype, self.data_manager.data_params_internal.y_mixed_types)
        return resolve_class_sizes(is_classification, size, class_size)
