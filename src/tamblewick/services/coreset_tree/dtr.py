"""The coreset tree service for regression with decision-tree models."""

from __future__ import annotations

import os  # named by the annotation texts
from typing import Any, Callable, Tuple, Union

import numpy as np  # named by the annotation texts
from sklearn.ensemble import GradientBoostingRegressor

from tamblewick._argcheck import checked_keywords
from tamblewick.core.coreset.regtree_sampler import CoresetDTR
from tamblewick.data import DataParams
from tamblewick.services._parameter_help import booster_default
from tamblewick.services._service_foundation import DataManagerT
from tamblewick.services.common import CoresetParamsDTR, DataTuningParams
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._default_model import (
    checked_model_cls,
    default_model_cls,
)
from tamblewick.services.coreset_tree._treemodel_mixin import DTMixin
from tamblewick.utils import telemetry


class CoresetTreeServiceDTR(DTMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    """Coreset tree service for regression problems solved with decision-tree models,
    in practice gradient-boosted tree regressors.
    """

    _model_default_help = booster_default("Regressor")
    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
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
        n_classes: int = None,
        optimized_for: Union[list, str],
        chunk_size: int = None,
        chunk_by: Union[Callable, str, list] = None,
        coreset_params: Union[CoresetParamsDTR, dict] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
        node_train_function: Callable[[np.ndarray, np.ndarray, np.ndarray], Any] = None,
        node_train_function_params: dict = None,
        node_metadata_func: Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]], Union[list, dict, None]] = None,  # noqa: E501
        chunk_sample_ratio: float = None,
        model_cls: Any = None,
    ):
        if model_cls is not None:
            self.user_set_model = True
            self.model_cls = checked_model_cls(model_cls)
        else:
            self.model_cls = default_model_cls("Regressor", GradientBoostingRegressor)
        super().__init__(
            data_manager=data_manager, data_params=data_params, n_instances=n_instances,
            max_memory_gb=max_memory_gb, n_classes=n_classes, optimized_for=optimized_for,
            chunk_size=chunk_size, chunk_by=chunk_by, data_tuning_params=data_tuning_params,
            coreset_params=coreset_params, working_directory=working_directory,
            cache_dir=cache_dir, node_train_function=node_train_function,
            node_train_function_params=node_train_function_params,
            node_metadata_func=node_metadata_func, chunk_sample_ratio=chunk_sample_ratio,
            model_cls=None)
