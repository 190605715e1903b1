"""Classification-tree coresets against uniform samples of the same size and against all
rows: accuracy and minority-class recall of a decision tree and of gradient boosting on
an imbalanced set; and the mixture/NMF kernels against NumPy/SciPy formulations."""

import numpy as np
from scipy.spatial.distance import cdist
from sklearn.datasets import make_classification
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.metrics import accuracy_score, recall_score
from sklearn.tree import DecisionTreeClassifier
from threadpoolctl import threadpool_limits

from harness import compare, print_header
from tamblewick import _engine
from tamblewick.core.coreset.clftree_sampler import CoresetDTC

CHUNK = 100_000  # rows per leaf, as a coreset tree would cut them
SEEDS = (0, 1, 2)
FRACTIONS = (0.01, 0.05)
MODELS = {
    "decision tree": lambda seed: DecisionTreeClassifier(max_depth=8, random_state=seed),
    "gradient boosting": lambda seed: HistGradientBoostingClassifier(random_state=seed),
}


def dataset(n):
    X, y = make_classification(n_samples=n + 200_000, n_features=20, n_informative=8,
                               n_redundant=4, n_clusters_per_class=3, weights=[0.97],
                               flip_y=0.01, class_sep=0.8, random_state=7)
    X = X.astype(np.float32)
    return X[:n], y[:n], X[n:], y[n:]


def coreset_sample(X, y, fraction, seed):
    """A coreset of each chunk, as the leaves of a tree hold them."""
    idxs, weights = [], []
    for start in range(0, len(X), CHUNK):
        stop = min(len(X), start + CHUNK)
        coreset = CoresetDTC(random_state=seed + start)
        i, w = coreset.build(X[start:stop], y[start:stop],
                             coreset_size=int(round(fraction * (stop - start))))
        idxs.append(np.asarray(i) + start)
        weights.append(np.asarray(w, dtype=float))
    return np.concatenate(idxs), np.concatenate(weights)


def uniform_sample(n, size, seed):
    rng = np.random.default_rng(seed)
    return rng.choice(n, size=size, replace=False), np.full(size, n / size)


def scores(model, X, y, w, X_test, y_test):
    model.fit(X, y, sample_weight=w)
    pred = model.predict(X_test)
    return accuracy_score(y_test, pred), recall_score(y_test, pred, pos_label=1)


def quality(quick):
    # Few OpenMP threads: on a busy machine spinning boosting threads slow down every fit
    # by orders of magnitude, and the figures compared here do not depend on speed.
    with threadpool_limits(limits=2, user_api="openmp"):
        return _quality(quick)


def _quality(quick):
    n = 200_000 if quick else 1_000_000
    X, y, X_test, y_test = dataset(n)
    print_header(f"decision-tree classification coreset vs uniform, {n} rows, "
                 f"minority share {y.mean():.3f}; mean over seeds {SEEDS}")
    print(f"{'model':<18} {'sample':<14} {'size':>8} {'accuracy':>9} {'minority recall':>16}")
    rows = []
    for name, make in MODELS.items():
        acc, rec = scores(make(0), X, y, None, X_test, y_test)
        print(f"{name:<18} {'all rows':<14} {n:>8} {acc:9.4f} {rec:16.4f}", flush=True)
        rows.append({"model": name, "sample": "all", "accuracy": acc, "recall": rec})
        for fraction in FRACTIONS:
            for kind in ("coreset", "uniform"):
                results = []
                for seed in SEEDS:
                    if kind == "coreset":
                        idx, w = coreset_sample(X, y, fraction, seed)
                    else:
                        idx, w = uniform_sample(n, int(round(fraction * n)), seed)
                    results.append(scores(make(seed), X[idx], y[idx], w, X_test, y_test))
                acc, rec = np.mean(results, axis=0)
                label = f"{kind} {fraction:.0%}"
                print(f"{name:<18} {label:<14} {len(idx):>8} {acc:9.4f} {rec:16.4f}", flush=True)
                rows.append({"model": name, "sample": label, "accuracy": acc, "recall": rec})
    return rows


def kernels(quick):
    n = 100_000 if quick else 1_000_000
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 20))
    centers = X[rng.choice(n, 8, replace=False)]
    w = rng.uniform(0.5, 2.0, n)

    def numpy_gmm():
        d = cdist(X, centers)
        nearest = d.argmin(axis=1)
        dist = d[np.arange(n), nearest]
        weight = np.bincount(nearest, weights=w, minlength=len(centers))
        return dist / dist.sum() + 5 / weight[nearest]

    comp = np.abs(rng.normal(size=(5, 20)))
    Xp = np.abs(X)

    def numpy_nmf():
        unit = comp / np.linalg.norm(comp, axis=1)[:, None]
        up1 = np.abs(np.linalg.norm(Xp, axis=1) ** 2 - np.linalg.norm(Xp @ unit.T, axis=1) ** 2)
        coef = Xp @ comp.T
        up2 = np.linalg.norm(coef - coef.mean(axis=0), axis=1) ** 2
        return 2 * up1 / up1.sum() + 4 * up2 / up2.sum() + 16 / n

    print_header(f"mixture and NMF sensitivity kernels, {n} x 20 (float64)")
    m = _engine.mixtures
    return [
        compare("gmm sensitivity, 8 centres", lambda: m.gmm_sensitivity(X, centers, w),
                numpy_gmm),
        compare("gmm sensitivity, all threads",
                lambda: m.gmm_sensitivity(X, centers, w, n_threads=0), numpy_gmm),
        compare("nmf sensitivity, 5 components", lambda: m.nmf_sensitivity(Xp, comp),
                numpy_nmf),
        compare("nmf sensitivity, all threads",
                lambda: m.nmf_sensitivity(Xp, comp, n_threads=0), numpy_nmf),
    ]


def run(quick: bool = False):
    return kernels(quick) + quality(quick)
