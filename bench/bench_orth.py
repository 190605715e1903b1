"""orth (an orthonormal basis of the column space) and the leverage scores built on it:
the engine against NumPy's QR and SVD of the same matrix, on tall, thin matrices, both
sides on one thread and then both on all threads.

The bases differ by a rotation, so accuracy is measured by what the callers use: the
orthogonality of U, the part of A that U fails to span, and the leverage scores (squared
row norms of U) against those of NumPy's QR."""

import numpy as np
from threadpoolctl import threadpool_limits

from harness import best_time, print_header
from tamblewick.core._linalg import leverage_scores
from tamblewick.core.coreset.common import orth

SIZES = [(100_000, 50), (1_000_000, 50)]


def _accuracy(a, u, reference_leverage):
    ortho = float(np.max(np.abs(u.T @ u - np.eye(u.shape[1]))))
    residual = float(np.linalg.norm(a - u @ (u.T @ a)) / np.linalg.norm(a))
    leverage = float(np.max(np.abs(np.einsum("ij,ij->i", u, u) - reference_leverage)))
    return ortho, residual, leverage


def _row(name, t_engine, t_ref, acc):
    print(f"{name:<48} engine {t_engine:7.3f}s  numpy {t_ref:7.3f}s  "
          f"ratio x{t_ref / t_engine:6.1f}  |UtU-I| {acc[0]:.1e}  "
          f"residual {acc[1]:.1e}  |lev diff| {acc[2]:.1e}", flush=True)
    return {"case": name, "engine_s": t_engine, "numpy_s": t_ref, "speedup": t_ref / t_engine,
            "orthogonality": acc[0], "residual": acc[1], "leverage_diff": acc[2]}


def _numpy_leverage(q):
    return np.einsum("ij,ij->i", q, q)


def run(quick: bool = False):
    print_header("orth and leverage scores: engine vs numpy.linalg.qr / svd")
    rng = np.random.default_rng(0)
    rows = []
    for n, d in SIZES[:1] if quick else SIZES:
        a = rng.normal(size=(n, d)) * rng.uniform(0.1, 10.0, size=d)
        a32 = a.astype(np.float32)
        for label, threads, limit in (("1 thread", 1, 1), ("all threads", 0, None)):
            with threadpool_limits(limits=limit):
                t_qr, (q, _) = best_time(lambda: np.linalg.qr(a), 2)
                t_svd, _ = best_time(lambda: np.linalg.svd(a, full_matrices=False), 1)
            ref = _numpy_leverage(q)
            t, u = best_time(lambda: orth(a, n_threads=threads), 3)
            acc = _accuracy(a, u, ref)
            rows.append(_row(f"{n}x{d} f64 orth vs qr, {label}", t, t_qr, acc))
            rows.append(_row(f"{n}x{d} f64 orth vs svd, {label}", t, t_svd, acc))
            t, u = best_time(lambda: orth(a32, n_threads=threads), 3)
            rows.append(_row(f"{n}x{d} f32 orth vs f64 svd, {label}", t, t_svd,
                             _accuracy(a, u.astype(np.float64), ref)))
            t, u = best_time(lambda: orth(a, solver="cleaning", n_threads=threads), 2)
            rows.append(_row(f"{n}x{d} f64 orth cleaning vs svd, {label}", t, t_svd,
                             _accuracy(a, u, ref)))
            t, lev = best_time(lambda: leverage_scores(a, n_threads=threads), 3)
            diff = float(np.max(np.abs(lev - ref)))
            print(f"{f'{n}x{d} f64 leverage vs qr, {label}':<48} engine {t:7.3f}s  "
                  f"numpy {t_qr:7.3f}s  ratio x{t_qr / t:6.1f}  |lev diff| {diff:.1e}",
                  flush=True)
            rows.append({"case": f"{n}x{d} leverage, {label}", "engine_s": t,
                         "numpy_s": t_qr, "speedup": t_qr / t, "leverage_diff": diff})
    return rows
