"""PCA sensitivity and the PCA coreset class.

The PCA sensitivity appends a constant column, one more than the largest row norm, and
scores the augmented matrix with one of the SVD-family functions, asking for one more
component than the caller did: the extra column carries the distance of each row from
the subspace through the origin that centring would otherwise remove.
"""

from __future__ import annotations

from typing import Optional, Union

import numpy as np
import scipy.sparse as sp
from numpy.random import Generator

from tamblewick._argcheck import check_arg_type
from tamblewick._bridge import power_of_two_scaled
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.common import safe_norm
from tamblewick.core.coreset.svd_sampler import (
    _select_svd_function,
    _set_algorithm,
)

__all__ = ["sensitivity_pca", "CoresetPCA"]


def sensitivity_pca(
    X,
    w=None,
    *,
    svd_function: str = "svd",
    n_components: Optional[int] = None,
    dtype: str = "float32",
) -> np.ndarray:
    """Sensitivities of the rows of X for PCA: the SVD-family function named by
    ``svd_function`` on [X | r], r = 1 + the largest row norm, with ``n_components`` + 1
    components (all d + 1 when None). The called function keeps its own ``dtype``."""
    check_arg_type("n_components", n_components, int, allow_none=True)
    check_arg_type("dtype", dtype, str)
    function = _select_svd_function(svd_function)
    if function is None:
        raise ValueError("Unknown svd_function")
    # The constant column spans the same direction whatever its value, so the scores are
    # the same for any scaling of the columns; scaled ones keep the row norms finite.
    X = power_of_two_scaled(X)[0]
    X = X.astype(dtype, copy=X.dtype.name != dtype)
    r = 1 + np.max(safe_norm(X, axis=1))
    n_samples, n_dim = X.shape
    n_dim += 1
    column = r * np.ones((n_samples, 1), dtype=dtype)
    if sp.issparse(X):
        augmented = sp.hstack([X, column], format="csr", dtype=dtype)
    else:
        augmented = np.hstack([X, column])
    n_components = n_dim if n_components is None else n_components + 1
    return function(augmented, w=w, n_components=n_components)


class CoresetPCA(CoresetBase):
    """Coreset for PCA. ``n_components`` is accepted and has no effect: the sensitivity
    always uses every column of the augmented matrix."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["svd", "super", "group", "woodruff"]

    def __init__(
        self,
        n_components: Optional[int] = None,
        *,
        algorithm: str = "svd",
        random_state: Union[int, Generator, None] = None,
        **sensitivity_kwargs,
    ):
        check_arg_type("n_components", n_components, int, allow_none=True)
        check_arg_type("algorithm", algorithm, str)
        super().__init__(random_state=random_state)
        _set_algorithm(self, algorithm, sensitivity_kwargs)

    def sensitivity(self, X, y=None, w=None) -> np.ndarray:
        return sensitivity_pca(X, w, svd_function=self.algorithm, **self.sensitivity_kwargs)
