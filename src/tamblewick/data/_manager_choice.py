"""The default data manager, the default working directory and the data-manager classes
that a saved service may name."""

from __future__ import annotations

import pathlib
from typing import Optional, Type

from tamblewick.configuration import TamblewickConfiguration
from tamblewick.data.hdf5 import DataManagerHDF5
from tamblewick.data.manager import DataManagerBase
from tamblewick.data.sql import DataManagerSqlite

DefaultDataManager = DataManagerHDF5

# The only classes a saved name can select: the name comes from a file that may come
# from anyone, so it is looked up here and never imported.
_SAVABLE_MANAGERS = {cls.__name__: cls for cls in (DataManagerHDF5, DataManagerSqlite)}


def get_working_directory() -> pathlib.Path:
    """The configured `working_directory`, else the current directory."""
    configured = TamblewickConfiguration().get_param_str("working_directory")
    return pathlib.Path(configured) if configured else pathlib.Path.cwd()


def resolve_manager_cls(name) -> Optional[Type[DataManagerBase]]:
    """The data-manager class saved under `name`, or None for any other name."""
    return _SAVABLE_MANAGERS.get(name) if isinstance(name, str) else None
