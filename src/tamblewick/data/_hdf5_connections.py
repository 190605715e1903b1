"""The HDF5 data manager's handles on its file. Each operation opens the handle it needs
(PyTables, pandas or h5py), once the file is known to be the one the manager left and to
hold no pickle that would run code, and closes it before it returns; only the node writes
of a batch share one h5py handle, the write session, kept open from the first of them to
the batch's end or the next other operation."""

from __future__ import annotations

import contextlib
import pathlib
import weakref

import h5py
import pandas as pd
import tables as pt

from tamblewick.data._file_identity import FileState, watch_of
from tamblewick.data._hdf5_scan import check_no_pickles
from tamblewick.data._hdf5_signed_zones import file_digest, rewrite_zones, signed_digest
from tamblewick.data._write_faults import check_whole, note_fault


def _on_close(handle, closed, path: str) -> None:
    """Has `closed` called once the write handle `handle` is closed (by its with-block or
    directly). What the handle wrote is flushed first: a write that fails there is
    otherwise lost in the close, which reports nothing. A write fault there, or in the
    close, marks the file as not whole and is raised as such."""
    close = handle.close
    pending = [closed]

    def closing(*args, **kwargs):
        try:
            fault = None
            if pending:
                try:
                    handle.flush()
                except Exception as exc:  # a closed handle, or a write that failed
                    fault = note_fault(path, exc)
            try:
                result = close(*args, **kwargs)
            except Exception as exc:
                fault = fault or note_fault(path, exc)
                if fault is None:
                    raise
            if fault is not None:
                raise fault
            return result
        finally:
            while pending:
                pending.pop()()

    handle.close = closing


class _WriteSession:
    """The h5py handle that the node writes of a batch share, with the groups they write
    into and the index tables they append to, each opened once for the batch.

    The node writes go through h5py rather than PyTables: PyTables lists every child of a
    group it opens before it adds one, so a write on a fresh handle costs as much as the
    nodes already written, where h5py finds a name in the group's own index (and leaves
    the interpreter lock to other threads while it writes)."""

    def __init__(self, handle: h5py.File):
        self.handle = handle
        self.groups = {}
        self.tables = None
        self.registry = None

    @property
    def is_open(self) -> bool:
        return bool(self.handle.id.valid)

    def close(self) -> None:
        if self.is_open:
            self.handle.close()
        self.groups, self.tables, self.registry = {}, None, None


class HDF5Connections:
    """The connections and the write session of `DataManagerHDF5`."""

    def _check_file(self) -> None:
        """Refuses, before PyTables or pandas opens it, a file that holds pickles that would
        run code, unless it is exactly as the library wrote or checked it last: a file
        from elsewhere, or one whose metadata changed since. A file that does not exist
        yet is this manager's."""
        path = str(self.db_file)
        watch = watch_of(path)
        now = FileState.of(path)
        if now is None or watch.trusts(now):
            return
        check_no_pickles(path)
        watch.adopt(now)

    def _check_loaded_copy(self, saved_name: str) -> None:
        """`_check_file` for the copy a load has just made of a saved file. Where the save's
        signed manifest covers the file and the copy is that file, the time zones that
        pandas pickled into older saves' properties frames are written back as text;
        anything else is judged as in any file from elsewhere."""
        path = str(self.db_file)
        digest = signed_digest(saved_name)
        now = FileState.of(path)
        if digest is None or now is None:
            self._check_file()
            return
        zones: list = []
        check_no_pickles(path, zones)
        if zones:
            if file_digest(path) != digest:
                check_no_pickles(path)  # refuses, naming the first zone
            rewrite_zones(path, zones)
            now = FileState.of(path)
        watch_of(path).adopt(now)

    def _open(self, opener, mode: str, parents: bool, check: bool):
        self._end_writes()
        check_whole(self.db_file)
        self._file_present(self.db_file)
        pathlib.Path(self.db_file).parent.mkdir(parents=parents, exist_ok=True)
        if check:
            self._check_file()
        path = str(self.db_file)
        if mode == "r":
            handle = opener(self.db_file, mode=mode)
        else:
            # What the handle leaves on closing is then the file as this manager wrote it.
            watch = watch_of(path)
            watch.hold()
            try:
                handle = opener(self.db_file, mode=mode)
            except BaseException:
                watch.release()
                raise
            watch.opened()
            _on_close(handle, watch.release, path)
        self._file_seen = path
        return handle

    def _get_connection(self, mode: str = "r") -> pt.File:
        return self._open(pt.open_file, mode, False, True)

    def _get_connection_pd(self, mode: str = "r") -> pd.HDFStore:
        return self._open(pd.HDFStore, mode, True, True)

    def _get_connection_h5(self, mode: str = "r") -> h5py.File:
        return self._open(h5py.File, mode, True, False)

    def _session(self) -> _WriteSession:
        """The node writes' session, opened by the first of them."""
        session = self._write_session
        if session is not None and session.is_open:
            try:
                if watch_of(self.db_file).verify() is not None:
                    return session
            except ValueError:  # its handle writes into a file no longer at the path
                self._end_writes()
                raise
            self._end_writes()  # its handle writes into a file no longer there
            self._file_present(self.db_file)
        # The file is checked as for PyTables: what the session leaves is taken for the
        # library's own file, which later handles trust.
        session = _WriteSession(self._open(h5py.File, "a", True, True))
        self._write_session = session
        self._write_session_closer = weakref.finalize(self, session.close)
        return session

    def _writer(self) -> h5py.File:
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
