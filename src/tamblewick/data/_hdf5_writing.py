"""The HDF5 data manager's writes: a node's samples (plain arrays, variable-length array
features, properties and original rows) and the replacement of stored samples' values."""

from __future__ import annotations

import contextlib
import uuid

import h5py
import numpy as np
import pandas as pd
from h5py import h5a, h5d, h5p, h5s, h5t

from tamblewick.data._hdf5_frames import _write_frame
from tamblewick.data._hdf5_index import _get_table_name_by_node_id, _numeric_indices
from tamblewick.data.manager import _locked, rows_of

ARRAY_CREATION_ERROR = (
    "An exception was raised during HDF5 Array's creation, indicating either a problem in "
    "the low-level HDF5 library or an error at the Input/Output level, such as running out "
    "of disk space."
)

def _check_group_name(name) -> str:
    text = str(name)
    if "/" in text or text in (".", ".."):
        raise ValueError(
            f"The array feature '{text}' cannot name an HDF5 group: a column name must not "
            "hold '/' or be '.' or '..'"
        )
    return text


_INT32 = np.iinfo(np.int32)


def _normalise_array_cell(cell, name) -> np.ndarray:
    arr = cell if isinstance(cell, np.ndarray) else np.array(cell)
    arr = np.atleast_1d(arr)
    if arr.dtype == np.int32:
        return arr
    if arr.dtype == np.float64:
        arr = arr[~np.isnan(arr)]
    elif arr.dtype == object:
        kept = [v for v in arr if v is not None and not (isinstance(v, float) and v != v)]
        arr = np.array(kept)
        if arr.size == 0:
            return np.zeros(0, dtype=np.int32)
    if arr.dtype.kind not in "biuf":
        raise ValueError(f"The array feature '{name}' holds values that are not integers")
    if arr.dtype.kind == "f" and not np.all(np.mod(arr, 1) == 0):
        raise ValueError(f"The array feature '{name}' holds values that are not integers")
    if arr.size and (arr.min() < _INT32.min or arr.max() > _INT32.max):
        raise ValueError(f"The array feature '{name}' holds values outside the int32 range")
    return arr.astype(np.int32)


def _text_type(size: int, cset) -> h5t.TypeID:
    kind = h5t.C_S1.copy()
    kind.set_size(max(size, 1))
    kind.set_strpad(h5t.STR_NULLTERM)
    kind.set_cset(cset)
    return kind


def _marks(*attributes):
    """The attributes with which PyTables marks the nodes it creates, typed as PyTables
    types them (UTF-8 text without padding; the title empty), ready to be written."""
    made = []
    for name, value in attributes:
        kind = _text_type(len(value) if value else 1, h5t.CSET_UTF8)
        space = h5s.create(h5s.SCALAR if value else h5s.NULL)
        made.append((name, kind, space, np.array(value, dtype=f"S{len(value)}")
                     if value else None))
    return tuple(made)


def _mark(oid, marks) -> None:
    """Gives the object PyTables' marks, so that PyTables and pandas take a node written
    here for one of their own."""
    for name, kind, space, value in marks:
        attr = h5a.create(oid, name, kind, space)
        if value is not None:
            attr.write(value, mtype=kind)


# PyTables records the times of the nodes it creates; h5py by default does not.
_ARRAY_CREATION = h5p.create(h5p.DATASET_CREATE)
_ARRAY_CREATION.set_obj_track_times(True)

_GROUP_MARKS = _marks((b"CLASS", b"GROUP"), (b"TITLE", None), (b"VERSION", b"1.0"))
_ARRAY_MARKS = _marks((b"CLASS", b"ARRAY"), (b"FLAVOR", b"numpy"), (b"TITLE", None),
                      (b"VERSION", b"2.4"))


def _array_data(data):
    """The array, its type in the file and its type in memory, as PyTables'
    `create_array` stores it: truth values as an 8-bit field and text as ASCII bytes
    (h5py's own choices, an enumeration and padded text, read back in PyTables as
    numbers and as other text), numbers as they are."""
    data = np.asarray(data)
    if data.dtype.kind == "U":
        try:
            data = data.astype("S")
        except UnicodeEncodeError:
            data = np.asarray(data, dtype=object)  # refused below, as PyTables refuses it
    data = np.ascontiguousarray(data)
    if data.dtype.kind == "b":
        return data.view(np.uint8), h5t.NATIVE_B8, h5t.NATIVE_B8
    if data.dtype.kind == "S":
        kind = _text_type(data.dtype.itemsize, h5t.CSET_ASCII)
        return data, kind, kind
    if data.dtype.kind not in "iufc":
        raise TypeError(f"An array of dtype {data.dtype} cannot be stored in the HDF5 file")
    kind = h5t.py_create(data.dtype, logical=True)
    return data, kind, kind


def _node_group(session, root_path: str, group_name: str, marks=_GROUP_MARKS) -> h5py.Group:
    """The group `group_name` under the root, created (with `marks`) if missing; opened
    once for the session."""
    group = session.groups.get(group_name)
    if group is None:
        root = session.handle[root_path]
        group = root.get(group_name)
        if group is None:
            group = root.create_group(group_name)
            if marks:
                _mark(group.id, marks)
        session.groups[group_name] = group
    return group


def _replace_array(session, root_path: str, group_name: str, name: str, data) -> None:
    """Stores `data` as the array `name` of the group, replacing one of that name: one
    contiguous dataset, as PyTables' `create_array` writes it."""
    data, file_type, memory_type = _array_data(data)
    group = _node_group(session, root_path, group_name)
    if name in group:
        del group[name]
    space = h5s.create_simple(data.shape) if data.ndim else h5s.create(h5s.SCALAR)
    dataset = h5d.create(group.id, name.encode("utf-8"), file_type, space,
                         dcpl=_ARRAY_CREATION)
    if data.size:
        dataset.write(h5s.ALL, h5s.ALL, data, mtype=memory_type)
    _mark(dataset, _ARRAY_MARKS)


def _write_rows(array, rows, values) -> None:
    # PyTables writes points of one-dimensional arrays only, so the rows go back through
    # the one slab that spans them: one read and one write per array.
    if len(rows) == 0:
        return
    lo, hi = int(rows.min()), int(rows.max()) + 1
    slab = array[lo:hi]
    slab[rows - lo] = values
    array[lo:hi] = slab


class HDF5Writing:
    """The writes of `DataManagerHDF5`."""

    # --- node writes --------------------------------------------------------------------

    def _save_selected_samples(self, dataset, indices, async_mode: bool = False,
                               node_id=None, is_buffer: bool = False) -> None:
        dataset = rows_of(dataset, indices)
        if self.data_params_internal.y_mixed_types and dataset.y is not None:
            dataset = dataset._replace(y=self._encode_categorical_y(dataset.y))
        if len(dataset.ind) == 0:
            return None
        table_name = self._add(dataset.ind, dataset.X, dataset.y, dataset.props,
                               node_id=node_id, is_buffer=is_buffer)
        if self.schema.save_orig:
            self._add_orig((dataset.orig, dataset.orig_target), dataset.ind, table_name)
        return None

    @_locked
    def add(self, table_name, data: pd.DataFrame) -> None:
        dataset = self.df_to_dataset(data)
        self._add(indices=dataset.ind, X=dataset.X, y=dataset.y, props=dataset.props,
                  table_name=table_name)

    def _normalise_array_features(self, X, array_columns) -> None:
        # Every cell is checked before anything is written, so that a bad cell leaves
        # the file as it was; X changes only once all cells have passed.
        normalised = {}
        for pos, name in array_columns:
            _check_group_name(name)
            normalised[pos] = [_normalise_array_cell(c, name) for c in X[:, pos]]
        for pos, cells in normalised.items():
            for row, cell in enumerate(cells):
                X[row, pos] = cell

    def _add(self, indices, X, y, props=None, table_name=None, node_id=None,
             is_buffer: bool = False) -> str:
        table_name = (_get_table_name_by_node_id(node_id) or table_name
                      or f"table_{uuid.uuid4().hex}")
        indices = _numeric_indices(indices)
        has_array_columns = bool(self.data_params_internal.array_features_)
        array_columns = self._array_feature_columns() if has_array_columns else []
        if array_columns:
            self._normalise_array_features(X, array_columns)

        # A new node table is registered by appending its rows to the index tables on the
        # writes' handle; pandas does the rest (the first table, rewritten tables, the
        # buffer).
        if not is_buffer and self._append_new_table_rows(table_name, indices):
            self._clear_cache()
        else:
            self._update_indices_mapping(table_name, indices, is_buffer)

        if props is not None:
            with self._get_connection_pd("a") as store:
                columns = (self.properties_cols if self.data_params.properties is not None
                           else None)
                _write_frame(store, f"props/{table_name}", pd.DataFrame(props, columns=columns))

        try:
            self._write_node_arrays(table_name, indices, X, y, has_array_columns, array_columns)
        except BaseException:
            # A write that failed half-way leaves the file closed, as it would find it.
            with contextlib.suppress(Exception):
                self._end_writes()
            raise
        if not self._batches:
            self._end_writes()
        return table_name

    def _write_node_arrays(self, table_name, indices, X, y, has_array_columns,
                          array_columns) -> None:
        session = self._session()
        root = self.table_root_path
        _replace_array(session, root, "idx", table_name, indices)
        if has_array_columns:
            X = np.asarray(X)
            excluded = set(self.data_params_internal.array_features_)
            kept = [c for c in range(X.shape[1]) if c not in excluded]
            features = X[:, kept].astype(float)
        else:
            features = X
        try:
            _replace_array(session, root, "X", table_name, features)
        except OSError:
            raise ValueError(ARRAY_CREATION_ERROR)  # noqa: B904  (the HDF5 error is its context)
        if y is not None:
            target = self.data_params.target
            dtype = target.dtype if target is not None else None
            targets = np.asarray(y) if dtype is None else np.asarray(y).astype(dtype)
            _replace_array(session, root, "y", table_name, targets)
        if array_columns:
            vlen_int32 = h5py.vlen_dtype(np.int32)
            arrays = _node_group(session, root, "Array", marks=None)
            for pos, name in array_columns:
                group = arrays.require_group(str(name))
                if table_name in group:
                    del group[table_name]
                group.create_dataset(table_name, shape=(X.shape[0],), data=X[:, pos],
                                     dtype=vlen_int32)

    def _add_orig(self, datasets, indices, table_name) -> None:
        joined = self._np_column_stack(datasets)
        index_col = self.schema.data_schema.index_col or self.index_col
        with self._get_connection_pd("a") as store:
            frame = self.orig_to_df(joined)
            frame[index_col] = indices
            _write_frame(store, f"{self.orig_table_root_path}/{table_name}", frame)

    # --- replacing ----------------------------------------------------------------------

    def _split_replacement_features(self, X):
        """The stored feature array and the array-feature cells of a full-width `X`."""
        columns = self._array_feature_columns()
        if X is None or not columns:
            return X, []
        X = np.asarray(X, dtype=object)
        if X.ndim != 2 or X.shape[1] != len(self.features_cols):
            raise ValueError(
                f"X must hold all {len(self.features_cols)} feature columns when the data has "
                f"array features, got {X.shape[1] if X.ndim == 2 else X.ndim} "
                + ("columns" if X.ndim == 2 else "dimensions")
            )
        array_positions = {pos for pos, _ in columns}
        kept = [c for c in range(X.shape[1]) if c not in array_positions]
        cells = [(name, np.array([_normalise_array_cell(c, name) for c in X[:, pos]] + [None],
                                 dtype=object)[:-1])
                 for pos, name in columns]
        return X[:, kept].astype(float), cells

    def _replace(self, indices, X=None, y=None) -> None:
        # Every stored copy changes: a copy left as it was would be read once the table
        # a read resolves to first is gone.
        groups = self._every_placement(indices)
        features, array_cells = self._split_replacement_features(X)
        requested = pd.DataFrame({"ind": np.asarray(indices),
                                  "idx": np.arange(len(indices))})
        matches = []
        with self._get_connection("a") as h5:
            h5.get_node(self.table_root_path)
            for table_name, idx, ind in groups:
                matched = requested.merge(pd.DataFrame({"ind": ind, "idx": idx}), on="ind",
                                          suffixes=("_in", "_table"))
                # A sample given twice keeps the value given last.
                matched = matched.drop_duplicates("idx_table", keep="last")
                rows_in = matched["idx_in"].to_numpy()
                rows_table = matched["idx_table"].to_numpy()
                matches.append((table_name, rows_in, rows_table))
                if features is not None:
                    _write_rows(h5.get_node(f"{self.table_root_path}/X/{table_name}"),
                                rows_table, np.asarray(features)[rows_in])
                if y is not None:
                    _write_rows(h5.get_node(f"{self.table_root_path}/y/{table_name}"),
                                rows_table, np.asarray(y)[rows_in])
        if not array_cells:
            return
        # h5py writes only after the PyTables handle is closed: two libraries writing to
        # one open file could each leave the other's view stale. h5py cannot write
        # variable-length cells at chosen positions in bulk (cells of equal length are
        # taken for a matrix), so a dataset is rewritten whole, as the writer made it.
        vlen_int32 = h5py.vlen_dtype(np.int32)
        with self._get_connection_h5("a") as arrays:
            for table_name, rows_in, rows_table in matches:
                for name, cells in array_cells:
                    group = arrays[f"{self.table_root_path}/Array/{name}"]
                    values = group[table_name][()]
                    values[rows_table] = cells[rows_in]
                    del group[table_name]
                    group.create_dataset(table_name, shape=values.shape, data=values,
                                         dtype=vlen_int32)
