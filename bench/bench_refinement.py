"""Leaf refinement of boosted models: XGBoost and LightGBM trained on a 1% uniform sample,
plain and refined through the callbacks on a 10% sample, against a model trained on all
rows (holdout loss); the seconds of a refined boosting round against a plain one; and the
per-leaf sums against a NumPy loop over leaves on the same leaf ids."""

import time
import warnings

import numpy as np

from harness import compare, print_header
from tamblewick.core.training.refinement._common import leaf_sums

N_ROWS = 1_000_000
N_HOLDOUT = 200_000
N_ESTIMATORS = 100
N_REFINED = 9  # what training refines for a 1% coreset: max(10 - 1, 1)
THREADS = 3


def make_data(n, task, rng):
    X = rng.normal(size=(n, 8))
    signal = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * X[:, 3] ** 2 - X[:, 4]
    if task == "regression":
        return X, signal + rng.normal(scale=0.5, size=n)
    return X, (rng.uniform(size=n) < 1 / (1 + np.exp(-2 * signal))).astype(np.int64)


def holdout_loss(task, y, prediction):
    if task == "regression":
        return float(np.mean((y - prediction) ** 2))
    p = np.clip(prediction, 1e-12, 1 - 1e-12)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def numpy_leaf_sums(leaf_ids, columns, n_leaves):
    """Each leaf compares every row, as the plain formulation does."""
    out = np.zeros((n_leaves, columns.shape[1] + 1))
    for leaf in range(n_leaves):
        rows = np.where(leaf_ids == leaf)[0]
        if rows.size:
            cols = columns[rows]
            cols = cols[np.isfinite(cols).all(axis=1)]
            out[leaf, :-1] = cols.sum(axis=0)
            out[leaf, -1] = rows.size
    return out


def helper_leaf_sums(leaf_ids, columns, n_leaves):
    totals = leaf_sums(leaf_ids, columns, n_leaves)
    return np.column_stack([totals.sums, totals.rows])


class XGBoostCase:
    name = "XGBoost"

    def __init__(self, task):
        import xgboost

        from tamblewick.core.training.refinement.xgb import RefinementCallbackXGB

        self.xgb, self.callback_cls, self.task = xgboost, RefinementCallbackXGB, task

    def model(self, n_estimators):
        cls = self.xgb.XGBRegressor if self.task == "regression" else self.xgb.XGBClassifier
        return cls(n_estimators=n_estimators, max_depth=6, learning_rate=0.1,
                   tree_method="hist", n_jobs=THREADS)

    def fit(self, X, y, n_estimators=N_ESTIMATORS, refine_on=None, steps=N_REFINED):
        model = self.model(n_estimators)
        if refine_on is not None:
            dmatrix = self.xgb.DMatrix(refine_on[0], label=refine_on[1], nthread=THREADS)
            callback = self.callback_cls(dmatrix, model.get_params(), steps,
                                         self.task != "regression")
            model.set_params(callbacks=[callback])
        return model.fit(X, y)


class LightGBMCase:
    name = "LightGBM"

    def __init__(self, task):
        import lightgbm

        from tamblewick.core.training.refinement.lgb import RefinementCallbackLGB

        self.lgb, self.callback_cls, self.task = lightgbm, RefinementCallbackLGB, task

    def fit(self, X, y, n_estimators=N_ESTIMATORS, refine_on=None, steps=N_REFINED):
        cls = self.lgb.LGBMRegressor if self.task == "regression" else self.lgb.LGBMClassifier
        model = cls(n_estimators=n_estimators, num_leaves=63, learning_rate=0.1,
                    n_jobs=THREADS, verbose=-1)
        callbacks = []
        if refine_on is not None:
            callbacks.append(self.callback_cls(refine_on[0], refine_on[1],
                                               n_refinement_steps=steps,
                                               is_classification=self.task != "regression"))
        return model.fit(X, y, callbacks=callbacks)


def predict(model, task, X):
    return model.predict(X) if task == "regression" else model.predict_proba(X)[:, 1]


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run_models(n_rows, quick):
    rows = []
    rng = np.random.default_rng(0)
    for task in ("regression", "binary"):
        X, y = make_data(n_rows + N_HOLDOUT // (5 if quick else 1), task, rng)
        X_hold, y_hold = X[n_rows:], y[n_rows:]
        X, y = X[:n_rows], y[:n_rows]
        order = rng.permutation(n_rows)
        small, ref = order[: n_rows // 100], order[n_rows // 100 : n_rows // 100 + n_rows // 10]
        for case_cls in (XGBoostCase, LightGBMCase):
            try:
                case = case_cls(task)
            except ImportError as exc:
                print(f"{case_cls.name}: skipped ({exc})")
                continue
            losses = {}
            for label, fit in [
                ("1% sample", lambda: case.fit(X[small], y[small])),
                ("1% sample, refined on 10%",
                 lambda: case.fit(X[small], y[small], refine_on=(X[ref], y[ref]))),
                ("all rows", lambda: case.fit(X, y)),
            ]:
                seconds, model = timed(fit)
                losses[label] = holdout_loss(task, y_hold, predict(model, task, X_hold))
                print(f"{case.name:<9} {task:<10} {label:<27} holdout loss "
                      f"{losses[label]:.5f}  fit {seconds:7.2f}s", flush=True)
            # Seconds per round: every round refined against plain rounds, same sample.
            n_rounds = N_REFINED
            plain, _ = timed(lambda: case.fit(X[small], y[small], n_estimators=n_rounds))
            refined, _ = timed(lambda: case.fit(X[small], y[small], n_estimators=n_rounds,
                                                refine_on=(X[ref], y[ref]), steps="all"))
            print(f"{case.name:<9} {task:<10} round seconds: refined {refined / n_rounds:.4f}s"
                  f"  plain {plain / n_rounds:.4f}s  ratio x{refined / plain:.1f}", flush=True)
            rows.append({"library": case.name, "task": task, **losses,
                         "refined_round_s": refined / n_rounds, "plain_round_s": plain / n_rounds})
    return rows


def run(quick: bool = False):
    # XGBoost names the estimator keys that the booster does not use, every round.
    warnings.filterwarnings("ignore", message="(?s).*are not used")
    n_rows = N_ROWS // 10 if quick else N_ROWS
    print_header(f"boosted-model refinement, {n_rows} training rows")
    rows = run_models(n_rows, quick)

    print_header("per-leaf sums: engine group sums vs a NumPy loop over leaves")
    rng = np.random.default_rng(1)
    n = n_rows // 10  # the refinement sample
    for n_leaves in (64, 256):
        leaf_ids = rng.integers(0, n_leaves, size=n)
        columns = rng.normal(size=(n, 2))
        columns[rng.uniform(size=n) < 0.01, 0] = np.nan
        rows.append(compare(
            f"{n} rows, {n_leaves} leaves",
            lambda: helper_leaf_sums(leaf_ids, columns, n_leaves),
            lambda: numpy_leaf_sums(leaf_ids, columns, n_leaves),
        ))
    return rows
