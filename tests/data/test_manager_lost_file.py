"""A data manager whose file is removed while it holds rows (a cleaner of temporary
files, a tidy-up of the cache directory), or replaced or changed by something else (a
sync or restore tool), says so on every read and write, instead of going on with a new,
empty file or rows that are not the ones it stored."""

import os
import pickle
import shutil
import sqlite3

import h5py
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


class Payload:
    """Unpickled, it creates the marker file: proof that the file ran code."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return open, (self.marker, "w")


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


# --- a file there that is not the one the manager wrote ----------------------------------


def _empty_of_its_format(path, kind):
    fresh = f"{path}.fresh"
    if kind == "hdf5":
        h5py.File(fresh, "w").close()
    else:
        connection = sqlite3.connect(fresh)
        connection.execute("CREATE TABLE t (x)")
        connection.execute("DROP TABLE t")
        connection.close()
    os.replace(fresh, path)


TAMPERINGS = {
    "replaced by an empty file of its format": (
        _empty_of_its_format, "another file has taken its place"),
    "replaced by an older copy": (
        lambda path, kind: os.replace(f"{path}.old", path), "another file has taken its place"),
    "an older copy written over it": (  # SQLite's may be as long as the later file
        lambda path, kind: shutil.copy2(f"{path}.old", path),
        "(it was cut short|it was written since the manager last left it)"),
    "truncated to 0 bytes": (lambda path, kind: os.truncate(path, 0), "it is empty now"),
    "truncated to half": (
        lambda path, kind: os.truncate(path, os.path.getsize(path) // 2), "it was cut short"),
}


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
@pytest.mark.parametrize("tampering", sorted(TAMPERINGS))
def test_every_operation_on_a_file_that_is_not_the_one_written_names_it_and_changes_nothing(
        tmp_path, kind, tampering):
    dm = manager(kind, tmp_path / "cache")
    dm.save_selected_samples_async(dataset([1, 2, 3]), None, node_id="a")
    dm.commit()
    shutil.copy2(dm.db_file, f"{dm.db_file}.old")
    dm.save_selected_samples_async(dataset(np.arange(10, 200)), None, node_id="c")
    dm.commit()
    tamper, what = TAMPERINGS[tampering]
    tamper(dm.db_file, kind)
    left = open(dm.db_file, "rb").read()
    for operation in sorted(OPERATIONS):
        if kind == "sqlite" and operation == "read by node":
            continue
        with pytest.raises(ValueError, match=(
                f"file {dm.db_file} is not the one it wrote: {what}.*The rows in it are not "
                "the service's stored rows")):
            OPERATIONS[operation](dm, tmp_path / "saved")
    assert open(dm.db_file, "rb").read() == left
    assert not (tmp_path / "saved").exists()


def test_a_file_planted_with_pickles_in_place_of_the_managers_runs_no_code(tmp_path):
    marker = tmp_path / "ran"
    dm = manager("hdf5", tmp_path / "cache")
    dm.save_selected_samples_async(dataset([1, 2, 3]), None, node_id="a")
    dm.get_by_nodes(["a"])  # the file is known from here on
    planted = tmp_path / "planted.h5"
    shutil.copy(dm.db_file, planted)
    with h5py.File(planted, "a") as f:
        payload = np.bytes_(pickle.dumps(Payload(marker), protocol=0))
        f.attrs["note"] = payload
        f.visititems(lambda name, node: node.attrs.__setitem__("note", payload))
    os.replace(planted, dm.db_file)
    for operation in ("read by node", "read by index", "write a node", "save"):
        with pytest.raises(ValueError, match="another file has taken its place"):
            OPERATIONS[operation](dm, tmp_path / "saved")
    assert not marker.exists()


def test_the_pickle_check_runs_again_only_when_the_file_is_not_as_the_library_left_it(
        tmp_path, monkeypatch):
    from tamblewick.data import _hdf5_connections

    checked = []
    monkeypatch.setattr(_hdf5_connections, "check_no_pickles", checked.append)
    dm = manager("hdf5", tmp_path / "cache")
    dm.save_selected_samples_async(dataset([1, 2, 3]), None, node_id="a")
    dm.remove([2])
    for _ in range(3):
        dm.get_by_nodes(["a"])
        dm.get_by_index([1, 3])
    assert checked == []  # its own writes are known
    # A second manager on the same file knows what the first one wrote.
    other = DataManagerHDF5(dm.schema, working_directory=dm.working_directory)
    assert other.get_removed().tolist() == [2]
    assert checked == []
    os.chmod(dm.db_file, 0o640)  # its metadata changed, its bytes did not
    assert sorted(dm.get_by_index([1, 2, 3]).ind) == [1, 3]
    dm.get_by_nodes(["a"])
    assert checked == [dm.db_file]


def _touch(path):
    later = os.stat(path).st_mtime_ns + 5_000_000_000
    os.utime(path, ns=(later, later))


def _same_size_and_times_other_bytes(path):
    # Another content in the same inode (a byte of every kilobyte changed), its size and
    # modification time set back: only its change time tells, which no one can set.
    before = os.stat(path)
    with open(path, "r+b") as handle:
        data = bytearray(handle.read())
        for at in range(0, len(data), 1024):
            data[at] ^= 0xFF
        handle.seek(0)
        handle.write(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
def test_a_touch_keeps_the_file_and_other_bytes_behind_the_same_times_are_refused(tmp_path,
                                                                                  kind):
    dm = manager(kind, tmp_path / "cache")
    dm.save_selected_samples_async(dataset([1, 2, 3]), None, node_id="a")
    dm.commit()
    _touch(dm.db_file)
    assert sorted(dm.get_by_index([1, 2, 3]).ind) == [1, 2, 3]
    dm.save_selected_samples_async(dataset([4]), None, node_id="b")
    dm.commit()
    _touch(dm.db_file)
    assert sorted(dm.get_by_index([1, 4]).ind) == [1, 4]

    _same_size_and_times_other_bytes(dm.db_file)
    with pytest.raises(ValueError, match=(
            "it was written since the manager last left it: its bytes differ, though its "
            r"size \(\d+ bytes\) is the same and only its change time moved")):
        dm.get_by_index([1])


def test_sqlite_pages_spoilt_between_the_compared_blocks_are_found_by_its_check(tmp_path):
    from tamblewick.data import _file_identity

    dm = manager("sqlite", tmp_path / "cache")
    dm.save_selected_samples_async(dataset(np.arange(30_000)), None, node_id="a")
    dm.commit()
    size = os.path.getsize(dm.db_file)
    step = (size - _file_identity._SAMPLE_BLOCK) / (_file_identity._SAMPLE_BLOCKS - 1)
    assert step > 3 * 4096
    # The first whole page after the first compared block but one, of the table's rows.
    page = -(-(round(step) + _file_identity._SAMPLE_BLOCK) // 4096) * 4096
    before = os.stat(dm.db_file)
    with open(dm.db_file, "r+b") as handle:
        handle.seek(page)
        handle.write(b"\xff" * 4096)
    later = before.st_mtime_ns + 5_000_000_000
    os.utime(dm.db_file, ns=(later, later))
    with pytest.raises(ValueError, match="its times moved since the manager last left it, "
                                         "and SQLite's check of its pages finds"):
        dm.get_by_index([1])
