"""Column typing of the automatic preprocessing: the shape check of the intake matrix,
one type per column, and the marking of categorical columns.

The processor's intake types the columns with it, and the encoding stage reads the same
test of a categorical type to choose the columns it encodes, so both sides agree on which
columns are categorical.
"""

from typing import Any

import numpy as np
import pandas as pd
from pandas.api.types import CategoricalDtype

from tamblewick.core.arraykit import unique
from tamblewick.core.coreset.common import is_int, is_percent
from tamblewick.data._autoprep_calls import _bound_arguments

# The feature type that marks a categorical column.
CAT_T = "c"


@_bound_arguments
def _check_data_shape(data):
    if hasattr(data, "shape") and len(data.shape) != 2:
        raise ValueError("Please reshape the input data into 2-dimensional matrix.")
    return data.shape


@_bound_arguments
def _detect_types_numpy(data):
    """One type per column: the dtype of a typed array; for an object array, the exact
    type of each column's first present cell (`np.ndarray` for array cells, `float` for
    an infinity or a column without present cells)."""
    if data.size == 0:
        return []
    _n_samples, n_features = data.shape
    if data.dtype != object:
        return [data.dtype] * n_features
    types = []
    for c in range(n_features):
        column_type = float
        for cell in data[:, c]:
            if cell is np.nan or cell is None:
                continue
            if isinstance(cell, np.ndarray):
                column_type = np.ndarray
            elif _is_infinity(cell):
                column_type = float
            else:
                column_type = type(cell)
            break
        types.append(column_type)
    return types


def _is_infinity(cell: Any) -> bool:
    try:
        return bool(cell == np.inf or cell == -np.inf)
    except (TypeError, ValueError):
        return False


@_bound_arguments
def _is_categorical_dtype(typ):
    # pandas' string dtype (the default for text columns from pandas 3 on) holds text
    # exactly as an object column of strings does.
    if isinstance(typ, (CategoricalDtype, pd.StringDtype)):
        return True
    return typ in (object, str, CAT_T)


@_bound_arguments
def _find_categorical_types(
    data, feature_names, feature_types, categorical_features, categorical_threshold
):
    """Marks the categorical columns of `feature_types` in place with `CAT_T`: those
    listed, those of a categorical dtype, and those with fewer distinct values than the
    threshold."""

    def under(col_idx, threshold, typ):
        # Categorical and boolean columns need no count; cells holding arrays or lists
        # cannot be counted as values. Equality, so that a NumPy boolean dtype matches.
        is_bool = typ == bool  # noqa: E721
        if _is_categorical_dtype(typ) or is_bool or typ is np.ndarray or typ is list:
            return
        if len(unique(data[:, col_idx])) < threshold:
            feature_types[col_idx] = CAT_T

    if categorical_features is not None:
        if all(isinstance(f, int) for f in categorical_features):
            for f in categorical_features:
                feature_types[f] = CAT_T
        else:
            for f in categorical_features:
                feature_types[feature_names.index(f)] = CAT_T

    for i, typ in enumerate(feature_types):
        if _is_categorical_dtype(typ):
            feature_types[i] = CAT_T

    n_samples, _n_features = _check_data_shape(data)
    threshold = categorical_threshold
    if is_int(threshold, positive=True):
        for i, typ in enumerate(feature_types):
            under(i, threshold, typ)
    elif is_percent(threshold):
        for i, typ in enumerate(feature_types):
            under(i, int(n_samples * threshold), typ)
    elif isinstance(threshold, dict):
        for key, value in threshold.items():
            i = feature_names.index(key)
            if is_int(value, positive=True):
                under(i, value, feature_types[i])
            elif is_percent(value):
                under(i, int(n_samples * value), feature_types[i])
    elif threshold is not None:
        raise TypeError(
            f"`categorical_threshold` must be positive int, percent or dict, found {threshold}"
        )
    return feature_types
