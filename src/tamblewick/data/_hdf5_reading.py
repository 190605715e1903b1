"""The HDF5 data manager's reads: samples by index, by node and as a stream of the index
table, with their array features, targets and properties, and the original rows."""

from __future__ import annotations

import contextlib

import h5py
import numpy as np
import pandas as pd
import tables as pt

from tamblewick._argcheck import check_arg_type
from tamblewick.data._hdf5_frames import _read_frame
from tamblewick.data._hdf5_index import _get_table_name_by_node_id
from tamblewick.data.common import Dataset, concat_arrays
from tamblewick.data.helpers import arr_to_chunks

SLICE_SIZE = 150
SLICE_THRESHOLD = 0.2


def _read_points(dataset: h5py.Dataset, positions) -> np.ndarray:
    # h5py reads points only at increasing, unique positions.
    unique, inverse = np.unique(positions, return_inverse=True)
    return dataset[unique][inverse]


class HDF5Reading:
    """The reads of `DataManagerHDF5`."""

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
                  for piece in arr_to_chunks(positions, SLICE_SIZE)]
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
        if not self._file_present(self.db_file):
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
