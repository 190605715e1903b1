"""Analytics coreset: the distinct rows of a block, weighted by how often they occur.

A node keeps the heaviest `coreset_size` distinct rows; no row is sampled by chance, so
the coreset is exact for counts as far as it reaches.
"""

from __future__ import annotations

from typing import Iterable, Optional, Union

import numpy as np

from tamblewick._argcheck import check_arg_type
from tamblewick.core.arraykit import unique_2d_hash
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.helpers import aggregate_children

_NEEDS_CORESET_SIZE = "%s() needs keyword-only argument %s"
_MISSING = object()


def _checked_weights(w, n_rows: int):
    if w is None:
        return None
    w = np.asarray(w)
    if w.ndim != 1 or w.shape[0] != n_rows:
        raise ValueError(f"w must have one entry per row: shape {w.shape} for {n_rows} rows")
    if w.dtype.kind not in "biuf" or not np.all(np.isfinite(w)) or np.any(w < 0):
        raise ValueError("w must be finite and non-negative")
    return w


def sensitivity_analytics(X, w=None) -> tuple:
    """(positions, weights), heaviest first: without weights, the first occurrence of
    each distinct row and its count; with weights, every row with its own weight."""
    w = _checked_weights(w, len(X))
    if w is None:
        _, idxs, weights = unique_2d_hash(X, return_index=True, return_counts=True)
    else:
        idxs, weights = np.arange(len(X), dtype=np.int64), w
    order = np.argsort(weights)[::-1]
    return np.asarray(idxs, dtype=np.int64)[order], weights[order]


class CoresetAnalytics(CoresetBase):
    _coreset_type = "analytics"

    def __init__(self, **sensitivity_kwargs):
        super().__init__(random_state=None)
        self.sensitivity_kwargs = sensitivity_kwargs

    def compute_sensitivities(self, X, y=None, w=None):
        # A chunk's state describes all of its distinct rows; nodes cut it to size.
        self.idxs, self.weights = sensitivity_analytics(X, w)

    def build(self, X, y=None, w=None, new_state=None, *, from_coresets: Optional[list] = None,
              coreset_size: Optional[int] = _MISSING, deterministic_size=None,
              sample_all: Iterable = None, class_size: Optional[dict] = None,
              minimum_size: Union[int, str, dict] = None, fair: Union[str, bool] = "training",
              **sample_kwargs) -> tuple:
        """The heaviest `coreset_size` distinct rows (all of them for None): from the
        chunk's state on a leaf, else from the rows and weights given (a parent)."""
        if coreset_size is _MISSING:
            raise TypeError(_NEEDS_CORESET_SIZE % ("build", "coreset_size"))
        check_arg_type("from_coresets", from_coresets, list, allow_none=True)
        check_arg_type("coreset_size", coreset_size, int, allow_none=True)
        check_arg_type("class_size", class_size, dict, allow_none=True)
        # A size of 0 keeps nothing, as an empty block does; a negative one would cut
        # from the end.
        if coreset_size is not None and coreset_size < 0:
            raise ValueError(f"coreset_size must be non-negative, got {coreset_size}")
        if new_state is None:
            _checked_weights(w, len(X))
            idxs, weights = aggregate_children(X, w)
        else:
            idxs = np.array(new_state["idxs"], dtype=np.int64)
            # Weights keep their type: fractional sample weights must not be truncated.
            weights = np.array(new_state["weights"])
        idxs = idxs[:coreset_size]
        self.idxs, self.weights = idxs, weights[: len(idxs)]
        return self.idxs, self.weights

    def rebuild(self, X, y=None, w=None, new_state=None,
                idxs_removed: Optional[Iterable[int]] = None, *,
                coreset_size: Optional[int] = None, deterministic_size: Optional[float] = None,
                sample_all: Iterable = None, class_size: Optional[dict] = None,
                minimum_size: Union[int, str, dict] = None, fair: bool = True,
                iterative_threshold: float = 0.1, resample_threshold: float = 0.1,
                n_iter: int = 50, sample_per_iter: Union[float, int] = 0.1,
                random_state=None, **sample_kwargs) -> tuple:
        """A fresh build from the rows and weights given. The chunk's saved state
        predates the removals or updates that call for a rebuild, so it is not used.
        Further sampling options are taken as `build` takes them."""
        check_arg_type("coreset_size", coreset_size, int, allow_none=True)
        check_arg_type("deterministic_size", deterministic_size, float, allow_none=True)
        check_arg_type("class_size", class_size, dict, allow_none=True)
        check_arg_type("n_iter", n_iter, int)
        # Accepted for a common rebuild signature; converted so that a non-number fails.
        iterative_threshold = float(iterative_threshold)
        resample_threshold = float(resample_threshold)
        return self.build(X, y=y, w=w, new_state=None, coreset_size=coreset_size,
                          deterministic_size=deterministic_size, sample_all=sample_all,
                          class_size=class_size, minimum_size=minimum_size, fair=fair,
                          **sample_kwargs)

    def sensitivity(self, X, y=None, w=None):
        raise NotImplementedError

    def sample(self, *args, **kwargs):
        raise NotImplementedError

    def compute_sample(self, *args, **kwargs):
        raise NotImplementedError

    def get_cleaning_samples(self, *args, **kwargs):
        raise NotImplementedError
