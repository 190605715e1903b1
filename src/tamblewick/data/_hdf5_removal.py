"""The HDF5 data manager's removals: soft removal (the removed samples' indices, kept in
the file and left out of every read) and the removal of node tables and of the buffer."""

from __future__ import annotations

import numpy as np
import pandas as pd
import tables as pt

from tamblewick._argcheck import check_arg_type
from tamblewick.data._hdf5_frames import _read_frame
from tamblewick.data._hdf5_index import _get_table_name_by_node_id, _numeric_indices
from tamblewick.data.common import exclude_removed


class HDF5Removal:
    """The removals of `DataManagerHDF5`."""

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
        if not self._file_present(self.db_file):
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

    def _clear_removed_cache(self) -> None:
        self.removed_cache = None

    # --- node tables --------------------------------------------------------------------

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
