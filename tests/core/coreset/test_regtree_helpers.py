"""Random-state bridges, fast unique helpers and the cluster scorer of the regression-tree
module."""

import numpy as np
import pytest
from sklearn.metrics import calinski_harabasz_score, davies_bouldin_score, silhouette_score

from tamblewick.core.coreset.regtree_sampler import (
    ClusterScorer,
    fast_1dim_unique,
    fast_ndim_unique,
    legacy_random_state_to_rng,
    rng_to_legacy_random_state,
)


def test_bridges_share_the_bit_generator_and_its_stream():
    rng = np.random.default_rng(5)
    legacy = rng_to_legacy_random_state(rng)
    assert legacy._bit_generator is rng.bit_generator
    back = legacy_random_state_to_rng(legacy)
    assert back.bit_generator is rng.bit_generator

    # A draw through the legacy state moves the generator on: its next draw is the one
    # after, not a replay.
    twin = np.random.default_rng(5)
    twin.random()
    legacy.random_sample()
    assert rng.random() == twin.random()
    assert rng.bit_generator.state == twin.bit_generator.state

    # A legacy state from an int seed keeps its own Mersenne Twister.
    seeded = np.random.RandomState(3)
    gen = legacy_random_state_to_rng(seeded)
    assert gen.bit_generator is seeded._bit_generator
    assert isinstance(gen.bit_generator, np.random.MT19937)


def test_bridges_pass_none_and_refuse_a_seed():
    assert legacy_random_state_to_rng(None) is None
    assert rng_to_legacy_random_state(None) is None
    with pytest.raises(AttributeError):
        rng_to_legacy_random_state(7)
    assert rng_to_legacy_random_state.__annotations__ == {
        "rng": "Generator", "return": "Union[RandomState, None]"}
    assert legacy_random_state_to_rng.__annotations__ == {
        "legacy_random_state": "RandomState", "return": "Union[Generator, None]"}


def test_fast_unique_keeps_first_appearance():
    np.testing.assert_array_equal(fast_1dim_unique(np.array([3, 1, 3, 2, 1])), [3, 1, 2])
    nan_once = fast_1dim_unique(np.array([np.nan, 1.0, np.nan, 1.0]))
    assert len(nan_once) == 2 and np.isnan(nan_once[0])

    assert fast_ndim_unique(np.array([[1, 2], [3, 4], [1, 2]])) == [(1, 2), (3, 4)]
    assert fast_ndim_unique(np.empty((0, 3))) == []
    # NaN is unequal to itself, so rows holding it never merge.
    assert len(fast_ndim_unique(np.array([[np.nan, 1.0], [np.nan, 1.0]]))) == 2
    with pytest.raises(TypeError):
        fast_ndim_unique(np.array([1, 2, 3]))


@pytest.mark.parametrize("name, func, sign", [
    ("silhouette", silhouette_score, 1),
    ("davies_bouldin", davies_bouldin_score, -1),
    ("calinski_harabasz", calinski_harabasz_score, 1),
])
def test_scores_are_higher_is_better(name, func, sign):
    rng = np.random.default_rng(0)
    X = np.concatenate([rng.normal(0, 1, (30, 1)), rng.normal(5, 1, (20, 1))])
    labels = np.repeat([0, 1], [30, 20])
    scorer = ClusterScorer(name)
    assert scorer.scoring_func is func
    assert scorer.score(X_sample=X, cluster_labels=labels) == sign * func(X, labels)


@pytest.mark.parametrize("name, sizes", [
    ("davies_bouldin", {0: 0, 5: 5, 50000: 50000, 150000: 100000, 1000000: 100000,
                        1000005: 100000, 1000006: 100001, 1000015: 100002, 2500000: 250000}),
    ("calinski_harabasz", {150000: 100000, 1000015: 100002}),
    ("silhouette", {5000: 5000, 50000: 10000, 1000000: 10000, 1000050: 10000,
                    1000051: 10001, 1000150: 10002, 2500000: 25000, 3456789: 34568}),
])
def test_scoring_sample_size(name, sizes):
    scorer = ClusterScorer(name)
    got = {n: scorer.scoring_sample_size(n) for n in sizes}
    assert got == sizes
    assert all(type(v) is int for v in got.values())


def test_scorer_argument_errors():
    with pytest.raises(ValueError) as err:
        ClusterScorer("Silhouette")
    assert str(err.value) == ("Unexpected scorer_type='Silhouette', must be in "
                              "['silhouette', 'davies_bouldin', 'calinski_harabasz']")
    with pytest.raises(ValueError, match="^Unexpected scorer_type='', must be in"):
        ClusterScorer("")
    with pytest.raises(TypeError) as err:
        ClusterScorer(None)
    assert str(err.value) == ("Argument 'scorer_type' has incorrect type "
                              "(expected str, got NoneType)")
    scorer = ClusterScorer("silhouette")
    for bad in (True, np.int64(10), 10.0, None):
        with pytest.raises(TypeError, match="^Argument 'full_training_size' has incorrect type"):
            scorer.scoring_sample_size(bad)
    # Fewer than two labels: the library's own error.
    with pytest.raises(ValueError):
        scorer.score(np.zeros((4, 1)), np.zeros(4, dtype=int))
