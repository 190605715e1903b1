"""The weighted one-hot encoder used by the automatic preprocessing."""

from __future__ import annotations

import numpy as np
from sklearn.preprocessing import OneHotEncoder

from tamblewick.core.sklearn_extra._category_codes import codes_in, column_of, group_sums


class WeightedOHE(OneHotEncoder):
    """A one-hot encoder whose infrequent categories are chosen by sample weight.

    `min_frequency` and `max_categories` compare each category's total sample weight (a
    share of the total weight, for a float `min_frequency`) instead of its row count;
    without sample weights every row weighs 1 and the encoder behaves like scikit-learn's.
    Unknown categories go to the infrequent bucket where there is one.
    """

    def __init__(
        self,
        *,
        categories="auto",
        drop=None,
        sparse_output=True,
        dtype=np.float64,
        handle_unknown="infrequent_if_exist",
        min_frequency=None,
        max_categories=None,
        feature_name_combiner="concat",
    ):
        super().__init__(
            categories=categories,
            drop=drop,
            sparse_output=sparse_output,
            dtype=dtype,
            handle_unknown=handle_unknown,
            min_frequency=min_frequency,
            max_categories=max_categories,
            feature_name_combiner=feature_name_combiner,
        )

    def fit(self, X, y=None, sample_weight=None):
        # The base class counts categories and then asks for the infrequent ones; the
        # weights wait here for that hook.
        self._weighting = (X, None if sample_weight is None else np.asarray(sample_weight))
        try:
            return super().fit(X, y)
        finally:
            del self._weighting

    def fit_transform(self, X, y=None, sample_weight=None):
        return self.fit(X, y, sample_weight=sample_weight).transform(X)

    @property
    def infrequent_categories_(self):
        """Per input column, None or the array of its infrequent categories; all None
        when neither `min_frequency` nor `max_categories` groups any."""
        if not getattr(self, "_infrequent_enabled", False):
            return [None] * len(self.categories_)
        return super().infrequent_categories_

    def _fit_infrequent_category_mapping(self, n_samples, category_counts, missing_indices):
        X, weights = self._weighting
        if weights is not None:
            weights = np.asarray(weights, dtype=np.float64).ravel()
            if weights.shape[0] != n_samples:
                raise ValueError(
                    f"sample_weight has {weights.shape[0]} entries for {n_samples} rows"
                )
            category_counts = [
                group_sums(codes_in(column_of(X, i), cats), weights, len(cats))[:, 0]
                for i, cats in enumerate(self.categories_)
            ]
            n_samples = float(weights.sum())
        super()._fit_infrequent_category_mapping(n_samples, category_counts, missing_indices)
