"""What a decision-tree classification build costs against LightGBM on all rows, on tables
with text columns.

CPU seconds of one thread (time.process_time, the engine and BLAS held to one thread).
Every build is CoresetTreeServiceDTC with its defaults, a seeded coreset and the number of
rows announced (`n_instances`), so the chunks are a tenth of the rows. Cases:

- the many-valued sweep: 10^5 rows (2 x 10^4 with --quick), six numeric columns and two
  text columns of 10 and 100 values, plus one of V values, V = 0, 300, 1,000 and 3,000:
  the CPU of one build (one run), its ratio to the V = 0
  build, the default coreset size and the rows of the top-level coreset;
- the mixed table: 10^5 and 10^6 rows (2 x 10^4 and 10^5 with --quick), six numeric
  columns with 5% missing cells, text columns of 10, 100 and 1,000 values, a target of a
  logistic model of numbers and values (40% class 1): the build, the service's fit on the
  top-level coreset (LightGBM as the service's model class, one thread), their
  sum against LightGBM with its defaults on all rows, the top-level coreset's share of
  the rows, and its holdout AUC and log-loss against LightGBM on a uniform sample of as
  many rows (unweighted): on the one-hot columns that the service's model is fitted on
  (the like-for-like comparison), and with LightGBM's own categories; medians over 3
  coreset seeds, each with its own uniform draw, and the per-seed differences.

Text values are drawn with Zipf-like frequencies (the k-th value about 1 / k^0.8 of the
rows), as codes, shop names and places are; LightGBM gets them as pandas categories.
"""

from __future__ import annotations

import os
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.metrics import log_loss, roc_auc_score

from harness import print_header

N_NUMERIC = 6
SWEEP_VALUES = (0, 300, 1_000, 3_000)
HOLDOUT = 50_000
SEEDS = (0, 1, 2)


def _text_column(rng, n, n_values):
    p = 1.0 / np.arange(1, n_values + 1) ** 0.8
    codes = rng.choice(n_values, size=n, p=p / p.sum())
    effect = rng.normal(0, 1, n_values)
    names = np.array([f"v{k}" for k in range(n_values)], dtype=object)
    return names[codes], effect[codes]


def table(n, text_values, seed=0, missing=0.0):
    """n rows: N_NUMERIC numeric columns (`missing` of their cells NaN), one text column per
    entry of `text_values`, and a 0/1 target."""
    rng = np.random.default_rng(seed)
    numbers = rng.normal(size=(n, N_NUMERIC))
    logit = numbers @ rng.normal(0, 0.7, N_NUMERIC) - 1.0
    frame = pd.DataFrame(numbers, columns=[f"x{j}" for j in range(N_NUMERIC)])
    for j, n_values in enumerate(text_values):
        values, effect = _text_column(rng, n, n_values)
        frame[f"t{j}"] = values
        logit = logit + 0.6 * effect
    if missing:
        cells = rng.random(numbers.shape) < missing
        frame[[f"x{j}" for j in range(N_NUMERIC)]] = np.where(cells, np.nan, numbers)
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(np.int64)
    return frame, y


def _one_thread():
    from threadpoolctl import threadpool_limits

    from tamblewick import _bridge

    _bridge.set_max_threads(1)
    return threadpool_limits(1)


def _service(n, seed=0):
    from lightgbm import LGBMClassifier

    from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC

    # The rows announced, as a user building from a frame of known length does: the
    # chunks are then a tenth of them, and the tree has leaves and fathers.
    return CoresetTreeServiceDTC(optimized_for="training", model_cls=LGBMClassifier,
                                 n_instances=n, coreset_params={"random_state": seed})


def _build(frame, y, seed=0):
    service = _service(len(frame), seed)
    started = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service.build_from_df(frame, pd.Series(y, name="target"), verbose=0)
    return service, time.process_time() - started


def _sizes(service, n):
    tree = service.trees[0]
    coreset = service.get_coreset()
    return tree.coreset_size, len(coreset["ind"]), len(coreset["ind"]) / n


def sweep(quick=False):
    n = 20_000 if quick else 100_000
    print_header(f"many-valued sweep: {n:,} rows, {N_NUMERIC} numeric columns, text columns "
                 "of 10, 100 and V values; CPU of one build on one thread",
                 ["V", "build CPU s", "x V=0", "coreset size", "top-level rows", "share"])
    base = None
    for n_values in SWEEP_VALUES:
        frame, y = table(n, (10, 100) + ((n_values,) if n_values else ()), seed=1)
        service, cpu = _build(frame, y)
        base = cpu if base is None else base
        size, rows, share = _sizes(service, n)
        print(f"{n_values:>6}  {cpu:10.2f}  {cpu / base:6.2f}  {size!s:>12}  {rows:>12}  "
              f"{share:6.1%}", flush=True)


def _lightgbm():
    from lightgbm import LGBMClassifier

    return LGBMClassifier(n_jobs=1, verbose=-1, random_state=0)


def _as_categories(frame, reference):
    out = frame.copy()
    for name in frame.columns:
        if not pd.api.types.is_numeric_dtype(frame[name]):
            out[name] = pd.Categorical(frame[name], categories=reference[name].cat.categories)
    return out


def _one_hot(frame):
    """The rows of a frame whose text columns are categories, as the service's model sees
    them: numbers as they are, each text column one indicator column per category."""
    import scipy.sparse as sp

    blocks = []
    for name in frame.columns:
        column = frame[name]
        if isinstance(column.dtype, pd.CategoricalDtype):
            codes = column.cat.codes.to_numpy()
            rows = np.flatnonzero(codes >= 0)
            blocks.append(sp.csr_matrix((np.ones(len(rows)), (rows, codes[rows])),
                                        shape=(len(frame), len(column.cat.categories))))
        else:
            blocks.append(sp.csr_matrix(column.to_numpy(np.float64)[:, None]))
    return sp.hstack(blocks, format="csr")


def mixed(quick=False):
    sizes = (20_000, 100_000) if quick else (100_000, 1_000_000)
    print_header("mixed table: 6 numeric columns (5% missing), text columns of 10, 100 and "
                 "1,000 values; CPU on one thread; AUC / log-loss on a holdout; medians of 3 "
                 "seeded coresets, each against LightGBM on as many uniform rows")
    for n in sizes:
        frame, y = table(n + HOLDOUT, (10, 100, 1_000), seed=2, missing=0.05)
        train, y_train = frame.iloc[:n].reset_index(drop=True), y[:n]
        test, y_test = frame.iloc[n:].reset_index(drop=True), y[n:]
        categories = train.copy()
        for name in train.columns:
            if not pd.api.types.is_numeric_dtype(train[name]):
                categories[name] = train[name].astype("category")
        test_categories = _as_categories(test, categories)

        started = time.process_time()
        full = _lightgbm().fit(categories, y_train)
        full_cpu = time.process_time() - started
        full_proba = full.predict_proba(test_categories)[:, 1]

        # Three seeded coresets (CPU and scores: their medians), each against uniform
        # rows, unweighted, for LightGBM on the one-hot columns that the coreset's model
        # is fitted on and with LightGBM's own categories.
        test_one_hot = _one_hot(test_categories)
        runs = []
        for seed in SEEDS:
            service, build_cpu = _build(train, y_train, seed)
            size, rows, share = _sizes(service, n)
            started = time.process_time()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                service.fit(n_jobs=1, verbose=-1, random_state=0)
            fit_cpu = time.process_time() - started
            proba = np.asarray(service.predict_proba(test))[:, 1]
            del service
            pick = np.random.default_rng(seed).choice(n, size=rows, replace=False)
            p = _lightgbm().fit(categories.iloc[pick], y_train[pick]).predict_proba(
                test_categories)[:, 1]
            q = _lightgbm().fit(_one_hot(categories.iloc[pick]), y_train[pick]).predict_proba(
                test_one_hot)[:, 1]
            runs.append((build_cpu, fit_cpu, rows,
                         roc_auc_score(y_test, proba), log_loss(y_test, proba),
                         roc_auc_score(y_test, q), log_loss(y_test, q),
                         roc_auc_score(y_test, p), log_loss(y_test, p)))
        (build_cpu, fit_cpu, rows, c_auc, c_loss, o_auc, o_loss, u_auc,
         u_loss) = np.median(np.array(runs), axis=0)
        rows = int(rows)
        share = rows / n

        total = build_cpu + fit_cpu
        print(f"  {n:>9,} rows: build {build_cpu:7.2f} s + fit {fit_cpu:6.2f} s = "
              f"{total:7.2f} s; LightGBM on all rows {full_cpu:6.2f} s: x{total / full_cpu:.2f}"
              f"; coreset size {size}, top level {rows:,} rows ({share:.1%})", flush=True)
        print(f"  {'':>9}       AUC coreset {c_auc:.4f}, uniform one-hot {o_auc:.4f} "
              f"(categories {u_auc:.4f}), all rows {roc_auc_score(y_test, full_proba):.4f}; "
              f"log-loss coreset {c_loss:.4f}, uniform one-hot {o_loss:.4f} (categories "
              f"{u_loss:.4f}), all rows {log_loss(y_test, full_proba):.4f}", flush=True)
        print(f"  {'':>9}       per seed, coreset - uniform one-hot: AUC "
              + ", ".join(f"{r[3] - r[5]:+.4f}" for r in runs) + "; log-loss "
              + ", ".join(f"{r[4] - r[6]:+.4f}" for r in runs), flush=True)


def run(quick: bool = False) -> None:
    with _one_thread():
        sweep(quick)
        mixed(quick)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("part", nargs="?", choices=("sweep", "mixed"))
    args = parser.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    with _one_thread():
        if args.part in (None, "sweep"):
            sweep(args.quick)
        if args.part in (None, "mixed"):
            mixed(args.quick)
