import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import NotFittedError

from tamblewick.core.coreset import nmf_sampler
from tamblewick.core.coreset.nmf_sampler import (
    CoresetNMF,
    dist_points_to_line,
    dist_points_to_line_norm,
)

# Short factorisations on purpose: convergence is not what these tests look at.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    return rng.random((60, 5)) + rng.random((60, 1)) * 3


def test_distance_to_a_line_and_unit_scaling_in_place():
    p = np.array([[3.0, 4.0], [1.0, 0.0], [0.0, 0.0]])
    vector, row = np.array([2.0, 0.0]), np.array([[2.0, 0.0]])
    np.testing.assert_allclose(dist_points_to_line(p, vector), [4.0, 0.0, 0.0])
    np.testing.assert_allclose(dist_points_to_line(p, row), [4.0, 0.0, 0.0])
    np.testing.assert_array_equal(vector, [1.0, 0.0])
    np.testing.assert_array_equal(row, [[1.0, 0.0]])


def test_sparse_points_and_the_norm_variant_agree_with_the_dense_result(data):
    directions = np.abs(np.random.default_rng(0).normal(size=(2, 5)))
    dense = dist_points_to_line(data, directions.copy())
    np.testing.assert_allclose(dist_points_to_line(sp.csr_matrix(data), directions.copy()), dense)
    np.testing.assert_allclose(dist_points_to_line_norm(data, directions.copy(), norm_ord=2),
                               dense, rtol=1e-12)
    l4 = directions[0].copy()
    expected = (np.abs(np.linalg.norm(data, 4, axis=1) ** 4
                       - np.linalg.norm(data @ (l4 / np.linalg.norm(l4, 4))[:, None], 4, axis=1)
                       ** 4)) ** 0.25
    np.testing.assert_allclose(dist_points_to_line_norm(data, l4), expected, rtol=1e-10)


def test_zero_direction_is_skipped_and_integer_directions_refused():
    p = np.array([[3.0, 4.0]])
    l2 = np.array([[0.0, 0.0], [0.0, 1.0]])
    np.testing.assert_allclose(dist_points_to_line(p, l2), [3.0])
    np.testing.assert_array_equal(l2[0], [0.0, 0.0])
    with pytest.raises(TypeError, match="floating-point"):
        dist_points_to_line(p, np.array([1, 0]))


def test_sensitivity_of_few_rows_is_uniform_without_a_fit(monkeypatch):
    coreset = CoresetNMF(3, 10)
    monkeypatch.setattr(nmf_sampler, "NMF", None)  # any factorisation would fail
    np.testing.assert_array_equal(coreset.sensitivity(np.ones((3, 4))), np.full(3, 1 / 3))


def test_sensitivity_terms_sum_to_22(data):
    s = CoresetNMF(2, 10).sensitivity(data)
    assert s.shape == (60,)
    np.testing.assert_allclose(s.sum(), 22.0)
    assert s.min() >= 16 / 60 - 1e-12


def test_sensitivity_with_weights_works_on_the_weighted_rows(data):
    coreset = CoresetNMF(2, 10)
    w = np.random.default_rng(1).random(60) + 0.5
    weighted = coreset.w_dot_X(data, w=w)
    np.random.seed(0)
    a = coreset.sensitivity(data, w=w)
    np.random.seed(0)
    b = coreset.sensitivity(weighted)
    np.testing.assert_allclose(a, b, rtol=1e-6)


def test_model_keywords_reach_the_model_not_the_factorisation(monkeypatch, data):
    made = []
    real = nmf_sampler.NMF

    def spy(**kwargs):
        made.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(nmf_sampler, "NMF", spy)
    coreset = CoresetNMF(2, 10, max_iter=500)
    coreset.sensitivity(data)
    assert made == [{"n_components": 2, "max_iter": 500}, {"n_components": 2}]
    assert coreset.model.max_iter == 500
    with pytest.raises(TypeError):
        CoresetNMF(2, 10, n_components=3)


def test_fit_on_a_matrix_samples_and_on_a_dict_fits_the_given_rows(data):
    coreset = CoresetNMF(2, 20, max_iter=500)
    with pytest.raises(NotFittedError):
        coreset.predict(data)
    assert coreset.fit(data) is coreset.model
    assert coreset.sample_time >= 0.0
    assert coreset.predict(data).shape == (60, 2)

    coreset.sample_time = -1.0
    assert coreset.fit({"X": data[:10], "w": np.ones(10)}, w=np.zeros(60)) is coreset.model
    assert coreset.sample_time == -1.0
    with pytest.raises(KeyError, match="'w'"):
        coreset.fit({"X": data})


def test_cost_is_the_frobenius_norm_of_the_reconstruction_error(data):
    coreset = CoresetNMF(2, 20)
    coreset.fit({"X": data, "w": np.ones(60)})
    model = coreset.model
    expected = np.linalg.norm(data - model.inverse_transform(model.transform(data)))
    assert coreset.cost(data) == pytest.approx(expected)
    exact = CoresetNMF(1, 5, init="custom", max_iter=1)
    X = np.outer([1.0, 2.0, 3.0], [1.0, 0.5])
    exact.model.fit(X, W=np.array([[1.0], [2.0], [3.0]]), H=np.array([[1.0, 0.5]]))
    assert exact.cost(X) == pytest.approx(0.0, abs=1e-9)


def test_negative_entries_are_refused(data):
    with pytest.raises(ValueError):
        CoresetNMF(2, 10).sensitivity(data - 10)
    assert CoresetNMF(2, 10, replace=False).replace is False
    assert CoresetNMF(2, 10).reweight_func(np.array([4.0, 9.0])).tolist() == [2.0, 3.0]
