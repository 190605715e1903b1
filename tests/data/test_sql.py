"""The SQLite data manager against real SQLite databases: the samples table, background
writes, reads by index, removal marks, replacement, saving and loading."""

import contextlib
import pathlib
import sqlite3
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.data import (
    DataManagerSqlite,
    DataParams,
    Dataset,
    DMSchemaSqlite,
    FieldRecord,
    SeqIndexField,
    TableSchema,
    TargetField,
)
from tamblewick.data.sql import DataManagerSql, _max_query_variables, sqlite_version


def make_manager(path, in_memory=False, save_orig=False, cls=DataManagerSqlite, name=None):
    """Features f0..f2 (float32), an int64 target "y", a property "p"; `name` renames the
    samples table and the index column."""
    schema = DMSchemaSqlite(in_memory=in_memory, save_orig=save_orig)
    if name is not None:
        schema.dataset_schema = TableSchema(name)
    dm = cls(schema, working_directory=path)
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(3)], target=TargetField("y", "int64"),
        properties=[FieldRecord("p")],
        index=SeqIndexField(name) if name is not None else None)
    return dm


def samples(ind, scale=1.0):
    ind = np.asarray(ind)
    X = (np.arange(len(ind) * 3, dtype=np.float32).reshape(-1, 3) + ind[:, None]) * scale
    return Dataset(ind, X.astype(np.float32), ind % 2, None, (ind * 10)[:, None],
                   X * 2, ind % 2)


def table_names(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        return sorted(r[0] for r in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'"))


def count_rows(dm, table):
    with dm._connection() as connection:
        return connection.execute(f'SELECT COUNT(*) FROM "{table}"').fetchone()[0]


@pytest.fixture(params=[False, True], ids=["file", "memory"])
def dm(request, tmp_path):
    return make_manager(tmp_path / "wd", in_memory=request.param)


# --- module, classes and schema ---------------------------------------------------------


@pytest.mark.parametrize("version, limit", [("3.31.1", 999), ("3.9.2", 999),
                                            ("3.32.0", 100000), ("3.45.1", 100000)])
def test_parameter_limit_follows_the_library_version(version, limit):
    assert _max_query_variables(version) == limit


def test_library_version_and_the_limit_in_use():
    assert sqlite_version() == DataManagerSqlite.sql_version() == sqlite3.sqlite_version
    assert DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER == _max_query_variables(
        sqlite3.sqlite_version)


class BrokenConnection:
    def close(self):
        raise OSError("disk gone")


class MinimalSql(DataManagerSql):
    def create_table_from_df(self, table_name, df, keys=None):
        self.created = (table_name, df, keys)


def test_abstract_manager_close_and_unsupplied_writes(tmp_path):
    with pytest.raises(TypeError):
        DataManagerSql(working_directory=tmp_path)
    dm = MinimalSql(working_directory=tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dm._close()  # no connection: nothing to close, nothing to warn
    dm = MinimalSql(connector=BrokenConnection(), working_directory=tmp_path)
    with pytest.warns(UserWarning) as caught:
        dm._close()
    assert [str(w.message) for w in caught] == ["Error closing sql connection: disk gone"]
    assert isinstance(dm.connector, BrokenConnection)
    for call in (lambda: dm.add("t", pd.DataFrame()), lambda: dm.update_data("t", None),
                 lambda: dm._remove_nodes(["n"])):
        with pytest.raises(NotImplementedError):
            call()


def test_schema_gives_an_empty_typed_table_keyed_by_the_index(tmp_path):
    dm = make_manager(tmp_path, name="a")
    dm.dataset_schema.columns = [FieldRecord("a", "int64"), FieldRecord("b", "float32")]
    spy = MinimalSql(dm.schema, sqlite3.connect(":memory:"), working_directory=tmp_path)
    spy._prepare_schema()
    table, frame, keys = spy.created
    assert (table, keys, frame.columns.tolist(), len(frame)) == ("a", "a", ["a", "b"], 0)
    assert frame.dtypes.astype(str).tolist() == ["int64", "float32"]

    dm.create_table_from_df("a", pd.DataFrame({"old": [1, 2]}))
    dm._add("a", pd.DataFrame({"old": [1, 2]}), False)
    dm._prepare_schema()
    with dm._connection() as connection:
        info = connection.execute('PRAGMA table_info("a")').fetchall()
    assert [(c[1], c[2], c[5]) for c in info] == [("a", "INTEGER", 1), ("b", "REAL", 0)]
    assert count_rows(dm, "a") == 0


def test_columns_come_from_the_first_samples_when_the_schema_has_none(dm):
    dm.save_selected_samples_async(samples([1, 2]), None)
    dm.commit()
    columns = [(c.name, c.dtype) for c in dm.dataset_schema.columns]
    assert columns == [("index_column", "int64"), ("f0", "float32"), ("f1", "float32"),
                       ("f2", "float32"), ("y", "int64"), ("p", "int64")]
    stored = dm.get_by_index([1, 2])
    assert stored.X.dtype == np.float32
    np.testing.assert_array_equal(stored.X, samples([1, 2]).X)


# --- connections and the background worker ----------------------------------------------


def test_connections_and_databases(tmp_path):
    first = make_manager(tmp_path, in_memory=True)
    second = make_manager(tmp_path, in_memory=True)
    first.create_table_from_df("t", pd.DataFrame({"a": [1]}))
    assert first.exists("t") and not second.exists("t")
    assert list(tmp_path.iterdir()) == []  # db_file only names a later save

    nowhere = make_manager(tmp_path)
    nowhere.db_file = ""
    assert nowhere.db_file is None
    with pytest.raises(RuntimeError, match="Either in_memory or db_file are required"):
        nowhere.get_by_index([1])

    on_file = make_manager(tmp_path / "new" / "dir")
    assert not on_file.exists("t")  # makes the directory and an empty database
    assert on_file.connector is not on_file.connector
    on_file.create_table_from_df("t", pd.DataFrame({"a": [1]}))
    with on_file._connection() as connection:
        connection.execute('CREATE VIEW "v" AS SELECT * FROM t')
    assert (on_file.exists("t"), on_file.exists("v"), on_file.exists('x"y')) == (
        True, False, False)


class SlowWrites:
    """Stands in for `_add`: every call waits for its turn, failures are planned."""

    def __init__(self, failures=()):
        self.calls, self.turns, self.started = [], threading.Semaphore(0), threading.Event()
        self.failures = dict(failures)

    def __call__(self, table_name, data, index=True, keys=None):
        self.calls.append(table_name)
        self.started.set()
        assert self.turns.acquire(timeout=30)
        if table_name in self.failures:
            raise self.failures[table_name]


def test_one_write_runs_ten_wait_and_the_next_submitter_blocks(tmp_path):
    dm = make_manager(tmp_path)
    dm._add = writes = SlowWrites()
    frame = pd.DataFrame({"a": [1]})
    dm.add("w0", frame, async_mode=True)
    assert writes.started.wait(30)
    for k in range(1, 11):
        dm.add(f"w{k}", frame, async_mode=True)
    late = threading.Thread(target=dm.add, args=("w11", frame), kwargs={"async_mode": True})
    late.start()
    late.join(0.3)
    assert late.is_alive()  # the queue is full
    writes.turns.release()  # the worker takes the next write and makes room
    late.join(30)
    assert not late.is_alive()
    for _ in range(11):
        writes.turns.release()
    dm.commit()
    assert writes.calls == [f"w{k}" for k in range(12)]


def test_background_failures_reach_the_next_guarded_write_once(tmp_path):
    dm = make_manager(tmp_path)
    first, second = ValueError("first"), KeyError("second")
    dm._add = writes = SlowWrites({"bad1": first, "bad2": second})
    frame = pd.DataFrame({"a": [1]})
    dm.add("bad1", frame, async_mode=True)
    dm.add("bad2", frame, async_mode=True)  # before the first has failed
    writes.turns.release(10)
    dm._async_executor.submit(lambda: None).result()  # both have run
    with pytest.raises(KeyError, match="second"):
        dm.add("skipped", frame, async_mode=True)
    dm.add("good", frame, async_mode=False)
    assert writes.calls == ["bad1", "bad2", "good"]

    dm.add("bad1", frame, async_mode=True)
    with pytest.raises(ValueError, match="first"):
        dm.commit()
    with pytest.raises(RuntimeError):  # the drained executor takes nothing more
        dm.add("refused", frame, async_mode=True)
    dm.commit()
    dm.add("again", frame, async_mode=False)
    assert writes.calls[-2:] == ["bad1", "again"]


def test_without_background_writes_everything_runs_on_the_caller(tmp_path):
    class Foreground(DataManagerSqlite):
        async_save = False

    dm = make_manager(tmp_path, cls=Foreground)
    assert dm._async_executor is None
    dm.add("t", pd.DataFrame({"a": [1]}), async_mode=True)
    assert count_rows(dm, "t") == 1
    with pytest.raises(sqlite3.OperationalError):
        dm.add("t", pd.DataFrame({"other": [1]}), async_mode=True)
    dm.commit()
    dm.close()


# --- writing ----------------------------------------------------------------------------


def test_insert_or_ignore_with_and_without_a_key(dm):
    dm.create_table_from_df("keyed", pd.DataFrame({"k": [0], "v": [0.0]}), keys="k")
    dm.add("keyed", pd.DataFrame({"k": [1, 2], "v": [1.0, 2.0]}), False)
    dm.add("keyed", pd.DataFrame({"k": [2, 3], "v": [-2.0, 3.0]}), False, async_mode=True)
    dm.add("loose", pd.DataFrame({"v": [5.0]}, index=pd.Index([7], name="k")))
    dm.add("loose", pd.DataFrame({"v": [5.0]}, index=pd.Index([7], name="k")))
    dm.commit()
    with dm._connection() as connection:
        keyed = connection.execute("SELECT k, v FROM keyed ORDER BY k").fetchall()
        loose = connection.execute("SELECT k, v FROM loose").fetchall()
    assert keyed == [(1, 1.0), (2, 2.0), (3, 3.0)]
    assert loose == [(7, 5.0), (7, 5.0)]


def test_node_samples_and_original_rows(tmp_path):
    dm = make_manager(tmp_path, save_orig=True)
    chunk = samples(np.arange(6))
    dm.save_selected_samples_async(chunk, np.array([4, 1, 1, 99]), node_id="n0")
    dm.commit()
    assert dm.get_by_index(None).ind.tolist() == [1, 4]
    # The buffer is saved again with every build: all of its rows, originals included.
    dm.save_selected_samples_async(chunk, None, node_id="buffer", is_buffer=True)
    dm.save_selected_samples_async(chunk, None, node_id="buffer", is_buffer=True)
    dm.commit()
    stored = dm.get_by_index(None)
    assert sorted(stored.ind.tolist()) == list(range(6))
    orig = dm.get_orig_by_index(np.arange(8), with_index=True)
    assert sorted(orig["index_column"].tolist()) == list(range(6))
    orig = orig.sort_values("index_column")
    np.testing.assert_allclose(orig.iloc[:, :3].to_numpy(float), chunk.orig)
    assert orig.iloc[:, 3].tolist() == chunk.orig_target.tolist()
    assert "index_column" not in dm.get_orig_by_index([2]).columns


def test_deleted_rows_free_their_indices_and_removal_marks_stay(tmp_path, monkeypatch):
    dm = make_manager(tmp_path, save_orig=True)
    dm.save_selected_samples_async(samples(np.arange(6)), None, node_id="n0")
    dm.remove([1])
    monkeypatch.setattr(DataManagerSqlite, "MAX_QUERY_VARIABLES_NUMBER", 2)
    dm.delete_rows(np.array([0, 1, 2, 5]))
    assert dm.get_by_index(None).ind.tolist() == [3, 4]
    assert sorted(dm.get_orig_by_index(np.arange(6), with_index=True)["index_column"]) == [3, 4]
    assert dm.get_removed().tolist() == [1]
    # New rows under a deleted index are stored, not ignored for the old one.
    dm.save_selected_samples_async(samples(np.array([0]), scale=5.0), None, node_id="n1")
    np.testing.assert_allclose(dm.get_by_index([0]).X, samples([0], scale=5.0).X)


# --- reading ----------------------------------------------------------------------------


def test_reads_by_index_are_cut_to_the_parameter_limit(dm, monkeypatch):
    dm.save_selected_samples_async(samples(np.arange(20)), None)
    dm.commit()
    dm.MAX_QUERY_VARIABLES_NUMBER = 4
    real, seen = pd.read_sql, []

    def spy(sql, con, **kwargs):
        seen.append(list(kwargs.get("params") or []))
        return real(sql, con, **kwargs)

    monkeypatch.setattr(pd, "read_sql", spy)
    wanted = np.arange(19, 9, -1)
    result = dm.get_by_index(wanted)
    assert [len(p) for p in seen] == [4, 3, 3]
    assert [v for p in seen for v in p] == wanted.tolist()
    assert sorted(result.ind.tolist()) == sorted(wanted.tolist())
    assert [len(c) for c in dm._query_params_to_chunks(np.arange(8))] == [3, 3, 2]


def test_empty_and_whole_reads_and_the_stream(dm):
    dm.save_selected_samples_async(samples(np.arange(10)), None)
    dm.commit()
    empty = dm.get_by_index([], as_df=True)
    assert len(empty) == 0 and empty.columns.tolist() == ["f0", "f1", "f2", "y", "p"]
    assert dm.get_by_index([]).X.shape == (0, 3)
    assert sorted(dm.get_by_index(None).ind.tolist()) == list(range(10))
    chunks = list(dm.read_data(4))
    assert [len(c.ind) for c in chunks] == [4, 4, 2]
    np.testing.assert_array_equal(np.concatenate([c.X for c in chunks]),
                                  samples(np.arange(10)).X)
    assert [c.ind.tolist() for c in dm.read_data(0, "y = 1")] == [[1, 3, 5, 7, 9]]
    assert sum(len(c.ind) for c in dm.read_data(100, "")) == 10
    for args in [(4.0,), (None,), (4, 1)]:
        with pytest.raises(TypeError):
            dm.read_data(*args)


def test_removed_samples_leave_the_reads_also_after_a_load(tmp_path):
    dm = make_manager(tmp_path / "wd")
    dm.save_selected_samples_async(samples(np.arange(6)), None)
    dm.commit()
    assert len(dm.get_removed()) == 0
    dm.remove(np.array([2, 4]))
    dm.remove([4])

    def check(manager):
        assert sorted(manager.get_removed().tolist()) == [2, 4]
        assert sorted(manager.get_by_index(np.arange(6)).ind.tolist()) == [0, 1, 3, 5]
        assert sorted(manager.get_by_index(None).ind.tolist()) == [0, 1, 3, 5]
        assert [c.ind.tolist() for c in manager.read_data(10, "y = 0")] == [[0]]
        assert manager.get_by_index([2, 3], with_removed=True).ind.tolist() == [2, 3]

    check(dm)
    (tmp_path / "saved").mkdir()
    (tmp_path / "other").mkdir()
    params = dm.save(str(tmp_path / "saved"))
    check(DataManagerSqlite.load(DMSchemaSqlite(**params), working_directory=tmp_path / "other",
                                 load_dir=tmp_path / "saved"))


def test_every_read_sees_the_writes_submitted_before_it(dm):
    for start in range(0, 10_000, 1_000):
        dm.save_selected_samples_async(samples(np.arange(start, start + 1_000)), None)
    assert len(dm.get_by_index(np.arange(10_000)).ind) == 10_000
    dm.save_selected_samples_async(samples(np.arange(10_000, 10_500)), None)
    assert sum(len(c.ind) for c in dm.read_data(4_000)) == 10_500
    dm.save_selected_samples_async(samples([20_000]), None)
    dm.remove([20_000])
    assert dm.get_removed().tolist() == [20_000]
    assert len(dm.get_by_index(None).ind) == 10_500


def test_a_failed_background_write_is_raised_by_the_next_read_once(dm):
    dm.save_selected_samples_async(samples(np.arange(3)), None)

    def lost(*args, **kwargs):
        raise OSError("disk full")

    written, dm._add = dm._add, lost
    dm.save_selected_samples_async(samples(np.arange(3, 6)), None)
    with pytest.raises(OSError, match="disk full"):
        dm.get_by_index([0, 3])
    dm._add = written
    assert sorted(dm.get_by_index([0, 3]).ind.tolist()) == [0]
    dm.commit()


def test_rows_with_a_target_the_data_parameters_do_not_name(tmp_path):
    # As a build from arrays stores them: numbered features, the target under "y".
    dm = DataManagerSqlite(working_directory=tmp_path)
    X = np.arange(12, dtype=np.float64).reshape(4, 3)
    dm.save_selected_samples_async(Dataset(np.arange(4), X, np.array([0, 1, 1, 0])), None)
    dm.replace(np.array([2]), X=np.array([[9.0, 9.0, 9.0]]))
    dm.replace(np.array([3]), y=np.array([1]))
    stored = dm.get_by_index(np.arange(4))
    order = np.argsort(stored.ind)
    assert stored.y[order].tolist() == [0, 1, 1, 1]
    assert stored.X[order].tolist() == [X[0].tolist(), X[1].tolist(), [9.0] * 3, X[3].tolist()]


# --- replacing --------------------------------------------------------------------------


def test_replace_in_any_order_keeps_properties_and_leaves_no_temporary_table(dm):
    dm.save_selected_samples_async(samples(np.arange(5)), None)
    dm.commit()
    ind = np.array([4, 1, 0])
    X = np.array([[40, 41, 42], [10, 11, 12], [0, 1, 2]], dtype=np.float32)
    dm.replace(ind, X=X, y=np.array([7, 8, 9]))
    after = dm.get_by_index(None, as_df=True).sort_index()
    assert after[["f0", "f1", "f2"]].loc[[4, 1, 0]].to_numpy().tolist() == X.tolist()
    assert after["y"].tolist() == [9, 8, 0, 1, 7]
    assert after["p"].tolist() == [0, 10, 20, 30, 40]
    dm.replace(np.array([3]), y=np.array([5]))
    assert dm.get_by_index([3]).X.tolist() == samples(np.arange(5)).X[[3]].tolist()
    with dm._connection() as connection:
        names = [r[0] for r in connection.execute("SELECT name FROM sqlite_master")]
    assert not [n for n in names if n.startswith("table_")]


def test_a_failed_replacement_keeps_every_old_row(dm):
    dm.save_selected_samples_async(samples(np.arange(4)), None)
    dm.commit()
    before = dm.get_by_index(None, as_df=True).sort_index()
    with pytest.raises(sqlite3.OperationalError):
        dm.replace(np.arange(4), X=np.ones((4, 2)))  # one feature short of the table
    pd.testing.assert_frame_equal(dm.get_by_index(None, as_df=True).sort_index(), before)
    assert dm.exists(dm.table_name) and count_rows(dm, "samples") == 4
    with dm._connection() as connection:
        assert connection.execute(
            "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'table_%'").fetchone() == (0,)


# --- saving and loading -----------------------------------------------------------------


def test_memory_database_saves_queued_writes_and_loads_as_a_file(tmp_path):
    dm = make_manager(tmp_path / "wd", in_memory=True)
    dm.db_file = "db.sqlite"
    dm.save_selected_samples_async(samples(np.arange(3)), None)
    dm.save_selected_samples_async(samples(np.arange(3, 5)), None)  # may still be queued
    saved = tmp_path / "saved"
    saved.mkdir()
    params = dm.save(saved)
    assert (params["db_file"], params["in_memory"]) == ("db.sqlite", False)
    assert [p.name for p in saved.iterdir()] == ["db.sqlite"]
    assert table_names(saved / "db.sqlite") == ["samples"]
    with contextlib.closing(sqlite3.connect(saved / "db.sqlite")) as copy:
        assert copy.execute("SELECT COUNT(*) FROM samples").fetchone() == (5,)

    dm.save_selected_samples_async(samples([9]), None)
    dm.save(saved)  # a second save replaces the first copy
    work = tmp_path / "work"
    work.mkdir()
    loaded = DataManagerSqlite.load(DMSchemaSqlite(**params), working_directory=work,
                                    load_dir=saved)
    assert not loaded.in_memory and loaded.db_file == str(work / "db.sqlite")
    assert [p.name for p in saved.iterdir()] == ["db.sqlite"]  # read, never written
    pd.testing.assert_frame_equal(loaded.get_by_index(None, as_df=True).sort_index(),
                                  dm.get_by_index(None, as_df=True).sort_index())
    assert len(loaded.get_by_index(None).ind) == 6


def test_file_database_saved_beside_itself_or_as_a_byte_copy(tmp_path):
    class ByteCopy(DataManagerSqlite):
        copy_using_sqlite_backup = False

    dm = make_manager(tmp_path, cls=ByteCopy)
    dm.save_selected_samples_async(samples(np.arange(3)), None)
    name = dm.save(tmp_path)["db_file"]  # already there: nothing is copied
    assert name == dm._db_file_bk and str(tmp_path / name) == dm.db_file
    (tmp_path / "copy").mkdir()
    dm.save(tmp_path / "copy")
    assert table_names(tmp_path / "copy" / name) == ["samples"]
    (tmp_path / "work").mkdir()
    loaded = ByteCopy.load(DMSchemaSqlite(db_file=name), working_directory=tmp_path / "work",
                           load_dir=tmp_path / "copy")
    assert sorted(loaded.get_by_index(None).ind.tolist()) == [0, 1, 2]


@pytest.mark.parametrize("saved_name, error", [
    ("/srv/x.db", ValueError), ("../x.db", ValueError), (None, ValueError),
    ("missing.db", FileNotFoundError)])
def test_load_takes_only_an_existing_file_of_the_saved_directory(tmp_path, saved_name, error):
    (tmp_path / "saved").mkdir()
    (tmp_path / "work").mkdir()
    with pytest.raises(error, match="x.db|missing.db|None|''"):
        DataManagerSqlite.load(DMSchemaSqlite(db_file=saved_name),
                               working_directory=tmp_path / "work", load_dir=tmp_path / "saved")
    assert sorted(tmp_path.rglob("*")) == [tmp_path / "saved", tmp_path / "work"]


def test_names_are_identifiers_never_sql(tmp_path):
    name = 'a"b; DROP TABLE t'
    dm = make_manager(tmp_path / "wd", name=name, save_orig=True)
    dm.dataset_schema.columns = [FieldRecord(name, "int64"), FieldRecord("f0", "float32"),
                                 FieldRecord("f1", "float32"), FieldRecord("f2", "float32"),
                                 FieldRecord("y", "int64"), FieldRecord("p", "int64")]
    dm.schema.data_schema = TableSchema(name + " orig", index_col=name)
    with dm._connection() as connection:
        connection.execute("CREATE TABLE t (x)")
        connection.execute("INSERT INTO t VALUES (1)")
    dm.save_selected_samples_async(samples(np.arange(4)), None)
    dm.commit()
    dm.remove([0])
    dm.replace(np.array([1]), y=np.array([5]))
    assert dm.get_by_index([0, 1, 2]).y.tolist() == [5, 0]
    assert [c.ind.tolist() for c in dm.read_data(10)] == [[1, 2, 3]]
    assert dm.get_orig_by_index([1], with_index=True)[name].tolist() == [1]
    (tmp_path / "saved").mkdir()
    dm.save(tmp_path / "saved")
    expected = sorted([name, name + " orig", name + "_removed", "t"])
    assert table_names(dm.db_file) == expected
    assert table_names(tmp_path / "saved" / dm._db_file_bk) == expected
    with dm._connection() as connection:
        assert connection.execute("SELECT x FROM t").fetchall() == [(1,)]


def by_week(values):
    return values.dt.to_period("W").dt.start_time


def test_a_callable_granularity_is_saved_by_name(tmp_path):
    dm = make_manager(tmp_path / "wd")
    dm.data_params.seq_column = {"name": "p", "granularity": by_week}
    dm.save_selected_samples_async(samples(np.arange(3)), None)
    (tmp_path / "saved").mkdir()
    params = dm.save(tmp_path / "saved")
    expected = {"kind": "callable", "qualname": f"{__name__}.by_week"}
    assert params["data_params"]["seq_column"]["granularity"] == expected
    assert params["data_params_internal"]["seq_granularity_serialized_"] == expected


# --- end to end -------------------------------------------------------------------------


def test_chunk_layer_writes_through_sqlite_what_hdf5_keeps(tmp_path):
    from tamblewick.core.coreset import CoresetDTC
    from tamblewick.core.tree.chunk_feed import ChunkLayer, ChunkSensitivitiesParams
    from tamblewick.data import DataManagerHDF5
    from tamblewick.services.common import CategoricalEncoding

    def build(dm):
        dm.data_params = DataParams(
            features=[FieldRecord(f"f{i}") for i in range(3)],
            target=TargetField("y", "int64"), properties=[FieldRecord("p")],
            cat_encoding_method=CategoricalEncoding.NOTHING)
        rng = np.random.default_rng(1)
        inputs = [Dataset(ind=np.arange(s, s + n), X=rng.normal(size=(n, 3)),
                          y=(np.arange(s, s + n) % 3 == 0).astype(np.int64),
                          props=(np.arange(s, s + n) * 10)[:, None])
                  for s, n in ((0, 25), (25, 7))]
        feed = ChunkLayer(dm, [ChunkSensitivitiesParams(coreset_cls=CoresetDTC)], 10, None)
        for node in feed.process(inputs, is_classification=True):
            coreset = CoresetDTC(random_state=0)
            idxs, _ = coreset.build(node.dset.X, node.dset.y, node.dset.sample_weight,
                                    new_state=node.coresets[0].coreset, coreset_size=4)
            node.add_indices(node.dset.ind[idxs])
            node.save(dm)
        dm.commit()
        return dm

    sqlite = build(make_manager(tmp_path / "sqlite"))
    hdf5 = build(DataManagerHDF5(working_directory=tmp_path / "hdf5"))
    assert pathlib.Path(sqlite.db_file).is_file()

    def rows(dataset):
        order = np.argsort(dataset.ind)
        return (dataset.ind[order].tolist(), dataset.X[order].astype(float).tolist(),
                dataset.y[order].tolist(), dataset.props[order].ravel().tolist())

    def streamed(dm):
        chunks = list(dm.read_data(10))
        return Dataset(*(np.concatenate([getattr(d, f) for d in chunks])
                         for f in ("ind", "X", "y")), None,
                       np.concatenate([d.props for d in chunks]))

    # One samples table holds the buffer's rows too, so the whole stream is every stored
    # sample.
    stored = hdf5.get_by_index(np.arange(40), with_props=True)
    assert len(stored.ind) > 4
    assert rows(streamed(sqlite)) == rows(stored)
    wanted = stored.ind[::2]
    assert rows(sqlite.get_by_index(wanted)) == rows(hdf5.get_by_index(wanted, with_props=True))
