"""The user's path through the HDF5 data manager, as ratios measured in one run:

- the chunk layer with its HDF5 writes (every leaf's rows saved) against a plain PyTables
  loop that slices the same chunks, preprocesses them, computes the same sensitivities
  and writes the same three arrays per chunk, at 1 and 4 jobs (the loop is serial);
- a tree build at 4 jobs against the same build at one job;
- the safety check of a loaded file against the whole load, for 100 nodes of 10^4 rows.

Runs are interleaved and the best of each kind is kept, so that drift of a shared
machine hits every kind alike; the machine's load is printed beside the figures."""

from __future__ import annotations

import contextlib
import os
import pathlib
import tempfile
import time

import numpy as np

import bench_chunk_layer as layer
import bench_hdf5_safety as safety
import bench_tree_build as tree_build
from harness import print_header
from tamblewick.common import ThreadPoolManager
from tamblewick.core import CoresetDTC
from tamblewick.data import DataManagerHDF5, Dataset, DMSchemaHDF5
from tamblewick.data import _hdf5_connections as connections_module

TREE_FEATURES = 50
TREE_CHUNK = 10_000


def _load() -> str:
    return "load average " + ", ".join(f"{v:.1f}" for v in os.getloadavg())


def _interleaved(kinds: dict, rounds: int) -> dict:
    best = {name: float("inf") for name in kinds}
    for _ in range(rounds):
        for name, run in kinds.items():
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def chunk_layer_against_plain_loop(directory: pathlib.Path, quick: bool) -> None:
    n_rows = 100_000 if quick else 400_000
    rng = np.random.default_rng(0)
    whole = layer.make_data(n_rows, rng)
    step = n_rows // 4 + 1234
    datasets = [Dataset(*(f[s:s + step] if f is not None else None for f in whole))
                for s in range(0, n_rows, step)]
    counter = iter(range(10**6))

    def fresh() -> pathlib.Path:
        path = directory / f"layer{next(counter)}"
        path.mkdir()
        return path

    def through(n_jobs):
        def run():
            layer.through_layer(fresh(), datasets, n_jobs)
        return run

    print_header(f"chunk layer with its writes against a plain PyTables loop: {n_rows} x "
                 f"{layer.N_FEATURES} rows, chunks of {layer.CHUNK_SIZE}, "
                 f"{layer.CORESET_CLS.__name__}; {_load()}")
    best = _interleaved({"plain": lambda: layer.plain_loop(fresh(), [whole]),
                         "layer 1 job": through(1), "layer 4 jobs": through(4)},
                        rounds=2 if quick else 3)
    print(f"{'plain PyTables loop':<24} {best['plain']:8.3f}s")
    for name in ("layer 1 job", "layer 4 jobs"):
        print(f"{name:<24} {best[name]:8.3f}s  x{best[name] / best['plain']:5.2f} of the "
              "plain loop's time")


def tree_build_by_jobs(directory: pathlib.Path, quick: bool) -> None:
    n_rows = 100_000 if quick else 1_000_000
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n_rows, TREE_FEATURES)).astype(np.float32)
    y = (X[:, 0] + 0.5 * rng.normal(size=n_rows) > 0).astype(np.int64)
    counter = iter(range(10**6))

    def build(n_jobs):
        def run():
            ThreadPoolManager(max_workers=n_jobs)
            path = directory / f"tree{next(counter)}"
            dm = tree_build.manager(path, TREE_FEATURES, n_jobs=n_jobs)
            tree = tree_build.make_tree(dm, CoresetDTC, TREE_CHUNK)
            tree.build(tree_build.datasets(X, y))
        return run

    print_header(f"tree build at 4 jobs against one job: {n_rows} x {TREE_FEATURES} rows, "
                 f"chunks of {TREE_CHUNK}, CoresetDTC; {_load()}")
    best = _interleaved({"1 job": build(1), "4 jobs": build(4)}, rounds=1 if quick else 2)
    print(f"{'build, 1 job':<24} {best['1 job']:8.3f}s  {n_rows / best['1 job']:12,.0f} rows/s")
    print(f"{'build, 4 jobs':<24} {best['4 jobs']:8.3f}s  {n_rows / best['4 jobs']:12,.0f} "
          f"rows/s  x{best['1 job'] / best['4 jobs']:5.2f} faster")


@contextlib.contextmanager
def _without_check():
    original = connections_module.check_no_pickles
    connections_module.check_no_pickles = lambda path: None
    try:
        yield
    finally:
        connections_module.check_no_pickles = original


def check_against_load(directory: pathlib.Path, quick: bool) -> None:
    n_nodes = 100
    rng = np.random.default_rng(2)
    dm = safety.new_manager(directory / "work")
    for k in range(n_nodes):
        dm.save_selected_samples_async(safety.node(k, rng), None, node_id=f"{k:032x}")
    dm.remove(np.arange(0, n_nodes * safety.NODE_ROWS, 97))
    saved = directory / "saved"
    saved.mkdir()
    params = dm.save(str(saved))
    path = str(saved / params["db_file"])
    counter = iter(range(10**6))

    def load():
        DataManagerHDF5.load(DMSchemaHDF5(**params),
                             working_directory=directory / f"load{next(counter)}",
                             load_dir=saved)

    def load_unchecked():
        with _without_check():
            load()

    print_header(f"safety check of a loaded file against the load: {n_nodes} nodes of "
                 f"{safety.NODE_ROWS} rows x {safety.N_FEATURES} features; {_load()}")
    best = _interleaved({"check": lambda: safety.check_no_pickles(path), "load": load,
                         "load unchecked": load_unchecked}, rounds=3 if quick else 5)
    print(f"{'check alone':<24} {best['check']:8.4f}s")
    print(f"{'load, check included':<24} {best['load']:8.4f}s  check = "
          f"{100 * best['check'] / best['load']:5.2f}% of the load")
    print(f"{'load without the check':<24} {best['load unchecked']:8.4f}s")


def run(quick: bool = False) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        for section in (chunk_layer_against_plain_loop, tree_build_by_jobs,
                        check_against_load):
            part = directory / section.__name__
            part.mkdir()
            section(part, quick)
