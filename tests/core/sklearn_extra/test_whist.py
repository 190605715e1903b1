import numpy as np
import pytest

from tamblewick.core.sklearn_extra.whist import (
    per_feature_weighted_histograms,
    proj,
    weighted_histogram,
)


class Sampler:
    """A coreset model stand-in: samples the rows given by `idxs`, labels a row by its
    first value, and records what it was built and fitted with."""

    built = []

    def __init__(self, idxs=None, weights=None, labels=None):
        self._idxs, self._weights, self._labels = idxs, weights, labels
        Sampler.built.append(self)

    def fit(self, X):
        self.fitted_on = X
        idxs = np.arange(len(X)) if self._idxs is None else self._idxs
        self.idxs = np.asarray(idxs, dtype=np.intp)
        self.weights = self._weights

    def predict(self, rows):
        self.predicted_on = rows
        if self._labels is not None:
            return np.asarray(self._labels, dtype=np.int64)
        return rows[:, 0].astype(np.int64)


@pytest.fixture(autouse=True)
def _reset():
    Sampler.built = []


def test_weighted_histogram_sums_weights_of_sampled_rows_only():
    X = [[2], [0], [2], [5]]
    h = weighted_histogram(X, Sampler, idxs=[0, 1, 2], weights=np.array([1.5, 2.0, 0.25]))
    np.testing.assert_array_equal(h, [2.0, 0.0, 1.75])  # label 1 gets 0; label 5 unsampled
    assert h.dtype == np.float64
    model = Sampler.built[0]
    assert model.predicted_on.shape == (3, 1) and isinstance(model.fitted_on, np.ndarray)


@pytest.mark.parametrize(
    "kwargs, expected, dtype",
    [
        ({"weights": None}, [1, 0, 2], np.int64),  # plain counts
        ({"idxs": [], "weights": np.array([]), "labels": []}, [], None),  # empty sample
    ],
)
def test_weighted_histogram_counts_and_empty(kwargs, expected, dtype):
    h = weighted_histogram([[0], [2], [2]], Sampler, **kwargs)
    np.testing.assert_array_equal(h, expected)
    assert dtype is None or h.dtype == dtype


def test_weighted_histogram_errors_come_from_bincount():
    with pytest.raises(ValueError):
        weighted_histogram([[0], [1]], Sampler, weights=np.ones(2), labels=[-1, 0])
    with pytest.raises(ValueError):
        weighted_histogram([[0], [1]], Sampler, weights=np.ones(3))


def test_per_feature_histograms_one_model_per_column():
    X = np.array([[0, 1], [1, 1], [1, 0]])
    H = per_feature_weighted_histograms(X, Sampler, weights=np.array([1.0, 2.0, 4.0]))
    np.testing.assert_array_equal(H, [[1.0, 6.0], [4.0, 3.0]])
    assert H.dtype == np.float64 and len(Sampler.built) == 2
    assert all(m.fitted_on.shape == (3, 1) for m in Sampler.built)
    single = per_feature_weighted_histograms(X[:, :1], Sampler, weights=np.ones(3))
    assert single.shape == (1, 2)
    with pytest.raises(IndexError):
        per_feature_weighted_histograms(np.array([1, 2]), Sampler)


class KMeansStub:
    def __init__(self, labels, centers):
        self.labels, self.cluster_centers_ = np.asarray(labels), np.asarray(centers)
        self.n_clusters = len(centers)

    def predict(self, P):
        return self.labels


@pytest.mark.parametrize(
    "P, labels, expected",
    [
        # floats: each row becomes its centre; label 7 is no cluster, so that row stays 0
        (np.ones((3, 2)), [1, 7, 0], [[3.5, 4.5], [0, 0], [1.25, -2.75]]),
        # integers: the centres are truncated toward zero
        (np.ones((2, 2), dtype=np.int32), [0, 1], [[1, -2], [3, 4]]),
        # one cluster for every row
        (np.ones((2, 2)), [1, 1], [[3.5, 4.5], [3.5, 4.5]]),
    ],
)
def test_proj(P, labels, expected):
    out = proj(P, KMeansStub(labels, [[1.25, -2.75], [3.5, 4.5]]))
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == P.dtype and out is not P
