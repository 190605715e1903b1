"""One-hot encoding of array columns: columns whose every cell holds a sequence of labels.

Each column keeps the labels chosen by their total sample weight (at most
`max_categories`, each with at least `min_frequency` of the column's label weight) and is
encoded as one 0/1 indicator column per kept label. Columns of integer labels are counted
and encoded by the engine; columns of other hashable labels take a Python path that gives
the same results.
"""

from __future__ import annotations

import math
from itertools import chain
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from scipy.sparse import csr_matrix
from sklearn.utils.validation import check_is_fitted

from tamblewick import _engine
from tamblewick._argcheck import check_arg_type
from tamblewick.core.arraykit import check_same_length
from tamblewick.core.arraykit import unique as unique_extra
from tamblewick.core.sklearn_extra.sklearn_1_5_1_mask.base import BaseEstimator, TransformerMixin

_DUPLICATE_CLASSES = (
    "The classes argument contains duplicate classes. Remove these duplicates before "
    "passing them to MultiLabelBinarizer."
)
_INT64_MAX = np.iinfo(np.int64).max
_UINT64_SIGN = np.uint64(1 << 63)


def _concatenate_cells(cells, kinds) -> np.ndarray:
    """NumPy's concatenation of the cells. Cells that are lists or tuples of integers are
    joined into one array at once instead: converting every small list on its own costs
    far more than the counting, and the labels come out the same."""
    if kinds <= {list, tuple}:
        try:
            flat = np.array(list(chain.from_iterable(cells)))
        except (TypeError, ValueError, OverflowError):
            flat = None
        # uint64 means that cells would have met as int64 and uint64, which gives floats.
        if (flat is not None and flat.ndim == 1 and flat.dtype.kind in "iu"
                and flat.dtype != np.uint64):
            return flat
    return np.concatenate(cells)


def _flatten_integer_cells(column, skip_none: bool) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """The labels of all cells, row after row, and each row's label count, when every
    cell (every one but the None cells, with `skip_none`) is a flat sequence of integers;
    None otherwise."""
    kinds = set(map(type, column))
    has_none = type(None) in kinds
    if has_none and not skip_none:
        return None
    kinds.discard(type(None))
    try:
        if has_none:
            cells = [cell for cell in column if cell is not None]
            counts = (0 if cell is None else len(cell) for cell in column)
        else:
            cells = column
            counts = map(len, column)
        lengths = np.fromiter(counts, dtype=np.int64, count=len(column))
        if len(cells) == 0:
            return None
        flat = _concatenate_cells(cells, kinds)
    except (TypeError, ValueError, OverflowError):
        return None
    if flat.ndim != 1 or flat.dtype.kind not in "iu" or flat.size != int(lengths.sum()):
        return None
    return flat, lengths


def _ordered_int64(values: np.ndarray) -> np.ndarray:
    """Integer labels as int64 in the same order (uint64 shifted by 2**63)."""
    if values.dtype == np.uint64:
        return (values ^ _UINT64_SIGN).view(np.int64)
    return np.ascontiguousarray(values, dtype=np.int64)


def _restore_dtype(labels: np.ndarray, dtype: np.dtype) -> np.ndarray:
    if dtype == np.uint64:
        return labels.view(np.uint64) ^ _UINT64_SIGN
    return labels.astype(dtype, copy=False)


def _count_integer_labels(
    flat: np.ndarray, label_weights: Optional[np.ndarray], scale: float = 1.0
) -> Tuple[np.ndarray, np.ndarray]:
    """Distinct labels of `flat` (in its dtype) and their weights, by weight descending
    and then label ascending."""
    labels, weights = _engine.encoding.label_weights(_ordered_int64(flat), label_weights, scale)
    return _restore_dtype(labels, flat.dtype), weights


def _select_labels(labels, weights, max_categories, min_frequency):
    """The labels that survive the cut to `max_categories` and then the `min_frequency`
    threshold; `labels` and `weights` come ordered by weight descending."""
    # The threshold is a share of every label's weight, the cut ones included; a plain
    # running sum, so both counting paths compare against the same number.
    total = sum(weights.tolist() if isinstance(weights, np.ndarray) else weights)
    if max_categories is not None and len(labels) > max_categories:
        labels, weights = labels[:max_categories], weights[:max_categories]
    if min_frequency:
        threshold = min_frequency * total if isinstance(min_frequency, float) else min_frequency
        if isinstance(weights, np.ndarray):
            labels = labels[weights >= threshold]
        else:
            labels = [label for label, weight in zip(labels, weights) if weight >= threshold]
    return labels


def _sorted_labels(labels) -> list:
    if isinstance(labels, np.ndarray):
        return list(np.sort(labels))
    return sorted(labels)


def _integer_codes(classes: Sequence) -> Optional[np.ndarray]:
    """The class list as int64 codes when every class is an integer that fits."""
    if not all(isinstance(c, (int, np.integer)) for c in classes):
        return None
    values = [int(c) for c in classes]
    if any(v < -_INT64_MAX - 1 or v > _INT64_MAX for v in values):
        return None
    return np.array(values, dtype=np.int64)


def _indicator_block(column, classes: Sequence) -> np.ndarray:
    """The rows x len(classes) int64 block: 1 where a row's cell holds the class."""
    if len(set(classes)) < len(classes):
        raise ValueError(_DUPLICATE_CLASSES)
    codes = _integer_codes(classes)
    flattened = None if codes is None else _flatten_integer_cells(column, skip_none=False)
    if flattened is not None:
        flat, lengths = flattened
        if flat.dtype != np.uint64 or flat.max() <= _INT64_MAX:
            offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
            np.cumsum(lengths, out=offsets[1:])
            return _engine.encoding.indicator_block(
                np.ascontiguousarray(flat, dtype=np.int64), offsets, codes
            )
    return _indicator_block_of_objects(column, classes)


def _indicator_block_of_objects(column, classes: Sequence) -> np.ndarray:
    # Labels are matched by hash and equality, as a dictionary lookup does; a cell that
    # is not iterable or a label that is not hashable raises TypeError.
    position = {label: j for j, label in enumerate(classes)}
    rows: List[int] = []
    cols: List[int] = []
    for r, cell in enumerate(column):
        for label in cell:
            j = position.get(label)
            if j is not None:
                rows.append(r)
                cols.append(j)
    block = np.zeros((len(column), len(classes)), dtype=np.int64)
    block[np.array(rows, dtype=np.intp), np.array(cols, dtype=np.intp)] = 1
    return block


class WeightedArrayEncoder(TransformerMixin, BaseEstimator):
    """Encodes array columns as 0/1 indicator columns, one per kept label of each column;
    the kept labels are chosen by their total sample weight, or given as
    `feature_classes` (column position -> list of labels)."""

    def __init__(
        self,
        min_frequency: float = None,
        max_categories: int = None,
        array_columns: list = None,
        feature_classes: dict = None,
        sparse_output: bool = False,
    ):
        check_arg_type("min_frequency", min_frequency, float, allow_none=True)
        check_arg_type("max_categories", max_categories, int, allow_none=True)
        check_arg_type("array_columns", array_columns, list, allow_none=True)
        check_arg_type("feature_classes", feature_classes, dict, allow_none=True)
        self.min_frequency = min_frequency
        self.max_categories = max_categories
        self.array_columns = array_columns
        self.feature_classes = feature_classes
        self.sparse_output = sparse_output

    def fit(self, X, y=None, sample_weight=None) -> WeightedArrayEncoder:
        if not isinstance(X, np.ndarray):
            raise TypeError("X must be a numpy array")
        if X.ndim != 2:
            raise ValueError(f"Expected a 2D array, but got {X.ndim}D array instead.")
        if X.shape[0] == 0:
            raise ValueError("Cannot fit an encoder with an empty dataset.")
        check_same_length(X, sample_weight, allow_None=True)
        if self.feature_classes is not None:
            self.feature_classes_ = self.feature_classes
            return self

        self.feature_classes_ = {}
        apply_constraints = self.max_categories is not None or self.min_frequency is not None
        if sample_weight is None:
            equal_weights = True
        else:
            weights = np.asarray(sample_weight)
            equal_weights = bool(np.all(weights == weights[0]))
        for i in range(X.shape[1]):
            column = X[:, i]
            labels = weights_of_labels = None
            kinds = set(map(type, column))
            # A column of missing cells only has nothing to concatenate: the counting
            # below skips missing cells and gives it no class.
            if equal_weights and kinds != {type(None)}:
                flat = _concatenate_cells(column, kinds)
                if flat.dtype.kind in "iu":
                    labels, weights_of_labels = self._get_bin_unique(
                        flat, sample_weight, apply_constraints
                    )
                    labels = np.asarray(labels, dtype=flat.dtype)
            if labels is None:
                # A column without any counted label yields nothing: it keeps no class.
                counted = tuple(self._get_bucket_unique(column, sample_weight))
                labels, weights_of_labels = counted if counted else ([], [])
            if apply_constraints:
                labels = _select_labels(
                    labels, weights_of_labels, self.max_categories, self.min_frequency
                )
            self.feature_classes_[i] = _sorted_labels(labels)
        return self

    @staticmethod
    def _get_bin_unique(x_values, w=None, apply_constraints: bool = False):
        """Labels of a flat integer array; with constraints also their weights (each
        occurrence weighs the first entry of `w`, or 1), by weight descending, then label."""
        if not apply_constraints:
            return list(unique_extra(x_values)), None
        scale = 1.0 if w is None else float(np.asarray(w)[0])
        return _count_integer_labels(np.asarray(x_values), None, scale)

    @staticmethod
    def _get_bucket_unique(column_data, w=None) -> Iterator:
        """Yields the labels of a column and their weights (each row's labels weigh the
        row's entry of `w`, or 1), by weight descending, then label; nothing when the
        column has no label. None cells, None labels and NaN floats count for nothing."""
        flattened = _flatten_integer_cells(column_data, skip_none=True)
        if flattened is not None:
            flat, lengths = flattened
            if flat.size == 0:
                return iter(())
            label_weights = None
            if w is not None:
                label_weights = np.repeat(np.asarray(w, dtype=np.float64), lengths)
            return iter(_count_integer_labels(flat, label_weights))

        totals: Dict = {}
        for row, cell in enumerate(column_data):
            if cell is None:
                continue
            weight = 1 if w is None else w[row]
            if isinstance(cell, np.ndarray) and cell.dtype.kind in "iu":
                for label in cell:
                    totals[label] = totals.get(label, 0) + weight
                continue
            for label in cell:
                if label is None or (isinstance(label, float) and math.isnan(label)):
                    continue
                totals[label] = totals.get(label, 0) + weight
        if not totals:
            return iter(())
        pairs = sorted(totals.items(), key=lambda pair: (-pair[1], pair[0]))
        return iter(tuple(zip(*pairs)))

    def fit_transform(self, X, y=None, sample_weight=None):
        return self.fit(X, sample_weight=sample_weight).transform(X)

    def transform(self, X):
        """The int64 indicator matrix, a block per column in column order (a CSR matrix
        when `sparse_output` is set). Labels outside a column's classes are ignored."""
        check_is_fitted(self, "feature_classes_")
        # Built directly rather than through warning-silenced binarizers: the warning
        # filters are process-wide, and transforms run on pool threads.
        blocks = [_indicator_block(X[:, i], self.feature_classes_[i]) for i in range(X.shape[1])]
        # A single block is already the whole matrix: no copy for the common one column.
        encoded = blocks[0] if len(blocks) == 1 else np.concatenate(blocks, axis=1)
        if self.sparse_output:
            return csr_matrix(encoded)
        return encoded

    def get_feature_names_out(self, input_features=None) -> List[str]:
        """"<column name>_<j>" for the j-th kept label of each column, in output order."""
        check_is_fitted(self, "feature_classes_")
        names = self.array_columns if input_features is None else input_features
        if len(names) != len(self.feature_classes_):
            raise ValueError(
                "input_features should have length equal to number of features "
                f"({len(self.feature_classes_)}), got {len(names)}"
            )
        out = []
        for name, key in zip(names, self.feature_classes_):
            out.extend(f"{name!s}_{j}" for j in range(len(self.feature_classes_[key])))
        return out
