"""One service per model family that works with a single coreset of the whole dataset.

The classes wire the plain front to a coreset class, its parameter record and a default
model class. Three behaviours are their own: the classification services take the class
weighting back out of the coreset weights they return, the decision-tree service picks
its model class from the boosting libraries installed, and the k-means service seeds
its model with weighted k-means++ centres of the coreset before fitting.
"""

from __future__ import annotations

import inspect
import os
from typing import Iterable, Tuple, Union

import numpy as np
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression

from tamblewick._argcheck import check_arg_type
from tamblewick.core.coreset import (
    CoresetDTC,
    CoresetKMeans,
    CoresetLG,
    CoresetPCA,
    CoresetReg,
    CoresetSVD,
)
from tamblewick.core.sklearn_extra import WPCA, WSVD, kmeans_plusplus_w
from tamblewick.data import DataParams
from tamblewick.services._service_foundation import DataManagerT
from tamblewick.services._service_training import model_to_fit
from tamblewick.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
)
from tamblewick.services.coreset._base import CoresetService
from tamblewick.services.coreset_tree._default_model import default_model_cls
from tamblewick.utils import telemetry


class CoresetServiceSVD(CoresetService):
    """One coreset of the whole dataset for SVD, trained with the weighted `WSVD`."""

    coreset_cls = CoresetSVD
    coreset_params_cls = CoresetParamsSVD
    model_cls = WSVD
    _is_supervised = False


class CoresetServiceClassification(CoresetService):
    """The classification services' common base: a coreset whose weights may hold
    class weights. It builds nothing itself; use one of its subclasses."""

    _is_supervised = True
    is_classification = True

    @telemetry
    def get_coreset(self, inverse_class_weight: bool = True) -> Tuple[Iterable, Iterable]:
        """The coreset as (positions of its rows in the data it was built on, weights).

        A coreset built with `class_weight` among its coreset parameters carries the
        class weights inside its weights. With `inverse_class_weight` true they are
        divided back out, for a classifier that is given the same class weights; with
        false they stay in, for a classifier trained without them.
        """
        idxs, weights = super().get_coreset()
        class_weight = self.coreset_params.to_dict().get("class_weight")
        if inverse_class_weight and class_weight is not None:
            coreset = self.coreset
            labels = np.asarray(
                coreset._decode_classes(np.asarray(coreset.y_encoded)[idxs])).tolist()
            divisors = np.array([class_weight.get(label, 1.0) for label in labels],
                                dtype=np.float64)
            # A class weighted 0 cannot be divided out: its rows keep the weight they
            # were given, rather than turning into inf or NaN.
            divisors[divisors == 0] = 1.0
            weights = np.asarray(weights, dtype=np.float64) / divisors
        return idxs, weights


class CoresetServiceLG(CoresetServiceClassification):
    """One coreset of the whole dataset for logistic regression."""

    coreset_cls = CoresetLG
    coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression


class CoresetServiceDTC(CoresetServiceClassification):
    """One coreset of the whole dataset for classification with decision-tree models;
    the default model is the first installed gradient-boosting classifier."""

    coreset_cls = CoresetDTC
    coreset_params_cls = CoresetParamsDTC

    @telemetry
    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        coreset_size: Union[int, dict, float] = 0.05,
        coreset_params: Union[CoresetParams, dict] = None,
        sample_all: Iterable = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
    ):
        # The first boosting library installed gives the model class, asked afresh at
        # every construction.
        self.model_cls = default_model_cls("Classifier", GradientBoostingClassifier)
        super().__init__(
            data_manager=data_manager,
            data_params=data_params,
            coreset_size=coreset_size,
            coreset_params=coreset_params,
            sample_all=sample_all,
            working_directory=working_directory,
            cache_dir=cache_dir,
        )

    @classmethod
    def _load_params(cls, *args, **kwargs):
        # A save keeps the data-tuning record that the front made of `coreset_size`;
        # this constructor takes the size itself, so the record is handed back as it.
        service_params, load_dir = super()._load_params(*args, **kwargs)
        class_params = service_params["class_params"]
        tuning = class_params.pop("data_tuning_params")
        class_params["coreset_size"] = tuning.coreset_size[0]
        return service_params, load_dir


class CoresetServicePCA(CoresetService):
    """Subclass of CoresetService for PCA"""

    coreset_cls = CoresetPCA
    coreset_params_cls = CoresetParamsPCA
    model_cls = WPCA
    _is_supervised = False


def _default_n_clusters(model, model_cls):
    """The number of clusters the model will use: the given model's own, else the
    default of the model class."""
    if model is not None and getattr(model, "n_clusters", None) is not None:
        return model.n_clusters
    parameter = inspect.signature(model_cls).parameters.get("n_clusters")
    if parameter is None or parameter.default is parameter.empty:
        raise ValueError(f"`n_clusters` must be given: {model_cls.__name__} has no default")
    return parameter.default


class CoresetServiceKMeans(CoresetService):
    """Subclass of CoresetService for KMeans"""

    coreset_cls = CoresetKMeans
    coreset_params_cls = CoresetParamsKMeans
    model_cls = KMeans
    _is_supervised = False

    def _fit_internal(self, X, y, weights, model=None, params=None,
                      preprocessing_info: dict = None, sparse_threshold: float = None,
                      n_clusters=None, model_fit_params=None, **model_params):
        """Fits k-means on the coreset from weighted k-means++ centres of it."""
        check_arg_type("preprocessing_info", preprocessing_info, dict, allow_none=True)
        check_arg_type("sparse_threshold", sparse_threshold, float, allow_none=True)
        if n_clusters is None:
            # The seeding and the model must agree on the number of centres.
            n_clusters = _default_n_clusters(model, self.model_cls)
        centers = kmeans_plusplus_w(X=X, n_clusters=n_clusters, w=weights,
                                    random_state=model_params.get("random_state"))[0]
        if model is None:
            # One initialisation from the seeded centres, unless the caller asks for
            # more: a caller's keyword wins over the default.
            model = self.model_cls(**{"n_clusters": n_clusters, "n_init": 1, **model_params})
        else:
            # The seeded centres go to a clone with the user's settings: the user's own
            # model stays as given.
            model = model_to_fit(model, self.model_cls, {})
        model.set_params(init=centers)
        model.fit(X, y, sample_weight=weights, **(model_fit_params or {}))
        return model


class CoresetServiceLR(CoresetService):
    """Subclass of CoresetService for linear regression"""

    coreset_cls = CoresetReg
    coreset_params_cls = CoresetParamsLR
    model_cls = LinearRegression
    _is_supervised = True
