import numpy as np
import pandas as pd
import pytest

from tamblewick.data import _autoprep_encoding
from tamblewick.data._autoprep_encoding import _categorical_features_encoding_split
from tamblewick.data._autoprep_ohe_layout import _numeric_ohe_layout
from tamblewick.data.autoprep import (
    DataAutoProcessor,
    preprocess_data_ohe,
    preprocess_data_ohe_matrix,
)
from tamblewick.services.common import CATEGORICAL_INFREQUENT as INFREQUENT
from tamblewick.services.common import CategoricalEncoding as CE

KEY = CE.ENCODING_METHOD_KEY


def config(method, ohe=None, te=None, num_cats=3, vol_pct=0.8):
    return {
        KEY: method,
        CE.OHE: {"handle_unknown": "infrequent_if_exist", **(ohe or {})},
        CE.TE: {"cv": None, **(te or {})},
        CE.MIXED: {"favor_ohe_num_cats_thresh": num_cats, "favor_ohe_vol_pct_thresh": vol_pct},
    }


def column_of_counts(counts, n_rows=None):
    """One column holding value k counts[k] times, padded with unique values."""
    values = np.repeat(np.arange(len(counts), dtype=float), counts)
    if n_rows is not None:
        values = np.concatenate([values, 1000.0 + np.arange(n_rows - len(values))])
    return values.reshape(-1, 1)


def coded_processor(method=CE.MIXED, n=60, seed=0, **kwargs):
    """Numeric-coded categorical columns (as the data manager hands them over): colour
    with three codes, city with twelve, then an array column and a numeric one."""
    rng = np.random.default_rng(seed)
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = rng.choice([1.0, 2.0, 3.0], n)
    X[:, 1] = rng.choice(np.arange(1.0, 13.0), n)
    X[:, 2] = [np.array(rng.integers(0, 3, size=2), dtype=np.int64) for _ in range(n)]
    X[:, 3] = rng.normal(size=n)
    kwargs.setdefault("y", rng.integers(0, 2, n))
    kwargs.setdefault("cat_encoding_config", config(method))
    return DataAutoProcessor(
        X,
        feature_names=["color", "city", "tags", "x"],
        categorical_features=[0, 1],
        array_features=[2],
        missing_replacement=[None] * 4,
        **kwargs,
    )


# The mixed split


@pytest.mark.parametrize(
    "counts, n_rows, num_cats, vol_pct, to_ohe",
    [
        ([50, 20, 10, 10, 10], None, 3, 0.8, True),  # 80 reached at the third value
        ([40, 20, 15, 15, 10], None, 3, 0.8, False),  # 75 within three values
        ([28], 100, 1, 0.29, True),  # 100 * 0.29 gives 28, not 29
        ([79], 99, 1, 0.8, True),  # 99 * 0.8 gives 79
        ([78], 99, 1, 0.8, False),
        ([90, 10], None, 0, 0.1, False),  # no value may be counted
        ([1, 1, 1], None, 1, 0, True),  # a share of 0 takes any column with a value
        ([], None, 3, 0.0, False),  # no rows
    ],
)
def test_mixed_split(counts, n_rows, num_cats, vol_pct, to_ohe):
    data = column_of_counts(counts, n_rows)
    ohe, te, unique_counts = _categorical_features_encoding_split(
        CE.MIXED, [0], num_cats, vol_pct, data, True
    )
    assert (ohe, te) == (([0], []) if to_ohe else ([], [0]))
    assert unique_counts == ([len(np.unique(data))] if to_ohe else [])


def test_a_missing_value_counts_as_a_category_in_the_split():
    data = np.array([[1.0], [np.nan], [np.nan], [1.0]])
    assert _categorical_features_encoding_split(CE.MIXED, [0], 1, 0.75, data, True) == (
        [], [0], [])
    assert _categorical_features_encoding_split(CE.MIXED, [0], 2, 0.75, data, True) == (
        [0], [], [2])


def test_single_method_splits_copy_the_list_and_nothing_gives_none():
    idxs = [2, 0]
    ohe, te, counts = _categorical_features_encoding_split(
        CE.OHE, idxs, 3, 0.8, np.array([[1, 0, 5], [1, 0, 6]]), return_unique_ohe_counts=True)
    assert ohe == idxs and ohe is not idxs and te == [] and counts == [2, 1]
    te_only = _categorical_features_encoding_split(CE.TE, idxs, 3, 0.8, None)
    assert te_only == ([], [2, 0]) and te_only[1] is not idxs
    assert _categorical_features_encoding_split(CE.NOTHING, idxs, 3, 0.8, None) == ([], [])


@pytest.mark.parametrize(
    "method, num_cats, name",
    [(CE.MIXED, True, "int"), (CE.MIXED, np.int64(3), "int"), (b"MIXED", 3, "str")],
)
def test_split_type_tests(method, num_cats, name):
    with pytest.raises(TypeError, match=rf"has incorrect type \(expected {name}, got"):
        _categorical_features_encoding_split(method, [0], num_cats, 1, np.zeros((2, 1)))


# The feature encoding


class RecordingTransformer:
    """Stands in for the column transformer: records what it is built and fitted with."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        RecordingTransformer.built.append(self)

    def fit_transform(self, X, y=None, sample_weight=None):
        self.X, self.y, self.sample_weight = X, y, sample_weight
        return X


@pytest.fixture
def recording(monkeypatch):
    RecordingTransformer.built = []
    monkeypatch.setattr(_autoprep_encoding, "WeightedColumnTransformer", RecordingTransformer)
    return RecordingTransformer.built


def test_nothing_returns_the_very_matrix_even_with_weights():
    p = coded_processor(CE.NOTHING, weight=np.ones(60))
    p.handle_missing_values()
    assert p.handle_feature_encoding() is p.X_processed
    assert (p.preprocessor, p.cat_features_idxs_ohe, p.cat_features_idxs_te) == (None,) * 3


@pytest.mark.parametrize(
    "n_rows, y, expected_cv",
    [
        (1000, [0] * 700 + [1] * 300, 5),
        (1000, [0] * 997 + [1] * 3, 3),
        (1000, [0] * 999 + [1] * 1, 2),
        (4, None, 4),
        (1, None, 2),
    ],
)
def test_target_encoder_fold_count(recording, n_rows, y, expected_cv):
    X = np.arange(n_rows, dtype=float).reshape(-1, 1) % 7
    p = DataAutoProcessor(
        X, y=None if y is None else np.array(y), categorical_features=[0],
        missing_replacement=[None], cat_encoding_config=config(CE.TE, te={"cv": 5}),
    )
    p.handle_missing_and_feature_encoding()
    (name, encoder, columns), = recording[0].kwargs["transformers"]
    assert (name, columns, encoder.cv) == ("cat_te", [0], expected_cv)


@pytest.mark.parametrize(
    "predict_context, replay, expected",
    [
        (False, False, ["cat_ohe", "cat_te", "array_enc"]),
        (True, False, ["cat_te", "array_enc"]),
        (False, True, None),
    ],
)
def test_apply_sample_weight_lists(recording, predict_context, replay, expected):
    cfg = config(CE.MIXED, num_cats=3, vol_pct=0.8)
    if replay:
        cfg[CE.OHE].update(categories=[np.array([1.0, 2.0, 3.0])], cat_features_idxs=[0])
        cfg[CE.TE].update(categories=[np.arange(1.0, 13.0)], cat_features_idxs=[1],
                          target_type="binary", classes=np.array([0, 1]), target_mean=0.5,
                          encodings=[np.full(12, 0.5)])
    p = coded_processor(cat_encoding_config=cfg, weight=None if replay else np.ones(60))
    p.handle_missing_values()
    p.handle_feature_encoding(0.3, predict_context)
    kwargs = recording[0].kwargs
    assert kwargs["apply_sample_weight"] == expected
    assert [t[0] for t in kwargs["transformers"]] == (
        ["cat_te", "array_enc"] if predict_context else ["cat_ohe", "cat_te", "array_enc"])
    assert kwargs["remainder"] == "passthrough" and kwargs["sparse_threshold"] == 0.3
    assert p.cat_features_idxs_ohe == [0] and p.cat_features_idxs_te == [1]


def test_fitting_weights_lose_the_dropped_rows_and_carry_class_factors(recording):
    X = np.array([[1.0, 0.5], [2.0, np.nan], [1.0, 1.5], [3.0, 2.5], [2.0, np.nan]])
    y = np.array([0, 1, 1, 0, 0])
    p = DataAutoProcessor(
        X, y=y, categorical_features=[0], missing_replacement=[None, None],
        drop_rows_below=1.0, class_weights={0: 4.0}, cat_encoding_config=config(CE.OHE),
    )
    p.handle_missing_and_feature_encoding()
    fit = recording[0]
    np.testing.assert_array_equal(p.removed_rows, [1, 4])
    np.testing.assert_array_equal(fit.y, [0, 1, 0])
    np.testing.assert_array_equal(fit.sample_weight, [4.0, 1.0, 4.0])
    assert fit.X is p.X_processed and fit.X.shape[0] == 3


def test_array_config_may_not_name_the_array_columns():
    p = coded_processor(array_encoding_config={"array_columns": ["tags"]})
    p.handle_missing_values()
    with pytest.raises(TypeError, match="array_columns"):
        p.handle_feature_encoding()
    assert p.preprocessor is None


def test_everything_to_target_encoding_leaves_no_one_hot_encoder():
    p = coded_processor(CE.MIXED, cat_encoding_config=config(CE.MIXED, num_cats=0))
    out = p.handle_missing_and_feature_encoding()
    assert p.cat_features_idxs_ohe == [] and p._transformer_ohe() is None
    assert p._transformer_te() is p.preprocessor.named_transformers_.cat_te
    # two target-encoded columns, three array labels, one numeric column
    assert out.shape == (60, 6)


def test_a_mixed_frame_is_encoded_with_every_array_aligned_to_its_rows():
    rng = np.random.default_rng(4)
    n = 80
    df = pd.DataFrame({
        "color": rng.choice([1.0, 2.0, 3.0], n),
        "city": rng.choice(np.arange(1.0, 21.0), n),
        "tags": [np.array(rng.integers(0, 4, size=2), dtype=np.int64) for _ in range(n)],
        "x": np.arange(n, dtype=float),
    })
    df.loc[[3, 10], "x"] = np.nan
    df.loc[17, "color"] = np.nan
    y = rng.integers(0, 2, n).astype(float)
    y[5] = np.nan  # leaves at once, not through removed_rows
    ind = np.arange(n) + 1000
    p = DataAutoProcessor(
        df, y=y, ind=ind, categorical_features=[0, 1], array_features=[2],
        missing_replacement=[None] * 4, drop_rows_below=0.5, class_weights={0: 2.0, 1: 0.5},
        cat_encoding_config=config(CE.MIXED),
    )
    encoded = p.handle_missing_and_feature_encoding()
    y_out, w_out, ind_out = p.get_processed_arrays()
    kept = np.setdiff1d(np.arange(n), [3, 5, 10, 17])
    assert w_out is None
    np.testing.assert_array_equal(ind_out, ind[kept])
    np.testing.assert_array_equal(y_out, y[kept])
    assert encoded.shape[0] == len(kept) == len(y_out)
    np.testing.assert_array_equal(encoded[:, -1], df["x"].to_numpy()[kept])
    names = p.get_generated_feature_names(-1, {"0": {"red": 1, "green": 2, "blue": 3}})
    assert names[:3] == ["color_red", "color_green", "color_blue"]
    assert names[3:] == ["city", "tags_0", "tags_1", "tags_2", "tags_3", "x"]
    assert len(names) == encoded.shape[1]


# Generated names


def test_names_come_in_block_order_with_categories_in_place_of_codes():
    p = coded_processor(
        CE.MIXED, cat_encoding_config=config(CE.MIXED, ohe={"min_frequency": 0.3}))
    p.X[:, 0] = 2.0  # code 2 frequent, codes 1 and 3 rare
    p.X[:5, 0] = 1.0
    p.X[5:10, 0] = 3.0
    p.handle_missing_and_feature_encoding()
    names = p.get_generated_feature_names(-1, {"0": {"red": 2, "blue": 7}})
    assert names == ["color_red", "color_infrequent", "city", "tags_0", "tags_1", "tags_2", "x"]


@pytest.mark.parametrize(
    "names_out, mapping, expected",
    [
        # code 0 is a missing value whatever the mapping says; an unknown code is "nan"
        (["f_0.0", "f_1.0", "f_3.0", "f_9.0"], {"z": 0, "a": 1},
         ["f_nan", "f_a", "f_nan", "f_nan"]),
        # a feature whose name holds the code's text keeps its name
        (["v1.0_1.0", "v1.0_2.0"], {"x": 1, "y": 2}, ["v1.0_x", "v1.0_y"]),
        (["f_1.0", "f_infrequent_sklearn"], {"a": 1}, ["f_a", "f_infrequent"]),
    ],
)
def test_one_hot_names(names_out, mapping, expected):
    feature = expected[0].rsplit("_", 1)[0]
    p = DataAutoProcessor(np.zeros((2, 1)), feature_names=[feature], categorical_features=[0],
                          cat_encoding_config=config(CE.OHE))

    class Names:
        def get_feature_names_out(self, input_features):
            assert input_features == [feature]
            return np.array(names_out, dtype=object)

    p.cat_features_idxs_ohe = [0]
    p._transformer_ohe = lambda: Names()
    assert p.get_generated_feature_names(-1, {"0": mapping}) == expected


def test_names_of_a_replayed_state_name_the_non_existing_category_infrequent():
    cfg = config(CE.OHE, ohe={"categories": [np.array([-1.0, 1.0, 2.0])],
                              "cat_features_idxs": [0]}, te={"cat_features_idxs": []})
    X = np.array([[1.0, 5.0], [2.0, 6.0], [7.0, 7.0]])
    p = DataAutoProcessor(X, feature_names=["c", "v"], categorical_features=[0],
                          missing_replacement=[None, None], cat_encoding_config=cfg)
    p.handle_missing_and_feature_encoding()
    assert p.get_generated_feature_names(-1, {"0": {"u": 1, "w": 2}}) == [
        "c_infrequent", "c_u", "c_w", "v"]


def test_numpy_input_without_names_uses_the_positions():
    X = np.array([[5.0, 1.0], [6.0, 2.0], [7.0, 1.0]])
    p = DataAutoProcessor(X, categorical_features=[1], missing_replacement=[None, None],
                          cat_encoding_config=config(CE.OHE))
    p.handle_missing_and_feature_encoding()
    assert p.get_generated_feature_names(-1, {"1": {"a": 1, "b": 2}}) == ["1_a", "1_b", "0"]


def test_multiclass_target_encoding_has_no_names():
    p = coded_processor(CE.TE, y=np.arange(60) % 3)
    p.handle_missing_and_feature_encoding()
    with pytest.raises(NotImplementedError,
                       match="^Unsupported Target Encoding for non-binary classification$"):
        p.get_generated_feature_names(-1, {})


# The exported state


def test_export_of_a_mixed_fit():
    p = coded_processor(CE.MIXED, cat_encoding_config=config(
        CE.MIXED, ohe={"min_frequency": 0.2}))
    weights = np.where(p.X[:, 0] == 1.0, 10.0, np.where(p.X[:, 0] == 3.0, 10.0, 0.1))
    p.X[:4, 0] = 4.0
    p.weight = weights
    p.handle_missing_and_feature_encoding()
    params = p.get_auto_preprocessing_params_values()
    ohe, te = p._transformer_ohe(), p._transformer_te()
    assert list(ohe.infrequent_categories_[0]) == [2.0, 4.0]
    (used,) = params.ohe_used_categories
    assert used.dtype == object and list(used) == [1.0, 3.0, INFREQUENT]
    assert params.ohe_cat_features_idxs == [0] and params.te_cat_features_idxs == [1]
    assert params.ohe_cat_features_idxs is not p.cat_features_idxs_ohe
    assert params.te_encodings is te.encodings_ and params.te_target_type == "binary"
    assert params.te_used_categories is te.categories_ and params.te_classes is te.classes_
    assert params.ae_feature_classes is p._transformer_array().feature_classes_
    assert params.missing_values_params is p.missing_values_params


def test_export_of_a_replayed_state_takes_the_configured_values():
    te_state = dict(categories=[np.arange(1.0, 13.0)], target_type="binary",
                    classes=np.array([0, 1]), target_mean=0.5, encodings=[np.full(12, 0.5)])
    cfg = config(CE.MIXED, ohe={"categories": [np.array([1.0, 2.0, 3.0])],
                                "cat_features_idxs": [0]},
                 te={**te_state, "cat_features_idxs": [1]})
    p = coded_processor(cat_encoding_config=cfg)
    p.handle_missing_and_feature_encoding()
    params = p.get_auto_preprocessing_params_values()
    assert params.ohe_used_categories == cfg[CE.OHE]["categories"]
    assert params.ohe_used_categories is not cfg[CE.OHE]["categories"]
    assert params.te_encodings is te_state["encodings"]
    assert params.te_target_mean == 0.5


@pytest.mark.parametrize("method", [CE.OHE, CE.TE, CE.NOTHING])
def test_export_sets_only_the_fields_of_what_was_fitted(method):
    p = coded_processor(method)
    p.handle_missing_and_feature_encoding()
    params = p.get_auto_preprocessing_params_values()
    assert (params.ohe_used_categories is not None) == (method == CE.OHE)
    assert (params.te_encodings is not None) == (method == CE.TE)
    # NOTHING fits no array encoder: its label lists stay unset
    assert (params.ae_feature_classes is None) == (method == CE.NOTHING)


# One-hot preprocessing of new rows

BASE = dict(te_used_categories={}, missing_values={}, removed_columns=[])


def test_new_rows_get_the_saved_indicator_columns():
    X = np.array([[0.5, "a", 7], [1.5, "b", 8], [2.5, "z", 9]], dtype=object)
    out = preprocess_data_ohe(X, ohe_used_categories={1: ["a", "b"]}, **BASE)
    assert list(out.columns) == ["1_a", "1_b", 0, 2]
    np.testing.assert_array_equal(out[["1_a", "1_b"]].to_numpy(), [[1, 0], [0, 1], [0, 0]])

    frame = pd.DataFrame({"c": ["a", "q", "b"], "t": ["u", np.nan, "v"], "n": [1.0, np.nan, 3.0]})
    out = preprocess_data_ohe(
        frame, ohe_used_categories={"c": ["a", "never", INFREQUENT]},
        te_used_categories={"t": ["u", "v"]}, missing_values={"n": 0.0, "t": "u"},
        removed_columns=[], copy=True,
    )
    assert list(out.columns) == ["c_a", "c_never", f"c_{INFREQUENT}", "t", "n"]
    np.testing.assert_array_equal(
        out[["c_a", "c_never", f"c_{INFREQUENT}"]].to_numpy(), [[1, 0, 0], [0, 0, 1], [0, 0, 1]])
    assert out["t"].tolist() == ["u", "u", "v"] and out["n"].tolist() == [1.0, 0.0, 3.0]
    assert frame["n"].isna().sum() == 1  # copy: the caller's frame is untouched


def test_text_conversion_and_missing_cells():
    frame = pd.DataFrame({"c": [1.0, np.nan, 2.0]})
    as_text = preprocess_data_ohe(frame.copy(), ohe_used_categories={"c": ["1.0", "nan"]},
                                  **BASE)
    np.testing.assert_array_equal(as_text.to_numpy(), [[1, 0], [0, 1], [0, 0]])
    raw = preprocess_data_ohe(frame.copy(), ohe_used_categories={"c": [1.0, "nan"]},
                              categories_as_str=False, **BASE)
    np.testing.assert_array_equal(raw.to_numpy(), [[1, 0], [0, 1], [0, 0]])
    # numeric categories never match the text of the cells
    numeric = preprocess_data_ohe(frame.copy(), ohe_used_categories={"c": [1.0, 2.0]}, **BASE)
    assert not numeric.to_numpy().any()


def test_removed_columns_and_positions():
    frame = pd.DataFrame({"p": [1.0, 2.0], "q": ["a", "b"], "r": [np.nan, 4.0]})
    out = preprocess_data_ohe(
        frame, ohe_used_categories={1: ["a"]}, te_used_categories={},
        missing_values={1: "a", 2: 0.0}, removed_columns=[1], columns_given_as_index=True,
    )
    assert list(out.columns) == ["p", "r"] and out["r"].tolist() == [0.0, 4.0]
    assert list(frame.columns) == ["p", "r"]  # without copy the caller's frame changes


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), dict(BASE, ohe_used_categories={}), r"takes exactly 1 positional argument \(0 given"),
        ((1, 2), dict(BASE, ohe_used_categories={}),
         r"^preprocess_data_ohe\(\) takes exactly 1 positional argument \(2 given\)$"),
        ((1,), BASE, "^preprocess_data_ohe\\(\\) needs keyword-only argument ohe_used_categories$"),
        ((1,), dict(BASE, ohe_used_categories=None),
         r"^Argument 'ohe_used_categories' has incorrect type \(expected dict, got NoneType\)$"),
        ((1,), dict(BASE, ohe_used_categories={}, removed_columns=()),
         r"^Argument 'removed_columns' has incorrect type \(expected list, got tuple\)$"),
    ],
)
def test_preprocess_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        preprocess_data_ohe(*args, **kwargs)


def _frame_path(X, dtype, **state):
    return preprocess_data_ohe(X.copy(), categories_as_str=False, **state).astype(
        dtype).to_numpy()


def _random_state(rng, n_cols, x_dtype):
    """A saved one-hot state over `n_cols` columns whose values the engine takes: numeric
    categories (all integers or all floats per column), fills (NaN among them) and
    removed columns."""
    cols = [int(c) for c in rng.permutation(n_cols)]
    ohe = {}
    for col in cols[:int(rng.integers(0, n_cols + 1))]:
        used = [float(v) for v in rng.permutation([0, 1, 2, 3, 0.5, -1, 7])[:rng.integers(0, 5)]]
        ohe[col] = [int(v) for v in used] if all(v.is_integer() for v in used) else used
    fills = {col: [0.0, 2, 3.5, np.nan, 1][int(rng.integers(0, 5))] for col in cols
             if rng.uniform() < 0.5}
    removed = [col for col in cols if rng.uniform() < 0.2]
    return dict(ohe_used_categories=ohe, te_used_categories={}, missing_values=fills,
                removed_columns=removed)


def test_engine_one_hot_matrix_equals_the_frame_path():
    rng = np.random.default_rng(1)
    compared = 0
    for trial in range(120):
        x_dtype, dtype = [(np.float32, "float32"), (np.float64, "float32"),
                          (np.float32, "float64"), (np.float64, "float64")][trial % 4]
        n_cols = int(rng.integers(2, 7))
        X = rng.integers(-1, 5, size=(int(rng.integers(0, 40)), n_cols)).astype(x_dtype)
        X[rng.uniform(size=X.shape) < 0.2] = np.nan
        X[rng.uniform(size=X.shape) < 0.1] += 0.5
        state = _random_state(rng, n_cols, x_dtype)
        if len(state["removed_columns"]) == n_cols:
            continue  # the frame path has nothing to join
        assert _numeric_ohe_layout(X, state["ohe_used_categories"],
                                   state["missing_values"], state["removed_columns"],
                                   dtype) is not None
        engine = preprocess_data_ohe_matrix(X.copy(), dtype=dtype, **state)
        frame = _frame_path(X, dtype, **state)
        # (an empty frame's matrix is float64 whatever was asked)
        assert engine.dtype == np.dtype(dtype) and engine.flags.c_contiguous
        assert engine.dtype == frame.dtype or frame.shape[1] == 0
        np.testing.assert_array_equal(engine, frame)
        compared += 1
    assert compared > 100


@pytest.mark.parametrize("X, ohe, fills", [
    (np.array([[1.0, "a"]], dtype=object), {1: ["a"]}, {}),  # not numbers
    (np.zeros((2, 2)), {0: ["1.0", 1]}, {}),  # a text category
    (np.zeros((2, 2)), {0: [True, 0]}, {}),  # a bool is no category number here
    (np.zeros((2, 2)), {0: [np.nan, 1]}, {}),
    (np.zeros((2, 2)), {0: [2 ** 60 + 1]}, {}),  # beyond a double's precision
    (np.zeros((2, 2), dtype=np.float32), {}, {1: 0.1}),  # a fill float32 does not hold
    (np.zeros((2, 2)), {}, {1: "x"}),
    (pd.DataFrame(np.zeros((2, 2))), {0: [0, 1]}, {}),
])
def test_rows_the_engine_cannot_take_get_the_frame_path(X, ohe, fills):
    state = dict(ohe_used_categories=ohe, te_used_categories={}, missing_values=fills,
                 removed_columns=[])
    assert _numeric_ohe_layout(X, ohe, fills, [], "float32") is None
    try:
        expected = _frame_path(X, "float32", **state)
    except Exception as error:  # the same failure is expected
        with pytest.raises(type(error)):
            preprocess_data_ohe_matrix(X, dtype="float32", **state)
    else:
        np.testing.assert_array_equal(preprocess_data_ohe_matrix(X, dtype="float32", **state),
                                      expected)


def test_duplicate_categories_and_bad_state_fail_as_the_frame_path_does():
    X = np.zeros((2, 2))
    with pytest.raises(ValueError, match="unique"):
        preprocess_data_ohe_matrix(X, ohe_used_categories={0: [1, 1.0]}, te_used_categories={},
                                   missing_values={}, removed_columns=[], dtype="float32")
    with pytest.raises(TypeError, match="Argument 'te_used_categories'"):
        preprocess_data_ohe_matrix(X, ohe_used_categories={}, te_used_categories=None,
                                   missing_values={}, removed_columns=[], dtype="float32")
    with pytest.raises(KeyError):  # a column the rows do not have
        preprocess_data_ohe_matrix(X, ohe_used_categories={5: [0]}, te_used_categories={},
                                   missing_values={}, removed_columns=[], dtype="float32")
