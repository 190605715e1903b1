"""The kernels section of the user's path: float32 (the default working type) against
float64 in the unified sensitivity and in the sampler, and the unified sensitivity at 1
and 4 threads against a plain X.T @ X of the same rows through NumPy's BLAS at the same
thread count and dtype. Each ratio is measured side by side in one run, interleaved;
absolute times are printed for context only."""

from __future__ import annotations

import os

import numpy as np
from threadpoolctl import threadpool_limits

from harness import best_time, print_header
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.logit_sampler import sensitivity_unified

DTYPES = ("float32", "float64")
THREADS = (1, 4)


def _data(n: int, d: int):
    rng = np.random.default_rng(0)
    # Correlated columns, two classes. Well conditioned, so that float32 keeps every
    # direction float64 keeps and the printed difference shows precision alone.
    X = rng.standard_normal((n, d)) @ (np.eye(d) + 0.1 * rng.standard_normal((d, d)))
    y = (X[:, 0] + rng.standard_normal(n) > 0.5).astype(np.int64)
    w = rng.uniform(0.5, 2.0, n)
    return X, y, w


def _unified(X, y, w, dtype, threads):
    with threadpool_limits(threads):
        return sensitivity_unified(X, y, w, dtype=dtype)


def _xtx(X, threads):
    with threadpool_limits(threads):
        return X.T @ X


def unified(n: int, d: int, repeat: int) -> None:
    X, y, w = _data(n, d)
    rows = {dt: (X.astype(dt), w.astype(dt)) for dt in DTYPES}
    print_header(f"unified sensitivity, {n} x {d}, two classes "
                 f"(load {os.getloadavg()[0]:.1f})")
    times, xtx = {}, {}
    for threads in THREADS:
        # Interleaved: each repeat times every variant once, the best of each is kept.
        best = {}
        for _ in range(repeat):
            for dt in DTYPES:
                xs, ws = rows[dt]
                for key, fn in (("unified", lambda: _unified(xs, y, ws, dt, threads)),
                                ("xtx", lambda: _xtx(xs, threads))):
                    t, _ = best_time(fn, 1)
                    best[key, dt] = min(best.get((key, dt), np.inf), t)
        for dt in DTYPES:
            times[threads, dt] = best["unified", dt]
            xtx[threads, dt] = best["xtx", dt]
            print(f"  {threads} thread(s) {dt}: unified {best['unified', dt]:.3f}s, "
                  f"X.T @ X {best['xtx', dt]:.3f}s, unified / X.T @ X "
                  f"x{best['unified', dt] / best['xtx', dt]:.2f}", flush=True)
        print(f"  {threads} thread(s): float64 / float32 "
              f"x{best['unified', 'float64'] / best['unified', 'float32']:.2f}", flush=True)
    for dt in DTYPES:
        # BLAS splits X.T @ X of a tall matrix poorly across threads, so the fastest of
        # its thread counts is the fairer yardstick as well.
        fastest = min(xtx[t, dt] for t in THREADS)
        print(f"  {dt}: 1 thread / 4 threads x{times[1, dt] / times[4, dt]:.2f}, unified at "
              f"4 threads / fastest X.T @ X x{times[4, dt] / fastest:.2f}")
    s32 = sensitivity_unified(*rows["float32"][:1], y, rows["float32"][1], dtype="float32")
    s64 = sensitivity_unified(*rows["float64"][:1], y, rows["float64"][1], dtype="float64")
    print(f"  float32 against float64: largest relative difference "
          f"{np.max(np.abs(s32 - s64) / s64):.1e}")


def _coreset(s, w, labels, size):
    coreset = CoresetBase(coreset_size=size, random_state=0)
    coreset.sensitivities, coreset.w = s, w
    if labels is not None:
        coreset.is_classification = True
        coreset.classes_ = np.unique(labels)
        coreset.y_encoded = labels
    return coreset


def sampler(n: int, repeat: int) -> None:
    rng = np.random.default_rng(1)
    s = rng.pareto(2.0, n) + 1e-3
    w = rng.uniform(0.5, 2.0, n)
    labels = rng.integers(0, 3, n).astype(np.int64)
    size = max(100, n // 100)
    print_header(f"sampler, {n} rows, coreset of {size} (load {os.getloadavg()[0]:.1f})")
    for name, lab in (("one group", None), ("three classes", labels)):
        coresets = {dt: _coreset(s.astype(dt), w.astype(dt), lab, size) for dt in DTYPES}
        best = {}
        for _ in range(repeat):
            for dt in DTYPES:
                t, _ = best_time(lambda: coresets[dt].sample(random_state=0), 1)
                best[dt] = min(best.get(dt, np.inf), t)
        print(f"  {name}: float32 {best['float32'] * 1e3:.1f}ms, float64 "
              f"{best['float64'] * 1e3:.1f}ms, float64 / float32 "
              f"x{best['float64'] / best['float32']:.2f}", flush=True)


def run(quick: bool = False) -> None:
    n, d = (10 ** 5, 20) if quick else (10 ** 6, 50)
    repeat = 3 if quick else 5
    unified(n, d, repeat)
    sampler(n, repeat * 2)
