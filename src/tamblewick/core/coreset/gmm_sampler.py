"""Gaussian-mixture coreset: sensitivities from a weighted k-means++ seeding."""

from __future__ import annotations

import numpy as np

from tamblewick import _engine
from tamblewick._argcheck import check_arg_type
from tamblewick._bridge import as_float_array, power_of_two_scaled
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

_kernels = _engine.mixtures


def sensitivity_gmm(X, w=None, *, k: int = 2, random_state=None) -> np.ndarray:
    """d(r) / sum(d) + 5 / W(c(r)) per row r, with d the distance to the nearest of k
    seeded centres c and W the total weight of that centre's rows.

    The distance term finds outlying rows; the cluster term keeps small clusters in the
    sample. A term with a zero denominator contributes 0, so the result is always finite.
    The seeding draws from `random_state` (None: NumPy's process-wide generator).
    """
    check_arg_type("k", k, int)
    n_samples, _ = X.shape
    w = np.ones(n_samples) if w is None else w
    # Both terms are the same for any scaling of X; scaled, the distances stay in range.
    X = power_of_two_scaled(X, per_column=False)[0]
    centers = kmeans_plusplus_w(X, k, w=w, random_state=random_state)[0]
    dt = np.float32 if X.dtype == np.float32 and centers.dtype == np.float32 else np.float64
    return _kernels.gmm_sensitivity(
        as_float_array(X, dt, ndim=2),
        as_float_array(centers, dt, ndim=2, name="centers"),
        as_float_array(w, np.float64, ndim=1, name="w"),
    )


class CoresetGMM(CoresetBase):
    _coreset_type = "unsupervised"
    _possible_sensitivities = ["kmeans"]

    def __init__(self, *, algorithm: str = "kmeans", random_state=None, **sensitivity_kwargs):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        if algorithm not in self._possible_sensitivities:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        self._algorithm = algorithm
        self.sensitivity_kwargs = sensitivity_kwargs

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        if self.algorithm != "kmeans":
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        self.sensitivity_f = sensitivity_gmm
        return self.sensitivity_f(X, w, **self.sensitivity_kwargs,
                                  random_state=self._legacy_random_state())
