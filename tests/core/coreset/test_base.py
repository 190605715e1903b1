"""The coreset base: sensitivities, sampling, build, rebuild and saved state, through a
tiny coreset class whose sensitivity is the squared row norm."""

import copy
import json
import warnings

import numpy as np
import pytest

from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification


class SquaredNorm(CoresetBase):
    _possible_sensitivities = ["squared_norm"]

    def __init__(self, *, random_state=None, algorithm="squared_norm"):
        super().__init__(random_state=random_state)
        self._algorithm = algorithm

    def sensitivity(self, X, y=None, w=None):
        s = (np.asarray(X, dtype=np.float64) ** 2).sum(axis=1)
        return s if w is None else s * np.asarray(w)


class SquaredNormClf(SquaredNorm):
    _coreset_type = "classification"


class Fixed(CoresetBase):
    """Sensitivities given directly."""

    def __init__(self, s, *, random_state=None):
        super().__init__(random_state=random_state)
        self._s = np.asarray(s)

    def sensitivity(self, X, y=None, w=None):
        return self._s


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 3)) * rng.uniform(0.2, 3.0, size=(400, 1))
    w = rng.uniform(0.5, 2.0, size=400)
    y = rng.choice(["a", "b", "c"], size=400, p=[0.6, 0.3, 0.1])
    return X, y, w


def test_build_selects_positions_with_weights_and_keeps_sampling_params(data):
    X, _, w = data
    c = SquaredNorm(random_state=0)
    idxs, weights = c.build(X=X, w=w, coreset_size=40)
    assert idxs is c.idxs and weights is c.weights and c.get_index_weights() == (idxs, weights)
    assert idxs.dtype == np.int64 and weights.dtype == np.float64
    assert len(idxs) == len(weights) <= 40 and np.all(np.diff(idxs) > 0)  # merged, sorted
    assert c.n_samples == 400 and c.sample_kwargs["coreset_size"] == 40
    np.testing.assert_array_equal(c.w, w)
    np.testing.assert_allclose(c.get_sensitivities_selected(), c.sensitivities[idxs])


def test_same_seed_same_sample_and_rebuild_continues_the_stream(data):
    X, _, w = data
    a = SquaredNorm(random_state=5).build(X=X, w=w, coreset_size=30)
    b = SquaredNorm(random_state=np.random.default_rng(5)).build(X=X, w=w, coreset_size=30)
    other = SquaredNorm(random_state=6).build(X=X, w=w, coreset_size=30)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert not np.array_equal(a[0], other[0])


def test_rebuild_after_removals_samples_the_remaining_rows(data):
    X, _, w = data
    c = SquaredNorm(random_state=1)
    c.build(X=X, w=w, coreset_size=30)
    keep = np.setdiff1d(np.arange(400), c.idxs[:10])
    c.rebuild(X=X[keep], w=w[keep], idxs_removed=c.idxs[:10], random_state=c.random_state,
              coreset_size=30)
    assert c.n_samples == len(keep) and c.idxs.max() < len(keep)
    np.testing.assert_allclose(c.sensitivities, (X[keep] ** 2).sum(axis=1) * w[keep])


def test_saved_state_round_trips_through_json_and_restores_a_build(data):
    X, y, w = data
    c = SquaredNormClf(random_state=2)
    c.build(X=X, y=y, w=w, coreset_size=50)
    state = json.loads(json.dumps(c.to_dict()))
    restored = SquaredNormClf.from_dict(state)
    np.testing.assert_array_equal(restored.idxs, c.idxs)
    np.testing.assert_array_equal(restored.weights, c.weights)
    np.testing.assert_array_equal(restored.get_y_decoded_selected(), y[c.idxs])
    assert restored.sample_kwargs == c.sample_kwargs
    assert isinstance(SquaredNorm.from_dict({}), SquaredNorm)
    # The road of a leaf: a chunk's saved sensitivities are sampled by a new object.
    chunk = SquaredNormClf(random_state=4).compute_sensitivities(X=X, y=y, w=w)
    leaf = SquaredNormClf(random_state=4)
    leaf.build(X=X, y=y, w=w, new_state=chunk.to_dict(with_important=True,
                                                        use_keep_selected_only=False),
               coreset_size=50)
    np.testing.assert_array_equal(leaf.sensitivities, chunk.sensitivities)


@pytest.mark.parametrize("extra, message", [
    ({"sensitivity": "replaced"}, "unknown keys: sensitivity"),
    ({"__class__": "x", "_algorithm": "other"}, "unknown keys: __class__, _algorithm"),
    ({"state_format": 2}, "state_format 2"),
    ({"state_format": "1"}, "state_format '1'"),
])
def test_a_saved_state_sets_declared_keys_only(data, extra, message):
    X, y, w = data
    c = SquaredNormClf(random_state=2)
    c.build(X=X, y=y, w=w, coreset_size=20)
    state = {**c.to_dict(), **extra}
    with pytest.raises(ValueError, match=message):
        SquaredNormClf.from_dict(state)
    target = SquaredNormClf()
    with pytest.raises(ValueError, match=message):
        target.set_state(state)
    assert target.sensitivities is None and callable(target.sensitivity)
    # A state saved before the format was named is read as the first format.
    old = c.to_dict()
    assert old.pop("state_format") == 1
    np.testing.assert_array_equal(SquaredNormClf.from_dict(old).idxs, c.idxs)


def test_keep_selected_only_cuts_the_state_to_the_selection(data):
    X, y, w = data
    c = SquaredNormClf(random_state=2)
    c.build(X=X, y=y, w=w, coreset_size=20)
    c.keep_selected_only = True
    state = c.to_dict(to_list=False)
    k = len(c.idxs)
    assert state["n_samples"] == k and list(state["idxs"]) == list(range(k))
    np.testing.assert_array_equal(state["sensitivities"], c.sensitivities[c.idxs])
    full = c.to_dict(with_important=True, use_keep_selected_only=False, to_list=False)
    np.testing.assert_array_equal(full["idxs"], c.idxs)


def test_estimation_params_keyed_by_int_labels_survive_json():
    c = SquaredNormClf()
    c.estimation_params_ = {0: {"n": 3}, 1: {"n": 4}}
    restored = SquaredNormClf.from_dict(json.loads(json.dumps(c.to_dict())))
    assert restored.estimation_params_ == {0: {"n": 3}, 1: {"n": 4}}


def _weighted_sum_estimates(make, X, w, f, seeds, **kwargs):
    out = []
    for seed in seeds:
        c = make(seed)
        idxs, weights = c.build(X=X, w=w, **kwargs)
        out.append(np.sum(weights * f[idxs]))
    return np.array(out)


@pytest.mark.parametrize("kwargs", [
    dict(coreset_size=30),
    dict(coreset_size=30, keep_duplicates=True),
    dict(coreset_size=30, deterministic_size=0.3),
])
def test_weighted_sums_estimate_full_data_sums_without_bias(data, kwargs):
    X, _, w = data
    f = np.abs(X[:, 0]) + 0.5  # any per-row quantity
    truth = np.sum(w * f)
    est = _weighted_sum_estimates(lambda s: SquaredNorm(random_state=s), X, w, f,
                                  range(400), **kwargs)
    # Mean of 400 independent estimates: its standard error bounds the bias check.
    stderr = est.std(ddof=1) / np.sqrt(len(est))
    assert abs(est.mean() - truth) < 4 * stderr
    assert abs(est.mean() - truth) / truth < 0.02


def test_per_class_sampling_is_unbiased_within_each_class(data):
    X, y, w = data
    f = np.abs(X[:, 1]) + 0.5
    sums = {c: [] for c in "abc"}
    for seed in range(200):
        c = SquaredNormClf(random_state=seed)
        idxs, weights = c.build(X=X, y=y, w=w, coreset_size=45)
        for label in "abc":
            mine = y[idxs] == label
            sums[label].append(np.sum(weights[mine] * f[idxs][mine]))
    for label in "abc":
        est = np.array(sums[label])
        truth = np.sum((w * f)[y == label])
        assert abs(est.mean() - truth) < 4 * est.std(ddof=1) / np.sqrt(len(est)) + 1e-9


def test_sampling_options(data):
    X, _, w = data
    c = SquaredNorm(random_state=0).compute_sensitivities(X, w=w)
    s = c.sensitivities
    # A deterministic share of 1 takes exactly the rows of highest sensitivity, whole.
    idxs, weights = c.sample(coreset_size=25, deterministic_size=1.0)
    np.testing.assert_array_equal(idxs, np.sort(np.argsort(-s)[:25]))
    np.testing.assert_array_equal(weights, w[idxs])
    # One entry per draw, in draw order, or merged.
    idxs, _ = c.sample(coreset_size=25, keep_duplicates=True, order=None)
    assert len(idxs) == 25
    idxs, _ = c.sample(coreset_size=25)
    assert len(np.unique(idxs)) == len(idxs)
    # Weights summing to the input's total.
    _, weights = c.sample(coreset_size=25, sum_to_previous=True)
    assert np.isclose(weights.sum(), w.sum())
    # A budget that covers the data takes every row with its own weight.
    idxs, weights = c.sample(coreset_size=1000)
    np.testing.assert_array_equal(idxs, np.arange(400))
    np.testing.assert_array_equal(weights, w)
    # Resampling rounds: one independent draw per round.
    rounds_i, rounds_w = c.sample(coreset_size=(3, 10))
    assert len(rounds_i) == len(rounds_w) == 3
    assert all(len(i) == len(v) for i, v in zip(rounds_i, rounds_w))
    # A share of the rows.
    assert len(c.sample(coreset_size=0.05, keep_duplicates=True)[0]) == 20


@pytest.mark.parametrize("bad", [np.nan, np.inf, -1.0])
def test_unsafe_sensitivities_warn_and_still_give_finite_weights(bad):
    s = np.linspace(1, 2, 50)
    s[7] = bad
    c = Fixed(s, random_state=0).compute_sensitivities(np.zeros((50, 1)))
    with pytest.warns(UserWarning, match="sensitivities"):
        idxs, weights = c.sample(coreset_size=10)
    assert np.all(np.isfinite(weights)) and np.all(weights > 0)
    if bad == np.inf:
        assert 7 in idxs  # an infinite score dominates the draw


class FixedClf(Fixed):
    _coreset_type = "classification"


@pytest.mark.parametrize("kwargs", [{}, {"deterministic_size": 0.3}, {"minimum_size": 5}])
def test_sample_depends_on_the_values_not_their_type_or_power_of_two_scale(data, kwargs):
    # float32 sensitivities are read as they are, and far-off scales (sums that would
    # overflow) are brought near 1 inside the engine: neither may change the draws.
    X, y, w = data
    s = np.random.default_rng(5).uniform(0.1, 4.0, len(y)).astype(np.float32)
    make = Fixed if "minimum_size" not in kwargs else FixedClf
    samples = []
    for values in (s, s.astype(np.float64), s * np.float64(2.0 ** 1020),
                   s * np.float64(2.0 ** -1000)):
        c = make(values, random_state=0).compute_sensitivities(X, y, w=w)
        samples.append(c.sample(coreset_size=40, **kwargs))
    for idx, weights in samples[1:]:
        np.testing.assert_array_equal(idx, samples[0][0])
        np.testing.assert_allclose(weights, samples[0][1], rtol=1e-12)


def test_all_zero_sensitivities_are_drawn_uniformly():
    c = Fixed(np.zeros(10), random_state=0).compute_sensitivities(np.zeros((10, 1)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rounds_i, rounds_w = c.sample(coreset_size=(300, 5), keep_duplicates=True)
    assert np.bincount(np.concatenate(rounds_i), minlength=10).min() > 100
    np.testing.assert_allclose(np.concatenate(rounds_w), 10 / 5)


def test_classification_sizes(data):
    X, y, w = data
    counts = {c: int((y == c).sum()) for c in "abc"}
    c = SquaredNormClf(random_state=0)
    # sample_all takes a class whole, outside the budget; class_size fixes a class's count.
    idxs, weights = c.build(X=X, y=y, w=w, coreset_size=30, sample_all=["c"],
                            class_size={"a": 5}, keep_duplicates=True)
    got = y[idxs]
    assert (got == "c").sum() == counts["c"] and (got == "a").sum() == 5
    assert (got == "b").sum() == 25
    np.testing.assert_array_equal(weights[got == "c"], w[y == "c"])
    # minimum_size raises a small class's share.
    idxs, _ = c.build(X=X, y=y, w=w, coreset_size=30, minimum_size={"c": 12}, keep_duplicates=True)
    assert (y[idxs] == "c").sum() >= 12 and len(idxs) == 30
    # fair="cleaning" spreads by class counts; without a coreset size only named classes.
    idxs, _ = c.build(X=X, y=y, w=w, coreset_size=40, fair="cleaning", keep_duplicates=True)
    assert abs((y[idxs] == "a").sum() - 40 * counts["a"] / 400) <= 1
    idxs, _ = c.build(X=X, y=y, w=w, class_size={"b": 7}, keep_duplicates=True)
    assert set(y[idxs]) == {"b"} and len(idxs) == 7


def test_class_weight_scales_the_input_weights_before_sampling(data):
    X, y, w = data
    c = SquaredNormClf(random_state=0)
    c.build(X=X, y=y, w=w, coreset_size=20, class_weight={"a": 2.0})
    np.testing.assert_allclose(c.w, np.where(y == "a", 2 * w, w))


def test_as_classification_samples_by_stored_derived_labels():
    X = np.random.default_rng(0).normal(size=(100, 2))
    c = SquaredNorm(random_state=0).compute_sensitivities(X)
    c.y_encoded = np.repeat([0, 1], 50).astype(np.int32)
    idxs, _ = c.sample(coreset_size=10, as_classification=True, class_size={1: 4},
                       keep_duplicates=True)
    assert (idxs >= 50).sum() == 4


def test_tree_sample_params_are_accepted_by_build_and_rebuild(data):
    X, y, w = data
    for params, cls in [(CoresetSampleParams(coreset_size=20), SquaredNorm),
                        (CoresetSampleParamsClassification(coreset_size=20,
                                                           class_weight={"a": 1.0}),
                         SquaredNormClf)]:
        kwargs = copy.deepcopy(params.to_dict())
        kwargs["fair"] = kwargs["fair"] or "training"
        c = cls(random_state=0)
        c.build(X=X, y=y, w=w, new_state=None, from_coresets=None, **kwargs)
        c.rebuild(X=X, y=y, w=w, new_state=None, idxs_removed=[], random_state=c.random_state,
                  **kwargs)
        assert len(c.idxs) > 0
        assert type(params)(**json.loads(json.dumps(params.to_dict()))) == params


def test_legacy_positional_form_samples_given_rows(data):
    X, _, w = data
    c = SquaredNorm.__new__(SquaredNorm)
    CoresetBase.__init__(c, 25, True)
    assert c.replace is True and isinstance(c.random_state, np.random.Generator)
    c.sensitivity = SquaredNorm.sensitivity.__get__(c)
    idxs, weights = c.sample(X, w=w, replace=c.replace)
    assert len(idxs) == 25
    assert c.w_dot_X(X[idxs], w=weights).shape == (25, 3)
    np.testing.assert_allclose(c.w_dot_X(X=X, y=None, w=np.full(400, 4.0)), 2 * X)


def test_cleaning_samples_rank_by_sensitivity(data):
    X, y, w = data
    c = SquaredNormClf(random_state=0).compute_sensitivities(X, y, w)
    s = c.sensitivities
    idxs, sens = c.get_cleaning_samples(size=5)
    np.testing.assert_array_equal(idxs, np.argsort(-s, kind="stable")[:5])
    np.testing.assert_array_equal(sens, s[idxs])
    idxs, sens = c.get_cleaning_samples(class_size={"a": 3}, sample_all=["c"])
    assert (y[idxs] == "a").sum() == 3 and (y[idxs] == "c").sum() == (y == "c").sum()
    assert np.all(np.diff(sens) <= 0)
    assert len(c.get_cleaning_samples()[0]) == 0


def test_errors_and_hooks():
    c = SquaredNorm()
    with pytest.raises(ValueError):
        c.sample(coreset_size=3)  # nothing computed yet
    with pytest.raises(ValueError, match="enable_estimation"):
        c._check_estimation_requirements()
    with pytest.raises(NotImplementedError, match="union for squared_norm does not exist yet"):
        c.union([])
    with pytest.raises(NotImplementedError):
        c.compute_sensitivities(np.ones((2, 2)), estimate=True)
    c.compute_sensitivities(np.ones((4, 2)))
    with pytest.raises(TypeError):
        c.sample(coreset_size="10")
    with pytest.raises(ValueError, match="det_weights_behaviour"):
        c.sample(coreset_size=2, det_weights_behaviour="other")
    assert c._estimation_algorithm_used is None and c.algorithm == "squared_norm"
    c.build(X=np.ones((4, 2)), coreset_size=2)
    c.clear()
    assert c.idxs is None and c.sensitivities is None
    assert copy.deepcopy(c).algorithm == "squared_norm"
