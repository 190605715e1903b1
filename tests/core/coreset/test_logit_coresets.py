"""The logistic-regression coresets and the sketched logit sensitivity."""

import warnings

import numpy as np
import pytest

from tamblewick.core.coreset import logit_sampler
from tamblewick.core.coreset.logit_sampler import (
    CoresetLG,
    CoresetLGBinary,
    sensitivity_lg_lightweight,
    sensitivity_lgqda,
    sensitivity_logit,
    sensitivity_unified,
)

TYPE_MESSAGE = "Argument '%s' has incorrect type (expected %s, got %s)"
LG_SENSITIVITIES = "Sensitivity must be in ['unified', 'qda', 'lightweight', " \
                   "'lightweight_per_feature']"


@pytest.fixture
def data():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(200, 3))
    y = (X[:, 0] + rng.normal(size=200) > 0).astype(int)
    w = rng.uniform(0.5, 2.0, 200)
    return X, y, w


class Recorder:
    """Stands in for a sensitivity function and keeps what it was called with."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


# The logit sensitivity

@pytest.mark.parametrize("sketch_size, warned", [(None, False), (15, True), (16, False)])
def test_logit_sketch_size(data, sketch_size, warned):
    X, y, _ = data
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = sensitivity_logit(X, y, sketch_size=sketch_size)
    messages = [str(c.message) for c in caught]
    assert messages == (["Sketch size (15) is smaller than d**2 (16)"] if warned else [])
    assert s.shape == (200,) and s.dtype == np.float64


def test_logit_draws_and_bounds(data):
    X, y, w = data
    np.random.seed(5)
    first = sensitivity_logit(X, y, dtype="float32")
    np.random.seed(5)
    assert (sensitivity_logit(X, y, dtype="float32") == first).all()
    assert not (sensitivity_logit(X, y) == first).all()
    assert (first >= 1 / 200).all()
    np.random.seed(5)
    assert (sensitivity_logit(X, y, w) >= 1 / w.sum() * (1 - 1e-6)).all()
    # Labels 0/1 and -1/+1 give the same signs; class weights change nothing; without
    # use_y the labels are not read.
    for other, kwargs in [(2 * y - 1, {}), (y, {"class_weight": {1: 3.0}})]:
        np.random.seed(5)
        assert (sensitivity_logit(X, other, dtype="float32", **kwargs) == first).all()
    np.random.seed(2)
    a = sensitivity_logit(X, y, use_y=False)
    np.random.seed(2)
    assert (sensitivity_logit(X, 1 - y, use_y=False) == a).all()
    assert X.shape == (200, 3)


@pytest.mark.parametrize("kwargs, message", [
    ({"class_weight": []}, TYPE_MESSAGE % ("class_weight", "dict", "list")),
    ({"dtype": None}, TYPE_MESSAGE % ("dtype", "str", "NoneType")),
])
def test_logit_argument_types(data, kwargs, message):
    X, y, _ = data
    with pytest.raises(TypeError) as err:
        sensitivity_logit(X, y, **kwargs)
    assert str(err.value) == message


# CoresetLG

def test_lg_construction():
    from tamblewick.core.coreset import CoresetLG as offered

    assert offered is CoresetLG
    c = CoresetLG()
    assert (c.algorithm, c.enable_estimation, c.estimation_params_, c.sensitivity_kwargs) == \
        ("unified", False, None, {})
    assert CoresetLG(algorithm="qda").algorithm == "qda"
    with pytest.raises(ValueError) as err:
        CoresetLG(algorithm="svd")
    assert str(err.value) == LG_SENSITIVITIES
    with pytest.raises(ValueError) as err:
        CoresetLG(algorithm="qda", enable_estimation=True)
    assert str(err.value) == ("For estimation, `algorithm` must be one of ['unified', "
                              "'lightweight', 'lightweight_per_feature'], found qda")
    with pytest.raises(TypeError) as err:
        CoresetLG(algorithm=None)
    assert str(err.value) == TYPE_MESSAGE % ("algorithm", "str", "NoneType")
    with pytest.raises(TypeError):
        CoresetLG("unified")


def test_lg_unified_estimation_round(data):
    X, y, w = data
    c = CoresetLG(enable_estimation=True, reg_lambda=2.0)
    assert c.compute_sensitivities(X, y, w) is c
    np.testing.assert_allclose(c.sensitivities, sensitivity_unified(X, y, w, reg_lambda=2.0))
    params = c.estimation_params_
    assert list(params) == [0, 1] and c._estimation_algorithm_used == "unified"
    assert c.sensitivity_kwargs == {"reg_lambda": 2.0, "return_info": True}
    # Estimates ignore the kept regularisation and change nothing.
    est = c.sensitivity(X, y, w, estimate=True)
    np.testing.assert_allclose(est, sensitivity_unified(X, y, w), rtol=1e-9)
    assert c.estimation_params_ is params
    c.compute_sensitivities(X[:50], y[:50], w[:50])
    assert c.estimation_params_ is not params
    empty = CoresetLG().compute_sensitivities(X[:0], y[:0])
    assert empty.sensitivities.shape == (0,)


def test_lg_routes_keywords(data, monkeypatch):
    X, y, w = data
    light = Recorder((np.ones(200), {"mu": 0, "w_sum": 1, "di_sum": 2}))
    monkeypatch.setattr(logit_sampler, "sensitivity_lightweight", light)
    c = CoresetLG(algorithm="lightweight_per_feature", enable_estimation=True,
                  class_weight={1: 2.0}, dtype="float32")
    c.sensitivity(X, y, w)
    assert light.calls[-1][1] == {"X": X, "w": w, "per_feature": True, "return_info": True,
                                  "dtype": "float32"}
    assert "class_weight" not in c.sensitivity_kwargs
    estimate = Recorder(np.zeros(200))
    monkeypatch.setattr(logit_sampler, "estimate_lightweight", estimate)
    c.sensitivity(X, y, w, estimate=True)
    assert estimate.calls[-1][1] == {"X": X, "w": w, "mu": 0, "w_sum": 1, "di_sum": 2,
                                     "per_feature": True}
    qda = Recorder(np.ones(200))
    monkeypatch.setattr(logit_sampler, "sensitivity_qda", qda)
    assert (CoresetLG(algorithm="qda", n_components=2).sensitivity(X, y) == 1).all()
    assert qda.calls[-1][1] == {"n_components": 2, "priors": None, "svd_function": "svd",
                                "class_weight": None, "dtype": "float32"}


def test_lg_union(data):
    X, y, w = data
    leaves = [CoresetLG(enable_estimation=True).compute_sensitivities(X[i::2], y[i::2], w[i::2])
              for i in (0, 1)]
    receiver = CoresetLG()
    assert receiver.union(leaves) is receiver
    assert receiver.enable_estimation and receiver._estimation_algorithm_used == "unified"
    np.testing.assert_allclose(receiver.sensitivity(X, y, w, estimate=True),
                               sensitivity_unified(X, y, w), rtol=1e-8)
    with pytest.raises(ValueError, match=r"^No coresets available for union\.$"):
        CoresetLG().union([])
    with pytest.raises(NotImplementedError, match="^union for qda does not exist yet$"):
        CoresetLG(algorithm="qda").union([])
    with pytest.raises(TypeError) as err:
        CoresetLG().union(tuple(leaves))
    assert str(err.value) == TYPE_MESSAGE % ("coresets", "list", "tuple")
    plain = CoresetLG()
    for other in (CoresetLG(algorithm="lightweight"), plain):
        with pytest.raises(ValueError, match="same sensitivity algorithm"):
            CoresetLG().union([leaves[0], other])


@pytest.mark.parametrize("func, kwargs, name, expected, got", [
    (sensitivity_lg_lightweight, {"dtype": 3}, "dtype", "str", "int"),
    (sensitivity_lgqda, {"n_components": 2.0}, "n_components", "int", "float"),
    (sensitivity_lgqda, {"svd_function": None}, "svd_function", "str", "NoneType"),
    (sensitivity_lgqda, {"class_weight": ()}, "class_weight", "dict", "tuple"),
    (sensitivity_lgqda, {"dtype": None}, "dtype", "str", "NoneType"),
])
def test_adapter_argument_types(data, func, kwargs, name, expected, got):
    X, y, _ = data
    with pytest.raises(TypeError) as err:
        func(X, y, **kwargs)
    assert str(err.value) == TYPE_MESSAGE % (name, expected, got)


# CoresetLGBinary

def test_binary_construction():
    assert CoresetLGBinary("logit").algorithm == "logit"
    assert CoresetLGBinary().algorithm == "svd" and CoresetLGBinary().is_classification
    with pytest.raises(ValueError) as err:
        CoresetLGBinary("qda")
    assert str(err.value) == "Sensitivity must be in ['svd', 'dm', 'logit']"
    with pytest.raises(TypeError):
        CoresetLGBinary(None)


@pytest.mark.parametrize("labels", [np.array([0, 1, 1, 0]), np.array([-1, 1, 1, -1])])
def test_binary_labels_and_class_weights(monkeypatch, labels):
    X = np.arange(8.0).reshape(4, 2)
    rec = Recorder(np.ones(4))
    monkeypatch.setattr(logit_sampler, "sensitivity_logit", rec)
    c = CoresetLGBinary("logit", sketch_size=9, use_y=False, dtype="float64",
                        class_weight={1: 2.0})
    for _ in range(2):  # class weights are read, not removed: both calls alike
        c.sensitivity(X, labels)
        args, kwargs = rec.calls[-1]
        np.testing.assert_array_equal(args[1], [-1, 1, 1, -1])
        np.testing.assert_array_equal(args[2], [1.0, 2.0, 2.0, 1.0])
        assert kwargs == {"sketch_size": 9, "use_y": False, "dtype": "float64"}
    CoresetLGBinary("logit").sensitivity(X, labels, None)
    assert rec.calls[-1][0][2] is None
    w = np.array([1.0, 3.0, 1.0, 1.0])
    CoresetLGBinary("logit").sensitivity(X, labels, w)
    assert rec.calls[-1][0][2] is w


def test_binary_refuses_three_classes_and_runs_each_algorithm(data):
    X, y, w = data
    with pytest.raises(ValueError, match="two classes"):
        CoresetLGBinary("logit").sensitivity(X, np.arange(200) % 3)
    for algorithm in ("svd", "dm", "logit"):
        s = CoresetLGBinary(algorithm, class_weight={0: 2.0}).sensitivity(X, y, w)
        assert s.shape == (200,) and np.isfinite(s).all() and (s > 0).all()


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature", "qda"])
def test_lg_other_algorithms_run(data, algorithm):
    X, y, w = data
    estimation = algorithm != "qda"
    c = CoresetLG(algorithm=algorithm, enable_estimation=estimation, class_weight={1: 2.0})
    s = c.compute_sensitivities(X, y, w).sensitivities
    assert s.shape == (200,) and np.isfinite(s).all()
    if estimation:
        np.testing.assert_allclose(c.sensitivity(X, y, w, estimate=True), s, rtol=1e-5)


@pytest.mark.parametrize("algorithm", ["unified", "lightweight"])
def test_lg_saved_and_restored_coreset_still_estimates(data, algorithm):
    import json

    X, y, w = data
    c = CoresetLG(algorithm=algorithm, enable_estimation=True, random_state=1)
    c.build(X, y, w, coreset_size=30)
    state = json.loads(json.dumps(c.to_dict()))
    restored = CoresetLG.from_dict(state, {"algorithm": algorithm, "enable_estimation": True})
    np.testing.assert_allclose(restored.sensitivity(X, y, w, estimate=True), c.sensitivities,
                               rtol=1e-6)
