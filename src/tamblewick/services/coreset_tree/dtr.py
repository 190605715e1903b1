"""The coreset tree service for regression with decision-tree models."""

from __future__ import annotations

import os  # noqa: F401  (named by the annotation texts)
from typing import Any, Callable, Tuple, Union  # noqa: F401

import numpy as np  # noqa: F401  (named by the annotation texts)
from sklearn.ensemble import GradientBoostingRegressor

from tamblewick._argcheck import checked_keywords
from tamblewick.core.coreset.regtree_sampler import CoresetDTR
from tamblewick.data import DataParams  # noqa: F401
from tamblewick.services._service_foundation import DataManagerT  # noqa: F401
from tamblewick.services.common import CoresetParamsDTR, DataTuningParams
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._default_model import default_model_cls
from tamblewick.services.coreset_tree._treemodel_mixin import DTMixin
from tamblewick.utils import telemetry


class CoresetTreeServiceDTR(DTMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    """Coreset tree service for regression problems solved with decision-tree models,
    in practice gradient-boosted tree regressors.

    `optimized_for` is required and names the main usage of the service: "training",
    "cleaning" or the list of both. From `n_instances`, `n_classes`, `max_memory_gb` and
    the number of features deduced from the data, the service decides whether to build a
    real coreset tree or a single coreset over the whole dataset, and deduces
    `chunk_size` and the coreset size. Explicitly given `chunk_size` and coreset size
    override them (less recommended).

    Parameters:
        data_manager: data-manager class that stores the data locally; by default only
            the sampled data is stored, in HDF5 files.
        data_params: data preprocessing information.
        data_tuning_params: data tuning information.
        n_instances: total number of instances that will be processed (an estimate is
            allowed).
        max_memory_gb: the most memory in GB to use; without it the server's total
            memory; only 80% of either is considered.
        n_classes: one of the values from which the tree's shape and sizes are deduced.
        optimized_for: "training", "cleaning" or the list of both.
        chunk_size: instances per tree node; overrides `optimized_for`, `n_instances`,
            `n_classes` and `max_memory_gb`. 0 makes the nodes follow the input chunks;
            -1 forces one coreset over the entire dataset if it fits into memory.
        chunk_by: split key for the data: a function, a label or a list of labels; when
            given, `chunk_size` is ignored.
        coreset_params: coreset algorithm parameters.
        working_directory: local directory for intermediate data.
        cache_dir: for internal use when a saved service is loaded.
        node_train_function: function that trains a model at tree-node level.
        node_train_function_params: keyword arguments for `node_train_function`.
        node_metadata_func: function that stores user metadata on each node.
        chunk_sample_ratio: share, from 0 to 1, of each chunk saved on top of the coreset
            for the validation methods (0.5 keeps half of each chunk's instances).
        model_cls: scikit-learn compatible model class trained on the coreset when `fit`
            or a validation method gets no model instance. By default the first of
            XGBRegressor, LGBMRegressor and CatBoostRegressor whose library is
            installed, else scikit-learn's GradientBoostingRegressor.
    """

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
            self.model_cls = model_cls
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
