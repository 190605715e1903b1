"""The column transformer of the automatic preprocessing, with sample weights routed to
the entries that use them."""

from __future__ import annotations

from typing import List

import numpy as np
import pandas as pd
import scipy.sparse as sp
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.utils.validation import check_is_fitted


class WeightedColumnTransformer(ColumnTransformer):
    """A column transformer whose `fit_transform` hands `sample_weight` to the entries
    named in `apply_sample_weight`, and only to them.

    Entries are (name, transformer, list of column positions). The output holds the
    blocks of the entries in list order, then the columns that no entry names (with
    `remainder` "passthrough"), unchanged. Where a block is sparse, the whole output is
    sparse when its density is below `sparse_threshold`, dense otherwise.
    """

    def __init__(
        self,
        transformers,
        *,
        apply_sample_weight=None,
        remainder="drop",
        sparse_threshold=0.3,
        n_jobs=None,
        transformer_weights=None,
        verbose=False,
        verbose_feature_names_out=True,
    ):
        super().__init__(
            transformers,
            remainder=remainder,
            sparse_threshold=sparse_threshold,
            n_jobs=n_jobs,
            transformer_weights=transformer_weights,
            verbose=verbose,
            verbose_feature_names_out=verbose_feature_names_out,
        )
        self.apply_sample_weight = apply_sample_weight

    def fit(self, X, y=None, sample_weight=None):
        self.fit_transform(X, y, sample_weight=sample_weight)
        return self

    def fit_transform(self, X, y=None, sample_weight=None):
        if self.remainder not in ("drop", "passthrough"):
            raise ValueError("remainder must be 'drop' or 'passthrough'")
        n_features = X.shape[1]
        weighted = set(self.apply_sample_weight or ())
        fitted, blocks, named = [], [], set()
        for name, transformer, columns in self.transformers:
            columns = list(columns)
            named.update(columns)
            if transformer == "drop" or not columns:
                # Nothing to fit: the entry keeps its unfitted transformer.
                fitted.append((name, transformer, columns))
                continue
            part = _columns(X, columns)
            if transformer == "passthrough":
                fitted.append((name, transformer, columns))
                blocks.append(_as_block(part))
                continue
            est = clone(transformer)
            if name in weighted and sample_weight is not None:
                out = est.fit_transform(part, y, sample_weight=sample_weight)
            else:
                out = est.fit_transform(part, y)
            fitted.append((name, est, columns))
            blocks.append(out)
        remaining = [i for i in range(n_features) if i not in named]
        if remaining:
            fitted.append(("remainder", self.remainder, remaining))
            if self.remainder == "passthrough":
                blocks.append(_as_block(_columns(X, remaining)))
        self.transformers_ = fitted
        self.n_features_in_ = n_features
        self.sparse_output_ = _sparse_wanted(blocks, self.sparse_threshold)
        return _stack(blocks, self.sparse_output_, X.shape[0])

    def transform(self, X):
        check_is_fitted(self, "transformers_")
        blocks = []
        for _name, transformer, columns in self.transformers_:
            if transformer == "drop" or not columns:
                continue
            part = _columns(X, columns)
            if transformer == "passthrough":
                blocks.append(_as_block(part))
            else:
                blocks.append(transformer.transform(part))
        return _stack(blocks, self.sparse_output_, X.shape[0])


def _columns(X, columns: List[int]):
    if isinstance(X, pd.DataFrame):
        return X.iloc[:, columns]
    return np.asarray(X)[:, columns]


def _as_block(part) -> np.ndarray:
    """Passed-through columns as an array: numeric when every cell is a number, so that
    the encoded matrix stays numeric; else as they stand."""
    block = part.to_numpy() if isinstance(part, pd.DataFrame) else np.asarray(part)
    if block.dtype == object:
        try:
            return block.astype(np.float64)
        except (TypeError, ValueError):
            return block
    return block


def _sparse_wanted(blocks, threshold: float) -> bool:
    if not any(sp.issparse(b) for b in blocks):
        return False
    nnz = sum(b.nnz if sp.issparse(b) else np.count_nonzero(b) for b in blocks)
    total = sum(b.shape[0] * b.shape[1] for b in blocks)
    return total > 0 and nnz / total < threshold


def _stack(blocks, sparse: bool, n_rows: int):
    if not blocks:
        return np.empty((n_rows, 0))
    if sparse:
        return sp.hstack([sp.csr_matrix(b) for b in blocks]).tocsr()
    return np.hstack([b.toarray() if sp.issparse(b) else np.asarray(b) for b in blocks])
