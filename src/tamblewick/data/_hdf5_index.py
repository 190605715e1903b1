"""The HDF5 data manager's index tables: the mapping of node tables to table ids and the
index rows that place each sample in its node table (the buffer's apart), their
registration as nodes are written, their cache, the resolution of sample indices to
node-table positions, and dropping a node table's rows."""

from __future__ import annotations

from importlib.util import find_spec
from typing import List

import h5py
import numpy as np
import pandas as pd
from h5py import h5a, h5s

from tamblewick._argcheck import check_arg_type
from tamblewick.data._hdf5_frames import _read_frame

# Stored rows from which index resolution takes polars' columnar path. Below them the
# frame path takes milliseconds too (bench_hdf5's resolution sizes), and a coreset query
# of a small tree, as every fit makes, would import polars and start its thread pool, of
# every core, for one lookup.
POLARS_MIN_ROWS = 500_000

# The attribute in which PyTables keeps a table's row count.
_NROWS = "NROWS"


def _get_table_name_by_node_id(node_id):
    if not node_id:
        return node_id
    return f"table_{node_id}"


def _numeric_indices(indices) -> np.ndarray:
    # The index tables hold numbers only; an object array of integers is made numeric.
    arr = np.asarray(indices)
    if arr.dtype.kind in "iuf":
        return arr
    if pd.api.types.infer_dtype(arr, skipna=False) in ("integer", "floating",
                                                       "mixed-integer-float", "empty"):
        return arr.astype(np.int64 if np.all(np.mod(arr, 1) == 0) else np.float64)
    raise ValueError(f"Sample indices must be numbers, got values of dtype {arr.dtype}")


class _TableRegistry:
    """The node table names the mapping holds and the next table id, read once for a
    write session and kept up to date by its appends."""

    def __init__(self, names, next_table_idx: int):
        self.names = names
        self.next_table_idx = next_table_idx

    def add(self, name: bytes, table_idx: int) -> None:
        self.names.add(name)
        self.next_table_idx = table_idx + 1


def _appendable_table(group: h5py.Group):
    """The rows dataset of a pandas table under `group`, when rows can be appended to it
    as they are without PyTables: extendible, without filters, with PyTables' row count
    beside it and no column index to keep up to date. None otherwise."""
    table = group.get("table") if isinstance(group, h5py.Group) else None
    if not isinstance(table, h5py.Dataset) or table.dtype.names is None:
        return None
    if table.ndim != 1 or table.maxshape != (None,) or table.chunks is None:
        return None
    if table.id.get_create_plist().get_nfilters() or any(
            name.startswith("_i_") for name in group):
        return None
    rows = table.attrs.get(_NROWS)
    if rows is None or np.ndim(rows) != 0 or int(rows) != table.shape[0]:
        return None
    return table


def _append_rows(table: h5py.Dataset, rows: np.ndarray) -> None:
    """Appends `rows` to a pandas table's rows dataset, as PyTables appends them: the
    dataset grows and the row count PyTables keeps beside it follows."""
    start, n = table.shape[0], len(rows)
    table.resize((start + n,))
    # Straight to the library: h5py's own slicing costs more than the rows' write.
    space = table.id.get_space()
    space.select_hyperslab((start,), (n,))
    table.id.write(h5s.create_simple((n,)), space, np.ascontiguousarray(rows, dtype=table.dtype))
    h5a.open(table.id, _NROWS.encode()).write(np.array(start + n, dtype=np.int64))


class HDF5IndexTables:
    """The index tables of `DataManagerHDF5`."""

    # --- registration -------------------------------------------------------------------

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
        existing mapping and index tables, on the write session's handle (pandas' own
        append costs far more than the rows). False, with nothing written, where only
        pandas' path applies: no tables yet, a table registered before, or tables or
        values this append does not handle as pandas would."""
        if self._write_session is None and not self._file_present(self.db_file):
            return False
        encoded = str(table_name).encode("utf-8")
        session = self._session()
        tables = self._index_tables(session)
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
        registry = session.registry
        if registry is None:
            stored = mapping[()]
            registry = session.registry = _TableRegistry(
                set(stored["table_name"].tolist()),
                int(stored["table_idx"].max()) + 1 if len(stored) else 1)
        if encoded in registry.names:
            return False
        table_idx = registry.next_table_idx
        row = np.zeros(1, dtype=mapping_dtype)
        row["table_name"], row["table_idx"] = encoded, table_idx
        n = len(indices)
        rows = np.empty(n, dtype=index_dtype)
        # pandas stores each appended frame's own positional index beside its columns.
        rows["index"] = np.arange(n)
        rows[self.index_col] = indices
        rows["table_idx"] = table_idx
        rows["idx"] = np.arange(n)
        # The mapping row first, as pandas writes them: index rows never point at a table
        # the mapping does not name.
        _append_rows(mapping, row)
        registry.add(encoded, table_idx)
        _append_rows(index, rows)
        return True

    def _index_tables(self, session):
        """The rows datasets of the mapping and index tables on the session's handle, or
        None while the file has none that can be appended to directly."""
        if session.tables is None:
            handle = session.handle
            groups = [handle.get(path) for path in (self.table_mapping_path,
                                                    self.indices_table_path)]
            if any(group is None for group in groups):
                return None
            tables = tuple(_appendable_table(group) for group in groups)
            if any(table is None for table in tables):
                return None
            session.tables = tables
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

    # --- resolution ---------------------------------------------------------------------

    def _index_columns(self) -> List[str]:
        return [self.index_col, "table_idx", "idx"]

    def _read_index_cache(self) -> None:
        if self.index_cache is not None:
            return
        # A manager that has stored nothing has no file yet; that is the same state as a
        # file without index tables, so resolution reports it the same way.
        if not self._file_present(self.db_file):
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
        if self.index_cache is None and self.mapping_cache is not None:
            # The file holds no index table: removing every node table removed them too,
            # so no sample is stored.
            return []
        if self.index_cache is None or self.mapping_cache is None:
            raise AssertionError("Cache is None after reading it")
        # polars compares numbers only; any other request goes the frame way.
        if use_polars and indices.dtype.kind in "biuf" \
                and len(self.index_cache) >= POLARS_MIN_ROWS and find_spec("polars") is not None:
            groups = self._group_indices_polars(indices)
        else:
            groups = self._group_indices_pandas(indices)
        names = {int(table_idx): name for name, table_idx in self.mapping_cache.items()}
        # Rows whose table lost its name (a removed buffer table) point at nothing; a later
        # table may take the id again, so they must not resolve to it.
        return [(names[int(table_idx)], idx, ind) for table_idx, idx, ind in groups
                if int(table_idx) in names]

    def _every_placement(self, indices) -> list:
        """(table name, positions, sample indexes) of every table holding a row of
        `indices`: a sample stored for several trees over the file has a row in the table
        of each, where a read resolves to the first."""
        indices = np.asarray(indices)
        if not self._file_present(self.db_file):
            return []
        with self._get_connection_pd() as store:
            frames = [_read_frame(store, path)
                      for path in (self.indices_table_path, self.indices_buffer_table_path)
                      if path in store]
            if not frames or self.table_mapping_path not in store:
                return []
            stored = _read_frame(store, self.table_mapping_path)
        names = {int(table_idx): name
                 for name, table_idx in zip(stored["table_name"], stored["table_idx"])}
        rows = pd.concat(frames, ignore_index=True)
        rows = rows[rows[self.index_col].isin(indices)]
        return [(names[int(table_idx)], group["idx"].to_numpy(dtype=np.int64),
                 group[self.index_col].to_numpy())
                for table_idx, group in rows.groupby("table_idx") if int(table_idx) in names]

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
            if self.table_mapping_path not in store:
                # The last table went earlier, and the mapping with it: nothing to drop.
                return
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
