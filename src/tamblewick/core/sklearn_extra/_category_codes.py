"""Integer codes of category columns and sums per code, shared by the weighted encoders.

A column is factorised once in Python (pandas' hash table); the per-row work that
follows, summing weights or weighted targets per code, is one engine call.
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from tamblewick import _engine


def n_columns(X) -> int:
    return X.shape[1]


def column_of(X, i: int) -> np.ndarray:
    """Column i of a 2-D array or DataFrame, as a 1-D array."""
    if isinstance(X, pd.DataFrame):
        return X.iloc[:, i].to_numpy()
    return np.asarray(X)[:, i]


def _is_missing(value) -> bool:
    return value is None or (isinstance(value, (float, np.floating)) and np.isnan(value))


def learn_categories(column: np.ndarray) -> np.ndarray:
    """The distinct values of a column, sorted, with one missing value (NaN) last when
    the column has any."""
    uniques = pd.unique(column)
    present = [v for v in uniques if not _is_missing(v)]
    has_missing = len(present) < len(uniques)
    if column.dtype != object:
        cats = np.sort(np.asarray(present, dtype=column.dtype))
        return np.append(cats, np.nan) if has_missing else cats
    cats = sorted(present)
    if has_missing:
        cats.append(np.nan)
    out = np.empty(len(cats), dtype=object)
    out[:] = cats
    return out


def codes_in(column: np.ndarray, categories: np.ndarray) -> np.ndarray:
    """For each cell, the position of its value among `categories`, or -1 when the value
    is not one of them. Missing cells (None, NaN) match a missing category."""
    row_codes, uniques = pd.factorize(column, use_na_sentinel=True)
    position = {}
    missing_position = -1
    for k, cat in enumerate(categories):
        if _is_missing(cat):
            missing_position = k
        else:
            position.setdefault(cat, k)
    # One entry per distinct value plus a last one for missing cells (code -1 of
    # factorize indexes it).
    lookup = np.empty(len(uniques) + 1, dtype=np.int64)
    for k, value in enumerate(uniques):
        try:
            lookup[k] = position.get(value, -1)
        except TypeError:  # an unhashable value matches no category
            lookup[k] = -1
    lookup[-1] = missing_position
    return np.ascontiguousarray(lookup[row_codes])


def group_sums(codes: np.ndarray, values: Optional[np.ndarray], n_groups: int) -> np.ndarray:
    """Sums of the rows of `values` (rows x k) per code; counts without values. Negative
    codes add nothing. Result: n_groups x k, float64."""
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    if values is not None:
        values = np.ascontiguousarray(values, dtype=np.float64)
        if values.ndim == 1:
            values = values.reshape(-1, 1)
    return _engine.groupsum.group_sums(codes, values, int(n_groups))
