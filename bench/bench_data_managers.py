"""The two data managers side by side in one run: a logistic tree service built over 10^6
rows of 20 features (frames of 10^5 rows, chunks of 10^5) with the HDF5 manager, the
SQLite manager on a database file and in memory, in rows per second; then the SQLite
manager's `save_selected_samples_async` (chunks of 10^4 rows of the same 20 features,
timed until the last queued write has run) against a plain sqlite3 `executemany` loop
into a keyed table."""

from __future__ import annotations

import os
import pathlib
import tempfile
import time

import numpy as np

from bench_sqlite import write_plain, write_sqlite
from bench_tree_service import CORESET_SIZE, N_FEATURES, TreeLG, _frames, _sized_data
from harness import print_header
from tamblewick.data import DataManagerHDF5, DataManagerSqlite, DMSchemaSqlite

MANAGERS = {
    "hdf5": DataManagerHDF5,
    "sqlite file": DataManagerSqlite,
    "sqlite memory": lambda: DataManagerSqlite(DMSchemaSqlite(in_memory=True)),
}
SAVE_ROWS = 10_000


def _build_seconds(make_manager, X, y, chunk) -> float:
    service = TreeLG(data_params={"target": {"name": "label"}}, chunk_size=chunk,
                     data_tuning_params={"coreset_size": [CORESET_SIZE]},
                     data_manager=make_manager())
    start = time.perf_counter()
    service.build_from_df(_frames(X, y), verbose=0)
    seconds = time.perf_counter() - start
    assert len(service.get_coreset()["ind"]) > 0
    return seconds


def _save_seconds(directory: pathlib.Path, nodes):
    start = time.perf_counter()
    dm = write_sqlite(directory, nodes, False)  # ends when the last queued write has run
    t_manager = time.perf_counter() - start
    stored = len(dm.get_by_index(None).ind)
    start = time.perf_counter()
    plain = write_plain(directory, nodes, False)
    t_plain = time.perf_counter() - start
    plain.close()
    return t_manager, t_plain, stored


def run(quick: bool = False) -> None:
    n, chunk, X, y = _sized_data(quick)
    print_header(f"tree service build over {n} x {N_FEATURES} rows (chunks of {chunk}), "
                 "rows per second by data manager")
    with tempfile.TemporaryDirectory() as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            seconds = {name: _build_seconds(make, X, y, chunk) for name, make in MANAGERS.items()}
        finally:
            os.chdir(here)
        for name, s in seconds.items():
            print(f"build, {name:<14} {n / s:12,.0f} rows/s  ({s:7.2f}s, "
                  f"x{s / seconds['hdf5']:5.2f} the HDF5 time)", flush=True)

        print_header(f"save_selected_samples_async over {n} x {N_FEATURES} rows in chunks of "
                     f"{SAVE_ROWS}, against a plain sqlite3 executemany loop")
        nodes = [(np.arange(s, s + SAVE_ROWS, dtype=np.int64),
                  X[s:s + SAVE_ROWS].astype(np.float32), y[s:s + SAVE_ROWS].astype(np.int64))
                 for s in range(0, n, SAVE_ROWS)]
        t_manager, t_plain, stored = _save_seconds(pathlib.Path(tmp), nodes)
        assert stored == n
        print(f"manager {n / t_manager:12,.0f} rows/s  sqlite3 {n / t_plain:12,.0f} rows/s  "
              f"(manager time x{t_manager / t_plain:5.2f})", flush=True)
