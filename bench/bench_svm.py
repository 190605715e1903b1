"""SVM coreset kernels: the weighted soft-margin objective and its gradient against their
NumPy forms on 10^6 x 20 float64 rows (ratio and agreement), and the seconds of the
k-means SVM sensitivity on 10^5 rows."""

from __future__ import annotations

import time

import numpy as np

from bench_logit import outlier_set
from harness import compare, print_header
from tamblewick.core.coreset.svm_sampler import (
    evaluate_svms_per_s,
    gradient,
    sensitivity_svm_kmeans,
)


def numpy_objective(X, y, u, W, w, b, C):
    hinge = np.maximum(0, 1 - y * (X @ w + b))
    return u.sum() / W * 0.5 * np.linalg.norm(w) ** 2 + C * np.sum(u * hinge)


def numpy_gradient(X, y, u, W, w, b, C):
    inside = (y * (X @ w + b) < 1).astype(float)
    g_w = u.sum() / W * w + C * np.sum(u[:, None] * (inside[:, None] * -(y[:, None] * X)), axis=0)
    return np.append(g_w, np.sum(u * (y * (-C * inside))))


def run(quick: bool = False):
    n, d = (200_000 if quick else 1_000_000), 20
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    y = np.where(X @ rng.normal(size=d) + rng.normal(size=n) > 0, 1.0, -1.0)
    u = rng.uniform(0.5, 2.0, size=n)
    w, b, W, C = 0.1 * rng.normal(size=d), 0.2, u.sum(), 1.0
    print_header(f"SVM objective and gradient, {n} x {d} float64 (speedup = NumPy / engine)")
    rows = [
        compare("objective", lambda: evaluate_svms_per_s(X, y, u, W, w, b, C),
                lambda: numpy_objective(X, y, u, W, w, b, C)),
        compare("gradient", lambda: gradient(X, y, u, W, w, b, C),
                lambda: numpy_gradient(X, y, u, W, w, b, C)),
    ]
    value = numpy_objective(X, y, u, W, w, b, C)
    g = numpy_gradient(X, y, u, W, w, b, C)
    print(f"  relative difference: objective "
          f"{abs(evaluate_svms_per_s(X, y, u, W, w, b, C) - value) / value:.1e}, gradient "
          f"{np.max(np.abs(gradient(X, y, u, W, w, b, C) - g)) / np.max(np.abs(g)):.1e}")

    X, labels = outlier_set(np.random.default_rng(12345))
    print_header(f"sensitivity_svm_kmeans, {X.shape[0]} x {X.shape[1]}, two classes")
    for seed in range(2 if quick else 3):
        started = time.perf_counter()
        sensitivity_svm_kmeans(X, labels, random_state=np.random.default_rng(seed))
        seconds = time.perf_counter() - started
        print(f"  seed {seed}: {seconds:.2f} s", flush=True)
        rows.append({"case": "sensitivity_svm_kmeans", "seed": seed, "seconds": seconds})
    return rows
