"""Value conversions of the saved tree dictionary.

A saved tree may come back from storage that other people can write to, so everything in
it is plain data: node statistics travel as columns, dtypes and rows, never as pickled
bytes, and the reader refuses bytes rather than unpickling them.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd
from pandas.api.types import pandas_dtype

PICKLED_STATISTICS_MESSAGE = "Pickled node statistics are not loaded"


def saved_array(value, allow_pickle: bool):
    """An index or weight array as the saved form holds it: the array itself in the array
    form; a plain (possibly nested) list in the list form. None and lists pass as given."""
    if value is None or allow_pickle or isinstance(value, list):
        return value
    return np.asarray(value).tolist()


def dict_to_pairs(value):
    """A per-class mapping as a list of (class, value) pairs of plain values; anything
    else as given. Keys (and values) are brought to one NumPy type together, so a mixture
    of integer and text classes comes back as text."""
    if not isinstance(value, dict):
        return value
    keys = np.array(list(value.keys())).tolist()
    values = np.array(list(value.values())).tolist()
    return list(zip(keys, values))


def _is_datetime(dtype) -> bool:
    return isinstance(dtype, pd.DatetimeTZDtype) or getattr(dtype, "kind", None) == "M"


def _plain_column(column: pd.Series) -> List[Any]:
    if _is_datetime(column.dtype):
        return [None if pd.isna(v) else v.isoformat() for v in column]
    return column.tolist()


def statistics_to_plain(frame: Optional[pd.DataFrame]) -> Optional[Dict[str, Any]]:
    """A statistics frame as {"columns", "dtypes", "data"} (data row by row), every value
    a plain one; dates as ISO text, which the dtype turns back into dates."""
    if frame is None:
        return None
    columns = [_plain_column(frame.iloc[:, i]) for i in range(frame.shape[1])]
    return {
        "columns": frame.columns.tolist(),
        "dtypes": [str(dtype) for dtype in frame.dtypes],
        "data": [list(row) for row in zip(*columns)],
    }


def _column_from_plain(values: List[Any], dtype_text: str) -> pd.Series:
    dtype = pandas_dtype(dtype_text)
    if isinstance(dtype, pd.DatetimeTZDtype):
        # Offsets may differ from row to row (summer time), so read in UTC and convert.
        return pd.Series(pd.to_datetime(values, utc=True)).dt.tz_convert(dtype.tz).astype(dtype)
    if _is_datetime(dtype):
        return pd.Series(pd.to_datetime(values)).astype(dtype)
    return pd.Series(values, dtype=object).astype(dtype)


def statistics_from_plain(value) -> Optional[pd.DataFrame]:
    """The frame that `statistics_to_plain` wrote; None for no statistics."""
    if not value:
        return None
    if isinstance(value, (bytes, bytearray, memoryview)):
        raise ValueError(PICKLED_STATISTICS_MESSAGE)
    names = list(value["columns"])
    rows = value["data"]
    columns = {
        i: _column_from_plain([row[i] for row in rows], dtype_text)
        for i, dtype_text in enumerate(value["dtypes"])
    }
    frame = pd.DataFrame(columns)
    frame.columns = names
    return frame
