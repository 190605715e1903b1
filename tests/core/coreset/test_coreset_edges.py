"""Coresets at the edges: small classes, class weights on a restored state, seeds of the
clustering seedings and refused bad input."""

import warnings

import numpy as np
import pytest

from tamblewick import _engine
from tamblewick.core.coreset import (
    CoresetDTC,
    CoresetGMM,
    CoresetKMeans,
    CoresetLG,
    CoresetPCA,
    CoresetQDA,
    CoresetReg,
    CoresetSVD,
)
from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics
from tamblewick.core.coreset.nmf_sampler import CoresetNMF
from tamblewick.core.coreset.regtree_sampler import CoresetDTR


def _z_scores(estimates, truth):
    estimates = np.asarray(estimates, dtype=np.float64)
    se = estimates.std(axis=0, ddof=1) / np.sqrt(len(estimates))
    gap = estimates.mean(axis=0) - truth
    return np.where(se > 0, gap / np.where(se > 0, se, 1.0), np.where(gap == 0, 0.0, np.inf))


@pytest.fixture(scope="module")
def small_class():
    """300 rows, one class of 3 rows: at size 30 it is owed a tenth of a row."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = np.full(300, 2)
    y[:3] = 1
    y[3:150] = 0
    return X, y


@pytest.mark.parametrize("fair", ["training", "cleaning", None])
@pytest.mark.parametrize("cls", [CoresetLG, CoresetDTC])
def test_weighted_class_totals_are_unbiased_with_a_tiny_class(small_class, cls, fair):
    X, y = small_class
    totals, drawn = [], 0
    for seed in range(200):
        idx, w = cls(random_state=seed).build(X, y, coreset_size=30, fair=fair)
        totals.append(np.bincount(y[idx], weights=w, minlength=3))
        drawn += np.any(y[idx] == 1)
    assert np.all(np.abs(_z_scores(totals, np.bincount(y))) < 3)
    if fair:
        assert drawn == 200  # every coreset holds the small class


@pytest.mark.parametrize("fair", ["training", "cleaning", None])
def test_regression_tree_target_sum_is_unbiased(fair):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 2))
    # A long tail: its few rows form the classes the labelling derives last.
    y = np.concatenate([rng.normal(size=290), 30 + 5 * rng.random(10)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sums = [np.dot(y[idx], w) for idx, w in (
            CoresetDTR(random_state=seed).build(X, y, coreset_size=30, fair=fair)
            for seed in range(200))]
    assert abs(_z_scores(np.array(sums)[:, None], y.sum())[0]) < 3


@pytest.mark.parametrize("s, groups, floors, budget, by_count, expected", [
    # The 1-row class would be owed 0.1 rows; it still gets one.
    ([1.0] * 30, [0] * 29 + [1], [0, 0], 3, False, [2, 1]),
    # Not enough budget for one row each: plain shares.
    ([1.0] * 30, [0] * 28 + [1, 2], [0, 0, 0], 2, False, [2, 0, 0]),
    # Masses near the top of the range do not overflow into an empty allocation.
    ([1e308] * 4 + [1e307] * 4, [0] * 4 + [1] * 4, [0, 0], 4, False, [3, 1]),
    # Counts, floors, caps and rows left out (-1).
    ([5.0, 1.0, 1.0, 1.0, 9.0], [0, 1, 1, 1, -1], [0, 2], 10, True, [1, 3]),
    ([0.0] * 6, [0, 0, 0, 0, 1, 1], [0, 0], 3, False, [2, 1]),
])
def test_class_budgets(s, groups, floors, budget, by_count, expected):
    got = _engine.sampling.class_budgets(np.array(s), np.array(groups, dtype=np.int64),
                                         np.array(floors, dtype=np.int64), budget, by_count)
    assert got.tolist() == expected


def test_class_budgets_refuse_bad_groups():
    with pytest.raises(IndexError):
        _engine.sampling.class_budgets(np.ones(2), np.array([0, 3]), np.zeros(2, dtype=np.int64),
                                       2, False)
    with pytest.raises(ValueError):
        _engine.sampling.class_budgets(np.ones(2), np.array([0]), np.zeros(1, dtype=np.int64),
                                       2, False)


def test_class_weights_enter_once_from_a_saved_state(small_class):
    X, y = small_class
    built = CoresetDTC(random_state=0)
    built.build(X, y, coreset_size=30, class_weight={1: 2.0})
    state = built.to_dict()
    again = CoresetDTC(random_state=0)
    again.build(X, y, w=None, new_state=state, coreset_size=30, class_weight={1: 2.0})
    np.testing.assert_allclose(again.w, built.w)
    np.testing.assert_allclose(again.w[y == 1], 2.0)


@pytest.mark.parametrize("make", [
    lambda seed: CoresetKMeans(algorithm="practical", random_state=seed, k=4),
    lambda seed: CoresetKMeans(algorithm="offline", random_state=seed, k=4),
    lambda seed: CoresetGMM(random_state=seed, k=3),
], ids=["practical", "offline", "gmm"])
def test_clustering_seedings_follow_the_coreset_seed(make):
    X = np.random.default_rng(2).normal(size=(200, 3))
    first = make(7).build(X, coreset_size=20)
    np.random.random(10)  # a draw elsewhere on the process-wide generator
    second = make(7).build(X, coreset_size=20)
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_allclose(first[1], second[1])


def test_nmf_sample_follows_the_coreset_seed():
    # More components than columns: the factorisation starts from a random guess.
    X = np.random.default_rng(3).random((60, 3))

    def sample():
        c = CoresetNMF(4, 10)
        c.random_state = 11
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return c.sample(X, w=None, replace=True)

    first = sample()
    np.random.random(10)
    second = sample()
    np.testing.assert_array_equal(first[0], second[0])


def test_kmeans_without_a_seed_uses_the_process_wide_generator():
    X = np.random.default_rng(2).normal(size=(200, 3))
    runs = []
    for _ in range(2):
        np.random.seed(5)
        c = CoresetKMeans(algorithm="practical", k=4)
        c.compute_sensitivities(X)
        runs.append(c.center_idxs_)
    np.testing.assert_array_equal(runs[0], runs[1])


@pytest.mark.parametrize("y, message", [
    (np.array(["a", "b"] * 20), "numeric"),
    (np.r_[np.ones(39), np.inf], "finite"),
    (np.ones((40, 2)), "one-dimensional"),
    (np.ones(39), "one entry per row"),
    (None, "y must be given"),
])
def test_regression_tree_refuses_bad_targets(y, message):
    X = np.random.default_rng(4).normal(size=(40, 2))
    with pytest.raises(ValueError, match=message):
        CoresetDTR(random_state=0).build(X, y, coreset_size=10)


@pytest.mark.parametrize("kwargs, message", [
    ({"w": np.r_[np.ones(9), -1.0]}, "w must be"),
    ({"w": np.r_[np.ones(9), np.nan]}, "w must be"),
    ({"w": np.ones(3)}, "w must have"),
    ({"coreset_size": -1}, "coreset_size"),
])
def test_analytics_refuses_bad_weights_and_sizes(kwargs, message):
    X = np.arange(20.0).reshape(10, 2)
    kwargs = {"coreset_size": 5, **kwargs}
    with pytest.raises(ValueError, match=message):
        CoresetAnalytics().build(X, **kwargs)
    if "w" in kwargs:
        with pytest.raises(ValueError, match=message):
            CoresetAnalytics().compute_sensitivities(X, w=kwargs["w"])


# -- extreme scales --------------------------------------------------------------------------

HUGE, TINY = 2.0 ** 531, 2.0 ** -664  # about 1e160 and 1e-200: exact powers of two
# name: (coreset, target, relative tolerance). PCA, QDA and the SVD road of linear
# regression factorise in float32 whatever dtype they are given, so they agree to
# float32 precision; the others work in float64.
SCALE_INVARIANT = {
    "svd": (lambda: CoresetSVD(random_state=0, dtype="float64"), None, 1e-10),
    "pca": (lambda: CoresetPCA(random_state=0, dtype="float64"), None, 1e-6),
    "reg": (lambda: CoresetReg(random_state=0, dtype="float64"), "regression", 1e-6),
    "reg-dm": (lambda: CoresetReg(algorithm="dm", random_state=0, dtype="float64"),
               "regression", 1e-10),
    "qda": (lambda: CoresetQDA(random_state=0, dtype="float64"), "labels", 1e-6),
    "kmeans": (lambda: CoresetKMeans(random_state=0), None, 1e-10),
    "gmm": (lambda: CoresetGMM(random_state=0), None, 1e-10),
    "lg": (lambda: CoresetLG(random_state=0), "labels", 1e-10),
    "dtc": (lambda: CoresetDTC(random_state=0), "labels", 1e-10),
    "dtr": (lambda: CoresetDTR(random_state=0), "regression", 1e-10),
}


@pytest.fixture(scope="module")
def scaled_data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(200, 4))
    targets = {"labels": (X[:, 0] + 0.3 * rng.normal(size=200) > 0).astype(int),
               "regression": X @ [1.0, 2.0, 0.0, 1.0] + rng.normal(size=200), None: None}
    return X, targets


@pytest.mark.parametrize("name", sorted(SCALE_INVARIANT))
def test_extreme_scales_give_the_coreset_of_scale_one(scaled_data, name):
    make, target, rtol = SCALE_INVARIANT[name]
    X, targets = scaled_data
    y = targets[target]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        runs = []
        for scale in (1.0, HUGE, TINY):
            c = make()
            idx, w = c.build(X * scale, y, coreset_size=20)
            runs.append((np.asarray(c.sensitivities, dtype=np.float64), idx, w))
    for s, idx, w in runs[1:]:
        np.testing.assert_allclose(s, runs[0][0], rtol=rtol)
        np.testing.assert_array_equal(idx, runs[0][1])
        np.testing.assert_allclose(w, runs[0][2], rtol=rtol)


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_cluster_scores_at_extreme_scales(scaled_data, algorithm):
    # Only the distance term d_i / I depends on the scale c, as 1 / c: from scales 1 and
    # 2 the scores at any scale follow.
    X, _ = scaled_data

    def scores(scale):
        c = CoresetKMeans(algorithm=algorithm, random_state=0, k=4)
        idx, _ = c.build(X * scale, coreset_size=20)
        assert idx.min() >= 0
        return c.sensitivities

    one, two = scores(1.0), scores(2.0)
    for scale in (HUGE, TINY):
        expected = 2 * (one - two) / scale + (2 * two - one)
        np.testing.assert_allclose(scores(scale), expected, rtol=1e-10)


def test_kmeans_plusplus_never_returns_a_missing_centre():
    # Distances that overflow in the kernel itself: every candidate's potential is inf.
    X = np.random.default_rng(6).normal(size=(50, 3)) * 1e300
    idx = _engine.clustering.kmeans_plusplus(1, X, None, 4, 3, True, 1)
    assert len(idx) == 4 and idx.min() >= 0 and idx.max() < 50


@pytest.mark.parametrize("make, y", [
    (lambda: CoresetSVD(random_state=0), None),
    (lambda: CoresetPCA(random_state=0), None),
    (lambda: CoresetLG(random_state=0), np.repeat([0, 1], 10)),
])
def test_non_finite_input_still_raises(make, y):
    X = np.random.default_rng(7).normal(size=(20, 3)) * HUGE
    X[3, 1] = np.inf
    with pytest.raises(ValueError, match="infs or NaNs|finite"):
        make().build(X, y, coreset_size=5)


def test_huge_sensitivities_still_fill_every_class():
    class Huge(CoresetDTC):
        def sensitivity(self, X, y=None, w=None):
            return np.full(X.shape[0], 1e308)

    y = np.repeat([0, 1, 2], 10)
    idx, w = Huge(random_state=0).build(np.zeros((30, 2)), y, coreset_size=9)
    assert np.bincount(y[idx], minlength=3).min() >= 1
    np.testing.assert_allclose(np.bincount(y[idx], weights=w), 10.0)
