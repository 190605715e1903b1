"""Regression-tree coreset quality: models trained on the weighted coreset against a
uniform sample of the same size and against all rows, on a synthetic regression set whose
rare region (about 1% of rows) has a much higher target: the coreset class itself, and the
top level of a regression-tree service built in chunks. Also the label assignment of the
engine against the plain NumPy passes over the target."""

import time

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.tree import DecisionTreeRegressor

from harness import compare, print_header
from tamblewick import _engine
from tamblewick.core.coreset.regtree_sampler import CoresetDTR
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR

N_ROWS = 1_000_000
N_TEST = 200_000
N_FEATURES = 10
SHARES = (0.01, 0.05)
SEEDS = (0, 1, 2)
METHODS = ("dtr_method_1", "dtr_method_2")
MODELS = {
    "tree": lambda seed: DecisionTreeRegressor(max_depth=10, min_samples_leaf=5,
                                               random_state=seed),
    "boosting": lambda seed: HistGradientBoostingRegressor(max_iter=200, random_state=seed),
}


def make_data(n, rng, threshold=2.326):
    """`threshold` on the fourth feature sets the rare region's share (2.326: about 1%)."""
    X = rng.normal(size=(n, N_FEATURES)).astype(np.float32)
    rare = X[:, 3] > threshold
    y = 2 * np.sin(X[:, 0]) + X[:, 1] ** 2 + 0.5 * X[:, 2] + rng.normal(0, 0.3, n)
    y = y + rare * (15.0 + 3.0 * X[:, 4])
    return X, y.astype(np.float64), rare


def mse(model, X, y, rare):
    err = (model.predict(X) - y) ** 2
    return float(err.mean()), float(err[rare].mean())


def numpy_passes(y, cuts):
    labels = np.zeros(len(y), dtype=np.int32)
    labels[np.nonzero(y < cuts[0])[0]] = 0
    for i in range(len(cuts) - 1):
        labels[np.nonzero((cuts[i] <= y) * (y <= cuts[i + 1]))[0]] = i + 1
    labels[np.nonzero(y >= cuts[-1])[0]] = len(cuts)
    return labels


def run(quick: bool = False):
    n_rows = 250_000 if quick else N_ROWS
    seeds = SEEDS[:1] if quick else SEEDS
    rng = np.random.default_rng(12345)
    X, y, _ = make_data(n_rows, rng)
    X_test, y_test, rare_test = make_data(N_TEST, rng)

    print_header("KDE label assignment: engine vs NumPy passes over the target")
    rows = []
    for m in (2, 16, 64):
        cuts = np.sort(rng.uniform(y.min(), y.max(), m))
        rows.append(compare(f"{n_rows} rows, {m} minima",
                            lambda: _engine.regtree.labels_at_cuts(y, cuts),
                            lambda: numpy_passes(y, cuts)))

    print_header(f"regression-tree coreset quality, {n_rows} rows, rare region "
                 f"{np.mean(X[:, 3] > 2.326):.2%} of rows; test MSE overall / rare region, "
                 f"mean over seeds {list(seeds)}")
    full = {}
    for name, make in MODELS.items():
        scores = [mse(make(s).fit(X, y), X_test, y_test, rare_test) for s in seeds]
        full[name] = np.mean(scores, axis=0)
        print(f"{'all rows':<34} {name:<9} {full[name][0]:9.3f} / {full[name][1]:9.3f}",
              flush=True)

    for share in SHARES:
        size = int(share * n_rows)
        uniform = {name: [] for name in MODELS}
        for seed in seeds:
            pick = np.random.default_rng(seed).choice(n_rows, size, replace=False)
            w = np.full(size, n_rows / size)
            for name, make in MODELS.items():
                uniform[name].append(mse(make(seed).fit(X[pick], y[pick], sample_weight=w),
                                         X_test, y_test, rare_test))
        for name in MODELS:
            u = np.mean(uniform[name], axis=0)
            print(f"{'uniform ' + format(share, '.0%'):<34} {name:<9} {u[0]:9.3f} / {u[1]:9.3f}")
        for method in METHODS:
            results = {name: [] for name in MODELS}
            build_s = []
            for seed in seeds:
                coreset = CoresetDTR(algorithm=method, random_state=seed)
                start = time.perf_counter()
                idx, w = coreset.build(X, y, coreset_size=size)
                build_s.append(time.perf_counter() - start)
                for name, make in MODELS.items():
                    results[name].append(mse(make(seed).fit(X[idx], y[idx], sample_weight=w),
                                             X_test, y_test, rare_test))
                n_classes = len(np.unique(coreset.y))
            for name in MODELS:
                c = np.mean(results[name], axis=0)
                label = f"{method} {share:.0%} ({n_classes} classes)"
                print(f"{label:<34} {name:<9} {c[0]:9.3f} / {c[1]:9.3f}", flush=True)
            print(f"{'':<34} build {np.mean(build_s):.2f}s", flush=True)
            rows.append({"method": method, "share": share, "build_s": float(np.mean(build_s))})
        tree_service(X, y, X_test, y_test, rare_test, size, share, seeds)
    return rows


def tree_service(X, y, X_test, y_test, rare_test, size, share, seeds):
    """The coreset a user trains on: the top level of a tree over ten chunks, each leaf
    and father of `size` rows."""
    import tempfile

    results = {name: [] for name in MODELS}
    for seed in seeds:
        with tempfile.TemporaryDirectory() as cache:
            svc = CoresetTreeServiceDTR(
                optimized_for="training", chunk_size=len(y) // 10,
                data_tuning_params={"coreset_size": [size]}, working_directory=cache)
            svc.build(X, y, verbose=0)
            for name, make in MODELS.items():
                model = svc.fit(model=make(seed))
                results[name].append(mse(model, X_test, y_test, rare_test))
    for name in MODELS:
        c = np.mean(results[name], axis=0)
        label = f"tree service top level {share:.0%}"
        print(f"{label:<34} {name:<9} {c[0]:9.3f} / {c[1]:9.3f}", flush=True)
