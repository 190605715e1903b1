"""The speed targets in one run: each kernel's time beside its baseline measured in the same
process on the same data (NumPy's X.T @ X, one pass X @ v, scikit-learn's
`kmeans_plusplus`, a plain PyTables loop), at 1 and 4 threads, with the ratio and the
ratio it should stay within. Sizes: --quick runs 2 x 10^5 rows, otherwise 10^6 (d = 50)."""

from __future__ import annotations

import pathlib
import tempfile

import numpy as np
from threadpoolctl import threadpool_limits

from harness import best_time
from tamblewick import _bridge, _engine
from tamblewick.common import ThreadPoolManager

D = 50
CORESET_SIZE = 10_000
THREADS = (1, 4)


def report(item: str, case: str, threads: int, t: float, baseline: str, t_base: float,
           target: float | None, unit: str = "x") -> dict:
    ratio = t / t_base if t_base > 0 else float("inf")
    verdict = "" if target is None else ("  met" if ratio <= target else
                                        f"  MISSED by x{ratio / target:.2f}")
    goal = "" if target is None else f" (target <= {target:g}{unit})"
    print(f"[{item}] {case:<38} {threads} thr  {t:8.4f}s  {baseline} {t_base:8.4f}s  "
          f"ratio {ratio:6.2f}{goal}{verdict}", flush=True)
    return {"item": item, "case": case, "threads": threads, "s": t, "baseline_s": t_base,
            "ratio": ratio, "target": target}


def thread_policy() -> list:
    print(f"\n== 1. thread policy: usable cores {_bridge.usable_cores()}, engine threads "
          f"{_bridge.max_threads()} ==")
    seen = []
    manager = ThreadPoolManager(max_workers=4)
    try:
        for _ in range(4):
            manager.add_to_queue(lambda a, b: seen.append(_bridge.thread_limit()),
                                 lambda a, b: True, 0, None, None)
        manager.wait_all()
    finally:
        ThreadPoolManager(max_workers=_bridge.usable_cores())
    share = max(1, _bridge.max_threads() // 4)
    print(f"[1] engine threads of a task on 4 workers: {sorted(set(seen))} "
          f"(at most {share}: {'met' if max(seen) <= share else 'MISSED'})")
    return [{"item": "1", "pool_task_threads": max(seen), "share": share}]


def unified(X, y) -> list:
    from tamblewick.core.coreset.logit_sampler import sensitivity_unified

    print("\n== 2. unified sensitivity (CoresetLG, CoresetDTC, CoresetDTR) against X.T @ X ==")
    rows = []
    for threads in THREADS:
        with threadpool_limits(threads):
            t_gram, _ = best_time(lambda: X.T @ X)
            t, _ = best_time(lambda: sensitivity_unified(X, y))
        rows.append(report("2", "sensitivity_unified", threads, t, "XtX", t_gram,
                           3.0 if threads == 4 else None))
    return rows


def seeding(X) -> list:
    from sklearn.cluster import kmeans_plusplus

    from tamblewick.core.sklearn_extra import kmeans_plusplus_w

    print("\n== 3. k-means++ seeding against scikit-learn's kmeans_plusplus ==")
    rows = []
    for threads in THREADS:
        with threadpool_limits(threads):
            for k in (8, 100):
                repeat = 1 if k > 10 else 3
                t_ref, _ = best_time(lambda: kmeans_plusplus(X, k, random_state=0), repeat)
                t, _ = best_time(lambda: kmeans_plusplus_w(X, k, random_state=0), repeat)
                rows.append(report("3", f"kmeans_plusplus_w k={k}", threads, t, "sklearn", t_ref,
                                   1.0))
    return rows


def sampler(X, rng) -> list:
    from tamblewick.core.coreset.kmeans_sampler import CoresetKMeans

    n = X.shape[0]
    print("\n== 4. sampler and a lightweight CoresetKMeans build, in passes X @ v ==")
    s = rng.random(n)
    w = np.ones(n)
    v = rng.random(X.shape[1])
    eps, big = float(np.finfo(float).eps), float(np.finfo(float).max)
    no_groups = np.empty(0, dtype=np.int64)
    rows = []
    for threads in THREADS:
        with threadpool_limits(threads):
            t_pass, _ = best_time(lambda: X @ v)
            t, _ = best_time(lambda: _engine.sampling.sample_coreset(
                1, s, w, no_groups, np.array([CORESET_SIZE]), np.array([0]), False, True, eps,
                big))
            rows.append(report("4", "sample_coreset", threads, t, "pass", t_pass, 2.0, " passes"))
            t, _ = best_time(lambda: CoresetKMeans().build(X, coreset_size=CORESET_SIZE))
            rows.append(report("4", "CoresetKMeans lightweight build", threads, t, "pass", t_pass,
                               4.0, " passes"))
    return rows


def svd_family(X, rng) -> list:
    from tamblewick.core.coreset.linreg_sampler import CoresetReg
    from tamblewick.core.coreset.svd_sampler import CoresetSVD

    print("\n== 5. SVD family against X.T @ X; float32 against float64 ==")
    y = X[:, 0] + 0.1 * rng.standard_normal(X.shape[0])
    X32 = X.astype(np.float32)
    rows = []
    for threads in THREADS:
        with threadpool_limits(threads):
            t_gram, _ = best_time(lambda: X.T @ X)
            for name, make, ty in (("CoresetReg", CoresetReg, y), ("CoresetSVD", CoresetSVD, None)):
                t64, _ = best_time(lambda: make(dtype="float64").compute_sensitivities(X, ty))
                t32, _ = best_time(lambda: make(dtype="float32").compute_sensitivities(X32, ty))
                rows.append(report("5", f"{name} float64", threads, t64, "XtX", t_gram,
                                   2.0 if threads == 4 else None))
                rows.append(report("5", f"{name} float32 / float64", threads, t32, "f64", t64,
                                   1 / 1.5))
    return rows


def data_manager(quick: bool) -> list:
    import bench_chunk_layer as layer
    import bench_hdf5 as hdf5

    print("\n== 6. HDF5 data manager against plain PyTables ==")
    rng = np.random.default_rng(3)
    rows = []
    n_rows = 100_000 if quick else 400_000
    whole = layer.make_data(n_rows, rng)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp)
        t_plain, _ = best_time(lambda: layer.plain_loop(path, [whole], True), 2)
        for n_jobs in (1, 2, 4):
            t, _ = best_time(lambda: layer.through_layer(path, [whole], n_jobs, True), 2)
            # Speed relative to the plain loop: at least 0.7 at one job, above 1 with more.
            rows.append(report("6", f"chunk layer with writes, n_jobs {n_jobs}", n_jobs, t,
                               "plain", t_plain, 1 / 0.7 if n_jobs == 1 else 1.0))
    n_rows = 100_000 if quick else 1_000_000
    nodes = hdf5.make_nodes(n_rows, False, rng)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp)
        dm = hdf5.write_manager(path, nodes, False)
        hdf5.write_pytables(path, nodes, False)
        del nodes
        wanted = rng.permutation(n_rows)[: n_rows // 100]
        t_plain, _ = best_time(lambda: hdf5.plain_by_index(path, wanted, False))
        t, _ = best_time(lambda: dm.get_by_index(wanted))
        rows.append(report("6", "get_by_index 1% random", 1, t, "plain", t_plain, 1 / 0.8))
        starts = range(0, n_rows, hdf5.NODE_ROWS)
        t_plain, _ = best_time(lambda: [hdf5.plain_by_index(
            path, np.arange(s, s + hdf5.NODE_ROWS), False) for s in starts], 1)
        t, _ = best_time(lambda: list(dm.read_data(hdf5.NODE_ROWS)), 1)
        rows.append(report("6", "read_data chunks of 10^4", 1, t, "plain", t_plain, 1 / 0.5))
    return rows


def run(quick: bool = False) -> list:
    n = 200_000 if quick else 1_000_000
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, D))
    y = rng.integers(0, 2, n)
    print(f"\n== speed targets: {n} x {D} float64, coreset size {CORESET_SIZE} ==")
    rows = thread_policy()
    rows += unified(X, y)
    rows += sampler(X, rng)
    rows += seeding(X)
    rows += svd_family(X, rng)
    rows += data_manager(quick)
    return rows
