"""QDA sensitivity and CoresetQDA."""

import numpy as np
import pytest

from tamblewick.core.coreset import qda_sampler
from tamblewick.core.coreset.pca_sampler import sensitivity_pca
from tamblewick.core.coreset.qda_sampler import CoresetQDA, sensitivity_qda


@pytest.fixture
def two_classes():
    rng = np.random.default_rng(5)
    y = np.array([1] * 70 + [0] * 30)
    rng.shuffle(y)
    X = rng.normal(size=(100, 3)) + y[:, None] * 4.0
    return X, y, rng.uniform(0.5, 2.0, size=100)


def within_class(X, y, w, label, **kwargs):
    rows = y == label
    return sensitivity_pca(X[rows], w=w[rows], svd_function="svd", n_components=3, **kwargs)


def test_single_class_is_the_pca_sensitivity(two_classes):
    X, _, w = two_classes
    got = sensitivity_qda(X, np.zeros(100), w, svd_function="svd")
    np.testing.assert_array_equal(got, sensitivity_pca(X, w=w, svd_function="svd",
                                                       n_components=3))


@pytest.mark.parametrize(
    "priors, factors",
    [(None, {0: 0.3, 1: 0.7}), ([0.5, 0.5], {0: 0.5, 1: 0.5}), ([2.0], {0: 2.0, 1: 0.0}),
     ([0.1, 0.2, 0.9], {0: 0.1, 1: 0.2})],
)
def test_classes_are_scored_apart_and_scaled_by_their_prior(two_classes, priors, factors):
    X, y, w = two_classes
    got = sensitivity_qda(X, y, w, svd_function="svd", priors=priors)
    assert got.dtype == np.float64
    for label, factor in factors.items():
        np.testing.assert_allclose(got[y == label], within_class(X, y, w, label) * factor,
                                   rtol=1e-6)


def test_class_weights_enter_through_the_sample_weights(two_classes):
    X, y, w = two_classes
    got = sensitivity_qda(X, y, w, svd_function="svd", class_weight={1: 2.0, 7: 9.0})
    np.testing.assert_allclose(got[y == 1], within_class(X, y, 2 * w, 1) * 0.7, rtol=1e-6)
    np.testing.assert_allclose(got[y == 0], within_class(X, y, w, 0) * 0.3, rtol=1e-6)
    np.testing.assert_array_equal(sensitivity_qda(X, y, w, svd_function="svd", class_weight={}),
                                  sensitivity_qda(X, y, w, svd_function="svd"))


def test_component_count_is_shared_by_all_classes(monkeypatch):
    seen = []

    def record(X, **kwargs):
        seen.append((X.shape[0], kwargs))
        return np.ones(X.shape[0])

    monkeypatch.setattr(qda_sampler, "sensitivity_pca", record)
    X = np.random.default_rng(0).normal(size=(200, 5))
    y = np.array([0] * 197 + [1] * 3)
    got = sensitivity_qda(X, y, svd_function="group", dtype="float64")
    assert [rows for rows, _ in seen] == [197, 3]
    assert all(kw["n_components"] == 5 and kw["svd_function"] == "group" and
               kw["dtype"] == "float64" for _, kw in seen)
    np.testing.assert_allclose(got, np.where(y == 0, 0.985, 0.015))


def test_empty_labels_and_errors(two_classes):
    X, y, _ = two_classes
    empty = sensitivity_qda(np.zeros((0, 3)), np.array([]))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    with pytest.raises(ValueError, match="^Unknown svd_function$"):
        sensitivity_qda(X, y)
    for kwargs, name in [({"class_weight": type("D", (dict,), {})()}, "class_weight"),
                         ({"n_components": np.int64(2)}, "n_components"),
                         ({"n_components": True}, "n_components"),
                         ({"dtype": None}, "dtype")]:
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            sensitivity_qda(X, y, svd_function="svd", **kwargs)


def test_coreset_qda(two_classes):
    X, y, w = two_classes
    default = CoresetQDA()
    assert default.algorithm == "svd" and default.is_classification
    np.testing.assert_array_equal(default.sensitivity(X, y, w),
                                  sensitivity_qda(X, y, w, svd_function="svd"))
    assert CoresetQDA("woodruff").algorithm == "woodruff"
    keyed = CoresetQDA(algorithm="super", class_weight={0: 3.0}, n_components=1)
    np.testing.assert_array_equal(
        keyed.sensitivity(X, y, w),
        sensitivity_qda(X, y, w, svd_function="super", class_weight={0: 3.0}, n_components=1))
    with pytest.raises(ValueError) as error:
        CoresetQDA("pca")
    assert str(error.value) == "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"
    with pytest.raises(TypeError, match="Argument 'algorithm'"):
        CoresetQDA(None)
    with pytest.raises(TypeError):
        CoresetQDA(svd_function="svd").sensitivity(X, y)
    with pytest.raises(TypeError):
        CoresetQDA().sensitivity(X)
