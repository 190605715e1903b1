"""A data manager whose file is removed while it holds rows (a cleaner of temporary
files, a tidy-up of the cache directory) says so on every read and write, instead of
going on with a new, empty file."""

import os

import numpy as np
import pytest

from tamblewick.data import (
    DataManagerHDF5,
    DataManagerSqlite,
    DataParams,
    DMSchemaSqlite,
    FieldRecord,
    TargetField,
)

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def dataset(ind):
    ind = np.asarray(ind)
    X = np.arange(len(ind) * 3, dtype=np.float32).reshape(len(ind), 3)
    return ind, X, (ind % 2).astype(np.int64), None, None


def manager(kind, path):
    dm = (DataManagerHDF5(working_directory=path) if kind == "hdf5"
          else DataManagerSqlite(DMSchemaSqlite(), working_directory=path))
    dm.data_params = DataParams(features=[FieldRecord(f"f{i}") for i in range(3)],
                                target=TargetField("y", "int64"))
    return dm


OPERATIONS = {
    "write a node": lambda dm, tmp: dm.save_selected_samples_async(dataset([7, 8]), None,
                                                                   node_id="b"),
    "read by index": lambda dm, tmp: dm.get_by_index([1, 2]),
    "read by node": lambda dm, tmp: dm.get_by_nodes(["a"]),
    "remove": lambda dm, tmp: dm.remove([1]),
    "read the removed": lambda dm, tmp: dm.get_removed(),
    "stream the rows": lambda dm, tmp: list(dm.read_data(10)),
    "save": lambda dm, tmp: dm.save(str(tmp)),
}


@pytest.mark.parametrize("kind, operation", [
    (kind, operation) for operation in sorted(OPERATIONS) for kind in ("hdf5", "sqlite")
    if not (kind == "sqlite" and operation == "read by node")  # no such read in SQL
])
def test_every_operation_on_a_removed_file_names_it_and_makes_no_new_one(tmp_path, kind,
                                                                         operation):
    dm = manager(kind, tmp_path / "cache")
    dm.save_selected_samples_async(dataset([1, 2, 3]), None, node_id="a")
    dm.commit()
    for entry in os.listdir(tmp_path / "cache"):
        os.remove(tmp_path / "cache" / entry)
    with pytest.raises(FileNotFoundError, match=f"file {dm.db_file} is gone"):
        OPERATIONS[operation](dm, tmp_path)
    assert os.listdir(tmp_path / "cache") == []


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
def test_a_manager_that_stored_nothing_yet_has_no_file_to_lose(tmp_path, kind):
    dm = manager(kind, tmp_path / "cache")
    assert len(dm.get_removed()) == 0
    dm.save_selected_samples_async(dataset([1, 2]), None, node_id="a")
    dm.commit()
    assert sorted(dm.get_by_index([1, 2]).ind) == [1, 2]


def test_a_batch_of_node_writes_stops_when_its_file_goes(tmp_path):
    dm = manager("hdf5", tmp_path / "cache")
    with dm.batched_writes():
        dm.save_selected_samples_async(dataset([1, 2]), None, node_id="a")
        os.remove(dm.db_file)
        with pytest.raises(FileNotFoundError, match="is gone"):
            dm.save_selected_samples_async(dataset([3, 4]), None, node_id="b")
    assert not os.path.exists(dm.db_file)
