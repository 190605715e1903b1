"""The SQL data managers: the samples of every chunk node in one table of a relational
database, read back whole or by sample index; for SQLite, a database file or a private
in-memory database, written by one background worker whose queued writes every read waits
for, and saved to any storage the router serves.

Table and column names reach SQL only through `_quote`, and values only as bound "?"
parameters: the names come from schemas that a saved service rebuilds from its files."""

from __future__ import annotations

import abc
import contextlib
import datetime
import functools
import os
import pathlib
import shutil
import sqlite3
import threading
import uuid
from typing import Any, Iterable, List, Optional, Union

import numpy as np
import pandas as pd
from packaging.version import Version

from tamblewick._argcheck import check_arg_type
from tamblewick.core.helpers import align_arrays_by_key
from tamblewick.data._file_identity import FileState, watch_of
from tamblewick.data.common import DMSchemaSql, DMSchemaSqlite, FieldRecord
from tamblewick.data.helpers import DMThreadPoolExecutor, _is_bare_file_name, transaction
from tamblewick.data.manager import DataManagerBase, rows_of
from tamblewick.data.storage.local_files import temporary_directory
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.utils import user_warning

CONNECT_ERROR = "Cannot connect to database. Either in_memory or db_file are required"
CLOSE_WARNING = "Error closing sql connection: "
# Libraries before this version bind at most 999 parameters in one statement.
_WIDE_PARAMETER_LISTS_SINCE = Version("3.32.0")


def sqlite_version() -> str:
    """The version of the SQLite library in use, such as "3.40.1"."""
    connection = sqlite3.connect(":memory:")
    try:
        return connection.execute("select sqlite_version();").fetchone()[0]
    finally:
        connection.close()


def _max_query_variables(version: str) -> int:
    return 999 if Version(version) < _WIDE_PARAMETER_LISTS_SINCE else 100000


def _quote(name: Any) -> str:
    """`name` as an SQL identifier: between double quotes, its own quotes doubled."""
    return '"' + str(name).replace('"', '""') + '"'


def _in_list(key: str, n_values: int) -> str:
    return f"{key} IN ({','.join('?' * n_values)})"


def _durations_as_text(frame: pd.DataFrame) -> pd.DataFrame:
    """`frame` with every duration column as its text form ("3 days 16:00:00"), which
    keeps it exactly and which pandas reads back (`pd.to_timedelta`): SQLite binds no
    durations. A missing duration is stored as NULL. Columns are told by one typed scan
    each, and only duration columns are converted."""
    for label in frame.columns:
        column = frame[label]
        if column.dtype.kind == "m" or (
                column.dtype == object
                and pd.api.types.infer_dtype(column, skipna=True) == "timedelta"):
            durations = pd.to_timedelta(column)
            frame[label] = durations.astype(str).astype(object).where(durations.notna(), None)
    return frame


def _table_exists(connection, table_name) -> bool:
    row = connection.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", (str(table_name),)
    ).fetchone()
    return row is not None


@contextlib.contextmanager
def _atomic(connection):
    """One explicit write transaction on an autocommit connection: committed when the
    block ends, rolled back when it raises. It takes the write lock at once: a transaction
    that read first could not take it later once another connection has written, and would
    fail without waiting."""
    connection.execute("BEGIN IMMEDIATE")
    try:
        yield connection
    except BaseException:
        if connection.in_transaction:
            connection.rollback()
        raise
    connection.execute("COMMIT")


def _sql_type(dtype) -> str:
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_integer_dtype(dtype):
        return "INTEGER"
    if pd.api.types.is_float_dtype(dtype):
        return "REAL"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "TIMESTAMP"
    if not pd.api.types.is_object_dtype(dtype) and pd.api.types.is_string_dtype(dtype):
        return "TEXT"
    # No declared type: every value keeps its own kind, so a column of raw rows that
    # mixes numbers and text reads back as it was written.
    return ""


def _create_statement(table_name, frame: pd.DataFrame, keys=None,
                      if_not_exists: bool = False) -> str:
    columns = [f"{_quote(name)} {_sql_type(dtype)}".rstrip()
               for name, dtype in zip(frame.columns, frame.dtypes)]
    if keys is not None:
        keys = [keys] if isinstance(keys, str) or not isinstance(keys, Iterable) else keys
        columns.append(f"PRIMARY KEY ({', '.join(_quote(k) for k in keys)})")
    guard = "IF NOT EXISTS " if if_not_exists else ""
    return f"CREATE TABLE {guard}{_quote(table_name)} ({', '.join(columns)})"


def _plain(value):
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ")
    return value


def _column_values(column: pd.Series) -> list:
    values = column.to_numpy()
    if values.dtype.kind in "biuf":
        # NaN binds as NULL, as SQLite stores it.
        return values.tolist()
    if values.dtype.kind in "mM":
        values = column.astype(object).to_numpy()
    return [_plain(v) for v in values]


def _rows(frame: pd.DataFrame) -> List[tuple]:
    return list(zip(*(_column_values(frame.iloc[:, i]) for i in range(frame.shape[1]))))


def _as_index_array(indices) -> np.ndarray:
    if not isinstance(indices, (np.ndarray, list, tuple)):
        indices = list(indices)
    return np.asarray(indices).ravel()


class _WatchedConnection(sqlite3.Connection):
    """A connection that says when it is closed."""

    on_close = None

    def close(self) -> None:
        try:
            super().close()
        finally:
            on_close, self.on_close = self.on_close, None
            if on_close is not None:
                on_close()


def _no_write() -> None:
    """Queued behind the background writes to tell when they have all run."""


def _same_file(first: pathlib.Path, second: pathlib.Path) -> bool:
    return first.resolve() == second.resolve()


def _backup(source, destination: pathlib.Path) -> None:
    """Copies the whole database behind the connection `source` into `destination`,
    replacing what it held, through SQLite's online backup (committed changes still in the
    write-ahead log included). The copy uses a rollback journal, so it is one file that
    travels alone and opens read-only."""
    target = sqlite3.connect(str(destination))
    try:
        source.backup(target)
        target.execute("PRAGMA journal_mode=DELETE")
    finally:
        target.close()


def _copy_file_atomically(source: pathlib.Path, destination: pathlib.Path) -> None:
    """A byte copy of `source` (with its permission bits) at `destination`, made beside it
    under a temporary name, flushed to disk and moved into place: an interrupted copy never
    leaves a partial file where a complete one was."""
    temporary = destination.with_name(f".{destination.name}.{uuid.uuid4().hex}.tmp")
    try:
        shutil.copy(source, temporary)
        with open(temporary, "rb") as copied:
            os.fsync(copied.fileno())
        os.replace(temporary, destination)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


class DataManagerSql(DataManagerBase, metaclass=abc.ABCMeta):
    """A data manager over an SQL connection that its caller supplies: one samples table
    keyed by the sample index, and a table of original rows."""

    schema_cls = DMSchemaSql
    MAX_QUERY_VARIABLES_NUMBER: Optional[int] = None

    def __init__(self, schema: Optional[DMSchemaSql] = None, connector=None, **kwargs):
        super().__init__(schema, **kwargs)
        self._connector = connector

    @property
    def connector(self):
        return self._connector

    @property
    def table_name(self) -> str:
        return self.dataset_schema.table_name

    @property
    def _removed_table_name(self) -> str:
        return f"{self.table_name}_removed"

    @abc.abstractmethod
    def create_table_from_df(self, table_name, df: pd.DataFrame, keys=None) -> None:
        pass

    def add(self, table_name, data: pd.DataFrame, index=True, async_mode=False, *,
            keys=None):
        raise NotImplementedError

    def update_data(self, table_name, data: pd.DataFrame):
        raise NotImplementedError

    def _get_connection(self):
        return self.connector

    def _flush_writes(self) -> None:
        """Waits for the writes still queued; a manager that writes only on the caller's
        thread has none."""

    # --- connections as the operations use them ---------------------------------------

    def _statement_lock(self):
        """What serialises the statements of one connection that several threads share."""
        return contextlib.nullcontext()

    def _release(self, connection) -> None:
        """Ends an operation's use of a connection from `_get_connection`."""

    @contextlib.contextmanager
    def _connection(self):
        with self._statement_lock():
            connection = self._get_connection()
            try:
                yield connection
            finally:
                self._release(connection)

    # --- schema -----------------------------------------------------------------------

    def _prepare_schema(self) -> None:
        columns = self.dataset_schema.columns
        if columns is None:
            # The first samples written give the columns and their types.
            return
        frame = pd.DataFrame(columns=[c.name for c in columns])
        frame = frame.astype({c.name: c.dtype for c in columns if c.dtype is not None})
        self.create_table_from_df(self.table_name, frame, keys=self.index_col)
        # Removal marks of an earlier table would hide new samples with the same index.
        with self._connection() as connection:
            connection.execute(f"DROP TABLE IF EXISTS {_quote(self._removed_table_name)}")

    def _adopt_columns(self, frame: pd.DataFrame) -> None:
        """Records the columns and types of the first samples frame (indexed by the index
        column) as the samples table's, and creates that table."""
        records = [FieldRecord(frame.index.name, str(frame.index.dtype))]
        records += [FieldRecord(name, str(dtype)) for name, dtype in frame.dtypes.items()]
        self.dataset_schema.columns = records
        with self._connection() as connection:
            stored = _table_exists(connection, self.table_name)
        if not stored:
            self._prepare_schema()

    def _orig_index_col(self):
        return self.schema.data_schema.index_col or self.index_col

    # --- writing ----------------------------------------------------------------------

    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None,
                               is_buffer: bool = False) -> None:
        dataset = rows_of(dataset, indices)
        frame = self._dataset_to_df(dataset.ind, dataset.X, dataset.y, dataset.props)
        frame = frame.set_index(self.index_col)
        if self.dataset_schema.columns is None:
            self._adopt_columns(frame)
        self.add(self.table_name, frame, async_mode=async_mode)
        if not self.schema.save_orig:
            return
        data_schema = self.schema.data_schema
        orig = _durations_as_text(
            pd.DataFrame(self._np_column_stack((dataset.orig, dataset.orig_target))))
        if data_schema.columns is not None:
            orig.columns = [c.name for c in data_schema.columns]
        key = self._orig_index_col()
        orig[key] = dataset.ind
        # Keyed, so that rows saved again (the buffer's, at every build) are stored once.
        self.add(data_schema.table_name, orig, False, keys=key)

    # --- reading ----------------------------------------------------------------------

    def _typed(self, frame: pd.DataFrame) -> pd.DataFrame:
        """A frame read from the samples table with the column labels and types that the
        schema records: SQLite gives back text labels, every float as a 64-bit one and
        dates as text."""
        records = {str(c.name): c for c in self.dataset_schema.columns or ()}
        renames = {}
        for label in frame.columns:
            record = records.get(label)
            if record is None:
                continue
            if record.name != label:
                renames[label] = record.name
            if record.dtype is not None and str(frame[label].dtype) != str(record.dtype):
                try:
                    frame[label] = frame[label].astype(record.dtype)
                except (TypeError, ValueError):
                    pass  # a value the type cannot hold (a NULL integer) stays as read
        return frame.rename(columns=renames) if renames else frame

    def _removed_filter(self, connection) -> Optional[str]:
        if not _table_exists(connection, self._removed_table_name):
            return None
        key = _quote(self.index_col)
        return f"{key} NOT IN (SELECT {key} FROM {_quote(self._removed_table_name)})"

    def _read_data(self, chunk_size, condition=None) -> Iterable:
        check_arg_type("chunk_size", chunk_size, int)
        check_arg_type("condition", condition, str, allow_none=True)
        self._flush_writes()
        return self.preprocess(self._stream_samples(chunk_size, condition))

    def _stream_samples(self, chunk_size: int, condition: Optional[str]):
        connection = self._get_connection()
        try:
            with self._statement_lock():
                # The condition is the caller's own SQL predicate, run as given.
                filters = [f for f in (self._removed_filter(connection),
                                       f"({condition})" if condition else None) if f]
                statement = "SELECT * FROM " + _quote(self.table_name)
                if filters:
                    statement += " WHERE " + " AND ".join(filters)
                # A size of 0 or below takes the whole table as one frame.
                frames = (pd.read_sql(statement, connection, chunksize=chunk_size)
                          if chunk_size > 0 else iter([pd.read_sql(statement, connection)]))
            while True:
                with self._statement_lock():
                    frame = next(frames, None)
                if frame is None:
                    return
                yield self._typed(frame)
        finally:
            self._release(connection)

    def _query_params_to_chunks(self, indices) -> List[np.ndarray]:
        indices = _as_index_array(indices)
        limit = self.MAX_QUERY_VARIABLES_NUMBER
        if limit and len(indices) > limit:
            return np.array_split(indices, len(indices) // limit + 1)
        return [indices]

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        self._flush_writes()
        prefix = "SELECT * FROM " + _quote(self.table_name)
        key = _quote(self.index_col)
        index_name = str(self.index_col)
        with self._connection() as connection:
            skip = None if with_removed else self._removed_filter(connection)
            if indices is None:
                statement = prefix + (f" WHERE {skip}" if skip else "")
                frame = pd.read_sql(statement, connection, index_col=index_name)
            else:
                def _fetch(ind: np.ndarray) -> pd.DataFrame:
                    values = ind.tolist()
                    statement = f"{prefix} WHERE {_in_list(key, len(values))}"
                    if skip:
                        statement += f" AND {skip}"
                    return pd.read_sql(statement, connection, index_col=index_name,
                                       params=values)

                frame = pd.concat([_fetch(c) for c in self._query_params_to_chunks(indices)])
        frame = self._typed(frame)
        return frame if as_df else self.df_to_dataset(frame)

    def _get_orig_by_index(self, indices, with_index=False) -> pd.DataFrame:
        self._flush_writes()
        prefix = "SELECT * FROM " + _quote(self.schema.data_schema.table_name)
        key_name = self._orig_index_col()
        key = _quote(key_name)
        with self._connection() as connection:
            if indices is None:
                frame = pd.read_sql(prefix, connection)
            else:
                frame = pd.concat([
                    pd.read_sql(f"{prefix} WHERE {_in_list(key, len(c))}", connection,
                                params=c.tolist())
                    for c in self._query_params_to_chunks(indices)])
        if not with_index:
            del frame[str(key_name)]
        return frame

    # --- removals ---------------------------------------------------------------------

    def _remove(self, s) -> None:
        self._flush_writes()
        values = [(v,) for v in np.asarray(s).ravel().tolist()]
        table, key = _quote(self._removed_table_name), _quote(self.index_col)
        with self._connection() as connection, _atomic(connection):
            connection.execute(f"CREATE TABLE IF NOT EXISTS {table} ({key} PRIMARY KEY)")
            connection.executemany(f"INSERT OR IGNORE INTO {table} VALUES (?)", values)

    def _restore_removed(self, s) -> None:
        self._flush_writes()
        values = [(v,) for v in np.asarray(s).ravel().tolist()]
        table, key = _quote(self._removed_table_name), _quote(self.index_col)
        with self._connection() as connection, _atomic(connection):
            if _table_exists(connection, self._removed_table_name):
                connection.executemany(f"DELETE FROM {table} WHERE {key} = ?", values)

    def _remove_nodes(self, node_ids):
        raise NotImplementedError

    def _delete_rows(self, indices) -> None:
        self._flush_writes()
        tables = [self.table_name]
        if self.schema.save_orig:
            tables.append(self.schema.data_schema.table_name)
        with self._connection() as connection, _atomic(connection):
            for table_name, key in zip(tables, (self.index_col, self._orig_index_col())):
                if not _table_exists(connection, table_name):
                    continue
                prefix = f"DELETE FROM {_quote(table_name)} WHERE "
                for chunk in self._query_params_to_chunks(indices):
                    connection.execute(prefix + _in_list(_quote(key), len(chunk)),
                                       chunk.tolist())

    def _clear_buffer(self) -> None:
        # One table holds the rows of every node: the buffer's rows are those that the
        # nodes of the next build read again by index, so they stay.
        pass

    def _get_removed(self) -> np.ndarray:
        self._flush_writes()
        with self._connection() as connection:
            if not _table_exists(connection, self._removed_table_name):
                return np.array([])
            frame = pd.read_sql(f"SELECT * FROM {_quote(self._removed_table_name)}", connection)
        return frame.iloc[:, 0].to_numpy() if len(frame) else np.array([])

    # --- replacing --------------------------------------------------------------------

    def _replace(self, indices, X=None, y=None) -> None:
        # Removed samples keep their stored rows up to date too.
        stored = self._get_by_index(indices, with_removed=True)
        _, (_, new_X, new_y) = align_arrays_by_key((stored.ind,),
                                                   (_as_index_array(indices), X, y))
        frame = self.dataset_to_df(stored.ind, new_X if X is not None else stored.X,
                                   new_y if y is not None else stored.y, stored.props)
        self.update_data(self.table_name, frame)

    # --- life cycle -------------------------------------------------------------------

    def _close(self) -> None:
        if self._connector is None:
            return
        try:
            self._connector.close()
        except Exception as exc:  # closing must not fail the caller
            user_warning(f"{CLOSE_WARNING}{exc}")


class DataManagerSqlite(DataManagerSql):
    """The SQL data manager over one SQLite database: a file, or a private in-memory
    database when the schema's `in_memory` is set."""

    schema_cls = DMSchemaSqlite
    db_file_suffix = ".db"
    MAX_COLUMNS = 1000
    MAX_QUERY_VARIABLES_NUMBER = _max_query_variables(sqlite_version())
    copy_using_sqlite_backup = True
    async_save = True
    async_save_queue_maxsize = 10
    connection_timeout = 1800

    def __init__(self, schema: Optional[DMSchemaSqlite] = None, **kwargs):
        super().__init__(schema, **kwargs)
        self._db_file_bk = None
        self._async_executor = None
        self._async_error = None
        self._async_error_lock = threading.Lock()
        # One lock for every use of the in-memory database's one connection, so that a
        # transaction of one thread never takes in another thread's statements.
        self._connection_lock = threading.RLock()
        self._init_async_executor()
        if self.in_memory:
            self._connector = self._connect()
        self.tran_lock = threading.RLock()

    @staticmethod
    def sql_version() -> str:
        return sqlite_version()

    @property
    def connector(self):
        return self._connector if self._connector is not None else self._connect()

    @connector.setter
    def connector(self, v) -> None:
        self._connector = v

    @property
    def db_file(self) -> Optional[str]:
        return self.schema.db_file

    @db_file.setter
    def db_file(self, value: Union[str, os.PathLike, None]) -> None:
        self.schema.db_file = str(value) if value else None

    @property
    def in_memory(self) -> bool:
        return self.schema.in_memory

    # --- connections ------------------------------------------------------------------

    def _connect(self) -> sqlite3.Connection:
        schema = self.schema
        if schema.in_memory:
            target = ":memory:"
        elif schema.db_file:
            # SQLite would start a new, empty database in place of one that was removed.
            self._file_present(schema.db_file)
            pathlib.Path(schema.db_file).parent.mkdir(parents=True, exist_ok=True)
            target = schema.db_file
            moved = watch_of(target).moved()
        else:
            raise RuntimeError(CONNECT_ERROR)
        options = dict(timeout=self.connection_timeout, check_same_thread=False,
                       isolation_level=None)
        if target == ":memory:":
            connection = sqlite3.connect(target, **options)
            connection.execute("PRAGMA journal_mode=WAL;")
            return connection
        # Every connection may write the file (a commit, the last close folding the log
        # in): what the last one leaves is the file as this manager wrote it.
        watch = watch_of(target)
        watch.hold()
        try:
            connection = sqlite3.connect(target, factory=_WatchedConnection, **options)
        except BaseException:
            watch.release()
            raise
        connection.on_close = watch.release
        try:
            connection.execute("PRAGMA journal_mode=WAL;")
            watch.opened()
            self._file_present(target)
            if moved:
                # Only its times moved since the manager left it: its pages are checked
                # before it is taken for the manager's own again.
                try:
                    found = [row[0] for row in connection.execute("PRAGMA quick_check")]
                except sqlite3.DatabaseError as error:
                    found = [str(error)]
                if found != ["ok"]:
                    watch.refuse("its times moved since the manager last left it, and "
                                 "SQLite's check of its pages finds: " + "; ".join(found[:3]))
        except BaseException:
            connection.close()
            raise
        return connection

    def _get_connection(self) -> sqlite3.Connection:
        if self.in_memory:
            if self._connector is None:
                self._connector = self._connect()
            return self._connector
        return self._connect()

    def _statement_lock(self):
        return self._connection_lock if self.in_memory else contextlib.nullcontext()

    def _release(self, connection) -> None:
        if connection is not self._connector:
            connection.close()

    def exists(self, table_name) -> bool:
        self._flush_writes()
        with self._connection() as connection:
            return _table_exists(connection, table_name)

    # --- writing ----------------------------------------------------------------------

    @transaction
    def create_table_from_df(self, table_name, df: pd.DataFrame, keys=None) -> None:
        # Queued appends to a table of that name belong to the table it replaces.
        self._flush_writes()
        with self._connection() as connection, _atomic(connection):
            connection.execute(f"DROP TABLE IF EXISTS {_quote(table_name)}")
            connection.execute(_create_statement(table_name, df, keys))

    @transaction
    def add(self, table_name, data: pd.DataFrame, index=True, *, async_mode=False,
            keys=None) -> None:
        task = functools.partial(self._add, table_name, data, index, keys=keys)
        if not self.in_memory and self.db_file:
            # Checked here too, so that a write queued for the background is refused at
            # once rather than at the next commit.
            self._file_present(self.db_file)
        if not self.async_save:
            task()
            return
        future = self._async_executor.submit(task)
        future.add_done_callback(self._handle_async_error)
        if not async_mode:
            self._flush_writes()

    def _add(self, table_name, data: pd.DataFrame, index=True, *, keys=None) -> None:
        """Appends the rows of `data` (with its index labels as a column when `index`),
        skipping rows whose key is stored already; creates the table from the frame, keyed
        by `keys`, when it does not exist."""
        frame = data.reset_index() if index else data
        names = ", ".join(_quote(c) for c in frame.columns)
        marks = ", ".join("?" * frame.shape[1])
        statement = f"INSERT OR IGNORE INTO {_quote(table_name)} ({names}) VALUES ({marks})"
        rows = _rows(frame)
        with self._connection() as connection, _atomic(connection):
            connection.execute(_create_statement(table_name, frame, keys, if_not_exists=True))
            connection.executemany(statement, rows)

    @transaction
    def update_data(self, table_name, data: pd.DataFrame) -> None:
        temporary = "table_" + uuid.uuid4().hex
        target, key, source = _quote(table_name), _quote(self.index_col), _quote(temporary)
        # Rows still queued would otherwise arrive after their replacement.
        self._flush_writes()
        try:
            self._add(temporary, data, False)
            with self._connection() as connection, _atomic(connection):
                connection.execute(
                    f"DELETE FROM {target} WHERE {key} IN (SELECT {key} FROM {source});")
                connection.execute(f"INSERT INTO {target} SELECT * FROM {source};")
                connection.execute(f"DROP TABLE {source};")
        except BaseException:
            with self._connection() as connection:
                connection.execute(f"DROP TABLE IF EXISTS {source}")
            raise

    # --- background writes ------------------------------------------------------------

    def _init_async_executor(self) -> None:
        if not self.async_save:
            return
        if self._async_executor is not None:
            self._async_executor.shutdown(wait=True)
            self._check_transaction_errors()
        self._async_executor = DMThreadPoolExecutor(
            max_workers=1, queue_maxsize=self.async_save_queue_maxsize)

    def _handle_async_error(self, r) -> None:
        if r is None or r.cancelled():
            return
        error = r.exception()
        if error is not None:
            with self._async_error_lock:
                self._async_error = error

    def _check_transaction_errors(self) -> None:
        with self._async_error_lock:
            error, self._async_error = self._async_error, None
        if error is not None:
            raise error

    def _flush_writes(self) -> None:
        """Returns once every write submitted so far has run, raising a failure of any of
        them. The worker runs its writes in order and reports a write's failure before it
        takes the next one, so a marker queued behind them is done only after that. The
        executor is kept, so that other threads may go on submitting."""
        executor = self._async_executor
        if executor is not None:
            try:
                marker = executor.submit(_no_write)
            except RuntimeError:
                # Shut down by a commit: shutting down again waits for what is left.
                executor.shutdown(wait=True)
            else:
                marker.result()
        self._check_transaction_errors()

    def _commit(self) -> None:
        self._init_async_executor()

    def _close(self) -> None:
        self._commit()

    # --- saving and loading -----------------------------------------------------------

    def _save(self, save_dir) -> None:
        # Writes still queued belong in the copy.
        self._flush_writes()
        if not self.db_file:
            raise ValueError("The data manager needs a db_file to name its saved database")
        router = self.storage_router
        save_dir = str(save_dir)
        name = pathlib.Path(self.db_file).name
        if router.is_local(save_dir):
            self._copy_database(pathlib.Path(save_dir) / name)
        else:
            # A store takes whole files: the copy is made locally, then uploaded.
            with temporary_directory("sqlite") as local_dir:
                local = pathlib.Path(local_dir) / name
                with self._connection() as connection:
                    _backup(connection, local)
                router.local_to_storage(str(local), router.joinpath(save_dir, name))
        self._db_file_bk = name

    def _copy_database(self, destination: pathlib.Path) -> None:
        source = pathlib.Path(self.db_file)
        if self.in_memory or (self.copy_using_sqlite_backup
                              and not _same_file(source, destination)):
            with self._connection() as connection:
                _backup(connection, destination)
        elif not _same_file(source, destination):
            # Closing the only connection folds the write-ahead log into the file.
            self._connect().close()
            _copy_file_atomically(source, destination)

    def _get_params(self, results: dict) -> None:
        if self._db_file_bk:
            results["db_file"] = self._db_file_bk
            results["in_memory"] = False
        self._save_seq_granularity(results)

    @classmethod
    def _load(cls, schema: DMSchemaSqlite, working_directory, load_dir):
        saved_name = "" if schema.db_file is None else str(schema.db_file)
        # The name comes from a saved file that may come from anyone: only a database
        # inside the saved directory is copied.
        if not _is_bare_file_name(saved_name):
            raise ValueError(f"The saved database file name '{saved_name}' must be a bare "
                             "file name inside the saved directory")
        router = StorageManager()
        load_dir = str(load_dir)
        destination = pathlib.Path(working_directory) / saved_name
        if router.is_local(load_dir):
            cls._copy_saved(pathlib.Path(load_dir) / saved_name, destination)
        else:
            saved = router.joinpath(load_dir, saved_name)
            if not router.exists(saved):
                raise FileNotFoundError(f"The saved database file {saved} does not exist")
            # Downloaded beside, then copied as a local save is: a file that is no
            # database fails here and leaves nothing in the working directory.
            with temporary_directory("sqlite") as local_dir:
                local = pathlib.Path(local_dir) / saved_name
                router.storage_to_local(saved, str(local))
                cls._copy_saved(local, destination)
        schema.db_file = str(destination)
        manager = cls(schema, working_directory=working_directory)
        manager._file_present(destination)
        return manager

    @classmethod
    def _copy_saved(cls, source: pathlib.Path, destination: pathlib.Path) -> None:
        if not source.is_file():
            raise FileNotFoundError(f"The saved database file {source} does not exist")
        if _same_file(source, destination):
            return
        if cls.copy_using_sqlite_backup:
            connection = sqlite3.connect(source.resolve().as_uri() + "?mode=ro", uri=True)
            try:
                _backup(connection, destination)
            finally:
                connection.close()
        else:
            _copy_file_atomically(source, destination)
        # The copy is the library's own, whatever lay at that path before.
        watch_of(destination).adopt(FileState.of(destination))
