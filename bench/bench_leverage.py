"""Leverage scores of a weighted matrix: the engine against NumPy's QR."""

import numpy as np

from harness import compare, print_header
from tamblewick.core._linalg import leverage_scores

SIZES = [(10_000, 50), (100_000, 50), (1_000_000, 50)]


def numpy_leverage(x, w):
    q, _ = np.linalg.qr(np.sqrt(w)[:, None] * x)
    return np.einsum("ij,ij->i", q, q)


def run(quick: bool = False):
    print_header("leverage scores (float64, weighted): engine vs numpy.linalg.qr")
    rng = np.random.default_rng(0)
    rows = []
    for n, d in SIZES[:2] if quick else SIZES:
        x = rng.normal(size=(n, d))
        w = rng.uniform(0.5, 2.0, size=n)
        rows.append(compare(f"{n} x {d}, 1 thread", lambda: leverage_scores(x, w),
                            lambda: numpy_leverage(x, w)))
        rows.append(compare(f"{n} x {d}, all threads",
                            lambda: leverage_scores(x, w, n_threads=0),
                            lambda: numpy_leverage(x, w)))
    return rows
