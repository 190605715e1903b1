"""The weighted target encoder used by the automatic preprocessing.

Each category is encoded by the weighted mean of the target over its rows, shrunk
towards the weighted mean of the whole target by an empirical-Bayes factor. For a target
of several classes every class gets its own column (one-vs-rest). Fitting and
transforming in one call cross-fits: the rows of each fold are encoded with what the
other folds learnt, so that no row sees its own target.
"""

from __future__ import annotations

from typing import List, Optional

import numpy as np
import pandas as pd
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import check_is_fitted

from tamblewick.core.sklearn_extra._category_codes import (
    codes_in,
    column_of,
    group_sums,
    learn_categories,
    n_columns,
)
from tamblewick.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator, TransformerMixin

_TARGET_TYPES = ("binary", "multiclass", "continuous")


class TargetEncoder(TransformerMixin, BaseEstimator):
    """Weighted, cross-fitted target encoding of categorical columns.

    With `pre_fit_encodings` the encoder replays a fitted state: `fit` keeps the given
    `categories`, `target_type`, `pre_fit_classes`, `pre_fit_target_mean` and
    `pre_fit_encodings` as its fitted attributes and learns nothing, and `fit_transform`
    is a plain `transform` with them.
    """

    def __init__(
        self,
        *,
        categories="auto",
        target_type="auto",
        cv=5,
        random_state=None,
        pre_fit_classes=None,
        pre_fit_target_mean=None,
        pre_fit_encodings=None,
    ):
        self.categories = categories
        self.target_type = target_type
        self.cv = cv
        self.random_state = random_state
        self.pre_fit_classes = pre_fit_classes
        self.pre_fit_target_mean = pre_fit_target_mean
        self.pre_fit_encodings = pre_fit_encodings

    # ---- fitting -------------------------------------------------------------------

    def fit(self, X, y=None, sample_weight=None):
        if self.pre_fit_encodings is not None:
            self._replay_state(X)
            return self
        y_num, _y_index, weights = self._fit_target(X, y, sample_weight)
        codes = self._fit_categories(X)
        folds = np.zeros(len(weights), dtype=np.int64)
        overall, per_col = self._fold_sums(codes, folds, 1, y_num, weights)
        self.encodings_ = [enc[0] for enc in self._encodings(overall, per_col)[0]]
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        if self.pre_fit_encodings is not None:
            return self.fit(X, y).transform(X)
        y_num, y_index, weights = self._fit_target(X, y, sample_weight)
        codes = self._fit_categories(X)
        cv = self._n_folds(len(y_num))
        folds = self._fold_of_rows(cv, len(y_num), y_index)
        # One pass over the rows gives the sums of each fold; the whole data's sums are
        # their total, and each fold is encoded with the total less its own sums.
        overall, per_col = self._fold_sums(codes, folds, cv, y_num, weights)
        totals = [sums.sum(axis=0, keepdims=True) for sums in per_col]
        full, _means = self._encodings(overall.sum(axis=0, keepdims=True), totals)
        self.encodings_ = [enc[0] for enc in full]
        held_out = [total - sums for total, sums in zip(totals, per_col)]
        fold_encodings, fold_means = self._encodings(
            overall.sum(axis=0, keepdims=True) - overall, held_out
        )
        n_classes = self._n_outputs()
        out = np.empty((len(y_num), len(codes) * n_classes), dtype=np.float64)
        for i, col_codes in enumerate(codes):
            for j in range(n_classes):
                table = fold_encodings[i * n_classes + j]
                default = fold_means[:, j]
                known = col_codes >= 0
                column = default[folds].copy()
                column[known] = table[folds[known], col_codes[known]]
                out[:, i * n_classes + j] = column
        return out

    def _replay_state(self, X) -> None:
        if isinstance(self.categories, str) or self.target_type not in _TARGET_TYPES:
            raise ValueError(
                "A replayed target encoding needs its categories and its target type"
            )
        self.categories_ = [np.asarray(c) for c in self.categories]
        if len(self.categories_) != n_columns(X):
            raise ValueError(
                f"X has {n_columns(X)} columns, but the replayed state has "
                f"{len(self.categories_)}"
            )
        self.n_features_in_ = len(self.categories_)
        self.target_type_ = self.target_type
        self.classes_ = self.pre_fit_classes
        self.target_mean_ = self.pre_fit_target_mean
        self.encodings_ = self.pre_fit_encodings

    def _fit_target(self, X, y, sample_weight):
        if y is None:
            raise ValueError("The target encoder needs a target y to fit")
        y = np.asarray(y).ravel()
        if y.shape[0] != X.shape[0]:
            raise ValueError(f"X has {X.shape[0]} rows but y has {y.shape[0]}")
        if self.target_type == "auto":
            target_type = type_of_target(y, input_name="y")
            if target_type not in _TARGET_TYPES:
                raise ValueError(
                    f"Unknown label type: target type {target_type!r} is not binary, "
                    "multiclass or continuous"
                )
        elif self.target_type in _TARGET_TYPES:
            target_type = self.target_type
        else:
            raise ValueError(f"target_type must be one of {_TARGET_TYPES} or 'auto'")
        if sample_weight is None:
            weights = np.ones(y.shape[0], dtype=np.float64)
        else:
            weights = np.asarray(sample_weight, dtype=np.float64).ravel()
            if weights.shape[0] != y.shape[0]:
                raise ValueError(
                    f"sample_weight has {weights.shape[0]} entries for {y.shape[0]} rows"
                )
        self.target_type_ = target_type
        if target_type == "continuous":
            self.classes_ = None
            y_num = y.astype(np.float64).reshape(-1, 1)
        else:
            # Hash-based, sorted: the same classes and indexes as np.unique, faster.
            y_index, self.classes_ = pd.factorize(y, sort=True)
            if np.any(y_index < 0):
                raise ValueError("y holds missing values")
            self.classes_ = np.asarray(self.classes_)
            if target_type == "binary":
                y_num = (y_index == 1).astype(np.float64).reshape(-1, 1)
            else:
                y_num = np.zeros((y.shape[0], len(self.classes_)), dtype=np.float64)
                y_num[np.arange(y.shape[0]), y_index] = 1.0
        total = weights.sum()
        # A plain sum, not a BLAS product: no thread wake-up for one pass over the rows.
        weighted_sum = (y_num * weights[:, None]).sum(axis=0)
        mean = weighted_sum / total if total > 0 else np.zeros(y_num.shape[1])
        self.target_mean_ = mean if target_type == "multiclass" else float(mean[0])
        return y_num, (None if target_type == "continuous" else y_index), weights

    def _fit_categories(self, X) -> List[np.ndarray]:
        self.n_features_in_ = n_columns(X)
        columns = [column_of(X, i) for i in range(self.n_features_in_)]
        if isinstance(self.categories, str):
            if self.categories != "auto":
                raise ValueError("categories must be 'auto' or one list per column")
            self.categories_ = [learn_categories(c) for c in columns]
        else:
            if len(self.categories) != self.n_features_in_:
                raise ValueError(
                    "Shape mismatch: if categories is an array, it has to be of shape "
                    "(n_features,)."
                )
            self.categories_ = [np.asarray(c) for c in self.categories]
        return [codes_in(c, cats) for c, cats in zip(columns, self.categories_)]

    def _n_folds(self, n_rows: int) -> int:
        cv = self.cv
        if isinstance(cv, bool) or not isinstance(cv, (int, np.integer)) or cv < 2:
            raise ValueError(f"cv must be an integer of at least 2, got {cv!r}")
        if cv > n_rows:
            raise ValueError(f"cv ({cv}) cannot be greater than the number of rows ({n_rows})")
        return int(cv)

    def _fold_of_rows(self, cv: int, n_rows: int, y_index: Optional[np.ndarray]) -> np.ndarray:
        """Shuffled folds; for a class target each class is spread evenly over them."""
        rng = np.random.default_rng(self.random_state)
        order = rng.permutation(n_rows)
        folds = np.empty(n_rows, dtype=np.int64)
        if y_index is None:
            folds[order] = np.arange(n_rows) % cv
            return folds
        # Rows of one class, in shuffled order, take folds 0, 1, ... cv-1 in turn; each
        # class starts where the previous one stopped, so that fold sizes stay even.
        narrow = y_index.astype(np.int16 if y_index.max(initial=0) < 2**15 else np.int64)
        by_class = order[np.argsort(narrow[order], kind="stable")]
        folds[by_class] = np.arange(n_rows) % cv
        return folds

    def _n_outputs(self) -> int:
        return len(self.classes_) if self.target_type_ == "multiclass" else 1

    def _fold_sums(self, codes, folds, n_folds, y_num, weights):
        """Per fold: the sums of weight, weighted target(s) and, for a one-column target,
        weighted squares, over all rows (fold, k) and per category of every column
        (fold, category, k). A class indicator is its own square, so a multi-class
        target needs no square column."""
        values = np.column_stack([weights, weights[:, None] * y_num])
        if self.target_type_ != "multiclass":
            values = np.column_stack([values, weights * y_num[:, 0] ** 2])
        overall = group_sums(folds, values, n_folds)
        per_col = []
        for col_codes, cats in zip(codes, self.categories_):
            n_cats = len(cats)
            combined = np.where(col_codes >= 0, folds * n_cats + col_codes, -1)
            per_col.append(group_sums(combined, values, n_folds * n_cats)
                           .reshape(n_folds, n_cats, -1))
        return overall, per_col

    def _encodings(self, overall, per_col):
        """Shrunk weighted means: one array (fold, category) per output column, column
        by column and class by class, and the target means (fold, class)."""
        multiclass = self.target_type_ == "multiclass"
        n_out = overall.shape[1] - (1 if multiclass else 2)
        means, variances = self._moments(overall, n_out, multiclass)
        encodings = [
            self._shrunk(sums, j, means[:, j], variances[:, j], multiclass)
            for sums in per_col for j in range(n_out)
        ]
        return encodings, means

    @staticmethod
    def _moments(overall: np.ndarray, n_out: int, multiclass: bool):
        w = overall[:, 0:1]
        with np.errstate(invalid="ignore", divide="ignore"):
            means = np.where(w > 0, overall[:, 1 : 1 + n_out] / w, 0.0)
            if multiclass:
                variances = means * (1.0 - means)
            else:
                variances = np.maximum(overall[:, 2:3] / np.where(w > 0, w, 1) - means**2, 0)
        return means, variances

    @staticmethod
    def _shrunk(sums, j, y_mean, y_var, multiclass):
        """Empirical-Bayes shrinkage of each category's weighted mean towards y_mean:
        lambda = v n / (v n + s / n), with n the category's weight, v the target's
        variance and s the category's weighted sum of squared deviations."""
        n = sums[:, :, 0]
        sy = sums[:, :, 1 + j]
        syy = sy if multiclass else sums[:, :, 2]
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = sy / n
            ssd = np.maximum(syy - sy * mean, 0.0)
            v = y_var[:, None]
            lam = v * n / (v * n + ssd / n)
            enc = lam * mean + (1.0 - lam) * y_mean[:, None]
        return np.where(np.isnan(enc), np.broadcast_to(y_mean[:, None], enc.shape), enc)

    # ---- using the fit -------------------------------------------------------------

    def transform(self, X):
        check_is_fitted(self, "encodings_")
        if n_columns(X) != len(self.categories_):
            raise ValueError(
                f"X has {n_columns(X)} columns, but the encoder was fitted on "
                f"{len(self.categories_)}"
            )
        multiclass = self.target_type_ == "multiclass"
        n_out = len(self.classes_) if multiclass else 1
        means = np.atleast_1d(np.asarray(self.target_mean_, dtype=np.float64))
        out = np.empty((X.shape[0], len(self.categories_) * n_out), dtype=np.float64)
        for i, cats in enumerate(self.categories_):
            col_codes = codes_in(column_of(X, i), np.asarray(cats))
            known = col_codes >= 0
            for j in range(n_out):
                encoding = np.asarray(self.encodings_[i * n_out + j], dtype=np.float64)
                column = np.full(X.shape[0], means[j])
                column[known] = encoding[col_codes[known]]
                out[:, i * n_out + j] = column
        return out

    def get_feature_names_out(self, input_features=None):
        check_is_fitted(self, "encodings_")
        if input_features is None:
            input_features = getattr(
                self, "feature_names_in_", [f"x{i}" for i in range(len(self.categories_))]
            )
        names = np.asarray(list(input_features), dtype=object)
        if self.target_type_ != "multiclass":
            return names
        return np.asarray(
            [f"{name}_{cls}" for name in names for cls in self.classes_], dtype=object
        )
