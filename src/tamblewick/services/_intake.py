"""The intake of a service build: the targets it counts as missing (which updates of
targets refuse too), the checks of one dataset, the chunk-by settlement, the frame
road's pairing, target hint and column warning, the frame types from the schema, and
the Databricks streams.

Plain functions of the state they are given; the methods of `CoresetServiceBase` call
them. Every road is a one-pass lazy stream: a dataset is checked, copied and
preprocessed only when the build draws it.
"""

from __future__ import annotations

import contextlib
import pathlib
from typing import Any, Callable, Iterable, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

from tamblewick.data import Dataset
from tamblewick.data import helpers as data_helpers
from tamblewick.data.databricks.connection import DatabricksConnection
from tamblewick.data.databricks.manager import DatabricksQueryManager
from tamblewick.data.databricks.utils import PREFIX, TARGET_PREFIX, save_databricks_chunks
from tamblewick.utils import user_warning

MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE = (
    "Missing target (y). Please provide target data or use the class data_param input "
    "parameter to specify the target column."
)
DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE = (
    "The target data has a different number of data instances compared to the feature data"
)
DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE = (
    "The weight data has a different number of data instances compared to the feature data"
)
DIFFERING_TARGET_AND_FEATURE_DATASETS_MESSAGE = (
    "The number of target datasets differs from the number of feature datasets"
)
NO_DATASETS_MESSAGE = "No datasets to build from"
_MISSING_ARRAY_TARGET_MESSAGE = "Missing target (y). Please provide target data."
_FEATURE_SHAPE_MESSAGE = "Feature data must have shape of (`n_samples`,`n_features`)."
_EVERY_BUILD = "every_build"


def _differing_rows_message(field: str) -> str:
    return f"The {field} data has a different number of data instances compared to the feature data"


def check_row_counts(dataset: Dataset) -> None:
    """Target, weights, indices and properties must each have one entry per feature row:
    a mis-sized index or property array would otherwise misalign what is stored."""
    n = dataset.X.shape[0]
    if dataset.y is not None and dataset.y.shape[0] != n:
        raise ValueError(DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE)
    if dataset.sample_weight is not None and dataset.sample_weight.shape[0] != n:
        raise ValueError(DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE)
    for field in ("ind", "props"):
        value = getattr(dataset, field)
        if value is not None and np.shape(value)[0] != n:
            raise ValueError(_differing_rows_message(f"`{field}`"))


def pairs_in_step(features: Iterable, targets: Iterable) -> Iterator[tuple]:
    """(feature frame, target frame) pairs by position; one side ending before the other
    is an error, since a whole frame would otherwise be dropped unseen."""
    features, targets = iter(features), iter(targets)
    for feature in features:
        try:
            target = next(targets)
        except StopIteration:
            raise ValueError(DIFFERING_TARGET_AND_FEATURE_DATASETS_MESSAGE) from None
        yield feature, target
    for _ in targets:
        raise ValueError(DIFFERING_TARGET_AND_FEATURE_DATASETS_MESSAGE)



# --- one dataset of the array road ------------------------------------------------------


def missing_target_positions(y: np.ndarray) -> list:
    """The ascending positions of the targets that the build counts as missing: NaN, an
    infinity or None (and pandas' missing markers in an object array)."""
    positions = {int(p) for p in data_helpers._get_inf_nan_indexes(y)}
    if y.dtype.kind == "O":
        positions.update(np.flatnonzero(pd.isna(y)).tolist())
    return sorted(positions)


def checked_dataset(dataset: Dataset, is_supervised: bool) -> Dataset:
    """A dataset of the array road, its arrays already checked one by one, checked as a
    whole: a target where the service learns from one, a one-dimensional target, a
    two-dimensional feature array and one entry per feature row in every other field."""
    if is_supervised and dataset.y is None:
        raise ValueError(_MISSING_ARRAY_TARGET_MESSAGE)
    if dataset.y is not None and dataset.y.ndim == 2:
        dataset = dataset._replace(y=data_helpers.y_to1d(dataset.y))
    if dataset.X is None or len(dataset.X.shape) != 2:
        raise ValueError(_FEATURE_SHAPE_MESSAGE)
    check_row_counts(dataset)
    return dataset


# --- chunk-by and the build sequence ----------------------------------------------------


def settle_chunk_by(seq_column: Optional[dict], chunk_by, internal, new_sequence):
    """The chunking key of one build, from the service's `chunk_by` and the sequence
    column's own "chunk_by"; with "every_build" chunking the build's sequence is settled
    too and kept on the internal data parameters `internal`."""
    if seq_column and seq_column.get("chunk_by") and chunk_by:
        raise ValueError(
            "Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.")
    every_build = (
        (seq_column and _is_text(seq_column.get("chunk_by"), _EVERY_BUILD))
        or _is_text(chunk_by, _EVERY_BUILD))
    if every_build:
        datetime_format = (seq_column or {}).get("datetime_format")
        running = internal.seq_every_build
        if datetime_format:
            # A running sequence does not stand in for a missing one: every build of a
            # dated sequence says its own date.
            if not new_sequence:
                raise ValueError(
                    "When using 'every_build' chunking together with a 'datetime_format', "
                    "a 'seq' must be passed for every build call.")
            parsed = pd.to_datetime(new_sequence, format=datetime_format, errors="coerce")
            if parsed is pd.NaT:
                raise ValueError(
                    "Invalid 'seq' passed for 'every_build' chunking with 'granularity' "
                    f"defined. Expected format: {datetime_format}, value passed: "
                    f"{new_sequence}")
        elif not new_sequence and not running:
            new_sequence = 1
            user_warning(
                "No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1.")
        elif not new_sequence:
            try:
                new_sequence = running + 1
            except TypeError as exc:
                raise TypeError(
                    "Invalid 'sequence' passed for 'every_build' chunking. Expected integer."
                ) from exc
        internal.seq_every_build = new_sequence
        return _EVERY_BUILD
    if seq_column and seq_column.get("chunk_by") is True:
        return "seq_column"
    return chunk_by


def _is_text(value, text: str) -> bool:
    return isinstance(value, str) and value == text


# --- the frame road ---------------------------------------------------------------------


def checked_processed_dataset(dataset: Dataset, is_supervised: bool, data_manager) -> Dataset:
    """A dataset that the data manager made of a frame: its target present where the
    service learns from one, and one entry per feature row in every other field."""
    if is_supervised and dataset.y is None:
        raise ValueError(_missing_target_message(data_manager))
    check_row_counts(dataset)
    return dataset


def _missing_target_message(data_manager) -> str:
    """The message of a frame without its target: a target column named in the data
    parameters but absent from the frame is most often misspelt, so it is named, with
    the frame's column that comes closest."""
    name = data_manager.target_col
    if name is None:
        return MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
    import difflib

    # Without declared features every other column became a feature, the meant target
    # among them.
    columns = [str(c) for c in data_manager.features_cols]
    close = difflib.get_close_matches(str(name), columns, n=1)
    hint = f" (did you mean {close[0]!r}?)" if close else ""
    return (f"{MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE} "
            f"The target column {name!r} named in data_params is not in the data{hint}: "
            "give the name of the frame's target column as data_params['target']['name'], "
            "or pass the targets as target_datasets.")


@contextlib.contextmanager
def extending_build(data_manager, partial) -> Iterator[None]:
    """Tells the data manager, while a build runs, whether it adds rows to those a built
    service stores, whose labels the new ones must then be of the kind of."""
    data_manager.extending_build = bool(partial)
    try:
        yield
    finally:
        data_manager.extending_build = False


def telling_unused_columns(data_manager, frames, chunk_by) -> Iterator:
    """`frames` unchanged, with one warning for the columns of the first frame that the
    tree does not take: a tree keeps the columns of its first build, so further columns
    of a partial build are left out, as a missing column is refused. The columns that
    `chunk_by` groups by are taken."""
    grouping = chunk_by if isinstance(chunk_by, list) else (
        [] if chunk_by is None or callable(chunk_by) else [chunk_by])
    frames = iter(frames)
    for first in frames:
        frame = first[0] if isinstance(first, tuple) else first
        if frame is not None:
            seq_name = (data_manager.data_params.seq_column or {}).get("name")
            known = {data_manager.index_col, data_manager.target_col, seq_name,
                     *data_manager.features_cols, *data_manager.properties_cols,
                     *grouping}
            unused = [c for c in frame.columns if c not in known]
            if unused:
                user_warning(
                    f"The column(s) {unused} are not among the service's features "
                    f"({', '.join(map(str, data_manager.features_cols))}) and are left out "
                    "of this build: a tree keeps the features of its first build.")
        yield first
        break
    yield from frames


# --- frame types from the schema --------------------------------------------------------


def schema_feature_type(schema, feature_name) -> Optional[str]:
    """The type that the data schema or the dataset schema declares for a feature, as
    text, or None."""
    for table in (schema.data_schema, schema.dataset_schema):
        columns = getattr(table, "columns", None)
        if columns is None:
            continue
        for column in columns:
            if column.name == feature_name:
                return str(column.dtype)
    return None


def frame_with_schema_types(X: np.ndarray, features: list, bool_positions,
                            feature_type: Callable[[str], Optional[str]],
                            cat_columns: Optional[list], features_out: Optional[list]
                            ) -> pd.DataFrame:
    """`X` as a frame of the columns `features_out` (else the names of `features`), its
    object columns typed as `feature_type` of their name declares them (boolean features
    stay as they are) and `cat_columns` made categorical."""
    if features_out is None:
        features_out = [f.name for f in features]
    # Object cells stay object columns (newer pandas would make text columns strings),
    # so that the schema decides their types.
    df = pd.DataFrame(X, columns=features_out, dtype=object if X.dtype == object else None)
    bool_names = ([] if bool_positions is None
                  else [f.name for i, f in enumerate(features) if i in bool_positions])
    object_columns = [c for c in df.columns
                      if df[c].dtype == np.dtype(object) and c not in bool_names]
    for column in object_columns:
        declared = feature_type(column)
        try:
            if declared is not None and "int" in declared:
                df[column] = df[column].astype(int)
            elif declared is None or "float" in declared:
                df[column] = df[column].astype(float)
        except (TypeError, ValueError):
            continue
    if cat_columns:
        for column in cat_columns:
            df[column] = df[column].astype("category")
    return df


# --- tensors and Databricks queries -----------------------------------------------------


def tensorflow_frame(dataset) -> pd.DataFrame:
    """The frame of a (TensorFlow dataset, dataset information) pair; the TensorFlow
    datasets library is loaded only here."""
    import tensorflow_datasets as tfds

    return pd.DataFrame(tfds.as_dataframe(*dataset))


def saved_query_files(local_copy_dir: pathlib.Path) -> Optional[Tuple[list, Optional[list]]]:
    """The feature and target chunk files that an earlier query saved in
    `local_copy_dir` (None for no target files), or None when it holds no feature
    chunks."""
    main_files = local_chunk_files(local_copy_dir, PREFIX)
    if not main_files:
        return None
    return main_files, local_chunk_files(local_copy_dir, TARGET_PREFIX) or None


def local_chunk_files(local_copy_dir, prefix: str) -> List[Any]:
    """The chunk files of one prefix directly in `local_copy_dir`, in path order."""
    if not local_copy_dir.is_dir():
        return []
    return sorted(local_copy_dir.glob(f"{prefix}_chunk_*.parquet"))


def databricks_streams(query, target_query, *, catalog, schema, http_path, chunk_size,
                       local_copy_dir: Optional[pathlib.Path]) -> Tuple[Iterator, Any]:
    """The feature and target frame streams of Databricks queries (a text or a list of
    texts each; no target stream without `target_query`), saved as chunk files in
    `local_copy_dir` as they are drawn when it is given."""
    connection = DatabricksConnection(catalog=catalog, schema=schema, http_path=http_path)
    databricks_manager = DatabricksQueryManager(connection=connection)

    def concatenate_generators(queries):
        if isinstance(queries, str):
            yield from databricks_manager.get_data(queries, chunk_size=chunk_size)
            return
        for one_query in queries:
            yield from databricks_manager.get_data(one_query, chunk_size=chunk_size)

    datasets = concatenate_generators(query)
    target_datasets = None if target_query is None else concatenate_generators(target_query)
    if local_copy_dir is not None:
        datasets, target_datasets = save_databricks_chunks(
            datasets, target_datasets, local_copy_dir)
    return datasets, target_datasets
