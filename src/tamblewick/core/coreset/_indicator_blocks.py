"""Rows with a block of one-hot columns, as the unified sensitivity can take them without
decomposing the block: the block's columns are disjoint indicators, so their part of the
rows' leverage is known in closed form and only the other columns are decomposed."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np
import scipy.sparse as sp

from tamblewick import _engine
from tamblewick._bridge import as_csr_parts

# Below this many indicator columns the block saves little, and rows of plain numbers keep
# the decomposition of all their columns, with its road for ill-conditioned rows.
MIN_BLOCK_COLUMNS = 16
# Rows narrower than this are decomposed whole: it costs little at that width, and it
# alone drops exactly the directions that lie below the working type's resolution (the
# block can only judge an indicator's direction by its group's weight, which differs
# where numbers of a large scale leave many indicators near that resolution).
MIN_WIDTH = 256
# A dense matrix is read as sparse for the block only when most of its cells are zero.
_MAX_DENSE_FILL = 0.25


def indicator_block_parts(X, dtype) -> Optional[Tuple[tuple, np.ndarray]]:
    """((data, indices, indptr, rows, cols), block) of X in CSR form of `dtype` and its
    widest block of disjoint indicator columns, or None when X has no such block of at
    least MIN_BLOCK_COLUMNS columns, is narrower than MIN_WIDTH columns, or holds
    infinities or NaNs (whose refusal is left to the decomposition of all columns)."""
    if (X.ndim != 2 or X.shape[1] < max(MIN_BLOCK_COLUMNS, MIN_WIDTH)
            or X.shape[0] == 0):
        return None
    if not sp.issparse(X):
        if np.count_nonzero(X) > _MAX_DENSE_FILL * X.size:
            return None
        X = sp.csr_matrix(X)
    parts = as_csr_parts(X, dtype)
    if not np.isfinite(parts[0]).all():
        return None
    block = _engine.indicators.indicator_block(*parts)
    if len(block) < MIN_BLOCK_COLUMNS:
        return None
    return parts, block
