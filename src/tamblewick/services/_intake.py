"""The intake of a service build: the array and frame roads into `_build_internal`, the
chunk-by settlement, and the file, tensor and Databricks roads that end on the frame
road.

Members of `CoresetServiceBase`, kept here to keep the base's module readable; every
function takes the service as its first argument. Every road is a one-pass lazy stream:
a dataset is checked, copied and preprocessed only when the build draws it.
"""

from __future__ import annotations

import itertools
import os
import pathlib
from typing import Any, Callable, Iterable, Iterator, List, Optional, Union

import numpy as np
import pandas as pd

from tamblewick._argcheck import check_arg_type
from tamblewick.data import Dataset, TargetField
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


def _check_row_counts(dataset: Dataset) -> None:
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


def _pairs_in_step(features: Iterable, targets: Iterable) -> Iterator[tuple]:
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


# --- checks and copies ------------------------------------------------------------------


def norm_datasets(self, datasets) -> Iterator[Dataset]:
    if isinstance(datasets, tuple):
        datasets = [datasets]

    def _to_dset(d) -> Dataset:
        dataset = Dataset(*[self._check_dataset(value) for value in d])
        if self.is_supervised and dataset.y is None:
            raise ValueError(_MISSING_ARRAY_TARGET_MESSAGE)
        if dataset.y is not None and dataset.y.ndim == 2:
            dataset = dataset._replace(y=data_helpers.y_to1d(dataset.y))
        if dataset.X is None or len(dataset.X.shape) != 2:
            raise ValueError(_FEATURE_SHAPE_MESSAGE)
        _check_row_counts(dataset)
        return dataset

    return map(_to_dset, datasets)


def check_dataset(dataset):
    if dataset is None:
        return None
    if data_helpers.is_ndarray(dataset):
        return dataset
    raise ValueError(
        f"All arrays must be numpy arrays. Found array of type {type(dataset).__name__}")


def check_df(dataset):
    if dataset is None:
        return None
    if data_helpers.is_pd_array(dataset):
        return data_helpers.to_df(dataset)
    raise ValueError(
        "All arrays must be pandas DataFrame or pandas Series. Found array of type "
        f"{type(dataset).__name__}")


def copy_datasets(datasets: Iterable[Iterable]) -> Iterator:
    for dataset in datasets:
        if isinstance(dataset, (list, tuple)):
            yield tuple(None if entry is None else entry.copy() for entry in dataset)
        else:
            yield dataset.copy()


def preprocess_df(self, datasets, **params):
    return self.data_manager.init_and_preprocess(datasets, **params)


def preprocess_datasets(self, datasets, **kwargs) -> Iterator[Dataset]:
    stream = iter(datasets)
    try:
        first = next(stream)
    except StopIteration:
        raise ValueError(NO_DATASETS_MESSAGE) from None
    self.data_manager.init_from_dataset(first[0], first[1], first[2])
    return map(self.data_manager.preprocess_dataset, itertools.chain([first], stream))


# --- the array road ---------------------------------------------------------------------


def build(self, datasets: Union[Iterator[tuple], tuple] = None, copy: bool = False, **params):
    datasets = self._norm_datasets(datasets)
    params["chunk_by"] = self._make_chunk_by_params(params.get("sequence"))
    if copy:
        datasets = self._copy_datasets(datasets)
    datasets = self._preprocess_datasets(datasets, **params)
    self._build_internal(datasets, **params)
    return self


def convert_build_params(X, y, indices, sample_weight=None, props=None):
    if data_helpers.is_dataset(X):
        return indices, X, y, sample_weight, props
    return itertools.zip_longest(*(
        [] if value is None else value for value in (indices, X, y, sample_weight, props)))


# --- chunk-by and the build sequence ----------------------------------------------------


def make_chunk_by_params(self, new_sequence):
    seq_column = self.data_manager.data_params.seq_column
    chunk_by = self.chunk_by
    if seq_column and seq_column.get("chunk_by") and chunk_by:
        raise ValueError(
            "Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.")
    every_build = (
        (seq_column and _is_text(seq_column.get("chunk_by"), _EVERY_BUILD))
        or _is_text(chunk_by, _EVERY_BUILD))
    if every_build:
        internal = self.data_manager.data_params_internal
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


def norm_dfs(self, datasets, target_df_must_be_valid: bool = False):
    if data_helpers.is_dataset(datasets):
        datasets = [datasets]
    if datasets is None:
        if target_df_must_be_valid:
            raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
        return None

    def _verify_df(dataset):
        if target_df_must_be_valid and dataset is None:
            raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
        return self._check_df(dataset)

    return map(_verify_df, datasets)


def build_from_df(self, datasets, target_datasets=None, copy: bool = False, **params):
    params["chunk_by"] = self._make_chunk_by_params(params.get("seq"))
    datasets = self._norm_dfs(datasets)
    data_params = self.data_manager.data_params
    target_must_be_valid = bool(
        self.is_supervised and data_params is not None and data_params.target is None)
    target_datasets = self._norm_dfs(target_datasets, target_must_be_valid)
    if copy:
        datasets = self._copy_datasets(datasets)
        if target_datasets is not None:
            target_datasets = self._copy_datasets(target_datasets)
    if target_datasets is not None:
        datasets = _pairs_in_step(datasets if datasets is not None else (), target_datasets)

    def _check_processed_dataset(dataset: Dataset) -> Dataset:
        if self.is_supervised and dataset.y is None:
            raise ValueError(_missing_target_message(self.data_manager))
        _check_row_counts(dataset)
        return dataset

    if params.get("partial") and getattr(self, "trees", None) and datasets is not None:
        chunk_by = self.chunk_by
        grouping = chunk_by if isinstance(chunk_by, list) else (
            [] if chunk_by is None or callable(chunk_by) else [chunk_by])
        datasets = _telling_unused_columns(self.data_manager, datasets, grouping)
    processed = map(_check_processed_dataset, self._preprocess_df(datasets, **params))
    self._build_internal(processed, **params)
    return self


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


def _telling_unused_columns(data_manager, frames, grouping: list) -> Iterator:
    """`frames` unchanged, with one warning for the columns of the first frame that the
    tree does not take: a tree keeps the columns of its first build, so further columns
    of a partial build are left out, as a missing column is refused."""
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


def prepare_datasets_from_df(self, datasets, target_datasets=None):
    datasets = self._norm_dfs(datasets)
    target_datasets = self._norm_dfs(target_datasets)
    if target_datasets is None:
        return datasets
    data_params = self.data_manager.data_params
    if not data_params.target:
        data_params.target = TargetField("y")

    def _append(pair):
        frame, target = pair
        frame[self.data_manager.data_params.target.name] = target
        return frame

    return map(_append, _pairs_in_step(datasets if datasets is not None else (),
                                       target_datasets))


# --- frame types from the schema --------------------------------------------------------


def get_feature_type(self, feature_name) -> Optional[str]:
    schema = self.data_manager.schema
    for table in (schema.data_schema, schema.dataset_schema):
        columns = getattr(table, "columns", None)
        if columns is None:
            continue
        for column in columns:
            if column.name == feature_name:
                return str(column.dtype)
    return None


def set_df_dtypes(self, X: np.ndarray, cat_columns: list = None, features_out: list = None):
    check_arg_type("cat_columns", cat_columns, list, allow_none=True)
    check_arg_type("features_out", features_out, list, allow_none=True)
    features = self.data_manager.data_params.features or []
    if features_out is None:
        features_out = [f.name for f in features]
    # Object cells stay object columns (newer pandas would make text columns strings),
    # so that the schema decides their types.
    df = pd.DataFrame(X, columns=features_out, dtype=object if X.dtype == object else None)
    bool_positions = self.data_manager.data_params_internal.bool_features_
    bool_names = ([] if bool_positions is None
                  else [f.name for i, f in enumerate(features) if i in bool_positions])
    object_columns = [c for c in df.columns
                      if df[c].dtype == np.dtype(object) and c not in bool_names]
    for column in object_columns:
        feature_type = self._get_feature_type(column)
        try:
            if feature_type is not None and "int" in feature_type:
                df[column] = df[column].astype(int)
            elif feature_type is None or "float" in feature_type:
                df[column] = df[column].astype(float)
        except (TypeError, ValueError):
            continue
    if cat_columns:
        for column in cat_columns:
            df[column] = df[column].astype("category")
    return df


# --- files and tensors ------------------------------------------------------------------


def build_from_file(
    self,
    file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]],
    target_file_path: Union[Union[str, os.PathLike], Iterable[Union[str, os.PathLike]]] = None,
    *,
    reader_f: Callable = pd.read_csv,
    reader_kwargs: dict = None,
    local_copy_dir: str = None,
    **params,
):
    check_arg_type("reader_kwargs", reader_kwargs, dict, allow_none=True)
    check_arg_type("local_copy_dir", local_copy_dir, str, allow_none=True)
    sort_by_name = target_file_path is not None
    read_kwargs = dict(reader_f=reader_f, reader_kwargs=reader_kwargs,
                       sort_by_name=sort_by_name, local_copy_dir=local_copy_dir)
    # A reader option of the front's file builds, not a build keyword.
    if "reader_chunk_size_param_name" in params:
        read_kwargs["reader_chunk_size_param_name"] = params.pop("reader_chunk_size_param_name")
    datasets = self.data_manager.read_file(file_path, **read_kwargs)
    target_datasets = None
    if target_file_path is not None:
        target_datasets = self.data_manager.read_file(target_file_path, **read_kwargs)
    self._build_from_df(datasets, target_datasets=target_datasets, **params)
    return self


def build_from_tensor(self, dataset, **params):
    return self._build_from_df([pd.DataFrame(dataset)], **params)


def partial_build_from_tensor(self, dataset, **params):
    return self._build_from_df([pd.DataFrame(dataset)], partial=True, **params)


def _tensorflow_frame(dataset) -> pd.DataFrame:
    import tensorflow_datasets as tfds

    return pd.DataFrame(tfds.as_dataframe(*dataset))


def build_from_tensorflow_dataset(self, dataset, **params):
    return self._build_from_df([_tensorflow_frame(dataset)], partial=False, **params)


def partial_build_from_tensorflow_dataset(self, dataset, **params):
    return self._build_from_df([_tensorflow_frame(dataset)], partial=True, **params)


# --- Databricks queries -----------------------------------------------------------------


def build_from_databricks(
    self,
    query: Union[str, List[str]],
    target_query: Union[str, List[str]] = None,
    *,
    catalog: str = None,
    schema: str = None,
    http_path: str = None,
    local_copy_dir: Union[str, os.PathLike] = None,
    **params,
):
    if local_copy_dir is not None:
        local_copy_dir = pathlib.Path(local_copy_dir)
        main_files = local_chunk_files(local_copy_dir, PREFIX)
        # A local copy, once complete, is reused whatever the queries now say.
        if main_files:
            target_files = local_chunk_files(local_copy_dir, TARGET_PREFIX) or None
            return self._build_from_file(main_files, target_files, **params)
    connection = DatabricksConnection(catalog=catalog, schema=schema, http_path=http_path)
    databricks_manager = DatabricksQueryManager(connection=connection)
    chunk_size = params.get("chunk_size")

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
    return self._build_from_df(datasets, target_datasets, **params)


def local_chunk_files(local_copy_dir, prefix: str) -> List[Any]:
    """The chunk files of one prefix directly in `local_copy_dir`, in path order."""
    if not local_copy_dir.is_dir():
        return []
    return sorted(local_copy_dir.glob(f"{prefix}_chunk_*.parquet"))
