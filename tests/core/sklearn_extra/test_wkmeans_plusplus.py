"""Weighted k-means++ seeding."""

import numpy as np
import pytest

from tamblewick.core import sklearn_extra
from tamblewick.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w


@pytest.fixture
def blobs():
    rng = np.random.default_rng(0)
    centres = np.array([[0, 0], [20, 0], [0, 20], [20, 20]], dtype=float)
    return np.vstack([c + rng.normal(size=(50, 2)) for c in centres])


def test_exported_from_the_package_and_seeds_one_centre_per_blob(blobs):
    assert sklearn_extra.kmeans_plusplus_w is kmeans_plusplus_w
    centers, ind = kmeans_plusplus_w(X=blobs, n_clusters=4, w=None, random_state=0)
    np.testing.assert_array_equal(centers, blobs[ind])
    assert sorted(set(ind // 50)) == [0, 1, 2, 3]


@pytest.mark.parametrize("make", [int, np.random.RandomState, np.random.default_rng])
def test_draws_come_only_from_the_given_state(blobs, make):
    a = kmeans_plusplus_w(X=blobs, n_clusters=3, random_state=make(0))[1]
    b = kmeans_plusplus_w(X=blobs, n_clusters=3, random_state=make(0))[1]
    np.testing.assert_array_equal(a, b)


def test_no_state_uses_numpys_global_generator(blobs):
    np.random.seed(11)
    a = kmeans_plusplus_w(blobs, 5, w=np.ones(200))[1]
    np.random.seed(11)
    np.testing.assert_array_equal(a, kmeans_plusplus_w(blobs, 5, w=np.ones(200))[1])


def test_weights_steer_the_seeding_and_few_distinct_rows_repeat_the_last_centre(blobs):
    w = np.zeros(200)
    w[[3, 70]] = 1.0
    _, ind = kmeans_plusplus_w(blobs, 4, w=w, random_state=1)
    assert set(ind[:2]) == {3, 70} and list(ind[2:]) == [ind[1], ind[1]]
    x = np.array([[1.0, 1.0], [1.0, 1.0], [5.0, 5.0]])
    centers, ind = kmeans_plusplus_w(x, 4, random_state=0)
    assert len(centers) == 4 and len({tuple(c) for c in centers[:2]}) == 2
    np.testing.assert_array_equal(centers[2:], [centers[1], centers[1]])
    _, ind = kmeans_plusplus_w(X=blobs, n_clusters=4, x_squared_norms=None,
                               random_state=np.random.RandomState(2), n_local_trials=None,
                               w=np.ones(200), squared=False)
    assert sorted(set(ind // 50)) == [0, 1, 2, 3]
