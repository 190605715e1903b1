"""Leaf estimation of a tree service (reading, encoding and estimating every stored row
of every leaf) at 1 and 4 jobs: the service's own, encoding in the engine inside the
executor's tasks, against the former way (one-hot through a pandas frame and get_dummies
on the caller's thread, only the estimate on the executor), run interleaved in one
process on one tree; rows per second and ratios, with where the time of one pass goes."""

from __future__ import annotations

import contextlib
import os
import time

import numpy as np
from threadpoolctl import threadpool_limits

from bench_estimation import N_NUMERIC, built_service, frame
from harness import print_header
from tamblewick.common import get_parallel_executor
from tamblewick.data.autoprep import preprocess_data_ohe
from tamblewick.services.coreset_tree import _estimation
from tamblewick.services.coreset_tree._base import calc_blas_limits
from tamblewick.services.coreset_tree._resampling import _leaf_sample, _positions_in, _take_rows

JOBS = (1, 4)
REPEAT = 3


def _pandas_matrix(X, *, ohe_used_categories, te_used_categories, missing_values,
                   removed_columns, dtype):
    """The encoding as it was: a frame, get_dummies, then the matrix."""
    return preprocess_data_ohe(
        X, ohe_used_categories=ohe_used_categories, te_used_categories=te_used_categories,
        missing_values=missing_values, removed_columns=removed_columns,
        categories_as_str=False, copy=False).astype(dtype).to_numpy()


def _pandas_path(service, coreset, pp, ohe_encoded, te_encoded, n_jobs):
    """The leaf estimation as it was, for trees whose leaves are read whole: rows looked
    up in each leaf's stored rows, encoded through pandas on the caller's thread, and
    estimated on the executor under the BLAS limit of `n_jobs` set around the call."""
    tree = service.trees[0]
    nodes = list(tree.tree[0]) + ([tree.buffer_node] if tree.buffer_node is not None else [])
    dtype = tree.coreset_params["dtype"]
    removed = list(pp["missing_values"].get("removed_features", []))
    tasks, executor = get_parallel_executor(n_jobs=n_jobs)
    limits = calc_blas_limits(n_jobs=n_jobs)
    sens, ys = [], []
    with threadpool_limits(limits=None if limits == os.cpu_count() else limits,
                           user_api="blas"):
        for node in nodes:
            idxs = (np.asarray(node.build_indexes) if node is tree.buffer_node
                    else _leaf_sample(node))
            stored = tree._get_by_nodes(nodes=[node])
            wanted = idxs[np.isin(idxs, np.asarray(stored.ind))]
            rows = _positions_in(wanted, stored.ind)
            X, y = _take_rows(stored.X, rows), np.asarray(stored.y)[rows]
            X = _pandas_matrix(X, ohe_used_categories=ohe_encoded,
                               te_used_categories=te_encoded,
                               missing_values=pp["missing_values"]["features"],
                               removed_columns=removed, dtype=dtype)
            ys.append(y)
            if executor is None:
                sens.append(coreset.sensitivity(X, y, estimate=True))
            else:
                tasks.append(executor.submit(coreset.sensitivity, X, y, estimate=True))
        if executor is not None:
            sens = [task.result() for task in tasks]
    return np.concatenate(sens), np.concatenate(ys)


def _estimate(service, parts, n_jobs, pandas):
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        start = time.perf_counter()
        if pandas:
            result = _pandas_path(service, *parts, n_jobs)
        else:
            result = service._estimate_leaf_sensitivities(0, *parts, n_jobs)
        return time.perf_counter() - start, result


def _breakdown(service, parts, n_rows):
    """One serial pass split into its steps: reading the leaves, encoding them both
    ways, and the estimate alone."""
    coreset, pp, ohe_encoded, te_encoded = parts
    tree = service.trees[0]
    nodes = list(tree.tree[0]) + ([tree.buffer_node] if tree.buffer_node is not None else [])
    keywords = dict(ohe_used_categories=ohe_encoded, te_used_categories=te_encoded,
                    missing_values=pp["missing_values"]["features"],
                    removed_columns=list(pp["missing_values"].get("removed_features", [])),
                    dtype=tree.coreset_params["dtype"])
    start = time.perf_counter()
    data = [tree._get_by_nodes(nodes=[node]) for node in nodes]
    read_s = time.perf_counter() - start
    start = time.perf_counter()
    for d in data:
        _pandas_matrix(d.X, **keywords)
    pandas_s = time.perf_counter() - start
    start = time.perf_counter()
    encoded = [_estimation.preprocess_data_ohe_matrix(d.X, **keywords) for d in data]
    engine_s = time.perf_counter() - start
    start = time.perf_counter()
    for X, d in zip(encoded, data):
        coreset.sensitivity(X, np.asarray(d.y), estimate=True)
    estimate_s = time.perf_counter() - start
    for name, seconds in (("read the leaves", read_s), ("encode, pandas", pandas_s),
                          ("encode, engine", engine_s), ("estimate alone", estimate_s)):
        print(f"  {name:<22} {seconds:8.3f}s {n_rows / seconds:14,.0f} rows/s")


def _measure(service, parts) -> None:
    best, results = {}, {}
    # Interleaved, so that a change in the machine's load hits both ways alike.
    for _ in range(REPEAT):
        for n_jobs in JOBS:
            for pandas in (True, False):
                seconds, result = _estimate(service, parts, n_jobs, pandas)
                key = (n_jobs, pandas)
                best[key] = min(best.get(key, np.inf), seconds)
                results[key] = result
    first = results[(1, False)]
    n_rows = len(first[0])
    same = all(np.array_equal(r[0], first[0]) and np.array_equal(r[1], first[1])
               for r in results.values())
    print(f"{n_rows} rows estimated; every way gives the same sensitivities and targets: "
          f"{same}")
    for n_jobs in JOBS:
        before, after = best[(n_jobs, True)], best[(n_jobs, False)]
        print(f"n_jobs={n_jobs}: pandas {before:7.3f}s {n_rows / before:12,.0f} rows/s"
              f" | engine {after:7.3f}s {n_rows / after:12,.0f} rows/s"
              f" | x{before / after:5.2f}")
    print(f"4 jobs, engine against 4 jobs, pandas: x{best[(4, True)] / best[(4, False)]:.2f} "
          f"(target 5); 4 jobs against 1, engine: x{best[(1, False)] / best[(4, False)]:.2f}, "
          f"pandas: x{best[(1, True)] / best[(4, True)]:.2f}")
    _breakdown(service, parts, n_rows)


def run(quick: bool = False) -> None:
    n = 100_000 if quick else 1_000_000
    chunk = n // 10
    data = frame(n, np.random.default_rng(0))
    print_header(f"leaf estimation: {n} rows, {N_NUMERIC} numbers and a colour, chunks of "
                 f"{chunk}, every row stored; load {os.getloadavg()[0]:.1f} on "
                 f"{os.cpu_count()} CPUs")
    with contextlib.ExitStack() as stack:
        # The build's own output is not the benchmark's.
        with contextlib.redirect_stdout(open(os.devnull, "w")):
            service = stack.enter_context(built_service(data, chunk))
            parts = service._get_coreset_for_estimation(0)
        _measure(service, parts)


if __name__ == "__main__":
    run()
