"""Coreset-tree builds: the quality of the root coreset and the speed of `build`.

Quality. Per coreset class, a data set in which a uniform sample misses something rare
(rows far out labelled against the trend, a rare class, directions held by a few rows, a
small far cluster) is cut into 2^k full chunks and built into a tree over a real HDF5
manager, so that the root is the tree's one head. A model is fitted on the root's
weighted rows, and its loss on all rows is divided by the loss of the same model fitted
on all rows (1.0 is the optimum): log-loss of a logistic regression (CoresetLG, and
CoresetDTC, whose leaves keep every class), least squares (CoresetReg), the rank-k
projection cost (CoresetSVD) and the k-means cost (CoresetKMeans). Beside it: a uniform
sample of the same size (each row weighing n / m) and a one-shot coreset of that size
drawn from all rows at once by the class's own `build`, each the mean / worst over
seeds. "w/n" is the root's total weight over the rows it stands for.

Speed. Per class, on the same data, rows per second of `build` (leaves, fathers, saves of
every row) against the chunk layer alone with the same saves, at 1 and 4 jobs; "x" is the
build's time over the layer's.
"""

from __future__ import annotations

import pathlib
import tempfile
import time
import warnings

import numpy as np
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from bench_kmeans import mixture
from bench_logit import imbalanced_set, outlier_set
from tamblewick.common import ThreadPoolManager
from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.core.coreset.svd_sampler import CoresetSVD
from tamblewick.core.tree.chunk_feed import ChunkLayer, ChunkSensitivitiesParams
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.services.common import CategoricalEncoding

LEAF_CORESET_SIZE = 400
SVD_RANK = 5
N_CLUSTERS = 8


def manager(path, n_features, n_jobs=None, target=True):
    dm = DataManagerHDF5(working_directory=path, n_jobs=n_jobs, verbose=0)
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(n_features)],
                                target=TargetField("y") if target else None,
                                cat_encoding_method=CategoricalEncoding.NOTHING)
    return dm


def make_tree(dm, coreset_cls, chunk_size, coreset_size=LEAF_CORESET_SIZE, seed=0,
              save_all=False, coreset_params=None):
    params_cls = (CoresetSampleParamsClassification
                  if coreset_cls._coreset_type == "classification" else CoresetSampleParams)
    params = {"random_state": seed, **(coreset_params or {})}
    return CoresetTree(coreset_cls=coreset_cls, data_manager=dm, chunk_size=chunk_size,
                       coreset_params=params, save_all=save_all,
                       sample_params=params_cls(coreset_size=coreset_size))


def datasets(X, y, parts=4):
    n = X.shape[0]
    ind = np.arange(n, dtype=np.int64)
    cuts = np.linspace(0, n, parts + 1).astype(int)
    return [Dataset(ind[a:b], X[a:b], None if y is None else y[a:b])
            for a, b in zip(cuts[:-1], cuts[1:])]


# --- losses ------------------------------------------------------------------------------


def logistic_loss(X, y):
    def fit(idx, w):
        model = LogisticRegression(C=1.0, max_iter=2000)
        return model.fit(X[idx], y[idx], sample_weight=w)

    def loss(idx, w):
        if len(np.unique(y[idx])) < 2:
            return np.inf
        return log_loss(y, fit(idx, w).predict_proba(X), labels=[0, 1])

    return loss


def least_squares_loss(X, y):
    a = np.hstack([X, np.ones((len(X), 1))])

    def loss(idx, w):
        s = np.sqrt(w)
        beta = np.linalg.lstsq(a[idx] * s[:, None], y[idx] * s, rcond=None)[0]
        return float(((a @ beta - y) ** 2).sum())

    return loss


def projection_loss(X):
    total = float((X**2).sum())

    def loss(idx, w):
        vt = np.linalg.svd(np.sqrt(w)[:, None] * X[idx], full_matrices=False)[2][:SVD_RANK]
        return total - float(((X @ vt.T) ** 2).sum())

    return loss


def kmeans_loss(X):
    def loss(idx, w):
        model = KMeans(N_CLUSTERS, n_init=3, random_state=0).fit(X[idx], sample_weight=w)
        return -model.score(X)

    return loss


# --- data sets ---------------------------------------------------------------------------


def shuffled(rng, X, y=None):
    order = rng.permutation(X.shape[0])
    return X[order], None if y is None else y[order]


def regression_set(rng, n):
    """A linear trend, with one row in 500 far out and off the trend."""
    X = rng.normal(size=(n, 10))
    y = X @ rng.normal(size=10) + 0.5 * rng.normal(size=n)
    rows = rng.choice(n, n // 500, replace=False)
    X[rows, 0] += 25.0
    y[rows] -= 40.0
    return X, y


def svd_set(rng, n):
    """Rows near a plane; one row in 5000 reaches far along three more directions."""
    X = rng.normal(size=(n, 2)) @ rng.normal(size=(2, 20)) + 0.1 * rng.normal(size=(n, 20))
    basis = np.linalg.qr(rng.normal(size=(20, 3)))[0].T
    rows = rng.choice(n, max(3, n // 5000), replace=False)
    X[rows] += 50 * rng.normal(size=(len(rows), 3)) @ basis
    return X


def cases(rng, n):
    """(class, title, X, y, loss) per class."""
    X_out, y_out = outlier_set(rng)
    reps = -(-n // X_out.shape[0])
    X_out = np.tile(X_out, (reps, 1))[:n] + 0.01 * rng.normal(size=(n, X_out.shape[1]))
    y_out = np.tile(y_out, reps)[:n]
    X_out, y_out = shuffled(rng, X_out, y_out)
    X_imb, y_imb = imbalanced_set(rng)
    reps = -(-n // X_imb.shape[0])
    X_imb = np.tile(X_imb, (reps, 1))[:n] + 0.01 * rng.normal(size=(n, X_imb.shape[1]))
    y_imb = np.tile(y_imb, reps)[:n]
    X_imb, y_imb = shuffled(rng, X_imb, y_imb)
    X_reg, y_reg = shuffled(rng, *regression_set(rng, n))
    X_svd, _ = shuffled(rng, svd_set(rng, n))
    X_km, _ = shuffled(rng, mixture(rng, n, 10, far=True))
    return [
        (CoresetLG, "log-loss, groups far out labelled against the trend", X_out, y_out,
         logistic_loss(X_out, y_out)),
        (CoresetDTC, "log-loss, a rare class (about 2%)", X_imb, y_imb,
         logistic_loss(X_imb, y_imb)),
        (CoresetReg, "least squares, one row in 500 far off the trend", X_reg, y_reg,
         least_squares_loss(X_reg, y_reg)),
        (CoresetSVD, f"rank-{SVD_RANK} projection cost, directions held by a few rows",
         X_svd, None, projection_loss(X_svd)),
        (CoresetKMeans, f"{N_CLUSTERS}-means cost, a small far cluster", X_km, None,
         kmeans_loss(X_km)),
    ]


def _summary(values):
    values = np.asarray(values, dtype=np.float64)
    return f"{values.mean():8.4f} / {values.max():8.4f}"


def quality(tmp, quick):
    chunk_size = 4096
    n_chunks = 8 if quick else 32
    seeds = range(2 if quick else 4)
    n = chunk_size * n_chunks
    rng = np.random.default_rng(5)
    print(f"\n== root coreset of a tree over {n_chunks} chunks of {chunk_size} rows "
          f"(leaf coreset size {LEAF_CORESET_SIZE}): full-data loss / optimum, "
          "mean / worst over seeds ==")
    print(f"  {'class: loss, data':<70} {'root':>19} {'uniform':>19} {'one-shot':>19}"
          f"   w/n", flush=True)
    for coreset_cls, title, X, y, loss in cases(rng, n):
        optimum = loss(np.arange(n), np.ones(n))
        root_scores, uniform_scores, one_shot_scores, weight_shares = [], [], [], []
        for seed in seeds:
            dm = manager(pathlib.Path(tmp) / f"q_{coreset_cls.__name__}_{seed}", X.shape[1],
                         target=y is not None)
            tree = make_tree(dm, coreset_cls, chunk_size, seed=seed)
            tree.build(datasets(X, y))
            (root,) = tree.tree[-1]
            idx, w = root.indexes, np.asarray(root.weights, dtype=np.float64)
            m = len(idx)
            root_scores.append(loss(idx, w) / optimum)
            n_rep = root.n_represents
            n_rep = sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep
            weight_shares.append(w.sum() / n_rep)
            sample = np.random.default_rng(1000 + seed).choice(n, m, replace=False)
            uniform_scores.append(loss(sample, np.full(m, n / m)) / optimum)
            coreset = tree._init_coreset()
            coreset.build(X=X, y=y, coreset_size=m)
            one_idx, one_w = coreset.get_index_weights()
            one_shot_scores.append(loss(np.asarray(one_idx), np.asarray(one_w, dtype=np.float64))
                                   / optimum)
            dm.close()
        label = f"{coreset_cls.__name__}: {title}"
        print(f"  {label:<70} {_summary(root_scores)}  {_summary(uniform_scores)}  "
              f"{_summary(one_shot_scores)}   {min(weight_shares):.3f}-"
              f"{max(weight_shares):.3f}  (m = {m})", flush=True)


# --- speed -------------------------------------------------------------------------------


class _SizingOnly:
    """What the chunk layer asks of its tree, and nothing more."""

    def update_build_params(self):
        pass


def layer_alone(dm, coreset_cls, data, chunk_size, n_jobs):
    params = ChunkSensitivitiesParams(coreset_cls=coreset_cls, coreset_params={"random_state": 0})
    feed = ChunkLayer(dm, [params], chunk_size, _SizingOnly())

    def save(node, _index=None):
        with ThreadPoolManager().dm_lock:
            node.save(dm, save_all=True)

    if n_jobs > 1:
        for _ in feed.process(data, create_buffer=True, after_create_leaf_node=save):
            pass
        ThreadPoolManager().wait_all()
    else:
        for node in feed.process(data, create_buffer=True):
            save(node)
    dm.commit()


def speed(tmp, quick):
    chunk_size = 4096
    n = chunk_size * (8 if quick else 32)
    print(f"\n== build of {n} rows in chunks of {chunk_size}, every row saved: rows per "
          "second of the tree's build and of the chunk layer alone ==", flush=True)
    for coreset_cls, _, X, y, _ in cases(np.random.default_rng(5), n):
        line = f"  {coreset_cls.__name__:<14}"
        for n_jobs in (1, 4):
            ThreadPoolManager(max_workers=n_jobs)
            path = pathlib.Path(tmp) / f"speed_{coreset_cls.__name__}_{n_jobs}"
            dm = manager(path / "tree", X.shape[1], n_jobs=n_jobs, target=y is not None)
            tree = make_tree(dm, coreset_cls, chunk_size, save_all=True)
            start = time.perf_counter()
            tree.build(datasets(X, y))
            t_tree = time.perf_counter() - start
            dm.close()
            dm = manager(path / "layer", X.shape[1], n_jobs=n_jobs, target=y is not None)
            start = time.perf_counter()
            layer_alone(dm, coreset_cls, datasets(X, y), chunk_size, n_jobs)
            t_layer = time.perf_counter() - start
            dm.close()
            line += (f"  {n_jobs} job{'s' if n_jobs > 1 else ' '}: build {n / t_tree:10,.0f}"
                     f"  layer {n / t_layer:10,.0f}  (x{t_tree / t_layer:4.2f})")
        print(line, flush=True)


def run(quick: bool = False) -> None:
    with warnings.catch_warnings(), tempfile.TemporaryDirectory() as tmp:
        warnings.simplefilter("ignore")
        quality(tmp, quick)
        speed(tmp, quick)


if __name__ == "__main__":
    run()
