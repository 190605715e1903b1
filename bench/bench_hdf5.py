"""Rows per second written by the HDF5 data manager's `save_selected_samples_async`, in
node tables of 10^4 rows, against plain PyTables `create_array` and h5py `create_dataset`
of the same arrays into one file."""

import pathlib
import tempfile
import time

import h5py
import numpy as np
import tables

from tamblewick.data import DataManagerHDF5, DataParams, FieldRecord, TargetField

N_FEATURES = 50
NODE_ROWS = 10_000
ARRAY_FEATURES = [10, 30]  # positions of the array-feature columns in the "with" case


def make_nodes(n_rows, with_arrays, rng):
    nodes = []
    for start in range(0, n_rows, NODE_ROWS):
        ind = np.arange(start, start + NODE_ROWS, dtype=np.int64)
        X = rng.normal(size=(NODE_ROWS, N_FEATURES)).astype(np.float32)
        y = rng.integers(0, 2, size=NODE_ROWS).astype(np.int64)
        if with_arrays:
            X = X.astype(object)
            for p in ARRAY_FEATURES:
                for r in range(NODE_ROWS):
                    X[r, p] = np.arange(r % 5, dtype=np.int32)
        nodes.append((ind, X, y))
    return nodes


def write_manager(path, nodes, with_arrays):
    dm = DataManagerHDF5(working_directory=path)
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(N_FEATURES)],
                                target=TargetField("y", "int64"))
    dm.data_params_internal.array_features_ = ARRAY_FEATURES if with_arrays else None
    for k, (ind, X, y) in enumerate(nodes):
        dm.save_selected_samples_async((ind, X, y), None, node_id=f"{k:032x}")


def write_pytables(path, nodes, with_arrays):
    vlen = h5py.vlen_dtype(np.int32)
    kept = [c for c in range(N_FEATURES) if not with_arrays or c not in ARRAY_FEATURES]
    with tables.open_file(str(path / "plain.h5"), mode="w") as f:
        groups = {g: f.create_group("/", g) for g in ("idx", "X", "y")}
        for k, (ind, X, y) in enumerate(nodes):
            name = f"table_{k}"
            f.create_array(groups["idx"], name, ind)
            f.create_array(groups["X"], name, X[:, kept].astype(float) if with_arrays else X)
            f.create_array(groups["y"], name, y)
    if with_arrays:
        with h5py.File(path / "plain.h5", "a") as f:
            for k, (_, X, _) in enumerate(nodes):
                for p in ARRAY_FEATURES:
                    f.require_group(f"Array/{p}").create_dataset(
                        f"table_{k}", shape=(len(X),), data=X[:, p], dtype=vlen)


def write_h5py(path, nodes, with_arrays):
    vlen = h5py.vlen_dtype(np.int32)
    kept = [c for c in range(N_FEATURES) if not with_arrays or c not in ARRAY_FEATURES]
    with h5py.File(path / "plain_h5py.h5", "w") as f:
        for k, (ind, X, y) in enumerate(nodes):
            name = f"table_{k}"
            f.create_dataset(f"idx/{name}", data=ind)
            f.create_dataset(f"X/{name}", data=X[:, kept].astype(float) if with_arrays else X)
            f.create_dataset(f"y/{name}", data=y)
            if with_arrays:
                for p in ARRAY_FEATURES:
                    f.create_dataset(f"Array/{p}/{name}", shape=(len(X),), data=X[:, p],
                                     dtype=vlen)


def timed(fn, *args):
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        fn(pathlib.Path(tmp), *args)
        return time.perf_counter() - start


def run(quick: bool = False):
    n_rows = 100_000 if quick else 1_000_000
    print(f"\n== HDF5 writes: {n_rows} x {N_FEATURES} float32 rows in node tables of "
          f"{NODE_ROWS} rows ==")
    rng = np.random.default_rng(0)
    rows = []
    for with_arrays in (False, True):
        nodes = make_nodes(n_rows, with_arrays, rng)
        label = f"with array features {ARRAY_FEATURES}" if with_arrays else "no array features"
        t_dm = timed(write_manager, nodes, with_arrays)
        t_pt = timed(write_pytables, nodes, with_arrays)
        t_h5 = timed(write_h5py, nodes, with_arrays)
        row = {"case": label, "manager_rows_per_s": n_rows / t_dm,
               "pytables_rows_per_s": n_rows / t_pt, "h5py_rows_per_s": n_rows / t_h5}
        print(f"{label:<34} manager {row['manager_rows_per_s']:12,.0f} rows/s  "
              f"pytables {row['pytables_rows_per_s']:12,.0f} rows/s (x{t_dm / t_pt:5.2f})  "
              f"h5py {row['h5py_rows_per_s']:12,.0f} rows/s (x{t_dm / t_h5:5.2f})", flush=True)
        rows.append(row)
    return rows
