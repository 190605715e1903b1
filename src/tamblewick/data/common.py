"""Records shared by the data managers: the dataset tuple, the data parameters and the
schemas that say where a manager keeps its rows."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, NamedTuple, Optional, Sequence

import numpy as np
import pandas as pd


class Dataset(NamedTuple):
    ind: Optional[Any] = None
    X: Optional[Any] = None
    y: Optional[Any] = None
    sample_weight: Optional[Any] = None
    props: Optional[Any] = None
    orig: Optional[Any] = None
    orig_target: Optional[Any] = None


def take_rows(field, keep):
    if field is None:
        return None
    if isinstance(field, (pd.DataFrame, pd.Series)):
        return field.iloc[keep]
    if not hasattr(field, "shape"):
        field = np.asarray(field)
    return field[keep]


def exclude_removed(removed, indices, dataset=None):
    """`indices` without the values in `removed`, and, with `dataset` (whose row k
    carries element k of `indices`), the dataset without the same rows. Nothing removed:
    the very objects come back."""
    if not hasattr(indices, "shape"):
        indices = np.asarray(indices)
    keep = None
    if removed is not None and len(removed) > 0:
        keep = ~np.isin(indices, removed)
        indices = indices[keep]
    if dataset is None:
        return indices
    if keep is not None:
        dataset = Dataset(*(take_rows(field, keep) for field in dataset))
    return indices, dataset


def concat_arrays(list_of_datasets: Sequence[Sequence[Any]]) -> tuple:
    """Joins every field of the given datasets along the rows, in list order.

    A field that is None in every record stays None; one that is None in some records
    only cannot be joined without inventing rows, so it is refused."""
    records = [Dataset(*d) for d in list_of_datasets]
    joined = []
    for name in Dataset._fields:
        values = [getattr(r, name) for r in records]
        present = [v for v in values if v is not None]
        if not present:
            joined.append(None)
        elif len(present) != len(values):
            raise ValueError(
                f"Cannot concatenate the field '{name}': it is missing in some datasets only"
            )
        elif isinstance(present[0], (pd.DataFrame, pd.Series)):
            joined.append(pd.concat(present, ignore_index=True))
        else:
            joined.append(np.concatenate([np.asarray(v) for v in present], axis=0))
    return tuple(joined)


@dataclass
class FieldRecord:
    """One column of the data: a feature or a property.

    Parameters:
        name: the column's name in the DataFrames and files built from (for NumPy
            arrays, which have no names, the names given to the columns in order).
        dtype: the column's data type as a text ("float32") or a NumPy dtype, kept
            with the name; features are encoded from the type the data come with.
    """

    name: Any
    dtype: Optional[Any] = None


@dataclass
class TargetField(FieldRecord):
    """The target column.

    Parameters:
        name: the target's column in the DataFrames and files built from.
        dtype: the type the targets are stored and read back as (keys of a
            `class_size` are converted to it too); None keeps the type the data come
            with.
    """


@dataclass
class SeqIndexField(FieldRecord):
    """The column that holds the sample indices.

    The rows of a DataFrame or file with this column are known by its values (as
    `remove_samples`, `update_targets` and the coresets' "ind" name them); rows
    without it are numbered on from the largest index seen so far, from 0.

    Parameters:
        name: the column's name, "index_column" by default.
        dtype: the indices' type, "int64" by default.
    """

    # The HDF5 reading side looks the sample index up under this very name.
    name: Any = "index_column"
    dtype: Optional[Any] = "int64"


@dataclass
class DataParams:
    """What the columns of the data are and how they are prepared: the `data_params` of
    every service, given as this record or as a mapping with the same keys (nested
    records as mappings too, for example {"target": {"name": "price"}}).

    Parameters:
        features: the feature columns, as records or mappings with "name" (and
            optionally "dtype"), in the order the model sees them. None takes every
            column that is not the target, the index or a property, in the data's order.
        target: the target column, a record or mapping with "name" (and optionally
            "dtype"); None for unsupervised services or when the target comes apart
            (`y` of `build`, `target_datasets`, `target_file_path`).
        properties: columns kept with each row but never used as features or to compute
            the coreset: `filter_out_samples` and the `select_from_function` of
            `get_cleaning_samples` receive them, the coresets return them under "props",
            and `seq_column` may name one. Records or mappings with "name".
        index: the column holding the sample indices (see `SeqIndexField`); None is a
            column named "index_column".
        seq_column: a mapping that names the sequence column (usually a date) so that
            coresets, fits and validations can be asked for a range (`seq_from`,
            `seq_to`), or None. Its keys:

            - "name": the column, a feature or a property.
            - "datetime_format": the format of dates given as text, for example
              "%Y-%m-%d"; the column's texts and the text bounds of a range are read
              with it.
            - "granularity": the step the sequence is counted in: a pandas period alias
              ("D", "W", "M", ...) or offset, or a function that maps the column (a
              pandas Series) to sequence values; None counts each value as it is.
            - "chunk_by": True starts a chunk at every distinct sequence value, counted
              in the granularity (a chunk a month with "M"; the service's own
              `chunk_by` must then be unset); "every_build" makes all
              the data of each build call one sequence value, given by the call's `seq`
              (with a "datetime_format", every call must give one; without, the value
              counts up from 1).

            Data must arrive in sequence order: a build refuses nodes out of order.
        save_orig: also store the rows as they were given, before any encoding, so that
            `get_coreset(preprocessing_stage="original")` can return them.
        drop_rows_below: the share, from 0 to 1, of missing cells in the whole feature
            matrix at or below which the rows holding a missing cell are dropped; above
            it, missing cells are filled (the column mean, or the most common value of a
            text column). None is 0.0: missing cells are always filled.
        drop_cols_above: the share, from 0 to 1, of missing cells above which a feature
            column is removed (a column with no value at all always is). None is 1.0.
        cat_encoding_method: how text and category columns are encoded for the model
            and the coreset: "OHE" (one-hot, also None), "TE" (target encoding),
            "MIXED" (column by column: one-hot for columns with few values, target
            encoding for the others) or "NOTHING" (left as codes). A build warns of a
            one-hot column with more values than a tenth of its rows (at least 100, at
            most 1,000), and refuses one whose encoding would not fit in memory. Date
            and duration features are numbers (their seconds, from the middle of the
            column's first rows, in the spread of those rows), unless given as pandas'
            category type; a feature declared with a date "dtype"
            ("datetime64[ns]", "datetime64[ns, UTC]") is read as dates, and so are the
            text columns of a file whose every cell is an ISO date.
    """

    features: Optional[List[FieldRecord]] = None
    target: Optional[TargetField] = None
    properties: Optional[List[FieldRecord]] = None
    index: Optional[SeqIndexField] = None
    seq_column: Optional[Dict[str, Any]] = None
    save_orig: bool = False
    drop_rows_below: Optional[float] = None
    drop_cols_above: Optional[float] = None
    # A CategoricalEncoding method; None stands for one-hot encoding.
    cat_encoding_method: Optional[str] = None

    def __post_init__(self):
        # Data parameters come as nested mappings from callers and saved files alike.
        self.features = _column_records("features", self.features)
        self.properties = _column_records("properties", self.properties)
        self.target = _column_record(TargetField, "target", self.target)
        self.index = _column_record(SeqIndexField, "index", self.index)


@dataclass
class DataParamsInternal:
    """What a manager learns from the data; saved with the schema."""

    array_features_: Optional[List[int]] = None
    categorical_features_: Optional[List[int]] = None
    bool_features_: Optional[List[int]] = None
    aggregated_missing_replacements: Optional[List[Any]] = None
    y_mixed_types: bool = False
    # Distinct values of a mixed-type target in code order: code i stands for entry i.
    y_mixed_categories_: Optional[List[Any]] = None
    seq_datetime_format: Optional[str] = None
    seq_granularity_: Optional[Any] = None
    seq_granularity_serialized_: Optional[Any] = None
    seq_every_build: Optional[Any] = None
    n_features: Optional[int] = None
    n_features_expected: Optional[int] = None
    n_classes: Optional[int] = None
    features_out_: Optional[List[Any]] = None
    # Values of each text or category feature in code order, by feature name.
    categories_: Optional[Dict[str, List[Any]]] = None
    # The date and duration features, stored as numbers, by feature name: the pandas
    # dtype they came with, time zone included.
    time_features_: Optional[Dict[str, str]] = None
    # Their scale, by feature name: the origin and the unit, in seconds, that the stored
    # numbers count from and in (None until the column has a present cell). A column of
    # `time_features_` without an entry here is in seconds since 1970 (older saves).
    time_scales_: Optional[Dict[str, Optional[List[float]]]] = None
    # The largest sample index seen; new rows without indices continue after it.
    max_index_: Optional[int] = None
    # The distinct target values seen, for the class count.
    classes_seen_: Optional[List[Any]] = None


@dataclass
class TableSchema:
    table_name: str
    columns: Optional[List[FieldRecord]] = None
    index_col: Optional[str] = None


def _record(cls, value):
    return cls(**value) if isinstance(value, dict) else value


def _records(cls, values):
    return None if values is None else [_record(cls, v) for v in values]


def _column_record(cls, key: str, value):
    """The record of the column that the data parameters' `key` names, from a record or
    a mapping; a bare column name is refused with the mapping to give in its place."""
    if value is None or isinstance(value, FieldRecord):
        return value
    if isinstance(value, dict):
        return cls(**value)
    raise TypeError(
        f"data_params[{key!r}] takes a mapping with the column's \"name\" (and "
        f"optionally \"dtype\"), or a {cls.__name__}; got {value!r}: give "
        f"{{{key!r}: {{'name': {value!r}}}}}")


def _column_records(key: str, values):
    """The records of the columns that the data parameters' `key` lists; a bare name,
    or a single column not in a list, is refused with the list to give in its place."""
    if values is None:
        return None
    single = isinstance(values, (str, dict, FieldRecord))
    listed = [values] if single else list(values)
    if single or not all(isinstance(v, (dict, FieldRecord)) for v in listed):
        wanted = ", ".join(repr(v) if isinstance(v, (dict, FieldRecord)) else
                           f"{{'name': {v!r}}}" for v in listed)
        raise TypeError(
            f"data_params[{key!r}] takes a list of columns, each a mapping with the "
            f"column's \"name\" (and optionally \"dtype\"); got {values!r}: give "
            f"{{{key!r}: [{wanted}]}}")
    return [_record(FieldRecord, v) for v in listed]


def _table_schema(value):
    schema = _record(TableSchema, value)
    if schema is not None:
        schema.columns = _records(FieldRecord, schema.columns)
    return schema


def _data_params(value):
    return _record(DataParams, value)


def _default_dataset_schema() -> TableSchema:
    return TableSchema("samples", index_col=SeqIndexField().name)


def _default_data_schema() -> TableSchema:
    return TableSchema("orig", index_col=SeqIndexField().name)


@dataclass
class DMSchemaBase:
    dataset_schema: TableSchema = field(default_factory=_default_dataset_schema)
    data_schema: TableSchema = field(default_factory=_default_data_schema)
    data_params: Optional[DataParams] = None
    data_params_internal: Optional[DataParamsInternal] = None
    save_orig: bool = False

    def __post_init__(self):
        # Schemas come back from saved parameters as plain mappings.
        self.dataset_schema = _table_schema(self.dataset_schema)
        self.data_schema = _table_schema(self.data_schema)
        self.data_params = _data_params(self.data_params)
        if self.data_params_internal is None:
            self.data_params_internal = DataParamsInternal()
        elif isinstance(self.data_params_internal, dict):
            self.data_params_internal = DataParamsInternal(**self.data_params_internal)


@dataclass
class DMSchemaHDF5(DMSchemaBase):
    db_file: Optional[str] = None


@dataclass
class DMSchemaSql(DMSchemaBase):
    pass


@dataclass
class DMSchemaSqlite(DMSchemaSql):
    db_file: Optional[str] = None
    in_memory: bool = False
