import numpy as np
import pytest

from tamblewick.core.coreset import clftree_sampler
from tamblewick.core.coreset.clftree_sampler import CoresetDTC
from tamblewick.core.coreset.logit_sampler import CoresetLG

X = np.random.default_rng(0).normal(size=(40, 3))
Y = np.arange(40) % 2


@pytest.fixture
def spies(monkeypatch):
    """Sensitivity functions that record their keywords and return what a real one does."""
    calls = []

    def make(name, info):
        def fake(X, y=None, w=None, return_info=False, **kwargs):
            calls.append((name, dict(kwargs, return_info=return_info)))
            s = np.ones(X.shape[0])
            return (s, info) if return_info else s
        return fake

    monkeypatch.setattr(clftree_sampler, "sensitivity_unified",
                        make("unified", {0: {"w_sum": 1.0}}))
    monkeypatch.setattr(clftree_sampler, "sensitivity_lg_lightweight",
                        make("lightweight", {"mu": 0.0, "w_sum": 2.0, "di_sum": 3.0}))

    def estimate_lightweight(**kwargs):
        calls.append(("estimate_lightweight", kwargs))
        return np.zeros(len(kwargs["X"]))

    monkeypatch.setattr(clftree_sampler, "estimate_lightweight", estimate_lightweight)
    return calls


def test_defaults():
    c = CoresetDTC()
    assert (c.algorithm, c.enable_estimation, c.is_classification) == ("unified", False, True)
    assert c.estimation_params_ is None and c.sensitivity_kwargs == {}
    assert CoresetDTC._coreset_type == "classification"
    import tamblewick.core
    import tamblewick.core.coreset

    assert tamblewick.core.CoresetDTC is tamblewick.core.coreset.CoresetDTC is CoresetDTC


def test_constructor_errors():
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['unified', 'lightweight', "
                                         r"'lightweight_per_feature'\]$"):
        CoresetDTC(algorithm="qda")
    with pytest.raises(TypeError, match="'algorithm' has incorrect type"):
        CoresetDTC(algorithm=None)
    for algorithm in CoresetDTC._possible_estimators:
        assert CoresetDTC(algorithm=algorithm, enable_estimation=True).enable_estimation


@pytest.mark.parametrize("algorithm, given, seen", [
    ("unified", {"class_weight": {0: 2}, "return_info": True},
     {"class_weight": {0: 2}, "return_info": False}),
    ("lightweight", {"class_weight": {0: 2}}, {"return_info": False}),
    ("lightweight_per_feature", {"per_feature": False, "dtype": "float64"},
     {"per_feature": True, "dtype": "float64", "return_info": False}),
])
def test_sensitivity_keywords_are_settled_once_and_kept(spies, algorithm, given, seen):
    c = CoresetDTC(algorithm=algorithm, **given)
    for _ in range(2):
        s = c.sensitivity(X, Y)
        assert isinstance(s, np.ndarray) and s.shape == (40,)
    assert [call[1] for call in spies] == [seen, seen]
    assert c.sensitivity_kwargs == seen
    assert c.estimation_params_ is None


def test_estimation_keeps_the_information_of_the_last_run(spies):
    c = CoresetDTC(algorithm="lightweight", enable_estimation=True)
    c.compute_sensitivities(X, Y)
    assert c.estimation_params_ == {"mu": 0.0, "w_sum": 2.0, "di_sum": 3.0}
    assert c._estimation_algorithm_used == "lightweight"
    np.testing.assert_array_equal(c.sensitivities, np.ones(40))


@pytest.mark.parametrize("algorithm, per_feature", [
    ("lightweight", False), ("lightweight_per_feature", True)])
def test_lightweight_estimate_passes_the_stored_information(spies, algorithm, per_feature):
    c = CoresetDTC(algorithm=algorithm, enable_estimation=True, per_feature=True)
    c.sensitivity(X, Y)
    c.sensitivity(X[:5], estimate=True)
    name, kwargs = spies[-1]
    assert name == "estimate_lightweight"
    assert {k: kwargs[k] for k in ("mu", "w_sum", "di_sum", "per_feature")} == {
        "mu": 0.0, "w_sum": 2.0, "di_sum": 3.0, "per_feature": per_feature}


def test_estimate_without_estimation_fails_before_estimating(spies):
    with pytest.raises(ValueError):
        CoresetDTC(algorithm="lightweight").sensitivity(X, Y, estimate=True)
    assert [name for name, _ in spies] == []


def test_too_few_rows_for_lightweight_information_keep_the_previous(monkeypatch):
    monkeypatch.setattr(clftree_sampler, "sensitivity_lg_lightweight",
                        lambda X, y=None, w=None, **kw: np.ones(len(X)))
    c = CoresetDTC(algorithm="lightweight", enable_estimation=True)
    c.estimation_params_ = previous = {"mu": 1.0, "w_sum": 1.0, "di_sum": 1.0}
    np.testing.assert_array_equal(c.sensitivity(X[:2]), [1.0, 1.0])
    assert c.estimation_params_ is previous


def test_no_rows_compute_nothing(spies):
    c = CoresetDTC()
    assert c.compute_sensitivities(X[:0], Y[:0], estimate=True) is c
    assert c.sensitivities.shape == (0,) and spies == [] and c.sensitivity_kwargs == {}


def test_keyword_named_like_an_argument_fails_when_computing(spies):
    c = CoresetDTC(w=1)
    with pytest.raises(TypeError):
        c.sensitivity(X, Y)


class Prepared:
    """What a union reads of a coreset computed with estimation enabled."""

    def __init__(self, algorithm="unified", used="unified", params=None):
        self.algorithm, self._estimation_algorithm_used = algorithm, used
        self.estimation_params_ = {0: {"w_sum": 1.0}} if params is None else params


def unprepared():
    c = Prepared(used=None)
    c.estimation_params_ = None
    return c


def test_union_merges_in_list_order(monkeypatch):
    seen = []
    monkeypatch.setattr(clftree_sampler, "union_unified", lambda ps: seen.append(ps) or "merged")
    parts = [Prepared(params={0: "a"}), Prepared(params={0: "b"})]
    c = CoresetDTC()
    assert c.union(parts) is c
    assert seen == [[{0: "a"}, {0: "b"}]]
    assert (c.estimation_params_, c.enable_estimation, c._estimation_algorithm_used) == (
        "merged", True, "unified")


@pytest.mark.parametrize("coresets, error, match", [
    ((Prepared(),), TypeError, "'coresets' has incorrect type"),
    ([Prepared(), Prepared(algorithm="lightweight")], ValueError, "same sensitivity algorithm"),
    ([Prepared(), Prepared(used="lightweight")], ValueError, "same sensitivity algorithm"),
    ([unprepared(), unprepared()], ValueError, "estimation information"),
])
def test_union_errors_leave_the_receiver_unchanged(coresets, error, match):
    receiver = CoresetDTC()
    with pytest.raises(error, match=match):
        receiver.union(coresets)
    assert receiver.estimation_params_ is None and receiver.enable_estimation is False


def test_union_of_a_lightweight_receiver_is_not_available():
    with pytest.raises(NotImplementedError, match="^union for lightweight does not exist yet$"):
        CoresetDTC(algorithm="lightweight").union([Prepared(), unprepared()])


@pytest.mark.parametrize("algorithm", CoresetDTC._possible_sensitivities)
def test_real_sensitivities_estimate_their_own_rows_and_sample_both_classes(algorithm):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 4)).astype(np.float32)
    y = (rng.random(400) < 0.1).astype(int)
    c = CoresetDTC(algorithm=algorithm, enable_estimation=True, random_state=0)
    c.compute_sensitivities(X, y)
    np.testing.assert_allclose(c.sensitivity(X, y, estimate=True), c.sensitivities, rtol=1e-4)
    idxs, weights = CoresetDTC(algorithm=algorithm, random_state=0).build(X, y, coreset_size=40)
    assert set(y[idxs]) == {0, 1} and np.all(weights > 0)


def test_real_union_of_two_halves_scores_new_rows():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(400, 3))
    y = np.arange(400) % 3
    halves = [CoresetDTC(enable_estimation=True).compute_sensitivities(X[s], y[s])
              for s in (slice(0, 200), slice(200, 400))]
    merged = CoresetDTC().union(halves)
    estimate = merged.sensitivity(X[:10], y[:10], estimate=True)
    assert estimate.shape == (10,) and np.all(np.isfinite(estimate)) and np.all(estimate > 0)


def _narrow_minority():
    """600 one-hot rows of 30 categories; the 60 minority rows meet only 10 of them, so
    their unified mass is far below their weight's share (rank 10 against 30)."""
    rng = np.random.default_rng(7)
    codes = np.concatenate([rng.integers(0, 30, 540), rng.integers(0, 10, 60)])
    y = np.repeat([0, 1], [540, 60])
    return np.eye(30)[codes], y


@pytest.mark.parametrize("make", [CoresetDTC, CoresetLG])
@pytest.mark.parametrize("class_weight, weight_share, minority_draws", [
    # 60 of 600 rows: sqrt(60) : sqrt(540) of 100 draws; budgeted by its own mass (rank
    # 10 against 30) it got about 4.
    (None, 0.10, 25),
    ({1: 2.0}, 0.18, 32),  # a class weight still counts: 120 of 660
])
def test_a_class_of_few_dimensions_keeps_its_weights_share(make, class_weight, weight_share,
                                                           minority_draws):
    X, y = _narrow_minority()
    kwargs = {} if class_weight is None else {"class_weight": class_weight}
    coreset = make(random_state=0, **kwargs)
    coreset.compute_sensitivities(X, y)
    idxs, _ = coreset.sample(coreset_size=100, keep_duplicates=True)
    assert abs((y[idxs] == 1).sum() - minority_draws) <= 1
    # The mass a father is budgeted by is the weight's share, whatever the draw made of it.
    mass = coreset.class_mass_
    assert mass[1] / (mass[0] + mass[1]) == pytest.approx(weight_share, abs=0.01)


def test_a_class_of_few_dimensions_with_the_lightweight_bound_is_unchanged():
    X, y = _narrow_minority()
    coreset = CoresetDTC(algorithm="lightweight", random_state=0)
    coreset.compute_sensitivities(X, y)
    s = coreset.sensitivities
    coreset.sample(coreset_size=100)
    assert coreset.class_mass_[1] == pytest.approx(s[y == 1].sum())



def _edge_heavy_class():
    """400 rows: class 0 holds 305, 20 of them far out, where the unified bound puts about
    half of the class's mass; class 1 the 95 others."""
    rng = np.random.default_rng(3)
    X = rng.normal(scale=0.05, size=(400, 3))
    X[:20] = rng.normal(scale=3, size=(20, 3))
    y = np.zeros(400, dtype=int)
    y[20::4] = 1
    return X, y


@pytest.mark.parametrize("make, fair, by_weight", [
    (CoresetDTC, "training", 0.9),  # nine tenths of a class's draws by weight
    (CoresetDTC, "cleaning", 0.0),  # a cleaning draw still goes for the unusual rows
    (CoresetLG, "training", 0.0),
])
def test_the_decision_tree_draw_spreads_a_class_by_weight(make, fair, by_weight):
    X, y = _edge_heavy_class()
    coreset = make(random_state=0)
    coreset.compute_sensitivities(X, y)
    s, common = coreset.sensitivities, y == 0
    far_mass = s[:20].sum() / s[common].sum()
    positions, weights = coreset.sample(coreset_size=(50, 60), keep_duplicates=True,
                                        fair=fair)
    idx, w = np.concatenate(positions), np.concatenate(weights)
    expected = by_weight * 20 / common.sum() + (1 - by_weight) * far_mass
    assert far_mass > 0.4
    assert np.mean(idx[y[idx] == 0] < 20) == pytest.approx(expected, abs=0.04)
    # Each draw weighs its weight over its expected draws: every class still sums to its
    # rows, round by round on average.
    np.testing.assert_allclose(np.bincount(y[idx], weights=w) / 50, [305, 95], rtol=0.05)


@pytest.mark.parametrize("draws_from_sample", [False, True])
def test_the_decision_tree_draw_keeps_its_weights_even(draws_from_sample):
    """The effective sample size (sum w)^2 / sum w^2 of a draw, for a leaf's draw and a
    father's draw of distinct rows."""
    X, y = _edge_heavy_class()
    shares = {}
    for make in (CoresetDTC, CoresetLG):
        coreset = make(random_state=0)
        coreset.compute_sensitivities(X, y)
        coreset.draws_from_sample = draws_from_sample
        kish = []
        for _ in range(10):
            idx, w = coreset.sample(coreset_size=60)
            kish.append(w.sum() ** 2 / (w ** 2).sum() / len(idx))
        shares[make] = np.mean(kish)
    assert shares[CoresetDTC] > 0.85 and shares[CoresetLG] < 0.8
