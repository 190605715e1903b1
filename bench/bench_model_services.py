"""The model services against a uniform sample: for each family, the full-data loss of
the model the service fits on its coreset, over the loss of the model fitted on all
rows (logistic regression: log-loss; linear regression: squared error; PCA and SVD:
projection cost; k-means: clustering cost), next to the same model fitted on a uniform
sample of the same size weighted n / m. The data hold a small outlying group that a
uniform sample rarely sees. Five seeds, each seeding the data, the coreset parameters'
`random_state` and the uniform draw, so a run repeats its figures; the tree services at
their top level, and the plain services."""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np
from sklearn.cluster import KMeans
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import log_loss

from harness import print_header
from tamblewick.core.sklearn_extra import WPCA, WSVD, kmeans_plusplus_w
from tamblewick.services.coreset import algs
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR
from tamblewick.services.coreset_tree.pca import CoresetTreeServicePCA
from tamblewick.services.coreset_tree.svd import CoresetTreeServiceSVD

SEEDS = range(5)
N_FEATURES = 10
CORESET_SIZE = 1000
OUTLYING_SHARE = 0.001
K = 3  # components of PCA and SVD, clusters of k-means


# --- data with a small outlying group --------------------------------------------------


def _outlying(n, rng):
    return rng.choice(n, max(1, int(n * OUTLYING_SHARE)), replace=False)


def data_lg(n, rng):
    X = rng.normal(size=(n, N_FEATURES))
    y = (X @ rng.normal(size=N_FEATURES) - 1.0 + rng.logistic(size=n) > 0).astype(int)
    rows = _outlying(n, rng)
    X[rows, 0] += 10.0
    y[rows] = 1 - y[rows]
    return X, y


def data_lr(n, rng):
    X = rng.normal(size=(n, N_FEATURES))
    beta = rng.normal(size=N_FEATURES)
    y = X @ beta + rng.normal(scale=0.5, size=n)
    rows = _outlying(n, rng)
    X[rows, 1] += 8.0
    y[rows] += 15.0 * X[rows, 1] / 8.0
    return X, y


def data_low_rank(n, rng):
    """Rows near a K-dimensional subspace, and a group far along a direction off it."""
    basis = np.linalg.qr(rng.normal(size=(N_FEATURES, N_FEATURES)))[0]
    X = (rng.normal(size=(n, K)) * [5.0, 3.0, 2.0]) @ basis[:, :K].T
    X += rng.normal(scale=0.3, size=(n, N_FEATURES)) + 1.0
    rows = _outlying(n, rng)
    X[rows] += 40.0 * basis[:, K]
    return X, None


def data_kmeans(n, rng):
    centres = rng.normal(scale=6.0, size=(K - 1, N_FEATURES))
    X = centres[rng.integers(0, K - 1, n)] + rng.normal(size=(n, N_FEATURES))
    rows = _outlying(n, rng)
    X[rows] = 30.0 + rng.normal(size=(len(rows), N_FEATURES))
    return X, None


# --- losses and reference fits ---------------------------------------------------------


def _quiet_fit(make, X, y, w):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make().fit(X, y, sample_weight=w)


def loss_lg(model, X, y):
    return log_loss(y, model.predict_proba(X), labels=[0, 1])


def loss_lr(model, X, y):
    return float(np.mean((model.predict(X) - y) ** 2))


def loss_pca(model, X, y):
    return float(np.sum((X - model.inverse_transform(model.transform(X))) ** 2))


def loss_svd(model, X, y):
    return float(np.sum((X - X @ model.model.T @ model.model) ** 2))


def loss_kmeans(model, X, y):
    d = ((X[:, None, :] - model.cluster_centers_[None, :, :]) ** 2).sum(axis=2)
    return float(d.min(axis=1).sum())


def fit_kmeans(X, w, seed):
    """k-means as the service fits it: one start from weighted k-means++ centres."""
    centres = kmeans_plusplus_w(X=X, n_clusters=K, w=w, random_state=seed)[0]
    return KMeans(n_clusters=K, n_init=1, init=centres, random_state=seed).fit(
        X, sample_weight=w)


FAMILIES = {
    # name: (data, loss, reference model, service fit keywords)
    "LG": (data_lg, loss_lg, lambda: LogisticRegression(max_iter=2000), {}),
    "LR": (data_lr, loss_lr, LinearRegression, {}),
    "PCA": (data_low_rank, loss_pca, lambda: WPCA(n_components=K), {"n_components": K}),
    "SVD": (data_low_rank, loss_svd, lambda: WSVD(k=K), {"k": K}),
    "KMeans": (data_kmeans, loss_kmeans, None, {"n_clusters": K}),
}

TREE_SERVICES = {"LG": CoresetTreeServiceLG, "LR": CoresetTreeServiceLR,
                 "PCA": CoresetTreeServicePCA, "SVD": CoresetTreeServiceSVD}
PLAIN_SERVICES = {"LG": algs.CoresetServiceLG, "LR": algs.CoresetServiceLR,
                  "PCA": algs.CoresetServicePCA, "SVD": algs.CoresetServiceSVD,
                  "KMeans": algs.CoresetServiceKMeans}


def _reference(family, X, y, w, seed):
    _, _, make, _ = FAMILIES[family]
    if family == "KMeans":
        if w is None:  # the all-data optimum: the best of several k-means++ starts
            return KMeans(n_clusters=K, n_init=5, random_state=seed).fit(X)
        return fit_kmeans(X, w, seed)
    return _quiet_fit(make, X, y, w)


def _service_model(kind, family, X, y, n, seed):
    """The model the service fits on its coreset, and the coreset's size."""
    _, _, _, fit_kwargs = FAMILIES[family]
    if kind == "tree":
        cls = TREE_SERVICES[family]
        kwargs = {} if family == "LG" else {"optimized_for": "training"}
        service = cls(chunk_size=n // 8, data_tuning_params={"coreset_size": [CORESET_SIZE]},
                      coreset_params={"random_state": seed}, **kwargs)
        service.build(X, y, verbose=0)
        m = len(service.get_coreset()["ind"])
    else:
        service = PLAIN_SERVICES[family](coreset_size=CORESET_SIZE,
                                         coreset_params={"random_state": seed})
        service.build(X, y)
        m = len(service.get_coreset()[0])
    if family == "KMeans":
        fit_kwargs = dict(fit_kwargs, random_state=seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if family == "LG":
            fit_kwargs = dict(fit_kwargs, max_iter=2000)
        model = service.fit(**fit_kwargs)
    return model, m


def _one(kind, family, n, seed):
    data, loss, _, _ = FAMILIES[family]
    rng = np.random.default_rng(seed)
    X, y = data(n, rng)
    full = loss(_reference(family, X, y, None, seed), X, y)
    model, m = _service_model(kind, family, X, y, n, seed)
    coreset = loss(model, X, y)
    rows = np.random.default_rng(seed + 100).choice(n, m, replace=False)
    uniform_model = _reference(family, X[rows], None if y is None else y[rows],
                               np.full(m, n / m), seed)
    uniform = loss(uniform_model, X, y)
    return m, coreset / full, uniform / full


def run(quick: bool = False) -> None:
    n = 20_000 if quick else 100_000
    print_header(f"model services: {n} rows x {N_FEATURES}, outlying group "
                 f"{OUTLYING_SHARE:.1%}, coreset size {CORESET_SIZE}, seeds {len(SEEDS)}; "
                 "full-data loss over the all-data optimum (1.0 is the optimum)")
    print(f"{'service':<26}{'m':>6}  {'coreset mean':>12} {'max':>8}  "
          f"{'uniform mean':>12} {'max':>8}  {'seconds':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            for kind, services in (("tree", TREE_SERVICES), ("plain", PLAIN_SERVICES)):
                for family, cls in services.items():
                    start = time.perf_counter()
                    results = np.array([_one(kind, family, n, seed) for seed in SEEDS])
                    seconds = time.perf_counter() - start
                    m, core, uni = results[:, 0], results[:, 1], results[:, 2]
                    print(f"{cls.__name__:<26}{int(m.mean()):>6}  {core.mean():>12.4f} "
                          f"{core.max():>8.4f}  {uni.mean():>12.4f} {uni.max():>8.4f}  "
                          f"{seconds:>8.1f}", flush=True)
        finally:
            os.chdir(here)
