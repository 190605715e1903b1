"""PCA sensitivity and CoresetPCA."""

import numpy as np
import pytest
import scipy.sparse as sp

from tamblewick.core.coreset import svd_sampler
from tamblewick.core.coreset.pca_sampler import CoresetPCA, sensitivity_pca
from tamblewick.core.coreset.svd_sampler import sensitivity_svd


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 4)) + np.array([5.0, 0.0, -2.0, 1.0])
    X[rng.random(X.shape) < 0.3] = 0.0
    X[0] = 0.0
    return X, rng.uniform(0.5, 2.0, size=200)


@pytest.fixture
def recorded(monkeypatch):
    """Replaces the four SVD-family functions by recorders of what they receive."""
    calls = []

    def recorder(name):
        def record(X, **kwargs):
            calls.append((name, X, kwargs))
            return np.zeros(X.shape[0])
        return record

    for name in ["sensitivity_svd", "sensitivity_svd_super", "sensitivity_svd_groups",
                 "sensitivity_woodruff"]:
        monkeypatch.setattr(svd_sampler, name, recorder(name))
    return calls


def augmented(X):
    r = 1 + np.linalg.norm(X, axis=1).max()
    return np.hstack([X, np.full((X.shape[0], 1), r)])


@pytest.mark.parametrize("sparse", [False, True])
def test_scores_are_leverage_of_the_augmented_matrix(data, sparse):
    X, w = data
    x_in = sp.csr_matrix(X) if sparse else X
    got = sensitivity_pca(x_in, w)
    A = np.sqrt(w)[:, None] * augmented(X)
    u = np.linalg.svd(A, full_matrices=False)[0]
    np.testing.assert_allclose(got, np.einsum("ij,ij->i", u, u), rtol=2e-4, atol=1e-6)
    # A zero row is augmented to (0, ..., 0, r), never an all-zero row.
    assert got[0] > 0


@pytest.mark.parametrize(
    "svd_function, n_components, passed",
    [("svd", None, 5), ("super", 3, 4), ("group", 0, 1), ("woodruff", 4, 5)],
)
def test_dispatch_and_component_count(recorded, data, svd_function, n_components, passed):
    X, w = data
    sensitivity_pca(X, w=w, svd_function=svd_function, n_components=n_components,
                    dtype="float64")
    name, matrix, kwargs = recorded[0]
    assert name.endswith({"svd": "_svd", "super": "_super", "group": "_groups",
                          "woodruff": "_woodruff"}[svd_function])
    # Only w and n_components are forwarded: the called function keeps its own dtype.
    assert kwargs.keys() == {"w", "n_components"}
    assert kwargs["w"] is w and kwargs["n_components"] == passed
    assert matrix.dtype == np.float64
    np.testing.assert_allclose(matrix, augmented(X))


def test_sparse_augmentation_and_zero_rows(recorded):
    sensitivity_pca(sp.coo_matrix(np.zeros((3, 2))))
    _, matrix, kwargs = recorded[0]
    assert sp.issparse(matrix) and matrix.dtype == np.float32 and kwargs["w"] is None
    np.testing.assert_array_equal(matrix.toarray(), [[0, 0, 1]] * 3)


def test_input_is_left_unchanged():
    x = np.arange(12, dtype=np.int64).reshape(4, 3)
    before = x.copy()
    assert sensitivity_pca(x).dtype == np.float32
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("bad", ["SVD", "", None, sensitivity_svd])
def test_unknown_svd_function(bad):
    with pytest.raises(ValueError, match="^Unknown svd_function$"):
        sensitivity_pca(np.ones((3, 2)), svd_function=bad)


def test_argument_errors():
    with pytest.raises(TypeError, match="Argument 'n_components'"):
        sensitivity_pca(np.ones((3, 2)), n_components=np.int64(2))
    with pytest.raises(TypeError, match="Argument 'n_components'"):
        sensitivity_pca(np.ones((3, 2)), n_components=True)
    with pytest.raises(TypeError, match="Argument 'dtype'"):
        sensitivity_pca(np.ones((3, 2)), dtype=None)
    with pytest.raises(ValueError):
        sensitivity_pca(np.ones((0, 2)))


def test_coreset_pca(data):
    X, w = data
    default = CoresetPCA()
    assert default.algorithm == "svd" and default.sensitivity_kwargs == {}
    expected = sensitivity_pca(X, w)
    np.testing.assert_array_equal(default.sensitivity(X, None, w), expected)
    np.testing.assert_array_equal(CoresetPCA(5).sensitivity(X, np.ones(200), w), expected)
    np.testing.assert_array_equal(CoresetPCA(n_components=5).sensitivity(X, w=w), expected)
    np.testing.assert_array_equal(CoresetPCA(algorithm="super", dtype="float64").sensitivity(X),
                                  sensitivity_pca(X, svd_function="super", dtype="float64"))
    with pytest.raises(TypeError, match="Argument 'n_components'"):
        CoresetPCA(5.0)
    for bad in ["pca", "SVD"]:
        with pytest.raises(ValueError) as error:
            CoresetPCA(algorithm=bad)
        assert str(error.value) == "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"
    with pytest.raises(TypeError):
        CoresetPCA(gamma=0.3).sensitivity(X)
