"""Weighted k-means++ seeding, run by the engine."""

from __future__ import annotations

import math
import numbers
from typing import Optional, Tuple

import numpy as np
import scipy.sparse as sp

from tamblewick import _engine
from tamblewick._bridge import as_float_array, as_legacy_random_state, power_of_two_scaled

__all__ = ["kmeans_plusplus_w"]


def kmeans_plusplus_w(X, n_clusters: int, *, x_squared_norms=None, random_state=None,
                      n_local_trials: Optional[int] = None, w=None,
                      squared: bool = True) -> Tuple[np.ndarray, np.ndarray]:
    """Weighted greedy k-means++ seeding: (centers, centers_ind).

    The first centre is drawn in proportion to `w`, each further one as the best of
    `n_local_trials` (default 2 + ln k) candidates drawn in proportion to w times the
    squared distance to the closest centre (the distance when `squared` is false, k-median
    seeding). When X has fewer distinct rows than `n_clusters`, the distinct centres come
    first and the last of them is repeated. All randomness comes from `random_state`
    (None: NumPy's global generator). `x_squared_norms` is accepted for callers that
    computed it; the engine computes distances directly.
    """
    if (isinstance(n_clusters, bool) or not isinstance(n_clusters, numbers.Integral)
            or n_clusters < 1):
        raise ValueError(f"n_clusters must be a positive int, got {n_clusters!r}")
    if sp.issparse(X):
        X = X.toarray()
    X = as_float_array(X, ndim=2)
    if X.shape[0] == 0:
        raise ValueError("X must hold at least one row")
    if w is not None:
        w = np.ascontiguousarray(np.asarray(w, dtype=np.float64).ravel())
    if n_local_trials is None:
        n_local_trials = 2 + int(math.log(n_clusters))
    seed = int(as_legacy_random_state(random_state).randint(0, 2**63 - 1, dtype=np.int64))
    # The choice is the same for any scaling of X; scaled, the distances stay in range.
    centers_ind = _engine.clustering.kmeans_plusplus(
        seed, power_of_two_scaled(X, per_column=False)[0], w, int(n_clusters),
        int(n_local_trials), bool(squared), 0)
    return X[centers_ind], centers_ind
