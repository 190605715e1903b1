"""NMF coreset: rows scored by their distance to the span of NMF components and by how
far their coefficients lie from the mean, plus a uniform share."""

from __future__ import annotations

import time

import numpy as np
import scipy.sparse as sp
from sklearn.decomposition import NMF

from tamblewick import _engine
from tamblewick._bridge import as_float_array
from tamblewick.core.coreset._base import CoresetBase

_kernels = _engine.mixtures


def _is_csr(p) -> bool:
    return sp.isspmatrix_csr(p) or isinstance(p, getattr(sp, "csr_array", ()))


def _kernel_dtype(*arrays):
    """float32 when every input is float32, else float64 (as NumPy would promote)."""
    if all(getattr(a, "dtype", None) == np.float32 for a in arrays):
        return np.float32
    return np.float64


def _span_distances(p, directions: np.ndarray, norm_ord: float) -> np.ndarray:
    """Distances of the rows of p to the directions, each of which is scaled, in the
    caller's array, to unit norm."""
    if not isinstance(directions, np.ndarray) or not np.issubdtype(directions.dtype, np.floating):
        raise TypeError("l must be a NumPy floating-point array: its rows are scaled in place")
    if _is_csr(p):
        p = p.toarray()
    p = np.asarray(p)
    rows = directions.reshape(1, -1) if directions.ndim == 1 else directions
    dt = _kernel_dtype(p, rows)
    dist, unit = _kernels.distances_to_span(
        as_float_array(p, dt, ndim=2, name="p"), as_float_array(rows, dt, ndim=2, name="l"),
        float(norm_ord))
    directions[...] = unit.reshape(directions.shape)
    return dist


def dist_points_to_line(p, l: np.ndarray) -> np.ndarray:  # noqa: E741
    """Euclidean distance of each point to the line along l, or, for several orthogonal
    directions, to their span. A zero direction is skipped."""
    return _span_distances(p, l, 2.0)


def dist_points_to_line_norm(p, l: np.ndarray, norm_ord: float = 4) -> np.ndarray:  # noqa: E741
    """The same with vector norms of order `norm_ord` in place of Euclidean ones."""
    return _span_distances(p, l, norm_ord)


class CoresetNMF(CoresetBase):
    def __init__(self, k, coreset_size, replace=True, uniform=False, **nmf_kwargs):
        super().__init__(coreset_size, replace)
        self.k = k
        self.what_am_i = "nmf"
        self.model = NMF(n_components=k, **nmf_kwargs)

    def reweight_func(self, X, y=None):
        return X ** 0.5

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        X = X if w is None else self.w_dot_X(X=X, y=y, w=w)
        n = X.shape[0]
        if n <= self.k:
            return np.ones(n) / n
        # Components of all the rows, independent of the model's own settings.
        # Its initialisation draws from the coreset's own random state when one was given.
        seeded = self._legacy_random_state()
        nmf = NMF(n_components=self.k) if seeded is None else NMF(n_components=self.k,
                                                                 random_state=seeded)
        components = np.atleast_2d(nmf.fit(X).components_)
        if _is_csr(X):
            X = X.toarray()
        X = np.asarray(X)
        dt = _kernel_dtype(X, components)
        return _kernels.nmf_sensitivity(as_float_array(X, dt, ndim=2),
                                        as_float_array(components, dt, ndim=2, name="components"))

    def fit(self, X, y=None, w=None):
        if isinstance(X, dict):
            # The weights of a given coreset scale its rows, as those of a drawn one do.
            weights = X["w"]
            self.model.fit(self.w_dot_X(X["X"], w=weights))
            return self.model
        start = time.time()
        idxs, weights = self.sample(X, w=w, replace=self.replace)
        self.sample_time = time.time() - start
        self.model.fit(self.w_dot_X(X[idxs, :], w=weights))
        return self.model

    def predict(self, X):
        return self.model.transform(X)

    def cost(self, X, y=None, w=None) -> float:
        reconstruction = self.model.inverse_transform(self.model.transform(X))
        return float(np.sqrt(np.sum((X - reconstruction) ** 2)))
