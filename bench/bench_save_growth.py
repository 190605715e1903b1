"""Whether a chunk's save into the HDF5 data manager costs more as the tree grows.

One linear-regression tree service build from arrays, 500 leaves (10^7 rows x 10
features in chunks of 20,000; with --quick 10^6 rows in chunks of 2,000), over a real
HDF5 manager, as a user builds it. Every save of a chunk's rows
(`save_selected_samples_async`) is timed, wall and CPU; the table gives the median save
of the first and of the last tenth of the leaves, and their ratio. Beside it, in the
same run, h5py writes the very same arrays under the same groups and names of one file
kept open (the floor a writer of these arrays can reach), timed the same way.
"""

from __future__ import annotations

import pathlib
import tempfile
import time
import warnings

import h5py
import numpy as np

from tamblewick.data.manager import DataManagerBase, rows_of
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

LEAVES = 500
N_FEATURES = 10


def _data(n: int):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, N_FEATURES))
    y = X @ rng.normal(size=N_FEATURES) + rng.normal(size=n)
    return X, y


def _timed_build(X, y, chunk_size: int):
    """The build's wall and CPU seconds, with the wall and CPU seconds of each save and the
    arrays it stored."""
    saves, stored = [], []
    original = DataManagerBase.save_selected_samples_async

    def timed(self, dataset, indices, node_id=None, is_buffer=False):
        wall, cpu = time.perf_counter(), time.process_time()
        try:
            return original(self, dataset, indices, node_id=node_id, is_buffer=is_buffer)
        finally:
            saves.append((time.perf_counter() - wall, time.process_time() - cpu))
            rows = rows_of(dataset, indices)
            stored.append((np.asarray(rows.ind), np.asarray(rows.X), np.asarray(rows.y)))

    DataManagerBase.save_selected_samples_async = timed
    try:
        with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            service = CoresetTreeServiceLR(optimized_for="training", chunk_size=chunk_size,
                                           coreset_params={"random_state": 7},
                                           working_directory=tmp, cache_dir=tmp)
            wall, cpu = time.perf_counter(), time.process_time()
            service.build(X, y, n_jobs=1, verbose=0)
            build = (time.perf_counter() - wall, time.process_time() - cpu)
    finally:
        DataManagerBase.save_selected_samples_async = original
    return build, saves, stored


def _h5py_writes(stored):
    """The wall and CPU seconds of each node written with h5py into one open file."""
    times = []
    with tempfile.TemporaryDirectory() as tmp:
        with h5py.File(pathlib.Path(tmp) / "plain.h5", "w") as f:
            groups = [f.require_group(f"/t/{g}") for g in ("idx", "X", "y")]
            for k, arrays in enumerate(stored):
                wall, cpu = time.perf_counter(), time.process_time()
                name = f"table_{k:032x}"
                for group, data in zip(groups, arrays):
                    group.create_dataset(name, data=data)
                f.flush()
                times.append((time.perf_counter() - wall, time.process_time() - cpu))
    return times


def _tenths(times):
    tenth = max(1, len(times) // 10)
    first = np.median(np.asarray(times[:tenth]), axis=0) * 1e3
    last = np.median(np.asarray(times[-tenth:]), axis=0) * 1e3
    return first, last


def run(quick: bool = False) -> None:
    chunk_size = 2_000 if quick else 20_000
    n = LEAVES * chunk_size
    X, y = _data(n)
    print(f"\n== one chunk's save in a {LEAVES}-leaf LR tree build, {n} x {N_FEATURES}, "
          f"chunks of {chunk_size} ==")
    build, saves, stored = _timed_build(X, y, chunk_size)
    # The buffer's save, if any, is not a leaf's.
    saves = saves[:LEAVES]
    reference = _h5py_writes(stored[:LEAVES])
    rows = np.mean([len(s[0]) for s in stored]) if stored else 0
    print(f"build {build[0]:.2f} s wall, {build[1]:.2f} s CPU; {len(saves)} saves of "
          f"{rows:.0f} rows on average, {sum(s[0] for s in saves):.2f} s wall in all")
    print(f"{'writer':<34}{'first tenth ms':>16}{'last tenth ms':>16}{'last/first':>12}"
          f"{'CPU first':>11}{'CPU last':>10}")
    for label, times in (("data manager save (wall)", saves), ("h5py, one open file", reference)):
        first, last = _tenths(times)
        print(f"{label:<34}{first[0]:16.2f}{last[0]:16.2f}{last[0] / first[0]:12.2f}"
              f"{first[1]:11.2f}{last[1]:10.2f}", flush=True)


if __name__ == "__main__":
    import sys

    run(quick="--quick" in sys.argv)
