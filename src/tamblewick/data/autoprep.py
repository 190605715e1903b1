"""Automatic preprocessing of one dataset: intake, feature types, missing values and
encoding, ahead of coreset computation, and the preparation of new rows from a saved
one-hot state.

A `DataAutoProcessor` is made for one dataset (the rows of a chunk, or the samples of a
tree node), driven once through missing-value handling and encoding, read, and dropped.
Its stages live beside it, one module each: column typing (`_autoprep_types`), missing
values (`_autoprep_missing`) and encoding (`_autoprep_encoding`).
"""

import numpy as np
import pandas as pd
from pandas.api.types import CategoricalDtype

from tamblewick import _engine
from tamblewick._argcheck import as_double, check_arg_type
from tamblewick._preprocessing_records import CATEGORICAL_INFREQUENT, CategoricalEncoding
from tamblewick.data._autoprep_calls import _bound_arguments
from tamblewick.data._autoprep_encoding import FeatureEncodingMixin
from tamblewick.data._autoprep_missing import _MISSING_VALUES_FEATURES, MissingValuesMixin
from tamblewick.data._autoprep_ohe_layout import _numeric_ohe_layout
from tamblewick.data._autoprep_types import (
    CAT_T,
    _check_data_shape,
    _detect_types_numpy,
    _find_categorical_types,
)


class DataAutoProcessor(MissingValuesMixin, FeatureEncodingMixin):
    """Prepares one dataset for coreset computation: takes in the features, types and
    names the columns, detects categorical columns, removes rows with a missing target,
    removes or fills missing feature values, and encodes categorical and array columns.

    The processor keeps the objects it is given without copying them; with a NumPy input
    the caller's array receives NaN over infinities and empty arrays in missing array
    cells.
    """

    @_bound_arguments
    def __init__(
        self,
        X,
        y=None,
        weight=None,
        ind=None,
        props=None,
        feature_names=None,
        feature_types=None,
        categorical_features=None,
        array_features=None,
        categorical_threshold=None,
        cat_encoding_config=None,
        array_encoding_config=None,
        drop_rows_below=0.0,
        drop_cols_above=1.0,
        missing_replacement=None,
        is_classification=True,
        missing_values_params=None,
        calc_replacements=False,
        lazy=False,
        class_weights=None,
    ):
        drop_rows_below = as_double(drop_rows_below)
        drop_cols_above = as_double(drop_cols_above)
        for arg_name, value, expected in (
            ("feature_names", feature_names, list),
            ("feature_types", feature_types, list),
            ("categorical_features", categorical_features, list),
            ("array_features", array_features, list),
            ("cat_encoding_config", cat_encoding_config, dict),
            ("array_encoding_config", array_encoding_config, dict),
            ("missing_replacement", missing_replacement, list),
            ("missing_values_params", missing_values_params, dict),
            ("class_weights", class_weights, dict),
        ):
            check_arg_type(arg_name, value, expected, allow_none=True)

        self.X = X
        self.y = y
        self.X_processed = X
        self.weight = weight
        self.ind = ind
        self.props = props
        self.feature_types = feature_types
        self.feature_names = feature_names
        self.feature_names_original = list(feature_names) if feature_names else None
        self.categorical_features = categorical_features
        self.array_features = [] if array_features is None else array_features
        self.categorical_threshold = categorical_threshold
        self.cat_encoding_config = {} if cat_encoding_config is None else cat_encoding_config
        self.array_encoding_config = (
            {} if array_encoding_config is None else array_encoding_config
        )
        self.cat_features_idxs_ohe = None
        self.cat_features_idxs_te = None
        self.preprocessor = None
        self.drop_rows_below = drop_rows_below
        self.drop_cols_above = drop_cols_above
        self.missing_replacement = missing_replacement
        self.removed_rows = np.array([], dtype=int)
        self.removed_features = []
        self.is_classification = is_classification
        self.has_missing_values_params = missing_values_params is not None
        self.missing_values_params = (
            {_MISSING_VALUES_FEATURES: {}} if missing_values_params is None
            else missing_values_params
        )
        self.calc_replacements = calc_replacements
        self.n_represents_diff = {} if is_classification else 0
        self.class_weights = class_weights
        # Input position of each kept column once columns are removed; None while the
        # working layout is the input layout.
        self._kept_input_positions = None

        if lazy:
            return
        self._post_init(
            X=X,
            y=y,
            weight=weight,
            ind=ind,
            props=props,
            feature_names=feature_names,
            feature_types=feature_types,
            categorical_features=categorical_features,
            categorical_threshold=categorical_threshold,
            cat_encoding_config=cat_encoding_config,
        )

    @_bound_arguments
    def _post_init(
        self,
        X,
        y=None,
        weight=None,
        ind=None,
        *,
        props=None,
        feature_names=None,
        feature_types=None,
        categorical_features=None,
        categorical_threshold=None,
        cat_encoding_config=None,
    ):
        check_arg_type("feature_names", feature_names, list, allow_none=True)
        check_arg_type("feature_types", feature_types, list, allow_none=True)
        check_arg_type("categorical_features", categorical_features, list, allow_none=True)

        # The stored configuration decides here; one passed to this call applies only
        # from the end of set-up.
        config = self.cat_encoding_config
        nothing = CategoricalEncoding.NOTHING
        if config and config[CategoricalEncoding.ENCODING_METHOD_KEY] == nothing:
            categorical = list(range(X.shape[1]))
        else:
            categorical = categorical_features

        intake_types = feature_types
        if feature_names and categorical and feature_types is None:
            # Array columns keep their own type: their cells cannot be counted as values.
            arrays = self.array_features or []
            intake_types = [
                CAT_T if i in categorical else np.ndarray if i in arrays else float
                for i in range(len(feature_names))
            ]

        self.X, self.feature_names, self.feature_types = self._init_data(
            X, feature_names=feature_names, feature_types=intake_types
        )
        self.X_processed = self.X
        self.feature_types_original = list(self.feature_types)
        self.feature_types = _find_categorical_types(
            self.X,
            feature_names=self.feature_names,
            feature_types=self.feature_types,
            categorical_features=categorical,
            categorical_threshold=categorical_threshold,
        )
        self.categorical_features = categorical
        self.categorical_threshold = categorical_threshold
        self.n_samples, self.n_features = _check_data_shape(self.X)
        self.y = self._init_labels(y)
        self.weight = self._init_weight(weight)
        if ind is not None:
            self.ind = ind
        if props is not None:
            self.props = props
        if cat_encoding_config is not None:
            self.cat_encoding_config = cat_encoding_config
        return self

    @staticmethod
    @_bound_arguments
    def _init_data(X, feature_names, feature_types):
        """The intake matrix with one name and one type per column."""
        check_arg_type("feature_names", feature_names, list, allow_none=True)
        check_arg_type("feature_types", feature_types, list, allow_none=True)
        if isinstance(X, np.ndarray):
            n_samples, n_features = X.shape
            if feature_names is None:
                feature_names = list(range(n_features))
            if feature_types is None:
                feature_types = _detect_types_numpy(X)
            return X, feature_names, feature_types
        if isinstance(X, pd.DataFrame):
            if feature_names is None:
                feature_names = list(X.columns)
            if feature_types is None:
                feature_types = list(X.dtypes)
            return X.values, feature_names, feature_types
        raise TypeError(f"X must be a numpy array or a pandas DataFrame, got {type(X).__name__}")

    @_bound_arguments
    def _init_labels(self, y=None):
        return y if y is not None else self.y

    @_bound_arguments
    def _init_weight(self, weight=None):
        return weight if weight is not None else self.weight

    @_bound_arguments
    def clone(self):
        raise NotImplementedError

    @_bound_arguments
    def __getitem__(self, index):
        """A new processor over the rows that `index` selects, with this processor's
        names, types and categorical settings and every other setting at its default."""
        processor = DataAutoProcessor(
            X=np.atleast_2d(self.X[index]),
            y=None if self.y is None else self.y[index],
            weight=None if self.weight is None else self.weight[index],
            props=None if self.props is None else self.props[index],
            feature_names=self.feature_names,
            feature_types=self.feature_types,
            categorical_features=self.categorical_features,
            array_features=self.array_features,
            categorical_threshold=self.categorical_threshold,
        )
        processor.feature_types_original = self.feature_types_original
        return processor

    @_bound_arguments
    def handle_missing_and_feature_encoding(self, sparse_threshold=0.01):
        """The encoded feature matrix, after missing values are handled."""
        if self.X.size == 0:
            return self.X
        self.handle_missing_values()
        return self.handle_feature_encoding(sparse_threshold)


@_bound_arguments
def preprocess_data_ohe(
    X,
    *,
    ohe_used_categories,
    te_used_categories,
    missing_values,
    removed_columns,
    categories_as_str=True,
    columns_given_as_index=False,
    copy=False,
):
    """New rows prepared from a saved one-hot state: removed columns dropped, missing
    cells filled, and every one-hot column expanded into one indicator per used
    category (a value outside them counts as `CATEGORICAL_INFREQUENT`). Target-encoded
    columns pass through with their raw values."""
    check_arg_type("ohe_used_categories", ohe_used_categories, dict)
    check_arg_type("te_used_categories", te_used_categories, dict)
    check_arg_type("missing_values", missing_values, dict)
    check_arg_type("removed_columns", removed_columns, list)
    if copy:
        X = X.copy()
    if isinstance(X, np.ndarray):
        X = pd.DataFrame(X)
    if columns_given_as_index:
        labels = X.columns
        ohe_used_categories = {labels[k]: v for k, v in ohe_used_categories.items()}
        te_used_categories = {labels[k]: v for k, v in te_used_categories.items()}
        missing_values = {labels[k]: v for k, v in missing_values.items()}
        removed_columns = [labels[k] for k in removed_columns]
    # In place, so that a caller's frame changes as it does for the steps below.
    for col in removed_columns:
        del X[col]
    X.fillna(value=missing_values, inplace=True)
    cat_cols = [col for col in ohe_used_categories if col not in removed_columns]
    used_cols = [col for col in X.columns if col not in removed_columns]
    for col in cat_cols:
        categories = ohe_used_categories[col]
        if categories_as_str:
            X[col] = _as_text(X[col])
        else:
            X[col] = X[col].astype(object).fillna(value="nan")
        X[col] = X[col].where(X[col].isin(categories), CATEGORICAL_INFREQUENT)
        # A value outside the categories (the marker, when they do not hold it) becomes
        # a missing cell, which has no indicator.
        X[col] = X[col].where(X[col].isin(categories)).astype(
            CategoricalDtype(categories=categories)
        )
    column_order = [
        f"{col}_{category}" for col in cat_cols for category in ohe_used_categories[col]
    ]
    column_order += [col for col in used_cols if col not in ohe_used_categories]
    X_prep = pd.get_dummies(data=X, columns=cat_cols)
    return X_prep[column_order]


def preprocess_data_ohe_matrix(X, *, ohe_used_categories, te_used_categories, missing_values,
                               removed_columns, dtype) -> np.ndarray:
    """The rows of `preprocess_data_ohe` (categories given as they are stored, not as
    text) as a matrix of `dtype`: the same columns in the same order and the same values.
    Numeric rows whose categories are numbers are encoded in the engine, in one pass and
    without a frame; anything else takes the frame path."""
    layout = _numeric_ohe_layout(X, ohe_used_categories, missing_values, removed_columns,
                                 dtype)
    if layout is None:
        encoded = preprocess_data_ohe(
            X, ohe_used_categories=ohe_used_categories, te_used_categories=te_used_categories,
            missing_values=missing_values, removed_columns=removed_columns,
            categories_as_str=False, copy=False)
        return encoded.astype(dtype).to_numpy()
    check_arg_type("te_used_categories", te_used_categories, dict)
    X, sources, categories, fills, out_dtype = layout
    out = np.empty((X.shape[0], len(sources)), dtype=out_dtype)
    _engine.encoding.one_hot_layout(X, sources, categories, fills, out)
    return out


def _as_text(column: pd.Series) -> pd.Series:
    """Every cell as the interpreter's text of it, a missing cell included ("nan",
    "None"), in an object column; pandas' own string conversion keeps missing cells
    missing, so that they would never match a saved "nan" category."""
    text = np.asarray(column.to_numpy(), dtype=object).astype(str).astype(object)
    return pd.Series(text, index=column.index, name=column.name)
