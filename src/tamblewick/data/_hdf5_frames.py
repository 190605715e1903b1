"""Frames without pickles, for the HDF5 data manager's file.

pandas' fixed format stores any object column as a pickle, and unpickling a file that
came from elsewhere runs whatever it holds. Frames therefore go through this writer and
reader pair: numeric columns stay an ordinary pandas fixed frame (with positional
labels), each text column lies beside it in the same group as a fixed-width UTF-8
array, a column mixing text with other values as fixed-width JSON text, and the real
column names are kept as JSON in an attribute of the group. A column of dates with a
time zone is stored as its instants in UTC, its zone as text in another attribute of the
group: pandas would keep a zone without a name of its own (UTC, a fixed offset) as a
pickle, which the check of the file refuses."""

from __future__ import annotations

import json
from typing import List

import numpy as np
import pandas as pd
import tables as pt

from tamblewick.core.arraykit import to_plain
from tamblewick.data._hdf5_signed_zones import zone_text

_COLUMNS_ATTR = "tamblewick_columns"
_TEXT_NODE = "text_column_{}"
_TEXT_KIND_ATTR = "tamblewick_text_kind"
_ZONES_ATTR = "tamblewick_zones"


def _zone_dtype_text(column: pd.Series) -> str:
    """The dtype of a zoned date column as text that names its zone the way pandas reads
    a zone back ("datetime64[us, Europe/Paris]", "datetime64[ns, UTC+02:00]")."""
    try:
        return f"datetime64[{column.dt.unit}, {zone_text(column.dt.tz)}]"
    except ValueError as unnamed:
        raise ValueError(f"Column '{column.name}' holds dates in {unnamed}") from None


def _zoned(values: np.ndarray, dtype_text: str) -> np.ndarray:
    dtype = pd.api.types.pandas_dtype(dtype_text)
    dates = pd.Series(values).dt.tz_localize("UTC").dt.tz_convert(dtype.tz)
    return dates.astype(dtype).array


def _fixed_width(encoded: List[bytes]) -> np.ndarray:
    width = max((len(b) for b in encoded), default=1)
    return np.array(encoded, dtype=f"S{max(width, 1)}")


def _encode_text_column(values: np.ndarray, name):
    if pd.api.types.infer_dtype(values, skipna=False) == "string":
        return "utf-8", _fixed_width([v.encode("utf-8") for v in values])
    try:
        encoded = [json.dumps(to_plain(v)).encode("utf-8") for v in values]
    except TypeError as exc:
        raise ValueError(
            f"Column '{name}' holds values that cannot be stored as text or JSON: {exc}"
        ) from exc
    return "json", _fixed_width(encoded)


def _write_frame(store: pd.HDFStore, key: str, frame: pd.DataFrame) -> None:
    """Writes `frame` under `key` in the fixed format, replacing what was there."""
    frame = frame.infer_objects()
    names = [to_plain(n) for n in frame.columns]
    numeric, text, zones = {}, {}, {}
    for pos in range(frame.shape[1]):
        column = frame.iloc[:, pos]
        if pd.api.types.is_object_dtype(column) or pd.api.types.is_string_dtype(column):
            text[pos] = _encode_text_column(column.to_numpy(dtype=object), names[pos])
        elif isinstance(column.dtype, pd.DatetimeTZDtype):
            zones[str(pos)] = _zone_dtype_text(column)
            numeric[f"c{pos}"] = column.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy()
        else:
            numeric[f"c{pos}"] = column.to_numpy()
    pd.DataFrame(numeric, index=frame.index).to_hdf(store, key=key)
    group = store.get_node(key)
    group._v_attrs[_COLUMNS_ATTR] = json.dumps(names)
    if zones:
        group._v_attrs[_ZONES_ATTR] = json.dumps(zones)
    for pos, (kind, data) in text.items():
        node = store._handle.create_array(group, _TEXT_NODE.format(pos), data)
        node.attrs[_TEXT_KIND_ATTR] = kind


def _read_frame(store: pd.HDFStore, key: str) -> pd.DataFrame:
    """Reads a frame written by `_write_frame`; refuses a node holding pickled objects."""
    group = store.get_node(key)
    if group is None:
        raise KeyError(f"No object named {key} in the file")
    for leaf in group._f_walknodes("Leaf"):
        if isinstance(leaf, pt.VLArray) and isinstance(leaf.atom, pt.ObjectAtom):
            raise ValueError(
                f"The HDF5 node '{key}' holds pickled Python objects; they are not read, "
                "because unpickling runs whatever the file holds"
            )
    stored = store.get(key)
    if _COLUMNS_ATTR not in group._v_attrs:
        return stored
    names = json.loads(group._v_attrs[_COLUMNS_ATTR])
    zones = (json.loads(group._v_attrs[_ZONES_ATTR]) if _ZONES_ATTR in group._v_attrs
             else {})
    columns = {}
    for pos in range(len(names)):
        if f"c{pos}" in stored.columns:
            values = stored[f"c{pos}"].to_numpy()
            columns[pos] = _zoned(values, zones[str(pos)]) if str(pos) in zones else values
            continue
        node = group._f_get_child(_TEXT_NODE.format(pos))
        raw = node.read()
        if node.attrs[_TEXT_KIND_ATTR] == "json":
            values = [json.loads(v) for v in raw]
        else:
            values = [v.decode("utf-8") for v in raw]
        column = np.empty(len(values), dtype=object)
        column[:] = values
        columns[pos] = column
    frame = pd.DataFrame(columns, index=stored.index)
    frame.columns = names
    return frame
