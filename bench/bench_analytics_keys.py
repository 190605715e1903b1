"""Rows per second of the analytics estimator's row keying: the engine's MD5 of each
float64 row's text against the interpreter loop (`str` of every value, "|" joined,
`hashlib.md5`), on distinct rows of integral floats as the estimator's integer cast
leaves them (negative, zero, beyond 10^16). Both must give the same keys.

At 10^7 rows the interpreter loop takes minutes; with --quick only 10^6 is run."""

import hashlib
import time

import numpy as np

from harness import best_time, print_header
from tamblewick.services.coreset_tree.analytics import arrange_probs

SIZES = [1_000_000, 10_000_000]


def distinct_rows(n: int, rng) -> np.ndarray:
    # Column 0 alone makes every row distinct; the others vary the texts' lengths.
    X = np.column_stack([
        np.arange(n) - n // 2,
        rng.integers(-5, 5, n) * 1e16,
        rng.integers(-2**40, 2**40, n),
        np.zeros(n),
    ]).astype(np.float64)
    return X


def hashlib_keys(X: np.ndarray) -> list:
    md5 = hashlib.md5
    return [md5("|".join([str(v) for v in row]).encode()).hexdigest() for row in X]


def run(quick: bool = False):
    rng = np.random.default_rng(0)
    print_header("analytics row keys: engine (all threads) vs hashlib loop",
                 ["rows", "engine rows/s", "hashlib rows/s", "speedup", "equal keys"])
    for n in SIZES[:1] if quick else SIZES:
        X = distinct_rows(n, rng)
        t_engine, keys = best_time(lambda X=X: arrange_probs(X), repeat=3)
        start = time.perf_counter()
        reference = hashlib_keys(X)
        t_loop = time.perf_counter() - start
        equal = keys[:, 0].tolist() == reference
        print(f"{n:>10}  {n / t_engine:14.0f}  {n / t_loop:14.0f}  "
              f"x{t_loop / t_engine:8.1f}  {equal}", flush=True)
        del keys, reference
