"""Row norms and leverage scores of weighted matrices, computed by the engine."""

from __future__ import annotations

from typing import Optional

import numpy as np
import scipy.sparse as sp

from tamblewick import _engine
from tamblewick._bridge import as_csr_parts, as_float_array, working_dtype


def _weights(w, n: int, dtype) -> Optional[np.ndarray]:
    if w is None:
        return None
    w = as_float_array(w, dtype, ndim=1, name="w")
    if w.shape[0] != n:
        raise ValueError(f"w must have one entry per row: {w.shape[0]} != {n}")
    return w


def weighted_row_norms(
    X, w=None, *, squared: bool = False, dtype=None, n_threads: int = 1
) -> np.ndarray:
    """sqrt(w_i) * ||x_i|| for each row (w_i * ||x_i||^2 when squared). X may be dense or
    a SciPy sparse matrix, which is read as CSR without densifying."""
    if sp.issparse(X):
        data, indices, indptr, rows, cols = as_csr_parts(X, dtype)
        return _engine.linalg.weighted_row_norms_csr(
            data, indices, indptr, rows, cols, _weights(w, rows, data.dtype), squared, n_threads
        )
    X = as_float_array(X, working_dtype(X, dtype), ndim=2)
    return _engine.linalg.weighted_row_norms(X, _weights(w, X.shape[0], X.dtype), squared,
                                             n_threads)


def leverage_scores(X, w=None, *, rcond: float = 0.0, dtype=None, n_threads: int = 1) -> np.ndarray:
    """Leverage scores of the rows of diag(sqrt(w)) X (squared row norms of an orthonormal
    basis of its column space); they sum to its numerical rank."""
    X = as_float_array(X, working_dtype(X, dtype), ndim=2)
    return _engine.linalg.leverage_scores(X, _weights(w, X.shape[0], X.dtype), float(rcond),
                                          n_threads)
