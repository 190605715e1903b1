"""The coreset tree service for logistic regression."""

from __future__ import annotations

import os
from typing import Any, Callable, Tuple, Union

import numpy as np  # named by the annotation texts
from sklearn.linear_model import LogisticRegression

from tamblewick._argcheck import checked_keywords
from tamblewick.core.coreset import CoresetLG
from tamblewick.core.tree.common import TreeOptimizedFor
from tamblewick.data import DataParams
from tamblewick.services._service_foundation import DataManagerT
from tamblewick.services.common import (
    CoresetParams,
    CoresetParamsLG,
    DataTuningParamsClassification,
)
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin
from tamblewick.services.coreset_tree._estimation import EstimationMixin
from tamblewick.services.coreset_tree._estimation_encoding import one_hot_for_estimation
from tamblewick.utils import telemetry


class CoresetTreeServiceLG(EstimationMixin, CoresetTreeServiceClassifierMixin,
                           CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    """Subclass of CoresetTreeService for logistic regression: creates a coreset tree and
    works with it.

    A classifier trained with class weights is best served by a coreset built with
    them: pass `class_weight` in `coreset_params`. Then either keep passing the class
    weights to the classifier and take the coreset with `inverse_class_weight` true
    (the default), or stop passing them and take it with `inverse_class_weight` false.
    """

    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression
    _estimator_types = ["unified", "lightweight", "lightweight_per_feature"]

    @telemetry
    @checked_keywords
    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        data_tuning_params: Union[DataTuningParamsClassification, dict] = None,
        n_instances: int = None,
        max_memory_gb: int = None,
        n_classes: int = None,
        optimized_for: Union[list, str] = TreeOptimizedFor.training,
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
        build_w_estimation: bool = False,
    ):
        self.build_w_estimation = build_w_estimation
        # Estimators score new rows on one-hot encoded features only.
        data_params = one_hot_for_estimation(data_params, coreset_params, build_w_estimation)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            n_instances=n_instances,
            max_memory_gb=max_memory_gb,
            n_classes=n_classes,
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
        if self.build_w_estimation:
            self.coreset_params["training"].enable_estimation = True
