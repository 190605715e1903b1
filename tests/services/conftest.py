import importlib.util
import pathlib

import pytest

# The S3 emulator fixtures of the storage tests, for saves in cloud storage.
_spec = importlib.util.spec_from_file_location(
    "_storage_fixtures", pathlib.Path(__file__).parents[1] / "data" / "storage" / "conftest.py")
_storage_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_storage_fixtures)

moto_endpoint = _storage_fixtures.moto_endpoint
s3_env = _storage_fixtures.s3_env


_MANAGER_CLASSES = {"hdf5": "DataManagerHDF5", "sqlite": "DataManagerSqlite"}


@pytest.fixture(params=sorted(_MANAGER_CLASSES))
def manager_kind(request):
    """The kind of data manager a service's run keeps its samples in."""
    return request.param


@pytest.fixture
def new_manager(manager_kind):
    """Makes a new data manager of the run's kind, one for each service."""
    import tamblewick.data

    cls = getattr(tamblewick.data, _MANAGER_CLASSES[manager_kind])
    return lambda: cls()
