"""Array helpers: distinct values, membership and selection, index shifts, grouping,
stacking, probabilities and plain values."""

import collections
import json
import warnings

import numpy as np
import pandas as pd
import pytest

from tamblewick.core import arraykit as ak

NAN = np.nan


def assert_items_equal(result, expected):
    assert isinstance(result, tuple) and len(result) == len(expected)
    for got, want in zip(result, expected):
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want))


# --- distinct values and factorisation ---------------------------------------------------

@pytest.mark.parametrize("flags, expected", [
    (dict(return_counts=True), ([1, 2, 3], [1, 1, 2])),
    (dict(return_index=True), ([1, 2, 3], [1, 3, 0])),
    (dict(return_inverse=True, return_index=True, return_counts=True),
     ([1, 2, 3], [1, 3, 0], [2, 0, 2, 1], [1, 1, 2])),
    # Keyword order never changes the layout: first indexes come before the inverse.
    (dict(return_counts=True, return_inverse=True, return_index=True),
     ([1, 2, 3], [1, 3, 0], [2, 0, 2, 1], [1, 1, 2])),
])
def test_unique_layout(flags, expected):
    assert_items_equal(ak.unique(np.array([3, 1, 3, 2]), **flags), expected)


def test_unique_without_flags_keeps_first_appearance_order_and_is_not_a_tuple():
    out = ak.unique(np.array([3, 1, 3, 2]))
    assert isinstance(out, np.ndarray)
    np.testing.assert_array_equal(out, [3, 1, 2])


@pytest.mark.parametrize("x, expected", [
    (np.array([], dtype=float), ([], [], [], [])),
    (np.full(4, NAN), ([NAN], [0], [0, 0, 0, 0], [4])),
    # NaN sorts last and keeps a code and a count of its own.
    (np.array([2.0, NAN, 1.0, NAN, 2.0]), ([1.0, 2.0, NAN], [2, 0, 1], [1, 2, 0, 2, 1], [1, 2, 2])),
])
def test_unique_empty_and_missing(x, expected):
    out = ak.unique(x, return_index=True, return_inverse=True, return_counts=True)
    assert_items_equal(out, expected)
    np.testing.assert_array_equal(ak.unique(x), pd.unique(x))


def test_unique_of_series_gives_index_and_int_first_indexes():
    uniq, idx = ak.unique(pd.Series([5, 4, 5]), return_index=True)
    assert isinstance(uniq, pd.Index) and list(uniq) == [4, 5]
    assert idx.dtype == np.dtype(int) and list(idx) == [1, 0]


class _RecordingFactorize:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args[1:], kwargs))
        return np.array([0]), np.array([1])


@pytest.mark.parametrize("version, keyword", [
    ("1.5.3", "na_sentinel"), ("2", "use_na_sentinel"), ("2.0.0rc1", "na_sentinel"),
    ("3.1.0", "use_na_sentinel"),
])
def test_pd_factorize_picks_the_keyword_of_the_pandas_release(monkeypatch, version, keyword):
    fake = _RecordingFactorize()
    monkeypatch.setattr(pd, "__version__", version)
    monkeypatch.setattr(pd, "factorize", fake)
    ak.pd_factorize(np.array([1]))
    assert fake.calls == [((True,), {keyword: None})]


def test_pd_factorize_keeps_missing_as_a_value():
    codes, uniq = ak.pd_factorize(np.array([3.0, NAN, 1.0]))
    np.testing.assert_array_equal(uniq, [1.0, 3.0, NAN])
    np.testing.assert_array_equal(codes, [1, 2, 0])


@pytest.mark.parametrize("version", ["1.1.1", "1.0.5"])
def test_unique_under_old_pandas_uses_categories(monkeypatch, version):
    monkeypatch.setattr(pd, "__version__", version)
    x = np.array([3.0, NAN, 1.0, 3.0])
    # A missing value is neither a category nor counted, and its code is -1.
    assert_items_equal(ak.unique(x, return_index=True, return_inverse=True, return_counts=True),
                       ([1.0, 3.0], [2, 0], [1, -1, 0, 1], [1, 2]))
    b = np.array([True, False, True])
    assert_items_equal(ak.unique(b, return_counts=True), np.unique(b, return_counts=True))


def test_unique_gate_boundary_takes_the_main_path(monkeypatch):
    fake = _RecordingFactorize()
    monkeypatch.setattr(pd, "__version__", "1.1.2")
    monkeypatch.setattr(pd, "factorize", fake)
    assert_items_equal(ak.unique(np.array([2.0]), return_counts=True), ([1], [1]))
    assert fake.calls == [((True,), {"na_sentinel": None})]


@pytest.mark.parametrize("version", [None, "1.5.3"])  # plain indexing, then the loc lookup
def test_unique_1d_pd_lookup_branches_agree(monkeypatch, version):
    if version:
        monkeypatch.setattr(pd, "__version__", version)
    x = np.array(["b", "a", "b", None], dtype=object)
    assert_items_equal(ak.unique_1d_pd(x, return_inverse=True, return_index=True,
                                       return_counts=True),
                       (["a", "b"], [1, 0], [1, 0, 1, -1], [1, 2]))
    np.testing.assert_array_equal(ak.unique_1d_pd(np.array([2, 1, 2])), [1, 2])


def rows_by_first_index(result):
    """Distinct rows, first indexes and counts keyed by first index: independent of the
    order of the hash keys."""
    rows, idx, counts = result
    return {int(i): (tuple(r), int(c)) for r, i, c in zip(rows.tolist(), idx, counts)}


def test_unique_2d_hash_distinct_rows():
    a = np.array([[1, 2], [3, 4], [1, 2], [5, 6]])
    out = ak.unique_2d_hash(a, return_index=True, return_counts=True)
    assert rows_by_first_index(out) == {0: ((1, 2), 2), 1: ((3, 4), 1), 3: ((5, 6), 1)}
    rows, inverse = ak.unique_2d_hash(a, return_inverse=True)
    np.testing.assert_array_equal(rows[inverse], a)
    assert out[1].dtype == np.int64 and out[2].dtype == np.int64


def test_unique_2d_hash_rows_keep_one_order_across_flags():
    a = np.random.default_rng(0).integers(0, 3, size=(200, 2))
    (rows,) = ak.unique_2d_hash(a)
    rows2, idx, inv, counts = ak.unique_2d_hash(a, return_index=True, return_inverse=True,
                                                return_counts=True)
    np.testing.assert_array_equal(rows, rows2)
    np.testing.assert_array_equal(a[idx], rows)
    np.testing.assert_array_equal(np.bincount(inv), counts)
    assert len(rows) == len(np.unique(a, axis=0))


@pytest.mark.parametrize("a, n_distinct", [
    (np.array([[0.0, 1.0], [-0.0, 1.0]]), 2),             # bytes differ in the sign bit
    (np.array([[NAN, 1.0], [NAN, 1.0]]), 1),             # identical NaN bit patterns
    (np.array([1, 2, 1], dtype=np.int8), 2),              # one-dimensional: elements
    (np.zeros((3, 0)), 1),                                # rows of no columns are equal
])
def test_unique_2d_hash_compares_row_contents(a, n_distinct):
    rows, counts = ak.unique_2d_hash(a, return_counts=True)
    assert len(rows) == n_distinct and counts.sum() == len(a)


def test_unique_2d_hash_object_rows_compare_values_not_references():
    big, same_value = int("1" * 30), int("1" * 30)
    assert big is not same_value
    a = np.array([[big, "x"], [same_value, "x"], [big, "y"], [None, "x"]], dtype=object)
    rows, idx, counts = ak.unique_2d_hash(a, return_index=True, return_counts=True)
    assert rows_by_first_index((rows, idx, counts)) == {
        0: ((big, "x"), 2), 2: ((big, "y"), 1), 3: ((None, "x"), 1)}


def test_unique_2d_hash_empty_and_bad_input():
    rows, idx, counts = ak.unique_2d_hash(np.empty((0, 3)), return_index=True,
                                          return_counts=True)
    assert rows.shape == (0, 3) and idx.size == 0 and counts.size == 0
    assert ak.unique_2d_hash(np.empty((0, 3)))[0].shape == (0, 3)
    assert ak.unique_2d_hash(np.empty((0, 3), dtype=object))[0].shape == (0, 3)
    with pytest.raises(AttributeError):
        ak.unique_2d_hash([[1, 2], [3, 4]])


# --- membership tests and selection by label ---------------------------------------------

A3, A5 = np.zeros((3, 2)), np.zeros(5)


@pytest.mark.parametrize("args, allow_none, message", [
    ((), True, "At least one array required as input"),
    ((None,), False, None),  # one argument: nothing is examined
    ((None, A3), False, "Found array that is None"),
    ((None, A3, A5), True, "Arrays must have the same length. 5 != 3"),
    ((A3, None, [1, 2, 3]), True, None),
    ((A3, A5, A5[:1]), True, "Arrays must have the same length. 5 != 3"),  # first mismatch
])
def test_check_same_length(args, allow_none, message):
    if message is None:
        assert ak.check_same_length(*args, allow_None=allow_none) is None
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            ak.check_same_length(*args, allow_None=allow_none)


ELEMENTS = np.array([0, 4, 5, 8, 10, 30, 45, 46])


@pytest.mark.parametrize("element, test, kwargs, expected", [
    (ELEMENTS, [5, 10, 46], {}, [2, 4, 7]),
    (ELEMENTS, [5, 10, 46], dict(invert=True), [0, 1, 3, 5, 6]),
    (np.array([3, 3, 1, 3]), [3, 3], dict(assume_unique=False), [0, 1, 3]),
    (np.array([3, 3, 1, 3]), [3, 3], {}, [0, 1, 3]),  # repeats are still exact
    (ELEMENTS, [], {}, []),
    (ELEMENTS, [], dict(invert=True), list(range(8))),
    (np.array([10 ** 15, 2, -7]), [-7, 10 ** 15], {}, [0, 2]),  # sparse labels
    (np.array([0.5, 1.0, 2.0]), [1.0], {}, [1]),                # general dtypes via NumPy
    (np.array(["a", "b"]), ["b"], {}, [1]),
])
def test_argisin(element, test, kwargs, expected):
    out = ak.argisin(element, test, **kwargs)
    assert out.dtype == np.intp
    np.testing.assert_array_equal(out, expected)


X4 = np.arange(8).reshape(4, 2)
Y4 = np.array([0.0, 1.0, 2.0, 3.0])


def test_isin_select_keeps_rows_whose_label_is_tested():
    arrays, kept = ak.isin_select(X4, Y4, None, idxs=[10, 11, 12, 13], test_idxs=[13, 10, 99])
    np.testing.assert_array_equal(arrays[0], X4[[0, 3]])
    np.testing.assert_array_equal(arrays[1], Y4[[0, 3]])
    assert arrays[2] is None
    np.testing.assert_array_equal(kept, [10, 13])
    only = ak.isin_select(X4, idxs=[10, 11, 12, 13], test_idxs=[13], return_index=False)
    assert isinstance(only, list)
    np.testing.assert_array_equal(only[0], X4[[3]])


def test_isin_select_equal_counts_select_nothing():
    x = [[1], [2], [3]]
    arrays, kept = ak.isin_select(x, idxs=[1, 2, 3], test_idxs=[7, 8, 9])
    assert arrays == (x,) and arrays[0] is x
    np.testing.assert_array_equal(kept, [1, 2, 3])
    arrays, kept = ak.isin_select(idxs=[1, 2], test_idxs=[3, 4])
    assert arrays == () and kept.tolist() == [1, 2]


@pytest.mark.parametrize("idxs, test_idxs, kwargs, expected_rows", [
    ([10, 11, 12, 13], [11, 12, 11], dict(invert=True), [0, 3]),
    ([10, 11, 12, 13], [11, 12, 11], dict(assume_unique=False), [1, 2]),
    ([10, 11, 12, 13], [11], dict(kind="sort"), [1]),  # other keywords reach NumPy
    (np.array(["a", "b", "c", "d"], dtype=object), np.array(["d", "a"], dtype=object),
     dict(invert=True), [0, 3]),  # object labels: keywords play no part
    ([1.5, 2.5, 3.5, 4.5], [2.5], {}, [1]),
])
def test_isin_select_membership_paths(idxs, test_idxs, kwargs, expected_rows):
    (x,), kept = ak.isin_select(X4, idxs=idxs, test_idxs=test_idxs, **kwargs)
    np.testing.assert_array_equal(x, X4[expected_rows])
    np.testing.assert_array_equal(kept, np.asarray(idxs)[expected_rows])


def test_isin_select_without_arrays_and_with_bad_lengths():
    arrays, kept = ak.isin_select(idxs=[1, 2, 3], test_idxs=[2])
    assert arrays == [] and kept.tolist() == [2]
    with pytest.raises(ValueError, match="^Arrays must have the same length. 3 != 4$"):
        ak.isin_select(X4, idxs=[1, 2, 3], test_idxs=[2])


LETTERS = np.array(list("abcde"))


@pytest.mark.parametrize("kwargs, expected", [
    (dict(orig_idxs=[1, 2, 3, 7, 5], sel_idxs=[3, 7, 6]), ["c", "d"]),
    (dict(orig_idxs=[1, 2, 3, 7, 5], sel_idxs=[3, 7], sel_in_orig=True), ["c", "d"]),
    (dict(orig_idxs=[0, 4, 2, 9, 1], sel_idxs=[9, 0, 9]), ["d", "a", "d"]),
    (dict(orig_idxs=[5, -2, 3, 8, -9], sel_idxs=[-9, -2, 8]), ["e", "b", "d"]),
    (dict(orig_idxs=[10 ** 15, 3, 7, 2 ** 62, 0], sel_idxs=[2 ** 62, 0, 10 ** 15]),
     ["d", "e", "a"]),
    (dict(sel_idxs=[2, 0, -1]), ["c", "a", "e"]),  # positions, no length check
])
def test_expand_and_select_by_label(kwargs, expected):
    out = ak.expand_and_select(LETTERS, None, **kwargs)
    assert out[1] is None
    np.testing.assert_array_equal(out[0], expected)


def test_expand_and_select_repeats_rows_in_wanted_order():
    x = np.array([[1, 1], [2, 2]])
    (out,) = ak.expand_and_select(x, orig_idxs=[1, 5], sel_idxs=[5, 5, 1])
    np.testing.assert_array_equal(out, x[[1, 1, 0]])


def test_expand_and_select_empty_paths():
    x = np.zeros((4, 3), dtype=np.float32)
    out = ak.expand_and_select(x, None, sel_idxs=[], orig_idxs=[1, 2])
    assert out[1] is None and out[0].dtype == np.float32 and out[0].shape == (0,)
    out = ak.expand_and_select(x[:0], None, sel_idxs=[1], orig_idxs=[])
    assert out[1] is None and out[0].dtype == np.float64 and out[0].shape == (0,)


def test_expand_and_select_takes_unsigned_labels():
    # A data file may store its sample indexes as uint64.
    out = ak.expand_and_select(np.arange(3), sel_idxs=np.array([7, 5], dtype=np.uint64),
                               orig_idxs=np.array([5, 6, 7], dtype=np.uint64))
    assert out[0].tolist() == [2, 0]


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), dict(sel_idxs=[1]), ValueError, "^At least one array required as input$"),
    ((np.zeros(2),), dict(orig_idxs=[1, 2, 3], sel_idxs=[1]), ValueError,
     "^Arrays must have the same length. 3 != 2$"),
    ((LETTERS,), dict(orig_idxs=[1, 2, 3, 7, 5], sel_idxs=[3, 6], sel_in_orig=True),
     IndexError, "not among orig_idxs: 6"),
    ((LETTERS,), dict(orig_idxs=[1.0, 2, 3, 7, 5], sel_idxs=[3]), TypeError, "integer"),
])
def test_expand_and_select_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        ak.expand_and_select(*args, **kwargs)


@pytest.mark.parametrize("fn, a, b, kwargs, expected", [
    (ak.setdiff1d, [3, 1, 3, 2], [2], {}, [1, 3]),
    (ak.setdiff1d, [3, 1, 3, 2], [2], dict(keep_duplicates=True), [3, 1, 3]),
    (ak.setdiff1d, [3, 1, 2], [2], dict(assume_unique=True), [3, 1]),
    (ak.setdiff1d, [[3, 1], [4, 2]], [2], {}, [1, 3, 4]),
    (ak.setdiff1d, [0.5, 1.5, 0.5], [1.5], {}, [0.5]),
    (ak.setdiff1d, ["b", "a", "b"], ["a"], dict(keep_duplicates=True), ["b", "b"]),
    (ak.intersect1d, [3, 1, 3, 2], [3, 2], {}, [2, 3]),
    (ak.intersect1d, [3, 1, 3, 2], [3, 2], dict(keep_duplicates=True), [3, 3, 2]),
    (ak.intersect1d, [3, 1, 2], [2, 3], dict(assume_unique=True), [2, 3]),
    (ak.intersect1d, [0.5, 1.5], [1.5, 7.0], {}, [1.5]),
])
def test_set_operations(fn, a, b, kwargs, expected):
    out = fn(a, b, **kwargs)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == np.asarray(expected, dtype=np.asarray(a).dtype).dtype


def test_set_operations_keep_numpy_result_dtypes():
    a, b = np.array([1, 2], dtype=np.int32), np.array([2], dtype=np.int64)
    assert ak.setdiff1d(a, b).dtype == np.setdiff1d(a, b).dtype
    assert ak.intersect1d(a, b).dtype == np.intersect1d(a, b).dtype
    assert ak.setdiff1d([], [2]).dtype == np.setdiff1d([], [2]).dtype


# --- index shifting after deletions ------------------------------------------------------

@pytest.mark.parametrize("idxs, deleted, expected", [
    ([0, 2, 5, 7], [2, 5, 5], [0, 1, 3, 5]),
    ([4], [3, 4], [2]),
    ([0, 3], [0], [-1, 2]),
    ([6, 1], [], [6, 1]),
])
def test_reindex_after_delete_changes_idxs_in_place(idxs, deleted, expected):
    arr = np.array(idxs, dtype=np.int32)
    assert ak.reindex_after_delete(arr, deleted) is arr
    assert arr.dtype == np.int32 and arr.tolist() == expected


@pytest.mark.parametrize("idxs, deleted, expected", [
    ([7, 0, 2, 5, 2], [5, 2, 9], [0, 5]),
    ([5], [2], [4]),
    ([1, 3], [1], [2]),
    ([5], [3, 4], [3]),
    ([3, 0, 3], [], [0, 3]),
    ([0, 3], [-1], [-1, 2]),
    ([2.0, 6.0], [1.0], [1.0, 5.0]),
])
def test_delete_and_shift(idxs, deleted, expected):
    out = ak.delete_and_shift(np.array(idxs), deleted)
    assert out.dtype == np.asarray(idxs).dtype
    assert out.tolist() == expected


def test_delete_and_shift_takes_exactly_two_arguments():
    with pytest.raises(TypeError):
        ak.delete_and_shift([1])


@pytest.mark.parametrize("b, down, expected", [
    ([4], True, [1, 4, 5]),
    ([4], False, [1, 5, 7]),
    ([4, 4, 2], True, [1, 3, 4]),
    ([2, 4], False, [1, 6, 8]),
    ([], True, [1, 4, 6]),
])
def test_shift_indexes_works_on_a_copy(b, down, expected):
    a = np.array([1, 4, 6], dtype=np.uint16)
    out = ak.shift_indexes(a, b, down=down)
    assert out.tolist() == expected and out.dtype == np.uint16
    assert a.tolist() == [1, 4, 6]


# --- grouping by label, random state and finite values -----------------------------------

def test_group_by_label_in_first_occurrence_order():
    groups, where = ak.group_by_label(np.array([10, 20, 30, 40]), np.array([7, 3, 7, 9]),
                                      return_idxs=True)
    assert list(groups) == [7, 3, 9] and list(where) == [7, 3, 9]
    assert [g.tolist() for g in groups.values()] == [[10, 30], [20], [40]]
    assert [tuple(p.tolist() for p in w) for w in where.values()] == [([0, 2],), ([1],), ([3],)]
    assert all(isinstance(w, tuple) and len(w) == 1 for w in where.values())
    plain = ak.group_by_label(np.array([10, 20, 30, 40]), np.array([7, 3, 7, 9]))
    assert list(plain) == [7, 3, 9]


def test_group_by_label_missing_labels():
    a = np.arange(5) * 10
    groups = ak.group_by_label(a, np.array([1.0, NAN, 1.0, NAN, 2.0]))
    keys = list(groups)
    assert keys[0] == 1.0 and np.isnan(keys[1]) and keys[2] == 2.0
    assert groups[keys[1]].size == 0 and groups[1.0].tolist() == [0, 20]
    # In an object array a None label groups its rows; a NaN beside it still matches none.
    labels = np.array([None, "x", NAN, None, "x"], dtype=object)
    groups = ak.group_by_label(a, labels)
    assert groups[None].tolist() == [0, 30] and groups["x"].tolist() == [10, 40]
    assert [v.size for k, v in groups.items() if isinstance(k, float)] == [0]


def test_group_by_label_rows_series_and_empty():
    a = np.arange(6).reshape(3, 2)
    groups = ak.group_by_label(a, pd.Series(["b", "a", "b"], index=[7, 8, 9]))
    np.testing.assert_array_equal(groups["b"], a[[0, 2]])
    assert ak.group_by_label(np.array([]), np.array([])) == {}
    assert ak.group_by_label(np.array([]), np.array([]), return_idxs=True) == ({}, {})


@pytest.mark.parametrize("return_idxs", [False, True])
def test_group_by_label_length_error(return_idxs):
    with pytest.raises(ValueError, match="^`a` and `labels` must have the same length$"):
        ak.group_by_label(np.zeros(3), np.zeros(4), return_idxs=return_idxs)


def test_check_random_state():
    assert ak.check_random_state(7).random() == ak.check_random_state(7).random()
    assert ak.check_random_state(None).random() != ak.check_random_state(None).random()
    gen = np.random.default_rng(1)
    assert ak.check_random_state(gen) is gen
    assert ak.check_random_state(True).random() == np.random.default_rng(True).random()


@pytest.mark.parametrize("bad", [np.random.RandomState(0), np.int64(3), 1.5, "7"])
def test_check_random_state_rejects_other_values(bad):
    with pytest.raises(ValueError) as info:
        ak.check_random_state(bad)
    assert str(info.value) == "Random state must be np.random.Generator or int "


@pytest.mark.parametrize("a, expected", [
    (np.array([1.0, NAN, np.inf, -np.inf, 0.0, 2.5]), [1.0, 0.0, 2.5]),
    (np.array(["a", None, "b"], dtype=object), ["a", "b"]),
    (np.array([NAN, NAN]), []),
    (np.array([[1.0, np.inf], [NAN, 3.0]]), [1.0, 3.0]),
])
def test_filter_missing_and_inf(a, expected):
    assert ak.filter_missing_and_inf(a).tolist() == expected


def test_filter_missing_and_inf_series_keeps_index():
    out = ak.filter_missing_and_inf(pd.Series([1.0, NAN, 3.0], index=[5, 6, 7]))
    assert isinstance(out, pd.Series) and out.index.tolist() == [5, 7]
    with pytest.raises(TypeError):
        ak.filter_missing_and_inf([1.0, NAN])


# --- stacking, probability normalisation and plain values --------------------------------

@pytest.mark.parametrize("version, expected_dtype", [("1.24.0", np.int64), ("1.23.5", np.float64)])
def test_np_hstack_dtype_by_numpy_release(monkeypatch, version, expected_dtype):
    monkeypatch.setattr(np, "__version__", version)
    ints = (np.array([[1], [2]]), np.ones((2, 1), dtype=np.int64))
    assert ak.np_hstack(ints).dtype == expected_dtype
    out = ak.np_hstack(ints, dtype=np.float32)
    assert out.dtype == np.float32 and out.tolist() == [[1, 1], [2, 1]]


@pytest.mark.parametrize("version", [None, "1.19.5"])
def test_np_concatenate_axis_and_dtype(monkeypatch, version):
    if version:
        monkeypatch.setattr(np, "__version__", version)
    parts = [np.array([[1, 2]]), np.array([[3, 4]])]
    assert ak.np_concatenate(parts).tolist() == [1, 2, 3, 4]
    assert ak.np_concatenate(parts, 0).shape == (2, 2)
    assert ak.np_concatenate(parts, dtype=np.float32).dtype == np.float32
    out = np.empty(4, dtype=np.int64)
    # The older release converts with astype, so the result is never the out array.
    assert (ak.np_concatenate(parts, out=out) is out) == (version is None)


def test_np_concatenate_casting_warning_on_old_numpy(monkeypatch):
    monkeypatch.setattr(np, "__version__", "1.19.5")
    parts = [np.array([1.5]), np.array([2.5])]
    with pytest.warns(UserWarning) as record:
        out = ak.np_concatenate(parts, casting="unsafe", dtype=np.int64)
    assert [str(w.message) for w in record] == [
        "`casting` parameter is not the default: unsafe. Ignoring it."]
    assert out.tolist() == [1, 2]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ak.np_concatenate(parts)


def test_normalize_probs():
    eps = np.finfo(np.float64).eps
    assert ak.normalize_probs([]).dtype == np.float64 and ak.normalize_probs([]).size == 0
    np.testing.assert_allclose(ak.normalize_probs([1.0, 3.0]), [0.25, 0.75])
    out = ak.normalize_probs([0.0, NAN, 2.0])
    np.testing.assert_allclose(out[:2], eps / (2 + 2 * eps), rtol=0)
    np.testing.assert_allclose(ak.normalize_probs([np.inf, np.inf]), [0.5, 0.5])
    np.testing.assert_allclose(ak.normalize_probs(np.array([np.inf, 1.0], np.float32)), [1, 0],
                               atol=1e-30)
    p = np.array([1.0, NAN])
    ak.normalize_probs(p)
    assert p[1] == eps
    with pytest.raises(ValueError):
        ak.normalize_probs([1, 2])


def test_to_python_obj_converts_nested_values_and_dict_in_place():
    d = {np.int64(1): np.array([1.5, 2.0]), 2: (np.float32(0.5),)}
    out = ak._to_python_obj(d)
    assert out is d and list(d) == [1, 2] and type(list(d)[0]) is int
    assert d[1] == [1.5, 2.0] and d[2] == (0.5,) and type(d[2][0]) is float
    json.dumps(d)
    Pair = collections.namedtuple("Pair", "x y")
    converted = ak._to_python_obj([Pair(np.uint8(3), np.bool_(True))])
    assert type(converted[0]) is tuple and type(converted[0][0]) is int
    assert isinstance(converted[0][1], np.bool_)
