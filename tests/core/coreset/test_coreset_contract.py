"""What every coreset class promises, checked the same way for each: weighted column sums
unbiased over seeds, the same seed giving the same sample (also after a saved-state round
trip), the coreset size honoured, and bad input refused. A new class joins the table with
one line."""

import warnings
from typing import Callable, NamedTuple, Optional

import numpy as np
import pytest

from tamblewick.core.coreset import (
    CoresetAnalytics,
    CoresetDTC,
    CoresetDTR,
    CoresetGMM,
    CoresetKMeans,
    CoresetLG,
    CoresetLGBinary,
    CoresetNMF,
    CoresetPCA,
    CoresetQDA,
    CoresetReg,
    CoresetSVD,
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
)
from tamblewick.core.coreset.svm_sampler import CoresetSVM

N, SIZE = 120, 24


class Case(NamedTuple):
    make: Callable[[Optional[int]], object]
    target: Optional[str] = None  # "labels", "binary", "regression" or None
    # Distinct rows with their counts, the heaviest first, rather than a weighted draw.
    exact: bool = False
    # Draws without reading the features, so that their values cannot spoil the sample.
    reads_features: bool = True
    # Cluster centres top their clusters' weights up to the cluster totals, never down:
    # by design the weighted sums of these coresets run high, so they are not estimates.
    estimates: bool = True
    params: Optional[dict] = None  # what `from_dict` needs to construct the class


def _seeded(cls, **kwargs):
    return lambda seed: cls(random_state=seed, **kwargs)


def _nmf(seed):
    c = CoresetNMF(2, SIZE)
    c.random_state = seed
    return c


CASES = {
    **{f"svd-{a}": Case(_seeded(CoresetSVD, algorithm=a))
       for a in ("svd", "super", "group", "woodruff")},
    **{f"pca-{a}": Case(_seeded(CoresetPCA, algorithm=a)) for a in ("svd", "super", "group")},
    **{f"reg-{a}": Case(_seeded(CoresetReg, algorithm=a), "regression") for a in ("svd", "dm")},
    **{f"qda-{a}": Case(_seeded(CoresetQDA, algorithm=a), "labels") for a in ("svd", "super")},
    **{f"kmeans-{a}": Case(_seeded(CoresetKMeans, algorithm=a))
       for a in ("lightweight", "lightweight_per_feature")},
    **{f"kmeans-{a}": Case(_seeded(CoresetKMeans, algorithm=a, k=3), estimates=False)
       for a in ("practical", "offline")},
    **{f"lg-{a}": Case(_seeded(CoresetLG, algorithm=a), "labels")
       for a in ("unified", "qda", "lightweight")},
    **{f"lgbinary-{a}": Case(_seeded(CoresetLGBinary, algorithm=a), "binary")
       for a in ("svd", "dm", "logit")},
    **{f"dtc-{a}": Case(_seeded(CoresetDTC, algorithm=a), "labels")
       for a in ("unified", "lightweight")},
    **{f"dtr-{a}": Case(_seeded(CoresetDTR, algorithm=a), "regression")
       for a in ("dtr_method_1", "dtr_method_2", "dtr_method_4")},
    **{f"svm-{a}": Case(_seeded(CoresetSVM, algorithm=a), "binary")
       for a in ("unified", "kmeans")},
    "gmm": Case(_seeded(CoresetGMM, k=3)),
    "uniform": Case(_seeded(CoresetUniform), reads_features=False),
    "uniform-clf": Case(_seeded(CoresetUniformClassification), "labels", reads_features=False),
    "uniform-reg": Case(_seeded(CoresetUniformRegression), "regression",
                        reads_features=False),
    "nmf": Case(_nmf, params={"k": 2, "coreset_size": SIZE}),
    "analytics": Case(lambda seed: CoresetAnalytics(), exact=True),
}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    # Non-negative (for NMF), with a few repeated rows and a small third class.
    X = np.abs(rng.normal(size=(N, 3))) + 0.1
    X[N - 10:] = X[:10]
    labels = np.where(X[:, 0] > 0.8, 1, 0)
    labels[:4] = 2
    return {"X": X, "labels": labels, "binary": (X[:, 1] > 0.8).astype(int),
            "regression": X @ [1.0, -2.0, 0.5] + rng.normal(size=N), None: None}


def _build(case, seed, X, y, **kwargs):
    np.random.seed(seed)  # for the algorithms that draw from NumPy's global generator
    c = case.make(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        idx, w = c.build(X, y, **{"coreset_size": SIZE, **kwargs})
    return c, np.asarray(idx), np.asarray(w, dtype=np.float64)


@pytest.mark.parametrize("name", sorted(n for n, c in CASES.items() if c.estimates))
def test_weighted_column_sums_are_unbiased(data, name):
    case = CASES[name]
    X, y = data["X"], data[case.target]
    truth = X.sum(axis=0)
    if case.exact:  # the heaviest distinct rows, with their counts: all of them here
        _, idx, w = _build(case, 0, X, y, coreset_size=N)
        assert len(idx) == N - 10
        np.testing.assert_allclose(w @ X[idx], truth)
        return
    runs = 120
    sums = np.array([w @ X[idx] for _, idx, w in (_build(case, s, X, y) for s in range(runs))])
    se = sums.std(axis=0, ddof=1) / np.sqrt(runs)
    # Four standard errors: the table makes over a hundred such comparisons.
    assert np.all(np.abs(sums.mean(axis=0) - truth) < 4 * se + 1e-9 * np.abs(truth))


@pytest.mark.parametrize("name", sorted(CASES))
def test_same_seed_same_sample_also_from_a_saved_state(data, name):
    case = CASES[name]
    X, y = data["X"], data[case.target]
    first, idx, w = _build(case, 3, X, y)
    _, again_idx, again_w = _build(case, 3, X, y)
    np.testing.assert_array_equal(idx, again_idx)
    np.testing.assert_allclose(w, again_w)
    assert idx.size and idx.size <= SIZE
    state = first.to_dict()
    restored = type(first).from_dict(state, case.params)
    np.testing.assert_array_equal(restored.idxs, idx)
    np.testing.assert_allclose(restored.weights, w)
    if case.exact:
        return
    # Sampling again from the saved sensitivities is just as reproducible.
    _, resampled_idx, resampled_w = _build(case, 4, X, y, new_state=state)
    _, again_idx, again_w = _build(case, 4, X, y, new_state=state)
    np.testing.assert_array_equal(resampled_idx, again_idx)
    np.testing.assert_allclose(resampled_w, again_w)


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_size_covering_every_row_takes_every_row(data, name):
    case = CASES[name]
    X, y = data["X"], data[case.target]
    _, idx, w = _build(case, 0, X, y, coreset_size=10 * N)
    assert len(np.unique(idx)) == len(idx)
    np.testing.assert_allclose(w @ X[idx], X.sum(axis=0))


def _bad_inputs(X, y, case):
    nan, inf = X.copy(), X.copy()
    nan[5, 1], inf[7, 2] = np.nan, np.inf
    # Counting distinct rows takes missing values as values, and an empty block or a
    # size of 0 gives an empty description rather than a wrong one.
    if case.reads_features and not case.exact:
        yield "nan", dict(X=nan, y=y)
        yield "inf", dict(X=inf, y=y)
    if not case.exact:
        yield "empty", dict(X=X[:0], y=None if y is None else y[:0])
        yield "size 0", dict(X=X, y=y, coreset_size=0)
    yield "short w", dict(X=X, y=y, w=np.ones(N - 1))
    yield "negative w", dict(X=X, y=y, w=np.r_[-np.ones(1), np.ones(N - 1)])
    if y is not None:
        yield "short y", dict(X=X, y=y[:-1])
    yield "size -1", dict(X=X, y=y, coreset_size=-1)


@pytest.mark.parametrize("name", sorted(CASES))
def test_bad_input_is_refused(data, name):
    case = CASES[name]
    X, y = data["X"], data[case.target]
    for what, kwargs in _bad_inputs(X, y, case):
        c = case.make(0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pytest.raises((ValueError, TypeError)):
                c.build(**{"coreset_size": SIZE, **kwargs})
                pytest.fail(f"{what} was accepted")
