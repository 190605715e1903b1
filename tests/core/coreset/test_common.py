"""Numerical helpers of the coreset classes."""

import numpy as np
import pytest
import scipy.sparse as sp

from tamblewick.core.coreset.common import (
    fairness_policy_adaptor_cleaning,
    is_int,
    is_percent,
    orth,
    safe_average,
    safe_mv,
    safe_norm,
    w_dot_X,
)


def _matrix(kind):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(300, 6))
    if kind == "rank_deficient":
        x[:, 5] = x[:, 0] - 2 * x[:, 1]
    elif kind == "ill_conditioned":
        x[:, 5] = x[:, 4] + 1e-7 * rng.normal(size=300)
    elif kind == "wide":
        x = rng.normal(size=(4, 9))
    elif kind == "zero_column":
        x[:, 2] = 0
    return x


@pytest.mark.parametrize("kind, rank", [("well", 6), ("rank_deficient", 5),
                                        ("ill_conditioned", 6), ("wide", 4), ("zero_column", 5)])
@pytest.mark.parametrize("solver", ["auto", "cleaning"])
def test_orth_is_an_exact_thin_svd_of_the_column_space(kind, rank, solver):
    a = _matrix(kind)
    u, s, vt = orth(a, solver=solver, return_s_vt=True)
    assert u.shape == (a.shape[0], rank) and s.shape == (rank,) and vt.shape == (rank, a.shape[1])
    np.testing.assert_allclose(u.T @ u, np.eye(rank), atol=1e-9)
    np.testing.assert_allclose(u @ np.diag(s) @ vt, a, atol=1e-8)
    assert np.all(np.diff(s) <= 0)
    np.testing.assert_allclose(s, np.linalg.svd(a, compute_uv=False)[:rank], rtol=1e-8)


def test_orth_keeps_float32_accepts_sparse_and_clamps_n_components():
    a = _matrix("well")
    u32 = orth(a.astype(np.float32))
    assert u32.dtype == np.float32
    np.testing.assert_allclose(u32.T @ u32, np.eye(6), atol=1e-5)
    u_sparse = orth(sp.csr_matrix(a), n_components=40)  # above min(n, d): all directions
    assert u_sparse.shape == (300, 6)
    u2 = orth(a, n_components=2)
    # The two leading directions: the projection onto them matches the best rank-2 fit.
    uu, ss, _ = np.linalg.svd(a, full_matrices=False)
    np.testing.assert_allclose(u2 @ u2.T, uu[:, :2] @ uu[:, :2].T, atol=1e-8)
    assert orth(a, n_components=0).shape == (300, 0)
    assert orth(np.zeros((5, 3))).shape == (5, 0)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_orth_non_finite_input_raises_the_retry_text(bad, dtype):
    a = _matrix("well").astype(dtype)
    a[3, 2] = bad
    with pytest.raises(ValueError) as err:
        orth(a)
    assert str(err.value) == "array must not contain infs or NaNs"


def test_orth_rejects_unknown_solver_with_another_text():
    with pytest.raises(ValueError) as err:
        orth(_matrix("well"), solver="randomized")
    assert "infs or NaNs" not in str(err.value)


def test_safe_mv_scales_rows_without_touching_input():
    x = np.arange(6.0).reshape(3, 2)
    before = x.copy()
    v = np.array([1.0, 2.0, -1.0])
    dense = safe_mv(x, v)
    sparse = safe_mv(sp.csc_matrix(x), v, sp_format="csr")
    np.testing.assert_array_equal(x, before)
    np.testing.assert_array_equal(dense, x * v[:, None])
    assert sp.isspmatrix_csr(sparse)
    np.testing.assert_array_equal(sparse.toarray(), dense)


def test_safe_norm_and_safe_average_agree_on_dense_and_sparse():
    x = np.array([[3.0, 4.0, 0.0], [0.0, 0.0, 0.0], [1.0, 0.0, 2.0]])
    w = np.array([1.0, 2.0, 1.0])
    for m in (x, sp.csr_matrix(x)):
        np.testing.assert_allclose(safe_norm(m, axis=1), [5.0, 0.0, np.sqrt(5.0)])
        np.testing.assert_allclose(safe_average(m, weights=w, axis=0),
                                   np.average(x, weights=w, axis=0))


def test_w_dot_X_returns_a_pair_only_when_y_is_passed():
    x = np.ones((3, 2))
    w = np.array([1.0, 4.0, 9.0])
    x_w, y_w = w_dot_X(x, y=np.array([1.0, 1.0, 2.0]), w=w)
    np.testing.assert_array_equal(x_w[:, 0], [1, 2, 3])
    np.testing.assert_array_equal(y_w, [1, 2, 6])
    assert w_dot_X(x, y=None, w=w)[1] is None
    single = w_dot_X(x, w=w)
    assert isinstance(single, np.ndarray) and single.shape == (3, 2)
    np.testing.assert_array_equal(w_dot_X(x, w=None), x)


@pytest.mark.parametrize("value, expected", [
    (5, True), (np.int64(3), True), (0, False), (-2, False), (True, False), (5.0, False),
    ((1, 2), False), ("3", False), (None, False), ({}, False),
])
def test_is_int(value, expected):
    assert is_int(value, positive=True) is expected


@pytest.mark.parametrize("value, expected", [
    (0.5, True), (1.0, True), (0.0, False), (1.5, False), (1, False), (None, False), ({}, False),
])
def test_is_percent(value, expected):
    assert is_percent(value) is expected


def test_fairness_policy_spreads_in_proportion_with_caps():
    got = fairness_policy_adaptor_cleaning(6, {"a": 2, "b": 10, "c": 0})
    assert type(got) is dict and sum(got.values()) == 6 and got["a"] <= 2 and "c" not in got
    assert fairness_policy_adaptor_cleaning(50, {1: 3, 2: 4}) == {1: 3, 2: 4}
    assert fairness_policy_adaptor_cleaning(5, {1: 0}) is None
