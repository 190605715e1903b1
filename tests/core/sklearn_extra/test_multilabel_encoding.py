import threading
import warnings
from collections import OrderedDict

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import MultiLabelBinarizer

from tamblewick.core.sklearn_extra.multilabel_encoding import WeightedArrayEncoder


def column(*cells):
    """A one-column object array whose cells are the given sequences (or None)."""
    X = np.empty((len(cells), 1), dtype=object)
    for i, cell in enumerate(cells):
        X[i, 0] = cell
    return X


# Every way a column can be counted: one kernel per integer route, the Python path for
# other labels and for integer lists it cannot flatten (a None element forces it).
PATHS = ["int-equal", "int-weighted", "str", "int-python"]


def counted_column(weights_by_label, path, unit=1.0):
    """A column and its row weights in which each label (an int) has the given total
    weight, shaped so that `path` counts it."""
    if path == "int-equal":
        cells = []
        for label, weight in weights_by_label.items():
            cells += [[label]] * int(round(weight / unit))
        return column(*cells), np.full(len(cells), unit)
    cells, weights = [], []
    for label, weight in weights_by_label.items():
        if path == "str":
            cells.append([chr(ord("a") + label)])
        elif path == "int-python":
            cells.append([label, None])
        else:
            cells.append(np.array([label]))
        weights.append(weight)
    return column(*cells), np.array(weights)


def expected_labels(labels, path):
    return [chr(ord("a") + x) for x in labels] if path == "str" else labels


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "weights_by_label, params, unit, kept",
    [
        # b=1 of weight 5, c=2 and a=0 of 3 each: the tie at the cut goes to the smaller
        ({1: 5.0, 2: 3.0, 0: 3.0}, {"max_categories": 2}, 1.0, [0, 1]),
        # exactly a quarter of 10 is kept, a little less is not
        ({0: 2.5, 1: 2.4, 2: 5.1}, {"min_frequency": 0.25}, 0.1, [0, 2]),
        # the threshold counts the weight of labels the cut removed
        ({0: 6.0, 1: 2.0, 2: 2.0}, {"max_categories": 2, "min_frequency": 0.25}, 1.0, [0]),
        ({0: 6.0, 1: 2.0}, {"min_frequency": 0.0, "max_categories": 1}, 1.0, [0]),
        ({0: 1.0, 1: 2.0}, {"min_frequency": 1.5}, 1.0, []),
        ({0: 1.0, 1: 2.0}, {"max_categories": 0}, 1.0, []),
        ({0: 1.0, 1: 2.0}, {"max_categories": -1}, 1.0, [1]),
    ],
)
def test_cut_and_threshold_agree_on_every_path(weights_by_label, params, unit, kept, path):
    if path == "int-equal" and unit != 1.0:
        # equal weights give count * weight: 2.5 is 5 of 0.5, and 2.0 falls below it
        weights_by_label, unit, kept = {0: 2.5, 1: 2.0, 2: 5.5}, 0.5, [0, 2]
    X, w = counted_column(weights_by_label, path, unit)
    enc = WeightedArrayEncoder(**params).fit(X, sample_weight=w)
    assert enc.feature_classes_ == {0: expected_labels(kept, path)}


@pytest.mark.parametrize("path", PATHS)
def test_counting_details(path):
    # a label listed twice in one cell counts twice; a zero-weight row still counts
    cells = [[1, 1], [2], [2, 3], [4]]
    if path == "str":
        X = column(*[expected_labels(c, path) for c in cells])
    elif path == "int-python":
        X = column(*[c + [None] for c in cells])
    else:
        X = column(*[np.array(c) for c in cells])
    w = np.full(4, 2.0) if path == "int-equal" else np.array([1.0, 0.75, 0.75, 0.0])
    enc = WeightedArrayEncoder(max_categories=1).fit(X, sample_weight=w)
    assert enc.feature_classes_ == {0: expected_labels([1], path)}
    everything = WeightedArrayEncoder().fit(X, sample_weight=w).feature_classes_
    assert everything == {0: expected_labels([1, 2, 3, 4], path)}


def test_integer_path_with_equal_weights_counts_like_the_python_path():
    rng = np.random.default_rng(3)
    cells = [list(rng.integers(-5, 40, size=rng.integers(0, 6))) for _ in range(300)]
    as_ints = column(*[np.array(c, dtype=np.int64) for c in cells])
    forced_python = column(*[[int(v) for v in c] + [None] for c in cells])
    for params in ({"max_categories": 7}, {"min_frequency": 0.03}, {}):
        fast = WeightedArrayEncoder(**params).fit(as_ints, sample_weight=np.full(300, 2.0))
        slow = WeightedArrayEncoder(**params).fit(forced_python, sample_weight=np.full(300, 2.0))
        assert [int(v) for v in fast.feature_classes_[0]] == slow.feature_classes_[0]
    w = rng.uniform(0, 3, size=300)
    fast = WeightedArrayEncoder(min_frequency=0.02).fit(as_ints, sample_weight=w)
    slow = WeightedArrayEncoder(min_frequency=0.02).fit(forced_python, sample_weight=w)
    assert [int(v) for v in fast.feature_classes_[0]] == slow.feature_classes_[0]


def test_unsigned_and_narrow_integer_labels_keep_their_order():
    big = np.uint64(2**64 - 1)
    X = column(np.array([big, 1], dtype=np.uint64), np.array([big, 5], dtype=np.uint64))
    assert WeightedArrayEncoder(max_categories=1).fit(X).feature_classes_ == {0: [big]}
    # among equal weights the smaller label wins the cut, unsigned order included
    assert WeightedArrayEncoder(max_categories=2).fit(X).feature_classes_ == {0: [1, big]}
    X8 = column(np.array([-3, 7], dtype=np.int8), np.array([7], dtype=np.int8))
    labels = WeightedArrayEncoder(max_categories=2).fit(X8).feature_classes_[0]
    assert labels == [-3, 7] and labels[0].dtype == np.int8


@pytest.mark.parametrize(
    "X, w",
    [
        (column([], []), None),
        (column([], []), np.array([1.0, 2.0])),
        (column(np.array([], dtype=np.int64), np.array([], dtype=np.int64)), None),
        (column(None, [None, float("nan")]), np.array([1.0, 2.0])),
    ],
)
@pytest.mark.parametrize("params", [{}, {"max_categories": 3}, {"min_frequency": 0.5}])
def test_a_column_without_labels_keeps_no_class(X, w, params):
    X = np.hstack([X, column(["a"], ["a"])])
    enc = WeightedArrayEncoder(**params).fit(X, sample_weight=w)
    assert enc.feature_classes_ == {0: [], 1: ["a"]}
    if X[0, 0] is not None:  # transform needs every cell iterable
        assert enc.transform(X).tolist() == [[1], [1]]


def test_skipped_cells_and_values_of_the_python_path():
    X = column(None, ["a", None, float("nan")], ["b"], [np.float64("nan"), "a"])
    enc = WeightedArrayEncoder().fit(X, sample_weight=[1.0, 2.0, 3.0, 4.0])
    assert enc.feature_classes_ == {0: ["a", "b"]}
    # with equal weights the column is concatenated first, which a None cell breaks
    with pytest.raises(ValueError):
        WeightedArrayEncoder().fit(X)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"min_frequency": 1},
         "Argument 'min_frequency' has incorrect type (expected float, got int)"),
        ({"min_frequency": np.float64(0.5)}, "(expected float, got numpy.float64)"),
        ({"max_categories": True},
         "Argument 'max_categories' has incorrect type (expected int, got bool)"),
        ({"array_columns": ("a",)},
         "Argument 'array_columns' has incorrect type (expected list, got tuple)"),
        ({"feature_classes": OrderedDict()}, "(expected dict, got collections.OrderedDict)"),
        # the first failing parameter is the one reported
        ({"max_categories": 1.0, "min_frequency": 1}, "Argument 'min_frequency'"),
    ],
)
def test_constructor_refuses_inexact_types(kwargs, message):
    with pytest.raises(TypeError) as err:
        WeightedArrayEncoder(**kwargs)
    assert message in str(err.value)


def test_constructor_stores_parameters_for_introspection():
    classes = {0: [1]}
    enc = WeightedArrayEncoder(0.5, 3, ["a"], classes, "yes")
    params = enc.get_params()
    assert params == {"min_frequency": 0.5, "max_categories": 3, "array_columns": ["a"],
                      "feature_classes": classes, "sparse_output": "yes"}
    assert params["feature_classes"] is classes
    copy = clone(enc)
    assert copy.get_params() == params and not hasattr(copy, "feature_classes_")
    assert "max_categories=3" in repr(enc)


@pytest.mark.parametrize(
    "X, w, error, message",
    [
        ([[["a"]]], np.ones(2), TypeError, "X must be a numpy array"),
        (np.empty(0, dtype=object), None, ValueError,
         "Expected a 2D array, but got 1D array instead."),
        (np.empty((0, 3), dtype=object), np.ones(1), ValueError,
         "Cannot fit an encoder with an empty dataset."),
        (column(["a"], ["b"], ["c"]), np.ones(2), ValueError,
         "Arrays must have the same length. 2 != 3"),
    ],
)
@pytest.mark.parametrize("feature_classes", [None, {0: ["z"]}])
def test_fit_errors_in_order(X, w, error, message, feature_classes):
    with pytest.raises(error) as err:
        WeightedArrayEncoder(feature_classes=feature_classes).fit(X, sample_weight=w)
    assert str(err.value) == message


def test_given_classes_are_adopted_and_no_columns_fit_to_nothing():
    classes = {"not a position": ["q"]}
    enc = WeightedArrayEncoder(feature_classes=classes).fit(column([1], [2]))
    assert enc.feature_classes_ is classes
    assert WeightedArrayEncoder().fit(np.empty((3, 0), dtype=object)).feature_classes_ == {}


def test_transform_in_class_list_order_dense_and_sparse():
    X = np.empty((4, 2), dtype=object)
    X[:, 0] = [[3, 3, 9], [], np.array([1, 3]), (5,)]
    X[:, 1] = [["x"], {"y", "x"}, ["q"], ("y", "y")]
    classes = {0: [3, 1, 5], 1: [], 2: ["unused"]}
    enc = WeightedArrayEncoder(feature_classes=classes).fit(X)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # labels outside the classes raise no warning
        dense = enc.transform(X)
    expected = [[1, 0, 0], [0, 0, 0], [1, 1, 0], [0, 0, 1]]
    assert dense.dtype == np.int64 and dense.tolist() == expected
    enc.feature_classes_[1] = ["y", "x"]
    second = [[0, 1], [1, 1], [0, 0], [1, 0]]
    assert enc.transform(X).tolist() == [r + c for r, c in zip(expected, second)]
    enc.sparse_output = True
    sparse = enc.transform(X)
    assert isinstance(sparse, csr_matrix) and sparse.dtype == np.int64
    dense = enc.set_params(sparse_output=False).transform(X)
    np.testing.assert_array_equal(sparse.toarray(), dense)
    assert enc.transform(X[:0]).shape == (0, 5)
    assert enc.transform(X[:, :1]).shape == (4, 3)  # fewer columns than fitted


@pytest.mark.parametrize("labels", ["int", "str"])
def test_transform_matches_the_binarizer(labels):
    rng = np.random.default_rng(7)
    pool = np.arange(30)
    if labels == "str":
        pool = np.array([f"t{i}" for i in pool], dtype=object)
    cells = [list(rng.choice(pool, size=rng.integers(0, 6))) for _ in range(200)]
    X = column(*cells)
    enc = WeightedArrayEncoder(max_categories=12).fit(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = MultiLabelBinarizer(classes=enc.feature_classes_[0]).fit_transform(X[:, 0])
    np.testing.assert_array_equal(enc.transform(X), reference)
    assert len(enc.feature_classes_[0]) == 12


@pytest.mark.parametrize(
    "X, classes, error",
    [
        (column([1], None), {0: [1]}, TypeError),
        (column(["a"], float("nan")), {0: ["a"]}, TypeError),
        (column([1], [[1, 2]]), {0: [1]}, TypeError),  # an unhashable label
        (column([1]), {0: [1, 2, 1]}, ValueError),
        (column(["a"]), {0: ["a", "a"]}, ValueError),
        (np.hstack([column([1]), column([1])]), {0: [1]}, KeyError),
        (np.empty((1, 0), dtype=object), {0: [1]}, ValueError),
    ],
)
def test_transform_errors(X, classes, error):
    enc = WeightedArrayEncoder(feature_classes=classes).fit(column([1]))
    with pytest.raises(error):
        enc.transform(X)
    with pytest.raises(NotFittedError):
        WeightedArrayEncoder().transform(X)


def test_concurrent_transforms_leave_warning_filters_alone():
    rng = np.random.default_rng(1)
    X = column(*[list(rng.integers(0, 50, size=5)) for _ in range(2000)])
    X = np.hstack([X, column(*[[f"s{v}" for v in c] for c in X[:, 0]])])
    enc = WeightedArrayEncoder(max_categories=10).fit(X)
    expected = enc.transform(X)
    filters = list(warnings.filters)
    changed, results = [], []
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        for _ in range(5):
            results.append(enc.transform(X))
            if warnings.filters != filters:
                changed.append(list(warnings.filters))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not changed and warnings.filters == filters
    assert len(results) == 40 and all(np.array_equal(r, expected) for r in results)


def test_fit_transform_equals_fit_then_transform():
    X = column(["a", "b"], ["b"], ["c", "a"], ["c"])
    w = np.array([1.0, 5.0, 1.0, 2.0])
    one = WeightedArrayEncoder(max_categories=2).fit_transform(X, np.arange(4), sample_weight=w)
    two = WeightedArrayEncoder(max_categories=2).fit(X, sample_weight=w).transform(X)
    np.testing.assert_array_equal(one, two)
    assert one.shape == (4, 2)


def test_feature_names():
    enc = WeightedArrayEncoder(array_columns=["a", "b"], feature_classes={0: [4, 2], 1: ["x"]})
    with pytest.raises(NotFittedError):
        enc.get_feature_names_out()
    enc.fit(column([1]))
    assert enc.get_feature_names_out() == ["a_0", "a_1", "b_0"]
    assert enc.get_feature_names_out(("x", 7)) == ["x_0", "x_1", "7_0"]
    message = "input_features should have length equal to number of features (2), got 3"
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        enc.get_feature_names_out(["x", "y", "z"])
    enc.set_params(array_columns=["x", "y", "z"])
    with pytest.raises(ValueError, match=r"features \(2\), got 3"):
        enc.get_feature_names_out()
    assert len(enc.set_params(array_columns=["a", "a"]).get_feature_names_out()) == 3


def test_fit_on_a_column_of_missing_cells_keeps_no_class():
    X = np.empty((3, 2), dtype=object)
    X[:, 0] = None
    X[:, 1] = [[1, 2], [2], [1]]
    enc = WeightedArrayEncoder().fit(X)
    assert list(enc.feature_classes_[0]) == [] and list(enc.feature_classes_[1]) == [1, 2]
