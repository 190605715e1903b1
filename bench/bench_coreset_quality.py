"""Coreset quality of the coreset classes against a uniform sample of the same size.

Every coreset is drawn through its class's own `build` (the base's sampling, as a coreset
tree draws it), a model is fitted on the weighted rows, and the model's loss on all rows
is divided by the loss of the same model fitted on all rows (1.0 is the optimum; a local
optimiser can land a little below it). A uniform sample of the same size, each row
weighing n / m, is scored the same way. Sizes are 1% and 5% of the rows; each line gives
the mean and the worst over several seeds, the number of fits that could not be made (a
sample without some class), and "w/n", the range of the coreset's total weight over the
data's total weight (about 1 for an unbiased sample).

Each data set holds something rare that a uniform sample misses: a few rows along
directions of their own, a small far cluster, a small group labelled against the trend,
a rare class. Most families also get a balanced set, where the coreset should be no
worse than uniform.
"""

from __future__ import annotations

import time
import warnings

import numpy as np
from scipy.linalg import solve_triangular
from scipy.special import logsumexp
from sklearn.cluster import KMeans
from sklearn.decomposition import NMF, non_negative_factorization
from sklearn.discriminant_analysis import QuadraticDiscriminantAnalysis
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss
from sklearn.mixture import GaussianMixture
from sklearn.svm import LinearSVC

from bench_kmeans import K, mixture
from bench_logit import imbalanced_set, outlier_set
from harness import print_header
from tamblewick.core.coreset import (
    CoresetAnalytics,
    CoresetGMM,
    CoresetLG,
    CoresetLGBinary,
    CoresetNMF,
    CoresetQDA,
    CoresetSVD,
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
)
from tamblewick.core.coreset.svm_sampler import CoresetSVM

SHARES = (0.01, 0.05)


# -- the comparison ---------------------------------------------------------------------

class Case:
    """One data set and its scoring: `score(idx, weights)` gives one figure per metric
    (inf when no model can be fitted on the sample); uniform samples are scored once per
    size and seed and shared by every coreset class measured on the set."""

    def __init__(self, title, X, y, score, metrics, seeds):
        self.title, self.X, self.y, self.score = title, X, y, score
        self.metrics, self.seeds = metrics, seeds
        self.n = X.shape[0]
        self._uniform = {}
        self.rows = []
        print_header(title)
        print(f"  {'class (algorithm)':<36} {'size':>6}  {'metric':<12} "
              f"{'coreset mean / worst':>22} {'uniform mean / worst':>24}   w/n", flush=True)

    def _uniform_scores(self, m):
        if m not in self._uniform:
            scores = []
            for seed in self.seeds:
                idx = np.random.default_rng(10_000 + seed).choice(self.n, m, replace=False)
                scores.append(self.score(idx, np.full(m, self.n / m)))
            self._uniform[m] = np.array(scores, dtype=np.float64).reshape(len(self.seeds), -1)
        return self._uniform[m]

    def measure(self, label, make, draw=None):
        """Lines for the coreset class that `make()` constructs; `draw(coreset, m, seed)`
        replaces the plain `build` where a class is built another way."""
        for share in SHARES:
            m = max(1, int(round(share * self.n)))
            scores, weight_shares, started = [], [], time.perf_counter()
            for seed in self.seeds:
                # Some sensitivities draw from NumPy's process-wide generator.
                np.random.seed(seed)
                coreset = make()
                if draw is None:
                    coreset.random_state = np.random.default_rng(seed)
                    idx, w = coreset.build(self.X, self.y, None, coreset_size=m)
                else:
                    idx, w = draw(coreset, m, seed)
                idx, w = np.asarray(idx, dtype=np.int64), np.asarray(w, dtype=np.float64)
                weight_shares.append(w.sum() / self.n)
                scores.append(self.score(idx, w))
            build_s = (time.perf_counter() - started) / len(self.seeds)
            scores = np.array(scores, dtype=np.float64).reshape(len(self.seeds), -1)
            uniform = self._uniform_scores(m)
            for j, (metric, higher_is_better) in enumerate(self.metrics):
                c, u = _summary(scores[:, j], higher_is_better), _summary(uniform[:, j],
                                                                           higher_is_better)
                print(f"  {label if j == 0 else '':<36} {m if j == 0 else '':>6}  {metric:<12} "
                      f"{c['text']:>22} {u['text']:>24}   "
                      + (f"{min(weight_shares):.3f}-{max(weight_shares):.3f}" if j == 0 else ""),
                      flush=True)
                self.rows.append({"set": self.title, "class": label, "size": m,
                                  "metric": metric, "coreset_mean": c["mean"],
                                  "coreset_worst": c["worst"], "coreset_failed": c["failed"],
                                  "uniform_mean": u["mean"], "uniform_worst": u["worst"],
                                  "uniform_failed": u["failed"],
                                  "weight_share_min": min(weight_shares),
                                  "weight_share_max": max(weight_shares),
                                  "seconds_per_coreset": build_s})


def _summary(values, higher_is_better):
    ok = values[np.isfinite(values)]
    failed = len(values) - len(ok)
    mean = float(ok.mean()) if len(ok) else float("inf")
    worst = float("inf") if failed else float(ok.min() if higher_is_better else ok.max())
    text = f"{mean:9.4f} / {worst:9.4f}" + (f" ({failed} failed)" if failed else "")
    return {"mean": mean, "worst": worst, "failed": failed, "text": text}


LOSS = [("loss ratio", False)]


# -- truncated SVD ------------------------------------------------------------------------

def svd_set(rng, n, rare):
    """Rows near a plane through the origin; with `rare`, one row in ten thousand reaches
    far along three more directions, far enough to belong to the top five."""
    X = rng.normal(size=(n, 2)) @ rng.normal(size=(2, 20)) + 0.1 * rng.normal(size=(n, 20))
    if rare:
        basis = np.linalg.qr(rng.normal(size=(20, 3)))[0].T
        rows = rng.choice(n, max(3, n // 10_000), replace=False)
        X[rows] += 50 * rng.normal(size=(len(rows), 3)) @ basis
    else:
        X += rng.normal(size=(n, 3)) @ rng.normal(size=(3, 20))
    return X


def svd_case(quick, seeds, rare):
    n, k = (50_000 if quick else 200_000), 5
    X = svd_set(np.random.default_rng(7), n, rare)
    total = float((X**2).sum())

    def cost(vt):  # squared distance of every row to the span of the k directions
        return total - float(((X @ vt.T) ** 2).sum())

    optimum = cost(np.linalg.svd(X, full_matrices=False)[2][:k])

    def score(idx, w):
        vt = np.linalg.svd(np.sqrt(w)[:, None] * X[idx], full_matrices=False)[2][:k]
        return [cost(vt) / optimum]

    case = Case(f"CoresetSVD: rank-{k} projection cost, {n} x 20, "
                + ("three directions held by one row in 10000" if rare else "balanced rank 5"),
                X, None, score, LOSS, seeds)
    for algorithm in CoresetSVD._possible_sensitivities:
        case.measure(f"CoresetSVD ({algorithm})", lambda a=algorithm: CoresetSVD(algorithm=a))
    return case.rows


# -- quadratic discriminant analysis ------------------------------------------------------

def qda_set(rng, n, rare):
    """Three classes in six dimensions, each with a covariance of its own; with `rare`,
    the third class holds 1% of the rows and 0.1% of the rows of the first class lie far
    out along one axis."""
    d = 6
    shares = [0.495, 0.495, 0.01] if rare else [1 / 3] * 3
    y = rng.choice(3, size=n, p=shares)
    means = np.array([np.zeros(d), 1.5 * np.eye(d)[0], 2.0 * np.eye(d)[1]])
    factors = [np.eye(d) + 0.4 * rng.normal(size=(d, d)) for _ in range(3)]
    X = np.empty((n, d))
    for c in range(3):
        rows = y == c
        X[rows] = means[c] + rng.normal(size=(rows.sum(), d)) @ factors[c].T
    if rare:
        first = np.flatnonzero(y == 0)
        far = rng.choice(first, max(2, n // 1000), replace=False)
        X[far, 2] += 12.0
    return X, y


def fit_qda(X, y, w, n_classes, reg=0.01):
    """QDA with weighted rows: per class its weight share, weighted mean and weighted
    covariance, shrunk towards the identity as scikit-learn's reg_param does. None when a
    class has no row (no model to fit). scikit-learn's QDA takes no sample weights."""
    d, total, model = X.shape[1], w.sum(), []
    for c in range(n_classes):
        rows = y == c
        if not rows.any():
            return None
        wc, xc = w[rows], X[rows]
        mean = np.average(xc, axis=0, weights=wc)
        centred = xc - mean
        cov = (wc[:, None] * centred).T @ centred / wc.sum()
        model.append((wc.sum() / total, mean, (1 - reg) * cov + reg * np.eye(d)))
    return model


def _gaussian_log_density(X, mean, cov):
    chol = np.linalg.cholesky(cov)
    z = solve_triangular(chol, (X - mean).T, lower=True)
    return (-0.5 * (z**2).sum(axis=0) - np.log(np.diag(chol)).sum()
            - 0.5 * X.shape[1] * np.log(2 * np.pi))


def _component_log_densities(X, model):
    """n x k: log(share) + log density of every row under each Gaussian of the model."""
    return np.column_stack([np.log(p) + _gaussian_log_density(X, m, c) for p, m, c in model])


def qda_scores(X, y, model):
    """(accuracy, log-loss) of a QDA model on all rows."""
    log_joint = _component_log_densities(X, model)
    proba = np.exp(log_joint - logsumexp(log_joint, axis=1, keepdims=True))
    # scikit-learn's log-loss, whose clipping keeps a few hopeless rows from deciding it,
    # as in the logistic-regression lines.
    accuracy = float((proba.argmax(axis=1) == y).mean())
    return accuracy, log_loss(y, proba, labels=np.arange(len(model)))


def qda_case(quick, seeds, rare):
    n = 50_000 if quick else 200_000
    X, y = qda_set(np.random.default_rng(11), n, rare)
    best_accuracy, best_loss = qda_scores(X, y, fit_qda(X, y, np.ones(n), 3))
    # The weighted formulation with unit weights is scikit-learn's QDA with the same
    # shrinkage (up to its unbiased covariance); the check keeps the two honest.
    reference = QuadraticDiscriminantAnalysis(reg_param=0.01).fit(X, y)
    reference_loss = log_loss(y, reference.predict_proba(X))

    def score(idx, w):
        model = fit_qda(X[idx], y[idx], w, 3)
        if model is None:
            return [np.inf, np.inf]
        accuracy, loss = qda_scores(X, y, model)
        return [accuracy / best_accuracy, loss / best_loss]

    case = Case(f"CoresetQDA: QDA on all rows, {n} x 6, 3 classes, "
                + ("1% rare class, 0.1% far rows" if rare else "balanced")
                + f" (optimum accuracy {best_accuracy:.4f}, log-loss {best_loss:.4f}; "
                f"scikit-learn's QDA log-loss {reference_loss:.4f})",
                X, y, score, [("accuracy", True), ("log-loss", False)], seeds)
    for algorithm in CoresetQDA._possible_sensitivities:
        case.measure(f"CoresetQDA ({algorithm})", lambda a=algorithm: CoresetQDA(algorithm=a))
    return case.rows


# -- logistic regression ------------------------------------------------------------------

def _logistic(X, y, w=None):
    return LogisticRegression(C=1.0, max_iter=2000).fit(X, y, sample_weight=w)


def logistic_score(X, y):
    optimum = log_loss(y, _logistic(X, y).predict_proba(X))

    def score(idx, w):
        if len(np.unique(y[idx])) < 2:
            return [np.inf]
        return [log_loss(y, _logistic(X[idx], y[idx], w).predict_proba(X), labels=[0, 1])
                / optimum]

    return score, optimum


def rare_class_set(rng, n=100_000, d=10):
    """About 0.2% positive rows: fewer than half of a 1% coreset, so that the positive
    class holds fewer rows than the coreset size over the number of classes."""
    X = rng.normal(size=(n, d))
    p = 1 / (1 + np.exp(-(X @ rng.normal(size=d) - 12.0)))
    return X, (rng.uniform(size=n) < p).astype(int)


def logistic_cases(seeds):
    rng = np.random.default_rng(12345)
    rows = []
    rare_X, rare_y = rare_class_set(np.random.default_rng(2024))
    for title, (X, y) in [("two groups of 40 rows far out, labelled against the trend",
                           outlier_set(rng)),
                          ("imbalanced, about 2% positive", imbalanced_set(rng)),
                          (f"imbalanced, {int(rare_y.sum())} positive rows",
                           (rare_X, rare_y))]:
        score, optimum = logistic_score(X, y)
        case = Case(f"CoresetLG / CoresetLGBinary: full-data log-loss of a weighted "
                    f"logistic regression, {X.shape[0]} x {X.shape[1]}, {title} "
                    f"(optimum {optimum:.5f})", X, y, score, LOSS, seeds)
        for algorithm in CoresetLG._possible_sensitivities:
            case.measure(f"CoresetLG ({algorithm})", lambda a=algorithm: CoresetLG(algorithm=a))
        for algorithm in CoresetLGBinary._possible_sensitivities:
            case.measure(f"CoresetLGBinary ({algorithm})",
                         lambda a=algorithm: CoresetLGBinary(algorithm=a))
        rows += case.rows
    return rows


# -- linear SVM ---------------------------------------------------------------------------

def svm_objective(X, signs, C):
    """The full-data soft-margin objective 0.5 ||w||^2 + C sum_i max(0, 1 - y_i (x_i w + b))."""
    def objective(w, b):
        return 0.5 * float(w @ w) + C * float(np.maximum(0, 1 - signs * (X @ w + b)).sum())
    return objective


def fit_linear_svm(X, y, w, C):
    """A weighted linear SVM (hinge loss; liblinear scales C by each row's weight)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model = LinearSVC(loss="hinge", C=C, dual=True, tol=1e-6, max_iter=100_000,
                          intercept_scaling=10.0).fit(X, y, sample_weight=w)
    return model.coef_[0], model.intercept_[0]


def svm_cases(seeds):
    C = 1.0
    X, y = outlier_set(np.random.default_rng(12345))
    objective = svm_objective(X, np.where(y == 1, 1.0, -1.0), C)
    optimum = objective(*fit_linear_svm(X, y, None, C))

    def score(idx, w):
        if len(np.unique(y[idx])) < 2:
            return [np.inf]
        return [objective(*fit_linear_svm(X[idx], y[idx], w, C)) / optimum]

    case = Case(f"CoresetSVM: full-data soft-margin objective of a weighted linear SVM (C={C}), "
                f"{X.shape[0]} x {X.shape[1]}, two groups of 40 rows far out, labelled against "
                f"the trend (optimum {optimum:.1f})", X, y, score, LOSS, seeds)
    for algorithm in CoresetSVM._possible_sensitivities:
        case.measure(f"CoresetSVM ({algorithm})",
                     lambda a=algorithm: CoresetSVM(algorithm=a, C=C))
    return case.rows


# -- Gaussian mixtures --------------------------------------------------------------------

def weighted_em(X, w, k, seed, n_iter=300, tol=1e-5, reg=1e-6):
    """EM for a full-covariance Gaussian mixture with weighted rows (scikit-learn's
    GaussianMixture takes no weights), started from a weighted k-means; reg is added to
    every covariance as GaussianMixture's reg_covar."""
    resp = np.eye(k)[KMeans(k, n_init=2, random_state=seed).fit(X, sample_weight=w).labels_]
    previous = -np.inf
    for _ in range(n_iter):
        rw = resp * w[:, None]
        mass = rw.sum(axis=0) + 1e-300
        means = rw.T @ X / mass[:, None]
        model = []
        for j in range(k):
            centred = X - means[j]
            cov = (rw[:, j, None] * centred).T @ centred / mass[j] + reg * np.eye(X.shape[1])
            model.append((mass[j] / mass.sum(), means[j], cov))
        log_joint = _component_log_densities(X, model)
        total = logsumexp(log_joint, axis=1)
        resp = np.exp(log_joint - total[:, None])
        likelihood = float(np.average(total, weights=w))
        if likelihood - previous < tol:
            break
        previous = likelihood
    return model


def mixture_nll(X, model):
    return float(-logsumexp(_component_log_densities(X, model), axis=1).mean())


def gmm_case(quick, seeds, far):
    n, d, k = (20_000 if quick else 50_000), 4, K
    X = mixture(np.random.default_rng(3), n, d, far)
    # EM finds local optima: the optimum is the best of a few starts on all rows.
    optimum = min(mixture_nll(X, weighted_em(X, np.ones(n), k, seed)) for seed in range(3))
    reference = -GaussianMixture(k, n_init=3, random_state=0).fit(X).score(X)

    def score(idx, w):
        return [mixture_nll(X, weighted_em(X[idx], w, k, 0)) / optimum]

    case = Case(f"CoresetGMM: full-data negative log-likelihood of a weighted EM mixture, "
                f"{n} x {d}, {k} components, "
                + ("one holding 0.5% of the rows far away" if far else "balanced blobs")
                + f" (optimum {optimum:.4f}; scikit-learn's GaussianMixture {reference:.4f})",
                X, None, score, LOSS, seeds)
    case.measure("CoresetGMM (kmeans, k=2 default)", lambda: CoresetGMM())
    case.measure(f"CoresetGMM (kmeans, k={k})", lambda: CoresetGMM(k=k))
    return case.rows


# -- NMF ----------------------------------------------------------------------------------

def nmf_set(rng, n, d, k, rare):
    """Non-negative rows mixing k - 1 common parts; with `rare`, 0.1% of the rows are
    made mostly of one more part, strongly enough for it to be among the k of all rows."""
    parts = rng.gamma(1.0, size=(k, d))
    coefficients = rng.gamma(1.0, size=(n, k))
    coefficients[:, -1] = 0.0
    if rare:
        rows = rng.choice(n, max(2, n // 1000), replace=False)
        coefficients[rows, -1] = 30.0
    else:
        coefficients[:, -1] = rng.gamma(1.0, size=n)
    return coefficients @ parts + 0.5 * rng.random(size=(n, d))


def nmf_case(quick, seeds, rare):
    n, d, k = (10_000 if quick else 30_000), 20, 5
    X = nmf_set(np.random.default_rng(5), n, d, k, rare)

    def fit(rows):
        return NMF(k, init="nndsvda", max_iter=1000, random_state=0).fit(rows)

    def cost(model):
        # Frobenius error of all rows on the fitted parts. The coefficients of rows that
        # the parts cannot represent converge slowly; 200 sweeps leave the error within
        # 0.1% of the converged one at a fifth of the time.
        parts = model.components_
        coefficients = non_negative_factorization(
            X, H=parts, update_H=False, n_components=k, max_iter=200, tol=1e-4)[0]
        return float(np.linalg.norm(X - coefficients @ parts))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        optimum = cost(fit(X))

    def score(idx, w):
        # A row scaled by sqrt(w) counts w times in the squared error, whatever its
        # coefficients: the weighted NMF is the NMF of the scaled rows.
        return [cost(fit(np.sqrt(w)[:, None] * X[idx])) / optimum]

    case = Case(f"CoresetNMF: full-data reconstruction error (Frobenius) of NMF fitted on "
                f"the scaled rows, {n} x {d}, k={k}, "
                + ("one part used by 0.1% of the rows" if rare else "balanced")
                + f" (optimum {optimum:.3f})", X, None, score, LOSS, seeds)
    # A factorisation stopped by its iteration limit is still one to score, here and in
    # the class's own sensitivity: the table is not interleaved with its warnings.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        case.measure(f"CoresetNMF (k={k})", lambda: CoresetNMF(k, None))
    return case.rows


# -- uniform sanity lines -----------------------------------------------------------------

def least_squares_score(X, y):
    a = np.hstack([X, np.ones((len(X), 1))])

    def loss(idx, w):
        s = np.sqrt(w)
        beta = np.linalg.lstsq(a[idx] * s[:, None], y[idx] * s, rcond=None)[0]
        return float(((a @ beta - y) ** 2).sum())

    optimum = loss(np.arange(len(X)), np.ones(len(X)))
    return (lambda idx, w: [loss(idx, w) / optimum]), optimum


def uniform_cases(quick, seeds):
    n = 50_000 if quick else 200_000
    rng = np.random.default_rng(21)
    X = rng.normal(size=(n, 10))
    y = X @ rng.normal(size=10) + rng.normal(size=n)
    score, optimum = least_squares_score(X, y)
    case = Case(f"CoresetUniform: full-data least-squares loss, {n} x 10 Gaussian design "
                f"(optimum {optimum:.1f}); these should match uniform", X, y, score, LOSS,
                seeds)
    case.measure("CoresetUniform (uniform)", lambda: CoresetUniform())
    case.measure("CoresetUniform (kmeans, k=2)", lambda: CoresetUniform(algorithm="kmeans"))
    case.measure("CoresetUniformRegression (uniform)", lambda: CoresetUniformRegression())
    rows = case.rows

    X, y = imbalanced_set(np.random.default_rng(12345))
    score, optimum = logistic_score(X, y)
    case = Case(f"CoresetUniformClassification: full-data log-loss of a weighted logistic "
                f"regression, another imbalanced draw, about 2% positive (optimum {optimum:.5f}); "
                "sampled per class",
                X, y, score, LOSS, seeds)
    case.measure("CoresetUniformClassification", lambda: CoresetUniformClassification())
    return rows + case.rows


# -- analytics ----------------------------------------------------------------------------

def analytics_set(rng, n, distinct):
    """Rows repeating `distinct` distinct rows of four small integers and one float, with
    Zipf-like frequencies; the first distinct row of each is listed once, at least."""
    table = np.column_stack([rng.integers(0, 50, size=(distinct, 4)),
                             rng.normal(size=distinct)]).astype(np.float64)
    table = np.unique(table, axis=0)
    p = 1.0 / np.arange(1, len(table) + 1) ** 1.1
    return table[rng.choice(len(table), size=n, p=p / p.sum())]


def analytics_case(quick, seeds, distinct_share):
    n = 50_000 if quick else 200_000
    X = analytics_set(np.random.default_rng(9), n, max(10, int(distinct_share * n)))
    n_distinct = len(np.unique(X, axis=0))
    means, spread = X.mean(axis=0), X.std(axis=0)

    def score(idx, w):  # the largest error of a weighted column mean, in column spreads
        return [float(np.max(np.abs(np.average(X[idx], axis=0, weights=w) - means) / spread))]

    def leaf(coreset, m, seed):  # a chunk's state, then the leaf's build from it
        coreset.compute_sensitivities(X)
        return coreset.build(X, new_state=coreset.to_dict(), coreset_size=m)

    def parent(coreset, m, seed):  # a parent node: the rows with their weights
        return coreset.build(X, w=np.ones(n), coreset_size=m)

    case = Case(f"CoresetAnalytics: weighted column means and counts, {n} x 5 rows, "
                f"{n_distinct} distinct; metric = largest column-mean error / column spread",
                X, None, score, [("mean error", False)], seeds)
    case.measure("CoresetAnalytics (leaf, from state)", CoresetAnalytics, leaf)
    case.measure("CoresetAnalytics (parent, from rows)", CoresetAnalytics, parent)
    return case.rows


# -- runner -------------------------------------------------------------------------------

def run(quick: bool = False):
    seeds = range(2 if quick else 5)
    rows = []
    for rare in (True, False):
        rows += svd_case(quick, seeds, rare)
    for rare in (True, False):
        rows += qda_case(quick, seeds, rare)
    rows += logistic_cases(seeds)
    rows += svm_cases(seeds)

    for far in (True, False):
        rows += gmm_case(quick, seeds, far)
    for rare in (True, False):
        rows += nmf_case(quick, seeds, rare)
    rows += uniform_cases(quick, seeds)
    for distinct_share in (0.002, 0.1):
        rows += analytics_case(quick, seeds, distinct_share)
    return rows
