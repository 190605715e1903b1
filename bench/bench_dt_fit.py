"""Decision-tree training with `enhancement`: a regression tree service over 2 * 10^5 rows
of 8 features (10^5 with --quick), fitted at enhancement 0 (plain), 1 (leaf refinement),
2 (resampling rounds) and 3 (both) with XGBoost and LightGBM. Each line gives the seconds
of the service's `fit` and the holdout mean squared error of its model, against the
booster's own `fit` on the same coreset rows and weights, a uniform sample of the same
size (weighted n / m) and all rows."""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np

from harness import print_header
from tamblewick.core.coreset.regtree_sampler import CoresetDTR
from tamblewick.services.common import CoresetParamsDTR, DataTuningParams
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._treemodel_mixin import (
    DTMixin,
    _refinement_rounds,
    _represented_instances,
)

N_FEATURES = 8
N_HOLDOUT = 50_000
N_ESTIMATORS = 100
CORESET_SIZE = 2_000
THREADS = 2


class TreeDTR(DTMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetDTR
    _coreset_params_cls = CoresetParamsDTR
    _data_tuning_params_cls = DataTuningParams


def _data(n, rng):
    X = rng.normal(size=(n, N_FEATURES))
    signal = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] ** 2 - X[:, 4]
    # A thin band of far-out rows with their own response, which a uniform sample rarely
    # holds.
    rows = rng.choice(n, n // 500, replace=False)
    X[rows, 5] += 6.0
    signal[rows] += 4.0
    return X, signal + rng.normal(scale=0.5, size=n)


def _models():
    from lightgbm import LGBMRegressor
    from xgboost import XGBRegressor

    return {
        "XGBoost": lambda: XGBRegressor(n_estimators=N_ESTIMATORS, max_depth=4,
                                        tree_method="hist", n_jobs=THREADS),
        "LightGBM": lambda: LGBMRegressor(n_estimators=N_ESTIMATORS, num_leaves=15,
                                          n_jobs=THREADS, verbose=-1),
    }


def _timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def run(quick: bool = False) -> None:
    n = 100_000 if quick else 200_000
    chunk = n // 20
    rng = np.random.default_rng(0)
    X, y = _data(n + N_HOLDOUT, rng)
    X, y, X_test, y_test = X[:n], y[:n], X[n:], y[n:]
    print_header(f"decision-tree fit with enhancement: {n} rows x {N_FEATURES}, chunks of "
                 f"{chunk}, coreset size {CORESET_SIZE}, {N_ESTIMATORS} estimators, "
                 f"holdout MSE on {N_HOLDOUT} rows")

    def mse(model):
        return float(np.mean((model.predict(X_test) - y_test) ** 2))

    with warnings.catch_warnings(), tempfile.TemporaryDirectory() as tmp:
        warnings.simplefilter("ignore")
        here = os.getcwd()
        os.chdir(tmp)
        try:
            service = TreeDTR(chunk_size=chunk,
                              data_tuning_params={"coreset_size": [CORESET_SIZE]})
            service.build(X, y, verbose=0)
            coreset = service.get_coreset(level=0)
            Xc, yc, wc = coreset["X"], coreset["y"], coreset["w"]
            m = len(coreset["ind"])
            uniform_rows = np.random.default_rng(1).choice(n, m, replace=False)
            tree = service.trees[0]
            represented = _represented_instances(tree)
            print(f"refinement: {_refinement_rounds(service, tree)} leading rounds refined "
                  f"(coreset size {tree.coreset_size} of {represented} instances represented "
                  f"at the top level)")
            for name, make in _models().items():
                print(f"{name}, coreset m={m}:")
                own, own_s = _timed(lambda: make().fit(Xc, yc, sample_weight=wc))
                print(f"  booster fit on the coreset rows  {own_s:7.2f}s  MSE {mse(own):.4f}")
                for enhancement in range(4):
                    model, fit_s = _timed(lambda: service.fit(
                        model=make(), enhancement=enhancement))
                    print(f"  service fit, enhancement {enhancement}    {fit_s:7.2f}s  "
                          f"MSE {mse(model):.4f}  x{fit_s / own_s:6.1f} the booster's time")
                uniform, uniform_s = _timed(lambda: make().fit(
                    X[uniform_rows], y[uniform_rows], sample_weight=np.full(m, n / m)))
                print(f"  uniform sample of {m}          {uniform_s:7.2f}s  "
                      f"MSE {mse(uniform):.4f}")
                full, full_s = _timed(lambda: make().fit(X, y))
                print(f"  all {n} rows               {full_s:7.2f}s  MSE {mse(full):.4f}")
        finally:
            os.chdir(here)
