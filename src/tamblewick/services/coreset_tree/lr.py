"""The coreset tree service for linear regression."""

from __future__ import annotations

import os
from typing import Any, Callable, Tuple, Union

import numpy as np  # noqa: F401  (named by the annotation texts)
from sklearn.linear_model import LinearRegression

from tamblewick._argcheck import checked_keywords
from tamblewick.core.coreset import CoresetReg
from tamblewick.data import DataParams
from tamblewick.services._service_foundation import DataManagerT
from tamblewick.services.common import CoresetParamsLR, DataTuningParams
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._saved_keywords import load_params_without
from tamblewick.utils import telemetry


class CoresetTreeServiceLR(CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for linear regression: creates a coreset tree and
    works with it.

    `optimized_for` is required and names the main usage of the service: "training",
    "cleaning" or both as a list. The service decides whether to build a real coreset
    tree or a single coreset over the whole dataset from the triplet `n_instances`,
    `max_memory_gb` and the number of features (deduced from the data), and deduces the
    chunk size and the coreset size from it. Explicit `chunk_size` and coreset size
    override all of this (less recommended).

    Parameters:
        data_manager: data-manager class that stores the data locally; by default only
            the sampled data is stored, in HDF5 files.
        data_params: data preprocessing information.
        data_tuning_params: data tuning information.
        n_instances: total number of instances that will be processed (an estimate is
            enough); the only sizing input not deduced from the data.
        max_memory_gb: memory limit in GB; when absent the machine's total memory; only
            80% of either is used.
        optimized_for: "training", "cleaning" or a list of both.
        chunk_size: instances per tree node; overrides `optimized_for`, `n_instances` and
            `max_memory_gb`; 0 makes nodes follow the input chunks; -1 forces one coreset
            over the whole dataset when it fits in memory.
        chunk_by: function, label or list of labels that splits the data into nodes;
            `chunk_size` is then ignored.
        coreset_params: coreset algorithm parameters.
        working_directory: local directory for intermediate data.
        cache_dir: for internal use when a saved service is loaded.
        node_train_function: function that trains a model per tree node.
        node_train_function_params: keyword arguments for `node_train_function`.
        node_metadata_func: function that stores user metadata on each node.
        chunk_sample_ratio: share in [0, 1] of each chunk saved besides the coreset for
            the validation methods (0.5 keeps half of each chunk).
        model_cls: scikit-learn compatible model class used when fit or a validation
            method gets no model instance; the default class is `LinearRegression`.
    """

    _coreset_cls = CoresetReg
    _coreset_params_cls = CoresetParamsLR
    model_cls = LinearRegression
    _data_tuning_params_cls = DataTuningParams

    @telemetry
    @checked_keywords
    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        data_tuning_params: Union[DataTuningParams, dict] = None,
        n_instances: int = None,
        max_memory_gb: int = None,
        optimized_for: Union[list, str],
        chunk_size: Union[dict, int] = None,
        chunk_by: Union[Callable, str, list] = None,
        coreset_params: Union[CoresetParamsLR, dict] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
        node_train_function: Callable[[np.ndarray, np.ndarray, np.ndarray], Any] = None,
        node_train_function_params: dict = None,
        node_metadata_func: Callable[
            [Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]
        ] = None,
        chunk_sample_ratio: float = None,
        model_cls: Any = None,
    ):
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            n_instances=n_instances,
            max_memory_gb=max_memory_gb,
            optimized_for=optimized_for,
            chunk_size=chunk_size,
            chunk_by=chunk_by,
            data_tuning_params=data_tuning_params,
            coreset_params=coreset_params,
            working_directory=working_directory,
            cache_dir=cache_dir,
            node_train_function=node_train_function,
            node_train_function_params=node_train_function_params,
            node_metadata_func=node_metadata_func,
            chunk_sample_ratio=chunk_sample_ratio,
            model_cls=model_cls,
        )

    _load_params = load_params_without("n_classes")
