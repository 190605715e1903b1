"""Data handling: datasets, data parameters and the data managers that keep samples."""

from tamblewick.data import helpers  # noqa: F401
from tamblewick.data._manager_choice import (  # noqa: F401
    DefaultDataManager,
    get_working_directory,
    resolve_manager_cls,
)
from tamblewick.data.common import (  # noqa: F401
    DataParams,
    DataParamsInternal,
    Dataset,
    DMSchemaHDF5,
    DMSchemaSql,
    DMSchemaSqlite,
    FieldRecord,
    SeqIndexField,
    TableSchema,
    TargetField,
    concat_arrays,
)
from tamblewick.data.hdf5 import DataManagerHDF5  # noqa: F401  (after the base it derives from)
from tamblewick.data.manager import DataManagerBase, DataManagerT  # noqa: F401
from tamblewick.data.sql import DataManagerSqlite  # noqa: F401
