"""SVD-family sensitivities: the engine against NumPy formulations of the same scores, and
coreset quality at 1% of the rows against a uniform sample of the same size."""

import math

import numpy as np

from harness import compare, print_header
from tamblewick.core.coreset.linreg_sampler import CoresetReg, sensitivity_dm
from tamblewick.core.coreset.pca_sampler import CoresetPCA
from tamblewick.core.coreset.svd_sampler import (
    sensitivity_svd,
    sensitivity_svd_super,
    sensitivity_woodruff,
)


def numpy_leverage(x, w):
    q, _ = np.linalg.qr(np.sqrt(w)[:, None] * x)
    return np.einsum("ij,ij->i", q, q)


def numpy_super(x, w):
    sq = w[:, None] * x.astype(np.float32) ** 2
    return (sq / (sq.sum(axis=0) + np.finfo(np.float32).eps)).sum(axis=1)


def numpy_woodruff(x, w, gamma=0.5):
    n, d = x.shape
    k = round(math.log(n) / gamma**2)
    a = np.sqrt(w)[:, None] * x.astype(np.float32)
    js = np.random.choice(k, n)
    signs = np.sign(np.random.randn(n))
    order = np.argsort(js)
    starts = np.flatnonzero(np.diff(js[order], prepend=-1))
    sketch = np.zeros((k, d))
    sketch[js[order][starts]] = np.add.reduceat(signs[order, None] * a[order], starts, axis=0)
    r = np.linalg.qr(sketch, mode="complete")[1]
    transform = np.linalg.pinv(r) * (np.random.randn(d, k) / np.sqrt(k))
    return np.einsum("ij,ij->i", *(2 * [a @ transform]))


def numpy_dm(x, y, w):
    a = np.hstack([x.astype(np.float32), np.ones((len(x), 1), np.float32)])
    a, y = np.sqrt(w)[:, None] * a, np.sqrt(w) * y
    u = np.linalg.svd(a, full_matrices=False)[0]
    fitted = a @ np.linalg.lstsq(a, y, rcond=None)[0]
    t1 = np.einsum("ij,ij->i", u, u)
    return t1 / t1.sum() / 2 + fitted**2 / (fitted**2).sum() / 2


def seeded(fn, *args):
    def run():
        np.random.seed(0)
        return fn(*args)
    return run


def speed(n):
    print_header(f"sensitivities on {n} x 50 float32, weighted: engine vs numpy")
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 50)).astype(np.float32)
    w = rng.uniform(0.5, 2.0, size=n)
    y = x @ rng.normal(size=50) + rng.normal(size=n)
    return [
        compare("svd (leverage, orth)", lambda: sensitivity_svd(x, w), lambda: numpy_leverage(x, w),
                repeat=2),
        compare("super (column shares)", lambda: sensitivity_svd_super(x, w),
                lambda: numpy_super(x, w), repeat=2),
        compare("woodruff (sketched leverage)", seeded(sensitivity_woodruff, x, w),
                seeded(numpy_woodruff, x, w), repeat=2),
        compare("dm (linear regression)", lambda: sensitivity_dm(x, y, w),
                lambda: numpy_dm(x, y, w), repeat=2),
    ]


def _sample(coreset, x, y, m, seed):
    coreset.random_state = np.random.default_rng(seed)
    idxs, weights = coreset.build(x, y, None, coreset_size=m)
    return np.asarray(idxs), np.asarray(weights, dtype=np.float64)


def _least_squares(a, y, w):
    s = np.sqrt(w)
    return np.linalg.lstsq(a * s[:, None], y * s, rcond=None)[0]


def _pca_cost(x, mean, components):
    c = x - mean
    return float((c**2).sum() - ((c @ components.T) ** 2).sum())


def _top_components(x, w, k):
    mean = np.average(x, axis=0, weights=w)
    vt = np.linalg.svd(np.sqrt(w)[:, None] * (x - mean), full_matrices=False)[2]
    return mean, vt[:k]


def quality(n, seeds=5):
    m = n // 100
    rng = np.random.default_rng(1)
    print_header(f"coreset quality at 1% ({m} of {n} rows), median over {seeds} seeds; "
                 "loss ratio = full-data loss of the coreset's fit / optimal loss")

    x = rng.standard_cauchy(size=(n, 10))
    a = np.hstack([x, np.ones((n, 1))])
    y = a @ rng.normal(size=11) + rng.normal(size=n)
    best = float(((a @ _least_squares(a, y, np.ones(n)) - y) ** 2).sum())

    def ls_ratio(idx, weights):
        beta = _least_squares(a[idx], y[idx], weights)
        return float(((a @ beta - y) ** 2).sum()) / best

    # Two common directions, and three more that only one row in ten thousand uses,
    # strongly enough to belong to the top five: a uniform sample sees about one of them.
    common = rng.normal(size=(n, 2)) @ rng.normal(size=(2, 20))
    rare_basis = np.linalg.qr(rng.normal(size=(20, 3)))[0].T
    xp = common + 0.1 * rng.normal(size=(n, 20))
    rare = rng.choice(n, n // 10_000, replace=False)
    xp[rare] += 50 * rng.normal(size=(len(rare), 3)) @ rare_basis
    optimum = _pca_cost(xp, *_top_components(xp, np.ones(n), 5))

    def pca_ratio(idx, weights):
        return _pca_cost(xp, *_top_components(xp[idx], weights, 5)) / optimum

    rows = []
    for name, coreset_of, ratio, data, target in [
        ("least squares, Cauchy design (CoresetReg dm)", lambda: CoresetReg(algorithm="dm"),
         ls_ratio, x, y),
        ("least squares, Cauchy design (CoresetReg svd)", lambda: CoresetReg(), ls_ratio, x, y),
        ("PCA projection cost, k=5 (CoresetPCA svd)", lambda: CoresetPCA(), pca_ratio, xp, None),
    ]:
        coreset_ratios, uniform_ratios = [], []
        for seed in range(seeds):
            idx, weights = _sample(coreset_of(), data, target, m, seed)
            coreset_ratios.append(ratio(idx, weights))
            uniform = np.random.default_rng(100 + seed).choice(n, m, replace=False)
            uniform_ratios.append(ratio(uniform, np.full(m, n / m)))
        c, u = float(np.median(coreset_ratios)), float(np.median(uniform_ratios))
        print(f"{name:<48} coreset {c:10.4f}  uniform {u:10.4f}  "
              f"uniform excess / coreset excess x{(u - 1) / max(c - 1, 1e-12):8.2f}", flush=True)
        rows.append({"case": name, "coreset": c, "uniform": u})
    return rows


def run(quick: bool = False):
    rows = speed(100_000 if quick else 1_000_000)
    rows += quality(100_000 if quick else 1_000_000, seeds=3 if quick else 5)
    return rows
