"""Records shared by the data managers: the dataset tuple, the data parameters and the
schemas that say where a manager keeps its rows."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, NamedTuple, Sequence

import numpy as np
import pandas as pd


class Dataset(NamedTuple):
    ind: Any | None = None
    X: Any | None = None
    y: Any | None = None
    sample_weight: Any | None = None
    props: Any | None = None
    orig: Any | None = None
    orig_target: Any | None = None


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
    dtype: Any | None = None


@dataclass
class TargetField(FieldRecord):
    pass


@dataclass
class SeqIndexField(FieldRecord):
    # The HDF5 reading side looks the sample index up under this very name.
    name: Any = "index_column"
    dtype: Any | None = "int64"


@dataclass
class DataParams:
    features: List[FieldRecord] | None = None
    target: TargetField | None = None
    properties: List[FieldRecord] | None = None
    index: SeqIndexField | None = None
    seq_column: Dict[str, Any] | None = None
    save_orig: bool = False
    drop_rows_below: float | None = None
    drop_cols_above: float | None = None


@dataclass
class DataParamsInternal:
    """What a manager learns from the data; saved with the schema."""

    array_features_: List[int] | None = None
    categorical_features_: List[int] | None = None
    bool_features_: List[int] | None = None
    aggregated_missing_replacements: List[Any] | None = None
    y_mixed_types: bool = False
    # Distinct values of a mixed-type target in code order: code i stands for entry i.
    y_mixed_categories_: List[Any] | None = None
    seq_datetime_format: str | None = None
    seq_granularity_: Any | None = None
    seq_granularity_serialized_: Any | None = None
    seq_every_build: Any | None = None
    n_features: int | None = None
    n_features_expected: int | None = None
    n_classes: int | None = None
    features_out_: List[Any] | None = None


@dataclass
class TableSchema:
    table_name: str
    columns: List[FieldRecord] | None = None
    index_col: str | None = None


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
    params = _record(DataParams, value)
    if params is not None:
        params.features = _records(FieldRecord, params.features)
        params.properties = _records(FieldRecord, params.properties)
        params.target = _record(TargetField, params.target)
        params.index = _record(SeqIndexField, params.index)
    return params


def _default_dataset_schema() -> TableSchema:
    return TableSchema("samples", index_col=SeqIndexField().name)


def _default_data_schema() -> TableSchema:
    return TableSchema("orig", index_col=SeqIndexField().name)


@dataclass
class DMSchemaBase:
    dataset_schema: TableSchema = field(default_factory=_default_dataset_schema)
    data_schema: TableSchema = field(default_factory=_default_data_schema)
    data_params: DataParams | None = None
    data_params_internal: DataParamsInternal | None = None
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
    db_file: str | None = None
