"""Removing 1% of the samples of a built regression tree against building the tree afresh
on the remaining rows: the time of each, and the root coreset's full-data loss ratio
(the loss on all remaining rows of a least-squares fit on the weighted root coreset,
over the loss of the fit on all remaining rows) after the removal and on the fresh tree."""

import pathlib
import tempfile

import numpy as np

from harness import best_time
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.services.common import CategoricalEncoding

N_FEATURES = 10


def make_tree(path, chunk_size, coreset_size, save_all):
    dm = DataManagerHDF5(working_directory=path, verbose=0)
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(N_FEATURES)], target=TargetField("y"),
        cat_encoding_method=CategoricalEncoding.NOTHING)
    return CoresetTree(coreset_cls=CoresetReg, data_manager=dm, chunk_size=chunk_size,
                       save_all=save_all, sample_params=CoresetSampleParams(
                           coreset_size=coreset_size))


def _fit(X, y, w=None):
    A = np.hstack([X, np.ones((len(X), 1))])
    if w is not None:
        s = np.sqrt(np.asarray(w, dtype=float))[:, None]
        return np.linalg.lstsq(A * s, y * s[:, 0], rcond=None)[0]
    return np.linalg.lstsq(A, y, rcond=None)[0]


def _loss(coef, X, y):
    return float(np.mean((np.hstack([X, np.ones((len(X), 1))]) @ coef - y) ** 2))


def root_loss_ratio(tree, X, y):
    root = tree.tree[-1][0]
    rows = tree._get_by_index(root.indexes)
    order = {int(i): p for p, i in enumerate(root.indexes)}
    w = root.weights[[order[int(i)] for i in rows.ind]]
    return _loss(_fit(rows.X, rows.y, w), X, y) / _loss(_fit(X, y), X, y)


def run(quick: bool = False) -> None:
    rng = np.random.default_rng(0)
    n = 100_000 if quick else 1_000_000
    chunk_size, coreset_size = n // 16, n // 160
    X = rng.normal(size=(n, N_FEATURES)) * rng.uniform(0.5, 3.0, N_FEATURES)
    y = X @ rng.normal(size=N_FEATURES) + rng.standard_t(3, size=n)
    gone = rng.choice(n, n // 100, replace=False)
    left = np.setdiff1d(np.arange(n), gone)
    for save_all in (False, True):
        print(f"\n== removal of 1% from a tree of {n} rows x {N_FEATURES} features, chunks "
              f"of {chunk_size}, node coresets of {coreset_size}, save_all {save_all} ==")
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            tree = make_tree(tmp / "a", chunk_size, coreset_size, save_all)
            tree.build([Dataset(np.arange(n), X, y)])
            t_remove, _ = best_time(lambda: tree.remove_samples(gone, None, None, False), 1)
            fresh = make_tree(tmp / "b", chunk_size, coreset_size, save_all)
            t_fresh, _ = best_time(lambda: fresh.build([Dataset(left, X[left], y[left])]), 1)
            r_removed = root_loss_ratio(tree, X[left], y[left])
            r_fresh = root_loss_ratio(fresh, X[left], y[left])
            print(f"removal {t_remove:8.2f}s  fresh build {t_fresh:8.2f}s  "
                  f"ratio x{t_remove / t_fresh:5.2f}  |  root loss ratio: after removal "
                  f"{r_removed:7.4f}  fresh tree {r_fresh:7.4f}", flush=True)


if __name__ == "__main__":
    run()
