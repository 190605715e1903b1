"""The data package's defaults: the default manager and working directory, the classes a
saved service may name, and restoring saved functions."""

import numpy as np
import pytest

from tamblewick.data import (
    DataManagerHDF5,
    DataManagerSqlite,
    DefaultDataManager,
    get_working_directory,
    resolve_manager_cls,
)
from tamblewick.data.utils import deserialize_function, serialize_function


@pytest.mark.parametrize("name, expected", [
    ("DataManagerHDF5", DataManagerHDF5), ("DataManagerSqlite", DataManagerSqlite),
    ("DataManagerBase", None), ("os.system", None), ("tamblewick.data.sql.DataManagerSqlite", None),
    ("", None), (None, None),
])
def test_only_the_savable_managers_resolve(name, expected):
    assert resolve_manager_cls(name) is expected


def test_default_manager_and_working_directory(isolated_config, monkeypatch):
    assert DefaultDataManager is DataManagerHDF5
    assert get_working_directory() == isolated_config.cwd
    monkeypatch.setenv("TAMBLEWICK_WORKING_DIRECTORY", str(isolated_config.tmp))
    assert get_working_directory() == isolated_config.tmp


def test_a_saved_function_comes_back_as_a_request_for_it():
    saved = serialize_function(func=np.floor)
    restored = deserialize_function(saved)
    with pytest.raises(ValueError, match="numpy.floor .*pass it again in data_params"):
        restored([1.5])
    assert serialize_function(func=restored) == saved
    for bad in ({"kind": "pickle", "data": "..."}, {"kind": "callable"}, "numpy.floor"):
        with pytest.raises(ValueError, match="Not a saved function"):
            deserialize_function(bad)


def test_set_working_directory_moves_a_file_not_written_yet(tmp_path):
    manager = DataManagerHDF5(working_directory=tmp_path / "a")
    manager.set_working_directory(tmp_path / "b")
    assert manager.working_directory == tmp_path / "b"
    assert manager.schema.db_file.startswith(str(tmp_path / "b"))
    written = tmp_path / "c.h5"
    written.write_bytes(b"")
    manager.schema.db_file = str(written)
    manager.working_directory = tmp_path
    manager.set_working_directory(tmp_path / "d")
    assert manager.schema.db_file == str(written)
