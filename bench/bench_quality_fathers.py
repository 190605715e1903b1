"""Coreset quality where the fathers of a tree and the rare parts of a set meet: three
cases, each against a uniform sample of the same row count, mean and worst over seeds.

1. Regression-tree floor. Two regression sets with a rare high-target region (the
   regression-tree bench's generator: the region at a threshold of the fourth feature),
   one whose region holds 0.055% of the rows, one at about 1%; 250,000 training rows,
   coreset size 2,500. DecisionTreeRegressor(max_depth=10) with min_samples_leaf 1 and 5,
   trained on CoresetDTR dtr_method_1, dtr_method_2 and the top level of the DTR tree
   service built in 10 chunks (its coreset parameters seeded with the seed, so runs
   compare like with like): test MSE over the uniform sample's (target <= 1.10).
2. k-means through the tree. CoresetKMeans(algorithm="practical", k) in a coreset tree
   of 16 leaves. Per level, leaves first: the level's weighted k-means cost over the
   data's at the centres a weighted KMeans(k) finds on the level (target at the top
   within [0.90, 1.10]; the reference column is a uniform sample's; a one-shot coreset
   of the top's rows is measured alike; the top's ratio is also given at the centres
   KMeans(k) finds on all rows, free of the optimism of centres fitted to the sample
   they are measured on); the top level's distortion (data cost at its
   centres over the data cost at centres found on all rows) against a one-shot
   CoresetKMeans practical of as many rows (target <= 1.05 x) and a uniform sample.
3. Rare classes on wide data. 44,000 rows with a 7% class, 5 numeric and 3 text columns
   (120 columns once one-hot encoded), built from the frame by the LG and DTC tree
   services in 8 chunks at a coreset size of 1% and 5% of the rows: minority rows per
   level, leaves first, against a uniform sample of each level's size (target at the top
   >= 0.7 x); held-out AUC and log-loss of LogisticRegression (LG, both sizes) and of a
   DecisionTreeClassifier(max_depth=8) (DTC, 5%) on the top level against the same model
   on an unweighted uniform sample of as many rows (target AUC >= uniform's - 0.01).
   A line without a target gives the same model trained on all the training rows. The
   services are seeded per seed. For LogisticRegression two lines without a target
   put both samples under the same regularisation: the coreset's weights sum to the rows
   the sample stands for, which weakens the model's default regularisation against the
   unweighted sample; one line scales the coreset's weights to sum to its rows, the
   other weighs every uniform row n/m, as the coreset's weights are.

Each line: case, set, setting, the coreset's figure and the reference's (mean / worst
seed), their ratio (or difference) per seed (mean / worst), the target and whether the
mean meets it. Lines marked "why" describe the first seed's samples, to show the
mechanism behind a figure: in case 1 the derived strata owed less than one draw by their
share of the rows, the sampled rows from them and the MSE without those rows; in case 2
each level's total weight over the rows it stands for; in case 3 the top level's
minority rows and their weights. A level's rows are the distinct rows its nodes hold,
which can be fewer than the coreset size (draws with replacement), and a father whose
children hold fewer rows than that keeps them all.

The regression tree bench's generator puts 0.059% of these 250,000 rows in the region
at a threshold of 3.264 (0.055% expected).

--quick: 100,000 training rows in case 1 (coreset 1,000), 50,000 rows and k = 25 for the
e^5 set of case 2, two seeds.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import tempfile
import warnings

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss, mean_squared_error, roc_auc_score
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from threadpoolctl import threadpool_limits

from bench_kmeans import K as MIXTURE_K
from bench_kmeans import mixture
from bench_regtree import make_data as regression_set
from bench_tree_build import datasets, make_tree, manager
from harness import print_header
from tamblewick._bridge import engine_threads
from tamblewick.core.coreset import CoresetKMeans
from tamblewick.core.coreset.regtree_sampler import CoresetDTR
from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC
from tamblewick.services.coreset_tree.dtr import CoresetTreeServiceDTR
from tamblewick.services.coreset_tree.lg import CoresetTreeServiceLG

THREADS = 2
SEEDS = 5


# -- table --------------------------------------------------------------------------------

def _summary(values, higher_is_better=False, digits=4):
    values = np.asarray(values, dtype=np.float64)
    worst = values.min() if higher_is_better else values.max()
    return f"{values.mean():.{digits}f} / {worst:.{digits}f}"


def _header():
    print(f"  {'case':<6} {'set':<24} {'setting':<35} {'coreset mean / worst':>21} "
          f"{'reference mean / worst':>23} {'ratio mean / worst':>21}  {'target':<16} met",
          flush=True)


def _cell(case, set_name, setting, coreset, reference, ratio, target, met, *,
          higher_is_better=False, digits=4):
    """One line; `ratio` is per seed, None when the figure has no reference to divide
    by, and `met` None when no target applies to the line."""
    ratio_text = "-" if ratio is None else _summary(ratio, higher_is_better, 3)
    met_text = "-" if met is None else ("yes" if met else "no")
    reference_text = "-" if reference is None else _summary(reference, higher_is_better, digits)
    print(f"  {case:<6} {set_name:<24} {setting:<35} "
          f"{_summary(coreset, higher_is_better, digits):>21} {reference_text:>23}"
          f" {ratio_text:>21}  {target:<16} {met_text}", flush=True)


def _why(text):
    print(f"  why    {text}", flush=True)


def wide_service(service_cls, frame, chunk_size, size, seed, working_directory):
    """A tree service of the wide set's rows, seeded so that runs compare like with
    like."""
    with _in_directory(working_directory.parent):
        service = service_cls(data_params={"target": {"name": "target"}},
                              chunk_size=chunk_size,
                              data_tuning_params={"coreset_size": [size]},
                              coreset_params={"random_state": seed},
                              working_directory=working_directory)
        service.build_from_df(frame.reset_index(drop=True), verbose=0, n_jobs=THREADS)
    return service


def _level_rows(level):
    """The rows and weights of a tree level's nodes, joined."""
    nodes = [node for node in level if node is not None and not node.is_empty()]
    idx = np.concatenate([np.asarray(node.indexes, dtype=np.int64) for node in nodes])
    w = np.concatenate([np.asarray(node.weights, dtype=np.float64) for node in nodes])
    return idx, w, sum(node.n_represents_total for node in nodes)


@contextlib.contextmanager
def _in_directory(path):
    # A service keeps some working files in the current directory.
    here = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(here)


# -- 1. the regression-tree floor ---------------------------------------------------------

def _dtr_service_sample(X, y, size, n_chunks, directory, seed):
    service = CoresetTreeServiceDTR(
        optimized_for="training", chunk_size=len(y) // n_chunks,
        coreset_params={"random_state": seed},
        data_tuning_params={"coreset_size": [size]}, working_directory=directory)
    service.build(X, y, verbose=0, n_jobs=THREADS)
    coreset = service.get_coreset(with_index=True)
    return np.asarray(coreset["ind"], dtype=np.int64), np.asarray(coreset["w"], np.float64)


def _explain_floor(method, coreset, idx, w, size, rare, refit):
    """The derived strata owed less than one draw by their share of the rows, and the
    sampled rows from them (the rows a one-draw floor puts in)."""
    labels = np.asarray(coreset.y)
    counts = np.bincount(labels)
    owed = counts * size / len(labels)
    small = owed < 1
    tiny = small[labels[idx]]
    bulk = w[~tiny]
    _why(f"{method}: {len(counts)} strata, {small.sum()} owed < 1 draw ("
         + (f"{counts[small].min()}-{counts[small].max()} rows each" if small.any() else "none")
         + f"); {len(idx)} rows sampled, {tiny.sum()} from those strata (weights "
         + (f"{w[tiny].min():.1f}-{w[tiny].max():.1f}" if tiny.any() else "-")
         + f", the rest median {np.median(bulk):.1f}); rare-region rows {rare[idx].sum()} "
         f"(uniform expects {rare.mean() * len(idx):.1f}); leaf-1 MSE without the rows of "
         f"those strata {refit(idx[~tiny], bulk):.4f}")


def regression_floor(quick, seeds, tmp):
    n = 100_000 if quick else 250_000
    size = n // 100
    for set_name, threshold in (("rare region 0.055%", 3.264),
                                ("rare region ~1%, bench's", 2.326)):
        rng = np.random.default_rng(12345)
        X, y, rare = regression_set(n, rng, threshold)
        X_test, y_test, _ = regression_set(100_000, rng, threshold)
        _why(f"{set_name}: {n} training rows, {rare.sum()} in the rare region "
             f"({rare.mean():.3%}); coreset size {size}; 100,000 test rows")

        def test_mse(rows, weights, leaf=1, seed=0):
            model = DecisionTreeRegressor(max_depth=10, min_samples_leaf=leaf,
                                          random_state=seed)
            model.fit(X[rows], y[rows], sample_weight=weights)
            return mean_squared_error(y_test, model.predict(X_test))

        mse = {}  # (setting, leaf) -> [(coreset, uniform)], one pair per seed

        def score(setting, idx, w, seed):
            pick = np.random.default_rng(1000 + seed).choice(n, len(idx), replace=False)
            for leaf in (1, 5):
                mse.setdefault((setting, leaf), []).append(
                    (test_mse(idx, w, leaf, seed),
                     test_mse(pick, np.full(len(pick), n / len(pick)), leaf, seed)))

        for seed in seeds:
            for method in ("dtr_method_1", "dtr_method_2"):
                coreset = CoresetDTR(algorithm=method, random_state=seed)
                idx, w = coreset.build(X, y, coreset_size=size)
                idx, w = np.asarray(idx, dtype=np.int64), np.asarray(w, dtype=np.float64)
                score(f"CoresetDTR {method}", idx, w, seed)
                if seed == seeds[0]:
                    _explain_floor(method, coreset, idx, w, size, rare, test_mse)
            idx, w = _dtr_service_sample(X, y, size, 10, tmp / f"dtr_{threshold}_{seed}",
                                      seed)
            score("tree service top, 10 chunks", idx, w, seed)
            if seed == seeds[0]:
                _why(f"tree service top: {len(idx)} rows, weights {w.min():.1f}-{w.max():.1f} "
                     f"(median {np.median(w):.1f}, sum {w.sum():.0f}); rare-region rows "
                     f"{rare[idx].sum()} (uniform expects {rare.mean() * len(idx):.1f})")
        for (setting, leaf), pairs in mse.items():
            c, u = np.array(pairs).T
            _cell("1 DTR", set_name, f"{setting}, leaf {leaf}", c, u, c / u,
                  "MSE <= 1.10 x", (c / u).mean() <= 1.10)


# -- 2. k-means through the tree ----------------------------------------------------------

def sized_blobs(rng, n, d, k, spread=5.0):
    """k unit Gaussian blobs whose sizes fall geometrically, the largest e^spread times
    the smallest."""
    centres = rng.normal(scale=4.0, size=(k, d))
    shares = np.exp(-spread * np.arange(k) / (k - 1))
    labels = rng.choice(k, size=n, p=shares / shares.sum())
    return centres[labels] + rng.normal(size=(n, d))


def _kmeans(X, w, k, seed):
    return KMeans(k, n_init=3, random_state=seed).fit(X, sample_weight=w)


def _cost(model, X, w=None):
    return -model.score(X, sample_weight=w)


def kmeans_tree(quick, seeds, tmp):
    n, d, n_leaves = (50_000 if quick else 200_000), 10, 16
    k_sized = 25 if quick else 100
    sets = [(f"{MIXTURE_K} blobs, 1 small far", mixture(np.random.default_rng(1), n, d, True),
             MIXTURE_K, 1_000),
            (f"{k_sized} blobs, sizes e^5", sized_blobs(np.random.default_rng(2), n, d, k_sized),
             k_sized, 20 * k_sized)]
    for set_name, X, k, size in sets:
        X = X[np.random.default_rng(3).permutation(n)]
        reference = _kmeans(X, None, k, 0)
        best = _cost(reference, X)
        _why(f"{set_name}: {n} x {d}, k = {k}, {n_leaves} leaves of {n // n_leaves} rows, "
             f"coreset size {size}")
        levels = {}  # level -> per-seed figures
        distortion = {"tree": [], "one-shot": [], "uniform": [], "one-shot cost": [],
                      "fixed": [], "uniform fixed": []}
        for seed in seeds:
            dm = manager(tmp / f"km_{k}_{seed}", d, target=False)
            tree = make_tree(dm, CoresetKMeans, n // n_leaves, coreset_size=size, seed=seed,
                             coreset_params={"algorithm": "practical", "k": k})
            tree.build(datasets(X, None, parts=4))
            for number, level in enumerate(tree.tree):
                idx, w, represented = _level_rows(level)
                model = _kmeans(X[idx], w, k, seed)
                pick = np.random.default_rng(1000 + seed).choice(n, len(idx), replace=False)
                uniform = _kmeans(X[pick], None, k, seed)
                record = levels.setdefault(number, {"ratio": [], "uniform": [], "w/n": [],
                                                    "rows": []})
                record["ratio"].append(_cost(model, X[idx], w) / _cost(model, X))
                record["uniform"].append(_cost(uniform, X[pick]) * n / len(pick)
                                         / _cost(uniform, X))
                record["w/n"].append(w.sum() / represented)
                record["rows"].append(len(idx))
            # The last level is the root: its model and sample are the top's.
            distortion["tree"].append(_cost(model, X) / best)
            distortion["fixed"].append(_cost(reference, X[idx], w) / best)
            distortion["uniform fixed"].append(_cost(reference, X[pick]) * n / len(pick) / best)
            distortion["uniform"].append(_cost(uniform, X) / best)
            np.random.seed(seed)  # the seeding's own randomness
            one_idx, one_w = CoresetKMeans(algorithm="practical", k=k, random_state=seed).build(
                X=X, coreset_size=len(idx))
            one_shot = _kmeans(X[np.asarray(one_idx)], np.asarray(one_w, np.float64), k, seed)
            distortion["one-shot"].append(_cost(one_shot, X) / best)
            distortion["one-shot cost"].append(
                _cost(one_shot, X[np.asarray(one_idx)], np.asarray(one_w, np.float64))
                / _cost(one_shot, X))
            dm.close()
        top = max(levels)
        for number, record in levels.items():
            r = np.array(record["ratio"])
            _cell("2 KM", set_name, f"cost ratio L{number}{' top' if number == top else ''}"
                  f" ({int(np.mean(record['rows']))} rows)", r, record["uniform"], None,
                  "in [0.90, 1.10]" if number == top else "",
                  0.9 <= r.mean() <= 1.1 if number == top else None)
        # At centres that do not depend on the sample, the cost is estimated without the
        # optimism of centres fitted to the sample itself.
        _cell("2 KM", set_name, "top cost ratio at all rows' centres", distortion["fixed"],
              distortion["uniform fixed"], None, "", None)
        # What a coreset of the top's size reaches at all, drawn from every row at once.
        _cell("2 KM", set_name, "cost ratio, one-shot of top's rows", distortion["one-shot cost"],
              levels[top]["uniform"], None, "", None)
        t, o, u = (np.array(distortion[key]) for key in ("tree", "one-shot", "uniform"))
        _cell("2 KM", set_name, "top distortion vs one-shot", t, o, t / o, "<= 1.05 x",
              (t / o).mean() <= 1.05)
        _cell("2 KM", set_name, "top distortion vs uniform", t, u, t / u, "", None)
        _why("weight over rows represented, per level from the leaves: " + ", ".join(
            f"L{number} {_summary(record['w/n'], digits=3)}" for number, record in levels.items()))


# -- 3. rare classes on wide data ---------------------------------------------------------

TEXT_VALUES = {"region": 60, "product": 40, "channel": 15}
CLASSIFIERS = {
    "LogisticRegression": lambda seed: LogisticRegression(max_iter=2000),
    "DecisionTreeClassifier": lambda seed: DecisionTreeClassifier(max_depth=8,
                                                                  random_state=seed),
}


def wide_rare_class_frame(n, seed=44, minority=0.07):
    """5 numeric columns and 3 text columns of 60, 40 and 15 values (Zipf-like
    frequencies); the class follows a logistic model of the numeric columns and an
    effect per text value, its intercept set for a `minority` share."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(5)])
    score = X @ np.array([1.0, -0.8, 0.6, 0.4, 0.0])
    for column, n_values in TEXT_VALUES.items():
        p = 1.0 / np.arange(1, n_values + 1) ** 0.8
        codes = rng.choice(n_values, size=n, p=p / p.sum())
        frame[column] = np.array([f"{column}_{v}" for v in range(n_values)])[codes]
        score = score + rng.normal(scale=0.8, size=n_values)[codes]
    low, high = -20.0, 5.0
    for _ in range(60):  # bisection for the intercept that gives the minority share
        middle = (low + high) / 2
        if (1 / (1 + np.exp(-(score + middle)))).mean() < minority:
            low = middle
        else:
            high = middle
    frame["target"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-(score + low)))).astype(int)
    return frame


def _held_out(make, X, y, w, X_test, y_test):
    """(AUC, log-loss) on the held-out rows; a sample of one class fits no model."""
    if len(np.unique(y)) < 2:
        return 0.5, np.inf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = make().fit(X, y, sample_weight=w)
    proba = np.clip(model.predict_proba(X_test)[:, 1], 1e-7, 1 - 1e-7)
    return roc_auc_score(y_test, proba), log_loss(y_test, proba, labels=[0, 1])


def _minority_lines(set_name, counts):
    top = max(counts)
    for number, triples in counts.items():
        c, u, rows = np.array(triples, dtype=np.float64).T
        ratio = c / np.maximum(u, 1)
        _cell("3 CLF", set_name,
              f"minority L{number}{' top' if number == top else ''} ({int(rows.mean())} rows)",
              c, u, ratio, ">= 0.7 x" if number == top else "",
              ratio.mean() >= 0.7 if number == top else None, higher_is_better=True, digits=1)


def rare_classes_wide(quick, seeds, tmp):
    n_train, holdout, n_chunks = 44_000, 20_000, 8
    frame = wide_rare_class_frame(n_train + holdout)
    # One encoding for every model alike; the services encode the text columns themselves.
    encoded = pd.get_dummies(frame.drop(columns=["target"]), columns=list(TEXT_VALUES),
                             dtype=np.float64).to_numpy(np.float64)
    y_all = frame["target"].to_numpy()
    _why(f"{n_train} training rows, {holdout} held out, {encoded.shape[1]} columns encoded, "
         f"minority {y_all.mean():.2%}; {n_chunks} chunks of {n_train // n_chunks}")
    for service_cls, model_name in ((CoresetTreeServiceLG, "LogisticRegression"),
                                    (CoresetTreeServiceDTC, "DecisionTreeClassifier")):
        label = service_cls.__name__.replace("CoresetTreeService", "")
        for share in (0.01, 0.05):
            set_name, size = f"wide, {label} {share:.0%}", int(share * n_train)
            fitted = model_name == "LogisticRegression" or share == 0.05
            counts, scores = {}, []
            for seed in seeds:
                order = np.random.default_rng(seed).permutation(len(frame))
                train_rows, test_rows = order[:n_train], order[n_train:]
                X, y = encoded[train_rows], y_all[train_rows]
                service = wide_service(service_cls, frame.iloc[train_rows], n_train // n_chunks,
                                       size, seed, tmp / f"{label}_{share}_{seed}")
                for number, level in enumerate(service.trees[0].tree):
                    idx = _level_rows(level)[0]
                    pick = np.random.default_rng(1000 + seed).choice(n_train, len(idx),
                                                                     replace=False)
                    counts.setdefault(number, []).append((y[idx].sum(), y[pick].sum(),
                                                          len(idx)))
                coreset = service.get_coreset(with_index=True)
                idx = np.asarray(coreset["ind"], dtype=np.int64)
                w = np.asarray(coreset["w"], dtype=np.float64)
                if seed == seeds[0]:
                    minority = y[idx] == 1
                    _why(f"{set_name}: top level {len(idx)} rows, {minority.sum()} minority "
                         + (f"weighing {w[minority].min():.1f}-{w[minority].max():.1f}"
                            if minority.any() else "")
                         + f", majority median weight {np.median(w[~minority]):.1f}; "
                         f"weighted minority share {w[minority].sum() / w.sum():.3f}")
                if fitted:
                    pick = np.random.default_rng(2000 + seed).choice(n_train, len(idx),
                                                                     replace=False)
                    test = (encoded[test_rows], y_all[test_rows])
                    make = lambda: CLASSIFIERS[model_name](seed)  # noqa: E731
                    # Last: the weights scaled to sum to the sample's rows (see above).
                    scores.append(_held_out(make, X[idx], y[idx], w, *test)
                                  + _held_out(make, X[pick], y[pick], None, *test)
                                  + _held_out(make, X[idx], y[idx], w * len(w) / w.sum(),
                                              *test)[:1]
                                  + _held_out(make, X[pick], y[pick],
                                              np.full(len(pick), n_train / len(pick)),
                                              *test)[:1]
                                  + _held_out(make, X, y, None, *test)[:1])
            _minority_lines(set_name, counts)
            if fitted:
                c_auc, c_loss, u_auc, u_loss, s_auc, uw_auc, full_auc = np.array(scores).T
                _cell("3 CLF", set_name, f"AUC {model_name}", c_auc, u_auc, c_auc - u_auc,
                      ">= uniform-0.01", (c_auc - u_auc).mean() >= -0.01, higher_is_better=True)
                if model_name == "LogisticRegression":
                    _cell("3 CLF", set_name, "AUC LogisticRegression, w mean 1", s_auc, u_auc,
                          s_auc - u_auc, "", None, higher_is_better=True)
                    _cell("3 CLF", set_name, "AUC LogisticRegression, uniform w n/m", c_auc,
                          uw_auc, c_auc - uw_auc, "", None, higher_is_better=True)
                _cell("3 CLF", set_name, f"AUC {model_name}, full data", c_auc, full_auc,
                      c_auc - full_auc, "", None, higher_is_better=True)
                _cell("3 CLF", set_name, f"log-loss {model_name}", c_loss, u_loss,
                      c_loss / u_loss, "", None)


# -- runner -------------------------------------------------------------------------------

def run(quick: bool = False, n_seeds: int = None, cases=(1, 2, 3)):
    seeds = list(range(n_seeds or (2 if quick else SEEDS)))
    with tempfile.TemporaryDirectory() as tmp, threadpool_limits(THREADS), \
            engine_threads(THREADS):
        tmp = pathlib.Path(tmp)
        print_header(f"coreset quality through the tree's fathers, seeds {seeds}; ratio per "
                     "seed, target met by the mean" + (" (quick)" if quick else ""))
        _header()
        for number, case in ((1, regression_floor), (2, kmeans_tree), (3, rare_classes_wide)):
            if number in cases:
                case(quick, seeds, tmp)
