"""The SVD family, the lightweight k-means build and the thread scaling of the engine's
kernels, as ratios measured in one run:

- float32 against float64 for each SVD-family sensitivity at one thread (the data handed
  over in the working type, so that no conversion is timed);
- the lightweight k-means build at one thread in passes over X: its time divided by the
  time of one plain pass (NumPy's row norms of X, which read every value once);
- 1 against 4 threads for each kernel family, through the public coreset classes, with
  the thread limits set by threadpoolctl (the engine's own limit included), interleaved.
"""

from __future__ import annotations

import time

import numpy as np
from threadpoolctl import threadpool_limits

from tamblewick.core.coreset import (
    CoresetDTC,
    CoresetDTR,
    CoresetGMM,
    CoresetKMeans,
    CoresetLG,
    CoresetPCA,
    CoresetReg,
    CoresetSVD,
)
from tamblewick.core.coreset.linreg_sampler import sensitivity_dm
from tamblewick.core.coreset.svd_sampler import (
    sensitivity_svd,
    sensitivity_svd_super,
    sensitivity_woodruff,
)


def _best(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def _interleaved(first, second, repeat: int):
    """Best times of two callables, run alternately so that load changes hit both."""
    a = b = float("inf")
    for _ in range(repeat):
        a = min(a, _best(first, 1))
        b = min(b, _best(second, 1))
    return a, b


def _seeded(fn, *args, **kwargs):
    def run():
        np.random.seed(0)
        return fn(*args, **kwargs)
    return run


def float_types(n: int, d: int, repeat: int) -> None:
    print(f"-- float32 against float64, {n} x {d}, weighted, one thread "
          "(ratio = float64 time / float32 time; target at least 1.4)")
    rng = np.random.default_rng(0)
    x64 = rng.normal(size=(n, d))
    x32 = x64.astype(np.float32)
    w = rng.uniform(0.5, 2.0, size=n)
    y = x64 @ rng.normal(size=d) + rng.normal(size=n)
    cases = {
        "svd (leverage)": lambda x, t: sensitivity_svd(x, w, dtype=t),
        "super (column shares)": lambda x, t: sensitivity_svd_super(x, w, dtype=t),
        "woodruff (sketched leverage)": lambda x, t: _seeded(
            sensitivity_woodruff, x, w, dtype=t)(),
        "dm (linear regression)": lambda x, t: sensitivity_dm(x, y, w, dtype=t),
    }
    with threadpool_limits(limits=1):
        for name, fn in cases.items():
            t64, t32 = _interleaved(lambda: fn(x64, "float64"), lambda: fn(x32, "float32"),
                                    repeat)
            print(f"{name:<30} float64 {t64:8.3f}s  float32 {t32:8.3f}s  "
                  f"ratio {t64 / t32:5.2f}", flush=True)


def kmeans_passes(n: int, d: int, repeat: int) -> None:
    print(f"-- lightweight k-means build, {n} x {d}, one thread, in passes over X "
          "(time / one NumPy row-norm pass; target at most 4)")
    rng = np.random.default_rng(1)
    for dtype in (np.float32, np.float64):
        x = rng.normal(size=(n, d)).astype(dtype)
        size = max(100, n // 1000)
        with threadpool_limits(limits=1):
            plain, build = _interleaved(
                lambda: np.einsum("ij,ij->i", x, x),
                lambda: CoresetKMeans(algorithm="lightweight", random_state=0).build(
                    x, coreset_size=size),
                repeat)
            sens = _best(lambda: CoresetKMeans(algorithm="lightweight").sensitivity(x), repeat)
        print(f"{np.dtype(dtype).name:<8} plain pass {plain:7.4f}s  build {build:7.4f}s "
              f"= {build / plain:4.2f} passes  (sensitivities alone {sens / plain:4.2f})",
              flush=True)


def _family_cases(n: int):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(n, 20)).astype(np.float32)
    labels = (x[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(int)
    target = x[:, 0] * 3 + np.sin(2 * x[:, 1]) + 0.1 * rng.normal(size=n)
    small = n // 4

    def build(make, y=None, rows=n):
        return lambda: make().build(x[:rows], None if y is None else y[:rows],
                                    coreset_size=max(100, rows // 100))

    return {
        "linalg: CoresetSVD svd": build(lambda: CoresetSVD(random_state=0)),
        "linalg: CoresetPCA svd": build(lambda: CoresetPCA(random_state=0)),
        "svd: CoresetSVD super": build(lambda: CoresetSVD(algorithm="super", random_state=0)),
        "svd: CoresetSVD woodruff": build(
            lambda: CoresetSVD(algorithm="woodruff", random_state=0)),
        "svd: CoresetReg dm": build(lambda: CoresetReg(random_state=0), target),
        "kmeans: lightweight": build(
            lambda: CoresetKMeans(algorithm="lightweight", random_state=0)),
        "kmeans: practical (k=8)": build(
            lambda: CoresetKMeans(algorithm="practical", k=8, random_state=0), rows=small),
        "logit: CoresetLG": build(lambda: CoresetLG(random_state=0), labels),
        "mixtures: CoresetGMM": build(lambda: CoresetGMM(random_state=0)),
        "dtc: CoresetDTC": build(lambda: CoresetDTC(random_state=0), labels),
        "dtr: CoresetDTR dtr_method_4": build(
            lambda: CoresetDTR(algorithm="dtr_method_4", random_state=0), target, rows=small),
    }


def thread_scaling(n: int, repeat: int) -> None:
    print(f"-- 1 against 4 threads, {n} x 20 float32 (a quarter of the rows where marked by "
          "the case); ratio = 1-thread time / 4-thread time, below 1 means slower with threads")
    for name, fn in _family_cases(n).items():
        def at(limit):
            def run():
                with threadpool_limits(limits=limit):
                    fn()
            return run
        at(1)()  # warm-up: imports and first allocations
        one, four = _interleaved(at(1), at(4), repeat)
        print(f"{name:<32} 1 thread {one:7.3f}s  4 threads {four:7.3f}s  "
              f"ratio {one / four:5.2f}", flush=True)


def run(quick: bool = False) -> None:
    if quick:
        float_types(10**5, 20, 2)
        kmeans_passes(10**5, 20, 3)
        thread_scaling(2 * 10**4, 1)
    else:
        float_types(10**6, 50, 3)
        kmeans_passes(10**6, 50, 5)
        thread_scaling(4 * 10**5, 3)
