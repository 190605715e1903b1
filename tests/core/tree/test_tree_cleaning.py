"""The cleaning query of the coreset tree: argument checks, gathering level by level,
the candidate filters, the ranking and its result, and the record of samples seen."""

import numpy as np
import pytest

from tamblewick.core import CoresetDTC
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.tree import _node_context
from tamblewick.core.tree.queries import _cleaning
from tamblewick.core.tree.tree import CoresetTree
from tamblewick.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tamblewick.data import DataManagerHDF5, DataParams, Dataset, FieldRecord, TargetField
from tamblewick.services.common import CategoricalEncoding

EMPTY_KEYS = ["idx", "X", "y", "props", "importance"]


def make_tree(dm, coreset_cls=CoresetReg, coreset_size=8, chunk_size=40, **kwargs):
    params_cls = (CoresetSampleParamsClassification
                  if coreset_cls._coreset_type == "classification" else CoresetSampleParams)
    return CoresetTree(coreset_cls=coreset_cls, data_manager=dm, chunk_size=chunk_size,
                       sample_params=params_cls(coreset_size=coreset_size), **kwargs)


def samples(n, y=None, seed=0):
    """Rows whose first feature is their sample index and whose property is ten times
    it, so that every returned row can be traced to its sample."""
    rng = np.random.default_rng(seed)
    ind = np.arange(n)
    X = rng.normal(size=(n, 3))
    X[:, 0] = ind
    if y is None:
        y = X[:, 1] * 2.0 + rng.normal(scale=0.1, size=n)
    return Dataset(ind, X, np.asarray(y), None, (ind * 10)[:, None])


def grow(tree, dataset):
    """The tree built from one dataset."""
    tree.build([dataset])
    return tree


def buffer_only(dm, dataset, coreset_cls=CoresetReg, **kwargs):
    """A tree whose rows all still wait in its chunk layer."""
    tree = make_tree(dm, coreset_cls, **kwargs)
    tree.chunk_feed = tree._init_chunks_layer()
    tree.chunk_feed.set_buffer(dataset)
    return tree


def assert_rows_of_their_samples(result, dataset):
    idx = result["idx"]
    assert len(result["X"]) == len(idx) == len(result["importance"])
    np.testing.assert_array_equal(result["X"][:, 0], idx)
    np.testing.assert_array_equal(result["X"], dataset.X[idx])
    if len(result["y"]):
        np.testing.assert_array_equal(result["y"], dataset.y[idx])
    np.testing.assert_array_equal(result["props"][:, 0], idx * 10)


# --- arguments and the empty result ------------------------------------------------------


@pytest.mark.parametrize("kwargs, name, expected, given", [
    ({"size": True, "max_tree_level": None}, "size", "int", "bool"),
    ({"class_size": [("A", 1)], "classes": ()}, "class_size", "dict", "list"),
    ({"classes": ("A",), "sample_all": ()}, "classes", "list", "tuple"),
    ({"sample_all": ("A",)}, "sample_all", "list", "tuple"),
    ({"max_tree_level": None}, "max_tree_level", "int", "NoneType"),
    ({"size": 10, "class_size": {"A": 2.5}}, "size", "int", "float"),
])
def test_argument_types_are_checked_in_order(hand, kwargs, name, expected, given):
    tree = hand.make_tree(4)
    with pytest.raises(TypeError, match=rf"'{name}'.*expected {expected}, got {given}"):
        tree.get_cleaning_samples(**kwargs)


def assert_empty(result):
    assert list(result) == EMPTY_KEYS
    for value in result.values():
        assert value.dtype == np.float64 and value.shape == (0,)


@pytest.mark.parametrize("kwargs", [
    {},  # neither a size nor class amounts: the first level adds nothing
    {"size": None, "class_size": None},
    {"size": 4, "ignore_indices": list(range(100))},
    {"size": 4, "select_from_indices": [999]},
    {"size": 4, "max_tree_level": -1},
])
def test_nothing_to_offer_gives_the_empty_result(hand, kwargs):
    tree = hand.make_tree(5, buffer=[50, 51])
    tree.seen_cleaning_samples = np.array([3, 1])
    assert_empty(tree.get_cleaning_samples(**kwargs))
    assert tree.seen_cleaning_samples.tolist() == [3, 1]


# --- gathering and the pool -----------------------------------------------------------


def query_state(tree, classes=None, ignore_indices=None, select_from_indices=None,
                select_from_function=None, ignore_seen_samples=True):
    """The cleaning query's state over a tree as it stands."""
    return _cleaning._query_state(_node_context.of(tree), tree.chunk_feed,
                                  tree.seen_cleaning_samples, classes, ignore_indices,
                                  select_from_indices, select_from_function,
                                  ignore_seen_samples)


def gathered(tree, level_no):
    state = query_state(tree)
    level = tree.tree[::-1][level_no]
    return state.gather_level_samples(level_no, level)[0].tolist()


@pytest.mark.parametrize("buffer, expected", [
    (None, [[0, 1, 10, 11, 20, 21, 30, 31, 40, 41],
            [40, 41, 0, 1, 10, 11, 20, 21, 30, 31],
            [40, 41, 0, 1, 10, 11, 20, 21, 30, 31]]),
    ([50, 51], [[0, 1, 10, 11, 20, 21, 30, 31, 40, 41, 50, 51],
                [40, 41, 50, 51, 0, 1, 10, 11, 20, 21, 30, 31],
                [40, 41, 50, 51, 0, 1, 10, 11, 20, 21, 30, 31]]),
])
def test_levels_offer_their_nodes_after_the_heads_at_or_below_them(hand, buffer, expected):
    # Five leaves L0..L4 of leaf_factor 2: G over F0 (L0, L1) and F1 (L2, L3); L4 is an
    # orphan head.
    tree = hand.make_tree(5, buffer=buffer)
    assert [gathered(tree, level_no) for level_no in range(3)] == expected


def test_pool_appends_without_padding_or_type_change():
    start = (np.array([], dtype=np.int64), np.array([]), np.array([]), np.array([]))
    ind, y, x = np.array([4, 2], dtype=np.int32), np.array(["a", "b"]), np.ones((2, 3))
    pool = _cleaning.add_to_pool(*start, ind, y, x, np.array([]))
    assert pool[0] is ind and pool[1] is y and pool[2] is x and pool[3].size == 0
    pool = _cleaning.add_to_pool(*pool, np.array([7], dtype=np.int32), np.array(["c"]),
                                 np.zeros((1, 3)), np.array([]))
    assert pool[0].tolist() == [4, 2, 7] and pool[0].dtype == np.int32
    assert pool[1].tolist() == ["a", "b", "c"] and pool[2].shape == (3, 3)


def pool_of(tree, size=None, class_size=None, sample_all=None, max_tree_level=4):
    state = query_state(tree)
    return _cleaning._gather_pool(state, size, class_size, sample_all, max_tree_level)[0]


@pytest.mark.parametrize("size, max_tree_level, expected", [
    (100, 0, [0, 1, 10, 11, 20, 21, 30, 31, 40, 41, 50, 51]),
    (100, 1, [0, 1, 10, 11, 20, 21, 30, 31, 40, 41, 50, 51]),  # nothing new below the top
    (100, -1, []),
    (100, -2, [0, 1, 10, 11, 20, 21, 30, 31, 40, 41, 50, 51]),
    (2, 4, [0, 1, 10, 11, 20, 21, 30, 31, 40, 41, 50, 51]),  # one level covers it
    (None, 4, []),
])
def test_level_loop_depth_and_stop(hand, size, max_tree_level, expected):
    tree = hand.make_tree(5, buffer=[50, 51])
    assert pool_of(tree, size, max_tree_level=max_tree_level).tolist() == expected


def test_each_sample_is_considered_at_the_highest_level_holding_it(hand):
    # The top node holds only part of its leaves' samples: what it lacks comes from the
    # levels below, once.
    tree = hand.make_tree(4)
    tree.tree[2][0] = hand.node([0, 20])
    tree.tree[1][1] = hand.node([20, 21, 30])
    pool = pool_of(tree, size=9)
    assert pool.tolist() == [0, 20, 1, 10, 11, 21, 30, 31]


# --- filters ------------------------------------------------------------------------


def filter_state(tree, **fields):
    state = query_state(tree, fields.pop("classes", None), fields.pop("ignore_indices", None),
                        fields.pop("select_from_indices", None),
                        fields.pop("select_from_function", None),
                        fields.pop("ignore_seen_samples", False))
    assert not fields
    return state


@pytest.mark.parametrize("fields, ind, y, expected", [
    ({}, [5, 3, 9], [1, 0, 1], ([5, 3, 9], [1, 0, 1])),
    ({"classes": [1]}, [5, 3, 9], [1, 0, 1], ([5, 9], [1, 1])),
    ({"classes": [1]}, [5, 3, 9], [], None),  # candidates without targets have no class
    ({"classes": []}, [5, 3, 9], [], ([5, 3, 9], [])),
    ({"select_from_indices": [9, 3], "ignore_indices": np.array([3])}, [5, 3, 9], [],
     ([9], [])),
    ({"ignore_indices": np.array([5, 3, 9])}, [5, 3, 9], [1, 0, 1], None),
    ({}, [], [], None),
])
def test_filters_without_a_selection_function(hand, fields, ind, y, expected):
    state = filter_state(hand.make_tree(2), **fields)
    result = state.apply_filters(np.array(ind, dtype=np.int64), np.array(y))
    if expected is None:
        assert result is None
        return
    got_ind, got_x, got_y, got_props = result
    assert (got_ind.tolist(), got_y.tolist()) == expected
    assert got_x.size == 0 and got_props.size == 0


@pytest.mark.parametrize("record", [
    np.append(np.arange(100.0, 120.0), [5.0, 5.0]),  # a new tree's floating record
    np.array([5, 100, 5, 101] + list(range(102, 120))),
])
def test_seen_filter_is_exact_with_repeated_values(hand, record):
    tree = hand.make_tree(2)
    tree.seen_cleaning_samples = record
    state = filter_state(tree, ignore_seen_samples=True)
    ind, _, _, _ = state.apply_filters(np.array([3, 3, 5]), np.array([]))
    assert ind.tolist() == [3, 3]


def test_selection_function_sees_the_stored_rows_and_its_result_is_a_membership(dm):
    data = samples(120, y=np.arange(120) % 2)
    tree = grow(make_tree(dm, CoresetDTC, coreset_size=10), data)
    stored = tree.tree[0][0].indexes
    a, b, c, gone = (int(stored[stored % 2 == 1][0]), int(stored[stored % 2 == 0][0]),
                     int(stored[stored % 2 == 1][1]), int(stored[-1]))
    calls = []

    def kept_twice_reversed(ind, X, y, props):
        calls.append((ind, X, y, props))
        kept = ind[y == 1][::-1]
        return np.concatenate([kept, kept, [10**6]])

    dm.remove([gone])
    state = filter_state(tree, select_from_function=kept_twice_reversed)
    ind, X, y, props = state.apply_filters(np.array([c, gone, b, a]), np.array([1, 1, 0, 1]))
    assert calls[0][0].tolist() == [c, b, a]  # the removed sample is not offered
    np.testing.assert_array_equal(calls[0][1], data.X[[c, b, a]])
    assert (ind.tolist(), y.tolist(), props[:, 0].tolist()) == ([c, a], [1, 1], [10 * c, 10 * a])
    np.testing.assert_array_equal(X, data.X[[c, a]])
    for nothing in (lambda *args: None, lambda *args: []):
        assert filter_state(tree, select_from_function=nothing).apply_filters(
            np.array([c, a]), np.array([1, 1])) is None


def test_selection_function_on_a_buffer_tree_gets_buffer_rows_in_buffer_order(dm):
    data = samples(12, y=np.arange(12) % 3)
    tree = buffer_only(dm, data._replace(props=None), CoresetDTC)
    offered = []

    def everything(ind, X, y, props):
        offered.append((ind.tolist(), X[:, 0].tolist(), y.tolist(), props))
        return ind

    state = filter_state(tree, ignore_indices=np.array([4]), select_from_function=everything)
    ind, X, y, props = state.apply_filters(np.array([9, 4, 2, 5]), np.array([0, 1, 2, 2]))
    assert offered == [([2, 5, 9], [2, 5, 9], [2, 2, 0], None)]
    assert (ind.tolist(), y.tolist(), props) == ([2, 5, 9], [2, 2, 0], None)

    # Data without targets: the function gets None, and None comes back as targets.
    tree = buffer_only(dm, data._replace(y=None))
    state = filter_state(tree, select_from_function=lambda ind, X, y, props: ind[:1])
    ind, X, y, props = state.apply_filters(np.array([3, 8]), np.array([]))
    assert (ind.tolist(), y, props[:, 0].tolist()) == ([3], None, [30])


# --- ranking and result ---------------------------------------------------------------


@pytest.mark.parametrize("targets, sensitivities, expected", [
    ([0, 1, 0, 1], [2.0, 4.0, 1.0, 1.0], [1.0, 1.0, 0.5, 0.25]),
    (["b", "a", "b"], [3.0, 0.0, 6.0], [0.5, 0.0, 1.0]),  # a class whose maximum is 0
    ([0.0, np.nan, np.inf, 0.0], [1.0, 9.0, 9.0, 2.0], [0.5, 0.0, 0.0, 1.0]),
    ([1, 1, 2], [np.nan, 1.0, 3.0], [0.0, 0.0, 1.0]),  # a missing maximum gives 0
    ([], [], []),
])
def test_importance_is_normalised_per_class(targets, sensitivities, expected):
    sensitivities = np.array(sensitivities, dtype=np.float32)
    got = _cleaning.normalize_importance(np.array(targets), sensitivities)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, expected)


def test_regression_tree_ranks_and_records_what_it_returns(dm):
    data = samples(200)
    tree = grow(make_tree(dm, coreset_size=30, optimized_for="cleaning"), data)
    first = tree.get_cleaning_samples(size=20)
    assert list(first) == EMPTY_KEYS and len(first["idx"]) == 20
    assert_rows_of_their_samples(first, data)
    assert first["importance"].max() == 1.0
    assert tree.seen_cleaning_samples.tolist() == first["idx"].tolist()

    second = tree.get_cleaning_samples(size=20)
    assert len(second["idx"]) == 20 and not set(first["idx"]) & set(second["idx"])
    seen = tree.seen_cleaning_samples.copy()
    third = tree.get_cleaning_samples(size=20, ignore_seen_samples=False)
    assert np.array_equal(tree.seen_cleaning_samples, seen)
    assert set(third["idx"]) & set(first["idx"])


def test_classification_amounts_per_class(dm):
    # Text labels are stored as codes and read back as the labels.
    dm.data_params_internal.y_mixed_types = True
    data = samples(240, y=np.array(["A", "B", "B", "B", "B", "B"] * 40))
    tree = grow(make_tree(dm, CoresetDTC, coreset_size=30, optimized_for="cleaning"), data)
    with pytest.raises(KeyError, match="'C'"):
        tree.get_cleaning_samples(size=20, class_size={"C": 5})
    assert tree.seen_cleaning_samples.size == 0
    # Class amounts that cover the size leave it out of the per-class counts.
    tree.get_cleaning_samples(size=5, class_size={"C": 5}, ignore_seen_samples=False)

    result = tree.get_cleaning_samples(size=30, class_size={"A": 5})
    assert_rows_of_their_samples(result, data)
    assert len(result["idx"]) >= 30 and (result["y"] == "A").sum() >= 5
    for label in ("A", "B"):
        assert result["importance"][result["y"] == label].max() == 1.0

    only_a = tree.get_cleaning_samples(classes=["A"], size=4)
    assert set(only_a["y"]) == {"A"}


def test_sample_all_takes_every_leaf_and_buffer_candidate_of_its_classes(dm):
    data = samples(150, y=np.array([0, 1, 1, 1, 1] * 30))
    tree = grow(make_tree(dm, CoresetDTC, coreset_size=20), data)
    leaves = tree.get_leaves(with_buffer=True)
    taken = {i for n in leaves for i, t in zip(n.indexes, n.coreset.get_y_decoded_selected())
             if t == 0}
    result = tree.get_cleaning_samples(sample_all=[0], max_tree_level=-1)
    assert set(result["idx"].tolist()) == taken and set(result["y"].tolist()) == {0}
    assert tree.buffer_node is not None


class ByFirstFeature(CoresetReg):
    """A regression coreset whose sensitivity is the sample index (the first feature)."""

    def sensitivity(self, X, y=None, w=None):
        return X[:, 0] + 1.0


def test_buffer_tree_answers_from_its_rows(dm):
    data = samples(30, y=np.arange(30) % 2)
    tree = buffer_only(dm, data, CoresetDTC, coreset_size=5)
    result = tree.get_cleaning_samples(size=6)
    assert len(result["idx"]) == 6
    assert_rows_of_their_samples(result, data)

    data = samples(30, seed=1)
    tree = buffer_only(dm, data)
    result = tree.get_cleaning_samples(size=6, select_from_indices=range(10, 30))
    assert len(result["idx"]) == 6 and result["idx"].min() >= 10
    assert_rows_of_their_samples(result, data)


def test_ranking_names_the_rows_it_ranked_when_preprocessing_drops_some(dm):
    data = samples(30)
    data.y[[27, 28]] = np.nan  # left out by the coreset's preprocessing
    tree = buffer_only(dm, data, ByFirstFeature)
    result = tree.get_cleaning_samples(size=6)
    assert result["idx"].tolist() == [29, 26, 25, 24, 23, 22]
    np.testing.assert_allclose(result["importance"], (result["idx"] + 1.0) / 30.0)
    assert_rows_of_their_samples(result, data)


def test_query_on_a_tree_without_samples_fails_clearly(hand):
    with pytest.raises(ValueError, match="no samples"):
        hand.make_tree().get_cleaning_samples(size=3)


# --- the seen-sample record -------------------------------------------------------------


@pytest.mark.parametrize("record, args, expected", [
    (np.array([]), (True, [7, 2, 7]), [2, 7]),
    (np.array([9, 2, 5]), (True, [5, 1]), [1, 2, 5, 9]),
    (np.array([9, 2, 5, 2]), (False, [2, 8]), [9, 5]),
    (np.array([9, 2, 5]), (0, [9]), [2, 5]),
    (np.array([9, 2, 5]), (True, []), [9, 2, 5]),
    (np.array([9, 2, 5]), (False, []), [9, 2, 5]),
])
def test_marking_given_samples(hand, record, args, expected):
    tree = hand.make_tree(2)
    tree.seen_cleaning_samples = record
    tree.set_seen_indication(*args)
    assert tree.seen_cleaning_samples.tolist() == expected


def test_marking_refuses_negative_indices_and_clears(hand):
    tree = hand.make_tree(2)
    tree.seen_cleaning_samples = np.array([3, 4])
    with pytest.raises(ValueError, match="^Passed indices must be greater or equal to zero$"):
        tree.set_seen_indication(False, [3, -1])
    assert tree.seen_cleaning_samples.tolist() == [3, 4]
    tree.set_seen_indication(False)
    assert tree.seen_cleaning_samples.size == 0
    assert tree.seen_cleaning_samples.dtype.kind == "i"


def test_marking_every_sample(hand, dm):
    tree = hand.make_tree(3, buffer=[50, 51])
    tree.tree[0][1].build_indexes = None
    tree.set_seen_indication()
    assert tree.seen_cleaning_samples.tolist() == [0, 1, 20, 21, 50, 51]
    # A buffer node that keeps no build indexes adds nothing.
    tree = hand.make_tree(2, buffer=[50])
    tree.buffer_node.build_indexes = None
    tree.set_seen_indication()
    tree.set_seen_indication()
    assert tree.seen_cleaning_samples.tolist() == [0, 1, 10, 11]
    # Before any leaf: the rows waiting in the chunk layer; a tree never built keeps its
    # record.
    tree = buffer_only(dm, samples(4))
    tree.set_seen_indication()
    assert tree.seen_cleaning_samples.tolist() == [0, 1, 2, 3]
    tree = hand.make_tree()
    tree.set_seen_indication()
    assert tree.seen_cleaning_samples.size == 0


def test_record_survives_the_saved_form(dm):
    tree = grow(make_tree(dm), samples(90))
    tree.set_seen_indication(True, [7, 2, 7])
    tree_data = tree.get_tree_data(allow_pickle=False)
    assert tree_data["seen_cleaning_samples"] == [2, 7]
    restored = CoresetTree(coreset_cls=CoresetReg, tree_data=tree_data)
    assert restored.seen_cleaning_samples.tolist() == [2, 7]
    assert restored.seen_cleaning_samples.dtype == tree.tree[0][0].indexes.dtype


# --- end to end ---------------------------------------------------------------------


def test_successive_queries_walk_through_a_noisy_tree(tmp_path):
    dm = DataManagerHDF5(working_directory=tmp_path, verbose=0)
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(4)],
                                target=TargetField("y"),
                                cat_encoding_method=CategoricalEncoding.NOTHING)
    rng = np.random.default_rng(5)
    n = 1000
    y = rng.integers(0, 2, n)
    X = rng.normal(size=(n, 4)) + (2 * y[:, None] - 1) * 3.0
    flipped = rng.choice(n, n // 50, replace=False)
    y[flipped] = 1 - y[flipped]
    tree = grow(make_tree(dm, CoresetDTC, coreset_size=40, chunk_size=125,
                          coreset_params={"algorithm": "unified"}, optimized_for="cleaning"),
                Dataset(np.arange(n), X, y))
    assert len(tree.tree) == 4

    results = [tree.get_cleaning_samples(size=10) for _ in range(3)]
    returned = np.concatenate([r["idx"] for r in results])
    assert len(returned) == 30 and len(set(returned.tolist())) == 30
    for result in results:
        stored = tree.get_by_index(result["idx"])
        np.testing.assert_array_equal(stored.ind, result["idx"])
        np.testing.assert_array_equal(result["X"], stored.X)
        np.testing.assert_array_equal(result["y"], stored.y)
        np.testing.assert_array_equal(result["y"], y[result["idx"]])
        assert result["props"] is None
    assert tree.seen_cleaning_samples.tolist() == returned.tolist()

    tree.set_seen_indication(False)
    again = tree.get_cleaning_samples(size=10)
    assert again["idx"].tolist() == results[0]["idx"].tolist()
