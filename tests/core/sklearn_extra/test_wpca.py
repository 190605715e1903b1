import pickle

import numpy as np
import pytest
from sklearn.decomposition import PCA

from tamblewick.core.sklearn_extra import WPCA


@pytest.fixture
def X():
    rng = np.random.default_rng(0)
    # Correlated columns off the origin, so that centring and scaling both matter.
    return rng.normal(size=(60, 5)) @ rng.normal(size=(5, 5)) + 3.0


def assert_same_pca(ours, theirs, X):
    assert ours.n_components_ == theirs.n_components_
    np.testing.assert_allclose(np.abs(ours.components_), np.abs(theirs.components_), atol=1e-10)
    np.testing.assert_allclose(ours.explained_variance_, theirs.explained_variance_, rtol=1e-10)
    np.testing.assert_allclose(ours.explained_variance_ratio_,
                               theirs.explained_variance_ratio_, rtol=1e-10)
    np.testing.assert_allclose(ours.mean_, theirs.mean_, atol=1e-12)
    np.testing.assert_allclose(ours.noise_variance_, theirs.noise_variance_, rtol=1e-8)
    np.testing.assert_allclose(np.abs(ours.transform(X)), np.abs(theirs.transform(X)), atol=1e-9)
    np.testing.assert_allclose(ours.inverse_transform(ours.transform(X)),
                               theirs.inverse_transform(theirs.transform(X)), atol=1e-9)


@pytest.mark.parametrize("n_components", [None, 3, 0.8])
@pytest.mark.parametrize("weights", [None, "ones"])
def test_unweighted_is_sklearn_pca(X, n_components, weights):
    w = None if weights is None else np.ones(len(X))
    ours = WPCA(n_components=n_components).fit(X, sample_weight=w)
    assert_same_pca(ours, PCA(n_components=n_components).fit(X), X)


def test_integer_weights_are_rows_repeated(X):
    w = np.random.default_rng(1).integers(1, 5, len(X))
    ours = WPCA(n_components=3).fit(X, sample_weight=w)
    repeated = PCA(n_components=3).fit(np.repeat(X, w, axis=0))
    np.testing.assert_allclose(np.abs(ours.components_), np.abs(repeated.components_), atol=1e-10)
    np.testing.assert_allclose(ours.explained_variance_, repeated.explained_variance_, rtol=1e-10)
    np.testing.assert_allclose(ours.mean_, repeated.mean_, atol=1e-12)


def test_zero_weight_row_plays_no_part(X):
    w = np.ones(len(X))
    X_out = X.copy()
    X_out[0] = 1e6  # an outlier that would dominate every component if it counted
    w[0] = 0.0
    ours = WPCA(n_components=2).fit(X_out, sample_weight=w)
    np.testing.assert_allclose(np.abs(ours.components_),
                               np.abs(PCA(n_components=2).fit(X[1:]).components_), atol=1e-9)


def test_predict_is_the_projection_and_survives_pickling(X):
    model = WPCA(n_components=2).fit(X, sample_weight=np.linspace(0.5, 2.0, len(X)))
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.predict(X), model.transform(X))
    assert model.predict(X).shape == (len(X), 2)


@pytest.mark.parametrize("w, message", [
    (np.ones(3), "3 entries"),
    (-np.ones(60), "at least 0"),
    (np.full(60, np.nan), "finite"),
    (np.zeros(60), "sum to more than 1"),
])
def test_bad_weights(X, w, message):
    with pytest.raises(ValueError, match=message):
        WPCA(n_components=2).fit(X, sample_weight=w)
