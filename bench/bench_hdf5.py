"""Rows per second written by the HDF5 data manager's `save_selected_samples_async`, in
node tables of 10^4 rows, against plain PyTables `create_array` and h5py `create_dataset`
of the same arrays into one file; and rows per second read back by `get_by_index` (1% and
50% of the rows, in random order), `get_by_nodes` and `read_data`, against plain PyTables
(and h5py, for array features) reads of the same arrays with NumPy fancy indexing, with the
index resolution's polars path against its pandas path, on the manager's rows and on
index tables of growing size asked for a coreset's rows (where polars starts to pay,
`POLARS_MIN_ROWS`)."""

import pathlib
import tempfile
import time

import h5py
import numpy as np
import pandas as pd
import tables

from harness import best_time
from tamblewick.data import DataManagerHDF5, DataParams, FieldRecord, TargetField, _hdf5_index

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
    dm.db_file = path / "manager.h5"
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(N_FEATURES)],
                                target=TargetField("y", "int64"))
    dm.data_params_internal.array_features_ = ARRAY_FEATURES if with_arrays else None
    for k, (ind, X, y) in enumerate(nodes):
        dm.save_selected_samples_async((ind, X, y), None, node_id=f"{k:032x}")
    return dm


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
    rows = run_writes(quick)
    rows += run_reads(quick)
    rows += resolution_by_stored_rows(quick)
    return rows


def run_writes(quick: bool = False):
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


# --- reads ----------------------------------------------------------------------------------


def plain_by_index(path, indices, with_arrays):
    """What a read by index costs without the manager: the node and row of every sample
    are known from the layout, each node's arrays are read whole and fancy-indexed."""
    kept = [c for c in range(N_FEATURES) if not with_arrays or c not in ARRAY_FEATURES]
    order = np.sort(np.asarray(indices))
    node_of, pos_of = order // NODE_ROWS, order % NODE_ROWS
    bounds = np.flatnonzero(np.diff(node_of)) + 1
    parts = []
    with tables.open_file(str(path / "plain.h5")) as f, \
            h5py.File(path / "plain.h5") as arrays:
        for positions in np.split(np.arange(len(order)), bounds):
            name = f"table_{node_of[positions[0]]}"
            pos = pos_of[positions]
            X = f.get_node(f"/X/{name}")[:][pos]
            y = f.get_node(f"/y/{name}")[:][pos]
            if with_arrays:
                full = np.empty((len(pos), N_FEATURES), dtype=object)
                full[:, kept] = X
                for p in ARRAY_FEATURES:
                    full[:, p] = arrays[f"Array/{p}/{name}"][()][pos]
                X = full
            parts.append((X, y))
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def plain_by_nodes(path, n_nodes, with_arrays):
    return plain_by_index(path, np.arange(n_nodes * NODE_ROWS), with_arrays)


def read_rate(fn, n_rows, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return n_rows / best


def run_reads(quick: bool = False):
    n_rows = 100_000 if quick else 1_000_000
    n_nodes = n_rows // NODE_ROWS
    print(f"\n== HDF5 reads: {n_rows} x {N_FEATURES} rows in node tables of {NODE_ROWS} rows; "
          "rows per second, manager against plain PyTables/h5py reads ==")
    rng = np.random.default_rng(1)
    results = []
    for with_arrays in (False, True):
        label = "with array features" if with_arrays else "no array features"
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp)
            nodes = make_nodes(n_rows, with_arrays, rng)
            dm = write_manager(path, nodes, with_arrays)
            write_pytables(path, nodes, with_arrays)
            del nodes
            node_ids = [f"{k:032x}" for k in range(n_nodes)]
            cases = []
            for share in (0.01, 0.5):
                wanted = rng.permutation(n_rows)[: int(n_rows * share)]
                cases.append((f"get_by_index {share:.0%}", len(wanted),
                              lambda w=wanted: dm.get_by_index(w),
                              lambda w=wanted: plain_by_index(path, w, with_arrays)))
            cases.append(("get_by_nodes all", n_rows, lambda: dm.get_by_nodes(node_ids),
                          lambda: plain_by_nodes(path, n_nodes, with_arrays)))
            cases.append(("read_data chunks of 10^4", n_rows,
                          lambda: [d for d in dm.read_data(NODE_ROWS)],
                          lambda: [plain_by_index(path, np.arange(s, s + NODE_ROWS), with_arrays)
                                   for s in range(0, n_rows, NODE_ROWS)]))
            for name, n, manager, plain in cases:
                repeat = 1 if n == n_rows else 3
                r_dm, r_plain = read_rate(manager, n, repeat), read_rate(plain, n, repeat)
                row = {"case": f"{name}, {label}", "manager_rows_per_s": r_dm,
                       "plain_rows_per_s": r_plain}
                print(f"{row['case']:<52} manager {r_dm:12,.0f} rows/s  plain {r_plain:12,.0f}"
                      f" rows/s (manager time x{r_plain / r_dm:5.2f} plain)", flush=True)
                results.append(row)
            if not with_arrays:
                results += resolution_paths(dm, n_rows, rng)
    return results


def resolution_paths(dm, n_rows, rng):
    rows = []
    for share in (0.01, 0.5):
        wanted = rng.permutation(n_rows)[: int(n_rows * share)]
        dm._resolve_idx(wanted[:1])  # the caches are loaded once, outside the timing
        r_pl = read_rate(lambda w=wanted: columnar(dm, w), len(wanted))
        r_pd = read_rate(lambda w=wanted: dm._resolve_idx(w, use_polars=False), len(wanted))
        row = {"case": f"_resolve_idx {share:.0%}", "polars_rows_per_s": r_pl,
               "pandas_rows_per_s": r_pd}
        print(f"{row['case']:<52} polars  {r_pl:12,.0f} rows/s  pandas {r_pd:12,.0f} rows/s"
              f" (polars x{r_pl / r_pd:5.2f})", flush=True)
        rows.append(row)
    return rows


def columnar(dm, wanted):
    """The resolution of `wanted` on polars' path, whatever the number of stored rows."""
    threshold, _hdf5_index.POLARS_MIN_ROWS = _hdf5_index.POLARS_MIN_ROWS, 0
    try:
        return dm._resolve_idx(wanted)
    finally:
        _hdf5_index.POLARS_MIN_ROWS = threshold


def resolution_by_stored_rows(quick: bool = False):
    """Milliseconds of the two resolution paths on index tables of growing size, asked
    for a coreset's rows (300 and 30,000): the index cache is set directly, so only the
    lookup is timed. The first polars call (its import and thread pool) is timed apart."""
    sizes = (10_000, 100_000, 1_000_000) if quick else (10_000, 100_000, 500_000, 1_000_000,
                                                        5_000_000)
    print("\n== index resolution by stored rows (ms, best of 3; threshold "
          f"{_hdf5_index.POLARS_MIN_ROWS:,} rows) ==")
    rng = np.random.default_rng(2)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        dm = DataManagerHDF5(working_directory=pathlib.Path(tmp))
        for n in sizes:
            dm.index_cache = pd.DataFrame({
                dm.index_col: np.arange(n, dtype=np.int64),
                "table_idx": np.arange(n, dtype=np.int64) // NODE_ROWS + 1,
                "idx": np.arange(n, dtype=np.int64) % NODE_ROWS})
            dm.mapping_cache = {f"table_{k}": k for k in range(1, n // NODE_ROWS + 2)}
            dm._polars_cache = (None, None)
            for asked in (300, 30_000):
                wanted = rng.choice(n, size=min(asked, n), replace=False)
                start = time.perf_counter()
                columnar(dm, wanted)
                first = time.perf_counter() - start
                t_pl, _ = best_time(lambda w=wanted: columnar(dm, w))
                t_pd, _ = best_time(lambda w=wanted: dm._resolve_idx(w, use_polars=False))
                row = {"case": f"{n:,} stored, {len(wanted):,} asked", "polars_ms": t_pl * 1e3,
                       "polars_first_ms": first * 1e3, "pandas_ms": t_pd * 1e3}
                print(f"{row['case']:<40} polars {row['polars_ms']:8.1f} (first "
                      f"{row['polars_first_ms']:8.1f})  pandas {row['pandas_ms']:8.1f}",
                      flush=True)
                rows.append(row)
    return rows

