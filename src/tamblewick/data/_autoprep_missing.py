"""The missing-value stage of the automatic preprocessing: rows without a target
removed, infinities read as missing, columns with too many missing cells removed, and
the rest either filled with weighted replacements or dropped row by row, with the
bookkeeping of removed rows and removed counts that callers read back."""

from typing import Any, Optional

import numpy as np
import pandas as pd
from sklearn.utils.extmath import weighted_mode

from tamblewick._bridge import finite_float_matrix
from tamblewick.data._autoprep_calls import _bound_arguments
from tamblewick.data.helpers import _get_inf_nan_indexes
from tamblewick.utils import user_warning

_TAKE_MOST_COMMON = "take_most_common"
_MISSING_VALUES_FEATURES = "features"
_MISSING_VALUES_REMOVED = "removed_features"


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


class MissingValuesMixin:
    """The missing-value stage of `DataAutoProcessor`, over the processor's intake
    matrix, per-row arrays and column lists."""

    @_bound_arguments
    def handle_missing_values(self):
        """Removes rows without a target first, so that every feature statistic and every
        recorded row position refers to the rows that have one."""
        if self._is_y_provided():
            self._apply_missing_values_y()
        self._apply_missing_values_X()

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
        self._drop_fitted_entries(features_to_remove)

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
        if not array_features and finite_float_matrix(X):
            # Nothing to turn into NaN, remove, fill or drop: the masks below would all be
            # false (each costs passes over X and arrays of its size); only the record of
            # the replacements is still due.
            if self.calc_replacements:
                self._calc_replacements()
            self.X_processed = X
            return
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
