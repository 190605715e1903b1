"""The engine's one-hot layout of new rows: whether numeric rows and a saved one-hot
state can be encoded in one pass without a frame, and the arrays that pass reads."""

import numpy as np


def _is_index(value) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _exact_number(value, dtype=np.float64, allow_nan=False) -> bool:
    """True for a real number that `dtype` holds exactly, so that comparing or filling it
    as a double gives what the frame path gives; bools and text are not numbers here."""
    if isinstance(value, (bool, np.bool_)):
        return False
    try:
        if isinstance(value, (int, np.integer)):
            number = float(int(value))
            if number != int(value):  # an integer beyond a double's precision
                return False
        elif isinstance(value, (float, np.float16, np.float32, np.float64)):
            number = float(value)
        else:
            return False
    except OverflowError:
        return False
    if number != number:
        return allow_nan
    with np.errstate(over="ignore"):  # a value out of float32's range is simply not held
        return float(dtype(number)) == number


def _numeric_ohe_layout(X, ohe_used_categories, missing_values, removed_columns, dtype):
    """(rows, sources, categories, fills, dtype) that the engine's one-hot layout
    encodes exactly as `preprocess_data_ohe` would; None when the rows or the state are
    of a kind only the frame path handles (or refuses)."""
    if not (isinstance(X, np.ndarray) and X.ndim == 2
            and X.dtype in (np.float32, np.float64)):
        return None
    if not (type(ohe_used_categories) is dict and type(missing_values) is dict
            and type(removed_columns) is list):
        return None
    try:
        out_dtype = np.dtype(dtype)
    except TypeError:
        return None
    if out_dtype not in (np.float32, np.float64):
        return None
    n_cols = X.shape[1]
    removed = set()
    for col in removed_columns:
        if not _is_index(col) or not 0 <= col < n_cols or int(col) in removed:
            return None
        removed.add(int(col))
    fills = np.full(n_cols, np.nan)
    for col, value in missing_values.items():
        if not _is_index(col):
            return None
        if not 0 <= col < n_cols or int(col) in removed:
            continue  # a fill for a column the rows lack is not used
        if not _exact_number(value, X.dtype.type, allow_nan=True):
            return None
        fills[int(col)] = value
    sources, categories = [], []
    for col, used in ohe_used_categories.items():
        if not _is_index(col) or not 0 <= col < n_cols:
            return None
        if int(col) in removed:
            continue
        used = list(used)
        if not all(_exact_number(c) for c in used) or len({float(c) for c in used}) < len(used):
            return None
        sources.extend([int(col)] * len(used))
        categories.extend(float(c) for c in used)
    encoded = {int(col) for col in ohe_used_categories}
    plain = [col for col in range(n_cols) if col not in removed and col not in encoded]
    sources.extend(plain)
    categories.extend([np.nan] * len(plain))
    return (np.ascontiguousarray(X), np.asarray(sources, dtype=np.int64),
            np.asarray(categories, dtype=np.float64), fills, out_dtype)
