"""Side-by-side timing: an engine kernel against a plain NumPy formulation of the same
computation, in one process, on the same inputs. Prints the ratio and the largest
difference of the results; absolute times are printed for context only."""

from __future__ import annotations

import contextlib
import os
import time
from typing import Callable, Sequence

import numpy as np


def best_time(fn: Callable[[], object], repeat: int = 3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def compare(
    name: str,
    engine: Callable[[], np.ndarray],
    reference: Callable[[], np.ndarray],
    *,
    repeat: int = 3,
) -> dict:
    t_engine, r_engine = best_time(engine, repeat)
    t_ref, r_ref = best_time(reference, repeat)
    diff = float(np.max(np.abs(np.asarray(r_engine, dtype=np.float64) -
                               np.asarray(r_ref, dtype=np.float64)))) if np.size(r_ref) else 0.0
    row = {"case": name, "engine_s": t_engine, "numpy_s": t_ref,
           "speedup": t_ref / t_engine if t_engine > 0 else float("inf"), "max_abs_diff": diff}
    print(f"{name:<40} engine {t_engine:9.4f}s  numpy {t_ref:9.4f}s  "
          f"speedup x{row['speedup']:6.2f}  max|diff| {diff:.2e}", flush=True)
    return row


def print_header(title: str, columns: Sequence[str] = ()) -> None:
    print(f"\n== {title} ==")
    if columns:
        print("  ".join(columns))


@contextlib.contextmanager
def environment(settings):
    """The process environment with `settings`, restored afterwards, and a configuration
    that reads it afresh."""
    from tamblewick.configuration import TamblewickConfiguration

    saved = {key: os.environ.get(key) for key in settings}
    os.environ.update(settings)
    TamblewickConfiguration.clear_instance()
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        TamblewickConfiguration.clear_instance()
