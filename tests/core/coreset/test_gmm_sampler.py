import numpy as np
import pytest

from tamblewick.core.coreset import gmm_sampler
from tamblewick.core.coreset.gmm_sampler import CoresetGMM, sensitivity_gmm


@pytest.fixture
def fixed_centres(monkeypatch):
    """Seeding that returns the given centres and records how it was called."""
    calls = []

    def use(centres):
        def seed(X, n_clusters, *, w=None, **kwargs):
            calls.append((n_clusters, w))
            return np.asarray(centres, dtype=float), np.arange(len(centres))

        monkeypatch.setattr(gmm_sampler, "kmeans_plusplus_w", seed)
        return calls

    return use


X4 = np.array([[0.0], [1.0], [10.0], [12.0]])


@pytest.mark.parametrize("w, expected", [
    # distances 0, 1, 0, 2 (sum 3); cluster weights 2 and 2
    (None, [5 / 2, 1 / 3 + 5 / 2, 5 / 2, 2 / 3 + 5 / 2]),
    # the weights change the cluster term only
    (np.array([1.0, 3.0, 0.5, 0.5]), [5 / 4, 1 / 3 + 5 / 4, 5, 2 / 3 + 5]),
])
def test_distance_share_plus_five_over_the_cluster_weight(fixed_centres, w, expected):
    fixed_centres([[0.0], [10.0]])
    s = sensitivity_gmm(X4, w)
    assert s.dtype == np.float64
    np.testing.assert_allclose(s, expected, rtol=1e-12)


def test_equidistant_row_goes_to_the_lower_centre(fixed_centres):
    fixed_centres([[0.0], [2.0]])
    s = sensitivity_gmm(np.array([[1.0], [0.0], [2.0], [2.0]]))
    # row 0 joins centre 0: clusters of 2 and 2 rows; distance total 1
    np.testing.assert_allclose(s, [1 + 5 / 2, 5 / 2, 5 / 2, 5 / 2])


def test_degenerate_denominators_contribute_zero(fixed_centres):
    fixed_centres([[1.0], [2.0]])
    s = sensitivity_gmm(np.array([[1.0], [2.0]], dtype=np.float32), np.array([0.0, 2.0]))
    np.testing.assert_array_equal(s, [0.0, 2.5])


def test_real_seeding_with_one_centre_gives_one_cluster_term():
    X = np.random.default_rng(1).normal(size=(50, 3))
    w = np.full(50, 2.0)
    s = sensitivity_gmm(X, w, k=1)
    # whichever centre is seeded, every row gains 5 over the total weight
    assert np.all(s >= 5 / 100 - 1e-15)
    np.testing.assert_allclose(s.sum(), 1 + 50 * 5 / 100)


def test_coreset_passes_weights_and_keywords_and_ignores_the_target(fixed_centres):
    calls = fixed_centres([[0.0], [10.0], [5.0]])
    coreset = CoresetGMM(k=3, random_state=0)
    w = np.ones(4)
    a = coreset.sensitivity(X4, y=np.array([0, 1, 0, 1]), w=w)
    b = coreset.sensitivity(X4, y=None, w=w)
    np.testing.assert_array_equal(a, b)
    assert [c[0] for c in calls] == [3, 3] and calls[0][1] is w
    assert coreset.sensitivity_f is sensitivity_gmm


def test_errors():
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['kmeans'\]$"):
        CoresetGMM(algorithm="lightweight")
    with pytest.raises(TypeError, match="'algorithm'"):
        CoresetGMM(algorithm=None)
    with pytest.raises(TypeError, match="'k' has incorrect type"):
        sensitivity_gmm(X4, k=2.0)
    with pytest.raises(ValueError):
        sensitivity_gmm(np.arange(4.0))
    with pytest.raises(TypeError):
        CoresetGMM(n_init=3).sensitivity(X4)


def test_coreset_samples_with_the_base():
    X = np.vstack([np.zeros((95, 2)), np.full((5, 2), 50.0)])
    X += np.random.default_rng(2).normal(scale=0.1, size=X.shape)
    idxs, weights = CoresetGMM(random_state=0).build(X, coreset_size=20)
    # the small far cluster is kept: its rows weigh most in the cluster term
    assert np.any(idxs >= 95)
    assert len(idxs) == len(weights) > 0
