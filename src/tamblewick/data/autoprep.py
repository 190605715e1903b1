"""Automatic preprocessing of one dataset: intake, feature types, missing values and
encoding, ahead of coreset computation.

A `DataAutoProcessor` is made for one dataset (the rows of a chunk, or the samples of a
tree node), driven once through missing-value handling and encoding, read, and dropped.
"""

import functools
import inspect
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd
from pandas.api.types import CategoricalDtype
from sklearn.utils.extmath import weighted_mode

from tamblewick import _engine
from tamblewick._argcheck import as_double, check_arg_type
from tamblewick.core.arraykit import unique
from tamblewick.core.coreset.common import is_int, is_percent
from tamblewick.core.sklearn_extra._target_encoder import TargetEncoder  # noqa: F401
from tamblewick.core.sklearn_extra.column_transformer import (  # noqa: F401
    WeightedColumnTransformer,
)
from tamblewick.core.sklearn_extra.multilabel_encoding import WeightedArrayEncoder  # noqa: F401
from tamblewick.core.sklearn_extra.preprocessing import WeightedOHE  # noqa: F401
from tamblewick.data.helpers import _get_inf_nan_indexes, get_feature_slice  # noqa: F401
from tamblewick.services.common import (  # noqa: F401
    CATEGORICAL_INFREQUENT,
    CategoricalEncoding,
    PreprocessingParams,
)
from tamblewick.utils import user_warning

CAT_T = "c"

_TAKE_MOST_COMMON = "take_most_common"
_MISSING_VALUES_FEATURES = "features"
_MISSING_VALUES_REMOVED = "removed_features"

_POSITIONAL_KINDS = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)


def _bound_arguments(func: Callable) -> Callable:
    """Checks a call's arguments against `func`'s signature before calling it, with the
    package's own messages for a wrong set of arguments.

    Every callable of this module reports a wrong argument count in one form, whatever the
    interpreter's wording, so that callers and tests can rely on the text.
    """
    params = list(inspect.signature(func).parameters.values())
    positional = [p.name for p in params if p.kind in _POSITIONAL_KINDS]
    n_required = sum(1 for p in params if p.kind in _POSITIONAL_KINDS and p.default is p.empty)
    keyword_only = [p.name for p in params if p.kind == inspect.Parameter.KEYWORD_ONLY]
    keyword_only_required = [
        p.name for p in params
        if p.kind == inspect.Parameter.KEYWORD_ONLY and p.default is p.empty
    ]
    position_of = {name: i for i, name in enumerate(positional)}
    known = set(positional) | set(keyword_only)
    n_max = len(positional)
    exact = n_required == n_max
    name = func.__name__

    def count_error(n_given: int) -> TypeError:
        bound = n_required if n_given < n_required else n_max
        if exact:
            qualifier = "exactly"
        else:
            qualifier = "at least" if n_given < n_required else "at most"
        plural = "" if bound == 1 else "s"
        return TypeError(
            f"{name}() takes {qualifier} {bound} positional argument{plural} ({n_given} given)"
        )

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        n_given = len(args)
        if n_given > n_max:
            raise count_error(n_given)
        for key in kwargs:
            if key not in known:
                raise TypeError(f"{name}() got an unexpected keyword argument '{key}'")
            if position_of.get(key, n_max) < n_given:
                raise TypeError(f"{name}() got multiple values for keyword argument '{key}'")
        for i in range(n_given, n_required):
            if positional[i] not in kwargs:
                raise count_error(n_given)
        for key in keyword_only_required:
            if key not in kwargs:
                raise TypeError(f"{name}() needs keyword-only argument {key}")
        return func(*args, **kwargs)

    return wrapper


def _is_none(cells: np.ndarray) -> np.ndarray:
    """Boolean mask of the cells that are None (an identity test, so that cells holding
    arrays are never compared)."""
    return _IS_NONE(cells).astype(bool)


_IS_NONE = np.frompyfunc(lambda cell: cell is None, 1, 1)


def _is_take_most_common(entry: Any) -> bool:
    return isinstance(entry, str) and entry == _TAKE_MOST_COMMON


def _class_tally(values: np.ndarray) -> dict:
    """Rows per class, by hashing rather than sorting, so that None and text can meet in
    one target; None and NaN count as one class each. Keys ascend where they can be
    ordered."""
    values = np.asarray(values)
    if values.dtype == object:
        none_key = object()
        keyed = values.copy()
        keyed[_is_none(values)] = none_key
        counts = pd.Series(keyed, dtype=object).value_counts(dropna=False, sort=False)
        keys = [None if k is none_key else k for k in counts.index]
        tally = dict(zip(keys, counts.to_numpy()))
        try:
            order = sorted(tally)
        except TypeError:
            # Mixed kinds: ascending within each kind, kinds apart.
            order = sorted(tally, key=lambda k: (type(k).__name__, k if k is not None else 0))
        return {k: tally[k] for k in order}
    if values.dtype.kind == "f":
        # Every NaN is one class, placed last as sorting places it.
        nan = np.isnan(values)
        keys, counts = np.unique(values[~nan], return_counts=True)
        tally = dict(zip(keys, counts))
        if nan.any():
            tally[values.dtype.type(np.nan)] = np.int64(nan.sum())
        return tally
    keys, counts = np.unique(values, return_counts=True)
    return dict(zip(keys, counts))


class DataAutoProcessor:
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
    def handle_missing_values(self):
        """Removes rows without a target first, so that every feature statistic and every
        recorded row position refers to the rows that have one."""
        if self._is_y_provided():
            self._apply_missing_values_y()
        self._apply_missing_values_X()

    @_bound_arguments
    def handle_feature_encoding(self, sparse_threshold=0.01, predict_context=False):
        """The encoded feature matrix; `X_processed` itself when nothing is to be encoded.

        Categorical columns go to the one-hot encoder, the target encoder or, column by
        column, to either; array columns to the array encoder; the rest pass through.
        A configuration holding fitted categories replays that state: the column split
        comes from it, and weighted rows are refused, since the replayed encodings were
        learnt without them. With `predict_context` no one-hot encoder is built.
        """
        method, config_ohe, config_te, config_mixed, has_categories = (
            self._cat_encoding_configs()
        )
        if method == CategoricalEncoding.NOTHING:
            return self.X_processed
        if has_categories and self.weight is not None and len(self.weight) > 0:
            raise ValueError("Unexpected weight in prediction/refine/resample context(s).")
        if has_categories:
            categorical = self.categorical_features
            self.cat_features_idxs_ohe = config_ohe["cat_features_idxs"]
            self.cat_features_idxs_te = config_te["cat_features_idxs"]
        else:
            excluded = self.array_features or []
            categorical = [
                i for i, typ in enumerate(self.feature_types)
                if _is_categorical_dtype(typ) and i not in excluded
            ]
            self.cat_features_idxs_ohe, self.cat_features_idxs_te = (
                _categorical_features_encoding_split(
                    method,
                    categorical,
                    config_mixed["favor_ohe_num_cats_thresh"],
                    config_mixed["favor_ohe_vol_pct_thresh"],
                    self.X_processed,
                )
            )
        if not categorical and not self.array_features:
            return self.X_processed

        transformers = []
        if (
            categorical
            and (method == CategoricalEncoding.OHE or method == CategoricalEncoding.MIXED)
            and not predict_context
        ):
            init_encoder_config_ohe = {
                k: v for k, v in config_ohe.items() if k != "cat_features_idxs"
            }
            transformers.append(
                ("cat_ohe", WeightedOHE(**init_encoder_config_ohe), self.cat_features_idxs_ohe)
            )
        if categorical and (
            method == CategoricalEncoding.TE or method == CategoricalEncoding.MIXED
        ):
            transformers.append(
                ("cat_te", self._target_encoder(config_te, has_categories),
                 self.cat_features_idxs_te)
            )
        if self.array_features:
            array_columns = [self.feature_names[i] for i in self.array_features]
            transformers.append((
                "array_enc",
                WeightedArrayEncoder(**self.array_encoding_config, array_columns=array_columns),
                self.array_features,
            ))

        preprocessor = WeightedColumnTransformer(
            transformers=transformers,
            apply_sample_weight=None if has_categories else [t[0] for t in transformers],
            remainder="passthrough",
            sparse_threshold=sparse_threshold,
        )
        # The replacement weights follow the rows of `X` (and `y`); the rows dropped for
        # missing values leave them here, so that every weight stays on its own row.
        replacement_weights = self._calc_replacement_weights()
        if self.removed_rows is not None:
            replacement_weights = np.delete(replacement_weights, self.removed_rows)
        if self._is_y_provided():
            y_removed = (
                self.y if self.removed_rows is None else np.delete(self.y, self.removed_rows)
            )
            transformed_data = preprocessor.fit_transform(
                self.X_processed, y_removed, sample_weight=replacement_weights
            )
        else:
            transformed_data = preprocessor.fit_transform(
                self.X_processed, sample_weight=replacement_weights
            )
        self.preprocessor = preprocessor
        return transformed_data

    def _target_encoder(self, config_te: dict, has_categories: bool) -> TargetEncoder:
        """The target encoder of this dataset. Its fold count is at most the configured
        one, the row count and every class's size (as `y` holds it), and at least 2."""
        configured = config_te["cv"]
        cv_cands = [
            CategoricalEncoding.TE_DEFAULT_CV if configured is None else configured,
            self.X_processed.shape[0],
        ]
        if self._is_y_provided():
            _values, counts = unique(self.y, return_counts=True)
            cv_cands.extend(int(c) for c in counts)
        cv = min(cv_cands)
        keywords = {"cv": cv if cv > 2 else 2, "random_state": config_te.get("random_state")}
        if has_categories:
            keywords.update(
                categories=config_te["categories"],
                target_type=config_te["target_type"],
                pre_fit_classes=config_te["classes"],
                pre_fit_target_mean=config_te["target_mean"],
                pre_fit_encodings=config_te["encodings"],
            )
        return TargetEncoder(**keywords)

    @_bound_arguments
    def get_processed_arrays(self):
        """Target, weights and indices of the rows still present in `X_processed`."""
        if self.removed_rows.size > 0:
            removed = self.removed_rows
            y = None if self.y is None else np.delete(self.y, removed)
            weight = None if self.weight is None else np.delete(self.weight, removed)
            ind = None if self.ind is None else np.delete(self.ind, removed)
            return y, weight, ind
        return self.y, self.weight, self.ind

    @_bound_arguments
    def _remove_features(self, features_to_remove):
        """Deletes columns from `X_processed` and brings every per-column list, and the
        fitted lists of a replayed encoding state, in line with the kept columns."""
        self.X_processed = np.delete(self.X_processed, features_to_remove, axis=1)
        method, config_ohe, config_te, _config_mixed, has_categories = (
            self._cat_encoding_configs()
        )
        if has_categories:
            # The fitted lists hold one entry per encoded column, in the order of the
            # config's "cat_features_idxs"; the entries of removed columns go.
            idxs_ohe = config_ohe["cat_features_idxs"]
            if method in (CategoricalEncoding.OHE, CategoricalEncoding.MIXED):
                removed_ohe = [c for c in idxs_ohe if c in features_to_remove]
                config_ohe["categories"] = _drop_entries_of(
                    config_ohe["categories"], idxs_ohe, removed_ohe
                )
            idxs_te = config_te["cat_features_idxs"]
            if method in (CategoricalEncoding.TE, CategoricalEncoding.MIXED):
                removed_te = [c for c in idxs_te if c in features_to_remove]
                for key in ("categories", "encodings"):
                    config_te[key] = _drop_entries_of(config_te[key], idxs_te, removed_te)

        def kept(values):
            return [v for i, v in enumerate(values) if i not in features_to_remove]

        def shifted(idx):
            return idx - sum(1 for f in features_to_remove if f < idx)

        previous = self._kept_input_positions
        self._kept_input_positions = kept(
            range(self.X.shape[1]) if previous is None else previous
        )
        self.missing_replacement = kept(self.missing_replacement)
        self.feature_names = kept(self.feature_names)
        self.feature_types = kept(self.feature_types)
        # None (no categorical feature was named, as for a build from arrays) stays None.
        if self.categorical_features is not None:
            self.categorical_features = [
                shifted(idx) for idx in self.categorical_features
                if idx not in features_to_remove
            ]
        if self.array_features is not None:
            self.array_features = [shifted(idx) for idx in self.array_features]

    @_bound_arguments
    def _is_y_provided(self):
        return self.y is not None and len(self.y) > 0

    @staticmethod
    @_bound_arguments
    def _handle_inf(arr, arr_name="X"):
        """The infinity mask of `arr`, with one warning when any cell is infinite."""
        mask = np.isinf(arr)
        if np.any(mask):
            user_warning(f"inf values detected in {arr_name}, replacing with nan")
        return mask

    @_bound_arguments
    def drop_indices(self, indices=None):
        """Drops rows from `X_processed` only; the per-row arrays keep them until
        `get_processed_arrays`."""
        self.X_processed = np.delete(self.X_processed, indices, axis=0)
        if self.y is not None and len(self.y) > 0:
            self._update_n_represents_diff(indices)

    @_bound_arguments
    def _update_w_ind_props(self, dropped_indices):
        if self.weight is not None:
            self.weight = np.delete(self.weight, dropped_indices)
        if self.ind is not None:
            self.ind = np.delete(self.ind, dropped_indices)
        if self.props is not None:
            self.props = np.delete(self.props, dropped_indices, axis=0)

    @_bound_arguments
    def _update_n_represents_diff(self, dropped_indices):
        if not self.is_classification:
            self.n_represents_diff += len(dropped_indices)
            return
        ys_to_remove = np.asarray(self.y)[np.asarray(dropped_indices, dtype=np.int64)]
        for cls, count in _class_tally(ys_to_remove).items():
            self.n_represents_diff[cls] = self.n_represents_diff.get(cls, 0) + count

    @staticmethod
    @_bound_arguments
    def adjust_array_features_mask(x_mask, array_features, X=None):
        """Widens a mask of the non-array columns to the full layout: one inserted column
        per array feature, true where its cell is None when `X` is given."""
        for array_feature in array_features:
            if X is not None:
                column_to_be_added = _is_none(X[:, array_feature])
            else:
                column_to_be_added = np.zeros(x_mask.shape[0], dtype=bool)
            x_mask = np.insert(x_mask, array_feature, column_to_be_added, axis=1)
        return x_mask

    @_bound_arguments
    def _apply_missing_values_y(self):
        """Removes the rows whose target is missing or infinite from every per-row array."""
        dropped_indices = _get_inf_nan_indexes(self.y)
        if not dropped_indices:
            return
        self._update_n_represents_diff(dropped_indices)
        self.y = np.delete(self.y, dropped_indices)
        self.X = np.delete(self.X, dropped_indices, axis=0)
        self._update_w_ind_props(dropped_indices)
        self.X_processed = self.X

    @_bound_arguments
    def _apply_missing_values_X(self):
        """Turns infinities into NaN, removes columns with too many missing cells, then
        either fills every remaining missing cell or drops every row that has one."""
        X = self.X
        array_features = self.array_features
        if array_features:
            non_array = [c for c in range(X.shape[1]) if c not in array_features]

            def test_array():
                return X[:, non_array].astype(np.float64)
        else:

            def test_array():
                return X

        inf_mask = self._handle_inf(test_array())
        if array_features:
            inf_mask = self.adjust_array_features_mask(inf_mask, array_features)
        if np.any(inf_mask):
            if not X.flags.writeable:
                # A frame's values can come read-only: the infinities become missing
                # values in a copy instead.
                X = self.X = X.copy()
            X[inf_mask] = np.nan

        if self.calc_replacements:
            self._calc_replacements()

        missing_mask = np.isnan(test_array())
        if array_features:
            missing_mask = self.adjust_array_features_mask(missing_mask, array_features, X=X)
        if not np.any(missing_mask):
            self.X_processed = X
            return

        if self.has_missing_values_params:
            features_to_remove = self.missing_values_params.get(_MISSING_VALUES_REMOVED, [])
        else:
            excluded = array_features if array_features is not None else ()
            shares = missing_mask.mean(axis=0)
            features_to_remove = [
                column for column in range(X.shape[1])
                if column not in excluded
                and (shares[column] > self.drop_cols_above or shares[column] == 1.0)
            ]

        self.X_processed = X.copy() if features_to_remove else X
        if features_to_remove:
            self._remove_features(features_to_remove)
            missing_mask = np.delete(missing_mask, features_to_remove, axis=1)
        if self.X_processed.shape[1] == 0:
            raise ValueError("All features have been removed due to missing values.")

        percentage_rows_with_missing = missing_mask.mean()
        if percentage_rows_with_missing > self.drop_rows_below:
            if not features_to_remove:
                self.X_processed = X.copy()
            self.X_processed = self._make_replacements(missing_mask)
        else:
            dropped_indices = np.where(missing_mask.any(axis=1))[0].astype(np.int64)
            if dropped_indices.size > 0:
                if not features_to_remove:
                    self.X_processed = X.copy()
                self.drop_indices(dropped_indices)
                self.removed_rows = np.concatenate([self.removed_rows, dropped_indices])
        if self.X_processed.shape[0] == 0:
            raise ValueError("All samples have been dropped due to missing values.")

        self.removed_features = features_to_remove
        if not self.has_missing_values_params:
            self.missing_values_params[_MISSING_VALUES_REMOVED] = features_to_remove

    @_bound_arguments
    def _calc_replacements(self):
        """Records the replacement value of every column that has one, over all input
        columns, so that the record also serves data with other missing cells."""
        record = self.missing_values_params[_MISSING_VALUES_FEATURES]
        # None: no column was declared categorical (a build of numeric arrays).
        categorical = self.categorical_features or []
        for i, entry in enumerate(self.missing_replacement):
            if self.array_features is not None and i in self.array_features:
                continue
            if i in categorical:
                if _is_take_most_common(entry):
                    record[i] = _weighted_mode(self.X, i, self._calc_replacement_weights())
                elif entry is not None:
                    record[i] = entry
            elif entry is None:
                mean = _weighted_mean(
                    self.X, i, self._calc_replacement_weights(), allow_unweighted=True
                )
                # A column without a weighted present cell has no mean; it is all missing
                # and column removal drops it next.
                if mean is not None:
                    record[i] = mean

    @_bound_arguments
    def _calc_replacement_weights(self):
        """Per-row float32 weights of the replacement statistics: the sample weights, or
        ones for the rows of `X`, scaled per class by `class_weights`."""
        base = self.weight if self.weight is not None else np.ones(self.X.shape[0])
        weights = np.array(base, dtype=np.float32)
        if self.class_weights:
            y = np.asarray(self.y)
            for cls, multiplier in self.class_weights.items():
                mask = y == cls
                weights[mask] = weights[mask] * multiplier
        return weights

    @_bound_arguments
    def _make_replacements(self, missing_mask):
        """Fills the missing cells of `X_processed` column by column and records the
        statistics it computes."""
        X_processed = self.X_processed
        record = self.missing_values_params[_MISSING_VALUES_FEATURES]
        kept_positions = self._kept_input_positions
        categorical = self.categorical_features or []
        for i, entry in enumerate(self.missing_replacement):
            column_mask = missing_mask[:, i]
            if not np.any(column_mask):
                continue
            # The record and `X` keep the input layout, as their other readers and writers
            # do, even when columns were removed.
            input_position = i if kept_positions is None else kept_positions[i]
            if i in categorical:
                if _is_take_most_common(entry):
                    if self.has_missing_values_params:
                        value = record[input_position]
                    else:
                        value = _weighted_mode(X_processed, i, self._calc_replacement_weights())
                        record[input_position] = value
                elif entry is None:
                    value = 0
                else:
                    value = entry
            elif self.array_features is not None and i in self.array_features:
                for k in np.where(column_mask)[0]:
                    X_processed[k, i] = np.array([], dtype=np.int32)
                    self.X[k, input_position] = np.array([], dtype=np.int32)
                continue
            elif entry is None:
                if self.has_missing_values_params and input_position in record:
                    value = record[input_position]
                else:
                    value = _weighted_mean(X_processed, i, self._calc_replacement_weights())
                    record[input_position] = value
            else:
                if not isinstance(entry, (int, float)):
                    raise ValueError(f"Replacement for feature index {i} is not numeric.")
                value = entry
            X_processed[:, i] = np.where(column_mask, value, X_processed[:, i])
        return X_processed

    @_bound_arguments
    def _cat_encoding_configs(self):
        """(method, one-hot config, target config, mixed config, has_categories): the
        configs are the dicts inside `cat_encoding_config`; has_categories tells that
        the configuration replays a fitted state."""
        method = _validated_cat_encoding_method(self.cat_encoding_config)
        config = self.cat_encoding_config
        config_ohe = config[CategoricalEncoding.OHE]
        config_te = config[CategoricalEncoding.TE]
        config_mixed = config[CategoricalEncoding.MIXED]
        if method == CategoricalEncoding.MIXED:
            has_ohe = _has_categories(config_ohe)
            has_te = _has_categories(config_te)
            has_categories = has_ohe or has_te
        elif method == CategoricalEncoding.NOTHING:
            has_categories = False
        else:
            has_categories = _has_categories(config[method])
        return method, config_ohe, config_te, config_mixed, has_categories

    def _fitted_transformer(self, index_attr, entry_name: str):
        if index_attr is None or len(index_attr) < 1 or self.preprocessor is None:
            return None
        if entry_name not in [entry[0] for entry in self.preprocessor.transformers]:
            return None
        return getattr(self.preprocessor.named_transformers_, entry_name)

    @_bound_arguments
    def _transformer_ohe(self):
        """The fitted one-hot encoder, or None."""
        return self._fitted_transformer(self.cat_features_idxs_ohe, "cat_ohe")

    @_bound_arguments
    def _transformer_te(self):
        """The fitted target encoder, or None."""
        return self._fitted_transformer(self.cat_features_idxs_te, "cat_te")

    @_bound_arguments
    def _transformer_array(self):
        """The fitted array-feature encoder, or None."""
        return self._fitted_transformer(self.array_features, "array_enc")

    @_bound_arguments
    def get_generated_array_feature_names(self):
        """Names of the array encoder's output columns."""
        if self.array_features is not None and len(self.array_features) > 0:
            return self._transformer_array().get_feature_names_out()
        return []

    @_bound_arguments
    def get_generated_feature_names(self, non_existing_encoded_value, used_categories_names):
        """One name per column of the encoded matrix: one-hot, target-encoded, array and
        passed-through numeric columns, in that order.

        One-hot columns end in the numeric code of their category; the code is replaced
        by the category value that `used_categories_names` (the text of a feature's
        input position -> {category value: code}) gives it. Code 0 stands for a missing
        value. The bucket of infrequent or unseen categories ends in "_infrequent".
        """
        feature_names = [str(name) for name in self.feature_names]
        if self.feature_names_original is None:
            # No names were given: a column is known by its input position, or by the
            # name its frame gave it.
            feature_names_original = [str(i) for i in range(self.n_features)]
            kept = self._kept_input_positions or range(len(feature_names))
            for name, position in zip(feature_names, kept):
                feature_names_original[position] = name
        else:
            feature_names_original = [str(name) for name in self.feature_names_original]
        categorical = self.categorical_features or []
        arrays = self.array_features or []
        numerical_feature_names = [
            name for i, name in enumerate(feature_names)
            if i not in categorical and i not in arrays
        ]
        array_features_names = self.get_generated_array_feature_names()
        if not categorical:
            return list(array_features_names) + numerical_feature_names

        method, _ohe, _te, _mixed, has_categories = self._cat_encoding_configs()
        out_cat_feature_names_ohe = []
        if (
            method == CategoricalEncoding.OHE or method == CategoricalEncoding.MIXED
        ) and self._transformer_ohe() is not None:
            cat_features_names_ohe = _names_at(feature_names, self.cat_features_idxs_ohe)
            out = self._transformer_ohe().get_feature_names_out(cat_features_names_ohe)
            if has_categories:
                # The value is converted only when there is a name to rewrite.
                out_cat_feature_names_ohe = [
                    str(name).replace(f"_{float(non_existing_encoded_value)}", "_infrequent")
                    for name in out
                ]
            else:
                out_cat_feature_names_ohe = [
                    str(name).replace("_infrequent_sklearn", "_infrequent") for name in out
                ]
            _name_categories(
                out_cat_feature_names_ohe, feature_names_original, used_categories_names
            )

        out_cat_feature_names_te = []
        if (
            method == CategoricalEncoding.TE or method == CategoricalEncoding.MIXED
        ) and self._transformer_te() is not None:
            cat_features_names_te = _names_at(feature_names, self.cat_features_idxs_te)
            out_cat_feature_names_te = list(
                self._transformer_te().get_feature_names_out(cat_features_names_te)
            )
            if not np.array_equal(cat_features_names_te, out_cat_feature_names_te):
                raise NotImplementedError(
                    "Unsupported Target Encoding for non-binary classification"
                )

        return (
            list(out_cat_feature_names_ohe)
            + list(out_cat_feature_names_te)
            + list(array_features_names)
            + numerical_feature_names
        )

    @_bound_arguments
    def get_auto_preprocessing_params_values(self):
        """The fitted preprocessing state as one record: missing-value decisions and the
        one-hot, target and array encodings. The record shares the processor's objects
        rather than copying them."""
        params = PreprocessingParams(missing_values_params=self.missing_values_params)
        if self.categorical_features:
            method, config_ohe, config_te, _mixed, has_categories = (
                self._cat_encoding_configs()
            )
            ohe = self._transformer_ohe()
            if (
                method == CategoricalEncoding.OHE or method == CategoricalEncoding.MIXED
            ) and ohe is not None:
                params.ohe_cat_features_idxs = self.cat_features_idxs_ohe.copy()
                if has_categories:
                    params.ohe_used_categories = config_ohe["categories"].copy()
                else:
                    params.ohe_used_categories = [
                        _used_categories(category, infrequent)
                        for category, infrequent in zip(
                            ohe.categories_, ohe.infrequent_categories_
                        )
                    ]
            te = self._transformer_te()
            if (
                method == CategoricalEncoding.TE or method == CategoricalEncoding.MIXED
            ) and te is not None:
                params.te_cat_features_idxs = self.cat_features_idxs_te.copy()
                if has_categories:
                    source = config_te
                    keys = ("categories", "target_type", "classes", "target_mean", "encodings")
                else:
                    source = vars(te)
                    keys = ("categories_", "target_type_", "classes_", "target_mean_",
                            "encodings_")
                (
                    params.te_used_categories,
                    params.te_target_type,
                    params.te_classes,
                    params.te_target_mean,
                    params.te_encodings,
                ) = (source[k] for k in keys)
        if self.array_features:
            array_encoder = self._transformer_array()
            # Without a fitted array encoder (encoding not run, or nothing encoded) there
            # are no label lists to export; the field keeps its default.
            if array_encoder is not None:
                params.ae_feature_classes = array_encoder.feature_classes_
        return params


def _weighted_mean(
    M: np.ndarray, i: int, weights: np.ndarray, allow_unweighted: bool = False
) -> Optional[Any]:
    """Weighted mean of the present cells of column `i`. With `allow_unweighted`, None
    when no present cell carries weight, instead of the average's ZeroDivisionError."""
    column = M[:, i]
    is_object = M.dtype == np.object_
    present = ~np.isnan(column.astype(float) if is_object else column)
    cells = column[present].astype(float) if is_object else column[present]
    if allow_unweighted and not np.any(weights[present]):
        return None
    return np.average(cells, weights=weights[present])


def _weighted_mode(M: np.ndarray, i: int, weights: np.ndarray) -> Any:
    mode, _score = weighted_mode(M[:, i], w=weights)
    return mode[0]


def _has_categories(sub_config: dict) -> bool:
    categories = sub_config.get("categories")
    return categories is not None and len(categories) > 0


def _drop_entries_of(entries: list, column_idxs: list, removed_columns: list) -> list:
    """`entries`, one per column of `column_idxs`, without those of `removed_columns`."""
    return [entry for entry, column in zip(entries, column_idxs) if column not in removed_columns]


def _names_at(names: list, positions: list) -> list:
    return [str(name) for name in np.array(names, dtype=object)[list(positions)]]


def _name_categories(names: list, feature_names_original: list, used_categories_names) -> None:
    """Rewrites, in place, the code that ends each one-hot name into the category value
    that the feature's code dictionary gives it. Code 0 stands for a missing value, and a
    code the dictionary does not hold is named "nan" too."""
    processed_features = set()
    for position in range(len(names)):
        column_name = names[position]
        if column_name.endswith("_infrequent"):
            continue
        feature_name = column_name.rsplit("_", 1)[0]
        if feature_name in processed_features:
            continue
        idx_str = str(feature_names_original.index(feature_name))
        category = {code: value for value, code in used_categories_names[idx_str].items()}
        category[0] = np.nan
        for j, cn in enumerate(names):
            prefix, _sep, encoded_value_j = cn.rpartition("_")
            if prefix != feature_name or cn.endswith("_infrequent"):
                continue
            n = int(float(encoded_value_j))
            if n < len(category) + 4 and n in category:
                replace_with_value = str(category[n])
            else:
                replace_with_value = "nan"
            # Only the code is replaced: a feature name holding the code's text stays.
            names[j] = f"{prefix}_{replace_with_value}"
        processed_features.add(feature_name)


def _used_categories(category: np.ndarray, infrequent) -> np.ndarray:
    """A one-hot column's categories as new data are matched against: all of them, or
    the frequent ones in order and the infrequent marker last."""
    if infrequent is None:
        return category
    frequent = sorted(set(category) - set(infrequent))
    return np.concatenate([np.array(frequent).astype(object), [CATEGORICAL_INFREQUENT]])


@_bound_arguments
def _categorical_features_encoding_split(
    cat_encoding_method,
    categorical_feature_idxs,
    favor_ohe_num_cats_thresh,
    favor_ohe_vol_pct_thresh,
    dataset,
    return_unique_ohe_counts=False,
):
    """(one-hot positions, target-encoding positions[, distinct counts of the one-hot
    columns]).

    The mixed method one-hot encodes a column when its most frequent values, at most
    `favor_ohe_num_cats_thresh` of them, cover at least `favor_ohe_vol_pct_thresh` of
    the rows; other columns are target encoded.
    """
    favor_ohe_vol_pct_thresh = as_double(favor_ohe_vol_pct_thresh)
    check_arg_type("cat_encoding_method", cat_encoding_method, str)
    check_arg_type("favor_ohe_num_cats_thresh", favor_ohe_num_cats_thresh, int)
    cat_feature_idxs_ohe, cat_feature_idxs_te, unique_ohe_counts = [], [], []
    if categorical_feature_idxs is not None and len(categorical_feature_idxs) > 0:
        if cat_encoding_method == CategoricalEncoding.OHE:
            cat_feature_idxs_ohe = categorical_feature_idxs.copy()
            if return_unique_ohe_counts:
                unique_ohe_counts = [
                    len(unique(get_feature_slice(dataset, i))) for i in cat_feature_idxs_ohe
                ]
        elif cat_encoding_method == CategoricalEncoding.TE:
            cat_feature_idxs_te = categorical_feature_idxs.copy()
        elif cat_encoding_method == CategoricalEncoding.MIXED:
            favor_ohe_vol_thresh = int(dataset.shape[0] * favor_ohe_vol_pct_thresh)
            for cat_feature_idx in categorical_feature_idxs:
                feature_slice = get_feature_slice(dataset, cat_feature_idx)
                category_vals, category_counts = unique(feature_slice, return_counts=True)
                if _favors_ohe(
                    category_counts, favor_ohe_num_cats_thresh, favor_ohe_vol_thresh
                ):
                    cat_feature_idxs_ohe.append(cat_feature_idx)
                    unique_ohe_counts.append(len(category_vals))
                else:
                    cat_feature_idxs_te.append(cat_feature_idx)
    if return_unique_ohe_counts:
        return cat_feature_idxs_ohe, cat_feature_idxs_te, unique_ohe_counts
    return cat_feature_idxs_ohe, cat_feature_idxs_te


def _favors_ohe(category_counts, num_cats_thresh: int, vol_thresh: int) -> bool:
    """Whether the largest counts, at most `num_cats_thresh` of them, reach `vol_thresh`.
    Only the counts decide, so values of one count need not be comparable."""
    running_n_samples = 0
    for i, category_count in enumerate(sorted(category_counts, reverse=True)):
        running_n_samples += category_count
        if i + 1 > num_cats_thresh:
            return False
        if running_n_samples >= vol_thresh:
            return True
    return False


@_bound_arguments
def _validated_cat_encoding_method(cat_encoding_config):
    """The configured categorical-encoding method, checked."""
    if cat_encoding_config is None:
        raise ValueError("Categorical encoding config cannot be None.")
    check_arg_type("cat_encoding_config", cat_encoding_config, dict)
    key = CategoricalEncoding.ENCODING_METHOD_KEY
    method = cat_encoding_config.get(key)
    if method is None:
        raise ValueError(f"Value under categorical encoding method key '{key}' cannot be None.")
    if (
        method != CategoricalEncoding.OHE
        and method != CategoricalEncoding.TE
        and method != CategoricalEncoding.MIXED
        and method != CategoricalEncoding.NOTHING
    ):
        raise ValueError(f"Unsupported categorical encoding method '{method}'")
    return method


@_bound_arguments
def _check_data_shape(data):
    if hasattr(data, "shape") and len(data.shape) != 2:
        raise ValueError("Please reshape the input data into 2-dimensional matrix.")
    return data.shape


@_bound_arguments
def _detect_types_numpy(data):
    """One type per column: the dtype of a typed array; for an object array, the exact
    type of each column's first present cell (`np.ndarray` for array cells, `float` for
    an infinity or a column without present cells)."""
    if data.size == 0:
        return []
    _n_samples, n_features = data.shape
    if data.dtype != object:
        return [data.dtype] * n_features
    types = []
    for c in range(n_features):
        column_type = float
        for cell in data[:, c]:
            if cell is np.nan or cell is None:
                continue
            if isinstance(cell, np.ndarray):
                column_type = np.ndarray
            elif _is_infinity(cell):
                column_type = float
            else:
                column_type = type(cell)
            break
        types.append(column_type)
    return types


def _is_infinity(cell: Any) -> bool:
    try:
        return bool(cell == np.inf or cell == -np.inf)
    except (TypeError, ValueError):
        return False


@_bound_arguments
def _is_categorical_dtype(typ):
    # pandas' string dtype (the default for text columns from pandas 3 on) holds text
    # exactly as an object column of strings does.
    if isinstance(typ, (CategoricalDtype, pd.StringDtype)):
        return True
    return typ in (object, str, CAT_T)


@_bound_arguments
def _find_categorical_types(
    data, feature_names, feature_types, categorical_features, categorical_threshold
):
    """Marks the categorical columns of `feature_types` in place with `CAT_T`: those
    listed, those of a categorical dtype, and those with fewer distinct values than the
    threshold."""

    def under(col_idx, threshold, typ):
        # Categorical and boolean columns need no count; cells holding arrays or lists
        # cannot be counted as values. Equality, so that a NumPy boolean dtype matches.
        is_bool = typ == bool  # noqa: E721
        if _is_categorical_dtype(typ) or is_bool or typ is np.ndarray or typ is list:
            return
        if len(unique(data[:, col_idx])) < threshold:
            feature_types[col_idx] = CAT_T

    if categorical_features is not None:
        if all(isinstance(f, int) for f in categorical_features):
            for f in categorical_features:
                feature_types[f] = CAT_T
        else:
            for f in categorical_features:
                feature_types[feature_names.index(f)] = CAT_T

    for i, typ in enumerate(feature_types):
        if _is_categorical_dtype(typ):
            feature_types[i] = CAT_T

    n_samples, _n_features = _check_data_shape(data)
    threshold = categorical_threshold
    if is_int(threshold, positive=True):
        for i, typ in enumerate(feature_types):
            under(i, threshold, typ)
    elif is_percent(threshold):
        for i, typ in enumerate(feature_types):
            under(i, int(n_samples * threshold), typ)
    elif isinstance(threshold, dict):
        for key, value in threshold.items():
            i = feature_names.index(key)
            if is_int(value, positive=True):
                under(i, value, feature_types[i])
            elif is_percent(value):
                under(i, int(n_samples * value), feature_types[i])
    elif threshold is not None:
        raise TypeError(
            f"`categorical_threshold` must be positive int, percent or dict, found {threshold}"
        )
    return feature_types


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


def _is_index(value) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _exact_number(value, dtype=np.float64, allow_nan=False) -> bool:
    """True for a real number that `dtype` holds exactly, so that comparing or filling it
    as a double gives what the frame path gives; bools and text are not numbers here."""
    if isinstance(value, (bool, np.bool_)):
        return False
    try:
        if isinstance(value, (int, np.integer)):
            number = float(int(value))
            if number != int(value):  # an integer beyond a double's precision
                return False
        elif isinstance(value, (float, np.float16, np.float32, np.float64)):
            number = float(value)
        else:
            return False
    except OverflowError:
        return False
    if number != number:
        return allow_nan
    with np.errstate(over="ignore"):  # a value out of float32's range is simply not held
        return float(dtype(number)) == number


def _numeric_ohe_layout(X, ohe_used_categories, missing_values, removed_columns, dtype):
    """(rows, sources, categories, fills, dtype) that the engine's one-hot layout
    encodes exactly as `preprocess_data_ohe` would; None when the rows or the state are
    of a kind only the frame path handles (or refuses)."""
    if not (isinstance(X, np.ndarray) and X.ndim == 2
            and X.dtype in (np.float32, np.float64)):
        return None
    if not (type(ohe_used_categories) is dict and type(missing_values) is dict
            and type(removed_columns) is list):
        return None
    try:
        out_dtype = np.dtype(dtype)
    except TypeError:
        return None
    if out_dtype not in (np.float32, np.float64):
        return None
    n_cols = X.shape[1]
    removed = set()
    for col in removed_columns:
        if not _is_index(col) or not 0 <= col < n_cols or int(col) in removed:
            return None
        removed.add(int(col))
    fills = np.full(n_cols, np.nan)
    for col, value in missing_values.items():
        if not _is_index(col):
            return None
        if not 0 <= col < n_cols or int(col) in removed:
            continue  # a fill for a column the rows lack is not used
        if not _exact_number(value, X.dtype.type, allow_nan=True):
            return None
        fills[int(col)] = value
    sources, categories = [], []
    for col, used in ohe_used_categories.items():
        if not _is_index(col) or not 0 <= col < n_cols:
            return None
        if int(col) in removed:
            continue
        used = list(used)
        if not all(_exact_number(c) for c in used) or len({float(c) for c in used}) < len(used):
            return None
        sources.extend([int(col)] * len(used))
        categories.extend(float(c) for c in used)
    encoded = {int(col) for col in ohe_used_categories}
    plain = [col for col in range(n_cols) if col not in removed and col not in encoded]
    sources.extend(plain)
    categories.extend([np.nan] * len(plain))
    return (np.ascontiguousarray(X), np.asarray(sources, dtype=np.int64),
            np.asarray(categories, dtype=np.float64), fills, out_dtype)


def _as_text(column: pd.Series) -> pd.Series:
    """Every cell as the interpreter's text of it, a missing cell included ("nan",
    "None"), in an object column; pandas' own string conversion keeps missing cells
    missing, so that they would never match a saved "nan" category."""
    text = np.asarray(column.to_numpy(), dtype=object).astype(str).astype(object)
    return pd.Series(text, index=column.index, name=column.name)
