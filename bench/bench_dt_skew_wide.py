"""Decision-tree services against a uniform sample of as many rows on two hard shapes,
median and worst of 5 seeds (the seed draws the split, the uniform sample and the
services' coreset_params random_state).

1. Skewed counts (regression). 50,000 rows, 40,000 trained on in 8 chunks, 10,000 held
   out: 5 numeric columns (two of them heavy-tailed, as a budget and a running time are) and 3 text
   columns (20, 30 and 12 values, Zipf-like), one-hot
   encoded once for every contestant alike; the target is a count whose bulk is
   log-normal and whose "popular" rows (about 4%, more likely for some feature values)
   sit two orders of magnitude higher: median about 25, mean about 600, max about
   200,000. The DTR tree service's top level at 2% and 5% of the training rows, trained
   with the service's default booster (XGBRegressor, default parameters, two threads) on
   the coreset rows with their weights, as the service's `fit` trains it (the limits
   nobody set, set for the sample), against the same booster on as many uniform rows unweighted
   (target: MSE <= 1.05 x uniform's, median of the seeds), and on all rows; the raw
   weights' figure is printed too, as is the MSE of the bulk (rows below the 99th
   percentile of the held-out target). A second set of that shape, "film votes": the
   number of votes a film gets (median about 27, mean about 600, max about 360,000)
   against what a table of films holds: year, running time (a few far out), the mean
   rating and the share of votes per star (shares of the film's own votes, so coarse
   for films of few votes: the features follow the target), seven genre flags and a
   one-hot rating category, 25 columns.
2. Wide one-hot rare class (classification). The fathers bench's wide set: 44,000 rows
   with a 7% class, 5 numeric and 3 text columns (120 columns once one-hot encoded), 8
   chunks, built from the frame by the LG and DTC tree services at 1% and 5%: minority
   rows per level, leaves first, against a uniform sample of each level's distinct rows
   (target: leaves >= 0.9 x); held-out AUC and log-loss of LogisticRegression (LG) and of
   the DTC service's default booster (XGBClassifier, default parameters) on the top
   level, as the service's `fit` trains them, against the same model on as many uniform rows
   unweighted (target: AUC >= uniform's - 0.01), with the raw weights' and all rows'
   figures.

Lines marked "why" describe the first seed: for set 1 the top level's rows per decade
of the target against uniform's, for set 2 the minority rows of a leaf and of the top.

--quick: two seeds.
"""

from __future__ import annotations

import pathlib
import tempfile

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import mean_squared_error
from threadpoolctl import threadpool_limits

from bench_quality_fathers import (
    TEXT_VALUES,
    _held_out,
    wide_rare_class_frame,
    wide_service,
)
from harness import print_header
from tamblewick._bridge import engine_threads
from tamblewick.services._service_training import sample_limits
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG

THREADS = 2
SEEDS = 5
GENRES = ("Action", "Animation", "Comedy", "Drama", "Documentary", "Romance", "Short")
SKEW_TEXT = {"genre": 20, "country": 30, "studio": 12}


def _summary(values, higher_is_better=False, digits=4):
    values = np.asarray(values, dtype=np.float64)
    worst = values.min() if higher_is_better else values.max()
    return f"{np.median(values):.{digits}g} / {worst:.{digits}g}"


def _line(set_name, setting, coreset, reference, ratio, target="", met=None,
          higher_is_better=False):
    ratio_text = "-" if ratio is None else _summary(ratio, higher_is_better, 3)
    ref_text = "-" if reference is None else _summary(reference, higher_is_better)
    met_text = "-" if met is None else ("yes" if met else "no")
    print(f"  {set_name:<20} {setting:<40} {_summary(coreset, higher_is_better):>21} "
          f"{ref_text:>21} {ratio_text:>17}  {target:<18} {met_text}", flush=True)


def _why(text):
    print(f"  why    {text}", flush=True)


def _top(service):
    coreset = service.get_coreset(with_index=True)
    return (np.asarray(coreset["ind"], dtype=np.int64),
            np.asarray(coreset["w"], dtype=np.float64))


def _level_rows(level):
    nodes = [node for node in level if node is not None and not node.is_empty()]
    return np.unique(np.concatenate([np.asarray(node.indexes, dtype=np.int64)
                                     for node in nodes]))


# -- 1. skewed counts ---------------------------------------------------------------------

def skewed_count_set(n, seed=72):
    """Encoded features and a count target: a log-normal bulk and popular rows two
    orders of magnitude above it, both driven by the features."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    frame = pd.DataFrame(X[:, :3], columns=[f"x{i}" for i in range(3)])
    score = X[:, :3] @ np.array([0.9, -0.6, 0.5])
    # Two heavy-tailed columns, as a budget and a running time are: a few rows lie far
    # out in them, and the target grows with the first one's logarithm.
    frame["budget"] = np.exp(1.5 * X[:, 3] + 10.0)
    frame["runtime"] = 95.0 + 15.0 * rng.standard_t(1.5, size=n)
    score = score + 0.4 * X[:, 3]
    for column, k in SKEW_TEXT.items():
        p = 1.0 / np.arange(1, k + 1) ** 0.8
        codes = rng.choice(k, size=n, p=p / p.sum())
        frame[column] = np.array([f"{column}_{v}" for v in range(k)])[codes]
        score = score + rng.normal(scale=0.5, size=k)[codes]
    score = (score - score.mean()) / score.std()
    popular = rng.uniform(size=n) < 1 / (1 + np.exp(-(2.0 * score - 4.6)))
    log_y = (np.where(popular, 8.1 + 0.5 * score, 3.2 + 0.6 * score)
             + np.where(popular, 1.0, 1.1) * rng.normal(size=n))
    encoded = pd.get_dummies(frame, columns=list(SKEW_TEXT), dtype=np.float64)
    return encoded.to_numpy(np.float64), np.floor(np.exp(log_y))


def film_votes_set(n, seed=72):
    """Films: the number of votes a film gets, and what a table of films holds about it:
    year, running time (a few far out), the mean rating and the share of votes per star
    (shares of a count of votes, so coarse for films of few votes), genre flags, a
    rating category."""
    rng = np.random.default_rng(seed)
    year = rng.integers(1900, 2006, n).astype(float)
    genres = rng.uniform(size=(n, 7)) < np.array([0.08, 0.06, 0.29, 0.37, 0.06, 0.08, 0.16])
    mpaa = rng.choice(["", "PG", "PG-13", "R", "NC-17"], size=n,
                      p=[0.92, 0.01, 0.02, 0.045, 0.005])
    length = np.where(genres[:, 6], rng.gamma(2.0, 5.0, n), rng.gamma(16.0, 6.0, n))
    length[rng.choice(n, n // 2000, replace=False)] *= rng.uniform(3, 30, n // 2000)
    quality = rng.normal(size=n)
    pop = (0.03 * (year - 1950) + 0.8 * quality + 0.7 * (mpaa != "") - 1.0 * genres[:, 6]
           + 0.3 * genres[:, 0])
    popular = rng.uniform(size=n) < 1 / (1 + np.exp(-(1.5 * pop - 4.5)))
    log_v = np.where(popular, 8.0, 3.3) + 0.5 * pop + rng.normal(size=n)
    votes = np.maximum(5, np.floor(np.exp(log_v)))
    rating = np.clip(6 + 1.2 * quality + rng.normal(scale=0.8, size=n), 1, 10)
    stars = np.arange(1, 11)
    p = np.exp(-0.5 * ((stars[None, :] - rating[:, None]) / 1.8) ** 2)
    p /= p.sum(1, keepdims=True)
    counts = np.array([rng.multinomial(int(min(v, 5000)), pi) for v, pi in zip(votes, p)])
    shares = 100 * counts / counts.sum(1, keepdims=True)
    shares = np.round(shares / 10) * 10 + 4.5 * (shares > 0)  # the table's coarse steps
    frame = pd.DataFrame({"year": year, "length": length, "rating": np.round(rating, 1)})
    for k in range(10):
        frame[f"r{k + 1}"] = shares[:, k]
    for k, genre in enumerate(GENRES):
        frame[genre] = genres[:, k].astype(float)
    frame["mpaa"] = mpaa
    return pd.get_dummies(frame, columns=["mpaa"], dtype=np.float64).to_numpy(np.float64), votes

def _booster_regressor(seed):
    from xgboost import XGBRegressor
    return XGBRegressor(n_jobs=THREADS, random_state=seed)


def _as_fit(model, w, y=None):
    """`model` as the service's `fit` trains it on rows of weights `w`: the limits in
    weight units that nobody set, set for the sample."""
    return model.set_params(**sample_limits(model, w, None, y))


def _mse(seed, X, y, w, X_test, y_test, bulk, as_fit=False):
    model = _booster_regressor(seed)
    model = (_as_fit(model, w) if as_fit else model).fit(X, y, sample_weight=w)
    predicted = model.predict(X_test)
    return (mean_squared_error(y_test, predicted),
            mean_squared_error(y_test[bulk], predicted[bulk]))


def _decades(y, rows):
    return np.bincount(np.clip(np.floor(np.log10(np.maximum(y[rows], 1))), 0, 6).astype(int),
                       minlength=7)


def skewed_counts(seeds, tmp):
    for set_name, make in (("skewed", skewed_count_set), ("film votes", film_votes_set)):
        _skewed_counts(set_name, make, seeds, tmp)


def _skewed_counts(set_name, make, seeds, tmp):
    n_train, n_chunks = 40_000, 8
    X_all, y_all = make(50_000)
    _why(f"{set_name}: {len(y_all)} rows, {X_all.shape[1]} columns encoded; target median "
         f"{np.median(y_all):.0f}, mean {y_all.mean():.0f}, max {y_all.max():.0f}")
    for share in (0.02, 0.05):
        size = int(share * n_train)
        figures = []
        for seed in seeds:
            order = np.random.default_rng(seed).permutation(len(y_all))
            train, test = order[:n_train], order[n_train:]
            X, y, X_test, y_test = X_all[train], y_all[train], X_all[test], y_all[test]
            bulk = y_test < np.percentile(y_test, 99)
            service = CoresetTreeServiceDTR(
                optimized_for="training", chunk_size=n_train // n_chunks,
                coreset_params={"random_state": seed},
                data_tuning_params={"coreset_size": [size]},
                working_directory=tmp / f"dtr_{set_name}_{share}_{seed}")
            service.build(X, y, verbose=0, n_jobs=THREADS)
            idx, w = _top(service)
            pick = np.random.default_rng(1000 + seed).choice(n_train, len(idx), replace=False)
            test_set = (X_test, y_test, bulk)
            figures.append(_mse(seed, X[idx], y[idx], w, *test_set, as_fit=True)
                           + _mse(seed, X[pick], y[pick], None, *test_set)
                           + _mse(seed, X[idx], y[idx], w, *test_set)[:1]
                           + _mse(seed, X, y, None, *test_set)[:1])
            if seed == seeds[0]:
                _why(f"{share:.0%} top {len(idx)} rows per decade of the target "
                     f"{_decades(y, idx).tolist()}, uniform {_decades(y, pick).tolist()}; "
                     f"weights {w.min():.1f}-{w.max():.1f}")
        c, c_bulk, u, u_bulk, raw, full = np.array(figures).T
        name = f"{set_name}, DTR {share:.0%}"
        _line(name, "MSE XGBRegressor, as fit", c, u, c / u, "<= 1.05 x uniform",
              np.median(c / u) <= 1.05)
        _line(name, "MSE of the bulk (< p99), as fit", c_bulk, u_bulk, c_bulk / u_bulk)
        _line(name, "MSE XGBRegressor, raw weights", raw, u, raw / u)
        _line(name, "MSE XGBRegressor, all rows", full, u, full / u)


# -- 2. wide one-hot rare class ----------------------------------------------------------

def _booster_classifier(seed):
    from xgboost import XGBClassifier
    return XGBClassifier(n_jobs=THREADS, random_state=seed)


MODELS = {
    "LG": ("LogisticRegression", lambda seed: LogisticRegression(max_iter=2000)),
    "DTC": ("XGBClassifier", _booster_classifier),
}


def wide_rare_class(seeds, tmp):
    n_train, holdout, n_chunks = 44_000, 20_000, 8
    frame = wide_rare_class_frame(n_train + holdout)
    encoded = pd.get_dummies(frame.drop(columns=["target"]), columns=list(TEXT_VALUES),
                             dtype=np.float64).to_numpy(np.float64)
    y_all = frame["target"].to_numpy()
    services = {"LG": CoresetTreeServiceLG, "DTC": CoresetTreeServiceDTC}
    for label, service_cls in services.items():
        model_name, model = MODELS[label]
        for share in (0.01, 0.05):
            size = int(share * n_train)
            name = f"wide, {label} {share:.0%}"
            counts, scores = {}, []
            for seed in seeds:
                order = np.random.default_rng(seed).permutation(len(frame))
                train, test = order[:n_train], order[n_train:]
                X, y = encoded[train], y_all[train]
                service = wide_service(service_cls, frame.iloc[train], n_train // n_chunks,
                                       size, seed, tmp / f"{label}_{share}_{seed}")
                for number, level in enumerate(service.trees[0].tree):
                    rows = _level_rows(level)
                    pick = np.random.default_rng(1000 + seed).choice(n_train, len(rows),
                                                                     replace=False)
                    counts.setdefault(number, []).append(
                        (y[rows].sum(), y[pick].sum(), len(rows)))
                idx, w = _top(service)
                pick = np.random.default_rng(2000 + seed).choice(n_train, len(idx),
                                                                 replace=False)
                held = (encoded[test], y_all[test])

                def make():
                    return model(seed)

                def make_as_fit():
                    return _as_fit(model(seed), w, y[idx])
                scores.append(_held_out(make_as_fit, X[idx], y[idx], w, *held)
                              + _held_out(make, X[pick], y[pick], None, *held)
                              + _held_out(make, X[idx], y[idx], w, *held)
                              + _held_out(make, X, y, None, *held))
                if seed == seeds[0]:
                    leaf = service.trees[0].tree[0][0]
                    _why(f"{name}: leaf 0 {len(leaf.indexes)} rows, "
                         f"{int(y[np.asarray(leaf.indexes, np.int64)].sum())} minority; "
                         f"top {len(idx)} rows, {int(y[idx].sum())} minority")
            top = max(counts)
            for number, triples in counts.items():
                c, u, rows = np.array(triples, dtype=np.float64).T
                leaves = number == 0
                _line(name, f"minority L{number}{' top' if number == top else ''} "
                      f"({int(np.median(rows))} rows)", c, u, c / np.maximum(u, 1),
                      ">= 0.9 x uniform" if leaves else "",
                      np.median(c / np.maximum(u, 1)) >= 0.9 if leaves else None, True)
            auc, loss, u_auc, u_loss, raw_auc, raw_loss, full_auc, full_loss = \
                np.array(scores).T
            _line(name, f"AUC {model_name}, as fit", auc, u_auc, auc - u_auc,
                  ">= uniform - 0.01", np.median(auc - u_auc) >= -0.01, True)
            _line(name, f"log-loss {model_name}, as fit", loss, u_loss, loss / u_loss)
            _line(name, f"AUC {model_name}, raw weights", raw_auc, u_auc, raw_auc - u_auc,
                  higher_is_better=True)
            _line(name, f"log-loss {model_name}, raw weights", raw_loss, u_loss,
                  raw_loss / u_loss)
            _line(name, f"AUC {model_name}, all rows", full_auc, u_auc, full_auc - u_auc,
                  higher_is_better=True)


def run(quick: bool = False, n_seeds: int = None, cases=(1, 2)):
    seeds = list(range(n_seeds or (2 if quick else SEEDS)))
    with tempfile.TemporaryDirectory() as tmp, threadpool_limits(THREADS), \
            engine_threads(THREADS):
        tmp = pathlib.Path(tmp)
        print_header(f"decision-tree services on skewed counts and wide one-hot data, seeds "
                     f"{seeds}; median / worst seed" + (" (quick)" if quick else ""))
        print(f"  {'set':<20} {'setting':<40} {'coreset med / worst':>21} "
              f"{'uniform med / worst':>21} {'ratio med / worst':>17}  {'target':<18} met")
        if 1 in cases:
            skewed_counts(seeds, tmp)
        if 2 in cases:
            wide_rare_class(seeds, tmp)


if __name__ == "__main__":
    import sys
    run(quick="--quick" in sys.argv,
        cases=tuple(int(a) for a in sys.argv[1:] if a.isdigit()) or (1, 2))
