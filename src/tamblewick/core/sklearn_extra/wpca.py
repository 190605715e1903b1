"""PCA of weighted rows: the model trained on a coreset, whose rows carry weights that
scikit-learn's PCA cannot take."""

from __future__ import annotations

import numbers

import numpy as np
import scipy.sparse as sp
from sklearn.decomposition import PCA

from tamblewick import _engine
from tamblewick.core.coreset.common import orth, w_dot_X

try:  # the module-level validator of newer scikit-learn releases
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # pragma: no cover - older releases validate through the estimator
    def _validate_data(estimator, X, **kwargs):
        return estimator._validate_data(X, **kwargs)


class WPCA(PCA):
    """scikit-learn's PCA whose `fit` takes `sample_weight`.

    A row of weight w counts as w copies of that row: the rows are centred on their
    weighted mean and the leading right singular vectors of the centred rows scaled by
    sqrt(w) are the components; the variances are taken over the total weight. With no
    weights (or unit weights) the model is scikit-learn's PCA of the rows, and with
    integer weights the PCA of the rows repeated, components up to sign.

    `transform`, `inverse_transform`, `score` and the fitted attributes are PCA's;
    `predict` is `transform`, so that a service predicts with it as with its other
    models. Options of PCA that choose the solver play no part: the decomposition is
    always exact. A `n_components` of "mle" is not supported.
    """

    def fit(self, X, y=None, sample_weight=None):
        self._fit_weighted(X, sample_weight)
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        return self.fit(X, y, sample_weight=sample_weight).transform(X)

    def predict(self, X):
        """The coordinates of the rows of X in the components."""
        return self.transform(X)

    def _fit_weighted(self, X, sample_weight):
        if sp.issparse(X):
            X = X.toarray()
        X = _validate_data(self, X, dtype=[np.float64, np.float32], reset=True,
                           ensure_min_samples=2)
        n, d = X.shape
        X64 = np.ascontiguousarray(X, dtype=np.float64)
        if sample_weight is None:
            w = np.ones(n, dtype=np.float64)
        else:
            w = np.ascontiguousarray(np.asarray(sample_weight, dtype=np.float64).ravel())
            if w.shape[0] != n:
                raise ValueError(f"sample_weight has {w.shape[0]} entries for {n} rows")
            if not np.all(np.isfinite(w)) or np.any(w < 0):
                raise ValueError("sample_weight must hold finite values of at least 0")
        total = float(w.sum())
        if total <= 1.0:
            raise ValueError("The weights must sum to more than 1 to estimate variances, "
                             f"they sum to {total}")
        mean = _engine.kmeans.weighted_column_mean(X64, w, 1)
        centred = w_dot_X(X64 - mean, w=w)
        _, s, vt = orth(centred, return_s_vt=True)
        # The engine drops numerically zero directions; PCA reports them as zeros.
        rank_max = min(n, d)
        s_full = np.zeros(rank_max)
        s_full[: len(s)] = s
        vt_full = np.zeros((rank_max, d))
        vt_full[: len(s)] = vt
        # Deterministic signs: the largest entry of each component is positive.
        signs = np.sign(vt_full[np.arange(rank_max), np.argmax(np.abs(vt_full), axis=1)])
        signs[signs == 0] = 1.0
        vt_full *= signs[:, None]

        variance = s_full ** 2 / (total - 1.0)
        total_variance = variance.sum()
        ratio = variance / total_variance if total_variance > 0 else np.zeros_like(variance)
        k = self._n_kept(ratio, rank_max)

        self.mean_ = mean.astype(X.dtype, copy=False)
        self.components_ = vt_full[:k].astype(X.dtype, copy=False)
        self.n_components_ = k
        self.n_samples_ = n
        self.explained_variance_ = variance[:k].astype(X.dtype, copy=False)
        self.explained_variance_ratio_ = ratio[:k].astype(X.dtype, copy=False)
        self.singular_values_ = s_full[:k].astype(X.dtype, copy=False)
        self.noise_variance_ = float(variance[k:].mean()) if k < rank_max else 0.0
        self._fit_svd_solver = "full"
        return self

    def _n_kept(self, ratio, rank_max: int) -> int:
        n_components = self.n_components
        if n_components is None:
            return rank_max
        if isinstance(n_components, numbers.Integral) and not isinstance(n_components, bool):
            if not 0 <= n_components <= rank_max:
                raise ValueError(f"n_components={n_components} must be between 0 and "
                                 f"min(n_samples, n_features)={rank_max}")
            return int(n_components)
        if isinstance(n_components, numbers.Real) and 0 < n_components < 1:
            # The fewest components that explain more than the share asked for.
            cumulative = np.cumsum(ratio)
            return int(min(np.searchsorted(cumulative, n_components, side="right") + 1,
                           rank_max))
        raise ValueError("n_components must be None, an int or a float in (0, 1), got "
                         f"{n_components!r}")
