"""Regression-tree coreset, cluster-label flavour "dtr_method_4" and the partition flavour
(through a subclass that admits it): models trained on the weighted coreset against a
uniform sample of the same size and against all rows, on the regression set of the KDE
flavours' benchmark. Also the partition sensitivity kernel against a plain NumPy
formulation (per cell and feature an argsort, two cumsums and a maximum) on 10^6 x 20."""

import time

import numpy as np
from sklearn.tree import DecisionTreeRegressor

from bench_regtree import MODELS, SEEDS, SHARES, make_data, mse
from harness import compare, print_header
from tamblewick import _engine
from tamblewick.core.coreset.regtree_sampler import CoresetDTR, dt_sample_idxs_by_leaves

N_ROWS = 1_000_000
N_TEST = 200_000
KERNEL_SHAPE = (1_000_000, 20)
N_LEAVES = 64


class CoresetDTRPartition(CoresetDTR):
    _possible_sensitivities = CoresetDTR._possible_sensitivities + ["dtr_method_3"]


METHODS = ("dtr_method_4", "dtr_method_3")


def numpy_partition(X, y, w, cells):
    bicriteria = np.zeros(len(y))
    deviations = np.zeros(len(y))
    for cell in cells:
        for dim in range(X.shape[1]):
            order = cell[np.argsort(X[cell, dim], kind="stable")]
            ws = w[order]
            front, back = np.cumsum(ws), np.cumsum(ws[::-1])[::-1]
            bicriteria[order] = np.maximum(bicriteria[order], np.maximum(1 / front, 1 / back))
        deviations[cell] = (y[cell] - np.mean(y[cell])) ** 2
    total = deviations.sum()
    if total > 0:
        deviations /= total
    return w * np.maximum(np.maximum(4 * bicriteria, deviations), w / w.sum())


def kernel_case(n, d, rng):
    X = rng.normal(size=(n, d)).astype(np.float32)
    y = X[:, 0] * 3 + np.sin(X[:, 1]) + rng.normal(0, 0.3, n)
    w = rng.uniform(0.5, 2.0, n)
    tree = DecisionTreeRegressor(max_leaf_nodes=N_LEAVES, random_state=0).fit(X, y)
    cells = [np.asarray(c) for c in dt_sample_idxs_by_leaves(tree, X)]
    members = np.ascontiguousarray(np.concatenate(cells), dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum([len(c) for c in cells])]).astype(np.int64)
    return X, y, w, cells, members, offsets


def run(quick: bool = False):
    rng = np.random.default_rng(2024)
    n, d = (100_000, 20) if quick else KERNEL_SHAPE
    X, y, w, cells, members, offsets = kernel_case(n, d, rng)
    print_header(f"partition sensitivity, {n} x {d} float32, {len(cells)} cells: "
                 "engine vs NumPy")
    rows = [compare(f"{n} x {d}, {threads} thread(s)",
                    lambda: _engine.partition.sensitivity(X, y, w, members, offsets, threads),
                    lambda: numpy_partition(X, y, w, cells), repeat=2)
            for threads in (1, 0)]

    n_rows = 100_000 if quick else N_ROWS
    seeds = SEEDS[:1] if quick else SEEDS
    X, y, _ = make_data(n_rows, rng)
    X_test, y_test, rare_test = make_data(N_TEST, rng)
    print_header(f"regression-tree coreset quality, {n_rows} rows; test MSE overall / rare "
                 f"region, mean over seeds {list(seeds)}")
    for name, make in MODELS.items():
        full = np.mean([mse(make(s).fit(X, y), X_test, y_test, rare_test) for s in seeds], 0)
        print(f"{'all rows':<34} {name:<9} {full[0]:9.3f} / {full[1]:9.3f}", flush=True)
    for share in SHARES:
        size = int(share * n_rows)
        results = {label: {name: [] for name in MODELS} for label in ("uniform",) + METHODS}
        build_s = {method: [] for method in METHODS}
        for seed in seeds:
            pick = np.random.default_rng(seed).choice(n_rows, size, replace=False)
            samples = {"uniform": (pick, np.full(size, n_rows / size))}
            for method in METHODS:
                coreset = CoresetDTRPartition(algorithm=method, random_state=seed)
                start = time.perf_counter()
                samples[method] = coreset.build(X, y, coreset_size=size)
                build_s[method].append(time.perf_counter() - start)
            for label, (idx, weights) in samples.items():
                for name, make in MODELS.items():
                    model = make(seed).fit(X[idx], y[idx], sample_weight=weights)
                    results[label][name].append(mse(model, X_test, y_test, rare_test))
        for label, by_model in results.items():
            for name, scores in by_model.items():
                c = np.mean(scores, axis=0)
                print(f"{label + ' ' + format(share, '.0%'):<34} {name:<9} "
                      f"{c[0]:9.3f} / {c[1]:9.3f}", flush=True)
            if label in build_s:
                print(f"{'':<34} build {np.mean(build_s[label]):.2f}s", flush=True)
                rows.append({"method": label, "share": share,
                             "build_s": float(np.mean(build_s[label]))})
    return rows
