"""The HDF5 data manager: the samples of every chunk node in one HDF5 file.

PyTables keeps the plain arrays, the pandas store the index tables and frames, h5py the
variable-length array features. Each operation opens the handle it needs and closes it
before it returns, so the file can be copied as it lies between operations."""

from __future__ import annotations

import errno
import json
import os
import pathlib
import uuid
from importlib.util import find_spec  # noqa: F401  (the index lookup tests for polars)
from typing import Iterable, List, Optional, Union  # noqa: F401

import h5py
import numpy as np
import pandas as pd
import tables as pt
from tables.exceptions import HDF5ExtError

from tamblewick.data import helpers  # noqa: F401  (arr_to_chunks serves the reading side)
from tamblewick.data.common import Dataset, DMSchemaHDF5, SeqIndexField, concat_arrays  # noqa: F401
from tamblewick.data.manager import DataManagerBase
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.data.utils import serialize_function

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


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


def _fixed_width(encoded: List[bytes]) -> np.ndarray:
    width = max((len(b) for b in encoded), default=1)
    return np.array(encoded, dtype=f"S{max(width, 1)}")


def _encode_text_column(values: np.ndarray, name):
    if pd.api.types.infer_dtype(values, skipna=False) == "string":
        return "utf-8", _fixed_width([v.encode("utf-8") for v in values])
    try:
        encoded = [json.dumps(_plain(v)).encode("utf-8") for v in values]
    except TypeError as exc:
        raise ValueError(
            f"Column '{name}' holds values that cannot be stored as text or JSON: {exc}"
        ) from exc
    return "json", _fixed_width(encoded)


def _write_frame(store: pd.HDFStore, key: str, frame: pd.DataFrame) -> None:
    """Writes `frame` under `key` in the fixed format, replacing what was there."""
    frame = frame.infer_objects()
    names = [_plain(n) for n in frame.columns]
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


class DataManagerHDF5(DataManagerBase):
    schema_cls = DMSchemaHDF5
    default_index_column_cls = SeqIndexField
    TABLE_BUFFER = "table_buffer"

    def __init__(self, schema: Optional[DMSchemaHDF5] = None, **kwargs):
        super().__init__(schema, **kwargs)
        self.index_cache = None
        self.mapping_cache = None
        self.removed_cache = None
        self._db_file_bk = None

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

    def _get_connection(self, mode: str = "r") -> pt.File:
        pathlib.Path(self.db_file).parent.mkdir(exist_ok=True)
        return pt.open_file(self.db_file, mode=mode)

    def _get_connection_pd(self, mode: str = "r") -> pd.HDFStore:
        pathlib.Path(self.db_file).parent.mkdir(parents=True, exist_ok=True)
        return pd.HDFStore(self.db_file, mode=mode)

    def _get_connection_h5(self, mode: str = "r") -> h5py.File:
        pathlib.Path(self.db_file).parent.mkdir(parents=True, exist_ok=True)
        return h5py.File(self.db_file, mode=mode)

    def _close(self) -> None:
        return None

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

        self._update_indices_mapping(table_name, indices, is_buffer)

        if props is not None:
            with self._get_connection_pd("a") as store:
                columns = (self.properties_cols if self.data_params.properties is not None
                           else None)
                _write_frame(store, f"props/{table_name}", pd.DataFrame(props, columns=columns))

        with self._get_connection("a") as h5:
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
                stored = store.get(self.table_mapping_path)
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

    def _drop_index_rows(self, store, table_idx, index_columns) -> None:
        if self.indices_table_path not in store:
            return
        stored = store.get(self.indices_table_path)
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

    def _clear_removed_cache(self) -> None:
        self.removed_cache = None

    # --- saving and loading -------------------------------------------------------------

    @staticmethod
    def _same_location(router, first: str, second: str) -> bool:
        if router.is_local(first) and router.is_local(second):
            return pathlib.Path(first).resolve() == pathlib.Path(second).resolve()
        return first == second

    def _save(self, save_dir) -> None:
        router = self.storage_router
        source = pathlib.Path(self.db_file)
        destination = router.joinpath(save_dir, source.name)
        if not self._same_location(router, str(destination), str(source)):
            router.local_to_storage(str(source), destination)
        self._db_file_bk = router.name(destination)

    def _get_params(self, results: dict) -> None:
        if self._db_file_bk:
            results["db_file"] = self._db_file_bk
        seq_column = self.data_params.seq_column if self.data_params is not None else None
        if not seq_column:
            return
        granularity = seq_column.get("granularity")
        if not callable(granularity):
            return
        serialized = (self.data_params_internal.seq_granularity_serialized_
                      or serialize_function(func=granularity))
        results["data_params"]["seq_column"]["granularity"] = serialized
        results["data_params_internal"]["seq_granularity_"] = serialized
        results["data_params_internal"]["seq_granularity_serialized_"] = serialized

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
        return cls(schema, working_directory=working_directory)
