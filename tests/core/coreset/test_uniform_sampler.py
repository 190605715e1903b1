import numpy as np
import pytest

from tamblewick.core.coreset.uniform_sampler import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
    sensitivity_kmeans,
    sensitivity_uniform,
)

CLASSES = [CoresetUniform, CoresetUniformClassification, CoresetUniformRegression]


def two_clusters():
    rng = np.random.default_rng(0)
    return np.vstack([rng.normal(0, 0.01, (3, 2)), rng.normal(100, 0.01, (5, 2))])


def test_uniform_gives_every_row_one_over_n_whatever_the_weights():
    X = np.arange(8.0).reshape(4, 2)
    s = sensitivity_uniform(X, w=np.array([1.0, 9.0, 0.0, 2.0]), dtype="float32")
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, np.full(4, 0.25))
    assert sensitivity_uniform(np.empty((0, 3))).shape == (0,)


@pytest.mark.parametrize("k, expected", [(1, [8] * 8), (2, [6] * 3 + [10] * 5)])
def test_kmeans_gives_k_times_the_cluster_size(k, expected):
    s = sensitivity_kmeans(two_clusters(), k=k, dtype="float32")
    assert s.dtype == np.float64
    np.testing.assert_array_equal(s, expected)


@pytest.mark.parametrize("call", [
    lambda X: sensitivity_kmeans(X, k=2.0),
    lambda X: sensitivity_kmeans(X, k=True),
    lambda X: sensitivity_kmeans(X, k=np.int64(2)),
    lambda X: sensitivity_kmeans(X, dtype=np.float32),
    lambda X: sensitivity_uniform(X, dtype=np.float32),
])
def test_sensitivity_keywords_of_the_wrong_type_are_refused(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(two_clusters())


@pytest.mark.parametrize("cls, given, expected", [
    (CoresetUniform, False, False),
    (CoresetUniform, True, True),
    (CoresetUniformRegression, True, True),
    (CoresetUniformClassification, False, True),
])
def test_is_classification_follows_the_coreset_type(cls, given, expected):
    assert cls(is_classification=given).is_classification is expected


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_checks(cls):
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['uniform', 'kmeans'\]$"):
        cls(algorithm="svd")
    with pytest.raises(TypeError, match="expected float, got int"):
        cls(deterministic_size=10)
    with pytest.raises(TypeError, match="'det_weights_behaviour'"):
        cls(det_weights_behaviour=None)
    with pytest.raises(TypeError, match="'algorithm'"):
        cls(algorithm=None)
    assert cls(deterministic_size=10.0).algorithm == "uniform"


def test_sensitivity_hands_the_extra_keywords_to_the_chosen_function():
    X = two_clusters()
    np.testing.assert_array_equal(CoresetUniform(algorithm="kmeans", k=1).sensitivity(X), [8] * 8)
    with pytest.raises(TypeError):
        CoresetUniform(k=1).sensitivity(X)
    coreset = CoresetUniform()
    coreset._algorithm = "other"
    with pytest.raises(ValueError, match="Sensitivity must be in "):
        coreset.sensitivity(X)


def test_classification_coreset_samples_every_class():
    X = two_clusters()
    y = np.array([0, 0, 0, 1, 1, 1, 1, 1])
    idxs, weights = CoresetUniformClassification(random_state=0).build(X, y, coreset_size=4)
    assert set(y[idxs]) == {0, 1}
    assert np.all(weights > 0)
