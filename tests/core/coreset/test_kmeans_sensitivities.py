"""Lightweight, practical and offline k-means sensitivities, checked against plain NumPy
formulations of the same formulas."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.spatial.distance import cdist

from tamblewick.core.coreset.kmeans_sampler import (
    adjust_centers_ind,
    estimate_lightweight,
    sensitivity_lightweight,
    sensitivity_offline,
    sensitivity_practical,
)


def reference_lightweight(X, w, per_feature):
    X = X.astype(np.float64)
    mu = np.average(X, weights=w, axis=0)
    if per_feature:
        D = ((X - mu) * w[:, None]) ** 2
        return 0.5 * w / w.sum() + (0.5 * D / (D.sum(axis=0) + 1e-20)).sum(axis=1)
    d = np.linalg.norm(X - mu, axis=1) ** 2 * w
    return 0.5 * w / w.sum() + 0.5 * d / (d.sum() + 1e-20)


def reference_cluster(X, w, centers, k, method):
    dist = cdist(X.astype(np.float64), centers.astype(np.float64))
    closest = dist.argmin(axis=1)
    d = dist[np.arange(len(X)), closest]
    clusters, inv = np.unique(closest, return_inverse=True)
    W = np.array([w[closest == c].sum() for c in clusters])[inv]
    C = np.array([(d[closest == c] ** 2 * w[closest == c]).sum() for c in clusters])[inv]
    inertia, eps = (d**2 * w).sum(), np.finfo(float).eps
    if method == "practical":
        alpha = 16 * (np.log(k) + 2)
        # The cluster terms count a row as many times as it weighs.
        s = alpha * w * d / (inertia + eps) + w * (2 * alpha * C / (W * (inertia + eps))
                                                  + 4 * len(X) / W)
    else:
        s = w * d / (2 * inertia + eps) + w / (2 * k * W)
    return s, closest


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(300, 4)) * [1.0, 3.0, 0.5, 2.0] + [0, 5, -2, 1]
    w = rng.uniform(0.5, 3.0, size=300)
    return X, w


@pytest.mark.parametrize("per_feature", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_lightweight_matches_formula_and_estimate_reproduces_it(data, per_feature, dtype):
    X, w = data[0].astype(dtype), data[1].astype(dtype)
    s, info = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    rtol = 1e-4 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(s, reference_lightweight(X, w.astype(float), per_feature), rtol=rtol)
    assert s.shape == (300,) and s.dtype == dtype
    assert list(info) == ["mu", "w_sum", "di_sum"]
    np.testing.assert_allclose(info["mu"], np.average(X, weights=w, axis=0), rtol=rtol)
    assert np.ndim(info["w_sum"]) == 0 and isinstance(info["w_sum"], np.generic)
    assert np.shape(info["di_sum"]) == ((4,) if per_feature else ())
    # Unit share of weight plus one share per column (or one in all) of distance.
    np.testing.assert_allclose(s.sum(), 0.5 + 0.5 * (4 if per_feature else 1), rtol=rtol)
    est = estimate_lightweight(X=X, w=w, per_feature=per_feature, **info)
    np.testing.assert_allclose(est, s, rtol=rtol)
    np.testing.assert_array_equal(sensitivity_lightweight(X, w, per_feature=per_feature), s)


def test_lightweight_row_at_mean_constant_column_and_sparse_input():
    X = np.column_stack([np.arange(21.0) - 10, np.full(21, 3.0)])
    plain = sensitivity_lightweight(X)
    assert plain[10] == pytest.approx(0.5 / 21)
    per = sensitivity_lightweight(X, per_feature=True)
    # The constant column's total is 0: it adds nothing and makes no NaN.
    np.testing.assert_allclose(per, sensitivity_lightweight(X[:, :1], per_feature=True))
    assert per.sum() == pytest.approx(1.0)
    np.testing.assert_allclose(sensitivity_lightweight(sp.csr_matrix(X)), plain)


def test_lightweight_below_twenty_rows_gives_weight_shares_and_still_the_information():
    X = np.random.default_rng(1).normal(size=(19, 3)).astype(np.float32)
    w = np.arange(1.0, 20.0)
    s = sensitivity_lightweight(X, w)
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, w / w.sum())
    s_info, info = sensitivity_lightweight(X, w, per_feature=True, return_info=True)
    np.testing.assert_array_equal(s_info, s)
    assert set(info) == {"mu", "w_sum", "di_sum"} and np.shape(info["di_sum"]) == (3,)
    one = estimate_lightweight(X[0], 1.0, **info, per_feature=True)
    assert one.shape == (1,) and np.isfinite(one).all()
    # At twenty rows the formula takes over.
    X20 = np.vstack([X, X[:1] + 5])
    np.testing.assert_allclose(sensitivity_lightweight(X20),
                               reference_lightweight(X20, np.ones(20), False), rtol=1e-4)


@pytest.mark.parametrize("per_feature, distance_factor", [(False, 2), (True, 4)])
def test_estimate_doubling_a_weight(per_feature, distance_factor):
    X = np.array([[1.0, 2.0], [3.0, -1.0]])
    mu, w_sum = np.array([0.0, 0.5]), 10.0
    di_sum = np.array([4.0, 6.0]) if per_feature else 9.0
    one = estimate_lightweight(X, 1.0, mu, w_sum, di_sum, per_feature=per_feature)
    two = estimate_lightweight(X, 2.0, mu, w_sum, di_sum, per_feature=per_feature)
    weight_term = 0.5 / w_sum
    np.testing.assert_allclose(two, 2 * weight_term + distance_factor * (one - weight_term))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: estimate_lightweight(np.ones((3, 2)), None, np.zeros(3), 3, 1.0),
         ValueError, "^mu and X must have the same number of features$"),
        (lambda: estimate_lightweight(np.ones((3, 2)), None, np.zeros(2), None, 1.0),
         TypeError, None),
        (lambda: sensitivity_lightweight(np.ones(30)), ValueError, None),
        (lambda: sensitivity_lightweight(np.ones((30, 2)), np.ones(29)), ValueError, None),
        (lambda: sensitivity_lightweight(np.ones((30, 2)), dtype=np.float32), TypeError,
         "'dtype'"),
        (lambda: sensitivity_practical(np.ones((30, 2)), k=True), TypeError, "'k'"),
        (lambda: sensitivity_offline(np.ones((30, 2)), k=np.int64(3)), TypeError, "'k'"),
        (lambda: sensitivity_practical(np.ones((30, 2)), k=2.0), TypeError, "'k'"),
        (lambda: sensitivity_offline(np.ones((30, 2)), dtype=np.dtype("f4")), TypeError,
         "'dtype'"),
        (lambda: sensitivity_practical(np.ones(30)), ValueError, None),
        (lambda: sensitivity_practical(np.ones((30, 2)), np.ones(3)), ValueError, None),
    ],
)
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("method, fn", [("practical", sensitivity_practical),
                                        ("offline", sensitivity_offline)])
def test_cluster_sensitivities_match_formula(data, method, fn):
    X, w = data
    np.random.seed(3)
    s, centers_ind, sizes, closest = fn(X, w, k=5)
    assert len(centers_ind) == 5 and sizes.dtype == w.dtype
    ref, ref_closest = reference_cluster(X, w, X[np.asarray(centers_ind)], 5, method)
    np.testing.assert_array_equal(closest, ref_closest)
    np.testing.assert_allclose(s, ref, rtol=1e-10)
    np.testing.assert_allclose(sizes, [w[closest == c].sum() for c in range(5)])
    assert s.dtype == np.float64


def test_cluster_sensitivities_of_single_and_identical_rows():
    one_row = np.array([[1.0, 2.0]])
    s, ind, sizes, closest = sensitivity_practical(one_row, np.array([2.0]), k=1)
    np.testing.assert_allclose(s, [4.0])  # 4 w / W, the row its whole cluster
    assert list(ind) == [0] and list(sizes) == [2.0] and list(closest) == [0]
    assert sensitivity_offline(one_row, k=1)[0].tolist() == [0.5]
    same = np.full((6, 3), 4.0)
    assert sensitivity_practical(same, k=1)[0].tolist() == [4.0] * 6
    np.testing.assert_allclose(sensitivity_offline(same, k=1)[0], 1 / 12)


def test_duplicates_leave_fewer_clusters_with_one_warning():
    X = np.repeat(np.array([[0.0, 0.0], [5.0, 5.0], [9.0, 0.0]]), 4, axis=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s, ind, sizes, closest = sensitivity_offline(X, k=5)
    assert len(caught) == 1 and caught[0].filename == __file__
    assert str(caught[0].message) == (
        "Number of actual distinct clusters found (3) smaller than planned (5), possibly due to"
        " duplicate points in X. Center indices array will be adjusted."
    )
    assert len(ind) == 3 and sizes.tolist() == [4.0, 4.0, 4.0]
    # Every row sits on its centre; the second term divides by the planned k.
    np.testing.assert_allclose(s, 1 / (2 * 5 * 4))


def test_adjust_centers_ind_keeps_the_object_when_nothing_is_missing():
    ind = np.arange(4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert adjust_centers_ind(ind, 4, 4) is ind
        assert adjust_centers_ind(ind, 5, 4) is ind


def test_dtype_conversion_leaves_input_and_weight_type(data):
    X, w = data
    before = X.copy()
    s, _, sizes, _ = sensitivity_practical(X, w.astype(np.float64), k=3, dtype="float32")
    np.testing.assert_array_equal(X, before)
    assert X.dtype == np.float64 and sizes.dtype == np.float64 and np.isfinite(s).all()

