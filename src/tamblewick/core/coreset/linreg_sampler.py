"""Linear-regression sensitivities and the linear-regression coreset class.

``sensitivity_dm`` is a closed form on the design matrix [X | 1]: half of each row's
share of the leverage plus half of its share of the squared least-squares fitted
values. ``sensitivity_lrsvd`` scores [X | 1 | y] with one of the SVD-family functions.
"""

from __future__ import annotations

from typing import Optional, Union

import numpy as np
import scipy.sparse as sp
from numpy.random import Generator
from sklearn.utils.validation import _check_sample_weight

from tamblewick import _engine
from tamblewick._argcheck import check_arg_type
from tamblewick._bridge import as_float_array, power_of_two_scaled
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.common import sensitivity_error, w_dot_X
from tamblewick.core.coreset.svd_sampler import (
    _fused_leverage,
    _kernel_dtype,
    _select_svd_function,
    _set_algorithm,
    sensitivity_svd,
)

__all__ = ["sensitivity_dm", "sensitivity_lrsvd", "CoresetReg"]


def _dense_features(X, dtype: Optional[str]) -> np.ndarray:
    """X with its columns brought to a safe scale, converted to `dtype` (None: as it is)."""
    if sp.issparse(X):
        raise TypeError("the linear-regression sensitivities need a dense array X")
    # Both scores are the same for any scaling of the feature columns; scaled ones
    # neither overflow nor vanish.
    X = power_of_two_scaled(X)[0]
    if dtype is None:
        return np.asarray(X)
    return X.astype(dtype, copy=X.dtype.name != dtype)


def _target_vector(y) -> np.ndarray:
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be a 1-dimensional target, got shape {y.shape}")
    return y


def sensitivity_dm(X, y=None, w=None, dtype: str = "float32") -> np.ndarray:
    """Half the leverage share plus half the share of the squared fitted values of the
    least-squares fit of y on [X | 1] (weighted by w when given). When every fitted
    value is zero (a zero target) the fit share is undefined, and the result is the
    leverage share alone; the scores always sum to 1."""
    check_arg_type("dtype", dtype, str)
    if y is None:
        raise ValueError("sensitivity_dm needs a target y")
    X = _dense_features(X, dtype)
    A = np.hstack([X, np.ones((X.shape[0], 1), dtype=dtype)])
    if w is not None:
        w = _check_sample_weight(w, A, dtype=A.dtype)
        A, y = w_dot_X(A, y=y, w=w)
    y = _target_vector(y)
    # lstsq works in the common type of A and y, and its default cut-off for small
    # singular values is that type's epsilon times the larger dimension.
    y_type = y.dtype if y.dtype.kind == "f" else np.dtype(np.float64)
    result_type = np.result_type(A.dtype, y_type)
    rcond = float(np.finfo(result_type).eps) * max(A.shape)
    scores = _engine.svd.regression_scores(
        as_float_array(A, _kernel_dtype(A), ndim=2),
        np.ascontiguousarray(y, dtype=np.float64),
        rcond,
        n_threads=0,
    )
    return scores.astype(result_type, copy=False)


def sensitivity_lrsvd(
    X,
    y,
    w=None,
    *,
    svd_function: str = "svd",
    n_components: Optional[int] = None,
    dtype: str = "float32",
) -> np.ndarray:
    """The SVD-family function named by ``svd_function`` on [X | 1 | y], with
    ``n_components`` + 2 components, at most the number of features + 2."""
    check_arg_type("n_components", n_components, int, allow_none=True)
    check_arg_type("dtype", dtype, str)
    function = _select_svd_function(svd_function)
    if function is None:
        raise ValueError("Unknown sensitivity_svd")
    n_samples, n_dim = X.shape
    if n_components is None:
        n_components = min(n_samples, n_dim)
    y = np.asarray(y)
    target = y[:, None] if y.ndim == 1 else y
    n_components = min(n_components + 2, n_dim + 2)
    if function is sensitivity_svd:
        # The engine rounds X to `dtype` block by block, as the converted copy would hold it.
        scores = _joined_leverage(_dense_features(X, None), target, w, n_components, dtype)
        if scores is not None:
            return scores
    X = _dense_features(X, dtype)
    joined = np.hstack([X, np.ones((n_samples, 1), dtype=dtype), target])
    return function(joined, w=w, n_components=n_components)


def _joined_leverage(X, target, w, n_components, dtype) -> Optional[np.ndarray]:
    """``sensitivity_svd`` of [X converted to `dtype` | 1 | target] in its default working
    type, the same values, without building the joined matrix or converting X; None where
    the engine call does not apply."""
    features = (np.float32, np.float64)
    if (target.ndim != 2 or target.shape[0] != X.shape[0] or target.dtype.kind not in "biuf"
            or X.dtype not in features or np.dtype(dtype) not in features):
        return None
    work = np.dtype(np.float32)  # sensitivity_svd's default type
    # The joined matrix would take the common type first, then the working type; X's
    # values, once in `dtype`, pass through the wider type unchanged. X in float64 read as
    # float32 is rounded once, to the value its float32 copy holds.
    if np.dtype(dtype) == np.float32:
        X_work = X
    else:
        X_work = X.astype(dtype, copy=False)
    joined_type = np.result_type(np.dtype(dtype), target.dtype)
    target = target.astype(joined_type, copy=False)
    # X's columns were brought to a safe scale already and the constant column is safe; a
    # target of extreme magnitude would have the joined matrix rescaled: the long road.
    if power_of_two_scaled(target)[1] is not None:
        return None
    tail = np.ascontiguousarray(target, dtype=work)
    if w is not None:
        w = _check_sample_weight(w, tail, dtype=work)
    return _fused_leverage(X_work, tail, w, n_components, "auto", None, work)


class CoresetReg(CoresetBase):
    """Coreset for linear regression: ``algorithm`` "dm" scores with ``sensitivity_dm``,
    "svd" with ``sensitivity_lrsvd``; further keywords are handed to that function."""

    _coreset_type = "regression"
    _possible_sensitivities = ["dm", "svd"]

    def __init__(
        self,
        *,
        algorithm: str = "svd",
        random_state: Union[int, Generator, None] = None,
        **sensitivity_kwargs,
    ):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        _set_algorithm(self, algorithm, sensitivity_kwargs)

    def sensitivity(self, X, y, w=None) -> np.ndarray:
        if self.algorithm == "dm":
            function = sensitivity_dm
        elif self.algorithm == "svd":
            function = sensitivity_lrsvd
        else:
            raise sensitivity_error(self._possible_sensitivities)
        return function(X, y, w, **self.sensitivity_kwargs)
