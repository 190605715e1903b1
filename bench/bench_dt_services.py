"""The decision-tree services on 10^6 rows (10 numeric features and one text column),
built from frames of 10^5 rows into trees with chunks of 10^5 and a coreset size of
5,000, for three seeds:

- classification with a 3% minority class: holdout accuracy, log-loss and minority
  recall;
- regression with a rare high-target region (about 2% of the rows): holdout MSE overall
  and in the rare region;

of XGBoost and LightGBM trained through the service on its top-level coreset at
enhancement 0, 1, 2 and 3, against the same booster and hyper-parameters on a uniform
sample of the same size (weighted n / m) and on all the rows, with each fit's seconds
(for the service: coreset query, encoding and training).

--quick: 2 * 10^5 rows, chunks of 2 * 10^4, one seed.
"""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, recall_score

from harness import print_header
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR

N_NUMERIC = 10
FRAME_ROWS = 100_000
CORESET_SIZE = 5_000
HOLDOUT = 200_000
COLOURS = np.array(["red", "green", "blue", "grey"])
HYPER = {"n_estimators": 100, "max_depth": 6, "learning_rate": 0.1}


def _frame(n, rng, task):
    X = rng.normal(size=(n, N_NUMERIC))
    colour = rng.choice(COLOURS, n, p=[0.4, 0.3, 0.2, 0.1])
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(N_NUMERIC)])
    frame["colour"] = colour
    if task == "classification":
        # The minority sits in a corner of two features, more often for one colour; a
        # few flipped labels keep it from being separable.
        score = X[:, 0] + 0.8 * X[:, 1] - 0.3 * X[:, 2] * X[:, 3] + 0.6 * (colour == "grey")
        y = (score + 0.35 * rng.normal(size=n) > 2.55).astype(int)
        flip = rng.random(n) < 0.002
        y[flip] = 1 - y[flip]
        frame["label"] = y
    else:
        rare = (X[:, 0] > 2.05)
        y = (np.sin(X[:, 1]) + 0.5 * X[:, 2] * X[:, 3] + 0.8 * (colour == "red")
             + rare * (8.0 + 3.0 * X[:, 4]) + 0.3 * rng.normal(size=n))
        frame["target"] = y
    return frame


def _encode(frame, columns):
    """The same one-hot encoding for every reference fit."""
    encoded = pd.get_dummies(frame.drop(columns=["label", "target"], errors="ignore"),
                             columns=["colour"], dtype=np.float64)
    return encoded.reindex(columns=columns, fill_value=0.0).to_numpy(np.float64)


def _boosters(task):
    from lightgbm import LGBMClassifier, LGBMRegressor
    from xgboost import XGBClassifier, XGBRegressor

    if task == "classification":
        return {"xgb": (XGBClassifier, {"tree_method": "hist", "n_jobs": 2}),
                "lgb": (LGBMClassifier, {"n_jobs": 2, "verbose": -1})}
    return {"xgb": (XGBRegressor, {"tree_method": "hist", "n_jobs": 2}),
            "lgb": (LGBMRegressor, {"n_jobs": 2, "verbose": -1})}


def _scores(task, holdout, predict, predict_proba):
    if task == "classification":
        y = holdout["label"].to_numpy()
        proba = np.asarray(predict_proba())[:, 1]
        label = (proba >= 0.5).astype(int)
        return {"acc": accuracy_score(y, label), "logloss": log_loss(y, proba, labels=[0, 1]),
                "recall1": recall_score(y, label)}
    y = holdout["target"].to_numpy()
    pred = np.asarray(predict())
    rare = holdout["x0"].to_numpy() > 2.05
    return {"mse": mean_squared_error(y, pred), "mse_rare": mean_squared_error(y[rare], pred[rare])}


def _reference_fit(cls, params, X, y, w):
    model = cls(**HYPER, **params)
    start = time.perf_counter()
    model.fit(X, y, sample_weight=w)
    return model, time.perf_counter() - start


def _one_seed(task, n, chunk, seed, results):
    rng = np.random.default_rng(seed)
    frames = [_frame(min(FRAME_ROWS, n - s), rng, task) for s in range(0, n, FRAME_ROWS)]
    holdout = _frame(HOLDOUT, rng, task)
    target = "label" if task == "classification" else "target"
    service_cls = CoresetTreeServiceDTC if task == "classification" else CoresetTreeServiceDTR
    keywords = {} if task == "classification" else {"optimized_for": "training"}
    holdout_X = holdout.drop(columns=[target])
    boosters = _boosters(task)

    with tempfile.TemporaryDirectory() as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            service = service_cls(data_params={"target": {"name": target}}, chunk_size=chunk,
                                  data_tuning_params={"coreset_size": [CORESET_SIZE]},
                                  chunk_sample_ratio=0.1, **keywords)
            start = time.perf_counter()
            service.build_from_df(iter(frames), verbose=0)
            build_s = time.perf_counter() - start
            m = len(service.get_coreset()["ind"])
            for name, (cls, params) in boosters.items():
                for enhancement in (0, 1, 2, 3):
                    start = time.perf_counter()
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        service.fit(model=cls(**HYPER, **params), enhancement=enhancement)
                    seconds = time.perf_counter() - start
                    scores = _scores(task, holdout, lambda: service.predict(holdout_X),
                                     lambda: service.predict_proba(holdout_X))
                    results.append((name, f"coreset e={enhancement}", scores, seconds))
        finally:
            os.chdir(here)

    full = pd.concat(frames, ignore_index=True)
    columns = list(pd.get_dummies(full.drop(columns=[target]), columns=["colour"]).columns)
    X_all, y_all = _encode(full, columns), full[target].to_numpy()
    X_holdout = _encode(holdout, columns)
    rows = np.random.default_rng(seed + 100).choice(n, m, replace=False)
    for name, (cls, params) in boosters.items():
        for label, X, y, w in (("uniform", X_all[rows], y_all[rows], np.full(m, n / m)),
                               ("all data", X_all, y_all, None)):
            model, seconds = _reference_fit(cls, params, X, y, w)
            scores = _scores(task, holdout, lambda: model.predict(X_holdout),
                             lambda: model.predict_proba(X_holdout))
            results.append((name, label, scores, seconds))
    return build_s, m


def _report(task, per_seed):
    keys = ["acc", "logloss", "recall1"] if task == "classification" else ["mse", "mse_rare"]
    table = {}
    for results in per_seed:
        for name, label, scores, seconds in results:
            table.setdefault((name, label), []).append([scores[k] for k in keys] + [seconds])
    print("  ".join([f"{'model':<5}", f"{'trained on':<14}"] + [f"{k:>15}" for k in keys]
                    + [f"{'fit s':>12}"]))
    for (name, label), values in table.items():
        values = np.asarray(values)
        mean, std = values.mean(axis=0), values.std(axis=0)
        cells = [f"{mu:8.4f}±{sd:6.4f}" for mu, sd in zip(mean, std)]
        print("  ".join([f"{name:<5}", f"{label:<14}"] + cells[:-1]
                        + [f"{mean[-1]:7.2f}±{std[-1]:4.2f}"]), flush=True)


def run(quick: bool = False) -> None:
    n = 200_000 if quick else 1_000_000
    chunk = 20_000 if quick else 100_000
    seeds = (0,) if quick else (0, 1, 2)
    for task in ("classification", "regression"):
        print_header(f"decision-tree {task} service: {n} rows, chunks of {chunk}, "
                     f"coreset size {CORESET_SIZE}, seeds {list(seeds)}, holdout {HOLDOUT}; "
                     "mean ± std over the seeds")
        per_seed = []
        for seed in seeds:
            results = []
            build_s, m = _one_seed(task, n, chunk, seed, results)
            print(f"  seed {seed}: build {build_s:.2f}s, top-level coreset m={m}", flush=True)
            per_seed.append(results)
        _report(task, per_seed)
