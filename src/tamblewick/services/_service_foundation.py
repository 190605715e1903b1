"""The base class of every service: construction, its cache directory and end of life,
and the intake and build roads (arrays, frames, files, Databricks queries, tensors).
Saving and loading, fitting and predicting, and the cleaning-samples arguments are
topics of their own, which the base inherits."""

from __future__ import annotations

import abc
import os
import pathlib
import re
import shutil
import uuid
from abc import ABC
from typing import TypeVar, Union

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data import (
    DataManagerBase,
    DataManagerHDF5,
    DataManagerSqlite,
    DataParams,
    DefaultDataManager,
    get_working_directory,
)
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.services import _intake
from tamblewick.services._cleaning_arguments import CleaningSampleArguments
from tamblewick.services._parameter_help import document_parameters
from tamblewick.services._service_paths import (
    forget_cache_dir,
    made_cache_dir,
    mark_cache_dir,
    remember_cache_dir,
    unmark_cache_dir,
)
from tamblewick.services._service_store import CoresetServiceStore
from tamblewick.services._service_training import CoresetServiceTraining
from tamblewick.services.common import CoresetParams, DataTuningParams
from tamblewick.utils import user_warning

DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)

_CACHE_ROOT = ".tamblewick_cache"


class CoresetServiceBase(CoresetServiceStore, CoresetServiceTraining, CleaningSampleArguments,
                         ABC):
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

    # --- intake: checks, copies and the data manager's preprocessing -------------------

    _norm_datasets = _intake.norm_datasets
    _norm_dfs = _intake.norm_dfs
    _check_df = staticmethod(_intake.check_df)
    _check_dataset = staticmethod(_intake.check_dataset)
    _copy_datasets = staticmethod(_intake.copy_datasets)
    _preprocess_df = _intake.preprocess_df
    _preprocess_datasets = _intake.preprocess_datasets

    # --- build roads ------------------------------------------------------------------

    _build_from_tensorflow_dataset = _intake.build_from_tensorflow_dataset
    _partial_build_from_tensorflow_dataset = _intake.partial_build_from_tensorflow_dataset
    _build_from_tensor = _intake.build_from_tensor
    _partial_build_from_tensor = _intake.partial_build_from_tensor
    _build_from_databricks = _intake.build_from_databricks

    # --- building ---------------------------------------------------------------------

    @abc.abstractmethod
    def _build_internal(self, datasets, **build_params):
        """Builds from the checked, preprocessed datasets; the front classes do it."""

    _build = _intake.build
    _convert_build_params = staticmethod(_intake.convert_build_params)
    _make_chunk_by_params = _intake.make_chunk_by_params
    _build_from_df = _intake.build_from_df
    _prepare_datasets_from_df = _intake.prepare_datasets_from_df
    _build_from_file = _intake.build_from_file
    _set_df_dtypes = _intake.set_df_dtypes
    _get_feature_type = _intake.get_feature_type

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
