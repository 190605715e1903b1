"""Sensitivity estimators built from a coreset, scoring new rows.

Speed: rows per second of `estimate` on new float32 rows (unified with 2 and 5 classes,
lightweight plain and per feature) against a NumPy formulation of the same formulas
(per-class row norms of [X, 1] . D_inv; weighted squared distances to mu), with the
largest difference of the results.

Quality: a logistic regression fitted on 1% of a million new rows, drawn with
probability proportional to their estimated sensitivity and weighted 1 / (n p), against
one fitted on a uniform sample of the same size; each is scored by its log-loss on all
the new rows over the log-loss of the model fitted on all of them (1.0 is optimal).
Mean and worst over several seeds.
"""

import time

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from harness import compare, print_header
from tamblewick.core.coreset import CoresetKMeans, CoresetLG
from tamblewick.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified

N_REFERENCE = 100_000
N_FEATURES = 50
SEEDS = range(3)


def unified_estimator(X, y):
    coreset = CoresetLG(enable_estimation=True)
    coreset.compute_sensitivities(X, y)
    return SensitivityEstimatorUnified.from_coreset(coreset)


def lightweight_estimator(X, algorithm):
    coreset = CoresetKMeans(algorithm=algorithm, enable_estimation=True)
    coreset.compute_sensitivities(X)
    return SensitivityEstimatorLightweight.from_coreset(coreset)


def numpy_unified(X, y, d):
    out = np.empty(len(X), dtype=X.dtype)
    ones = np.ones((len(X), 1), dtype=X.dtype)
    for label, entry in d.items():
        rows = y == label
        u = np.hstack([X[rows], ones[rows]]) @ entry["D_inv"].astype(X.dtype)
        out[rows] = 32 * (2 / entry["w_sum"] + np.einsum("ij,ij->i", u, u)) * entry["w_sum"]
    return out


def numpy_lightweight(X, est):
    diff = X - est.mu.astype(X.dtype)
    share = 0.5 / est.w_sum
    if est.per_feature:
        return share + (0.5 * diff ** 2 / (np.asarray(est.di_sum) + 1e-20)).sum(axis=1)
    return share + 0.5 * np.einsum("ij,ij->i", diff, diff) / (est.di_sum + 1e-20)


def _report(name, n, row, reference):
    scale = float(np.max(np.abs(reference)))
    print(f"{'':<40} rows/s engine {n / row['engine_s']:12,.0f}  numpy "
          f"{n / row['numpy_s']:12,.0f}  max|diff|/max|s| {row['max_abs_diff'] / scale:.1e}",
          flush=True)


def speed(quick):
    n = 100_000 if quick else 1_000_000
    print_header(f"estimate on {n} x {N_FEATURES} float32 rows: engine vs numpy")
    rng = np.random.default_rng(0)
    ref = rng.normal(size=(N_REFERENCE, N_FEATURES)).astype(np.float32)
    X = rng.normal(size=(n, N_FEATURES)).astype(np.float32)
    rows = []
    for n_classes in (2, 5):
        est = unified_estimator(ref, rng.integers(0, n_classes, N_REFERENCE))
        y = rng.integers(0, n_classes, n)
        row = compare(f"unified, {n_classes} classes", lambda: est.estimate(X, y),
                      lambda: numpy_unified(X, y, est.d))
        _report(row["case"], n, row, numpy_unified(X, y, est.d))
        rows.append(row)
    for algorithm in ("lightweight", "lightweight_per_feature"):
        est = lightweight_estimator(ref, algorithm)
        row = compare(algorithm, lambda: est.estimate(X), lambda: numpy_lightweight(X, est))
        _report(row["case"], n, row, numpy_lightweight(X, est))
        rows.append(row)
    return rows


def logistic_set(rng, n, beta, n_far):
    """A logistic set with two groups of far rows labelled against the trend."""
    x = rng.normal(size=(n, len(beta)))
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-(x @ beta)))).astype(int)
    for group, shift in enumerate((12.0, -15.0)):
        idx = rng.choice(n, n_far, replace=False)
        x[idx] = rng.normal(size=(n_far, len(beta))) * 0.5
        x[idx, group] += shift
        y[idx] = (x[idx] @ beta < 0).astype(int)
    return x.astype(np.float32), y


def _fit(x, y, w=None):
    return LogisticRegression(C=1.0, max_iter=2000).fit(x, y, sample_weight=w)


def quality(quick):
    n = 100_000 if quick else 1_000_000
    d = 20
    m = n // 100
    print_header(f"logistic regression on 1% of {n} new rows: estimated-sensitivity "
                 "samples vs uniform samples")
    rng = np.random.default_rng(12345)
    beta = rng.normal(size=d)
    ref_x, ref_y = logistic_set(rng, N_REFERENCE, beta, N_REFERENCE // 2500)
    x, y = logistic_set(rng, n, beta, n // 2500)
    start = time.perf_counter()
    optimum = log_loss(y, _fit(x, y).predict_proba(x))
    print(f"full-data log-loss {optimum:.5f} (fitted in {time.perf_counter() - start:.1f}s); "
          f"ratios over it, mean / worst of {len(SEEDS)} seeds")
    estimates = {
        "unified": unified_estimator(ref_x, ref_y).estimate(x, y),
        "lightweight": lightweight_estimator(ref_x, "lightweight").estimate(x),
    }
    rows = []
    uniform = []
    for seed in SEEDS:
        idx = np.random.default_rng(seed).choice(n, m, replace=False)
        uniform.append(log_loss(y, _fit(x[idx], y[idx]).predict_proba(x)) / optimum)
    for name, s in estimates.items():
        p = np.asarray(s, dtype=np.float64)
        p /= p.sum()
        ratios = []
        for seed in SEEDS:
            idx = np.random.default_rng(seed).choice(n, m, p=p)
            model = _fit(x[idx], y[idx], 1 / (m * p[idx]))
            ratios.append(log_loss(y, model.predict_proba(x)) / optimum)
        row = {"estimator": name, "size": m, "sampled_mean": np.mean(ratios),
               "sampled_worst": np.max(ratios), "uniform_mean": np.mean(uniform),
               "uniform_worst": np.max(uniform)}
        print(f"  {name:<12} m={m}  sampled {row['sampled_mean']:.4f} / "
              f"{row['sampled_worst']:.4f}   uniform {row['uniform_mean']:.4f} / "
              f"{row['uniform_worst']:.4f}", flush=True)
        rows.append(row)
    return rows


def run(quick: bool = False):
    return speed(quick) + quality(quick)
