"""Node writes in a batch share one open h5py handle: what they store is the same as
writes one by one, every read in between sees them, and the file is complete and closed
once the batch ends, also when a write fails."""

import copy
import warnings

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from tamblewick.data import DataManagerHDF5, DMSchemaHDF5

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def node(ind, props=False):
    ind = np.asarray(ind)
    X = np.arange(len(ind) * 5, dtype=np.float32).reshape(len(ind), 5) + ind[:, None]
    return ind, X, (ind % 2).astype(np.int64), None, (np.c_[ind * 1.0] if props else None)


def stored(dm):
    with pd.HDFStore(dm.db_file, "r") as store:
        index = store.get("/samples/indices")
        mapping = store.get("/samples/table_mapping")
    with tables.open_file(dm.db_file) as f:
        arrays = {(g, name): f.get_node(f"/samples/{g}/{name}")[:]
                  for g in ("idx", "X", "y") for name in f.get_node(f"/samples/{g}")._v_children}
    return index, mapping, arrays


def write_nodes(dm, props=False):
    dm.save_selected_samples_async(node([1, 2, 3], props), None, node_id="a")
    dm.save_selected_samples_async(node([4, 5], props), np.array([5]), node_id="b")
    dm.save_selected_samples_async(node([6, 7], props), None, node_id="buffer", is_buffer=True)
    dm.save_selected_samples_async(node([8, 9], props), None, node_id="c")


@pytest.mark.parametrize("props", [False, True])
def test_a_batch_stores_what_writes_one_by_one_store(tmp_path, make_manager, props):
    one_by_one = make_manager(tmp_path / "one", props=["p"] if props else None)
    write_nodes(one_by_one, props)
    batched = make_manager(tmp_path / "batch", props=["p"] if props else None)
    with batched.batched_writes():
        write_nodes(batched, props)
    index, mapping, arrays = stored(batched)
    expected_index, expected_mapping, expected_arrays = stored(one_by_one)
    pd.testing.assert_frame_equal(index, expected_index)
    pd.testing.assert_frame_equal(mapping, expected_mapping)
    assert arrays.keys() == expected_arrays.keys()
    for key, values in expected_arrays.items():
        np.testing.assert_array_equal(arrays[key], values)
    assert sorted(batched.get_by_index([1, 5, 6, 9]).ind) == [1, 5, 6, 9]


def test_reads_inside_a_batch_see_every_write_before_them(tmp_path, make_manager):
    dm = make_manager(tmp_path)
    with dm.batched_writes():
        dm.save_selected_samples_async(node([1, 2]), None, node_id="a")
        dm.save_selected_samples_async(node([3, 4]), None, node_id="b")
        assert sorted(dm.get_by_index([2, 3]).ind) == [2, 3]
        dm.save_selected_samples_async(node([5]), None, node_id="c")
        assert sorted(dm.get_by_nodes(["a", "b", "c"]).ind) == [1, 2, 3, 4, 5]
        dm.remove([4])
        dm.save_selected_samples_async(node([6]), None, node_id="d")
        assert sorted(dm.get_by_index([1, 4, 6]).ind) == [1, 6]
        # A copy made inside the batch starts with the file closed and reads it whole.
        assert sorted(copy.deepcopy(dm).get_by_nodes(["d"]).ind) == [6]
    with h5py.File(dm.db_file, "r") as f:  # closed: another library opens it
        assert len(f["samples/indices/table"]) == 6


def test_a_failed_write_in_a_batch_leaves_the_file_closed(tmp_path, make_manager, monkeypatch):
    dm = make_manager(tmp_path)
    with dm.batched_writes():
        dm.save_selected_samples_async(node([1, 2]), None, node_id="a")
        dm.save_selected_samples_async(node([3]), None, node_id="b")

        def broken(*args, **kwargs):
            raise OSError("disk gone")

        monkeypatch.setattr(h5py.h5d, "create", broken)
        with pytest.raises(OSError, match="disk gone"):
            dm.save_selected_samples_async(node([4]), None, node_id="c")
        monkeypatch.undo()
        assert dm._write_session is None
        with h5py.File(dm.db_file, "r") as f:
            assert len(f["samples/indices/table"]) == 4
    assert sorted(dm.get_by_nodes(["a", "b"]).ind) == [1, 2, 3]


def test_a_manager_dropped_in_a_batch_leaves_its_writes_in_the_file(tmp_path, make_manager):
    dm = make_manager(tmp_path)
    path = dm.db_file
    batch = dm.batched_writes()
    batch.__enter__()
    dm.save_selected_samples_async(node([1, 2]), None, node_id="a")
    dm.save_selected_samples_async(node([3]), None, node_id="b")
    del dm, batch
    with pd.HDFStore(path, "r") as store:
        assert store.get("/samples/indices")["index_column"].tolist() == [1, 2, 3]


def test_a_commit_or_a_save_ends_the_batch_s_handle(tmp_path, make_manager):
    dm = make_manager(tmp_path)
    with dm.batched_writes():
        dm.save_selected_samples_async(node([1, 2]), None, node_id="a")
        dm.save_selected_samples_async(node([3]), None, node_id="b")
        dm.commit()
        with h5py.File(dm.db_file, "r") as f:
            assert len(f["samples/indices/table"]) == 3
        dm.save_selected_samples_async(node([4]), None, node_id="c")
        saved = tmp_path / "saved"
        saved.mkdir()
        params = dm.save(str(saved))
    with pd.HDFStore(str(saved / params["db_file"])) as store:
        assert store.get("/samples/indices")["index_column"].tolist() == [1, 2, 3, 4]


def test_a_batch_of_writes_raises_no_deprecation_warning(tmp_path, make_manager):
    """The batch opens its handle with PyTables' current keywords: a build writes many
    batches, and a deprecated keyword warned at every one."""
    dm = make_manager(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with dm.batched_writes():
            write_nodes(dm)
    assert sorted(dm.get_by_index([1, 9]).ind) == [1, 9]


class _Opens:
    """Counts the handles opened on the file, by library."""

    def __init__(self, monkeypatch):
        self.pytables = self.h5py = 0
        open_file, h5_file = tables.open_file, h5py.File

        def pytables_open(*args, **kwargs):
            self.pytables += 1
            return open_file(*args, **kwargs)

        class CountedFile(h5_file):
            def __init__(inner, *args, **kwargs):
                self.h5py += 1
                super().__init__(*args, **kwargs)

        monkeypatch.setattr(tables, "open_file", pytables_open)
        monkeypatch.setattr(h5py, "File", CountedFile)


def array_node(ind):
    ind = np.asarray(ind)
    X = np.empty((len(ind), 3), dtype=object)
    for r, i in enumerate(ind):
        X[r] = [float(i), [int(i), 1], -float(i)]
    return ind, X, (ind % 2).astype(np.int64), None, None


@pytest.mark.parametrize("array_features", [None, [1]])
def test_a_batch_opens_the_file_once_whatever_the_nodes_before_it(tmp_path, make_manager,
                                                                  monkeypatch, array_features):
    """A node write in a batch costs the same whatever the file holds: the batch keeps one
    handle, and never opens the groups with PyTables, which lists every node in them."""
    dm = make_manager(tmp_path, n_features=3 if array_features else 5,
                      array_features=array_features)
    make = array_node if array_features else node
    dm.save_selected_samples_async(make([0]), None, node_id="first")
    opens = _Opens(monkeypatch)
    with dm.batched_writes():
        for k in range(1, 41):
            dm.save_selected_samples_async(make([k]), None, node_id=f"n{k}")
    assert (opens.pytables, opens.h5py) == (0, 1)
    monkeypatch.undo()
    assert sorted(dm.get_by_index(list(range(41))).ind) == list(range(41))
    index, mapping, _ = stored(dm)
    assert mapping["table_idx"].tolist() == list(range(1, 42))
    assert index["index_column"].tolist() == list(range(41))


@pytest.mark.parametrize("indexed", [False, True])
def test_index_rows_appended_in_a_batch_read_as_pandas_appends_them(tmp_path, make_manager,
                                                                   indexed):
    """The batch appends the index rows to pandas' tables itself; pandas reads and selects
    them as its own, and tables with a column index (which only PyTables keeps up to
    date) are left to pandas."""
    dm = make_manager(tmp_path)
    dm.save_selected_samples_async(node([1, 2]), None, node_id="a")
    if indexed:
        saved = tmp_path / "saved"
        saved.mkdir()
        params = dm.save(str(saved))
        with pd.HDFStore(str(saved / params["db_file"]), "a") as store:
            store.create_table_index("/samples/indices", columns=["table_idx"])
        dm = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                                  load_dir=str(saved))
    with dm.batched_writes():
        dm.save_selected_samples_async(node([3]), None, node_id="b")
        dm.save_selected_samples_async(node([4, 5, 6]), None, node_id="c")
    dm.save_selected_samples_async(node([7]), None, node_id="d")  # a batch of one
    expected = pd.DataFrame({"index_column": [1, 2, 3, 4, 5, 6, 7],
                             "table_idx": [1, 1, 2, 3, 3, 3, 4], "idx": [0, 1, 0, 0, 1, 2, 0]},
                            index=[0, 1, 0, 0, 1, 2, 0])
    with pd.HDFStore(dm.db_file, "r") as store:
        pd.testing.assert_frame_equal(store.get("/samples/indices"), expected)
        picked = store.select("/samples/indices", where="table_idx == 3")
        assert picked["index_column"].tolist() == [4, 5, 6]
        assert store.get("/samples/table_mapping")["table_name"].tolist() == [
            "table_a", "table_b", "table_c", "table_d"]
        assert store.get_storer("/samples/indices").table.attrs.NROWS == 7
    # pandas appends after them as after its own rows: a rewritten node drops its rows.
    dm.save_selected_samples_async(node([8]), None, node_id="b")
    assert sorted(dm.get_by_index(list(range(1, 9))).ind) == [1, 2, 4, 5, 6, 7, 8]
