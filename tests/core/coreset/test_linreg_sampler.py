"""Linear-regression sensitivities and CoresetReg."""

import numpy as np
import pytest

from tamblewick.core.coreset import svd_sampler
from tamblewick.core.coreset.linreg_sampler import CoresetReg, sensitivity_dm, sensitivity_lrsvd


@pytest.fixture
def problem():
    rng = np.random.default_rng(11)
    X = rng.standard_cauchy(size=(500, 5))
    y = X @ np.array([1.0, -2.0, 0.5, 0.0, 3.0]) + rng.normal(size=500) + 4.0
    return X, y, rng.uniform(0.1, 3.0, size=500)


def ref_dm(X, y, w=None):
    A = np.hstack([X.astype(np.float32), np.ones((len(X), 1), np.float32)]).astype(np.float64)
    if w is not None:
        A, y = np.sqrt(w)[:, None] * A, np.sqrt(w) * y
    u = np.linalg.svd(A, full_matrices=False)[0]
    fitted = A @ np.linalg.lstsq(A, y, rcond=None)[0]
    t1 = (u**2).sum(axis=1)
    return t1 / t1.sum() / 2 + fitted**2 / (fitted**2).sum() / 2


@pytest.mark.parametrize("weighted", [False, True])
def test_dm_matches_numpy(problem, weighted):
    X, y, w = problem
    w = w if weighted else None
    got = sensitivity_dm(X, y, w)
    assert got.dtype == np.float64 and got.shape == (500,)
    np.testing.assert_allclose(got, ref_dm(X, y, w), rtol=1e-4, atol=1e-9)
    assert got.sum() == pytest.approx(1.0)


def test_dm_edge_cases(problem):
    X, y, _ = problem
    # As many columns as rows: U is orthogonal, every leverage share is 1/n.
    small_x, small_y = X[:4, :3], y[:4]
    expected = 0.25 / 2 + small_y**2 / (small_y**2).sum() / 2
    np.testing.assert_allclose(sensitivity_dm(small_x, small_y, dtype="float64"), expected,
                               rtol=1e-9)
    # A zero target has no fitted values to share: the leverage share alone, no NaN.
    zero = sensitivity_dm(X, np.zeros(500))
    u = np.linalg.svd(np.hstack([X, np.ones((500, 1))]), full_matrices=False)[0]
    np.testing.assert_allclose(zero, (u**2).sum(axis=1) / u.shape[1], rtol=1e-4)
    # Labels -1/+1 (the logistic-regression coreset's call) are numbers like any other.
    labels = np.where(y > np.median(y), 1, -1)
    np.testing.assert_allclose(sensitivity_dm(X, labels), ref_dm(X, labels.astype(float)),
                               rtol=1e-4, atol=1e-9)
    with pytest.raises(ValueError, match="needs a target"):
        sensitivity_dm(X)
    with pytest.raises(TypeError, match="Argument 'dtype'"):
        sensitivity_dm(X, y, dtype=np.float32)
    with pytest.raises(ValueError):
        sensitivity_dm(X, y, np.ones(3))


@pytest.fixture
def recorded(monkeypatch):
    calls = []

    def record(X, **kwargs):
        calls.append((X, kwargs))
        return np.zeros(X.shape[0])

    for name in ["sensitivity_svd", "sensitivity_svd_super", "sensitivity_svd_groups",
                 "sensitivity_woodruff"]:
        monkeypatch.setattr(svd_sampler, name, record)
    return calls


@pytest.mark.parametrize(
    "shape, y_cols, n_components, passed",
    [
        ((30, 10), None, None, 12),
        ((6, 10), None, None, 8),
        ((30, 10), None, 3, 5),
        ((30, 10), None, 20, 12),
        ((30, 10), 3, None, 12),
    ],
)
def test_lrsvd_joined_matrix(recorded, shape, y_cols, n_components, passed):
    rng = np.random.default_rng(0)
    X = rng.normal(size=shape)
    y = rng.normal(size=shape[0] if y_cols is None else (shape[0], y_cols))
    w = np.ones(shape[0])
    sensitivity_lrsvd(X, y, w, n_components=n_components, dtype="float64")
    joined, kwargs = recorded[0]
    assert kwargs == {"w": w, "n_components": passed}
    expected = np.hstack([X, np.ones((shape[0], 1)), y.reshape(shape[0], -1)])
    np.testing.assert_array_equal(joined, expected)


def test_lrsvd_scores_and_errors(problem):
    X, y, w = problem
    joined = np.hstack([X.astype(np.float32), np.ones((500, 1), np.float32), y[:, None]])
    np.testing.assert_array_equal(sensitivity_lrsvd(X, y, w),
                                  svd_sampler.sensitivity_svd(joined, w=w, n_components=7))
    with pytest.raises(ValueError, match="^Unknown sensitivity_svd$"):
        sensitivity_lrsvd(X, y, svd_function="SVD")
    with pytest.raises(TypeError, match="Argument 'n_components'"):
        sensitivity_lrsvd(X, y, n_components=np.int64(2))


def test_coreset_reg(problem):
    X, y, w = problem
    default = CoresetReg(random_state=5)
    assert default.algorithm == "svd" and default.sensitivity_kwargs == {}
    np.testing.assert_array_equal(default.sensitivity(X, y), sensitivity_lrsvd(X, y))
    np.testing.assert_array_equal(
        CoresetReg(algorithm="svd", svd_function="super", n_components=2).sensitivity(X, y, w),
        sensitivity_lrsvd(X, y, w, svd_function="super", n_components=2))
    np.testing.assert_array_equal(CoresetReg(algorithm="dm", dtype="float64").sensitivity(X, y, w),
                                  sensitivity_dm(X, y, w, dtype="float64"))
    with pytest.raises(ValueError) as error:
        CoresetReg(algorithm="lightweight")
    assert str(error.value) == "Sensitivity must be in ['dm', 'svd']"
    with pytest.raises(TypeError, match="Argument 'algorithm'"):
        CoresetReg(algorithm=None)
    with pytest.raises(TypeError):
        CoresetReg(algorithm="dm", svd_function="svd").sensitivity(X, y)


@pytest.mark.parametrize("collinear", [False, True])
def test_dm_on_many_float_rows_matches_numpy(collinear):
    # Enough rows for the float products; nearly collinear columns are summed in double.
    rng = np.random.default_rng(12)
    X = rng.normal(size=(70000, 4)).astype(np.float32)
    if collinear:
        X[:, 1] = X[:, 0] + np.float32(1e-3) * rng.normal(size=70000).astype(np.float32)
    y = X.astype(np.float64) @ [1.0, -2.0, 0.5, 3.0] + rng.normal(size=70000)
    w = rng.uniform(0.5, 2.0, size=70000)
    np.testing.assert_allclose(sensitivity_dm(X, y, w), ref_dm(X, y, w), rtol=2e-4, atol=1e-9)
