"""Unified sensitivity of logistic regression.

Quality: a logistic regression fitted on a sensitivity sample of m rows (drawn with
probability proportional to the unified sensitivity, weighted 1 / (m p)) against one
fitted on a uniform sample of the same size; each is scored by its log-loss on the full
data over the log-loss of the model fitted on the full data (1.0 is optimal). Mean and
worst over several seeds, on a set with two small groups of outlying rows and on an
imbalanced set.

Speed: the engine's unified sensitivity against a NumPy formulation of it (one thin SVD
per class).
"""

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss

from harness import compare, print_header
from tamblewick.core.coreset.logit_sampler import sensitivity_unified

N_ROWS = 100_000
N_FEATURES = 10
SEEDS = range(5)
SIZES = [500, 1000, 2000]


def _logistic_labels(rng, x, beta, intercept):
    p = 1 / (1 + np.exp(-(x @ beta + intercept)))
    return (rng.uniform(size=len(x)) < p).astype(int)


def outlier_set(rng):
    """A logistic set with two groups of 40 rows far out and labelled against the trend."""
    x = rng.normal(size=(N_ROWS, N_FEATURES))
    beta = rng.normal(size=N_FEATURES)
    y = _logistic_labels(rng, x, beta, 0.0)
    for group, shift in enumerate((12.0, -15.0)):
        rows = rng.choice(N_ROWS, 40, replace=False)
        x[rows] = rng.normal(size=(40, N_FEATURES)) * 0.5
        x[rows, group] += shift
        y[rows] = (x[rows] @ beta < 0).astype(int)
    return x, y


def imbalanced_set(rng):
    """About 2% positive rows."""
    x = rng.normal(size=(N_ROWS, N_FEATURES))
    beta = rng.normal(size=N_FEATURES)
    return x, _logistic_labels(rng, x, beta, -5.0)


def _fit(x, y, w=None):
    model = LogisticRegression(C=1.0, max_iter=2000)
    return model.fit(x, y, sample_weight=w)


def _ratio(model, x, y, optimum):
    return log_loss(y, model.predict_proba(x), labels=[0, 1]) / optimum


def quality(name, x, y):
    optimum = log_loss(y, _fit(x, y).predict_proba(x))
    s = sensitivity_unified(x, y, dtype="float64")
    p = s / s.sum()
    print(f"{name}: full-data log-loss {optimum:.5f}; ratios over it (mean / worst of "
          f"{len(SEEDS)} seeds)")
    rows = []
    for m in SIZES:
        coreset, uniform = [], []
        for seed in SEEDS:
            rng = np.random.default_rng(seed)
            idx = rng.choice(len(x), m, p=p)
            # Only samples that hold both classes can be fitted; a uniform sample of an
            # imbalanced set may miss the small one, and then it counts as a failure.
            coreset.append(_ratio(_fit(x[idx], y[idx], 1 / (m * p[idx])), x, y, optimum)
                           if len(np.unique(y[idx])) == 2 else np.inf)
            idx = rng.choice(len(x), m, replace=False)
            uniform.append(_ratio(_fit(x[idx], y[idx]), x, y, optimum)
                           if len(np.unique(y[idx])) == 2 else np.inf)
        row = {"set": name, "size": m, "coreset_mean": np.mean(coreset),
               "coreset_worst": np.max(coreset), "uniform_mean": np.mean(uniform),
               "uniform_worst": np.max(uniform)}
        print(f"  m={m:5d}  unified {row['coreset_mean']:.4f} / {row['coreset_worst']:.4f}   "
              f"uniform {row['uniform_mean']:.4f} / {row['uniform_worst']:.4f}", flush=True)
        rows.append(row)
    return rows


def numpy_unified(x, y, w):
    out = np.zeros(len(x))
    for c in np.unique(y):
        idx = np.where(y == c)[0]
        a = np.hstack([x[idx], np.ones((len(idx), 1))]) * np.sqrt(w[idx])[:, None]
        u = np.linalg.svd(a, full_matrices=False)[0]
        w_sum = w[idx].sum()
        out[idx] = 32 * (2 * w[idx] / w_sum + np.einsum("ij,ij->i", u, u)) * w_sum
    return out


def speed(quick):
    print_header("unified sensitivity (float64, weighted): engine vs numpy.linalg.svd per class")
    rng = np.random.default_rng(0)
    rows = []
    cases = [(100_000, 10, 2), (100_000, 50, 5), (1_000_000, 20, 2)]
    for n, d, n_classes in cases[:2] if quick else cases:
        x = rng.normal(size=(n, d))
        y = rng.integers(0, n_classes, n)
        w = rng.uniform(0.5, 2.0, n)
        label = f"{n} x {d}, {n_classes} classes"
        rows.append(compare(label + ", 1 thread",
                            lambda: sensitivity_unified(x, y, w, dtype="float64"),
                            lambda: numpy_unified(x, y, w)))
        rows.append(compare(label + ", with info",
                            lambda: sensitivity_unified(x, y, w, dtype="float64",
                                                        return_info=True)[0],
                            lambda: numpy_unified(x, y, w)))
    return rows


def run(quick: bool = False):
    print_header("logistic regression on unified-sensitivity coresets vs uniform samples")
    rng = np.random.default_rng(12345)
    rows = quality("two outlying groups", *outlier_set(rng))
    rows += quality("imbalanced (~2% positive)", *imbalanced_set(rng))
    return rows + speed(quick)
