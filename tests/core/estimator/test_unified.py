import json
from collections import OrderedDict

import numpy as np
import pytest

from tamblewick._argcheck import TYPE_MESSAGE
from tamblewick.core.coreset.logit_sampler import estimate_unified
from tamblewick.core.estimator import SensitivityEstimatorUnified as Unified

DEFAULTS = {"history": None, "adjust_history": None, "adjust_threshold": 1000000,
            "auto_adjust": True, "adjustment_strength": 0.1, "sliding_window_size": None}


def test_from_coreset_takes_a_copy_without_d(unified_coreset, rows):
    coreset, y = unified_coreset()
    est = Unified.from_coreset(coreset)
    assert list(est.d) == [0, 1]
    for label in (0, 1):
        assert list(est.d[label]) == ["D_inv", "n_components", "w_sum"]
        assert "D" in coreset.estimation_params_[label]
    assert {k: getattr(est, k) for k in DEFAULTS} == DEFAULTS
    assert est.sampling_ratios["classes"] == [0, 1]
    expected = estimate_unified(rows, y, d_dict=est.d)
    coreset.estimation_params_[0]["D_inv"] *= 0
    np.testing.assert_array_equal(est.estimate(rows, y), expected)
    assert est.estimate(rows, y).dtype == rows.dtype
    assert est.estimate_one(rows[0], 0) == est.estimate_one(rows[0], 0, w=1)
    np.testing.assert_allclose(est.estimate_one(rows[0], 0), expected[y == 0][0], rtol=1e-5)
    with pytest.raises(KeyError):
        est.estimate(rows[:2], np.array([0, 5]))
    with pytest.raises(KeyError):
        est.estimate_one(rows[0], 5)


def test_from_sensitivities_tables_per_label_in_first_appearance_order():
    d = {label: {"D_inv": np.eye(3), "n_components": 3, "w_sum": 1.0} for label in (0, 1, 2)}
    s = np.arange(10, dtype=float)
    y = np.array([2, 0, 2, 1, 0, 2, 1, 1, 0, 2])
    est = Unified.from_sensitivities(d, s, y, percent=50, percent_step=10, percent_n_steps=1)
    tables = est.sampling_ratios
    assert est.d is d and tables["classes"] == [2, 0, 1]
    assert tables["percents"] == [[40.0, 50.0, 60.0]] * 3
    for label, thresholds in zip(tables["classes"], tables["thresholds"]):
        np.testing.assert_allclose(thresholds, np.quantile(s[y == label], [0.6, 0.5, 0.4]))
    with pytest.raises(ValueError, match="^`a` and `labels` must have the same length$"):
        Unified.from_sensitivities(d, s, y[:3])
    with pytest.raises(ValueError, match="percent has no entry for class 1"):
        Unified.from_sensitivities(d, s, y, percent={0: 1, 2: 1})
    with pytest.raises(ValueError, match=r"percent must be in \(0, 100\]"):
        Unified.from_sensitivities(d, s, y, percent=0)


@pytest.mark.parametrize("labels", [(0, 1), (-1, 1), (2.5, 7.0), ("no", "yes")])
def test_round_trip_through_json_text(unified_coreset, rows, labels):
    coreset, y = unified_coreset(labels)
    est = Unified.from_coreset(coreset)
    direct = Unified.from_dict(est.to_dict())
    data = json.loads(json.dumps(est.to_dict()))
    assert Unified._key_to_class(data) is data
    for back in (direct, Unified.from_dict(data)):
        assert list(back.d) == list(est.d) == list(labels)
        assert [type(k) for k in back.d] == [type(k) for k in est.d]
        for label in labels:
            assert isinstance(back.d[label]["D_inv"], np.ndarray)
            np.testing.assert_array_equal(back.d[label]["D_inv"], est.d[label]["D_inv"])
            assert back.d[label]["n_components"] == est.d[label]["n_components"]
            assert back.d[label]["w_sum"] == pytest.approx(est.d[label]["w_sum"])
        np.testing.assert_allclose(back.estimate(rows, y), est.estimate(rows, y), rtol=1e-6)


@pytest.mark.parametrize("keys, classes, expected", [
    (["0", "1"], [0, 1], [0, 1]),
    (["2.5", 7], [2.5, 7], [7, 2.5]),           # converted keys move to the end
    (["1.0"], [1], [1.0]),
    (["-1", "1"], [-1, 1], [-1, 1]),
    (["1e+20"], [1e20], [1e20]),
    (["true", "false"], [True, False], [True, False]),
    (["a", "3"], ["a", 3], ["a", 3]),
])
def test_key_to_class_conversions(keys, classes, expected):
    data = {"d": {k: i for i, k in enumerate(keys)}, "sampling_ratios": {"classes": classes}}
    values = list(data["d"].values())
    d = Unified._key_to_class(data)["d"]
    assert list(d) == expected and [type(k) for k in d] == [type(k) for k in expected]
    assert sorted(d.values()) == sorted(values)


@pytest.mark.parametrize("key", ["7", "x", "-7"])
def test_key_to_class_refuses_unknown_classes(key):
    data = {"d": {key: {}}, "sampling_ratios": {"classes": [0, 1]}}
    with pytest.raises(ValueError) as err:
        Unified._key_to_class(data)
    assert str(err.value) == f"Class {key} not in [0, 1]"


def test_argument_checks():
    d = {0: {"D_inv": np.eye(2), "n_components": 2, "w_sum": 1.0}}
    tables = {"classes": [0]}
    for value, name in [(True, "bool"), (np.int64(3), "numpy.int64"), (3.0, "float")]:
        with pytest.raises(TypeError) as err:
            Unified(d, tables, adjust_threshold=value)
        assert str(err.value) == TYPE_MESSAGE % ("adjust_threshold", "int", name)
        with pytest.raises(TypeError):
            Unified.from_sensitivities(d, np.ones(2), np.zeros(2), adjust_threshold=value)
    with pytest.raises(TypeError) as err:
        Unified(OrderedDict(d), tables)
    assert str(err.value) == TYPE_MESSAGE % ("d", "dict", "collections.OrderedDict")
    # The conversion to float comes before every type check.
    with pytest.raises(TypeError, match="float"):
        Unified(None, tables, adjustment_strength=None)
    est = Unified(d, tables, adjustment_strength=1)
    assert type(est.adjustment_strength) is float and est.sampling_ratios is tables
    with pytest.raises(TypeError, match="'data'"):
        Unified.from_dict(OrderedDict(est.to_dict()))


def test_unconverted_dictionary_form():
    d = {0: {"D_inv": np.eye(2), "n_components": 2, "w_sum": 1.0}}
    est = Unified(d, {"classes": [0]}, random_state=np.random.default_rng(1))
    data = est.to_dict(as_lists=False)
    assert data["random_state"] is None
    assert isinstance(data["d"][0]["D_inv"], np.ndarray) and data["d"] is not est.d
    back = Unified.from_dict(data, as_arrays=False)
    assert back.d is data["d"]
    assert Unified(d, {"classes": [0]}, random_state=5).to_dict()["random_state"] == 5
