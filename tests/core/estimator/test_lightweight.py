import warnings

import numpy as np
import pytest

from tamblewick._argcheck import TYPE_MESSAGE
from tamblewick.core.coreset import CoresetKMeans
from tamblewick.core.coreset.kmeans_sampler import estimate_lightweight
from tamblewick.core.estimator import SensitivityEstimatorLightweight as Lightweight
from tamblewick.core.estimator import SensitivityEstimatorUnified

Y_IGNORED = "y will be ignored in lightweight estimator. Provide it as class 0 in other functions"


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_from_coreset_ignores_y(lightweight_coreset, rows, algorithm):
    coreset = lightweight_coreset(algorithm)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plain = Lightweight.from_coreset(coreset, random_state=3)
    with pytest.warns(UserWarning) as record:
        labelled = Lightweight.from_coreset(coreset, y=np.arange(len(rows)), random_state=3)
    assert [str(r.message) for r in record] == [Y_IGNORED]
    assert labelled.to_dict() == plain.to_dict()
    assert plain.per_feature is (algorithm == "lightweight_per_feature")
    assert plain.sampling_ratios["classes"] == [0]
    assert (plain.history, plain.adjust_history, plain.adjust_threshold) == (None, None, 1000000)
    params = coreset.estimation_params_
    expected = estimate_lightweight(rows, None, mu=params["mu"], w_sum=params["w_sum"],
                                    di_sum=params["di_sum"], per_feature=plain.per_feature)
    params["mu"] += 100  # the estimator holds its own copy
    np.testing.assert_array_equal(plain.estimate(rows), expected)
    np.testing.assert_array_equal(plain.estimate(rows, y=np.ones(len(rows))), expected)
    assert plain.estimate_one(rows[3]) == plain.estimate(rows[3])[0]
    assert plain.estimate_one(rows[3]) == plain.estimate(rows[3:4], w=1.0)[0]
    assert plain.estimate_one(rows[3:6]) == expected[3]
    with pytest.raises(ValueError, match="^mu and X must have the same number of features$"):
        plain.estimate(rows[:, :3])


def test_coreset_without_estimation_is_refused(rows, lightweight_coreset, unified_coreset):
    plain = CoresetKMeans()
    plain.build(rows, coreset_size=10)
    with pytest.raises(ValueError, match="enable_estimation=True"):
        Lightweight.from_coreset(plain)
    with pytest.raises(ValueError, match=r"found lightweight$"):
        SensitivityEstimatorUnified.from_coreset(lightweight_coreset())
    with pytest.raises(ValueError, match=r"found unified$"):
        Lightweight.from_coreset(unified_coreset()[0])


@pytest.mark.parametrize("di_sum, per_feature", [
    (np.ones(2), True), ([1.0, 2.0], True), (2.0, False), (np.float64(2.0), False),
])
def test_per_feature_follows_di_sum(di_sum, per_feature):
    assert Lightweight(np.zeros(2), di_sum, 10.0, {}).per_feature is per_feature


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_round_trip(lightweight_coreset, rows, algorithm):
    est = Lightweight.from_coreset(lightweight_coreset(algorithm))
    data = est.to_dict()
    assert type(data["w_sum"]) is float and isinstance(data["mu"], list)
    written = type(data["di_sum"])
    back = Lightweight.from_dict(data)
    if algorithm == "lightweight":
        assert written is float and type(back.di_sum) is float
    else:
        assert written is list and isinstance(back.di_sum, np.ndarray)
    assert isinstance(back.mu, np.ndarray) and back.per_feature is est.per_feature
    np.testing.assert_array_equal(back.estimate(rows), est.estimate(rows))
    # Without conversion the stored values pass through as they are.
    raw = est.to_dict(as_lists=False)
    assert Lightweight.from_dict(raw, as_arrays=False).mu is raw["mu"]
    assert Lightweight._key_to_class(data) is data


def test_argument_checks():
    for value, name in [(True, "bool"), (np.int64(3), "numpy.int64"), (3.0, "float")]:
        with pytest.raises(TypeError) as err:
            Lightweight.from_sensitivities(np.zeros(2), 1.0, 1.0, np.ones(4),
                                           adjust_threshold=value)
        assert str(err.value) == TYPE_MESSAGE % ("adjust_threshold", "int", name)
    est = Lightweight.from_sensitivities(np.zeros(2), 1.0, 1.0, np.ones(4), adjustment_strength=1)
    assert type(est.adjustment_strength) is float
    with pytest.raises(TypeError) as err:
        Lightweight(np.zeros(2), 1.0, 1.0, sampling_ratios=[])
    assert str(err.value) == TYPE_MESSAGE % ("sampling_ratios", "dict", "list")
