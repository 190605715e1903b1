"""Row sensitivities for SVD coresets, and the SVD coreset class.

Four interchangeable ways of scoring the rows of a weighted matrix share one calling
shape, ``f(X, w=None, *, n_components=None, ..., dtype="float32")``, so that the PCA,
linear-regression and QDA sensitivities can pick one by name:

- ``sensitivity_svd``: leverage scores, the squared row norms of an orthonormal basis of
  the column space of the weighted matrix;
- ``sensitivity_svd_groups``: leverage scores of blocks of about sqrt(d) columns, added;
- ``sensitivity_svd_super``: each row's share of every column's squared mass, added over
  the columns (no factorisation);
- ``sensitivity_woodruff``: a CountSketch estimate of the leverage, drawing from NumPy's
  process-wide legacy generator.

Rows are weighted by multiplying them by the square roots of their weights.
"""

from __future__ import annotations

import math
from typing import Callable, Optional, Union

import numpy as np
from numpy.random import Generator
from scipy.sparse import issparse, isspmatrix_csr
from sklearn.utils.validation import _check_sample_weight

from tamblewick import _engine
from tamblewick._argcheck import check_arg_type
from tamblewick._bridge import as_csr_parts, as_float_array, power_of_two_scaled, working_dtype
from tamblewick.core._linalg import weighted_row_norms
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.common import (
    NON_FINITE_MESSAGE,
    check_algorithm,
    orth,
    orth_options,
    safe_mv,
    sensitivity_error,
)

__all__ = [
    "sensitivity_woodruff",
    "sensitivity_svd_groups",
    "sensitivity_svd_super",
    "sensitivity_svd",
    "CoresetSVD",
]

# orth raises with NON_FINITE_MESSAGE on non-finite data; float32 data whose
# factorisation overflows is worth one more try in float64.
_KERNEL_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))


def _set_algorithm(coreset: CoresetBase, algorithm: str, sensitivity_kwargs: dict) -> None:
    """What every constructor of this family ends with, after the base constructor: the
    name must be one of the class's algorithms; the further keywords are kept as given."""
    check_algorithm(coreset, algorithm)
    coreset._algorithm = algorithm
    coreset.sensitivity_kwargs = sensitivity_kwargs


def _as_working_type(X, dtype: str):
    """X in the working type, copied only when its type name differs. Columns of extreme
    magnitude are first scaled by powers of two: every score of this family is the same
    for any scaling of the columns, and the scaled ones neither overflow nor vanish."""
    X = power_of_two_scaled(X)[0]
    return X.astype(dtype, copy=X.dtype.name != dtype)


def _kernel_dtype(X) -> np.dtype:
    return working_dtype(X, default=np.float64)


def _call_kernel(X, row_scale, dense_kernel: Callable, csr_kernel: Callable, *args):
    """One engine call on X, dense or sparse (read as CSR, never densified), on as many
    engine threads as the caller's limits allow (small inputs run serially)."""
    dt = _kernel_dtype(X)
    if row_scale is not None:
        row_scale = np.ascontiguousarray(
            np.broadcast_to(np.asarray(row_scale, dtype=dt), (X.shape[0],))
        )
    if issparse(X):
        data, indices, indptr, rows, cols = as_csr_parts(X, dt)
        return csr_kernel(data, indices, indptr, rows, cols, row_scale, *args, n_threads=0)
    return dense_kernel(as_float_array(X, dt, ndim=2), row_scale, *args, n_threads=0)


def sensitivity_svd(
    X,
    w=None,
    *,
    n_components: Optional[int] = None,
    solver: str = "auto",
    solver_kwargs: Optional[dict] = None,
    dtype: str = "float32",
) -> np.ndarray:
    """Leverage score of every row of diag(sqrt(w)) X, from the basis that ``orth``
    computes; the scores sum to the number of basis columns."""
    check_arg_type("n_components", n_components, int, allow_none=True)
    check_arg_type("solver", solver, str)
    check_arg_type("dtype", dtype, str)
    n_samples, n_dim = X.shape
    if n_components is None:
        n_components = int(min(n_samples, n_dim))
    X = power_of_two_scaled(X)[0]
    work = np.dtype(dtype)
    # The engine reads float64 rows as float32 rounded block by block, the values of a
    # converted copy, without making one.
    if not (isinstance(X, np.ndarray) and X.dtype == np.float64 and work == np.float32):
        X = X.astype(dtype, copy=X.dtype.name != dtype)
    if w is not None:
        w = _check_sample_weight(w, X, dtype=work)
    scores = _fused_leverage(X, None, w, n_components, solver, solver_kwargs, work)
    if scores is not None:
        return scores
    X = X.astype(dtype, copy=X.dtype.name != dtype)
    if w is not None:
        X = safe_mv(X, np.sqrt(w))
    # As many engine threads as the caller's limits allow; the basis does not depend on it.
    options = dict(n_components=n_components, solver=solver, solver_kwargs=solver_kwargs,
                   n_threads=0)
    try:
        U = orth(X, **options)
    except Exception as error:
        if str(error) != NON_FINITE_MESSAGE:
            raise
        U = orth(X.astype(np.float64), **options)
    return weighted_row_norms(U, squared=True)


def _fused_leverage(X, tail, w, n_components, solver, solver_kwargs,
                    work: Optional[np.dtype] = None) -> Optional[np.ndarray]:
    """What ``sensitivity_svd`` returns for diag(sqrt(w)) X, or for diag(sqrt(w)) [X | 1 | tail]
    when a tail is given, in one engine call that copies neither the scaled or joined matrix
    nor the basis. The working type ``work`` is X's own unless float64 X is to be scored in
    float32 (rounded block by block). None where that call does not apply (sparse or other
    types) or where the data is not finite: the caller then takes the long road, which
    retries such data in float64."""
    if issparse(X) or X.dtype not in _KERNEL_DTYPES or X.ndim != 2:
        return None
    work = X.dtype if work is None else np.dtype(work)
    if work == X.dtype:
        kernel = _engine.linalg.orth_row_norms
    elif work == np.float32:
        kernel = _engine.linalg.orth_row_norms_narrowed
    else:
        return None
    k, exact = orth_options(n_components, solver, solver_kwargs)
    row_scale = None if w is None else np.ascontiguousarray(np.sqrt(w), dtype=work)
    try:
        return kernel(np.ascontiguousarray(X), tail, row_scale, k, exact, n_threads=0)
    except ValueError as error:
        if str(error) != NON_FINITE_MESSAGE:
            raise
        return None


def sensitivity_svd_groups(
    X, w=None, *, n_components: Optional[int] = None, dtype: str = "float32"
) -> np.ndarray:
    """Plain SVD sensitivities of consecutive blocks of about sqrt(d) columns, added.
    ``n_components`` is accepted for the common calling shape and has no effect."""
    n_samples, n_dim = X.shape
    if n_dim == 0:
        raise ValueError("X must have at least one column")
    if w is not None:
        w = _check_sample_weight(w, X, dtype=X.dtype)
        X = safe_mv(X, np.sqrt(w), sp_format="csr")
    if issparse(X) and not isspmatrix_csr(X):
        X = X.tocsr(copy=False)
    width = int(math.sqrt(n_dim))
    bounds = np.append(np.arange(0, n_dim, width, dtype=np.uint32), np.uint32(n_dim))
    scores = np.zeros(n_samples, dtype=np.float64)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        scores += sensitivity_svd(X[:, int(start):int(stop)], n_components=None, dtype=dtype)
    return scores


def sensitivity_svd_super(
    X, w=None, *, n_components=None, dtype: str = "float32"
) -> np.ndarray:
    """n_components - is not used and only API compatibility"""
    check_arg_type("dtype", dtype, str)
    n_samples, n_dim = X.shape
    X = _as_working_type(X, dtype)
    # The weights are taken as given: neither validated nor normalised.
    row_scale = None if w is None else np.sqrt(np.asarray(w, dtype=_kernel_dtype(X)))
    scores = _call_kernel(
        X, row_scale, _engine.svd.column_share_scores, _engine.svd.column_share_scores_csr
    )
    return scores.astype(X.dtype, copy=False) if X.dtype.kind == "f" else scores


def sensitivity_woodruff(
    X,
    w=None,
    *,
    n_components: Optional[int] = None,
    gamma: float = 0.5,
    dtype: str = "float32",
) -> np.ndarray:
    """Sketched leverage in O(nd): a CountSketch of round(ln(n) / gamma^2) rows, the R
    factor of its QR decomposition, and each row's squared norm after the transform
    pinv(R) .* G (G Gaussian), after the sparse embedding method of Clarkson and Woodruff
    for low-rank approximation and regression in input-sparsity time.

    n_components - is not used and only API compatibility.

    Draws from NumPy's global generator, in this order: ``choice(k, n)`` (buckets),
    ``randn(n)`` (signs), ``randn(d, k)`` (the Gaussian transform).
    """
    check_arg_type("n_components", n_components, int, allow_none=True)
    check_arg_type("dtype", dtype, str)
    n_samples, n_dim = X.shape
    if n_samples == 0:
        raise ValueError("sensitivity_woodruff needs at least one row")
    sketch_rows = round(math.log(n_samples) / gamma**2)
    X = _as_working_type(X, dtype)
    # Weighted rows are scaled like in the other three sensitivities: tree parents are
    # weighted samples, and scoring them unweighted would be wrong.
    row_scale = None
    if w is not None:
        row_scale = np.sqrt(_check_sample_weight(w, X, dtype=X.dtype))
    buckets = np.asarray(np.random.choice(sketch_rows, n_samples), dtype=np.int64)
    signs = np.sign(np.random.randn(n_samples))
    gauss = np.random.randn(n_dim, sketch_rows)
    return _call_kernel(
        X,
        row_scale,
        _engine.svd.sketched_leverage_scores,
        _engine.svd.sketched_leverage_scores_csr,
        buckets,
        signs,
        gauss,
    )


def _select_svd_function(name) -> Optional[Callable]:
    """The SVD-family function named by ``name``, compared in a fixed order; None when
    no name matches."""
    for candidate, function in (
        ("svd", sensitivity_svd),
        ("super", sensitivity_svd_super),
        ("group", sensitivity_svd_groups),
        ("woodruff", sensitivity_woodruff),
    ):
        if name == candidate:
            return function
    return None


class CoresetSVD(CoresetBase):
    """Coreset for truncated SVD: rows scored by one of the four SVD-family functions,
    chosen by ``algorithm``; further keywords are handed to that function."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["svd", "super", "group", "woodruff"]

    def __init__(
        self,
        *,
        random_state: Union[int, Generator, None] = None,
        algorithm: str = "svd",
        **sensitivity_kwargs,
    ):
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        _set_algorithm(self, algorithm, sensitivity_kwargs)

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        function = _select_svd_function(self.algorithm)
        if function is None:
            raise sensitivity_error(self._possible_sensitivities)
        return function(X, w, **self.sensitivity_kwargs)
