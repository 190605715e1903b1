"""The weights a model is fitted with on a coreset, on the synthetic cases where one scale
for every model broke the coreset's promise: the service's own `fit` against the same
model on as many uniform rows (unweighted), on the coreset's rows with the weights that
`get_coreset` returns ("sum n"), and on all training rows. Held-out figures, median and
worst of 5 seeds; the seed is the coreset parameters' `random_state`, the uniform draw's
and the model's.

Sets (python bench/bench_fit_weights.py [set ...]; all by default):

- rare01 / rare02: make_classification(100000, 10, n_informative=5, weights=[0.999] or
  [0.998], flip_y=0, random_state=3); the first 80,000 rows built by the DTC tree service
  (chunks of 10,000, coreset size 1,600), the last 20,000 held out; the default `fit()`
  (XGBClassifier): AUC, log-loss and the number of distinct predicted probabilities.
- lgC: make_classification(32000, 20, n_informative=8, weights=[0.9], random_state=1);
  24,000 rows built by the LG tree service (chunks of 3,000, coreset size 480), 8,000
  held out; fit(model=LogisticRegression(C=0.01)) and C=0.1: log-loss, AUC.
- twelve: twelve classes from 30% down to 0.2% (make_classification, 60,000 rows, 48,000
  built by the DTC service at 2%, chunks of 6,000), the default fit: log-loss and the
  calibration of the rarest class (mean predicted probability over its held-out share).
- count: a count target with a Pareto-like tail (37,000 rows, median 1, maximum about
  2,000, 99% of a constant predictor's error in the top 1% of rows), 29,600 built by the
  DTR service at 2% (chunks of 3,700), the default fit (XGBRegressor) and LGBMRegressor:
  MSE.
- regression: an ordinary target (Friedman #1 with noise, 40,000 rows, 32,000 built by
  the DTR service at 2%, chunks of 4,000), XGBRegressor and LGBMRegressor: RMSE.

Models are trained with two threads; the models on all rows are fitted once per set (no
seed changes them).
"""

from __future__ import annotations

import os
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd
from sklearn.datasets import make_classification, make_friedman1
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss, mean_squared_error, roc_auc_score

from harness import print_header
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG

SEEDS = (0, 1, 2, 3, 4)
THREADS = 2


def _frame(X, y):
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(X.shape[1])])
    frame["target"] = y
    return frame


def rare_class(share):
    X, y = make_classification(100_000, 10, n_informative=5, weights=[1 - share], flip_y=0,
                               random_state=3)
    return {"name": f"{share:.1%} class, DTC 1,600 of 80,000", "service": CoresetTreeServiceDTC,
            "task": "binary", "frame": _frame(X, y), "train": 80_000, "chunk": 10_000,
            "coreset_size": 1_600, "models": {"default": None}}


def user_c():
    X, y = make_classification(32_000, 20, n_informative=8, weights=[0.9], random_state=1)
    return {"name": "LG 480 of 24,000, the user's C", "service": CoresetTreeServiceLG,
            "task": "binary", "frame": _frame(X, y), "train": 24_000, "chunk": 3_000,
            "coreset_size": 480,
            "models": {"C=0.01": lambda seed: LogisticRegression(C=0.01, max_iter=1000),
                       "C=0.1": lambda seed: LogisticRegression(C=0.1, max_iter=1000)}}


TWELVE_SHARES = np.array([0.30, 0.20, 0.14, 0.10, 0.08, 0.06, 0.04, 0.03, 0.02, 0.015,
                          0.008, 0.002])


def twelve_classes():
    shares = TWELVE_SHARES / TWELVE_SHARES.sum()
    X, y = make_classification(60_000, 12, n_informative=8, n_classes=12,
                               n_clusters_per_class=1, weights=list(shares[:-1]), flip_y=0,
                               random_state=5)
    return {"name": "twelve classes (30% to 0.2%), DTC 2% of 48,000",
            "service": CoresetTreeServiceDTC, "task": "multiclass", "frame": _frame(X, y),
            "train": 48_000, "chunk": 6_000, "coreset_size": 960, "models": {"default": None}}


def count_target():
    rng = np.random.default_rng(11)
    n = 37_000
    X = rng.normal(size=(n, 6))
    # Counts of median about 1 whose rate has a Pareto tail that the features explain
    # in part: a few hundred rows hold most of a constant predictor's error.
    tail = (rng.pareto(1.1, n) + 1.0) * np.exp(0.8 * X[:, 0] + 0.4 * X[:, 1])
    rate = 0.6 * np.exp(0.5 * X[:, 2]) * np.where(tail > 8, tail, 1.0)
    y = rng.poisson(np.minimum(rate, 2_000)).astype(np.float64)
    return {"name": "count target with a Pareto-like tail, DTR 2% of 29,600",
            "service": CoresetTreeServiceDTR, "task": "regression", "frame": _frame(X, y),
            "train": 29_600, "chunk": 3_700, "coreset_size": 592,
            "models": {"default": None, "lgb": _lgb_regressor}}


def ordinary_regression():
    X, y = make_friedman1(40_000, n_features=10, noise=1.0, random_state=7)
    return {"name": "ordinary regression target (Friedman #1), DTR 2% of 32,000",
            "service": CoresetTreeServiceDTR, "task": "regression", "frame": _frame(X, y),
            "train": 32_000, "chunk": 4_000, "coreset_size": 640,
            "models": {"default": None, "lgb": _lgb_regressor}}


def _lgb_regressor(seed):
    from lightgbm import LGBMRegressor

    return LGBMRegressor(n_jobs=THREADS, verbose=-1, random_state=seed)


SETS = {"rare01": lambda: rare_class(0.001), "rare02": lambda: rare_class(0.002),
        "lgC": user_c, "twelve": twelve_classes, "count": count_target,
        "regression": ordinary_regression}


def _default_model(spec, seed):
    """The service's default model class with the bench's threads and seed."""
    service_cls = spec["service"]
    if service_cls is CoresetTreeServiceLG:
        return LogisticRegression(max_iter=1000)
    from xgboost import XGBClassifier, XGBRegressor

    cls = XGBRegressor if spec["task"] == "regression" else XGBClassifier
    return cls(tree_method="hist", n_jobs=THREADS, random_state=seed)


def _scores(spec, y, model, X):
    if spec["task"] == "regression":
        return {"mse": mean_squared_error(y, model.predict(X))}
    proba = np.clip(np.asarray(model.predict_proba(X), dtype=np.float64), 1e-7, 1 - 1e-7)
    proba = proba / proba.sum(axis=1, keepdims=True)
    labels = np.asarray(model.classes_) if hasattr(model, "classes_") else None
    out = {"logloss": log_loss(y, proba, labels=labels)}
    if spec["task"] == "binary":
        out["auc"] = roc_auc_score(y, proba[:, 1])
        out["distinct"] = len(np.unique(np.round(proba[:, 1], 9)))
    else:
        rarest = int(np.argmin(np.bincount(y)))
        column = list(labels).index(rarest) if labels is not None else rarest
        out["calibration"] = float(proba[:, column].mean() / np.mean(y == rarest))
    return out


# The models on all rows draw nothing at random with these parameters: one fit per set
# and model serves every seed.
_ALL_ROWS = {}


def _one_seed(spec, seed):
    frame = spec["frame"]
    train = frame.iloc[:spec["train"]].reset_index(drop=True)
    holdout = frame.iloc[spec["train"]:].reset_index(drop=True)
    X_all = train.drop(columns=["target"]).to_numpy(np.float64)
    y_all = train["target"].to_numpy()
    X_test = holdout.drop(columns=["target"])
    y_test = holdout["target"].to_numpy()
    is_clf = spec["task"] != "regression"
    if is_clf:
        y_all = y_all.astype(np.int64)
        y_test = y_test.astype(np.int64)
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            service = spec["service"](
                data_params={"target": {"name": "target"}}, chunk_size=spec["chunk"],
                optimized_for="training", coreset_params={"random_state": seed},
                data_tuning_params={"coreset_size": [spec["coreset_size"]]})
            service.build_from_df(train, verbose=0)
            coreset = service.get_coreset()
            ind = np.asarray(coreset["ind"])
            w = np.asarray(coreset["w"], dtype=np.float64)
            for name, make in spec["models"].items():
                if make is None:
                    # The service's own default model; threads and seed only.
                    params = {"n_jobs": THREADS, "random_state": seed}
                    service.fit(model_params=params)
                else:
                    service.fit(model=make(seed))
                rows[(name, "service fit")] = _scores(spec, y_test, service, X_test)
        finally:
            os.chdir(here)
    m = len(ind)
    uniform = np.random.default_rng(seed + 100).choice(len(train), m, replace=False)
    X_test = X_test.to_numpy(np.float64)
    for name, make in spec["models"].items():
        for label, picked, weights in (("sum n", ind, w), ("uniform", uniform, None),
                                       ("all rows", None, None)):
            if picked is None and (spec["name"], name) in _ALL_ROWS:
                rows[(name, label)] = _ALL_ROWS[(spec["name"], name)]
                continue
            model = _default_model(spec, seed) if make is None else make(seed)
            X, y = (X_all, y_all) if picked is None else (X_all[picked], y_all[picked])
            if is_clf and len(np.unique(y)) < len(np.unique(y_all)):
                rows[(name, label)] = None  # a class missing from the sample
                continue
            model.fit(X, y, sample_weight=weights)
            rows[(name, label)] = _scores(spec, y_test, model, X_test)
            if picked is None:
                _ALL_ROWS[(spec["name"], name)] = rows[(name, label)]
    rare = None
    if is_clf:
        rarest = int(np.argmin(np.bincount(y_all)))
        rare = (int(np.sum(y_all[ind] == rarest)), int(np.sum(y_all[uniform] == rarest)),
                float(w[y_all[ind] == rarest].mean() / w.mean()))
    return m, rare, rows


_WORSE_IS_LOWER = {"auc": True, "logloss": False, "mse": False, "distinct": True,
                   "calibration": None}


def run(names) -> None:
    for name in names:
        spec = SETS[name]()
        print_header(f"{spec['name']}; seeds {list(SEEDS)}: median and worst")
        per_seed = []
        for seed in SEEDS:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                m, rare, rows = _one_seed(spec, seed)
            per_seed.append(rows)
            if rare is not None:
                print(f"  seed {seed}: {m} rows; rarest class {rare[0]} rows (uniform "
                      f"{rare[1]}), mean weight {rare[2]:.3f} of the mean", flush=True)
        for key in per_seed[0]:
            runs = [rows[key] for rows in per_seed if rows[key] is not None]
            if not runs:
                print(f"  {key[0]:<8} {key[1]:<12} a class missing in every seed")
                continue
            parts = []
            for metric in runs[0]:
                values = np.array([r[metric] for r in runs], dtype=np.float64)
                lower = _WORSE_IS_LOWER[metric]
                if lower is None:  # calibration: worst is farthest from 1 in ratio
                    worst = values[np.argmax(np.abs(np.log(values)))]
                else:
                    worst = values.min() if lower else values.max()
                parts.append(f"{metric} {np.median(values):.4f} / {worst:.4f}")
            missing = f" ({len(per_seed) - len(runs)} seeds lack a class)" \
                if len(runs) < len(per_seed) else ""
            print(f"  {key[0]:<8} {key[1]:<12} " + "   ".join(parts) + missing, flush=True)


if __name__ == "__main__":
    run(sys.argv[1:] or list(SETS))
