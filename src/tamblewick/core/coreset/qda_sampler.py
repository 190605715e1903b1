"""QDA sensitivity and the QDA coreset class: every class's rows are scored on their
own by the PCA sensitivity, and each class's scores are multiplied by its prior."""

from __future__ import annotations

from typing import Optional, Union

import numpy as np
from numpy.random import Generator
from sklearn.utils.validation import _check_sample_weight

from tamblewick._argcheck import check_arg_type
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.common import sensitivity_error
from tamblewick.core.coreset.pca_sampler import sensitivity_pca
from tamblewick.core.coreset.svd_sampler import _set_algorithm

__all__ = ["sensitivity_qda", "CoresetQDA"]


def sensitivity_qda(
    X,
    y,
    w=None,
    svd_function: Optional[str] = None,
    n_components: Optional[int] = None,
    priors=None,
    class_weight: Optional[dict] = None,
    dtype: str = "float32",
) -> np.ndarray:
    """Per-row sensitivities (float64): each row's PCA sensitivity within its own class,
    computed with its weight times its class factor, times the class prior. Priors
    default to the unweighted share of rows of each class and are used unchanged."""
    check_arg_type("n_components", n_components, int, allow_none=True)
    check_arg_type("class_weight", class_weight, dict, allow_none=True)
    check_arg_type("dtype", dtype, str)
    if n_components is None:
        # The same count for every class, also for classes with fewer rows.
        n_components = int(min(X.shape[0], X.shape[1]))
    n_samples = len(y)
    labels = np.asarray(y)
    classes, inverse, counts = np.unique(labels, return_inverse=True, return_counts=True)
    sensitivities = np.zeros(n_samples, dtype=np.float64)
    if n_samples == 0:
        # No class to score; scikit-learn refuses weights for an empty X.
        return sensitivities
    w = _check_sample_weight(w, X, dtype=X.dtype)
    if class_weight is not None:
        factors = np.array([class_weight.get(label, 1.0) for label in classes], dtype=float)
        w = w * factors[inverse.reshape(-1)]
    if priors is None:
        priors = counts / n_samples
    for label, prior in zip(classes, priors):
        rows = np.flatnonzero(labels == label)
        scores = sensitivity_pca(
            X[rows, :], w=w[rows], n_components=n_components, svd_function=svd_function,
            dtype=dtype,
        )
        sensitivities[rows] = scores * prior
    return sensitivities


class CoresetQDA(CoresetBase):
    """Coreset for quadratic discriminant analysis; ``algorithm`` names the SVD-family
    method of the per-class PCA sensitivities."""

    _coreset_type = "classification"
    _possible_sensitivities = ["svd", "super", "group", "woodruff"]

    def __init__(
        self,
        algorithm: str = "svd",
        *,
        random_state: Union[int, Generator, None] = None,
        **sensitivity_kwargs,
    ):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        self.is_classification = True
        _set_algorithm(self, algorithm, sensitivity_kwargs)

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        if self.algorithm not in self._possible_sensitivities:
            raise sensitivity_error(self._possible_sensitivities)
        return sensitivity_qda(X, y, w, svd_function=self.algorithm, **self.sensitivity_kwargs)
