"""The coreset tree service for PCA."""

from __future__ import annotations

import os
from typing import Any, Callable, Tuple, Union

import numpy as np  # named by the annotation texts

from tamblewick._argcheck import checked_keywords
from tamblewick.core.coreset import CoresetPCA
from tamblewick.core.sklearn_extra import WPCA
from tamblewick.data import DataParams
from tamblewick.services._service_foundation import DataManagerT
from tamblewick.services.common import CoresetParams, CoresetParamsPCA, DataTuningParams
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceUnsupervisedMixin
from tamblewick.services.coreset_tree._saved_keywords import load_params_without
from tamblewick.utils import telemetry


class CoresetTreeServicePCA(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for PCA: creates a coreset tree and works with it.

    The samples of a coreset carry weights, so a model trained on it must accept sample
    weights. scikit-learn's PCA does not: use this service's own training methods, which
    pass the weights. The default model class is `WPCA`, a weighted extension of
    scikit-learn's PCA.
    """

    _coreset_cls = CoresetPCA
    _coreset_params_cls = CoresetParamsPCA
    model_cls = WPCA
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
        coreset_params: Union[CoresetParams, dict] = None,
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
