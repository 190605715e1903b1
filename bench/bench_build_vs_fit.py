"""Build against the full fit: what a coreset costs next to the model it stands in for.

For logistic regression (CoresetTreeServiceLG and LogisticRegression), linear regression
(CoresetTreeServiceLR and LinearRegression) and k-means (CoresetServiceKMeans with a
coreset of 1% of the rows, and KMeans with 8 centres) on 10^6 x 50 rows (10^5 with
--quick), one thread everywhere (the engine's cap and the BLAS pool), CPU seconds of one
run, side by side:

- build: the service's build from arrays, with its default coreset size and chunks;
- fit on the coreset: the service's `fit` (the same model class on the weighted rows);
- full fit: the same model, default parameters, on all rows;
- ratio: (build + fit on the coreset) / full fit (at most 0.5 is the aim);
- loss: the coreset model's loss on all rows over the full model's (1.0 is the optimum):
  log loss for LG, squared error for LR, the k-means cost.

Each service first builds once on 2,000 rows, so that the figures hold the work that grows
with the data and not the first imports of a process. For k-means, the four functions
with the most own CPU in its build are printed below its line (profiled, so that build's
figure carries the profiler's overhead): its build is not a leverage computation.

First, the leverage kernel of the SVD family (the engine's one call for the scores of
every row) against X^T X in NumPy on one chunk of 20,000 x 51, float64 and float32.
"""

from __future__ import annotations

import cProfile
import pstats
import tempfile
import time
import warnings

import numpy as np
from sklearn.cluster import KMeans
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import log_loss
from threadpoolctl import threadpool_limits

from bench_kmeans import K, cost, mixture
from tamblewick import _bridge
from tamblewick.services.coreset.algs import CoresetServiceKMeans
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

N_FEATURES = 50


def _cpu(fn):
    started = time.process_time()
    out = fn()
    return time.process_time() - started, out


def _lr_data(rng, n):
    X = rng.normal(size=(n, N_FEATURES))
    y = X @ rng.normal(size=N_FEATURES) + rng.normal(size=n)
    return X, y


def _lg_data(rng, n):
    X = rng.normal(size=(n, N_FEATURES))
    logits = X @ rng.normal(scale=0.5, size=N_FEATURES)
    y = (rng.random(n) < 1 / (1 + np.exp(-logits))).astype(np.int64)
    return X, y


def _tree_case(service_cls, model_cls, X, y, loss, tmp):
    def service():
        return service_cls(optimized_for="training", working_directory=tmp, cache_dir=tmp,
                           coreset_params={"random_state": 7})

    service().build(X[:2000], y[:2000], verbose=0)
    service = service()
    build, _ = _cpu(lambda: service.build(X, y, verbose=0))
    fit, model = _cpu(lambda: service.fit())
    full, reference = _cpu(lambda: model_cls().fit(X, y))
    size = len(service.get_coreset()["ind"])
    return build, fit, full, size, loss(model, X, y) / loss(reference, X, y)


def _kmeans_case(X, tmp):
    def service(size):
        # The plain service has no default size: 1% of the rows.
        return CoresetServiceKMeans(working_directory=tmp, cache_dir=tmp,
                                    coreset_size=size // 100,
                                    coreset_params={"random_state": 7})

    service(2000).build(X[:2000])
    service = service(len(X))
    profile = cProfile.Profile()
    profile.enable()
    build, _ = _cpu(lambda: service.build(X))
    profile.disable()
    fit, model = _cpu(lambda: service.fit(n_clusters=K, random_state=0))
    full, reference = _cpu(lambda: KMeans(n_clusters=K, random_state=0).fit(X))
    size = len(service.get_coreset()[0])
    quality = cost(X, model.cluster_centers_) / cost(X, reference.cluster_centers_)
    return (build, fit, full, size, quality), _shares(profile)


def _shares(profile):
    """The four functions of the k-means build with the most own CPU, from a profile."""
    stats = pstats.Stats(profile).stats
    own = [(f"{name} ({filename.rsplit('/', 1)[-1]})" if not name.startswith("<") else name,
            seconds) for (filename, _, name), (_, _, seconds, _, _) in stats.items()]
    return sorted(own, key=lambda kv: -kv[1])[:4]


def _lg_loss(model, X, y):
    return log_loss(y, model.predict_proba(X))


def _lr_loss(model, X, y):
    return float(np.mean((model.predict(X) - y) ** 2))


def _cpu_per_call(fn, repeat=50):
    fn()
    started = time.process_time()
    for _ in range(repeat):
        fn()
    return (time.process_time() - started) / repeat


def _kernel_rows(rng):
    """The leverage kernel against X^T X on one chunk, per call, CPU ms."""
    from tamblewick import _engine

    chunk = rng.normal(size=(20_000, N_FEATURES + 1))
    rows = []
    print("\n== leverage kernel against X^T X, 20000 x 51, one thread, CPU ms per call ==")
    for dtype in (np.float64, np.float32):
        x = np.ascontiguousarray(chunk, dtype=dtype)
        gram = _cpu_per_call(lambda: x.T @ x)
        kernel = _cpu_per_call(lambda: _engine.linalg.orth_row_norms(
            x, None, None, -1, False, n_threads=1))
        print(f"{np.dtype(dtype).name:<8} X^T X {gram * 1e3:7.2f}  leverage {kernel * 1e3:7.2f}"
              f"  ratio {kernel / gram:5.2f}", flush=True)
        rows.append({"case": f"kernel {np.dtype(dtype).name}", "gram_s": gram,
                     "kernel_s": kernel, "ratio": kernel / gram})
    return rows


def run(quick: bool = False):
    n = 100_000 if quick else 1_000_000
    rng = np.random.default_rng(0)
    _bridge.set_max_threads(1)
    try:
        with threadpool_limits(1):
            rows = _kernel_rows(rng)
    finally:
        _bridge.set_max_threads(0)
    print(f"\n== build against the full fit, {n} x {N_FEATURES}, one thread, CPU s ==")
    print(f"{'family':<8}{'coreset':>9}{'build':>9}{'fit cs':>9}{'full fit':>10}"
          f"{'ratio':>8}{'loss':>8}")
    _bridge.set_max_threads(1)
    try:
        with threadpool_limits(1), warnings.catch_warnings(), \
                tempfile.TemporaryDirectory() as tmp:
            warnings.simplefilter("ignore")
            cases = [
                ("LG", lambda: _tree_case(CoresetTreeServiceLG, LogisticRegression,
                                          *_lg_data(rng, n), _lg_loss, tmp)),
                ("LR", lambda: _tree_case(CoresetTreeServiceLR, LinearRegression,
                                          *_lr_data(rng, n), _lr_loss, tmp)),
                ("k-means", lambda: _kmeans_case(mixture(rng, n, N_FEATURES, far=False), tmp)),
            ]
            for family, case in cases:
                out = case()
                shares = None
                if family == "k-means":
                    out, shares = out
                build, fit, full, size, quality = out
                ratio = (build + fit) / full
                print(f"{family:<8}{size:>9}{build:9.2f}{fit:9.2f}{full:10.2f}{ratio:8.2f}"
                      f"{quality:8.3f}", flush=True)
                if shares:
                    print(f"{'':<8}within the build: " + ", ".join(
                        f"{name} {sec:.2f}" for name, sec in shares), flush=True)
                rows.append({"family": family, "coreset": size, "build_s": build,
                             "fit_s": fit, "full_s": full, "ratio": ratio, "loss": quality})
    finally:
        _bridge.set_max_threads(0)
    return rows


if __name__ == "__main__":
    import sys

    run(quick="--quick" in sys.argv)
