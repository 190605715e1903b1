"""The base class of every service: construction and end of life, the build roads
(arrays, frames, files, Databricks queries, tensors), fitting on a coreset and
predicting, saving and loading a whole service."""

from __future__ import annotations

import abc
import contextlib
import contextvars
import inspect
import itertools  # noqa: F401  (the intake's iterator tools, bound with the module)
import json  # noqa: F401  (bound by the module, as its readers expect)
import os
import pathlib
import re
import shutil
import uuid
from abc import ABC
from datetime import datetime, timedelta, timezone
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar, Union

import numpy as np
import pandas as pd  # noqa: F401  (the frame library of the build roads)

from tamblewick._argcheck import check_arg_type
from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data import (
    DataManagerBase,
    DataManagerHDF5,
    DataManagerSqlite,
    DataParams,
    DefaultDataManager,
    get_working_directory,
    resolve_manager_cls,
)
from tamblewick.data import helpers as data_helpers
from tamblewick.data.databricks.connection import DatabricksConnection
from tamblewick.data.databricks.manager import DatabricksQueryManager
from tamblewick.data.databricks.utils import PREFIX, TARGET_PREFIX, save_databricks_chunks
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.data.utils import deserialize_function
from tamblewick.services import _intake
from tamblewick.services._intake import (  # noqa: F401  (the module's message constants)
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE,
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE,
)
from tamblewick.services._parameter_help import document_parameters
from tamblewick.services._service_paths import (
    check_name,
    forget_cache_dir,
    incomplete_save_name,
    local_or_storage_path,
    made_cache_dir,
    mark_cache_dir,
    move_save_into_place,
    remember_cache_dir,
    remove_stale_saves,
    unmark_cache_dir,
)
from tamblewick.services._signing import (
    OpenedSave,
    dump_signed,
    has_manifest,
    load_signed,
    write_manifest,
)
from tamblewick.services.common import CoresetParams, DataTuningParams, PreprocessingParams
from tamblewick.services.helpers import JSONEncoderKeyed, load_keyed_json
from tamblewick.utils import user_warning

DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)
CoresetServiceBaseT = TypeVar("CoresetServiceBaseT", bound="CoresetServiceBase")

SERVICE_PARAMS_FILE = "service_params.json"
MODEL_FILE = "model.pickle"
_SAVE_TIME_FORMAT = "%Y%m%d_%H%M%S"
_CACHE_ROOT = ".tamblewick_cache"
# Taken once, when the module loads: the default router of `_resolve_load_dir`.
_PROCESS_STORAGE_ROUTER = StorageManager()
_NO_MODEL_MESSAGE = "The service has no fitted model yet: call fit() before predicting"
# A load that finds the save it read removed under it by a later save starts again, on
# the later save; this bounds how often.
_LOAD_ATTEMPTS = 5
_STALE_STORE_SAVE_AFTER = timedelta(days=1)
_CLASS_SIZE_VALUE_MESSAGE = (
    "`class_size` maps a class to a number of samples (an int, 0 or more), \"all\" or "
    "\"any\"; class {!r} has {!r}")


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
        try:
            self._cleanup()
        except BaseException:  # noqa: BLE001  (a finaliser must never raise)
            pass

    @classmethod
    def _get_default_manager(cls):
        name = TamblewickConfiguration().get_param_str("default_data_manager")
        if name == "sqlite":
            return DataManagerSqlite
        if name == "hdf5":
            return DataManagerHDF5
        return cls.data_manager_cls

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
        check_name(name)
        for attempt in range(1, _LOAD_ATTEMPTS + 1):
            load = _LoadAttempt()
            token = _LOAD_ATTEMPT.set(load)
            service = None
            try:
                service = cls._load_once(dir_path, name, data_manager, working_directory,
                                         load)
                if load.still_whole():
                    return service
            except Exception:
                # A refusal or a missing file of a save that a later save replaced while
                # it was read says nothing of the later save: that one is loaded.
                if attempt == _LOAD_ATTEMPTS or not load.replaced():
                    load.discard(None)
                    raise
            finally:
                _LOAD_ATTEMPT.reset(token)
                load.close()
            load.discard(service if data_manager is None else None)
        raise FileNotFoundError(
            f"No saved service in {dir_path} stayed in place long enough to be loaded: it "
            f"was replaced {_LOAD_ATTEMPTS} times while being read")

    @classmethod
    def _load_once(cls, dir_path, name, data_manager, working_directory,
                   load: _LoadAttempt) -> CoresetServiceBaseT:
        service_params, load_dir = cls._load_params(
            dir_path, name, data_manager=data_manager, working_directory=working_directory
        )
        # Every later file comes from the very save the parameters came from.
        read_dir = load.saves[-1].path if load.saves else load_dir
        class_params = service_params.pop("class_params")
        service = cls(**class_params)
        router = service.storage_router
        # Read through the router, so that a save in cloud storage has its model too.
        model_path = router.joinpath(read_dir, MODEL_FILE)
        service.model = load_signed(router, model_path) if router.exists(model_path) else None
        service.service_params = service_params
        service._post_load(local_or_storage_path(router, read_dir))
        return service

    def _post_load(self, load_dir: pathlib.Path) -> None:
        return None

    # --- the two operations every front class provides --------------------------------

    @abc.abstractmethod
    def _get_coreset_internal(self, **params):
        """The coreset of a tree as a mapping of its arrays ("X", "y", "w", ...)."""

    # --- fit and predict --------------------------------------------------------------

    def _require_model(self) -> None:
        """Refuses a prediction before any fit, which would otherwise fail deep inside
        with an error about None."""
        if self.model is None:
            raise ValueError(_NO_MODEL_MESSAGE)

    def _predict(self, X):
        self._require_model()
        return self.model.predict(X)

    def _predict_proba(self, X):
        self._require_model()
        return self.model.predict_proba(X)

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
        if local_copy_dir is not None:
            local_copy_dir = pathlib.Path(local_copy_dir)
            main_files = _intake.local_chunk_files(local_copy_dir, PREFIX)
            # A local copy, once complete, is reused whatever the queries now say.
            if main_files:
                target_files = _intake.local_chunk_files(local_copy_dir, TARGET_PREFIX) or None
                return self._build_from_file(main_files, target_files, **params)
        connection = DatabricksConnection(catalog=catalog, schema=schema, http_path=http_path)
        databricks_manager = DatabricksQueryManager(connection=connection)
        chunk_size = params.get("chunk_size")

        def concatenate_generators(queries):
            if isinstance(queries, str):
                yield from databricks_manager.get_data(queries, chunk_size=chunk_size)
                return
            for one_query in queries:
                yield from databricks_manager.get_data(one_query, chunk_size=chunk_size)

        datasets = concatenate_generators(query)
        target_datasets = None if target_query is None else concatenate_generators(target_query)
        if local_copy_dir is not None:
            datasets, target_datasets = save_databricks_chunks(
                datasets, target_datasets, local_copy_dir)
        return self._build_from_df(datasets, target_datasets, **params)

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
        dir_path = str(dir_path)
        if router.exists(dir_path) and not router.is_dir(dir_path):
            raise AssertionError(f"`dir_path` is not a directory ({dir_path})")
        router.mkdir(dir_path, parents=True, exist_ok=True)
        # A local save is written aside and renamed into place whole, so that no load
        # ever sees it half-written, and one with `override` replaces the earlier save
        # only once it is complete. Object stores have no rename: there every save is
        # written under a name of its own, which only its manifest, written last, makes
        # a save; an override save removes the saves it replaces only after that, and a
        # load takes the newest complete one.
        in_place = not router.is_local(dir_path)
        now = datetime.now(timezone.utc)
        if not override:
            final_name = f"{name}_{now.strftime(_SAVE_TIME_FORMAT)}"
        elif in_place:
            final_name = f"{name}_{now.strftime(_SAVE_TIME_FORMAT)}_{now.strftime('%f')}"
        else:
            final_name = name
        save_dir = str(router.joinpath(dir_path, final_name))
        if not override and router.exists(save_dir):
            raise AssertionError(f"save_dir already exist ({save_dir})")
        if in_place:
            work_dir = save_dir
        else:
            remove_stale_saves(dir_path, name)
            work_dir = str(router.joinpath(dir_path, incomplete_save_name(final_name)))
        router.mkdir(work_dir)
        try:
            self._write_saved_service(router, work_dir, service_params, is_tree)
            if write_more is not None:
                write_more(work_dir)
            write_manifest(router, work_dir)
            if not in_place:
                move_save_into_place(work_dir, save_dir, override)
        except BaseException:
            # What was written so far goes: nothing of a failed save is ever loaded.
            try:
                router.remove_dir(work_dir)
            except Exception as exc:  # noqa: BLE001  (the save's own error is the one to see)
                user_warning(f"Failed to remove the incomplete save {work_dir} ({exc})")
            raise
        if in_place:
            self._remove_replaced_saves(router, dir_path, name, final_name, override)
        return save_dir

    @staticmethod
    def _remove_replaced_saves(router, dir_path: str, name: str, final_name: str,
                               override: bool) -> None:
        """On an object store, once the save `final_name` is complete: with `override`
        the earlier complete saves it replaces go (the one named `name`, and the
        earlier override saves), and any save of `name` left without its manifest by a
        killed process. No process can be asked whether it still writes there, so that
        takes a day, not the hour a local leftover takes."""
        written = re.compile(re.escape(name) + r"_(\d{8}_\d{6})(_\d{6})?$")
        stale_before = datetime.now(timezone.utc) - _STALE_STORE_SAVE_AFTER
        for entry in router.iterdir(dir_path, include_dirs=True):
            entry_name = router.name(entry.rstrip("/"))
            match = written.match(entry_name)
            if entry_name == final_name or not (match or entry_name == name):
                continue
            try:
                if has_manifest(router, entry):
                    replaced = override and entry_name < final_name and (
                        entry_name == name or match.group(2))
                else:
                    replaced = match is not None and datetime.strptime(
                        match.group(1), _SAVE_TIME_FORMAT).replace(
                        tzinfo=timezone.utc) < stale_before
                if replaced and router.is_dir(entry):
                    router.remove_dir(entry)
            except Exception as exc:  # noqa: BLE001  (the new save is complete and stays)
                user_warning(f"Failed to remove the earlier save {entry} ({exc})")

    def _write_saved_service(self, router, save_dir: str, service_params, is_tree: bool):
        model_path = router.joinpath(save_dir, MODEL_FILE)
        service_params_path = router.joinpath(save_dir, SERVICE_PARAMS_FILE)
        class_params = dict(self.params)
        coreset_params = class_params["coreset_params"]
        if is_tree:
            class_params["coreset_params"] = (
                {key: record.to_json() for key, record in coreset_params.items()}
                if coreset_params else None
            )
        else:
            class_params["coreset_params"] = coreset_params.to_json() if coreset_params else None
        # A loaded service carries what it was loaded with into every later save.
        d = self.service_params if self.service_params else {}
        d.update(dict(
            data_manager_schema=self.data_manager.save(save_dir),
            data_manager_cls=type(self.data_manager).__name__,
            class_params=class_params,
            **(service_params or {}),
        ))
        router.dump_bytes(data_helpers.jsonobj_to_bytes(d, cls=JSONEncoderKeyed),
                          service_params_path)
        if self.model:
            dump_signed(router, self.model, model_path)

    @classmethod
    def _load_params(
        cls,
        dir_path: Union[str, os.PathLike],
        name: str = None,
        *,
        data_manager: DataManagerT = None,
        working_directory: Union[str, os.PathLike] = None,
    ) -> Tuple[Dict[str, Any], str]:
        """Restores a service object's parameters from a directory; returns
        service_params, load_dir."""
        check_name(name)
        router = StorageManager()
        load_dir = cls._resolve_load_dir(dir_path, name, router)
        if not router.exists(load_dir):
            raise FileNotFoundError(
                f"No complete saved service found in {dir_path}: {load_dir} does not exist")
        # Before anything of the save is read: every file as the save wrote it, and all
        # read from the one save opened here.
        save = _open_save(router, load_dir)
        stream = router.read_bytes(router.joinpath(save.path, SERVICE_PARAMS_FILE))
        service_params = load_keyed_json(stream)
        schema = service_params["data_manager_schema"]
        class_params = service_params["class_params"]
        manager_cls_name = service_params["data_manager_cls"]

        saved_working_directory = class_params.get("working_directory")
        if not pathlib.Path(saved_working_directory).exists():
            saved_working_directory = None
        working_directory = (working_directory or saved_working_directory
                             or get_working_directory())
        cache_dir = cls._make_cache_dir(working_directory) if working_directory else None

        if not data_manager:
            manager_cls = (resolve_manager_cls(manager_cls_name) if manager_cls_name else None)
            manager_cls = manager_cls or cls.data_manager_cls
            seq_column = schema["data_params"]["seq_column"]
            if seq_column is not None:
                granularity = seq_column.get("granularity")
                if isinstance(granularity, dict):
                    function = deserialize_function(granularity)
                    seq_column["granularity"] = function
                    schema["data_params_internal"]["seq_granularity_"] = function
            data_manager = manager_cls.load(
                manager_cls.schema_cls(**schema), working_directory=cache_dir, load_dir=save.path
            )

        data_tuning_params = class_params["data_tuning_params"]
        class_params.update(
            data_manager=data_manager,
            cache_dir=cache_dir,
            data_tuning_params=cls._data_tuning_params_cls(**data_tuning_params),
        )
        sample_params_cls = cls._data_tuning_params_cls._sample_params_cls
        service_params["tree_params"] = [
            sample_params_cls(**tree["sample_params"]) for tree in service_params["tree_params"]
        ]
        return service_params, load_dir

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
            self._settle_inverse_class_weight(params, model, model_params, coreset_params)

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

    @staticmethod
    def _settle_inverse_class_weight(params: dict, model, model_params, coreset_params) -> None:
        """Whether the fit's coreset is weighted by inverse class weights: yes when the
        model reweights classes itself, no when only the coreset was sampled with class
        weights, else the query's own default."""
        value = params.get("inverse_class_weight")
        if "inverse_class_weight" in params and not (isinstance(value, str) and value == "empty"):
            if value is None:
                del params["inverse_class_weight"]
            return
        params.pop("inverse_class_weight", None)
        if model is not None and getattr(model, "class_weight", None) is not None:
            params["inverse_class_weight"] = True
        elif model_params is not None and model_params.get("class_weight") is not None:
            params["inverse_class_weight"] = True
        elif coreset_params and coreset_params.get("class_weight") is not None:
            params["inverse_class_weight"] = False

    def _fit_after(self, model, params: dict, preprocessing_info: dict = None) -> None:
        check_arg_type("params", params, dict)
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        self.model = model
        self.preprocessing_info = preprocessing_info

    def _prepare_encoded_data(self, X, y, weights, params, **kwargs) -> Dict[str, Any]:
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
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        check_arg_type("sparse_threshold", sparse_threshold, float, allow_none=True)
        check_arg_type("model_fit_params", model_fit_params, dict, allow_none=True)
        if X.size == 0:
            raise ValueError(
                "Can't fit on empty data! Check that the coreset contains data. Given X: "
                f"{X} with shape: {X.shape}"
            )
        if model is None:
            model = self.model_cls(**model_params)
        else:
            model.set_params(**model_params)
        model.fit(X, y, sample_weight=weights, **(model_fit_params or {}))
        return model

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
    def _resolve_load_dir(
        cls,
        dir_path: Union[str, os.PathLike],
        name: str = None,
        storage_router: StorageManager = _PROCESS_STORAGE_ROUTER,
    ) -> str:
        check_name(name)
        if not name:
            name = cls._get_save_name()
        router = storage_router
        # The very directory a save returned is that save (and one that lost its
        # manifest is refused as such, not searched for saves inside).
        if has_manifest(router, dir_path) or router.exists(
                router.joinpath(dir_path, SERVICE_PARAMS_FILE)):
            return str(dir_path)
        # The whole entry name is tested, with `name` taken literally: a name holding a
        # "." or another pattern character must find its own saves and no others.
        stamped = re.compile(re.escape(name) + r"_\d{8}_\d{4}")
        candidates = []
        if router.exists(dir_path):
            for entry in router.iterdir(dir_path, include_dirs=True):
                if not router.is_dir(entry):
                    continue
                entry_name = router.name(entry)
                if entry_name != name and not stamped.match(entry_name):
                    continue
                # Only a complete save has its manifest, which it writes last.
                if has_manifest(router, entry):
                    candidates.append(entry)
        if candidates:
            return sorted(candidates, key=str, reverse=True)[0]
        return router.joinpath(dir_path, name)

    @classmethod
    def _make_cache_dir(cls, root, create: bool = True) -> pathlib.Path:
        if not root:
            root = get_working_directory()
        path = pathlib.Path(root) / _CACHE_ROOT / f"{cls._get_save_name()}_{str(uuid.uuid4())[:8]}"
        if create:
            path.mkdir(parents=True, exist_ok=True)
            mark_cache_dir(path, cls._get_save_name())
        remember_cache_dir(path)
        load = _LOAD_ATTEMPT.get(None)
        if load is not None:
            load.cache_dirs.append(path)
        return path

    def _cleanup(self, remove_cache: bool = True) -> None:
        try:
            if self.data_manager:
                self.data_manager.close()
        except Exception:  # noqa: BLE001  (the end of life goes on whatever the close did)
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
        except Exception as exc:  # noqa: BLE001  (reported, never raised)
            user_warning(f"Failed to remove cache {cache_dir} ({exc})")
        return None

    # --- cleaning-sample arguments ----------------------------------------------------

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
        check_arg_type("size", size, int, allow_none=True)
        check_arg_type("class_size", class_size, dict, allow_none=True)
        if size and size < 0:
            raise ValueError("`size` needs to be greater than 0")
        if size is None:
            if not is_classification:
                raise ValueError("`size` must be provided.")
            if not class_size:
                raise ValueError("Either `class_size` or `size` must be provided.")
        for label, value in (class_size or {}).items():
            # A negative or fractional count would silently shrink the other classes'
            # share, and any other text than the two keywords is a typo.
            if isinstance(value, str) and value in ("all", "any"):
                continue
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) \
                    or value < 0:
                raise ValueError(_CLASS_SIZE_VALUE_MESSAGE.format(label, value))

        target = self.data_manager.data_params.target
        if class_size and target:
            class_size = self._cast_class_size_keys(class_size, target.dtype)

        classes = None
        sample_all = None
        if class_size and any(v == "any" for v in class_size.values()):
            classes = list(class_size)
            class_size = {k: v for k, v in class_size.items() if v != "any"}
        if class_size and any(v == "all" for v in class_size.values()):
            sample_all = [k for k, v in class_size.items() if v == "all"]
            class_size = {k: v for k, v in class_size.items() if v != "all"}
        if not size and not class_size and sample_all:
            classes = sample_all
        if (class_size or sample_all or classes) and not is_classification:
            raise ValueError("`class_size and sample_all can only be used in classification tasks")
        return size, class_size, classes, sample_all

    def _cast_class_size_keys(self, class_size: dict, target_dtype) -> dict:
        """`class_size` keyed by labels of the target's type (text labels of an integer
        target become integers), so that they name the stored classes."""
        keys = np.array(list(class_size))
        if target_dtype is None or self.data_manager.data_params_internal.y_mixed_types:
            return class_size
        target_dtype = np.dtype(target_dtype)
        if target_dtype.kind == keys.dtype.kind:
            return class_size
        try:
            converted = list(keys.astype(target_dtype))
        except Exception as exc:
            raise ValueError(
                f"Cannot convert `class_size` keys. Expected {target_dtype.name} got "
                f"{keys.dtype.name} instead."
            ) from exc
        return dict(zip(converted, class_size.values()))



class _LoadAttempt:
    """What one attempt of `_load` opened and made: the saves it reads (all of one
    save) and the cache directories it made, which go if the attempt does."""

    def __init__(self):
        self.saves: List[OpenedSave] = []
        self.cache_dirs: List[pathlib.Path] = []

    def still_whole(self) -> bool:
        return all(save.still_whole() for save in self.saves)

    def replaced(self) -> bool:
        return any(save.replaced() for save in self.saves)

    def close(self) -> None:
        for save in self.saves:
            save.close()

    def discard(self, service) -> None:
        if service is not None and service.data_manager is not None:
            with contextlib.suppress(Exception):
                service.data_manager.close()
        for cache_dir in self.cache_dirs:
            made = made_cache_dir(cache_dir)
            if made is not None:
                shutil.rmtree(made, ignore_errors=True)
                unmark_cache_dir(made)
                forget_cache_dir(cache_dir)


_LOAD_ATTEMPT: contextvars.ContextVar = contextvars.ContextVar("tamblewick_load_attempt")


def _open_save(router, load_dir: str) -> OpenedSave:
    """Opens and verifies the save in `load_dir`; a `_load` in progress reads the rest
    of it from the same save and closes it, else it closes once no longer referred to."""
    save = OpenedSave(router, load_dir)
    load = _LOAD_ATTEMPT.get(None)
    if load is not None:
        load.saves.append(save)
    save.verify()
    return save
