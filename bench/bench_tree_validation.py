"""Validation on a tree service: a tree of 10^6 rows of 20 features in ten chunks whose
leaves keep a fifth of their rows for validation. The seconds of `cross_validate` (five
folds over the leaves) and of `grid_search` over four settings of C, against
scikit-learn's `cross_val_score` and `GridSearchCV` run on the same coreset rows and
folds (the service's tuning data). Then the hold-out score (log-loss on the last two
leaves' kept rows) of a model trained on the coreset of the first eight leaves, against
one trained on a uniform sample of the same size of those eight chunks (weighted n / m)
and one trained on all their rows."""

from __future__ import annotations

import os
import tempfile
import time
import warnings

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss
from sklearn.model_selection import GridSearchCV, cross_val_score

from harness import print_header
from tamblewick.core.coreset.logit_sampler import CoresetLG
from tamblewick.services.common import CoresetParamsLG, DataTuningParamsClassification
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceSupervisedMixin
from tamblewick.services.coreset_tree._classification import CoresetTreeServiceClassifierMixin

N_FEATURES = 20
CORESET_SIZE = 2_000
RATIO = 0.2
GRID = {"C": [0.01, 0.1, 1.0, 10.0]}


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


def _timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def _loss(model, X, y):
    return log_loss(y, model.predict_proba(X), labels=[0, 1])


def run(quick: bool = False) -> None:
    n = 100_000 if quick else 1_000_000
    chunk = n // 10
    rng = np.random.default_rng(0)
    X, y = _data(n, rng)
    print_header(f"tree validation: {n} rows x {N_FEATURES}, ten chunks of {chunk}, coreset "
                 f"size {CORESET_SIZE}, {RATIO:.0%} of every chunk kept for validation")
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        here = os.getcwd()
        os.chdir(tmp)
        try:
            service = TreeLG(chunk_size=chunk, chunk_sample_ratio=RATIO,
                             data_tuning_params={"coreset_size": [CORESET_SIZE]})
            seconds, _ = _timed(lambda: service.build(X, y, verbose=0))
            print(f"build                                {seconds:9.3f}s")
            leaf = service.get_max_level()
            model = LogisticRegression(max_iter=1000)

            t_cv, scores = _timed(lambda: service.cross_validate(
                level=leaf, model=model, preprocessing_stage="user"))
            tuning = service.get_hyperparameter_tuning_data(level=leaf)
            fit_weights = {"sample_weight": tuning["w"]}
            t_sk, sk_scores = _timed(lambda: cross_val_score(
                model, tuning["X"], tuning["y"], cv=tuning["splitter"], params=fit_weights))
            print(f"cross_validate, 5 folds              {t_cv:9.3f}s  mean accuracy "
                  f"{np.mean(scores):.4f}")
            print(f"sklearn cross_val_score, same rows   {t_sk:9.3f}s  mean accuracy "
                  f"{np.mean(sk_scores):.4f}  (x{t_cv / t_sk:.2f})")

            for jobs in (1, 2):
                t_grid, (best, _, frame) = _timed(lambda: service.grid_search(
                    GRID, level=leaf, model=model, preprocessing_stage="user", refit=False,
                    n_jobs=jobs))
                print(f"grid_search, 4 settings, n_jobs={jobs}    {t_grid:9.3f}s  best {best}  "
                      f"best mean {frame['mean_score'].max():.4f}")
            search = GridSearchCV(model, GRID, cv=tuning["splitter"], refit=False, n_jobs=1)
            t_gs, _ = _timed(lambda: search.fit(tuning["X"], tuning["y"], **fit_weights))
            print(f"sklearn GridSearchCV, same rows      {t_gs:9.3f}s  best "
                  f"{search.best_params_}  best mean {search.best_score_:.4f}")

            # The hold-out fold: is the coreset's score that of the data it stands for?
            tree = service.trees[0]
            held = np.concatenate([tree.tree[0][j].random_sample_indexes for j in (8, 9)])
            t_ho, (_, coreset_model) = _timed(lambda: service.holdout_validate(
                level=leaf, model=model, preprocessing_stage="user", return_model=True))
            size = sum(len(tree.tree[0][j].indexes) for j in range(8))
            train = np.arange(8 * chunk)
            uniform = rng.choice(train, size, replace=False)
            uniform_model = LogisticRegression(max_iter=1000).fit(
                X[uniform], y[uniform], sample_weight=np.full(size, len(train) / size))
            t_all, full_model = _timed(lambda: LogisticRegression(max_iter=1000).fit(
                X[train], y[train]))
            print(f"hold-out log-loss on kept rows of leaves 8-9 ({len(held)} rows), "
                  f"training size {size}:")
            print(f"  coreset   {_loss(coreset_model, X[held], y[held]):.5f}  "
                  f"({t_ho:.3f}s with scoring)")
            print(f"  uniform   {_loss(uniform_model, X[held], y[held]):.5f}")
            print(f"  all rows  {_loss(full_model, X[held], y[held]):.5f}  ({t_all:.3f}s, "
                  f"{len(train)} rows)")
        finally:
            os.chdir(here)
            service._cleanup()
