import numpy as np
import pytest

from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics, sensitivity_analytics

ROWS = np.array([[1, 2], [3, 4], [1, 2], [5, 6], [3, 4], [1, 2]], dtype=float)


def test_distinct_rows_weighted_by_count_heaviest_first():
    idxs, weights = sensitivity_analytics(ROWS)
    np.testing.assert_array_equal(idxs, [0, 1, 3])
    np.testing.assert_array_equal(weights, [3, 2, 1])
    assert idxs.dtype == np.int64 and weights.dtype == np.int64


def test_with_weights_rows_are_not_merged():
    w = np.array([0.5, 2.0, 1.0, 1.0, 1.0, 3.0])
    idxs, weights = sensitivity_analytics(ROWS, w)
    assert sorted(idxs) == list(range(6))
    assert list(idxs[:2]) == [5, 1] and idxs[-1] == 0
    np.testing.assert_array_equal(weights, w[idxs])
    assert weights.dtype == w.dtype


@pytest.mark.parametrize("X, idxs, weights", [
    (np.full((4, 3), 7.0), [0], [4]),
    (np.empty((0, 2)), [], []),
    # a negative zero has other bytes: another row
    (np.array([[0.0, 1.0], [-0.0, 1.0], [0.0, 1.0]]), None, [2, 1]),
])
def test_distinct_row_edge_cases(X, idxs, weights):
    got_idxs, got_weights = sensitivity_analytics(X)
    if idxs is not None:
        np.testing.assert_array_equal(got_idxs, idxs)
    np.testing.assert_array_equal(got_weights, weights)
    assert got_idxs.dtype == np.int64


def leaf_state(X, w=None):
    coreset = CoresetAnalytics(some_param=1)
    coreset.compute_sensitivities(X, w=w)
    return coreset.to_dict(with_important=True, use_keep_selected_only=False)


@pytest.mark.parametrize("size, expected",
                         [(None, [0, 1, 3]), (2, [0, 1]), (0, []), (10, [0, 1, 3])])
def test_leaf_build_cuts_the_chunk_state(size, expected):
    coreset = CoresetAnalytics()
    idxs, weights = coreset.build(ROWS, new_state=leaf_state(ROWS), coreset_size=size)
    np.testing.assert_array_equal(idxs, expected)
    np.testing.assert_array_equal(weights, [3, 2, 1][: len(expected)])
    assert coreset.get_index_weights()[0] is idxs


def test_leaf_build_keeps_fractional_weights():
    state = {"idxs": [1, 0], "weights": [2.7, 0.5]}
    _, weights = CoresetAnalytics().build(ROWS[:2], new_state=state, coreset_size=None)
    np.testing.assert_array_equal(weights, [2.7, 0.5])


def test_empty_state_builds_empty():
    empty = np.empty((0, 2))
    idxs, weights = CoresetAnalytics().build(empty, new_state=leaf_state(empty), coreset_size=5)
    assert len(idxs) == 0 and len(weights) == 0


def test_parent_build_merges_equal_rows_of_the_children():
    X = np.array([[1.0], [2.0], [1.0]])
    idxs, weights = CoresetAnalytics().build(X, w=np.array([2.0, 2.5, 1.0]), coreset_size=5)
    np.testing.assert_array_equal(idxs, [0, 1])
    np.testing.assert_array_equal(weights, [3.0, 2.5])


def test_rebuild_counts_the_rows_it_is_given_not_the_stale_state():
    stale = leaf_state(ROWS)
    remaining = ROWS[[1, 3, 4]]  # the three copies of [1, 2] were removed
    coreset = CoresetAnalytics()
    idxs, weights = coreset.rebuild(remaining, new_state=stale, idxs_removed=[0, 2, 5],
                                    coreset_size=None)
    np.testing.assert_array_equal(remaining[idxs], [[3, 4], [5, 6]])
    np.testing.assert_array_equal(weights, [2, 1])


@pytest.mark.parametrize("kwargs", [
    {"coreset_size": 2.0}, {"coreset_size": True}, {"coreset_size": np.int64(2)},
    {"coreset_size": 2, "from_coresets": ()}, {"coreset_size": 2, "class_size": []},
])
def test_build_refuses_wrong_types_and_changes_nothing(kwargs):
    coreset = CoresetAnalytics()
    coreset.build(ROWS, new_state=leaf_state(ROWS), coreset_size=1)
    with pytest.raises(TypeError, match="has incorrect type"):
        coreset.build(ROWS, new_state=leaf_state(ROWS), **kwargs)
    np.testing.assert_array_equal(coreset.idxs, [0])


@pytest.mark.parametrize("kwargs", [
    {"coreset_size": 1.0}, {"deterministic_size": 1}, {"class_size": ()}, {"n_iter": None},
    {"iterative_threshold": None},
])
def test_rebuild_refuses_wrong_types(kwargs):
    with pytest.raises(TypeError):
        CoresetAnalytics().rebuild(ROWS, **kwargs)


def test_missing_size_and_disabled_operations():
    coreset = CoresetAnalytics()
    with pytest.raises(TypeError, match=r"^build\(\) needs keyword-only argument coreset_size$"):
        coreset.build(ROWS)
    with pytest.raises(TypeError):
        CoresetAnalytics(1)
    for op in (coreset.sensitivity, coreset.sample, coreset.compute_sample,
               coreset.get_cleaning_samples):
        with pytest.raises(NotImplementedError):
            op(ROWS)
    assert CoresetAnalytics._coreset_type == "analytics"
    assert CoresetAnalytics(a=1, b=2).sensitivity_kwargs == {"a": 1, "b": 2}
