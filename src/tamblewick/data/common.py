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


def _take_rows(field, keep):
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
        dataset = Dataset(*(_take_rows(field, keep) for field in dataset))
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
    name: Any
    dtype: Optional[Any] = None


@dataclass
class TargetField(FieldRecord):
    pass


@dataclass
class SeqIndexField(FieldRecord):
    # The HDF5 reading side looks the sample index up under this very name.
    name: Any = "index_column"
    dtype: Optional[Any] = "int64"


@dataclass
class DataParams:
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
        self.features = _records(FieldRecord, self.features)
        self.properties = _records(FieldRecord, self.properties)
        self.target = _record(TargetField, self.target)
        self.index = _record(SeqIndexField, self.index)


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
