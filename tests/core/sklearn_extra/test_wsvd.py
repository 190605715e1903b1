import pickle

import numpy as np
import pytest

from tamblewick.core.sklearn_extra import WSVD


@pytest.fixture
def X():
    return np.random.default_rng(0).normal(size=(5, 4))


def test_defaults_shapes_and_chaining(X):
    model = WSVD()
    assert model.k == 2 and not hasattr(model, "model")
    assert model.fit(X) is model
    assert model.model.shape == (2, 4) and model.predict(X).shape == (5, 2)
    first = model.model.copy()
    np.testing.assert_array_equal(model.fit(X, np.arange(5)).model, first)  # y is ignored


@pytest.mark.parametrize("k, kept", [(None, 4), (4, 4), (9, 4), (1, 1), (0, 0)])
def test_number_of_components(X, k, kept):
    model = WSVD(k).fit(X)
    assert model.model.shape == (kept, 4)
    assert model.predict(X).shape == (5, kept)


def test_weights_act_as_repeated_rows(X):
    w = np.array([1.0, 3.0, 1.0, 2.0, 1.0])
    weighted = WSVD(3).fit(X, sample_weight=w).model
    repeated = WSVD(3).fit(np.repeat(X, w.astype(int), axis=0)).model
    # components agree up to the sign NumPy gives each of them
    np.testing.assert_allclose(np.abs(weighted), np.abs(repeated), atol=1e-10)
    assert not np.allclose(np.abs(weighted), np.abs(WSVD(3).fit(X).model))


def test_cost_and_score():
    equal_rows = np.tile([[1.0, -2.0, 3.0]], (4, 1))
    model = WSVD(1).fit(equal_rows)  # the data are not centred, so one component suffices
    assert model.cost(equal_rows) == pytest.approx(0, abs=1e-12)
    rank2 = np.random.default_rng(1).normal(size=(6, 2)) @ np.random.default_rng(2).normal(
        size=(2, 5)
    )
    for k in (2, 3):
        assert WSVD(k).fit(rank2).cost(rank2) == pytest.approx(0, abs=1e-10)
    model = WSVD(1).fit(rank2)
    cost = model.cost(rank2)
    assert cost > 0 and isinstance(cost, np.floating)
    assert model.cost({"X": rank2, "other": 1}) == cost
    assert model.score(rank2) == -cost


def test_failures_and_saved_form(X):
    with pytest.raises(AttributeError):
        WSVD().predict(X)
    model = WSVD().fit(X)
    with pytest.raises(KeyError):
        model.cost({"data": X})
    with pytest.raises(AttributeError):
        model.predict({"X": X})
    with pytest.raises(ValueError):  # NumPy's LinAlgError is one
        model.fit(np.ones(3))  # a failed fit leaves the earlier components
    assert model.model.shape == (2, 4)
    restored = pickle.loads(pickle.dumps(model))
    assert set(vars(restored)) == {"k", "model"}
    np.testing.assert_array_equal(restored.model, model.model)
