"""Defaults shared by the coreset classes and the tree."""

from __future__ import annotations

import math
from typing import Any, Dict

import numpy as np
import pandas as pd

__all__ = ["default_coreset_size", "informative_width", "weight_processing", "to_ndarray"]


def default_coreset_size(n_classes: int, n_features: int, n_instances: int) -> Dict[str, int]:
    """{"coreset_size": size}: 20 rows per feature and class, at least 100, never more
    than the rows there are, and at least 1. The size is a host int, since callers test
    it with an exact int check."""
    per_feature = 20 * int(n_features) * max(int(n_classes), 1)
    size = max(1, min(int(n_instances), max(100, per_feature)))
    return {"coreset_size": int(size)}


def informative_width(n_values: int) -> int:
    """What a text column of `n_values` distinct values counts for in a default coreset
    size: ceil(sqrt(n_values)), at least one.

    Why: one-hot encoding makes it `n_values` columns, but they are disjoint, each row
    holding one of them, and a model learns from the values a sample meets often, not
    from one column per value; counted by its width, a column of many values (codes,
    places, shops) makes every coreset as large as its chunk. The square root keeps a
    column of a few values near its width (4 values count 2, 10 count 4) and lets one of
    a thousand values count as 32 numbers, not 1,000."""
    n_values = int(n_values)
    return math.isqrt(n_values - 1) + 1 if n_values > 1 else 1


def weight_processing(*, w, sum_orig_weights, y, class_weight, is_classification,
                      inverse_class_weight) -> np.ndarray:
    """The weights of a coreset ready for training: a float copy of `w`, for a
    classification coreset with `inverse_class_weight` with the class weights divided
    out again that the sampling multiplied in ("balanced" from the per-class totals)."""
    weights = np.array(w, dtype=np.float64, copy=True)
    if not (is_classification and y is not None and inverse_class_weight):
        return weights
    if isinstance(class_weight, dict):
        per_class = dict(class_weight)
    elif isinstance(class_weight, str) and class_weight == "balanced":
        totals = dict(sum_orig_weights or {})
        n_total = sum(totals.values())
        per_class = {label: n_total / (len(totals) * total)
                     for label, total in totals.items() if total}
    else:
        return weights
    labels, positions = np.unique(np.asarray(y), return_inverse=True)
    divisors = np.array([per_class.get(label, 1.0) for label in labels.tolist()],
                        dtype=np.float64)
    return weights / divisors[positions.reshape(-1)]


def to_ndarray(X: Any) -> np.ndarray:
    """The array form of `X`: an array as it is, a pandas object's values, anything else
    through `numpy.array`."""
    # Not taken from the data helpers, which would load the storage router with the
    # coreset classes.
    if isinstance(X, np.ndarray):
        return X
    if isinstance(X, (pd.DataFrame, pd.Series)):
        return X.to_numpy()
    return np.array(X)
