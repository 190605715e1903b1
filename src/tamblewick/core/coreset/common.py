"""Numerical helpers of the coreset classes.

`orth` is the workhorse of the sensitivities: an orthonormal basis of the column space of
a (weighted) chunk, computed by the engine. Tall, thin, well-conditioned chunks take the
Gram road (X^T X accumulated in double precision and a small symmetric
eigen-decomposition, far cheaper than a full SVD of the chunk); ill-conditioned or wide
chunks, and the deterministic "cleaning" solver, take a Householder QR followed by an SVD
of the small triangular factor.
"""

from __future__ import annotations

import numbers
from typing import Any, Dict, Optional

import numpy as np
import scipy.sparse as sp

from tamblewick import _engine
from tamblewick._bridge import as_float_array
from tamblewick.core._linalg import weighted_row_norms

__all__ = [
    "orth", "safe_mv", "safe_norm", "safe_average", "w_dot_X", "is_int", "is_percent",
    "fairness_policy_adaptor_cleaning", "check_algorithm", "sensitivity_error",
]



def sensitivity_error(possible) -> ValueError:
    """The error for an algorithm name outside a class's sensitivities."""
    return ValueError("Sensitivity must be in " + str(list(possible)))


def check_algorithm(coreset, algorithm: str, enable_estimation: bool = False,
                    unknown_message: str = None) -> None:
    """A coreset constructor's check of its algorithm name: one of the class's
    sensitivities, and, with estimation on, one of its estimators. `unknown_message`
    replaces the default text for a name outside the sensitivities."""
    possible = coreset._possible_sensitivities
    if algorithm not in possible:
        raise ValueError(unknown_message) if unknown_message else sensitivity_error(possible)
    if enable_estimation and algorithm not in coreset._possible_estimators:
        raise ValueError(
            f"For estimation, `algorithm` must be one of {coreset._possible_estimators}, "
            f"found {algorithm}"
        )


NON_FINITE_MESSAGE = "array must not contain infs or NaNs"
ORTH_SOLVERS = ("auto", "cleaning")


def _float_dtype(x) -> np.dtype:
    """float32 and float64 stay as they are; anything else is computed in float64."""
    dt = np.dtype(getattr(x, "dtype", np.float64))
    return dt if dt in (np.dtype(np.float32), np.dtype(np.float64)) else np.dtype(np.float64)


def orth(A, n_components: Optional[int] = None, solver: str = "auto",
         solver_kwargs: Optional[Dict[str, Any]] = None, return_s_vt: bool = False, *,
         n_threads: int = 1):
    """Orthonormal basis U (n rows) of the leading directions of the column space of A,
    at most `n_components` of them (None: all; larger values are clamped to min(n, d)).

    Numerically zero directions are dropped. With `return_s_vt` the thin SVD triple
    (U, s, Vt), A ~= U diag(s) Vt, is returned. The result has A's float type (float32 or
    float64; other types are computed in float64). Solvers: "auto" (the fastest stable
    road) and "cleaning" (always the QR and SVD road, the same result on every call);
    `solver_kwargs` is accepted for callers that hand options through, and none of the
    solvers takes any. Raises ValueError "array must not contain infs or NaNs" on
    non-finite input. `n_threads` > 1 (0: all allowed) splits a large chunk over threads;
    the result does not depend on it.
    """
    k, exact = orth_options(n_components, solver, solver_kwargs)
    dtype = _float_dtype(A)
    dense = A.toarray() if sp.issparse(A) else A
    dense = as_float_array(dense, dtype, ndim=2, name="A")
    u, s, vt = _engine.linalg.orth(dense, k, exact, int(n_threads))
    return (u, s, vt) if return_s_vt else u


def orth_options(n_components, solver: str, solver_kwargs) -> tuple:
    """`orth`'s options checked, as the engine takes them: (components, -1 for all; exact)."""
    if solver not in ORTH_SOLVERS:
        raise ValueError(f"solver must be one of {list(ORTH_SOLVERS)}, got {solver!r}")
    if solver_kwargs is not None and not isinstance(solver_kwargs, dict):
        raise TypeError(f"solver_kwargs must be None or a dict, got {type(solver_kwargs).__name__}")
    if n_components is None:
        return -1, solver == "cleaning"
    if isinstance(n_components, numbers.Integral) and not isinstance(n_components, bool):
        if n_components < 0:
            raise ValueError(f"n_components must be non-negative, got {n_components}")
        return int(n_components), solver == "cleaning"
    raise TypeError(f"n_components must be None or an int, got {type(n_components).__name__}")


def safe_mv(X, v, sp_format: Optional[str] = None):
    """X with row i multiplied by v[i]; X is left unchanged. Dense in, dense out; sparse
    in, sparse (CSR) out."""
    v = np.asarray(v).ravel()
    if v.shape[0] != X.shape[0]:
        raise ValueError(f"v must have one entry per row of X: {v.shape[0]} != {X.shape[0]}")
    dtype = _float_dtype(X)
    if sp.issparse(X):
        return sp.csr_matrix(sp.diags(v.astype(dtype)) @ X, dtype=dtype)
    return np.asarray(X, dtype=dtype) * v.astype(dtype)[:, None]


def safe_norm(X, axis: int = 1) -> np.ndarray:
    """Euclidean norms along `axis` of a dense or sparse X, as a 1-D array."""
    if axis == 1 and getattr(X, "ndim", 2) == 2:
        return weighted_row_norms(X, dtype=_float_dtype(X))
    if sp.issparse(X):
        return np.sqrt(np.asarray(X.multiply(X).sum(axis=axis)).ravel())
    return np.linalg.norm(np.asarray(X, dtype=_float_dtype(X)), axis=axis)


def safe_average(X, weights=None, axis: int = 0) -> np.ndarray:
    """The weighted mean along `axis` of a dense or sparse X (plain mean without
    weights)."""
    if not sp.issparse(X):
        return np.average(np.asarray(X), weights=weights, axis=axis)
    if weights is None:
        return np.asarray(X.mean(axis=axis)).ravel()
    weights = np.asarray(weights, dtype=np.float64).ravel()
    total = weights.sum()
    if total == 0:
        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
    weighted = (X.T @ weights) if axis == 0 else (X @ weights)
    return np.asarray(weighted).ravel() / total


_ABSENT = object()


def w_dot_X(X, y=_ABSENT, w=None):
    """Rows of X (and entries of y) scaled by sqrt(w), the form of weighted least squares.

    Called with the keyword `y` (even None) it returns the pair (X_w, y_w), y_w None when
    y is None; called without it, X_w alone. `w` None leaves the values unscaled.
    """
    if w is None:
        x_w = X if sp.issparse(X) else np.asarray(X)
        y_w = None if y is _ABSENT or y is None else np.asarray(y)
    else:
        root = np.sqrt(np.asarray(w, dtype=np.float64).ravel())
        x_w = safe_mv(X, root)
        y_w = None if y is _ABSENT or y is None else np.asarray(y) * root.reshape(
            (-1,) + (1,) * (np.ndim(y) - 1))
    return x_w if y is _ABSENT else (x_w, y_w)


def is_int(x, positive: bool = True) -> bool:
    """True for an integer value (not a bool, not a float), above 0 when `positive`."""
    if isinstance(x, bool) or not isinstance(x, (int, np.integer)):
        return False
    return bool(x > 0) if positive else True


def is_percent(x) -> bool:
    """True for a float share of the rows in (0, 1]."""
    return isinstance(x, (float, np.floating)) and 0 < x <= 1


def fairness_policy_adaptor_cleaning(size: int, available: dict) -> Optional[dict]:
    """Spreads `size` over the classes in proportion to their available counts, each
    capped at its count (largest remainders first, ties in sorted class order); classes
    that get nothing are left out. None when nothing is available."""
    counts = {c: int(n) for c, n in available.items() if int(n) > 0}
    if not counts or size <= 0:
        return None
    total = sum(counts.values())
    if size >= total:
        return dict(counts)
    try:
        classes = sorted(counts)
    except TypeError:
        classes = sorted(counts, key=repr)
    exact = {c: size * counts[c] / total for c in classes}
    amounts = {c: min(counts[c], int(exact[c])) for c in classes}
    left = size - sum(amounts.values())
    for c in sorted(classes, key=lambda c: -(exact[c] - int(exact[c]))):
        if left <= 0:
            break
        if amounts[c] < counts[c]:
            amounts[c] += 1
            left -= 1
    return {c: a for c, a in amounts.items() if a > 0}
