"""The analytics tree service: coreset trees of distinct rows weighted by how often they
occur, with no model, and the export of a hashed-row estimator.

The estimator lists each frequent distinct row by the MD5 digest of its text, with the
frequency band of its weight per sequence unit, and a second file holds the sampling
probability of each band for a range of percents. Neither file protects anything: the
row keys are plain MD5 digests without a salt, so anyone holding a candidate row can
recompute its key, and a band index or probability travels side by side with the random
factor that masks it, so multiplying (or cutting off the suffix) gives it back. The
draws come from the interpreter's process-wide `random` generator, which nothing here
seeds.
"""

from __future__ import annotations

import gzip as gzip_format
import hashlib
import os
import pathlib
import random
import shutil
from collections.abc import Mapping
from typing import Any, Callable, Tuple, Union

import numpy as np
import pandas as pd

from tamblewick import _engine
from tamblewick._argcheck import checked_keywords, checked_result, declared
from tamblewick.core.arraykit import unique_2d_hash
from tamblewick.core.coreset.analytics_sampler import CoresetAnalytics
from tamblewick.core.helpers import aggregate_children
from tamblewick.core.tree.common import TreeOptimizedFor
from tamblewick.data import DataParams
from tamblewick.data.manager import DataManagerT
from tamblewick.services.common import (
    CategoricalEncoding,
    CoresetParams,
    DataTuningParamsClassification,
)
from tamblewick.services.coreset_tree._base import CoresetTreeService
from tamblewick.services.coreset_tree._build_front import CoresetTreeServiceUnsupervisedMixin
from tamblewick.utils import telemetry, unsupported_method_in

__all__ = ["CoresetTreeServiceAnalytics", "SAMPLING_METHODS", "MAX_SAMPLES",
           "get_sampling_prob", "arrange_probs", "prepare_sampling_probs",
           "prepare_probability_data"]

_PERCENTS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4)


def _rows(table):
    """A method table from (threshold, probabilities) pairs, percents in ascending order."""
    return {threshold: dict(zip(_PERCENTS, probs)) for threshold, probs in table}


# Per sampling method: frequency thresholds (descending), each with the sampling
# probability of every percent.
SAMPLING_METHODS = {
    1: _rows([
        (100000000, (0.0002, 0.0005, 0.0005, 0.001, 0.002, 0.003, 0.004, 0.005, 0.008)),
        (10000000, (0.0005, 0.001, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1)),
        (1000000, (0.001, 0.002, 0.005, 0.01, 0.015, 0.02, 0.05, 0.11, 0.35)),
        (100000, (0.005, 0.01, 0.01, 0.02, 0.05, 0.1, 0.36, 0.95, 1.0)),
        (10000, (0.025, 0.05, 0.085, 0.2, 0.5, 1.0, 1.0, 1.0, 1.0)),
        (0, (0.025, 0.05, 0.3, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0)),
    ]),
    2: _rows([
        (100000000, (0.001, 0.002, 0.007, 0.01, 0.03, 0.05, 0.07, 0.13, 0.19)),
        (10000000, (0.0025, 0.005, 0.01, 0.02, 0.05, 0.08, 0.11, 0.17, 0.28)),
        (1000000, (0.005, 0.01, 0.035, 0.05, 0.1, 0.15, 0.2, 0.44, 0.5)),
        (100000, (0.01, 0.03, 0.05, 0.07, 0.15, 0.2, 0.5, 0.65, 0.8)),
        (10000, (0.012, 0.03, 0.07, 0.1, 0.35, 0.5, 0.7, 0.8, 0.9)),
        (0, (0.012, 0.03, 0.05, 0.2, 0.3, 0.5, 0.65, 0.8, 0.85)),
    ]),
    3: _rows([
        (100000000, (0.0002, 0.0005, 0.0005, 0.001, 0.002)),
        (10000000, (0.0005, 0.001, 0.001, 0.002, 0.005)),
        (1000000, (0.0025, 0.005, 0.005, 0.0075, 0.01)),
        (100000, (0.005, 0.01, 0.01, 0.02, 0.02)),
        (10000, (0.025, 0.05, 0.085, 0.2, 0.5)),
        (0, (0.025, 0.05, 0.3, 0.5, 1.0)),
    ]),
}

# The most rows an estimator keeps.
MAX_SAMPLES = 30000000

_SERVICE_NAME = "CoresetTreeServiceAnalytics"
_INVALID_METHOD = "Invalid method number."
_SEPARATOR = "|"
# Rows written per step of the estimator file, so that a large table is not turned into
# text all at once.
_WRITE_ROWS = 1 << 20


def get_sampling_prob(freq, method=1) -> int:
    """The band index (0 to 5) of a frequency: the position, in ascending threshold
    order, of the largest threshold strictly below it; 0 when none is (0, negative, NaN).
    An unknown method reads method 1's thresholds."""
    table = SAMPLING_METHODS.get(method, SAMPLING_METHODS[1])
    n = len(table)
    for number, threshold in enumerate(table):
        if threshold < freq:
            return n - number - 1
    return 0


def _band_indices(freqs: np.ndarray, table) -> np.ndarray:
    """`get_sampling_prob` of every frequency at once: the number of thresholds strictly
    below it, less one, and 0 for none."""
    thresholds = np.array(sorted(table), dtype=np.float64)
    below = np.searchsorted(thresholds, freqs, side="left")
    return np.maximum(below - 1, 0)


def _row_texts(data, separator: str) -> list:
    return [separator.join([str(value) for value in row]) for row in data]


def _md5_column(texts) -> np.ndarray:
    md5 = hashlib.md5
    keys = [md5(text.encode("utf-8")).hexdigest() for text in texts]
    return np.array(keys, dtype="<U32").reshape(-1, 1)


def _engine_keys(data: np.ndarray, separator: str) -> np.ndarray:
    keys = _engine.rowkeys.float_row_keys(np.ascontiguousarray(data), separator, n_threads=0)
    return keys.view("U32").reshape(-1, 1)


def arrange_probs(data, separator=_SEPARATOR) -> np.ndarray:
    """The row key of every row of `data`, as one column: the MD5 hex digest of the
    row's values, each as the interpreter's `str` writes it, joined by `separator`.

    A two-dimensional float64 array is keyed by the engine, which writes the values'
    text exactly as the interpreter does; anything else is keyed row by row here."""
    if isinstance(data, np.ndarray) and data.ndim == 2 and data.dtype == np.float64:
        return _engine_keys(data, separator)
    return _md5_column(_row_texts(data, separator))


def prepare_sampling_probs(sampling_probs, /) -> np.ndarray:
    """Each band index masked by a random suffix, as one column of texts: the index, a
    point and an integer drawn from 1000 to 9999."""
    randint = random.randint
    masked = [f"{value}.{randint(1000, 9999)}" for value in sampling_probs]
    return np.array(masked, dtype=str).reshape(-1, 1)


def prepare_probability_data(method_number) -> pd.DataFrame:
    """The sampling-probability table of a method, each value masked by a draw d from
    [0, 1) written before it as the pair (d, value / d): the percents on the first line,
    then one line of probabilities per threshold in ascending order. Every column label
    is the empty text."""
    table = SAMPLING_METHODS.get(method_number)
    if not table:
        raise ValueError(_INVALID_METHOD)
    uniform = random.uniform

    def masked(values):
        line = []
        for value in values:
            d = uniform(0, 1)
            line += [d, value / d]
        return line

    lines = [masked(next(iter(table.values())).keys())]
    lines += [masked(table[threshold].values()) for threshold in sorted(table)]
    frame = pd.DataFrame(lines)
    frame.columns = [""] * frame.shape[1]
    return frame


def _normalised_data_params(data_params, data_manager):
    """Data parameters that ask for no categorical encoding, unless a mapping names a
    method of its own: the coreset keeps the stored features column for column."""
    key = CategoricalEncoding.ENCODING_METHOD_KEY
    if data_params is None and data_manager:
        # A manager of its own (a loaded service's among them) keeps its data
        # parameters: a new record would replace its features and sequence column.
        data_manager.data_params.cat_encoding_method = CategoricalEncoding.NOTHING
        return None
    if data_params is None:
        return {key: CategoricalEncoding.NOTHING}
    if isinstance(data_params, DataParams):
        data_params.cat_encoding_method = CategoricalEncoding.NOTHING
        return data_params
    if isinstance(data_params, Mapping):
        # Any mapping, an ordered one too: passed on as it stands it would keep another
        # encoding, and the processed columns would no longer match the query's.
        normalised = {key: CategoricalEncoding.NOTHING}
        normalised.update(data_params)
        return normalised
    return data_params


def _merged_rows(X: np.ndarray, weights: np.ndarray, separator: str):
    """Rows that are equal after the integer cast as one row, at its first position,
    with the summed weight: (rows, weights, texts or None). Numeric rows are equal when
    their bytes are, which for the cast values is when their texts are; object rows are
    compared by their text, which is also returned for hashing."""
    if X.dtype != object:
        if len(X) == 0:
            return X, weights, None
        _, first, inverse = unique_2d_hash(X, return_index=True, return_inverse=True)
        if len(first) == len(X):
            return X, weights, None
        sums = np.bincount(np.asarray(inverse).ravel(), weights=weights)
        order = np.argsort(first, kind="stable")
        return X[np.asarray(first)[order]], sums[order], None
    texts = np.array(_row_texts(X, separator), dtype=object)
    codes, uniques = pd.factorize(texts)
    if len(uniques) == len(X):
        return X, weights, texts
    # Codes follow the order of first appearance.
    _, first = np.unique(codes, return_index=True)
    sums = np.bincount(codes, weights=weights)
    return X[first], sums, texts[first]


def _export_path(given, prefix: str) -> pathlib.Path:
    if given is not None:
        return pathlib.Path(given).with_suffix(".csv")
    stamp = pd.Timestamp.now().strftime("%Y%m%d%H%M%S")
    return pathlib.Path.cwd() / f"{prefix}{stamp}.csv"


def _write_table(table: np.ndarray, path: pathlib.Path) -> None:
    # Neither a key nor a masked band can hold a comma, a quote or a line break, so the
    # fields need no quoting.
    with open(path, "w", encoding="utf-8", newline="") as out:
        for start in range(0, len(table), _WRITE_ROWS):
            out.write("".join(f"{key},{band}\n"
                              for key, band in table[start:start + _WRITE_ROWS].tolist()))


def _gzipped(path: pathlib.Path) -> pathlib.Path:
    target = path.with_name(path.name + ".gz")
    with open(path, "rb") as source, gzip_format.open(target, "wb") as sink:
        shutil.copyfileobj(source, sink)
    path.unlink()
    return target


class CoresetTreeServiceAnalytics(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    """Coreset tree service for analytics: each node's coreset keeps the distinct rows
    of its data, weighted by how often they occur, and `get_estimator` turns a level's
    coreset into a table that estimates counts over the data. It trains no model: the
    model operations raise NotImplementedError."""

    # Settings the analytics coreset fixes whatever the caller gives.
    _parameter_notes = {
        "model_cls": "not used: this service trains no model.",
        "chunk_sample_ratio": "not used: every distinct row counts, none is kept "
                              "besides the coreset.",
    }
    _coreset_cls = CoresetAnalytics
    _coreset_params_cls = CoresetParams
    _data_tuning_params_cls = DataTuningParamsClassification

    @telemetry
    @checked_keywords
    def __init__(
        self,
        *,
        data_manager: DataManagerT = None,
        data_params: Union[DataParams, dict] = None,
        data_tuning_params: Union[DataTuningParamsClassification, dict] = None,
        n_instances: int = None,
        max_memory_gb: int = None,
        n_classes: int = None,
        optimized_for: Union[list, str] = TreeOptimizedFor.training,
        chunk_size: int = None,
        chunk_by: Union[Callable, str, list] = None,
        coreset_params: Union[CoresetParams, dict] = None,
        working_directory: Union[str, os.PathLike] = None,
        cache_dir: Union[str, os.PathLike] = None,
        node_train_function: Callable[[np.ndarray, np.ndarray, np.ndarray], Any] = None,
        node_train_function_params: dict = None,
        node_metadata_func: Callable[[Tuple[np.ndarray], np.ndarray, Union[list, None]],
                                     Union[list, dict, None]] = None,
        chunk_sample_ratio: float = None,
        model_cls: Any = None,
    ):
        # No model: whatever the caller names is not used.
        self.model_cls = None
        super().__init__(
            data_manager=data_manager,
            data_params=_normalised_data_params(data_params, data_manager),
            n_instances=n_instances,
            max_memory_gb=max_memory_gb,
            n_classes=n_classes,
            optimized_for=optimized_for,
            chunk_size=chunk_size,
            data_tuning_params=data_tuning_params,
            coreset_params=coreset_params,
            working_directory=working_directory,
            cache_dir=cache_dir,
            node_train_function=node_train_function,
            node_train_function_params=node_train_function_params,
            node_metadata_func=node_metadata_func,
            chunk_sample_ratio=chunk_sample_ratio,
            model_cls=None,
            chunk_by=chunk_by,
        )
        # Every distinct row counts: nothing is sampled from a chunk, and only the
        # coreset rows are stored.
        self.chunk_sample_ratio = 0.0
        self.save_all = False

    @checked_keywords
    def _get_tree_coreset(self, tree_idx: int, level: int, seq_from, seq_to,
                          purpose: str = None, **params) -> dict:
        query = self._get_coreset_internal(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            inverse_class_weight=True, purpose=purpose)
        X = query["X"]
        # Taken before the processing, which may fill missing cells in.
        missing = np.asarray(pd.isna(X))
        processed, preprocessing, _ = self._apply_auto_processing(
            ind=query["ind"], X=X, w=query["w"], sparse_threshold=0,
            calc_replacements=False, allow_drop_rows=False)
        X_processed = np.asarray(processed["X_processed"])
        removed = sorted(int(position) for position in (
            (preprocessing.missing_values_params or {}).get("removed_features") or []))
        if removed:
            # The processing removes a column without any value; the analytics coreset
            # keeps every column, its missing values as NaN.
            if X_processed.dtype.kind not in "fcO":
                X_processed = X_processed.astype(np.float64)
            X_processed = np.insert(X_processed, [p - k for k, p in enumerate(removed)],
                                    np.nan, axis=1)
        ind_processed = np.asarray(processed["ind_processed"])
        if X_processed.shape != missing.shape:
            raise ValueError(
                "The analytics coreset keeps the features column for column, but the "
                f"processing turned {missing.shape} features into {X_processed.shape}; "
                "use the categorical encoding method "
                f"{CategoricalEncoding.NOTHING!r} in data_params")
        props = query.get("props")
        positions, weights = aggregate_children(X_processed, np.array(query["w"]))
        X_kept = X_processed[positions]
        mask = missing[positions]
        if mask.any():
            if X_kept.dtype.kind not in "fcO":
                X_kept = X_kept.astype(np.float64)
            X_kept[mask] = np.nan
        return {
            "ind": ind_processed[positions],
            "X": self.data_manager.convert_encoded_data_to_user(X_kept),
            "w": weights,
            "n_represents": query["n_represents"],
            "props": None if props is None else np.asarray(props)[positions],
        }

    @telemetry
    @declared({"tree_idx": (int,), "level": (int,)})
    def get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from: Any = None,
                    seq_to: Any = None) -> dict:
        """The distinct rows of one level of a tree (or of a sequence range), each with
        its summed weight.

        Parameters:
            tree_idx: index of the tree.
            level: level counted from the head of the tree (0).
            seq_from, seq_to: the sequence range to take the rows of.

        Returns:
            A dictionary with "ind", "X" (the user's values, NaN where a value is
            missing), "w", "n_represents" and "props".

        Raises:
            TypeError: `tree_idx` or `level` not an int.
            ValueError: no tree built yet, or categorical features encoded into more
                columns (use the categorical encoding "nothing").
        """
        self._requires_tree()
        result = self._get_tree_coreset(tree_idx, level, seq_from, seq_to,
                                        purpose="analytics")
        return checked_result(result, dict)

    @telemetry
    @declared({"level": (int,), "method": (int,), "num_seq": (int,)})
    def get_estimator(self, level: int = 0, seq_from: Any = None, seq_to: Any = None,
                      method: int = 1, missing_replacement: Any = -1,
                      num_seq: int = 1) -> np.ndarray:
        """The estimator table of one level: a row key and a masked band index for every
        distinct row whose weight per sequence unit is above the method's second-lowest
        threshold, at most `MAX_SAMPLES` of them (the heaviest when there are more).

        The weights are divided by the number of dates of the range at the data's
        granularity when a range is given, else by `num_seq`. Missing values become
        `missing_replacement`, values are cast to integers column by column, and rows
        that the cast makes equal count as one.

        Parameters:
            level, seq_from, seq_to: as in `get_coreset`.
            method: the sampling-method table (an unknown number takes table 1).
            missing_replacement: the value that stands for a missing one.
            num_seq: the number of sequence units the data spans, without a range.

        Returns:
            The table as an array: the row key columns, then the band index.

        Raises:
            TypeError: `level`, `method` or `num_seq` not an int.
            ValueError: `num_seq` below 1, or a range holding no date.
        """
        if num_seq < 1:
            raise ValueError(f"num_seq must be at least 1, got {num_seq}")
        prob_data = SAMPLING_METHODS.get(method, SAMPLING_METHODS[1])
        frequency_threshold = sorted(prob_data)[1]
        result = self.get_coreset(level=level, seq_from=seq_from, seq_to=seq_to)
        if seq_from or seq_to:
            seq_from, seq_to = self.tree._transform_seq_params(seq_from, seq_to)
            granularity = self.data_manager.data_params_internal.seq_granularity_
            units = pd.date_range(start=seq_from, end=seq_to, freq=granularity)
            freq_adjustment = len(units)
            if freq_adjustment == 0:
                raise ValueError(
                    f"The sequence range from {seq_from} to {seq_to} holds no date at the "
                    f"granularity {granularity!r}")
        else:
            freq_adjustment = num_seq
        X = np.asarray(result["X"])
        weights = np.asarray(result["w"], dtype=np.float64)
        X = np.where(pd.isna(X), missing_replacement, X)
        for i in range(X.shape[1]):
            try:
                X[:, i] = X[:, i].astype(int)
            except ValueError:
                pass  # a column of texts that are not integers keeps its texts
        X, weights, texts = _merged_rows(X, weights, _SEPARATOR)
        adjusted_weights = weights / freq_adjustment
        keep = adjusted_weights > frequency_threshold
        filtered_weights = adjusted_weights[keep]
        rows = np.flatnonzero(keep)
        if len(filtered_weights) > MAX_SAMPLES:
            top = np.argsort(-filtered_weights, kind="stable")[:MAX_SAMPLES]
            filtered_weights, rows = filtered_weights[top], rows[top]
        sampling_probs = _band_indices(filtered_weights, prob_data)
        if texts is None:
            prepared_features = arrange_probs(X[rows])
        else:
            prepared_features = _md5_column(texts[rows])
        prepared_sampling_probs = prepare_sampling_probs(sampling_probs)
        return np.hstack([prepared_features, prepared_sampling_probs])

    @telemetry
    @declared({"level": (int,), "num_seq": (int,), "method": (int,)})
    def save_estimator(self, level: int = 0, seq_from: Any = None, seq_to: Any = None,
                       num_seq: int = 1, method: int = 1,
                       estimator_path: Union[str, os.PathLike] = None,
                       preprocessing_data_path: Union[str, os.PathLike] = None,
                       gzip: bool = True) -> None:
        """Writes the estimator table and the masked sampling-probability table of
        `method` as two CSV files without header, compressed with gzip unless `gzip` is
        false; default names carry the local time, in the current directory. Prints
        where both went.

        Parameters:
            level, seq_from, seq_to, num_seq, method: as in `get_estimator`.
            estimator_path, preprocessing_data_path: the two files' paths (their
                folders are made); None for the default names.
            gzip: compress both files (".gz" added).

        Raises:
            TypeError, ValueError: as in `get_estimator`.
        """
        table = self.get_estimator(level=level, seq_from=seq_from, seq_to=seq_to,
                                   method=method, num_seq=num_seq)
        probability_data = prepare_probability_data(method)
        for given in (estimator_path, preprocessing_data_path):
            if given is not None:
                pathlib.Path(given).parent.mkdir(parents=True, exist_ok=True)
        estimator_file = _export_path(estimator_path, "estimator_")
        preprocessing_file = _export_path(preprocessing_data_path, "preprocessing_")
        _write_table(table, estimator_file)
        probability_data.to_csv(preprocessing_file, header=False, index=False)
        if gzip:
            estimator_file = _gzipped(estimator_file)
            preprocessing_file = _gzipped(preprocessing_file)
        # The paths are progress lines: a build with verbose=0 asked for silence.
        if getattr(self.data_manager, "verbose", 1):
            print(f"Estimator saved to: {estimator_file}")
            print(f"Preprocessing data saved to: {preprocessing_file}")

    @unsupported_method_in(_SERVICE_NAME)
    def fit(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def predict(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def predict_proba(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def get_cleaning_samples(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def auto_preprocessing(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def get_important_samples(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def update_targets(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def update_features(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def set_seen_indication(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def explain(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def grid_search(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def get_hyperparameter_tuning_data(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def holdout_validate(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def seq_dependent_validate(self, *args, **kwargs):
        pass

    @unsupported_method_in(_SERVICE_NAME)
    def cross_validate(self, *args, **kwargs):
        pass
