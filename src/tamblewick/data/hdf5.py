"""The HDF5 data manager: the samples of every chunk node in one HDF5 file.

PyTables keeps the plain arrays, the pandas store the index tables and frames, h5py the
variable-length array features. Each operation opens the handle it needs and closes it
before it returns, so the file can be copied as it lies between operations; only the
node writes of a batch (a build's chunk layer) share one PyTables handle, kept open from
the first of them to the batch's end or the next other operation (opening and closing
the file costs more than writing a node's arrays)."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import pathlib
import uuid
import weakref
from importlib.util import find_spec
from typing import Iterable, List, Optional, Union  # noqa: F401

import h5py
import numpy as np
import pandas as pd
import tables as pt
from tables.exceptions import HDF5ExtError

from tamblewick._argcheck import check_arg_type
from tamblewick.core.arraykit import to_plain
from tamblewick.data import helpers
from tamblewick.data._hdf5_scan import check_no_pickles
from tamblewick.data.common import (
    Dataset,
    DMSchemaHDF5,
    SeqIndexField,
    concat_arrays,
    exclude_removed,
)
from tamblewick.data.manager import DataManagerBase, _locked
from tamblewick.data.storage.storage_router import StorageManager

SLICE_SIZE = 150
SLICE_THRESHOLD = 0.2

ARRAY_CREATION_ERROR = (
    "An exception was raised during HDF5 Array's creation, indicating either a problem in "
    "the low-level HDF5 library or an error at the Input/Output level, such as running out "
    "of disk space."
)
LOAD_DISK_SPACE_ERROR = (
    "Loading of a saved coreset requires existance of sufficient free disk space for "
    "copying the saved content in the `working_directory` folder."
)
# Copy failures that mean "the disk is full" rather than "something else went wrong".
_DISK_FULL_ERRNOS = {errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)}


def _get_table_name_by_node_id(node_id):
    if not node_id:
        return node_id
    return f"table_{node_id}"


# --- frames without pickles ---------------------------------------------------------------
#
# pandas' fixed format stores any object column as a pickle, and unpickling a file that
# came from elsewhere runs whatever it holds. Frames therefore go through this writer and
# reader pair: numeric columns stay an ordinary pandas fixed frame (with positional
# labels), each text column lies beside it in the same group as a fixed-width UTF-8
# array, a column mixing text with other values as fixed-width JSON text, and the real
# column names are kept as JSON in an attribute of the group.

_COLUMNS_ATTR = "tamblewick_columns"
_TEXT_NODE = "text_column_{}"
_TEXT_KIND_ATTR = "tamblewick_text_kind"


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
    numeric, text = {}, {}
    for pos in range(frame.shape[1]):
        column = frame.iloc[:, pos]
        if pd.api.types.is_object_dtype(column) or pd.api.types.is_string_dtype(column):
            text[pos] = _encode_text_column(column.to_numpy(dtype=object), names[pos])
        else:
            numeric[f"c{pos}"] = column.to_numpy()
    pd.DataFrame(numeric, index=frame.index).to_hdf(store, key=key)
    group = store.get_node(key)
    group._v_attrs[_COLUMNS_ATTR] = json.dumps(names)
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
    columns = {}
    for pos in range(len(names)):
        if f"c{pos}" in stored.columns:
            columns[pos] = stored[f"c{pos}"].to_numpy()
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


# --- helpers of the node write ------------------------------------------------------------


def _numeric_indices(indices) -> np.ndarray:
    # The index tables hold numbers only; an object array of integers is made numeric.
    arr = np.asarray(indices)
    if arr.dtype.kind in "iuf":
        return arr
    if pd.api.types.infer_dtype(arr, skipna=False) in ("integer", "floating",
                                                       "mixed-integer-float", "empty"):
        return arr.astype(np.int64 if np.all(np.mod(arr, 1) == 0) else np.float64)
    raise ValueError(f"Sample indices must be numbers, got values of dtype {arr.dtype}")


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


def _replace_array(h5: pt.File, root, group_name: str, name: str, data) -> None:
    try:
        group = h5.get_node(root, group_name)
    except pt.NoSuchNodeError:
        group = h5.create_group(root, group_name)
    if name in group:
        h5.remove_node(group, name)
    h5.create_array(group, name, data)


def _read_points(dataset: h5py.Dataset, positions) -> np.ndarray:
    # h5py reads points only at increasing, unique positions.
    unique, inverse = np.unique(positions, return_inverse=True)
    return dataset[unique][inverse]


def _write_rows(array, rows, values) -> None:
    # PyTables writes points of one-dimensional arrays only, so the rows go back through
    # the one slab that spans them: one read and one write per array.
    if len(rows) == 0:
        return
    lo, hi = int(rows.min()), int(rows.max()) + 1
    slab = array[lo:hi]
    slab[rows - lo] = values
    array[lo:hi] = slab


def _is_bare_file_name(name: str) -> bool:
    return (
        bool(name)
        and name not in (".", "..")
        and "/" not in name
        and "\\" not in name
        and os.sep not in name
        and ":" not in name
        and not os.path.isabs(name)
    )


# Node writes that one handle of a batch serves before it is closed and a new one opened.
_SESSION_NODES = 8


class _WriteSession:
    """The PyTables handle that the node writes of a batch share, with the index tables
    opened on it (held, or PyTables would drop them from its cache of open nodes as the
    batch creates arrays, and open them again) and the index rows not yet appended."""

    def __init__(self, handle: pt.File):
        self.handle = handle
        self.tables = None
        self.pending = None
        self.nodes = 0

    def close(self) -> None:
        """Appends the pending index rows, then closes the handle."""
        try:
            if self.pending is not None and self.tables is not None and self.handle.isopen:
                self.pending.append_to(*self.tables)
        finally:
            self.pending = self.tables = None
            if self.handle.isopen:
                self.handle.close()


class _PendingIndexRows:
    """The mapping and index rows of node tables registered in a write session and not yet
    appended (each append to a table costs about as much as a node's rows, so they go in
    one), with the names the mapping holds and the next table id."""

    def __init__(self, names, next_table_idx: int):
        self.names = names
        self.next_table_idx = next_table_idx
        self._mapping, self._index = [], []

    def add(self, name: bytes, table_idx: int, mapping_row, index_rows) -> None:
        self.names.add(name)
        self.next_table_idx = table_idx + 1
        self._mapping.append(mapping_row)
        self._index.append(index_rows)

    def append_to(self, mapping: pt.Table, index: pt.Table) -> None:
        for table, parts in ((mapping, self._mapping), (index, self._index)):
            rows = np.concatenate(parts) if parts else None
            if rows is not None and len(rows):
                table.append(rows)


class DataManagerHDF5(DataManagerBase):
    schema_cls = DMSchemaHDF5
    default_index_column_cls = SeqIndexField
    TABLE_BUFFER = "table_buffer"
    stores_label_codes = True

    def __init__(self, schema: Optional[DMSchemaHDF5] = None, **kwargs):
        super().__init__(schema, **kwargs)
        self.index_cache = None
        self.mapping_cache = None
        self.removed_cache = None
        self._db_file_bk = None
        # The file known to run no code when PyTables reads it: one this manager created,
        # or one it has checked.
        self._checked_file = None
        # The index cache as a polars frame, with the pandas frame it was made from.
        self._polars_cache = (None, None)
        # The write session of the open batches (how many there are beside it), and what
        # ends it should the manager be dropped with it open.
        self._write_session = None
        self._write_session_closer = None
        self._batches = 0

    def __getstate__(self):
        # An open handle belongs to this object alone: a copy starts with the file closed.
        self._end_writes()
        state = self.__dict__.copy()
        state["_write_session"] = state["_write_session_closer"] = None
        return state

    # --- paths --------------------------------------------------------------------------

    @property
    def db_file(self):
        return self.schema.db_file

    @db_file.setter
    def db_file(self, value) -> None:
        self.schema.db_file = str(value) if value else None

    @property
    def table_name(self) -> str:
        return self.dataset_schema.table_name

    @property
    def table_root_path(self) -> str:
        return f"/{self.table_name}"

    @property
    def indices_table_path(self) -> str:
        return f"/{self.table_name}/indices"

    @property
    def indices_buffer_table_path(self) -> str:
        return f"/{self.table_name}/indices_buffer"

    @property
    def table_mapping_path(self) -> str:
        return f"/{self.table_name}/table_mapping"

    @property
    def removed_path(self) -> str:
        return f"/{self.table_name}/removed"

    @property
    def orig_table_root_path(self) -> str:
        return f"/{self.schema.data_schema.table_name}"

    # --- connections --------------------------------------------------------------------

    def _check_file(self) -> None:
        """Refuses, before PyTables or pandas opens it, a file from elsewhere that holds
        pickles that would run code; a file that does not exist yet is this manager's."""
        path = str(self.db_file)
        if self._checked_file == path:
            return
        if os.path.exists(path):
            check_no_pickles(path)
        self._checked_file = path

    def _get_connection(self, mode: str = "r", **options) -> pt.File:
        self._end_writes()
        pathlib.Path(self.db_file).parent.mkdir(exist_ok=True)
        self._check_file()
        return pt.open_file(self.db_file, mode=mode, **options)

    def _get_connection_pd(self, mode: str = "r") -> pd.HDFStore:
        self._end_writes()
        pathlib.Path(self.db_file).parent.mkdir(parents=True, exist_ok=True)
        self._check_file()
        return pd.HDFStore(self.db_file, mode=mode)

    def _get_connection_h5(self, mode: str = "r") -> h5py.File:
        self._end_writes()
        pathlib.Path(self.db_file).parent.mkdir(parents=True, exist_ok=True)
        return h5py.File(self.db_file, mode=mode)

    def _session(self) -> _WriteSession:
        """The node writes' session, opened by the first of them."""
        session = self._write_session
        if session is not None and session.handle.isopen:
            return session
        # The batch writes node after node and reads none back: without PyTables' cache
        # of open nodes each is closed once written instead of kept for the batch.
        session = _WriteSession(self._get_connection("a", node_cache_slots=0))
        self._write_session = session
        self._write_session_closer = weakref.finalize(self, session.close)
        return session

    def _writer(self) -> pt.File:
        return self._session().handle

    def _end_writes(self) -> None:
        """Ends the write session, if one is open: what it wrote is then in the file."""
        session, closer = self._write_session, self._write_session_closer
        if session is None:
            return
        self._write_session = self._write_session_closer = None
        closer.detach()
        session.close()

    @contextlib.contextmanager
    def batched_writes(self):
        with self._lock:
            self._batches += 1
        try:
            yield self
        finally:
            with self._lock:
                self._batches -= 1
                if not self._batches:
                    self._end_writes()

    def _commit(self) -> None:
        self._end_writes()

    def _close(self) -> None:
        self._end_writes()

    def _prepare_schema(self) -> None:
        return None

    # --- writing ------------------------------------------------------------------------

    def _save_selected_samples(self, dataset, indices, async_mode: bool = False,
                               node_id=None, is_buffer: bool = False) -> None:
        dataset = Dataset(*dataset)
        if indices is not None:
            mask = np.isin(dataset.ind, indices)
            dataset = Dataset(*(None if f is None else f[mask] for f in dataset))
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

    def _array_feature_columns(self):
        positions = self.data_params_internal.array_features_
        if not positions:
            return []
        positions = set(positions)
        return [(p, n) for p, n in enumerate(self.features_cols) if p in positions]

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
            self._write_node_arrays(table_name, indices, X, y, has_array_columns)
        except BaseException:
            # A write that failed half-way leaves the file closed, as it would find it.
            with contextlib.suppress(Exception):
                self._end_writes()
            raise
        session = self._write_session
        if not self._batches:
            self._end_writes()
        elif session is not None:
            session.nodes += 1
            # What the open handle keeps for each node written grows with the batch;
            # starting a fresh handle now and then bounds a long build by a few nodes.
            if session.nodes >= _SESSION_NODES:
                self._end_writes()

        if array_columns:
            vlen_int32 = h5py.vlen_dtype(np.int32)
            with self._get_connection_h5(mode="a") as f:
                arrays = f[self.table_root_path].require_group("Array")
                for pos, name in array_columns:
                    group = arrays.require_group(str(name))
                    if table_name in group:
                        del group[table_name]
                    group.create_dataset(table_name, shape=(X.shape[0],), data=X[:, pos],
                                         dtype=vlen_int32)
        return table_name

    def _write_node_arrays(self, table_name, indices, X, y, has_array_columns) -> None:
        h5 = self._writer()
        root = h5.get_node(self.table_root_path)
        _replace_array(h5, root, "idx", table_name, indices)
        if has_array_columns:
            X = np.asarray(X)
            excluded = set(self.data_params_internal.array_features_)
            kept = [c for c in range(X.shape[1]) if c not in excluded]
            features = X[:, kept].astype(float)
        else:
            features = X
        try:
            _replace_array(h5, root, "X", table_name, features)
        except HDF5ExtError:
            raise ValueError(ARRAY_CREATION_ERROR)  # noqa: B904  (the HDF5 error is its context)
        if y is not None:
            target = self.data_params.target
            dtype = target.dtype if target is not None else None
            targets = np.asarray(y) if dtype is None else np.asarray(y).astype(dtype)
            _replace_array(h5, root, "y", table_name, targets)

    def _add_orig(self, datasets, indices, table_name) -> None:
        joined = self._np_column_stack(datasets)
        index_col = self.schema.data_schema.index_col or self.index_col
        with self._get_connection_pd("a") as store:
            frame = self.orig_to_df(joined)
            frame[index_col] = indices
            _write_frame(store, f"{self.orig_table_root_path}/{table_name}", frame)

    # --- index registration -------------------------------------------------------------

    def _update_indices_mapping(self, table_name, indices, is_buffer) -> None:
        # The index tables are always read whole, so PyTables column indexes on their data
        # columns would only slow every append down (index=False).
        indices = _numeric_indices(indices)
        index_columns = [self.index_col, "table_idx", "idx"]
        with self._get_connection_pd("a") as store:
            mapping = {}
            if self.table_mapping_path in store:
                stored = _read_frame(store, self.table_mapping_path)
                mapping = dict(zip(stored["table_name"], stored["table_idx"]))
            table_idx = mapping.get(table_name)
            if table_idx is None:
                table_idx = max(mapping.values()) + 1 if mapping else 1
                pd.DataFrame({"table_name": [table_name], "table_idx": [table_idx]}).to_hdf(
                    store, key=self.table_mapping_path, append=True,
                    data_columns=["table_name", "table_idx"], min_itemsize=100,
                    index=False,
                )
            elif not is_buffer:
                # A rewritten node table replaces its rows: left in place, the old
                # positions would be the ones a read resolves to.
                self._drop_index_rows(store, table_idx, index_columns)
            frame = pd.DataFrame({
                self.index_col: indices,
                "table_idx": np.full(len(indices), table_idx, dtype=np.int64),
                "idx": np.arange(len(indices), dtype=np.int64),
            })
            if is_buffer:
                frame.to_hdf(store, key=self.indices_buffer_table_path, append=False)
            else:
                frame.to_hdf(store, key=self.indices_table_path, append=True,
                             data_columns=index_columns, index=False)
            self._clear_cache()

    def _append_new_table_rows(self, table_name, indices) -> bool:
        """Registers a new node table by appending the rows pandas would append to the
        existing mapping and index tables (pandas' own append costs far more than the
        rows), keeping the row count PyTables records beside each table. False, with
        nothing written, where only pandas' path applies: no tables yet, a table
        registered before, or values the tables' columns do not hold."""
        if self._write_session is None and not pathlib.Path(self.db_file).exists():
            return False
        encoded = str(table_name).encode("utf-8")
        tables = self._index_tables()
        if tables is None:
            return False
        mapping, index = tables
        mapping_dtype, index_dtype = mapping.dtype, index.dtype
        if (mapping_dtype.names != ("index", "table_name", "table_idx")
                or index_dtype.names != ("index", self.index_col, "table_idx", "idx")
                or mapping_dtype["table_name"].kind != "S"
                or len(encoded) > mapping_dtype["table_name"].itemsize
                or indices.dtype != index_dtype[self.index_col]):
            return False
        session = self._session()
        pending = session.pending
        if pending is None:
            stored = mapping.read()
            pending = session.pending = _PendingIndexRows(
                set(stored["table_name"].tolist()),
                int(stored["table_idx"].max()) + 1 if len(stored) else 1)
        if encoded in pending.names:
            return False
        table_idx = pending.next_table_idx
        row = np.zeros(1, dtype=mapping_dtype)
        row["table_name"], row["table_idx"] = encoded, table_idx
        n = len(indices)
        rows = np.empty(n, dtype=index_dtype)
        # pandas stores each appended frame's own positional index beside its columns.
        rows["index"] = np.arange(n)
        rows[self.index_col] = indices
        rows["table_idx"] = table_idx
        rows["idx"] = np.arange(n)
        pending.add(encoded, table_idx, row, rows)
        return True

    def _index_tables(self):
        """The mapping and index tables in the write session, or None while the file has
        none."""
        session = self._session()
        if session.tables is None:
            try:
                mapping = session.handle.get_node(f"{self.table_mapping_path}/table")
                index = session.handle.get_node(f"{self.indices_table_path}/table")
            except pt.NoSuchNodeError:
                return None
            if not isinstance(mapping, pt.Table) or not isinstance(index, pt.Table):
                return None
            session.tables = (mapping, index)
        return session.tables

    def _drop_index_rows(self, store, table_idx, index_columns) -> None:
        if self.indices_table_path not in store:
            return
        stored = _read_frame(store, self.indices_table_path)
        kept = stored[stored["table_idx"] != table_idx]
        if len(kept) == len(stored):
            return
        # The table format writes nothing for a frame without rows, so the old table is
        # removed rather than overwritten.
        store.remove(self.indices_table_path)
        if len(kept):
            kept.to_hdf(store, key=self.indices_table_path, append=True, format="table",
                        data_columns=index_columns, index=False)

    def _clear_cache(self) -> None:
        self.index_cache = None
        self.mapping_cache = None
        self.removed_cache = None
        self._polars_cache = (None, None)

    def _clear_removed_cache(self) -> None:
        self.removed_cache = None

    # --- index resolution ---------------------------------------------------------------

    def _index_columns(self) -> List[str]:
        return [self.index_col, "table_idx", "idx"]

    def _read_index_cache(self) -> None:
        if self.index_cache is not None:
            return
        # A manager that has stored nothing has no file yet; that is the same state as a
        # file without index tables, so resolution reports it the same way.
        if not pathlib.Path(self.db_file).exists():
            return
        with self._get_connection_pd() as store:
            frames = [_read_frame(store, path)
                      for path in (self.indices_table_path, self.indices_buffer_table_path)
                      if path in store]
            if frames:
                joined = pd.concat(frames, ignore_index=True)
                self.index_cache = joined.drop_duplicates(subset=self.index_col, keep="first")
            if self.table_mapping_path in store:
                stored = _read_frame(store, self.table_mapping_path)
                self.mapping_cache = dict(zip(stored["table_name"], stored["table_idx"]))
            else:
                self.mapping_cache = {}

    def _resolve_idx(self, indices, use_polars: bool = True) -> list:
        indices = np.asarray(indices)
        self._read_index_cache()
        if self.index_cache is None or self.mapping_cache is None:
            raise AssertionError("Cache is None after reading it")
        # polars compares numbers only; any other request goes the frame way.
        if use_polars and indices.dtype.kind in "biuf" and find_spec("polars") is not None:
            groups = self._group_indices_polars(indices)
        else:
            groups = self._group_indices_pandas(indices)
        names = {int(table_idx): name for name, table_idx in self.mapping_cache.items()}
        # Rows whose table lost its name (a removed buffer table) point at nothing; a later
        # table may take the id again, so they must not resolve to it.
        return [(names[int(table_idx)], idx, ind) for table_idx, idx, ind in groups
                if int(table_idx) in names]

    def _group_indices_pandas(self, indices):
        cache = self.index_cache
        positions = np.flatnonzero(cache[self.index_col].isin(indices).to_numpy())
        for table_idx, rows in cache.iloc[positions].groupby("table_idx"):
            yield table_idx, rows["idx"].to_numpy(dtype=np.int64), rows[self.index_col].to_numpy()

    def _polars_index_cache(self):
        # The conversion is kept for as long as the frame it was made from is the cache.
        made_from, frame = self._polars_cache
        if made_from is not self.index_cache:
            import polars as pl

            frame = pl.from_pandas(self.index_cache)
            self._polars_cache = (self.index_cache, frame)
        return frame

    def _group_indices_polars(self, indices):
        import polars as pl

        if indices.size == 0:
            return
        col = self.index_col
        stored_dtype = self.index_cache[col].dtype
        # polars compares only equal types; both sides go to the type that holds both.
        common = np.result_type(stored_dtype, indices.dtype)
        column = pl.col(col)
        if common != stored_dtype:
            column = column.cast(pl.Series(np.zeros(0, dtype=common)).dtype)
        wanted = pl.Series(indices.astype(common, copy=False)).implode()
        grouped = (
            self._polars_index_cache().lazy()
            .filter(column.is_in(wanted))
            .group_by("table_idx")
            .agg(pl.col("idx"), pl.col(col))
            .collect()
        )
        # The lists come out flat and are cut by their lengths, not one value at a time.
        bounds = np.cumsum(grouped["idx"].list.len().to_numpy())[:-1]
        positions = np.split(grouped["idx"].explode().to_numpy().astype(np.int64), bounds)
        samples = np.split(grouped[col].explode().to_numpy().astype(stored_dtype), bounds)
        yield from zip(grouped["table_idx"].to_numpy(), positions, samples)

    def _remove_index(self, table_name) -> None:
        check_arg_type("table_name", table_name, str)
        with self._get_connection_pd("a") as store:
            mapping = _read_frame(store, self.table_mapping_path)
            found = mapping[mapping["table_name"] == table_name]
            if len(found) == 0:
                return
            if len(found) > 1:
                # Raised explicitly so that the check holds under `python -O` too.
                raise AssertionError(f"Multiple nodes found with table name {table_name}")
            kept = mapping[mapping["table_name"] != table_name]
            store.remove(self.table_mapping_path)
            if len(kept):
                kept.to_hdf(store, key=self.table_mapping_path, format="table", append=True,
                            data_columns=["table_name", "table_idx"], min_itemsize=100,
                            index=False)
            self._drop_index_rows(store, int(found["table_idx"].iloc[0]),
                                  self._index_columns())
            self._clear_cache()

    # --- soft removal -------------------------------------------------------------------

    def _remove(self, indices) -> None:
        self._add_removed_to_cache(np.array(_numeric_indices(indices)))

    def _restore_removed(self, indices) -> None:
        removed = self._read_removed_cache(force_reload=True)
        self.removed_cache = removed[~np.isin(removed, np.array(_numeric_indices(indices)))]
        self._flush_removed_cache()

    def _add_removed_to_cache(self, indices, flush: bool = True) -> None:
        self._read_removed_cache()
        if self.removed_cache is None or len(self.removed_cache) == 0:
            self.removed_cache = indices
        else:
            self.removed_cache = np.concatenate([self.removed_cache, indices])
        if flush:
            self._flush_removed_cache()

    def _flush_removed_cache(self) -> None:
        with self._get_connection_pd("a") as store:
            pd.DataFrame(self.removed_cache).to_hdf(store, key=self.removed_path, append=False)

    def _read_removed_cache(self, force_reload: bool = False):
        if not force_reload and self.removed_cache is not None and len(self.removed_cache) == 0:
            return self.removed_cache
        if not pathlib.Path(self.db_file).exists():
            # Nothing stored yet, so nothing removed: no file is created for the answer.
            self.removed_cache = np.array([])
            return self.removed_cache
        with self._get_connection_pd() as store:
            if self.removed_path in store:
                self.removed_cache = _read_frame(store, self.removed_path).to_numpy().ravel()
            else:
                self.removed_cache = np.array([])
        return self.removed_cache

    def _get_removed(self):
        return self._read_removed_cache()

    def _exclude_removed(self, indices, dataset=None):
        return exclude_removed(self._read_removed_cache(), indices, dataset)

    # --- reading ------------------------------------------------------------------------

    def _array_feature_values(self, arrays: h5py.File, table_name: str, column,
                              positions=None) -> np.ndarray:
        group = arrays.get(f"{self.table_root_path}/Array/{column}")
        dataset = group.get(table_name) if group is not None else None
        if dataset is None:
            raise ValueError(
                f"The node table '{table_name}' has no stored values of the array feature "
                f"'{column}'"
            )
        if positions is None:
            return dataset[()]
        if len(positions) > SLICE_THRESHOLD * dataset.shape[0]:
            return dataset[()][positions]
        pieces = [_read_points(dataset, piece)
                  for piece in helpers.arr_to_chunks(positions, SLICE_SIZE)]
        return np.concatenate(pieces) if pieces else np.empty(0, dtype=object)

    def _with_array_features(self, X, arrays: h5py.File, table_name: str,
                             positions=None) -> np.ndarray:
        columns = self._array_feature_columns()
        if not columns:
            return X
        stored = np.asarray(X).astype(object)
        width = stored.shape[1] + len(columns)
        array_positions = {pos for pos, _ in columns}
        full = np.empty((stored.shape[0], width), dtype=object)
        full[:, [p for p in range(width) if p not in array_positions]] = stored
        for pos, name in columns:
            full[:, pos] = self._array_feature_values(arrays, table_name, name, positions)
        return full

    def _target_dtype(self):
        target = self.data_params.target
        return target.dtype if target is not None else None

    def _read_target(self, h5: pt.File, table_name: str, positions=None):
        if "y" not in h5.get_node(self.table_root_path):
            return None
        y = h5.get_node(f"{self.table_root_path}/y/{table_name}")[:]
        if positions is not None:
            y = y[positions]
        dtype = self._target_dtype()
        return np.array(y if dtype is None else y.astype(dtype))

    def _read_props(self, store: pd.HDFStore, table_name: str, positions=None):
        key = f"props/{table_name}"
        if key not in store:
            return None
        frame = _read_frame(store, key)
        if positions is not None:
            frame = frame.iloc[positions]
        return frame.to_numpy()

    def _read_table_rows(self, table_name, h5, idx, ind, store, arrays, with_props) -> Dataset:
        X = h5.get_node(f"{self.table_root_path}/X/{table_name}")[:][idx]
        X = self._with_array_features(X, arrays, table_name, idx)
        props = self._read_props(store, table_name, idx) if with_props else None
        return Dataset(ind=ind, X=X, y=self._read_target(h5, table_name, idx), props=props)

    def _decoded(self, dataset: Dataset) -> Dataset:
        if not self.data_params_internal.y_mixed_types or dataset.y is None:
            return dataset
        return dataset._replace(y=self.decode_categorical_y(dataset.y))

    def _get_by_index(self, indices, as_df: bool = False, with_props: bool = False,
                      with_removed: bool = False):
        if not with_removed:
            indices = self._exclude_removed(indices)
        groups = self._resolve_idx(indices)
        result = self._read_groups(groups, with_props)
        return self._indexed_frame(result) if as_df else result

    def _read_groups(self, groups, with_props: bool = False) -> Dataset:
        """The rows of (table name, positions, sample indices) groups, one handle per
        library the rows need open for all of them. `groups` may be a function of the
        PyTables handle that works them out."""
        with contextlib.ExitStack() as stack:
            h5 = stack.enter_context(self._get_connection())
            if callable(groups):
                groups = groups(h5)
            store = stack.enter_context(self._get_connection_pd()) if with_props else None
            arrays = (stack.enter_context(self._get_connection_h5())
                      if self._array_feature_columns() else None)
            parts = [self._read_table_rows(table_name, h5, idx, ind, store, arrays, with_props)
                     for table_name, idx, ind in groups]
        # Decoding comes before the frame is built, so the frame's target column (named
        # after the target) holds the decoded values.
        return self._decoded(self._gather_data(parts, as_df=False))

    def _read_data(self, chunk_size, condition=None):
        check_arg_type("chunk_size", chunk_size, int)
        check_arg_type("condition", condition, str, allow_none=True)
        return self._stream_index_table(chunk_size)

    def _stream_index_table(self, chunk_size: int):
        # A manager that has stored nothing yet has no file: there is nothing to stream.
        if not os.path.exists(self.db_file):
            return
        with self._get_connection_pd() as store:
            # Removing every node removes the index table too: then nothing is left to stream.
            n = store.get_storer(self.indices_table_path).nrows \
                if self.indices_table_path in store else 0
        # The build that consumes this stream appends rows to "indices" as it saves new
        # nodes; every slice stops at the count taken here so those rows never come back
        # as samples. A size of 0 or below takes the whole table in one slice.
        step = chunk_size if chunk_size > 0 else max(n, 1)
        # Where every sample is listed once, a slice of the table already names the node
        # table and row of each of its samples: no resolution against the whole index.
        direct = n > 0 and self._index_rows_unique(n)
        start = 0
        while start < n:
            end = min(start + step, n)
            if direct:
                yield self._read_index_slice(start, end)
            else:
                with self._get_connection_pd() as store:
                    rows = store.select(self.indices_table_path, start=start, stop=end,
                                        columns=[self.index_col])
                yield self._get_by_index(rows[self.index_col].to_numpy())
            start = end

    def _index_rows_unique(self, n: int) -> bool:
        with self._get_connection_h5() as f:
            table = f[f"{self.indices_table_path}/table"]
            if self.index_col not in (table.dtype.names or ()):
                return False
            return bool(pd.Index(table.fields(self.index_col)[:n]).is_unique)

    def _read_index_slice(self, start: int, end: int) -> Dataset:
        """The samples of rows start..end of the index table, as `get_by_index` of them
        returns them: removed samples left out, grouped by node table in table order."""
        removed = self._read_removed_cache()
        # h5py reads the two tables without loading pandas' many attributes of each.
        with self._get_connection_h5() as f:
            rows = f[f"{self.indices_table_path}/table"][start:end]
            mapping = f[f"{self.table_mapping_path}/table"][()]

        def groups_of(h5):
            ind, table_idx, idx = rows[self.index_col], rows["table_idx"], rows["idx"]
            if removed is not None and len(removed) > 0:
                keep = ~np.isin(ind, removed)
                ind, table_idx, idx = ind[keep], table_idx[keep], idx[keep]
            names = {int(t): name.decode("utf-8")
                     for name, t in zip(mapping["table_name"], mapping["table_idx"])}
            order = np.argsort(table_idx, kind="stable")
            bounds = np.flatnonzero(np.diff(table_idx[order])) + 1
            groups = []
            for part in np.split(order, bounds) if len(order) else []:
                name = names.get(int(table_idx[part[0]]))
                # Rows whose table lost its name point at nothing.
                if name is not None:
                    groups.append((name, idx[part].astype(np.int64), ind[part]))
            return groups

        return self._read_groups(groups_of)

    def _read_node(self, node_id, h5: pt.File, arrays: h5py.File, with_props: bool) -> Dataset:
        table_name = _get_table_name_by_node_id(node_id)
        root = self.table_root_path
        h5.get_node(root)
        props = None
        if with_props:
            with self._get_connection_pd() as store:
                props = self._read_props(store, table_name)
        X = h5.get_node(f"{root}/X/{table_name}")[:]
        X = self._with_array_features(X, arrays, table_name)
        ind = np.array(h5.get_node(f"{root}/idx/{table_name}")[:])
        return Dataset(ind=ind, X=X, y=self._read_target(h5, table_name), props=props)

    def _get_by_nodes(self, nodes, as_df: bool = False, with_props: bool = False,
                      with_removed: bool = False):
        with self._get_connection() as h5, self._get_connection_h5() as arrays:
            result = self._gather_data(
                (self._read_node(node_id, h5, arrays, with_props) for node_id in nodes),
                as_df=False)
        # Removed rows are dropped from the record, before any frame is built from it.
        if not with_removed:
            _, result = self._exclude_removed(result.ind, result)
        return self._indexed_frame(result) if as_df else result

    def _indexed_frame(self, dataset: Dataset) -> pd.DataFrame:
        frame = self.dataset_to_df(dataset.ind, dataset.X, dataset.y, dataset.props)
        return frame.set_index(self.index_col)

    def _gather_data(self, data, as_df: bool):
        records = list(data)
        if not records:
            result = Dataset(ind=np.array([], dtype=np.int32),
                             X=np.ones((0, len(self.features_cols))),
                             y=np.array([]), props=np.array([]))
        elif len(records) == 1:
            result = records[0]
        else:
            result = Dataset(*concat_arrays(records))
        return self._indexed_frame(result) if as_df else result

    def _orig_index_col(self):
        return self.schema.data_schema.index_col or self.index_col

    def _get_orig_by_index(self, indices, with_index: bool = False):
        groups = self._resolve_idx(self._exclude_removed(indices))
        parts = []
        with self._get_connection_pd() as store:
            for table_name, idx, _ in groups:
                frame = _read_frame(store, f"{self.orig_table_root_path}/{table_name}")
                parts.append(frame.iloc[idx])
        if not parts:
            if with_index:
                return None
            columns = self.schema.data_schema.columns
            return pd.DataFrame(columns=[c.name for c in columns] if columns else [])
        result = parts[0] if len(parts) == 1 else pd.concat(parts)
        if not with_index:
            result = result.drop(columns=[self._orig_index_col()]).reset_index(drop=True)
        return result

    # --- replacing and removing ---------------------------------------------------------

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
        groups = self._resolve_idx(indices)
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

    def _drop_buffer_index(self) -> None:
        with self._get_connection_pd("a") as store:
            if self.indices_buffer_table_path in store:
                store.remove(self.indices_buffer_table_path)
                self.index_cache = None

    def _remove_nodes(self, node_ids) -> None:
        check_arg_type("node_ids", node_ids, list)
        root = self.table_root_path
        with self._get_connection("a") as h5:
            for node_id in node_ids:
                table_name = _get_table_name_by_node_id(node_id)
                for path in (f"{root}/idx/{table_name}", f"{root}/X/{table_name}",
                             f"{root}/y/{table_name}", f"/props/{table_name}"):
                    try:
                        h5.remove_node(path, recursive=True)
                    except pt.NoSuchNodeError:
                        pass
                try:
                    for _, name in self._array_feature_columns():
                        h5.remove_node(f"{root}/Array/{name}/{table_name}", recursive=True)
                except pt.NoSuchNodeError:
                    pass
                if table_name == self.TABLE_BUFFER:
                    # Left behind, the buffer's index rows would outlive its mapping row.
                    self._drop_buffer_index()
                self._remove_index(table_name)

    def _clear_buffer(self) -> None:
        self._drop_buffer_index()
        with self._get_connection("a") as h5:
            root = h5.get_node(self.table_root_path)
            for kind in ("X", "y"):
                if kind in root and self.TABLE_BUFFER in root._f_get_child(kind):
                    root._f_get_child(kind)._f_get_child(self.TABLE_BUFFER)._f_remove()

    # --- saving and loading -------------------------------------------------------------

    @staticmethod
    def _same_location(router, first: str, second: str) -> bool:
        if router.is_local(first) and router.is_local(second):
            return pathlib.Path(first).resolve() == pathlib.Path(second).resolve()
        return first == second

    def _save(self, save_dir) -> None:
        self._end_writes()
        router = self.storage_router
        source = pathlib.Path(self.db_file)
        destination = router.joinpath(save_dir, source.name)
        if not self._same_location(router, str(destination), str(source)):
            router.local_to_storage(str(source), destination)
        self._db_file_bk = router.name(destination)

    def _get_params(self, results: dict) -> None:
        if self._db_file_bk:
            results["db_file"] = self._db_file_bk
        self._save_seq_granularity(results)

    @classmethod
    def _load(cls, schema, working_directory, load_dir):
        router = StorageManager()
        saved_name = str(schema.db_file)
        # The name comes from a saved file that may come from anyone: only a file inside
        # the saved directory may be copied.
        if not _is_bare_file_name(saved_name) or router.is_absolute(saved_name):
            raise ValueError(
                f"The saved data file name '{saved_name}' must be a bare file name inside "
                "the saved directory"
            )
        saved = router.joinpath(str(load_dir), saved_name)
        destination = router.joinpath(str(working_directory), router.name(saved))
        if not router.exists(saved):
            raise FileNotFoundError(f"The saved data file {saved} does not exist")
        if not cls._same_location(router, str(destination), str(saved)):
            try:
                router.storage_to_local(saved, destination)
            except OSError as exc:
                if exc.errno in _DISK_FULL_ERRNOS:
                    raise ValueError(LOAD_DISK_SPACE_ERROR)  # noqa: B904  (kept as context)
                raise
        schema.db_file = str(destination)
        manager = cls(schema, working_directory=working_directory)
        manager._check_file()
        return manager
