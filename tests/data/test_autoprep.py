import warnings
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from tamblewick.data._autoprep_calls import _bound_arguments
from tamblewick.data._autoprep_encoding import _validated_cat_encoding_method
from tamblewick.data._autoprep_types import (
    CAT_T,
    _check_data_shape,
    _detect_types_numpy,
    _find_categorical_types,
)
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.services.common import CategoricalEncoding as CE

KEY = CE.ENCODING_METHOD_KEY
MIXED_LIMITS = {"favor_ohe_num_cats_thresh": 3, "favor_ohe_vol_pct_thresh": 0.8}


def config(method, ohe=None, te=None):
    return {KEY: method, CE.OHE: ohe or {}, CE.TE: te or {}, CE.MIXED: dict(MIXED_LIMITS)}


def numeric_processor(X, **kwargs):
    kwargs.setdefault("missing_replacement", [None] * X.shape[1])
    kwargs.setdefault("categorical_features", [])
    kwargs.setdefault("cat_encoding_config", config(CE.OHE))
    return DataAutoProcessor(X, **kwargs)


def _cat_encoding_configs_check(cfg):
    return DataAutoProcessor(np.zeros((1, 1)), cat_encoding_config=cfg)._cat_encoding_configs()


# Construction and set-up


def test_defaults_of_a_bare_numpy_processor():
    X = np.zeros((4, 3))
    p = DataAutoProcessor(X)
    assert p.X is X and p.X_processed is X
    assert p.feature_names == [0, 1, 2] and p.feature_names_original is None
    assert p.array_features == [] and p.cat_encoding_config == {}
    assert p.array_encoding_config == {}
    assert p.missing_values_params == {"features": {}} and not p.has_missing_values_params
    assert p.removed_rows.dtype == np.int64 and p.removed_rows.size == 0
    assert p.removed_features == [] and p.n_represents_diff == {}
    assert p.cat_features_idxs_ohe is None and p.cat_features_idxs_te is None
    assert p.preprocessor is None
    assert (p.n_samples, p.n_features) == (4, 3)
    assert p.drop_rows_below == 0.0 and p.drop_cols_above == 1.0


@pytest.mark.parametrize("flag", [False, 0, None])
def test_regression_processor_counts_removed_rows_as_an_int(flag):
    assert DataAutoProcessor(np.zeros((2, 2)), is_classification=flag).n_represents_diff == 0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"feature_names": ("a", "b")},
            "Argument 'feature_names' has incorrect type (expected list, got tuple)",
        ),
        (
            {"cat_encoding_config": OrderedDict()},
            "Argument 'cat_encoding_config' has incorrect type "
            "(expected dict, got collections.OrderedDict)",
        ),
        (
            {"class_weights": [1]},
            "Argument 'class_weights' has incorrect type (expected dict, got list)",
        ),
        # The float conversion comes before every type test.
        ({"drop_rows_below": "0.5", "feature_names": ("a", "b")}, "must be real number, not str"),
    ],
)
def test_construction_refuses_wrong_types(kwargs, message):
    with pytest.raises(TypeError) as exc:
        DataAutoProcessor(np.zeros((2, 2)), **kwargs)
    assert str(exc.value) == message


def test_construction_conversions_and_kept_objects():
    names = []
    saved = {}
    p = DataAutoProcessor(
        np.zeros((2, 2)), drop_rows_below=1, feature_names=names, missing_values_params=saved
    )
    assert type(p.drop_rows_below) is float and p.drop_rows_below == 1.0
    assert p.feature_names_original is None
    assert p.has_missing_values_params and p.missing_values_params is saved and saved == {}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: DataAutoProcessor(), "__init__() takes at least 2 positional arguments (1 given)"),
        (
            lambda: DataAutoProcessor(*range(21)),
            "__init__() takes at most 21 positional arguments (22 given)",
        ),
        (
            lambda: DataAutoProcessor(np.zeros((1, 1)), colour=1),
            "__init__() got an unexpected keyword argument 'colour'",
        ),
        (
            lambda: DataAutoProcessor(np.zeros((1, 1)), X=1),
            "__init__() got multiple values for keyword argument 'X'",
        ),
        (
            lambda: _check_data_shape(),
            "_check_data_shape() takes exactly 1 positional argument (0 given)",
        ),
        (
            lambda: DataAutoProcessor(np.zeros((1, 1)))._post_init(
                np.zeros((1, 1)), None, None, None, None
            ),
            "_post_init() takes at most 5 positional arguments (6 given)",
        ),
    ],
)
def test_wrong_argument_sets_use_the_package_texts(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


def test_binding_helper_reports_a_missing_keyword_only_argument():
    @_bound_arguments
    def f(X, *, needed):
        return X

    with pytest.raises(TypeError, match=r"^f\(\) needs keyword-only argument needed$"):
        f(1)
    with pytest.raises(TypeError, match=r"^f\(\) takes exactly 1 positional argument \(2 given\)$"):
        f(1, 2, needed=3)
    assert f(1, needed=2) == 1


def test_setup_types_from_categorical_positions():
    names = ["a", "b", "c"]
    by_position = DataAutoProcessor(
        np.zeros((2, 3)), feature_names=names, categorical_features=[0, 2]
    )
    assert by_position.feature_types_original == [CAT_T, float, CAT_T]
    # Membership is by position, so names give no marks in the intake types ...
    by_name = DataAutoProcessor(np.zeros((2, 3)), feature_names=names, categorical_features=["a"])
    assert by_name.feature_types_original == [float, float, float]
    # ... though detection still marks the named column.
    assert by_name.feature_types == [CAT_T, float, float]
    given = [int, int, int]
    with_types = DataAutoProcessor(
        np.zeros((2, 3)), feature_names=names, feature_types=given, categorical_features=[0]
    )
    assert with_types.feature_types_original == [int, int, int]


def test_setup_under_the_nothing_method_treats_every_column_as_categorical():
    p = DataAutoProcessor(
        np.zeros((2, 3)),
        feature_names=["a", "b", "c"],
        categorical_features=[],
        cat_encoding_config=config(CE.NOTHING),
    )
    assert p.categorical_features == [0, 1, 2]
    assert p.feature_types_original == [CAT_T] * 3


def test_config_without_method_fails_in_setup_and_lazy_defers_it():
    broken = {CE.OHE: {}}
    with pytest.raises(KeyError):
        DataAutoProcessor(np.zeros((2, 2)), cat_encoding_config=broken)
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    lazy = DataAutoProcessor(frame, cat_encoding_config=broken, lazy=True)
    assert lazy.X is frame and not hasattr(lazy, "n_features")
    with pytest.raises(KeyError):
        lazy._post_init(frame)
    lazy.cat_encoding_config = config(CE.OHE)
    y = np.array([1, 2])
    assert lazy._post_init(frame, y) is lazy
    assert lazy.n_features == 1 and lazy.y is y and lazy.ind is None


# Intake and feature-type detection


def test_dataframe_intake_and_dtype_marks():
    frame = pd.DataFrame(
        {
            "num": [1.0, 2.0, 3.0],
            "text": ["a", "b", "a"],
            "cat": pd.Categorical(["x", "y", "x"]),
        }
    )
    p = DataAutoProcessor(frame)
    assert p.feature_names == ["num", "text", "cat"]
    assert p.feature_types == [np.dtype("float64"), CAT_T, CAT_T]
    assert isinstance(p.feature_types_original[2], pd.CategoricalDtype)
    assert p.X.shape == (3, 3) and p.X[1, 1] == "b"


@pytest.mark.parametrize(
    "column, expected",
    [
        ([None, np.nan, "a", 1], str),
        ([None, np.nan, None, np.nan], float),
        ([np.inf, "a", "b", "c"], float),
        (["inf", 1.0, 2.0, 3.0], str),
        ([None, np.array([1, 2]), None, None], np.ndarray),
        ([float("nan"), 1, 2, 3], float),  # a NaN other than np.nan is a present cell
        ([None, True, 1, 2], bool),
    ],
)
def test_object_column_type_is_the_first_present_cell(column, expected):
    data = np.empty((4, 1), dtype=object)
    data[:, 0] = column
    assert _detect_types_numpy(data) == [expected]


def test_typed_and_empty_arrays():
    assert _detect_types_numpy(np.zeros((2, 3), dtype=np.float32)) == [np.dtype("float32")] * 3
    assert _detect_types_numpy(np.zeros((0, 5))) == []


@pytest.mark.parametrize(
    "names, categorical, marked",
    [
        ([0, 1, 2], [0, 2], {0, 2}),
        (["a", "b", "c"], ["b"], {1}),
        ([0, 1, 2], [True], {1}),
        ([0, 1, 2], [-1], {2}),
        ([0, 1, 2], [np.int64(1)], {1}),  # NumPy integers are looked up as names
        ([0, 1, 2], [], set()),
    ],
)
def test_explicit_categorical_marks(names, categorical, marked):
    types = [float] * 3
    _find_categorical_types(np.zeros((2, 3)), names, types, categorical, None)
    assert {i for i, t in enumerate(types) if t == CAT_T} == marked


@pytest.mark.parametrize(
    "categorical, error", [(["z"], ValueError), ([5], IndexError), ([np.int64(1)], ValueError)]
)
def test_explicit_categorical_marks_fail_for_unknown_columns(categorical, error):
    with pytest.raises(error):
        _find_categorical_types(np.zeros((2, 3)), ["a", "b", "c"], [float] * 3, categorical, None)


def test_threshold_rule():
    data = np.array([[1, 1, 1, 1], [2, 2, 0, 2], [2, np.nan, 1, 3]], dtype=float)
    types = [float, float, bool, float]
    _find_categorical_types(data, [0, 1, 2, 3], types, None, 3)
    # [1, 2, 2] has two values; [1, 2, nan] has three, NaN counting as one;
    # a boolean column is never marked by the threshold.
    assert types == [CAT_T, float, bool, float]


def test_threshold_as_share_and_as_dict():
    rows = np.arange(95, dtype=float) % 9  # nine distinct values
    data = np.column_stack([rows, np.arange(95) % 8])
    types = [float, float]
    _find_categorical_types(data, ["a", "b"], types, None, 0.1)  # threshold int(9.5) = 9
    assert types == [float, CAT_T]
    types = [float, float]
    _find_categorical_types(data, ["a", "b"], types, None, {"a": 10, "b": None})
    assert types == [CAT_T, float]
    with pytest.raises(ValueError):
        _find_categorical_types(data, ["a", "b"], [float, float], None, {"z": 10})


def test_threshold_passes_over_array_cells():
    data = np.empty((2, 1), dtype=object)
    data[0, 0], data[1, 0] = np.array([1]), np.array([2])
    types = [np.ndarray]
    _find_categorical_types(data, [0], types, None, 5)
    assert types == [np.ndarray]


def test_threshold_of_another_kind_is_refused():
    with pytest.raises(TypeError) as exc:
        DataAutoProcessor(np.zeros((2, 2)), categorical_threshold=[1])
    assert str(exc.value) == (
        "`categorical_threshold` must be positive int, percent or dict, found [1]"
    )


@pytest.mark.parametrize("shape", [(3,), (2, 2, 2)])
def test_shape_check(shape):
    with pytest.raises(
        ValueError, match=r"^Please reshape the input data into 2-dimensional matrix\.$"
    ):
        _check_data_shape(np.zeros(shape))
    assert _check_data_shape(np.zeros((2, 3))) == (2, 3)


# Target stage and row bookkeeping


def test_missing_and_infinite_targets_leave_every_per_row_array():
    X = np.arange(8, dtype=float).reshape(4, 2)
    p = numeric_processor(
        X,
        y=np.array([1.0, np.nan, 3.0, np.inf]),
        weight=np.array([1.0, 2.0, 3.0, 4.0]),
        ind=np.array([10, 11, 12, 13]),
        props=np.array([[0], [1], [2], [3]]),
        is_classification=False,
    )
    p.handle_missing_values()
    np.testing.assert_array_equal(p.X, [[0, 1], [4, 5]])
    assert p.X_processed is p.X
    np.testing.assert_array_equal(p.y, [1.0, 3.0])
    np.testing.assert_array_equal(p.weight, [1.0, 3.0])
    np.testing.assert_array_equal(p.ind, [10, 12])
    np.testing.assert_array_equal(p.props, [[0], [2]])
    assert p.removed_rows.size == 0 and p.n_represents_diff == 2


def test_text_target_with_missing_entries_in_classification():
    y = np.array(["a", None, "np.nan", "nan", "b"], dtype=object)
    p = numeric_processor(np.zeros((5, 1)), y=y)
    p.handle_missing_values()
    assert list(p.y) == ["a", "nan", "b"]
    assert p.n_represents_diff == {None: 1, "np.nan": 1}


@pytest.mark.parametrize(
    "y", [np.array([1, 2, 3]), np.array([True, False, True]), np.array(["a", "b", "c"])]
)
def test_targets_without_missing_kind_are_kept(y):
    X = np.zeros((3, 1))
    p = numeric_processor(X, y=y)
    p.handle_missing_values()
    assert p.y is y and p.X is X and p.n_represents_diff == {}


def test_removed_rows_are_tallied_per_class_across_both_stages():
    y = np.array([np.nan, 0.0, 0.0, 1.0, 0.0])
    X = np.array([[1.0], [2.0], [np.nan], [3.0], [4.0]])
    p = numeric_processor(X, y=y, drop_rows_below=1.0)
    p.handle_missing_values()
    counts = p.n_represents_diff
    assert len(counts) == 2 and counts[0.0] == 1 and any(np.isnan(k) for k in counts)
    np.testing.assert_array_equal(p.removed_rows, [1])  # counted among the rows left
    y_kept, _, _ = p.get_processed_arrays()
    np.testing.assert_array_equal(y_kept, [0.0, 1.0, 0.0])
    np.testing.assert_array_equal(p.X_processed, [[2.0], [3.0], [4.0]])


def test_mixed_class_tally_sorts_what_it_can():
    p = DataAutoProcessor(np.zeros((4, 1)), y=np.array(["b", "a", None, "a"], dtype=object))
    p._update_n_represents_diff([0, 1, 2, 3])
    assert p.n_represents_diff == {None: 1, "a": 2, "b": 1}
    assert list(p.n_represents_diff)[1:] == ["a", "b"]


def test_infinite_cells_warn_once_and_become_nan():
    X = np.array([[1.0, np.inf], [-np.inf, 2.0], [3.0, 4.0]])
    p = numeric_processor(X)
    with pytest.warns(UserWarning) as record:
        p.handle_missing_values()
    assert [str(w.message) for w in record] == ["inf values detected in X, replacing with nan"]
    assert np.isnan(X[0, 1]) and np.isnan(X[1, 0])  # the caller's array


def test_no_warning_without_infinities():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mask = DataAutoProcessor._handle_inf(np.zeros((2, 2)))
    assert mask.shape == (2, 2) and not mask.any()


def test_array_feature_mask_widening():
    x_mask = np.array([[True], [False], [True]])
    X = np.empty((3, 3), dtype=object)
    X[:, 0] = [None, np.array([1]), None]
    X[:, 2] = [np.array([]), np.nan, np.array([2])]
    plain = DataAutoProcessor.adjust_array_features_mask(x_mask, [0, 2])
    np.testing.assert_array_equal(
        plain, [[False, True, False], [False, False, False], [False, True, False]]
    )
    with_cells = DataAutoProcessor.adjust_array_features_mask(x_mask, [0, 2], X=X)
    np.testing.assert_array_equal(with_cells[:, 0], [True, False, True])
    np.testing.assert_array_equal(with_cells[:, 2], [False, False, False])


# Feature stage: column removal and row dropping


def test_clean_matrix_is_left_alone():
    X = np.ones((3, 2))
    p = numeric_processor(X, missing_values_params={"features": {}, "removed_features": [1]})
    p.handle_missing_values()
    assert p.X_processed is X and p.removed_features == []


@pytest.mark.parametrize(
    "drop_cols_above, removed",
    [(1.0, [2]), (0.5, [2]), (0.4, [1, 2]), (0.0, [0, 1, 2])],
)
def test_column_removal_thresholds(drop_cols_above, removed):
    n = np.nan
    X = np.array(
        [
            [1.0, n, n, 1.0],
            [2.0, n, n, 2.0],
            [n, n, n, 3.0],
            [4.0, 4.0, n, 4.0],
            [5.0, 5.0, n, 5.0],
            [6.0, 6.0, n, 6.0],
        ]
    )  # missing shares 1/6, 1/2, 1, 0
    p = numeric_processor(X, drop_cols_above=drop_cols_above)
    p.handle_missing_values()
    assert p.removed_features == removed
    assert p.missing_values_params["removed_features"] is p.removed_features
    assert p.X_processed.shape == (6, 4 - len(removed))
    assert not np.isnan(p.X_processed).any()
    assert X.shape == (6, 4) and np.isnan(X).sum() == 6 + 3 + 1  # X is never filled


def test_array_columns_are_never_removed_and_get_empty_arrays():
    X = np.empty((6, 2), dtype=object)
    X[:, 0] = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    X[:, 1] = [None] * 6
    p = DataAutoProcessor(
        X,
        feature_types=[float, np.ndarray],
        array_features=[1],
        categorical_features=[],
        missing_replacement=[None, None],
    )
    p.handle_missing_values()
    assert p.removed_features == []
    cells = list(p.X_processed[:, 1]) + list(X[:, 1])
    assert all(isinstance(c, np.ndarray) and c.dtype == np.int32 and c.size == 0 for c in cells)
    assert len({id(c) for c in cells}) == 12


def test_everything_removed_or_dropped_raises():
    all_missing = np.full((2, 2), np.nan)
    with pytest.raises(
        ValueError, match=r"^All features have been removed due to missing values\.$"
    ):
        numeric_processor(all_missing).handle_missing_values()
    every_row = np.array([[np.nan, 1.0], [2.0, np.nan]])
    p = numeric_processor(every_row, drop_rows_below=1.0)
    with pytest.raises(
        ValueError, match=r"^All samples have been dropped due to missing values\.$"
    ):
        p.handle_missing_values()
    np.testing.assert_array_equal(p.removed_rows, [0, 1])


def test_share_equal_to_drop_rows_below_drops_rows():
    X = np.array([[np.nan, 1.0], [2.0, 3.0]])  # a quarter of the cells missing
    p = numeric_processor(
        X,
        y=np.array([0, 1]),
        weight=np.array([5.0, 6.0]),
        ind=np.array([7, 8]),
        drop_rows_below=0.25,
    )
    p.handle_missing_values()
    np.testing.assert_array_equal(p.X_processed, [[2.0, 3.0]])
    np.testing.assert_array_equal(p.removed_rows, [0])
    assert p.removed_rows.dtype == np.int64
    y, w, ind = p.get_processed_arrays()
    assert list(y) == [1] and list(w) == [6.0] and list(ind) == [8]
    assert len(p.y) == 2  # the attributes keep the rows
    assert p.n_represents_diff == {0: 1}


def test_saved_removed_features_apply_whatever_the_shares():
    X = np.array([[1.0, 2.0, 3.0], [np.nan, 5.0, 6.0]])
    saved = {"features": {0: 9.0}, "removed_features": [2]}
    p = numeric_processor(X, missing_values_params=saved)
    p.handle_missing_values()
    np.testing.assert_array_equal(p.X_processed, [[1.0, 2.0], [9.0, 5.0]])
    assert p.removed_features == [2] and saved == {"features": {0: 9.0}, "removed_features": [2]}


def test_remove_features_reindexes_every_per_column_list():
    names = list("abcdef")
    p = DataAutoProcessor(
        np.arange(12, dtype=float).reshape(2, 6),
        feature_names=names,
        categorical_features=[0, 2, 4, 5],
        array_features=[3],
        missing_replacement=list("ABCDEF"),
        cat_encoding_config=config(CE.OHE),
    )
    p._remove_features([1, 4])
    assert p.categorical_features == [0, 1, 3]
    assert p.array_features == [2]
    assert p.feature_names == list("acdf") and p.missing_replacement == list("ACDF")
    assert len(p.feature_types) == 4
    np.testing.assert_array_equal(p.X_processed[0], [0, 2, 3, 5])
    assert p.n_features == 6 and p.feature_names_original == names


def test_remove_features_prunes_a_replayed_state():
    ohe = {"categories": [["x"], ["y"]], "cat_features_idxs": [0, 2]}
    te = {"categories": [["u"]], "encodings": [[0.5]], "cat_features_idxs": [1]}
    p = DataAutoProcessor(
        np.zeros((2, 3)),
        categorical_features=[0, 1, 2],
        missing_replacement=[None] * 3,
        cat_encoding_config=config(CE.MIXED, ohe, te),
    )
    p._remove_features([1, 2])
    assert ohe == {"categories": [["x"]], "cat_features_idxs": [0, 2]}
    assert te == {"categories": [], "encodings": [], "cat_features_idxs": [1]}


# Replacement values


def test_replacement_weights():
    p = DataAutoProcessor(np.zeros((3, 1)), y=np.array([0, 0, 1]), class_weights={1: 3.0, 7: 2.0})
    w = p._calc_replacement_weights()
    assert w.dtype == np.float32 and list(w) == [1.0, 1.0, 3.0]
    weight = np.array([2.0, 1.0, 1.0])
    p = DataAutoProcessor(np.zeros((3, 1)), weight=weight, class_weights={})
    w = p._calc_replacement_weights()
    assert w is not weight and w.dtype == np.float32 and list(w) == [2.0, 1.0, 1.0]


def test_weighted_mean_and_mode_fill_and_record():
    X = np.array([[1.0, 1.0], [np.nan, 2.0], [3.0, 2.0], [4.0, np.nan]])
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1, 1, 2]),
        weight=np.array([1.0, 1.0, 1.0, 1.0]),
        class_weights={0: 5.0},
        categorical_features=[1],
        missing_replacement=[None, "take_most_common"],
        cat_encoding_config=config(CE.OHE),
    )
    p.handle_missing_values()
    # weights 5, 1, 1, 1: mean (1*5 + 3 + 4) / 7; mode 1.0 (weight 5 against 2)
    np.testing.assert_allclose(p.X_processed[:, 0], [1.0, 12 / 7, 3.0, 4.0])
    np.testing.assert_array_equal(p.X_processed[:, 1], [1.0, 2.0, 2.0, 1.0])
    assert p.missing_values_params["features"] == {0: pytest.approx(12 / 7), 1: 1.0}


def test_mean_of_part_example():
    X = np.array([[1.0], [np.nan], [3.0]])
    p = numeric_processor(X, y=np.array([0, 0, 1]), class_weights={1: 3.0})
    p.handle_missing_values()
    assert p.X_processed[1, 0] == 2.5 and p.missing_values_params["features"][0] == 2.5


@pytest.mark.parametrize(
    "entry, fill",
    [(5, 5.0), (True, 1.0), (2.5, 2.5), (np.float64(1.5), 1.5)],
)
def test_numeric_constants_fill(entry, fill):
    X = np.array([[1.0], [np.nan]])
    p = numeric_processor(X, missing_replacement=[entry])
    p.handle_missing_values()
    assert p.X_processed[1, 0] == fill and p.missing_values_params["features"] == {}


@pytest.mark.parametrize("entry", [np.int64(5), np.float32(1.0), "zero", "take_most_common"])
def test_non_numeric_constants_are_refused(entry):
    X = np.array([[1.0, 1.0, 1.0, 1.0], [1.0, 1.0, 1.0, np.nan]])
    p = numeric_processor(X, missing_replacement=[None, None, None, entry])
    with pytest.raises(ValueError, match=r"^Replacement for feature index 3 is not numeric\.$"):
        p.handle_missing_values()


def test_categorical_constants_and_zero():
    X = np.array([[1.0, 1.0], [np.nan, np.nan]])
    p = DataAutoProcessor(
        X, categorical_features=[0, 1], missing_replacement=[None, 7], calc_replacements=True
    )
    p.handle_missing_values()
    np.testing.assert_array_equal(p.X_processed[1], [0.0, 7.0])
    assert p.missing_values_params["features"] == {1: 7}


def test_saved_statistics_are_used_and_missing_ones_computed_into_the_saved_dict():
    X = np.array([[1.0, 2.0, 1.0], [np.nan, np.nan, np.nan], [3.0, 4.0, 1.0]])
    saved = {"features": {0: 10.0, 2: 20.0}}
    p = DataAutoProcessor(
        X,
        categorical_features=[2],
        missing_replacement=[None, None, "take_most_common"],
        missing_values_params=saved,
    )
    p.handle_missing_values()
    np.testing.assert_array_equal(p.X_processed[1], [10.0, 3.0, 20.0])
    assert saved["features"] == {0: 10.0, 1: 3.0, 2: 20.0}
    with pytest.raises(KeyError):
        DataAutoProcessor(
            X,
            categorical_features=[2],
            missing_replacement=[None, None, "take_most_common"],
            missing_values_params={"features": {}},
        ).handle_missing_values()


def test_calc_replacements_records_every_input_column_and_skips_all_missing_ones():
    X = np.array([[1.0, np.nan, 5.0], [3.0, np.nan, 5.0]])
    p = numeric_processor(X, calc_replacements=True, drop_rows_below=1.0)
    p.handle_missing_values()
    assert p.missing_values_params["features"] == {0: 2.0, 2: 5.0}
    assert p.removed_features == [1]


def test_replacements_without_declared_categorical_columns_treat_all_as_numeric():
    # A build of numeric arrays records no categorical columns at all (None).
    X = np.array([[1.0, np.nan], [3.0, 4.0]])
    p = numeric_processor(X, calc_replacements=True, categorical_features=None)
    p.handle_missing_values()
    assert p.missing_values_params["features"] == {0: 2.0, 1: 4.0}
    np.testing.assert_array_equal(p.X_processed, [[1.0, 4.0], [3.0, 4.0]])


def test_replacements_after_a_column_removal_keep_the_input_layout():
    n = np.nan
    first = numeric_processor(np.array([[1.0, n, 5.0, 0.0], [2.0, n, n, 1.0], [3.0, n, 7.0, n]]))
    first.handle_missing_values()
    record = first.missing_values_params
    assert record["removed_features"] == [1]
    assert record["features"] == {2: 6.0, 3: 0.5}
    # New data replayed with the saved decisions: the record's keys name input columns.
    new = np.array([[n, 9.0, n, n], [4.0, 9.0, 8.0, 2.0]])
    p = numeric_processor(new, missing_values_params=record)
    p.handle_missing_values()
    np.testing.assert_array_equal(p.X_processed, [[4.0, 6.0, 0.5], [4.0, 8.0, 2.0]])


def test_array_cells_after_a_removal_land_in_their_input_column():
    X = np.empty((2, 3), dtype=object)
    X[:, 0] = [np.nan, np.nan]
    X[:, 1] = [1.0, 2.0]
    X[:, 2] = [None, np.array([3])]
    p = DataAutoProcessor(
        X,
        feature_types=[float, float, np.ndarray],
        array_features=[2],
        categorical_features=[],
        missing_replacement=[None, None, None],
        cat_encoding_config=config(CE.OHE),
    )
    p.handle_missing_values()
    assert p.removed_features == [0] and p.array_features == [1]
    assert isinstance(p.X_processed[0, 1], np.ndarray) and isinstance(X[0, 2], np.ndarray)
    assert X[0, 1] == 1.0


# Entry points


def test_empty_matrix_is_returned_untouched():
    X = np.zeros((0, 3))
    p = DataAutoProcessor(X, y=np.array([]))
    assert p.handle_missing_and_feature_encoding() is X
    assert p.removed_rows.size == 0 and p.preprocessor is None


def test_nothing_method_returns_the_processed_matrix():
    X = np.array([[1.0, np.nan], [2.0, 3.0]])
    p = DataAutoProcessor(
        X,
        y=np.array([0, 1]),
        cat_encoding_config=config(CE.NOTHING),
        missing_replacement=[None, None],
    )
    assert p.handle_missing_and_feature_encoding() is p.X_processed
    assert p.preprocessor is None and p.cat_features_idxs_ohe is None


def test_numeric_data_needs_no_encoding():
    X = np.array([[1.0, np.nan], [2.0, 3.0]])
    p = numeric_processor(X, cat_encoding_config=config(CE.MIXED))
    assert p.handle_missing_and_feature_encoding(0.3) is p.X_processed
    assert p.cat_features_idxs_ohe == [] and p.cat_features_idxs_te == []


def test_replayed_state_refuses_sample_weights():
    p = numeric_processor(
        np.ones((2, 1)),
        weight=np.ones(2),
        cat_encoding_config=config(CE.OHE, {"categories": [["a"]]}),
    )
    with pytest.raises(ValueError, match=r"^Unexpected weight in prediction/refine/resample"):
        p.handle_feature_encoding()


def test_processed_arrays_without_removed_rows_are_the_attributes():
    y, w = np.array([1, 2]), np.array([1.0, 1.0])
    p = DataAutoProcessor(np.ones((2, 1)), y=y, weight=w)
    got = p.get_processed_arrays()
    assert got[0] is y and got[1] is w and got[2] is None


def test_getitem_builds_a_default_processor_over_the_rows():
    X = np.arange(6, dtype=float).reshape(3, 2)
    p = DataAutoProcessor(
        X,
        y=np.array([1.0, 2.0, 3.0]),
        ind=np.array([4, 5, 6]),
        feature_names=["a", "b"],
        is_classification=False,
    )
    one = p[1]
    assert one.X.shape == (1, 2) and one.ind is None and one.n_represents_diff == {}
    assert one.feature_names is p.feature_names
    assert one.feature_types_original is p.feature_types_original
    picked = p[np.array([2, 0])]
    np.testing.assert_array_equal(picked.X, X[[2, 0]])
    np.testing.assert_array_equal(picked.y, [3.0, 1.0])
    with pytest.raises(NotImplementedError):
        p.clone()


# Configuration view


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, ValueError, "Categorical encoding config cannot be None."),
        (
            OrderedDict(),
            TypeError,
            "Argument 'cat_encoding_config' has incorrect type "
            "(expected dict, got collections.OrderedDict)",
        ),
        ({}, ValueError, f"Value under categorical encoding method key '{KEY}' cannot be None."),
        (
            {KEY: None},
            ValueError,
            f"Value under categorical encoding method key '{KEY}' cannot be None.",
        ),
        ({KEY: ""}, ValueError, "Unsupported categorical encoding method ''"),
        ({KEY: "PCA"}, ValueError, "Unsupported categorical encoding method 'PCA'"),
    ],
)
def test_method_validation(value, error, message):
    with pytest.raises(error) as exc:
        _validated_cat_encoding_method(value)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "method, ohe, te, expected",
    [
        (CE.OHE, {"categories": [["a"]]}, {}, True),
        (CE.OHE, {"categories": []}, {"categories": [["a"]]}, False),
        (CE.TE, {}, {"categories": [["a"]]}, True),
        (CE.MIXED, {}, {"categories": [["a"]]}, True),
        (CE.MIXED, {"categories": None}, {"categories": []}, False),
        (CE.NOTHING, {"categories": [["a"]]}, {"categories": [["a"]]}, False),
    ],
)
def test_fitted_state_recognition(method, ohe, te, expected):
    cfg = config(method, ohe, te)
    result = _cat_encoding_configs_check(cfg)
    assert result[0] == method and result[4] is expected
    assert result[1] is cfg[CE.OHE] and result[2] is cfg[CE.TE] and result[3] is cfg[CE.MIXED]


def test_configuration_view_needs_every_sub_configuration():
    cfg = config(CE.NOTHING)
    del cfg[CE.TE]
    with pytest.raises(KeyError):
        _cat_encoding_configs_check(cfg)


@pytest.mark.parametrize("threshold", [2, 0.5, {"n": 2}])
def test_named_categorical_and_array_features_with_a_threshold(threshold):
    X = np.empty((6, 3), dtype=object)
    X[:, 0] = [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]
    X[:, 1] = ["a", "b", "a", "b", "a", "b"]
    for i in range(6):
        X[i, 2] = np.array([i % 2, 2])
    p = DataAutoProcessor(X=X, feature_names=["n", "c", "arr"], categorical_features=[1],
                          array_features=[2], categorical_threshold=threshold)
    assert p.feature_types[1] == CAT_T and p.feature_types[2] is np.ndarray


@pytest.mark.parametrize("calc_replacements", [True, False])
def test_finite_float_input_skips_the_masks_with_the_same_result(monkeypatch, calc_replacements):
    # Finite float rows take a road without the infinity and missing-cell masks; it must
    # leave what the masked road leaves: the same array, untouched, and the same record.
    from tamblewick.data import _autoprep_missing

    X = np.random.default_rng(0).normal(size=(50, 3))
    results = []
    for road in ("fast", "masked"):
        if road == "masked":
            monkeypatch.setattr(_autoprep_missing, "finite_float_matrix", lambda x: False)
        p = numeric_processor(X, calc_replacements=calc_replacements)
        p.handle_missing_values()
        assert p.X_processed is X
        results.append((p.missing_values_params, p.removed_features, p.removed_rows.tolist()))
    assert results[0] == results[1]
