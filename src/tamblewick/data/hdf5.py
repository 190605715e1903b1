"""The HDF5 data manager: the samples of every chunk node in one HDF5 file.

PyTables keeps the plain arrays, the pandas store the index tables and frames, h5py the
variable-length array features. Each operation opens the handle it needs and closes it
before it returns, so the file can be copied as it lies between operations; only the
node writes of a batch (a build's chunk layer) share one h5py handle, kept open from the
first of them to the batch's end or the next other operation (opening and closing the
file costs more than writing a node's arrays). The node writes store their arrays with
h5py in the form PyTables gives them, and append to pandas' index tables as pandas
does, so that a write costs the same however many nodes the file holds.

The manager here holds its state, the file's layout and its saved form; each of its
other topics is a class of its own module that it inherits: the connections
(_hdf5_connections), the index tables (_hdf5_index), the writes (_hdf5_writing), the
reads (_hdf5_reading) and the removals (_hdf5_removal)."""

from __future__ import annotations

import errno
import pathlib
from typing import Optional

import h5py

from tamblewick.data._hdf5_connections import HDF5Connections
from tamblewick.data._hdf5_index import HDF5IndexTables
from tamblewick.data._hdf5_reading import HDF5Reading
from tamblewick.data._hdf5_removal import HDF5Removal
from tamblewick.data._hdf5_writing import HDF5Writing
from tamblewick.data._write_faults import check_whole
from tamblewick.data.common import DMSchemaHDF5, SeqIndexField
from tamblewick.data.helpers import _is_bare_file_name
from tamblewick.data.manager import DataManagerBase
from tamblewick.data.storage.storage_router import StorageManager

LOAD_DISK_SPACE_ERROR = (
    "Loading of a saved coreset requires existance of sufficient free disk space for "
    "copying the saved content in the `working_directory` folder."
)
UNREADABLE_FILE_ERROR = (
    "The data manager's file {path} does not read whole ({error}), so it is not saved "
    "and no earlier save is replaced by it"
)
# Copy failures that mean "the disk is full" rather than "something else went wrong".
_DISK_FULL_ERRNOS = {errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)}


class DataManagerHDF5(HDF5Writing, HDF5Reading, HDF5Removal, HDF5IndexTables,
                       HDF5Connections, DataManagerBase):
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

    # --- file layout --------------------------------------------------------------------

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

    def _array_feature_columns(self):
        positions = self.data_params_internal.array_features_
        if not positions:
            return []
        positions = set(positions)
        return [(p, n) for p, n in enumerate(self.features_cols) if p in positions]

    def _prepare_schema(self) -> None:
        return None

    # --- saving and loading -------------------------------------------------------------

    @staticmethod
    def _same_location(router, first: str, second: str) -> bool:
        if router.is_local(first) and router.is_local(second):
            return pathlib.Path(first).resolve() == pathlib.Path(second).resolve()
        return first == second

    def _save(self, save_dir) -> None:
        self._end_writes()
        check_whole(self.db_file)
        self._file_present(self.db_file)
        # A save replaces the last one (with `override`): only a file that reads whole
        # may take its place.
        self._check_readable()
        router = self.storage_router
        source = pathlib.Path(self.db_file)
        destination = router.joinpath(save_dir, source.name)
        if not self._same_location(router, str(destination), str(source)):
            router.local_to_storage(str(source), destination)
        self._db_file_bk = router.name(destination)

    def _check_readable(self) -> None:
        """Refuses a file whose groups and tables cannot all be reached (one cut short,
        with links that point past its end)."""
        path = str(self.db_file)
        if not pathlib.Path(path).is_file():
            return  # the copy says what is missing
        try:
            with h5py.File(path, "r") as handle:
                handle.visit(lambda name: None)
        except Exception as exc:  # whatever HDF5 says of the file, it is not saved
            raise ValueError(UNREADABLE_FILE_ERROR.format(path=path, error=exc)) from exc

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
        manager._check_loaded_copy(saved_name)
        manager._file_present(schema.db_file)
        return manager
