"""Rows per second through the chunk layer's `process`, every leaf's rows saved to the
HDF5 data manager, serially and on the thread pool with 2 and 4 workers, against a plain
loop over the same data that slices the chunks and calls the preprocessing,
`compute_sensitivities` and PyTables directly. The pool gains only because the
preprocessing and sensitivity kernels release the GIL."""

import pathlib
import tempfile
import time

import numpy as np
import tables

from tamblewick.common import ThreadPoolManager
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree.chunk_feed import ChunkLayer, ChunkSensitivitiesParams
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.services.common import CategoricalEncoding

N_FEATURES = 40
CHUNK_SIZE = 10_000
CORESET_CLS = CoresetSVD


def make_data(n_rows, rng):
    ind = np.arange(n_rows, dtype=np.int64)
    X = rng.normal(size=(n_rows, N_FEATURES)).astype(np.float32)
    y = rng.integers(0, 2, size=n_rows).astype(np.int64)
    return Dataset(ind=ind, X=X, y=y)


def make_manager(path, n_jobs):
    dm = DataManagerHDF5(working_directory=path, n_jobs=n_jobs, verbose=0)
    dm.db_file = path / f"layer_{n_jobs}.h5"
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(N_FEATURES)],
                                target=TargetField("y", "int64"),
                                cat_encoding_method=CategoricalEncoding.NOTHING)
    return dm


class SavingTree:
    """The tree's part in a build, reduced to what the layer drives: a sizing call per
    dataset, and each leaf's rows saved (or, with `write` false, dropped)."""

    def __init__(self, dm, write=True):
        self.dm = dm
        self.write = write

    def update_build_params(self):
        pass

    def save(self, node, _leaf_index=None):
        if not self.write:
            return
        # PyTables is not thread-safe: leaves built on the pool write one at a time.
        with ThreadPoolManager().dm_lock:
            node.save(self.dm, save_all=True)


def through_layer(path, datasets, n_jobs, write=True):
    dm = make_manager(path, n_jobs)
    tree = SavingTree(dm, write)
    feed = ChunkLayer(dm, [ChunkSensitivitiesParams(coreset_cls=CORESET_CLS)], CHUNK_SIZE,
                      tree)
    if n_jobs > 1:
        ThreadPoolManager(max_workers=n_jobs)
        for _ in feed.process(datasets, create_buffer=False, after_create_leaf_node=tree.save):
            pass
        ThreadPoolManager().wait_all()
    else:
        for node in feed.process(datasets, create_buffer=False):
            tree.save(node)
    return feed.chunk_index


def plain_loop(path, datasets, write=True):
    n_chunks = 0
    config = make_manager(path, 1).cat_encoding_config_clear()
    with tables.open_file(str(path / "plain.h5"), mode="w") as f:
        groups = {g: f.create_group("/", g) for g in ("idx", "X", "y")}
        for data in datasets:
            for start in range(0, len(data.ind), CHUNK_SIZE):
                cut = slice(start, start + CHUNK_SIZE)
                ind, X, y = data.ind[cut], data.X[cut], data.y[cut]
                dap = DataAutoProcessor(X=X, y=y, ind=ind, feature_names=[
                    f"f{i}" for i in range(N_FEATURES)], cat_encoding_config=config)
                X_processed = dap.handle_missing_and_feature_encoding(sparse_threshold=0.01)
                y_processed, w_processed, _ = dap.get_processed_arrays()
                coreset = CORESET_CLS()
                coreset.compute_sensitivities(X=X_processed, y=y_processed, w=w_processed)
                coreset.to_dict(with_important=True, use_keep_selected_only=False)
                name = f"table_{n_chunks}"
                if write:
                    f.create_array(groups["idx"], name, dap.ind)
                    f.create_array(groups["X"], name, dap.X)
                    f.create_array(groups["y"], name, dap.y)
                n_chunks += 1
    return n_chunks


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run(quick: bool = False) -> None:
    rng = np.random.default_rng(0)
    n_rows = 100_000 if quick else 400_000
    # Several datasets, so that chunks are cut across dataset borders as in a build.
    whole = make_data(n_rows, rng)
    step = n_rows // 4 + 1234
    datasets = [Dataset(*(f[s:s + step] if f is not None else None for f in whole))
                for s in range(0, n_rows, step)]
    print(f"\n== chunk layer: {n_rows} rows x {N_FEATURES} features, chunks of {CHUNK_SIZE}, "
          f"{CORESET_CLS.__name__} ==")
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp)
        # With the writes, and without them: the manager's index bookkeeping is a large
        # share of a leaf's cost, which the plain PyTables loop does not have.
        for write in (True, False):
            label = "" if write else ", no writes"
            t_plain, chunks = timed(lambda: plain_loop(path, [whole], write))
            print(f"{'plain loop' + label:<34} {t_plain:8.3f}s  {n_rows / t_plain:12,.0f} rows/s"
                  f"  ({chunks} chunks)")
            for n_jobs in (1, 2, 4):
                t_layer, chunks = timed(lambda: through_layer(path, datasets, n_jobs, write))
                print(f"{f'process, n_jobs {n_jobs}' + label:<34} {t_layer:8.3f}s  "
                      f"{n_rows / t_layer:12,.0f} rows/s  ({chunks} chunks)  "
                      f"x{t_plain / t_layer:5.2f} of the plain loop's speed")

if __name__ == "__main__":
    run()
