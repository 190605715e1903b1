"""Uniform coresets: every row alike, or one value per k-means cluster."""

from __future__ import annotations

from typing import Optional

import numpy as np
from sklearn.cluster import KMeans

from tamblewick._argcheck import check_arg_type
from tamblewick.core.coreset._base import CoresetBase


def sensitivity_uniform(X, y=None, w=None, dtype: Optional[str] = None) -> np.ndarray:
    """1/n for each of the n rows of X, whatever the data, target and weights."""
    check_arg_type("dtype", dtype, str, allow_none=True)
    n = X.shape[0]
    return np.ones(n) / n


def sensitivity_kmeans(X, y=None, w=None, *, k: int = 2, dtype: Optional[str] = None) -> np.ndarray:
    """k times the size of the row's k-means cluster: rows of small clusters are rarer
    and so weigh less in a uniform draw over clusters."""
    check_arg_type("k", k, int)
    check_arg_type("dtype", dtype, str, allow_none=True)
    if dtype is not None and X.dtype.name != dtype:
        X = X.astype(dtype)
    labels = KMeans(n_clusters=k).fit_predict(X)
    sizes = np.bincount(labels, minlength=k)
    return np.float64(k) * sizes[labels]


class CoresetUniform(CoresetBase):
    _possible_sensitivities = ["uniform", "kmeans"]
    _coreset_type = "unsupervised"

    def __init__(self, *, algorithm: str = "uniform", random_state=None,
                 det_weights_behaviour: str = "auto", deterministic_size: Optional[float] = None,
                 is_classification: bool = False, **sensitivity_kwargs):
        """`is_classification` samples uniformly with a minimum from each class, as in a
        classification scenario (always on for the classification subclass)."""
        check_arg_type("algorithm", algorithm, str)
        check_arg_type("det_weights_behaviour", det_weights_behaviour, str)
        check_arg_type("deterministic_size", deterministic_size, float, allow_none=True)
        super().__init__(random_state=random_state)
        if self._coreset_type == "classification":
            self.is_classification = True
        else:
            self.is_classification = is_classification
        if algorithm not in self._possible_sensitivities:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        if self.algorithm == "uniform":
            func = sensitivity_uniform
        elif self.algorithm == "kmeans":
            func = sensitivity_kmeans
        else:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        return func(X, **self.sensitivity_kwargs)


class CoresetUniformClassification(CoresetUniform):
    _coreset_type = "classification"


class CoresetUniformRegression(CoresetUniform):
    _coreset_type = "regression"
