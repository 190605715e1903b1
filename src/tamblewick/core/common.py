"""Defaults shared by the coreset classes and the tree."""

from __future__ import annotations

from typing import Any, Dict

import numpy as np
import pandas as pd

__all__ = ["default_coreset_size", "to_ndarray"]


def default_coreset_size(n_classes: int, n_features: int, n_instances: int) -> Dict[str, int]:
    """{"coreset_size": size}: 20 rows per feature and class, at least 100, never more
    than the rows there are, and at least 1. The size is a host int, since callers test
    it with an exact int check."""
    per_feature = 20 * int(n_features) * max(int(n_classes), 1)
    size = max(1, min(int(n_instances), max(100, per_feature)))
    return {"coreset_size": int(size)}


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
