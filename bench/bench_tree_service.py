"""The classification tree service end to end: 10^6 rows of 20 features built from
frames of 10^5 rows into a tree with chunks of 10^5, its rows per second, then the
full-data log-loss of a logistic model fitted on the service's top-level coreset
against one fitted on a uniform sample of the same size (weighted n / m) and one
fitted on all rows, with the time of each training."""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from harness import print_header
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.services.common import CoresetParamsLG, DataTuningParamsClassification
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin

N_FEATURES = 20
FRAME_ROWS = 100_000
CORESET_SIZE = 2_000


class TreeLG(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
             CoresetTreeService):
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


def _data(n, rng):
    X = rng.normal(size=(n, N_FEATURES))
    beta = rng.normal(size=N_FEATURES)
    y = (X @ beta - 2.0 + rng.logistic(size=n) > 0).astype(int)
    # A few far-out rows labelled against the trend, which a uniform sample rarely sees.
    rows = rng.choice(n, n // 2000, replace=False)
    X[rows, 0] += 12.0
    y[rows] = 1 - y[rows]
    return X, y


def _sized_data(quick: bool):
    """The run's row count, its chunk size (a tenth of the rows) and its rows."""
    n = 100_000 if quick else 1_000_000
    return n, n // 10, *_data(n, np.random.default_rng(0))


def _frames(X, y):
    """The rows as frames of `FRAME_ROWS` rows, the target in the column "label"."""
    columns = [f"x{i}" for i in range(N_FEATURES)]
    for start in range(0, len(X), FRAME_ROWS):
        frame = pd.DataFrame(X[start:start + FRAME_ROWS], columns=columns)
        frame["label"] = y[start:start + FRAME_ROWS]
        yield frame


def _fit(X, y, w=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        model = LogisticRegression(max_iter=2000).fit(X, y, sample_weight=w)
        return model, time.perf_counter() - start


def run(quick: bool = False) -> None:
    n, chunk, X, y = _sized_data(quick)
    print_header(f"tree service: {n} rows x {N_FEATURES}, chunks of {chunk}, "
                 f"coreset size {CORESET_SIZE}")
    with tempfile.TemporaryDirectory() as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            service = TreeLG(data_params={"target": {"name": "label"}}, chunk_size=chunk,
                             data_tuning_params={"coreset_size": [CORESET_SIZE]})

            start = time.perf_counter()
            service.build_from_df(_frames(X, y), verbose=0)
            build_s = time.perf_counter() - start
            coreset = service.get_coreset()
            m = len(coreset["ind"])
            start = time.perf_counter()
            service.fit()
            coreset_fit_s = time.perf_counter() - start
            coreset_loss = log_loss(y, service.model.predict_proba(X), labels=[0, 1])
        finally:
            os.chdir(here)
    print(f"build {build_s:.2f}s  {n / build_s:,.0f} rows/s")
    full, full_s = _fit(X, y)
    full_loss = log_loss(y, full.predict_proba(X))
    rows = np.random.default_rng(1).choice(n, m, replace=False)
    uniform, uniform_s = _fit(X[rows], y[rows], np.full(m, n / m))
    uniform_loss = log_loss(y, uniform.predict_proba(X), labels=[0, 1])
    print(f"full-data log-loss (training time), m={m}:")
    print(f"  all rows         {full_loss:.5f}  ({full_s:.2f}s)")
    print(f"  service coreset  {coreset_loss:.5f}  ({coreset_fit_s:.2f}s, query and fit)"
          f"  ratio {coreset_loss / full_loss:.4f}")
    print(f"  uniform sample   {uniform_loss:.5f}  ({uniform_s:.2f}s)"
          f"  ratio {uniform_loss / full_loss:.4f}")
