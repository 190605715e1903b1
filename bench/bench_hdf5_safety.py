"""What the HDF5 manager's safety costs, side by side in one run:

- the check of a file from elsewhere for code-running pickles, against loading the same
  saved file of 10^6 rows (the copy into the working directory), and against loading it
  and reading every row back;
- the data-manager lock that every public operation takes, against
  `save_selected_samples_async` throughput on one thread without it;
- the library's walk of a file with hundreds of dense attributes on one node (the files
  the engine's header reading leaves to it), and its refusal of thousands, against
  opening each attribute by position;
- the library's walk of groups nested thousands deep, in time that should grow as the
  file does;
- the check that a manager's file is the one the library left there (device, inode,
  size and times, compared at every use of the file and taken after every write), in a
  tree-service build of many small chunks with either manager, against the same build
  with only the existence check it replaced.
"""

import contextlib
import os
import pathlib
import tempfile
import time
import warnings

import h5py
import numpy as np
from h5py import h5a, h5f, h5o

from bench_data_managers import MANAGERS, _build_seconds
from bench_tree_service import _data
from harness import best_time, print_header
from tamblewick.data import DataManagerHDF5, DataParams, DMSchemaHDF5, FieldRecord, TargetField
from tamblewick.data._file_identity import FileState, FileWatch, watch_of
from tamblewick.data._hdf5_scan import _read_headers, check_no_pickles

N_FEATURES = 20
NODE_ROWS = 10_000


def new_manager(directory: pathlib.Path, props: bool = True) -> DataManagerHDF5:
    dm = DataManagerHDF5(working_directory=directory)
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(N_FEATURES)],
                                target=TargetField("y", "int64"),
                                properties=[FieldRecord("p")] if props else None)
    return dm


def node(k: int, rng, rows: int = NODE_ROWS):
    ind = np.arange(k * rows, (k + 1) * rows, dtype=np.int64)
    X = rng.normal(size=(rows, N_FEATURES)).astype(np.float32)
    y = rng.integers(0, 2, size=rows).astype(np.int64)
    return ind, X, y, None, ind[:, None].astype(np.float64)


def scan_against_load(directory: pathlib.Path, n_rows: int, node_rows: int) -> None:
    """The check walks nodes and attributes, not rows: its share depends on how many
    nodes hold the rows."""
    rng = np.random.default_rng(0)
    dm = new_manager(directory / "work")
    n_nodes = n_rows // node_rows
    for k in range(n_nodes):
        dm.save_selected_samples_async(node(k, rng, node_rows), None, node_id=f"{k:032x}")
    dm.remove(np.arange(0, n_rows, 97))
    saved = directory / "saved"
    saved.mkdir()
    params = dm.save(str(saved))
    path = str(saved / params["db_file"])
    size_mb = pathlib.Path(path).stat().st_size / 2**20

    t_scan, _ = best_time(lambda: check_no_pickles(path))

    def load():
        target = directory / f"load_{time.perf_counter_ns()}"
        return DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=target,
                                    load_dir=saved)

    def load_and_read():
        loaded = load()
        return loaded.get_by_nodes([f"{k:032x}" for k in range(n_nodes)])

    t_load, _ = best_time(load)
    t_read, _ = best_time(load_and_read)
    print(f"file of {n_rows} rows in {n_nodes} nodes, {size_mb:.0f} MB")
    print(f"{'pickle check':<28} {t_scan:8.4f}s")
    print(f"{'load (check included)':<28} {t_load:8.4f}s  check = {100 * t_scan / t_load:5.2f}%")
    print(f"{'load and read every row':<28} {t_read:8.4f}s  check = {100 * t_scan / t_read:5.2f}%")


class _NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@contextlib.contextmanager
def _without_lock():
    original = DataManagerHDF5._lock
    DataManagerHDF5._lock = property(lambda self: _NoLock())
    try:
        yield
    finally:
        DataManagerHDF5._lock = original


def lock_against_saves(directory: pathlib.Path, n_nodes: int, rounds: int) -> None:
    rng = np.random.default_rng(1)
    nodes = [node(k, rng) for k in range(n_nodes)]

    def saves(tag):
        dm = new_manager(directory / tag, props=False)
        start = time.perf_counter()
        for k, data in enumerate(nodes):
            dm.save_selected_samples_async(data, None, node_id=f"{k:032x}")
        return time.perf_counter() - start

    locked, unlocked = [], []
    for r in range(rounds):  # interleaved, so that drift of the machine hits both
        locked.append(saves(f"locked{r}"))
        with _without_lock():
            unlocked.append(saves(f"unlocked{r}"))
    t_locked, t_unlocked = min(locked), min(unlocked)
    rows = n_nodes * NODE_ROWS
    print(f"{'saves with the lock':<28} {rows / t_locked:12.0f} rows/s")
    print(f"{'saves without it':<28} {rows / t_unlocked:12.0f} rows/s  "
          f"lock = {100 * (t_locked - t_unlocked) / t_unlocked:+5.2f}%")
    # The lock's own cost, which the difference above hides in the noise of the saves.
    dm = new_manager(directory / "bare")
    t_acquire, _ = best_time(lambda: [dm._lock.__enter__() or dm._lock.__exit__(None, None, None)
                                      for _ in range(100_000)])
    per_save = t_acquire / 100_000
    print(f"{'one lock round trip':<28} {per_save * 1e6:8.3f} us  "
          f"= {100 * per_save / (t_locked / n_nodes):.4f}% of one node save")


def _walk_by_position(path: str) -> None:
    """The reference: every attribute opened by its position, which makes the library
    rebuild the object's attribute table for each one."""
    fid = h5f.open(path.encode(), h5f.ACC_RDONLY)
    try:
        def attributes(name):
            oid = h5o.open(fid, name)
            for index in range(h5a.get_num_attrs(oid)):
                h5a.open(oid, index=index).get_type()

        h5o.visit(fid, attributes)
    finally:
        fid.close()


def dense_attributes(directory: pathlib.Path, counts) -> None:
    for n in counts:
        path = str(directory / f"attributes{n}.h5")
        with h5py.File(path, "w", libver="latest") as f:
            group = f.create_group("notes")
            for i in range(n):
                group.attrs[f"attribute_{i:05d}"] = np.bytes_(b"a plain text value %d" % i)
        assert _read_headers(path) is None  # left to the library's walk
        size_mb = pathlib.Path(path).stat().st_size / 2**20

        def check():
            try:
                check_no_pickles(path)
            except ValueError:
                return "refused"  # more attributes on one node than the library writes
            return "walked"

        t_walk, outcome = best_time(check)
        t_position, _ = best_time(lambda: _walk_by_position(path), repeat=1)
        print(f"{n:>6} attributes, {size_mb:5.2f} MB  {outcome} {t_walk:8.4f}s "
              f"({t_walk / size_mb:6.3f} s/MB)  by position {t_position:8.3f}s  "
              f"x{t_position / t_walk:7.1f}", flush=True)


def deep_groups(directory: pathlib.Path, depths) -> None:
    for libver, depth in depths:
        path = str(directory / f"deep_{libver}_{depth}.h5")
        with h5py.File(path, "w", libver=libver) as f:
            group = f
            for _ in range(depth):
                group = group.create_group("level")
        assert _read_headers(path) is None  # left to the library's walk
        size_mb = pathlib.Path(path).stat().st_size / 2**20
        t_walk, _ = best_time(lambda: check_no_pickles(path))
        print(f"{depth:>6} levels ({libver:<8} format), {size_mb:5.2f} MB  walk {t_walk:8.4f}s "
              f"({t_walk / size_mb:6.3f} s/MB, {1e6 * t_walk / depth:7.1f} us per level)",
              flush=True)


@contextlib.contextmanager
def _identity_patched(replacements):
    originals = {name: getattr(FileWatch, name) for name in replacements}
    for name, method in replacements.items():
        setattr(FileWatch, name, method)
    try:
        yield
    finally:
        for name, method in originals.items():
            setattr(FileWatch, name, method)


# The existence check the identity check replaced: one stat of the path, nothing held.
_EXISTENCE_ONLY = {"verify": lambda self: FileState.of(self.path),
                   "hold": lambda self: None, "opened": lambda self: None,
                   "release": lambda self: None}


def _counted(calls):
    def counting(name):
        method = getattr(FileWatch, name)

        def run(self, *args):
            calls[name] = calls.get(name, 0) + 1
            return method(self, *args)
        return run
    return {name: counting(name) for name in ("verify", "hold", "opened", "release")}


def identity_in_builds(directory: pathlib.Path, n_rows: int, chunk: int, rounds: int) -> None:
    X, y = _data(n_rows, np.random.default_rng(0))
    for name in ("hdf5", "sqlite file"):
        make = MANAGERS[name]
        calls = {}
        with _identity_patched(_counted(calls)):
            _build_seconds(make, X, y, chunk)
        checked, unchecked = [], []
        for _ in range(rounds):  # interleaved, so that drift of the machine hits both
            checked.append(_build_seconds(make, X, y, chunk))
            with _identity_patched(_EXISTENCE_ONLY):
                unchecked.append(_build_seconds(make, X, y, chunk))
        t_checked, t_unchecked = min(checked), min(unchecked)
        # The calls' own cost, which the difference of the builds hides in their noise.
        path = directory / f"probe_{name.replace(' ', '_')}"
        path.write_bytes(b"x" * 4096)
        watch = watch_of(path)
        watch.hold()
        watch.release()
        t_verify, _ = best_time(lambda: [watch.verify() for _ in range(10_000)])
        t_hold, _ = best_time(lambda: [watch.hold() or watch.opened() or watch.release()
                                       for _ in range(10_000)])
        t_calls = (calls["verify"] * t_verify + calls["hold"] * t_hold) / 10_000
        print(f"{name:<12} build {t_checked:7.3f}s, existence check only "
              f"{t_unchecked:7.3f}s: {100 * (t_checked - t_unchecked) / t_unchecked:+5.2f}%",
              flush=True)
        print(f"{'':<12} {calls['verify']} comparisons ({1e6 * t_verify / 10_000:.2f} us "
              f"each), {calls['hold']} handles held and released "
              f"({1e6 * t_hold / 10_000:.2f} us each): {1e3 * t_calls:.2f} ms "
              f"= {100 * t_calls / t_checked:.3f}% of the build", flush=True)


def run(quick: bool = False) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        print_header("HDF5 pickle check against loading a saved file")
        n_rows = 100_000 if quick else 1_000_000
        for node_rows in (NODE_ROWS, 10 * NODE_ROWS):
            (directory / f"scan{node_rows}").mkdir()
            scan_against_load(directory / f"scan{node_rows}", n_rows, node_rows)
        print_header("data-manager lock against save_selected_samples_async, one thread")
        lock_against_saves(directory, 10 if quick else 40, 2 if quick else 3)
        print_header("library walk of dense attributes against opening them by position")
        dense_attributes(directory, (256, 512, 4_000) if quick else (128, 256, 512, 4_000))
        print_header("library walk of deeply nested groups")
        deep_groups(directory, [("latest", 500), ("latest", 1_000), ("latest", 2_000),
                                ("earliest", 500), ("earliest", 1_000)])
        n_rows, chunk = (50_000, 2_500) if quick else (100_000, 2_500)
        print_header(f"identity check of the manager's file in a tree-service build over "
                     f"{n_rows} rows (chunks of {chunk}), against an existence check only")
        (directory / "identity").mkdir()
        here = os.getcwd()
        os.chdir(directory / "identity")  # where the services make their caches
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # coreset sizes capped in small chunks
                identity_in_builds(directory / "identity", n_rows, chunk, 2 if quick else 5)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    run()
