"""Service intake and the plain coreset service.

1. Rows per second through the frame road (`_build_from_df`) and the file road
   (`_build_from_file`) into the data manager's intake (checks, codes of the text
   columns, indices), against `pandas.read_csv(chunksize=...)` with `factorize` of the
   text columns: 10^6 rows of 20 numeric and 5 text columns in frames of 10^5.
2. The plain service's coreset quality: a logistic model fitted on a 1% coreset taken
   by the service (built from a frame), its log-loss on all rows divided by that of the
   model fitted on all rows (1.0 is the optimum), beside a uniform sample of the same
   size weighted n / m; mean and worst over several seeds.
"""

from __future__ import annotations

import os
import pathlib
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from bench_logit import imbalanced_set, outlier_set
from harness import print_header
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.services._service_foundation import CoresetServiceBase
from tamblewick.services.common import CoresetParamsLG
from tamblewick.services.coreset._base import CoresetService

N_NUMERIC, N_TEXT = 20, 5
FRAME_ROWS = 100_000
SEEDS = range(5)
SHARE = 0.01


class Drain(CoresetServiceBase):
    """Draws every record of a build and counts its rows: the intake alone."""

    _is_supervised = True

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        self.rows = sum(len(d.ind) for d in datasets)


class PlainLG(CoresetService):
    coreset_cls = CoresetLG
    coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression
    _is_supervised = True
    is_classification = True


def _frame(rng, n):
    frame = pd.DataFrame(rng.normal(size=(n, N_NUMERIC)),
                         columns=[f"x{i}" for i in range(N_NUMERIC)])
    words = np.array([f"w{i}" for i in range(50)])
    for j in range(N_TEXT):
        frame[f"t{j}"] = words[rng.integers(0, 50, n)]
    frame["label"] = rng.integers(0, 2, n)
    return frame


def _reference(frames):
    rows = 0
    for frame in frames:
        for j in range(N_TEXT):
            pd.factorize(frame[f"t{j}"])
        frame[[f"x{i}" for i in range(N_NUMERIC)]].to_numpy(dtype=np.float64)
        rows += len(frame)
    return rows


def _timed(fn, repeat: int = 2):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        rows = fn()
        best = min(best, time.perf_counter() - start)
    return rows / best


def intake(n_rows):
    print_header(f"intake: {n_rows} rows, {N_NUMERIC} numeric and {N_TEXT} text columns, "
                 f"frames of {FRAME_ROWS}")
    rng = np.random.default_rng(0)
    frames = [_frame(rng, min(FRAME_ROWS, n_rows - start))
              for start in range(0, n_rows, FRAME_ROWS)]
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        csv = pathlib.Path(tmp) / "rows.csv"
        pd.concat(frames, ignore_index=True).to_csv(csv, index=False)
        params = {"target": {"name": "label"}}

        # Services are made outside the timing: construction makes a cache directory
        # and a data manager, which does not grow with the data.
        services = [Drain(data_tuning_params={}, data_params=params) for _ in range(4)]

        def frame_road():
            service = services.pop()
            service._build_from_df(iter(frames))
            return service.rows

        def file_road():
            service = services.pop()
            service._build_from_file(str(csv), reader_kwargs={"chunksize": FRAME_ROWS})
            return service.rows

        results = {
            "frames: _build_from_df": _timed(frame_road),
            "frames: factorize only": _timed(lambda: _reference(frames)),
            "file: _build_from_file": _timed(file_road),
            "file: read_csv(chunksize) + factorize": _timed(
                lambda: _reference(pd.read_csv(csv, chunksize=FRAME_ROWS))),
        }
        os.chdir("/")
    for name, rate in results.items():
        print(f"{name:<40} {rate:12,.0f} rows/s")
    rates = list(results.values())
    print(f"ratio frame road / reference {rates[0] / rates[1]:.2f}; "
          f"file road / reference {rates[2] / rates[3]:.2f}")


def _fit(X, y, w=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return LogisticRegression(max_iter=2000).fit(X, y, sample_weight=w)


def quality():
    print_header(f"plain service: full-data log-loss ratio of a {SHARE:.0%} coreset "
                 f"(mean / worst of {len(SEEDS)} seeds)")
    for name, make in (("outliers", outlier_set), ("imbalanced", imbalanced_set)):
        X, y = make(np.random.default_rng(7))
        n = len(y)
        m = int(np.ceil(SHARE * n))
        optimum = log_loss(y, _fit(X, y).predict_proba(X))
        frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(X.shape[1])])
        frame["label"] = y
        coreset, uniform = [], []
        with tempfile.TemporaryDirectory() as tmp:
            os.chdir(tmp)
            for seed in SEEDS:
                service = PlainLG(data_params={"target": {"name": "label"}}, coreset_size=m)
                service.coreset_params = CoresetParamsLG()
                service.build_from_df(frame)
                model = service.fit()
                coreset.append(log_loss(y, model.predict_proba(X), labels=[0, 1]) / optimum)
                rng = np.random.default_rng(seed)
                rows = rng.choice(n, m, replace=False)
                if len(np.unique(y[rows])) < 2:
                    uniform.append(np.inf)
                    continue
                sample = _fit(X[rows], y[rows], np.full(m, n / m))
                uniform.append(log_loss(y, sample.predict_proba(X), labels=[0, 1]) / optimum)
            os.chdir("/")
        print(f"{name:<12} n={n} m={m}  all rows 1.000  coreset {np.mean(coreset):.3f} / "
              f"{np.max(coreset):.3f}  uniform {np.mean(uniform):.3f} / {np.max(uniform):.3f}")


def run(quick: bool = False) -> None:
    intake(100_000 if quick else 1_000_000)
    quality()
