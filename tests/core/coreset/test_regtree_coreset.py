"""The regression-tree coreset class: construction, flavour dispatch, derived labels and
the sampling switches."""

from collections import OrderedDict

import numpy as np
import pytest

from tamblewick.core.coreset import regtree_sampler
from tamblewick.core.coreset._base import CoresetBase
from tamblewick.core.coreset.regtree_sampler import CoresetDTR

FLAVOURS = {
    "dtr_method_1": "sensitivity_dtc_y_clust_kde_isj",
    "dtr_method_2": "sensitivity_dtc_y_clust_kde_silverman",
    "dtr_method_3": "sensitivity_partition",
    "dtr_method_4": "sensitivity_dtc_y_clust_d_b",
}


class WithPartition(CoresetDTR):
    _possible_sensitivities = ["dtr_method_1", "dtr_method_2", "dtr_method_3", "dtr_method_4"]


@pytest.fixture
def flavours(monkeypatch):
    """Replaces the four flavour functions; each records its call and returns
    sensitivities 1..n with labels n % 2 (None for the partition flavour)."""
    calls = []

    def fake(name):
        def flavour(*args, **kwargs):
            calls.append((name, args, kwargs))
            n = len(args[1])
            labels = None if name == "sensitivity_partition" else np.arange(n) % 2
            return np.arange(1.0, n + 1), labels
        return flavour

    for name in FLAVOURS.values():
        monkeypatch.setattr(regtree_sampler, name, fake(name))
    return calls


@pytest.fixture
def base_sample(monkeypatch):
    """Records what the base's sampling receives; returns what the test sets."""
    record = {"calls": [], "result": (np.array([0]), np.array([1.0]))}

    def sample(self, **kwargs):
        record["calls"].append(kwargs)
        return record["result"]

    monkeypatch.setattr(CoresetBase, "sample", sample)
    return record


def test_defaults_and_int_seed():
    c = CoresetDTR()
    assert c.algorithm == "dtr_method_1" and c._coreset_type == "regression"
    assert c.is_classification is False and c.y_encoded is None and c.sensitivity_kwargs == {}
    assert isinstance(c.random_state, np.random.Generator)

    seeded = [CoresetDTR(random_state=11).random_state for _ in range(2)]
    assert all(isinstance(g, np.random.Generator) for g in seeded)
    assert seeded[0].random() == seeded[1].random()
    gen = np.random.default_rng(0)
    assert CoresetDTR(random_state=gen).random_state is gen

    # Instances built from one parameter dictionary keep their own keywords.
    params = {"algorithm": "dtr_method_4", "preset_k": 5}
    a, b = CoresetDTR(**params), CoresetDTR(**params)
    assert a.sensitivity_kwargs == {"preset_k": 5}
    assert a.sensitivity_kwargs is not b.sensitivity_kwargs


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {"algorithm": "dtr_method_3"}, ValueError,
     "Sensitivity must be in ['dtr_method_1', 'dtr_method_2', 'dtr_method_4']"),
    ((), {"algorithm": "unified"}, ValueError,
     "Sensitivity must be in ['dtr_method_1', 'dtr_method_2', 'dtr_method_4']"),
    ((), {"algorithm": None}, TypeError,
     "Argument 'algorithm' has incorrect type (expected str, got NoneType)"),
    (("dtr_method_1",), {}, TypeError, None),
])
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as err:
        CoresetDTR(*args, **kwargs)
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("cls, algorithm, kwargs", [
    (CoresetDTR, "dtr_method_1", {"dtype": "float64"}),
    (CoresetDTR, "dtr_method_2", {}),
    (CoresetDTR, "dtr_method_4", {"preset_k": 5, "scoring_type": "silhouette"}),
    (WithPartition, "dtr_method_3", {"partition_tree_max_leaf_nodes": 8}),
])
def test_sensitivity_dispatches_to_the_flavour(flavours, cls, algorithm, kwargs):
    c = cls(algorithm=algorithm, random_state=3, **kwargs)
    X, y, w = np.ones((4, 2)), np.arange(4.0), np.full(4, 2.0)
    for _ in range(2):  # the stored keywords stay as they were
        s = c.sensitivity(X, y, w)
        np.testing.assert_array_equal(s, [1.0, 2.0, 3.0, 4.0])
    name, args, got = flavours[-1]
    assert name == FLAVOURS[algorithm] and len(flavours) == 2
    assert args[0] is X and args[1] is y and args[2] is w and args[3] is c.random_state
    assert got == kwargs and got is not c.sensitivity_kwargs and c.sensitivity_kwargs == kwargs
    if algorithm == "dtr_method_3":
        assert c.y_encoded is None
        with pytest.raises(ValueError, match="^y labels are not used with this sensitivity$"):
            _ = c.y
    else:
        np.testing.assert_array_equal(c.y, [0, 1, 0, 1])


def test_derived_labels_follow_the_last_successful_call(flavours, monkeypatch):
    c = CoresetDTR()
    with pytest.raises(ValueError) as err:
        _ = c.y
    assert str(err.value) == "Call `.build()` or `.sensitivity()` before"
    c.sensitivity(np.ones((4, 1)), np.arange(4.0))
    first = c.y
    c.sensitivity(np.ones((3, 1)), np.arange(3.0))
    np.testing.assert_array_equal(c.y, [0, 1, 0])
    assert c.y is not first
    with pytest.raises(AttributeError):
        c.y = first

    # A failing flavour, or one whose result is not a pair, leaves the labels in place.
    kept = c.y
    for result in (ValueError("boom"), (np.ones(3),)):
        def flavour(*args, result=result, **kwargs):
            if isinstance(result, Exception):
                raise result
            return result
        monkeypatch.setattr(regtree_sampler, "sensitivity_dtc_y_clust_kde_isj", flavour)
        with pytest.raises(ValueError):
            c.sensitivity(np.ones((3, 1)), np.arange(3.0))
        assert c.y is kept

    # An algorithm that none of the flavours has.
    c._algorithm = "dtr_method_9"
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['dtr_method_1'"):
        c.sensitivity(np.ones((3, 1)), np.arange(3.0))


def test_a_keyword_no_flavour_takes_fails_at_the_first_sensitivity():
    c = CoresetDTR(partition_tree_max_leaf_nodes=8)
    with pytest.raises(TypeError, match="partition_tree_max_leaf_nodes"):
        c.sensitivity(np.ones((5, 1)), np.arange(5.0))
    assert c.y_encoded is None


FORWARDED = dict(coreset_size=(2, 10), deterministic_size=0.5, order="none",
                 keep_duplicates=True, sum_to_previous=True, random_state=4,
                 det_weights_behaviour="keep")


@pytest.mark.parametrize("cls, algorithm, extra", [
    (CoresetDTR, "dtr_method_1", {"fair": False, "as_classification": True}),
    (CoresetDTR, "dtr_method_4", {"fair": False, "as_classification": True}),
    (WithPartition, "dtr_method_3", {"as_classification": False}),
])
def test_sampling_switches(base_sample, cls, algorithm, extra):
    c = cls(algorithm=algorithm)
    plain = c.sample(fair=False, **FORWARDED)
    ignored = c.sample(fair=False, as_classification=False, sample_all=[0], class_size={0: 3},
                       minimum_size=2, **FORWARDED)
    assert plain is ignored is base_sample["result"]
    assert base_sample["calls"] == [{**FORWARDED, **extra}] * 2


def test_sample_defaults_reach_the_base(base_sample):
    CoresetDTR().sample()
    assert base_sample["calls"] == [dict(
        coreset_size=None, deterministic_size=None, order="sort", keep_duplicates=False,
        sum_to_previous=False, random_state=None, det_weights_behaviour="keep",
        fair="training", as_classification=True)]


@pytest.mark.parametrize("name, value, expected, got", [
    ("deterministic_size", 1, "float", "int"),
    ("deterministic_size", np.float64(1.0), "float", "numpy.float64"),
    ("class_size", OrderedDict(a=1), "dict", "collections.OrderedDict"),
    ("order", None, "str", "NoneType"),
    ("det_weights_behaviour", None, "str", "NoneType"),
])
def test_sample_argument_types(base_sample, name, value, expected, got):
    with pytest.raises(TypeError) as err:
        CoresetDTR().sample(**{name: value})
    assert str(err.value) == (f"Argument '{name}' has incorrect type (expected {expected}, "
                              f"got {got})")
    assert base_sample["calls"] == []


def test_sample_refuses_positional_and_unknown_arguments(base_sample):
    with pytest.raises(TypeError):
        CoresetDTR().sample(10)
    with pytest.raises(TypeError):
        CoresetDTR().sample(replace=True)
    CoresetDTR().sample(deterministic_size=1.0)
    assert base_sample["calls"][-1]["deterministic_size"] == 1.0


@pytest.mark.parametrize("result, error", [
    (None, None),
    (([1], [1.0]), None),
    ([[1], [1.0]], "Expected tuple, got list"),
    (np.zeros(2), "Expected tuple, got ndarray"),
])
def test_sample_checks_the_base_result(base_sample, result, error):
    base_sample["result"] = result
    if error is None:
        assert CoresetDTR().sample(coreset_size=1) is result
    else:
        with pytest.raises(TypeError) as err:
            CoresetDTR().sample(coreset_size=1)
        assert str(err.value) == error


@pytest.fixture
def bimodal():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 4))
    y = np.concatenate([rng.normal(0, 1, 500), rng.normal(9, 0.5, 100)])
    return X, y


@pytest.mark.parametrize("algorithm", ["dtr_method_1", "dtr_method_2"])
def test_builds_through_the_base_and_restores(bimodal, algorithm):
    X, y = bimodal
    first = CoresetDTR(algorithm=algorithm, random_state=7)
    idxs, weights = first.build(X, y, coreset_size=120)
    labels = np.asarray(first.y_encoded)
    assert len(np.unique(labels)) >= 2
    # Sampling runs per derived class: several are drawn, the rare high mode among them.
    assert len(np.unique(labels[idxs])) >= 2
    assert (y[idxs] > 6).any()
    again = CoresetDTR(algorithm=algorithm, random_state=7)
    idxs2, weights2 = again.build(X, y, coreset_size=120)
    np.testing.assert_array_equal(idxs, idxs2)
    np.testing.assert_allclose(weights, weights2)

    restored = CoresetDTR.from_dict(first.to_dict(), algorithm=algorithm, random_state=7)
    np.testing.assert_array_equal(np.asarray(restored.y_encoded), labels)
    np.testing.assert_array_equal(restored.idxs, idxs)
    np.testing.assert_allclose(restored.weights, weights)


def test_dtype_reaches_the_classification_coreset(bimodal, monkeypatch):
    X, y = bimodal
    seen = []
    original = regtree_sampler.CoresetDTC.__init__

    def spy(self, *args, **kwargs):
        seen.append(kwargs.get("dtype"))
        original(self, *args, **kwargs)

    monkeypatch.setattr(regtree_sampler.CoresetDTC, "__init__", spy)
    CoresetDTR(algorithm="dtr_method_1", random_state=1, dtype="float64").build(
        X, y, coreset_size=50)
    assert seen == ["float64"]


@pytest.mark.parametrize("rows, represented, m, groups", [
    # Tails owed a small share of a draw join their neighbours in target order; a
    # stratum owed a draw of its own keeps its group.
    ([3, 500, 400, 2, 1, 1, 90], None, 50, [0, 0, 1, 2, 2, 2, 2]),
    # A last run owed less than a draw joins the run below it.
    ([500, 2, 1], None, 50, [0, 0, 0]),
    # Owed by the weight the rows stand for: two rows standing for 50 each keep their own
    # group where their count alone would owe them a fifth of a draw.
    ([998, 2], [1.0, 50.0], 100, [0, 1]),
    # A budget too small for one draw leaves one group.
    ([5, 5], None, 0, [0, 0]),
])
def test_strata_merge_into_runs_owed_a_draw(rows, represented, m, groups):
    labels = np.repeat(np.arange(len(rows)), rows)
    w = np.ones(len(labels)) if represented is None else np.repeat(represented, rows)
    merged = regtree_sampler.merged_strata(labels, w, m)
    np.testing.assert_array_equal(merged, np.repeat(groups, rows))


def _tail_set(monkeypatch, labels):
    """1,000 rows whose derived labels are `labels` and whose sensitivities are equal
    whatever the weights (a stratum of a few heavy rows has little mass for its weight)."""
    def flavour(X, y, weights, random_state, **kwargs):
        return np.ones(len(y)), labels
    for name in FLAVOURS.values():
        monkeypatch.setattr(regtree_sampler, name, flavour)
    rng = np.random.default_rng(3)
    return rng.normal(size=(len(labels), 2)), rng.normal(size=len(labels))


@pytest.mark.parametrize("algorithm, tail_entries", [
    # Strata 2 and 3 (3 and 9 rows, owed 0.3 and 0.9 of 100 draws) share one draw that
    # stands for their 12 rows, in place of one floor row each weighted 3 and 9.
    ("dtr_method_1", [12.0]),
    ("dtr_method_2", [12.0]),
    # The clustering flavour's labels are not in target order: each class keeps its row.
    ("dtr_method_4", [3.0, 9.0]),
])
def test_tiny_target_strata_get_no_floor_row(monkeypatch, algorithm, tail_entries):
    labels = np.repeat([0, 1, 2, 3], [900, 88, 3, 9])
    X, y = _tail_set(monkeypatch, labels)
    for seed in range(5):
        c = CoresetDTR(algorithm=algorithm, random_state=seed)
        c.compute_sensitivities(X, y)
        idxs, weights = c.sample(coreset_size=100, keep_duplicates=True)
        tail = labels[idxs] >= 2
        assert sorted(weights[tail]) == pytest.approx(tail_entries)
        # The stratum owed 8.8 draws keeps its own budget and draws.
        assert (labels[idxs] == 1).sum() == 9


def test_heavy_tail_rows_are_budgeted_by_what_they_stand_for(monkeypatch):
    # Two tail rows standing for 50 rows each, as at a node built from other coresets:
    # owed 9 draws by weight, a fifth by their sensitivity mass; both are kept.
    labels = np.repeat([0, 1], [998, 2])
    X, y = _tail_set(monkeypatch, labels)
    w = np.where(labels == 1, 50.0, 1.0)
    idxs, weights = CoresetDTR(random_state=0).build(X, y, w=w, coreset_size=100)
    tail = labels[idxs] == 1
    assert sorted(weights[tail]) == pytest.approx([50.0, 50.0])
    assert weights.sum() == pytest.approx(w.sum(), rel=0.1)


@pytest.mark.parametrize("y, transformed", [
    # Counts spanning four orders of magnitude: the bulk is a sliver of the range.
    (np.r_[np.arange(1, 200), [50_000.0, 150_000.0]], True),
    # An ordinary target, and one without a middle half, stay as they are.
    (np.random.default_rng(0).normal(size=300), False),
    (np.r_[np.zeros(300), 1e6], False),
])
def test_strata_target_stretches_only_an_unresolvable_bulk(y, transformed):
    t = regtree_sampler.strata_target(y)
    assert (t is not y) == transformed
    order = np.argsort(y, kind="stable")
    assert np.all(np.diff(np.asarray(t)[order]) >= 0)  # strata stay in target order


def _counts_whose_small_values_have_far_features():
    """Counts with a median of about 20 and a few a thousand times larger; the rows of
    small counts lie far out in a feature, so their sensitivity is high."""
    rng = np.random.default_rng(5)
    y = np.floor(np.exp(rng.normal(3.0, 1.0, 3000)))
    y[rng.choice(3000, 30, replace=False)] *= 1000
    small = y < 10
    X = rng.normal(size=(3000, 3))
    X[:, 0] *= np.where(small, 8.0, 1.0)
    return X, y, small


def test_the_bulk_of_a_count_target_is_stratified(monkeypatch):
    X, y, small = _counts_whose_small_values_have_far_features()

    def draws_share_of_small_counts():
        shares, largest = [], []
        for seed in range(5):
            c = CoresetDTR(random_state=seed)
            c.compute_sensitivities(X, y)
            idxs, _ = c.sample(coreset_size=300, keep_duplicates=True)
            shares.append(small[idxs].mean())
            largest.append(np.bincount(c.y).max() / len(y))
        return np.mean(shares), np.max(largest)

    stratified, largest = draws_share_of_small_counts()
    monkeypatch.setattr(regtree_sampler, "strata_target", lambda y: y)
    raw, raw_largest = draws_share_of_small_counts()
    # On the raw target nearly every row is in one stratum, drawn by the features alone,
    # which favour the small counts; strata of the bulk bring the draws nearer the data.
    assert raw_largest > 0.95 and largest < 0.8
    assert abs(stratified - small.mean()) < 0.75 * abs(raw - small.mean())


def test_rows_within_a_run_are_drawn_mostly_by_weight():
    # Drawn by sensitivity alone, the weights of a stratum spread as far as its
    # sensitivities do; drawn nine tenths by weight, they stay close to each other
    # (Kish's effective size of the draw near its size), and still sum to the rows.
    rng = np.random.default_rng(0)
    X = rng.standard_t(2, size=(2000, 5))  # heavy tails: sensitivities far apart
    y = X[:, 0] + np.exp(rng.normal(size=2000))

    def kish(weights):
        return weights.sum() ** 2 / np.square(weights).sum() / weights.size

    _, mixed = CoresetDTR(random_state=0).build(X, y, coreset_size=200)

    class BySensitivity(CoresetDTR):
        _draw_weight_share = 0.0

    _, by_sensitivity = BySensitivity(random_state=0).build(X, y, coreset_size=200)
    assert kish(mixed) > 0.9 > 0.8 > kish(by_sensitivity)
    assert mixed.sum() == pytest.approx(2000, rel=0.1)
