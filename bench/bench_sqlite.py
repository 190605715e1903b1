"""Rows per second written by the SQLite data manager's `save_selected_samples_async`
(chunks of 10^4 rows of 50 float32 features) and read back by `get_by_index` (1% and 50%
of the rows, in random order), on a database file and in memory, against plain sqlite3
(`executemany` into a keyed table, `SELECT ... IN` in statements of the parameter limit)
on the same data, and against the HDF5 manager."""

import pathlib
import sqlite3
import tempfile
import time

import numpy as np

from bench_hdf5 import N_FEATURES, NODE_ROWS, make_nodes
from bench_hdf5 import write_manager as write_hdf5
from tamblewick.data import DataManagerSqlite, DataParams, DMSchemaSqlite, FieldRecord, TargetField

LIMIT = DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER


def write_sqlite(path, nodes, in_memory):
    n_features = nodes[0][1].shape[1]
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=in_memory), working_directory=path)
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(n_features)],
                                target=TargetField("y", "int64"))
    for k, (ind, X, y) in enumerate(nodes):
        dm.save_selected_samples_async((ind, X, y), None, node_id=f"{k:032x}")
    dm.commit()
    return dm


def write_plain(path, nodes, in_memory):
    n_features = nodes[0][1].shape[1]
    connection = sqlite3.connect(":memory:" if in_memory else str(path / "plain.db"),
                                 isolation_level=None)
    connection.execute("PRAGMA journal_mode=WAL;")
    features = ", ".join(f"f{i} REAL" for i in range(n_features))
    connection.execute(f"CREATE TABLE samples (idx INTEGER, {features}, y INTEGER, "
                       "PRIMARY KEY (idx))")
    marks = ", ".join("?" * (n_features + 2))
    for ind, X, y in nodes:
        rows = [(i, *x, t) for i, x, t in zip(ind.tolist(), X.tolist(), y.tolist())]
        connection.execute("BEGIN")
        connection.executemany(f"INSERT OR IGNORE INTO samples VALUES ({marks})", rows)
        connection.execute("COMMIT")
    return connection


def read_plain(connection, indices):
    parts = []
    for chunk in np.array_split(indices, len(indices) // LIMIT + 1):
        values = chunk.tolist()
        statement = f"SELECT * FROM samples WHERE idx IN ({','.join('?' * len(values))})"
        parts.append(np.array(connection.execute(statement, values).fetchall()))
    rows = np.concatenate(parts)
    return rows[:, 0].astype(np.int64), rows[:, 1:-1].astype(np.float32), rows[:, -1]


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def run(quick: bool = False):
    n_rows = 100_000 if quick else 1_000_000
    rng = np.random.default_rng(0)
    nodes = make_nodes(n_rows, False, rng)
    print(f"\n== SQLite data manager: {n_rows} x {N_FEATURES} float32 rows in chunks of "
          f"{NODE_ROWS}; rows per second, manager against plain sqlite3 and the HDF5 "
          "manager ==")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        hdf5_dir = root / "hdf5"
        hdf5_dir.mkdir()
        start = time.perf_counter()
        hdf5 = write_hdf5(hdf5_dir, nodes, False)
        t_hdf5 = time.perf_counter() - start
        wanted = {share: rng.permutation(n_rows)[: int(n_rows * share)] for share in (0.01, 0.5)}
        hdf5_reads = {share: best(lambda w=w: hdf5.get_by_index(w), 3 if share < 0.5 else 1)
                      for share, w in wanted.items()}
        for in_memory in (False, True):
            where = "memory" if in_memory else "file"
            directory = root / where
            directory.mkdir()
            start = time.perf_counter()
            dm = write_sqlite(directory, nodes, in_memory)
            t_dm = time.perf_counter() - start
            start = time.perf_counter()
            plain = write_plain(directory, nodes, in_memory)
            t_plain = time.perf_counter() - start
            cases = [(f"save_selected_samples_async, {where}", n_rows, t_dm, t_plain, t_hdf5)]
            for share, w in wanted.items():
                repeat = 3 if share < 0.5 else 1
                t_read = best(lambda w=w: dm.get_by_index(w), repeat)
                t_plain_read = best(lambda w=w: read_plain(plain, w), repeat)
                cases.append((f"get_by_index {share:.0%}, {where}", len(w), t_read,
                              t_plain_read, hdf5_reads[share]))
            for name, n, t_manager, t_sqlite, t_h5 in cases:
                row = {"case": name, "manager_rows_per_s": n / t_manager,
                       "sqlite3_rows_per_s": n / t_sqlite, "hdf5_rows_per_s": n / t_h5}
                print(f"{name:<42} manager {row['manager_rows_per_s']:12,.0f} rows/s  "
                      f"sqlite3 {row['sqlite3_rows_per_s']:12,.0f} rows/s "
                      f"(x{t_manager / t_sqlite:5.2f})  hdf5 {row['hdf5_rows_per_s']:12,.0f} "
                      f"rows/s (x{t_manager / t_h5:5.2f})", flush=True)
                results.append(row)
            plain.close()
    return results
