"""The HDF5 data manager's writing side: file layout, node tables, array features,
connections, original rows, saving and loading."""

import errno
import os
import pathlib

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from tamblewick.data import DataManagerHDF5, DMSchemaHDF5
from tamblewick.data._hdf5_frames import _read_frame
from tamblewick.data._hdf5_index import _get_table_name_by_node_id
from tamblewick.data._hdf5_writing import ARRAY_CREATION_ERROR
from tamblewick.data.hdf5 import LOAD_DISK_SPACE_ERROR
from tamblewick.data.storage.storage_router import StorageManager

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")  # PyTables on vlen nodes


def numeric_dataset(ind, n_features=5):
    ind = np.asarray(ind)
    X = np.arange(len(ind) * n_features, dtype=np.float32).reshape(len(ind), n_features)
    return ind, X, (ind % 2).astype(np.int64), None, None


def array_dataset(ind):
    """Five columns, array features at positions 1 and 3."""
    X = np.empty((len(ind), 5), dtype=object)
    for r, i in enumerate(ind):
        X[r] = [float(i), [1, 2, 3], i + 0.5, np.array([1.0, np.nan, 3.0]), -float(i)]
    X[0, 3] = np.array([1, None, np.nan, 4], dtype=object)
    return np.asarray(ind), X, np.zeros(len(ind), dtype=np.int64), None, None


def node_names(path, group):
    with tables.open_file(path) as f:
        return sorted(f.get_node(f"/samples/{group}")._v_children)


def read_indices(dm, key="indices"):
    with pd.HDFStore(dm.db_file, "r") as store:
        return store.get(f"/samples/{key}")


@pytest.mark.parametrize("node_id, expected", [(None, None), ("", ""), ("buffer", "table_buffer"),
                                               (5, "table_5")])
def test_table_name_by_node_id(node_id, expected):
    assert _get_table_name_by_node_id(node_id) == expected


def test_new_manager_touches_no_file_and_paths_follow_the_schema(tmp_path):
    dm = DataManagerHDF5(working_directory=tmp_path)
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache, dm._db_file_bk) == (None,) * 4
    assert not pathlib.Path(dm.db_file).exists()
    dm._close()
    dm._prepare_schema()
    assert list(tmp_path.iterdir()) == []
    dm.dataset_schema.table_name = "other"
    assert dm.indices_table_path == "/other/indices"
    assert dm.removed_path == "/other/removed"
    for value, stored in [("", None), (None, None), (tmp_path / "x.h5", str(tmp_path / "x.h5"))]:
        dm.db_file = value
        assert dm.db_file == stored


def test_write_leaves_the_layout(tmp_path, make_manager):
    dm = make_manager(tmp_path, props=["p"], save_orig=True)
    ind, X, y, _, _ = numeric_dataset([3, 4, 5])
    props = np.array([[1.0], [2.0], [3.0]])
    orig = X * 10
    dm.save_selected_samples_async((ind, X, y, None, props, orig, y), np.array([3, 5, 99]),
                                   node_id="n1")
    with tables.open_file(dm.db_file) as f:
        np.testing.assert_array_equal(f.root.samples.idx.table_n1.read(), [3, 5])
        np.testing.assert_array_equal(f.root.samples.X.table_n1.read(), X[[0, 2]])
        assert f.root.samples.y.table_n1.read().dtype == np.int64
        assert "props" in f.root and "orig" in f.root
    with pd.HDFStore(dm.db_file, "r") as store:
        mapping = store.get("/samples/table_mapping")
        assert mapping.to_dict("list") == {"table_name": ["table_n1"], "table_idx": [1]}
        assert read_indices(dm).to_dict("list") == {
            "index_column": [3, 5], "table_idx": [1, 1], "idx": [0, 1]}
        assert _read_frame(store, "props/table_n1")["p"].tolist() == [1.0, 3.0]
        orig_rows = _read_frame(store, "/orig/table_n1")
        assert orig_rows["index_column"].tolist() == [3, 5]
        np.testing.assert_array_equal(orig_rows.iloc[:, :5].to_numpy(), orig[[0, 2]])


def test_selection_without_rows_writes_nothing_and_none_fields_are_skipped(tmp_path,
                                                                           make_manager):
    dm = make_manager(tmp_path)
    ind, X, _, _, _ = numeric_dataset([1, 2])
    dm.save_selected_samples_async((ind, X, None, None, None), np.array([7]), node_id="a")
    assert not pathlib.Path(dm.db_file).exists()
    dm.save_selected_samples_async((ind, X, None, None, None), None, node_id="a")
    with tables.open_file(dm.db_file) as f:
        assert "y" not in f.root.samples and "props" not in f.root


def test_names_of_node_tables(tmp_path, make_manager):
    dm = make_manager(tmp_path)
    ind, X, y, _, _ = numeric_dataset([1])
    assert dm._add(ind, X, y, table_name="t1", node_id="n") == "table_n"
    assert dm._add(ind, X, y, table_name="t1") == "t1"
    random_names = {dm._add(ind, X, y) for _ in range(2)}
    assert len(random_names) == 2
    for name in random_names:
        assert name.startswith("table_") and len(name) == 6 + 32
        int(name[6:], 16)


def _hdf5_form(path, name):
    """What a reader of the file sees of a node besides its values: its layout, its type
    in the file and each attribute with its type and dataspace."""
    with h5py.File(path, "r") as f:
        node = f[name]
        form = {}
        if isinstance(node, h5py.Dataset):
            kind = node.id.get_type()
            form = {"layout": node.id.get_create_plist().get_layout(), "shape": node.shape,
                    "type": (kind.get_class(), kind.get_size())}
            if kind.get_class() == h5py.h5t.STRING:
                form["text"] = (kind.get_strpad(), kind.get_cset())
        for attr_name in node.attrs:
            attr = h5py.h5a.open(node.id, attr_name.encode())
            attr_kind = attr.get_type()
            space = attr.get_space().get_simple_extent_type()
            form[attr_name] = (attr_kind.get_class(), attr_kind.get_size(),
                               attr_kind.get_strpad(), attr_kind.get_cset(), space,
                               None if space == h5py.h5s.NULL else node.attrs[attr_name])
    return form


@pytest.mark.parametrize("target, y", [
    ("int64", [1, 0, 1]), ("float32", [0.5, 1.0, 2.0]), ("bool", [True, False, True]),
    ("int8", [-1, 0, 1]), ("str", ["a", "bc", ""]), ("S2", [b"a", b"bc", b""]),
])
def test_node_arrays_are_stored_as_pytables_stores_them(tmp_path, make_manager, target, y):
    """The node arrays are written with h5py, in the very form PyTables' create_array
    gives them: files of either writer read alike, with PyTables, pandas or h5py."""
    dm = make_manager(tmp_path)
    dm.data_params.target.dtype = target
    ind, X, _, _, _ = numeric_dataset([3, 4, 5])
    with dm.batched_writes():
        dm.save_selected_samples_async((ind, X, np.array(y)), None, node_id="a")
        dm.save_selected_samples_async((ind + 3, X, np.array(y)), None, node_id="b")
    reference = tmp_path / "pytables.h5"
    with tables.open_file(str(reference), "w") as f:
        for group, data in (("idx", ind + 3), ("X", X), ("y", np.array(y).astype(target))):
            f.create_array(f.create_group("/", group), "table_b", data)
    for group in ("idx", "X", "y"):
        assert _hdf5_form(dm.db_file, f"/samples/{group}") == _hdf5_form(reference, f"/{group}")
        assert (_hdf5_form(dm.db_file, f"/samples/{group}/table_b")
                == _hdf5_form(reference, f"/{group}/table_b"))
    with tables.open_file(dm.db_file) as f, tables.open_file(str(reference)) as g:
        for group in ("idx", "X", "y"):
            ours, theirs = f.get_node(f"/samples/{group}/table_b"), g.get_node(f"/{group}/table_b")
            assert type(ours) is type(theirs)
            assert ours.read().dtype == theirs.read().dtype
            np.testing.assert_array_equal(ours.read(), theirs.read())
    assert dm.get_by_nodes(["b"]).y.tolist() == np.array(y).astype(target).tolist()


def test_array_features_layout_and_normalisation(tmp_path, make_manager):
    dm = make_manager(tmp_path, array_features=[1, 3])
    ind, X, y, _, _ = array_dataset([0, 1])
    dm.save_selected_samples_async((ind, X, y, None, None), None, node_id="n1")
    dm.save_selected_samples_async(array_dataset([2]), None, node_id="n2")
    with tables.open_file(dm.db_file) as f:
        stored = f.root.samples.X.table_n1.read()
    assert stored.dtype == np.float64
    np.testing.assert_array_equal(stored, [[0.0, 0.5, -0.0], [1.0, 1.5, -1.0]])
    with h5py.File(dm.db_file) as f:
        assert sorted(f["samples/Array"]) == ["f1", "f3"]
        assert sorted(f["samples/Array/f1"]) == ["table_n1", "table_n2"]
        cells = f["samples/Array/f3/table_n1"]
        assert cells.dtype == h5py.vlen_dtype(np.int32)
        assert [c.tolist() for c in cells] == [[1, 4], [1, 3]]
        assert f["samples/Array/f1/table_n1"][0].tolist() == [1, 2, 3]
    # the caller's X holds the normalised cells
    assert X[0, 3].dtype == np.int32 and X[0, 3].tolist() == [1, 4]


@pytest.mark.parametrize("cell, expected", [
    ([1, 2, 3], [1, 2, 3]),
    (np.array([1.0, np.nan, 3.0]), [1, 3]),
    (np.array([1, None, np.nan, 4], dtype=object), [1, 4]),
    ([], []),
    (np.array([7], dtype=np.int32), [7]),
])
def test_array_feature_cells(tmp_path, cell, expected, make_manager):
    dm = make_manager(tmp_path, n_features=2, array_features=[1])
    X = np.empty((1, 2), dtype=object)
    X[0, 0], X[0, 1] = 0.0, cell
    dm._add(np.array([1]), X, None, table_name="t")
    with h5py.File(dm.db_file) as f:
        stored = f["samples/Array/f1/t"][0]
    assert stored.dtype == np.int32 and stored.tolist() == expected


@pytest.mark.parametrize("cell, message", [
    ([1.5], "that are not integers"),
    ([2 ** 31], "outside the int32 range"),
    (["a"], "that are not integers"),
])
def test_bad_array_feature_cell_raises_before_any_write(tmp_path, cell, message, make_manager):
    dm = make_manager(tmp_path, n_features=2, array_features=[1])
    X = np.empty((2, 2), dtype=object)
    X[:, 0] = 0.0
    X[0, 1], X[1, 1] = [1], cell
    with pytest.raises(ValueError, match=f"'f1' holds values {message}"):
        dm._add(np.array([1, 2]), X, None, table_name="t")
    assert not pathlib.Path(dm.db_file).exists()
    assert X[0, 1] == [1]


@pytest.mark.parametrize("name", ["a/b", ".", ".."])
def test_array_feature_names_that_cannot_name_a_group(tmp_path, name, make_manager):
    dm = make_manager(tmp_path, n_features=2, array_features=[1])
    dm.data_params.features[1].name = name
    X = np.array([[0.0, [1]]], dtype=object)
    with pytest.raises(ValueError, match="cannot name an HDF5 group"):
        dm._add(np.array([1]), X, None, table_name="t")
    assert not pathlib.Path(dm.db_file).exists()


def test_buffer_table_is_rewritten_with_its_array_features(tmp_path, make_manager):
    dm = make_manager(tmp_path, array_features=[1, 3])
    dm.save_selected_samples_async(array_dataset([0, 1, 2]), None, node_id="buffer",
                                   is_buffer=True)
    ind, X, y, _, _ = array_dataset([5])
    X[0, 1] = [9]
    dm.save_selected_samples_async((ind, X, y, None, None), None, node_id="buffer",
                                   is_buffer=True)
    assert node_names(dm.db_file, "X") == ["table_buffer"]
    with tables.open_file(dm.db_file) as f:
        assert f.root.samples.idx.table_buffer.read().tolist() == [5]
    with h5py.File(dm.db_file) as f:
        assert [c.tolist() for c in f["samples/Array/f1/table_buffer"]] == [[9]]
    assert read_indices(dm, "indices_buffer").to_dict("list") == {
        "index_column": [5], "table_idx": [1], "idx": [0]}
    with pd.HDFStore(dm.db_file, "r") as store:
        assert "/samples/indices" not in store


def test_registration_ids_and_rewritten_ordinary_table(tmp_path, make_manager):
    dm = make_manager(tmp_path)
    dm.save_selected_samples_async(numeric_dataset([1, 2, 3]), None, node_id="a")
    dm.save_selected_samples_async(numeric_dataset([4]), None, node_id="b")
    dm.index_cache = dm.mapping_cache = dm.removed_cache = "loaded"
    dm.save_selected_samples_async(numeric_dataset([2, 3]), None, node_id="a")
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache) == (None, None, None)
    indices = read_indices(dm).sort_values("index_column")
    assert indices.to_dict("list") == {
        "index_column": [2, 3, 4], "table_idx": [1, 1, 2], "idx": [0, 1, 0]}
    with pd.HDFStore(dm.db_file, "r") as store:
        assert store.get("/samples/table_mapping")["table_idx"].tolist() == [1, 2]
    # the only table rewritten to no rows at all leaves no stale rows either
    dm2 = make_manager(tmp_path / "two")
    dm2._update_indices_mapping("t", np.array([1, 2]), False)
    dm2._update_indices_mapping("t", np.array([], dtype=np.int64), False)
    with pd.HDFStore(dm2.db_file) as store:
        assert "/samples/indices" not in store


def test_object_indices_are_stored_as_numbers_and_text_is_refused(tmp_path, make_manager):
    dm = make_manager(tmp_path)
    _, X, y, _, _ = numeric_dataset([1, 2])
    dm._add(np.array([1, 2], dtype=object), X, y, table_name="t")
    assert read_indices(dm)["index_column"].dtype == np.int64
    with pytest.raises(ValueError, match="Sample indices must be numbers"):
        dm._add(np.array(["a", "b"], dtype=object), X, y, table_name="u")


def test_hdf5_error_on_features_array_becomes_value_error(tmp_path, monkeypatch, make_manager):
    dm = make_manager(tmp_path)
    original = h5py.h5d.create

    def failing(group, name, *args, **kwargs):
        # h5py reports the library's errors, a full disk among them, as OSError.
        if h5py.h5i.get_name(group).endswith(b"/X"):
            raise OSError("Unable to create dataset (disk full)")
        return original(group, name, *args, **kwargs)

    monkeypatch.setattr(h5py.h5d, "create", failing)
    with pytest.raises(ValueError) as info:
        dm.save_selected_samples_async(numeric_dataset([1]), None, node_id="n")
    assert str(info.value) == ARRAY_CREATION_ERROR
    assert isinstance(info.value.__context__, OSError)
    monkeypatch.undo()
    # The indices were written before the failure and stay; the file is closed and whole.
    assert node_names(dm.db_file, "idx") == ["table_n"]


def test_text_properties_and_original_rows_hold_no_pickles(tmp_path, make_manager):
    dm = make_manager(tmp_path, props=["name", "mixed"], save_orig=True)
    ind, X, y, _, _ = numeric_dataset([1, 2, 3])
    props = np.array([["a", 1], ["b", "x"], ["é", None]], dtype=object)
    orig = np.array([["u", 1.0], ["v", 2.0], ["w", 3.0]], dtype=object)
    dm.save_selected_samples_async((ind, X, y, None, props, orig, None), None, node_id="n")
    with tables.open_file(dm.db_file) as f:
        for leaf in f.walk_nodes("/", "Leaf"):
            assert not isinstance(getattr(leaf, "atom", None), tables.ObjectAtom), leaf
    with pd.HDFStore(dm.db_file, "r") as store:
        frame = _read_frame(store, "props/table_n")
        assert frame.columns.tolist() == ["name", "mixed"]
        assert frame["name"].tolist() == ["a", "b", "é"]
        assert frame["mixed"].tolist() == [1, "x", None]
        orig_rows = _read_frame(store, "/orig/table_n")
        assert orig_rows.iloc[:, 0].tolist() == ["u", "v", "w"]
        assert orig_rows.iloc[:, 1].tolist() == [1.0, 2.0, 3.0]


@pytest.mark.filterwarnings("ignore::pandas.errors.PerformanceWarning")
def test_reader_refuses_a_pickled_node(tmp_path):
    path = tmp_path / "f.h5"
    with pd.HDFStore(path, "w") as store:
        pd.DataFrame({"a": np.array([object(), 1], dtype=object)}).to_hdf(store, key="props/t")
        with pytest.raises(ValueError, match="pickled Python objects"):
            _read_frame(store, "props/t")


def test_connections_create_their_directories(tmp_path):
    dm = DataManagerHDF5(working_directory=tmp_path)
    dm.db_file = tmp_path / "a" / "b" / "f.h5"
    with pytest.raises(FileNotFoundError):
        dm._get_connection("a")
    assert not (tmp_path / "a").exists()
    for connect in (dm._get_connection_pd, dm._get_connection_h5):
        with connect("a"):
            pass
    assert (tmp_path / "a" / "b" / "f.h5").is_file()
    dm.db_file = tmp_path / "c" / "f.h5"
    with dm._get_connection("a"):
        pass
    with dm._get_connection() as first, dm._get_connection() as second:
        assert first is not second and first.mode == "r"
    with pytest.raises(Exception):  # noqa: B017  (the library's own error for a missing file)
        DataManagerHDF5(schema=DMSchemaHDF5(db_file=str(tmp_path / "d" / "x.h5")))._get_connection()
    assert (tmp_path / "d").is_dir()


def test_add_writes_a_frame_under_its_table_name(tmp_path, make_manager):
    dm = make_manager(tmp_path, n_features=2)
    frame = pd.DataFrame({"index_column": [7, 8], "f0": [1.0, 2.0], "f1": [3.0, 4.0],
                          "y": [0, 1]})
    dm.add("t1", frame)
    with tables.open_file(dm.db_file) as f:
        assert f.root.samples.X.t1.read().tolist() == [[1.0, 3.0], [2.0, 4.0]]
        assert f.root.samples.idx.t1.read().tolist() == [7, 8]


def test_mixed_type_targets_are_stored_as_codes(tmp_path, make_manager):
    dm = make_manager(tmp_path)
    dm.data_params.target.dtype = None
    dm.data_params_internal.y_mixed_types = True
    ind, X, _, _, _ = numeric_dataset([1, 2, 3])
    dm.save_selected_samples_async((ind, X, np.array(["a", 1, "a"], dtype=object)), None,
                                   node_id="n")
    dm.save_selected_samples_async((ind, X, np.array([2.5, "a"], dtype=object)), None,
                                   node_id="m")
    with tables.open_file(dm.db_file) as f:
        n, m = f.root.samples.y.table_n.read(), f.root.samples.y.table_m.read()
    assert n.tolist() == [0, 1, 0] and m.tolist() == [2, 0]
    assert dm.decode_categorical_y(np.concatenate([n, m])).tolist() == ["a", 1, "a", 2.5, "a"]


# --- saving and loading -------------------------------------------------------------------


def written_manager(make_manager, tmp_path, **kwargs):
    dm = make_manager(tmp_path, **kwargs)
    dm.save_selected_samples_async(numeric_dataset([1, 2]), None, node_id="n")
    return dm


def test_save_records_the_bare_name_and_load_copies_into_the_working_directory(tmp_path,
                                                                                make_manager):
    dm = written_manager(make_manager, tmp_path)
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = dm.save(str(save_dir))
    name = pathlib.Path(dm.db_file).name
    assert params["db_file"] == name and (save_dir / name).is_file()
    assert params["data_params"]["target"] == {"name": "y", "dtype": "int64"}

    work = tmp_path / "work"
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=work,
                                  load_dir=save_dir)
    assert loaded.db_file == str(work / name) and (work / name).is_file()
    assert loaded.index_cache is None
    assert loaded.data_params.target.name == "y"
    with tables.open_file(loaded.db_file) as f:
        assert f.root.samples.idx.table_n.read().tolist() == [1, 2]


def test_a_save_whose_nodes_pytables_wrote_loads_and_takes_new_nodes(tmp_path, make_manager):
    """Saves of earlier versions hold groups and node arrays that PyTables created; a
    build continued on them adds its nodes beside them."""
    dm = written_manager(make_manager, tmp_path)
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = dm.save(str(save_dir))
    with tables.open_file(str(save_dir / params["db_file"]), "a") as f:
        for group in ("idx", "X", "y"):
            data = f.get_node(f"/samples/{group}/table_n").read()
            f.remove_node("/samples", group, recursive=True)
            f.create_array(f.create_group("/samples", group), "table_n", data)
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                                  load_dir=save_dir)
    with loaded.batched_writes():
        for k, ind in enumerate(([3], [4, 5])):
            loaded.save_selected_samples_async(numeric_dataset(ind), None, node_id=f"m{k}")
    assert sorted(loaded.get_by_index([1, 2, 3, 4, 5]).ind) == [1, 2, 3, 4, 5]
    np.testing.assert_array_equal(loaded.get_by_nodes(["m1"]).X, numeric_dataset([4, 5])[1])
    assert node_names(loaded.db_file, "X") == ["table_m0", "table_m1", "table_n"]


def test_save_into_own_directory_copies_nothing(tmp_path, monkeypatch, make_manager):
    dm = written_manager(make_manager, tmp_path)
    wd = pathlib.Path(dm.db_file).parent
    monkeypatch.setattr(StorageManager, "local_to_storage",
                        lambda *a: pytest.fail("copied onto itself"))
    params = dm.save(str(wd / "." / ".." / wd.name))
    assert params["db_file"] == pathlib.Path(dm.db_file).name


def test_params_without_a_save_and_with_granularities(tmp_path, make_manager):
    def by_day(values):
        return values

    dm = make_manager(tmp_path)
    results = {"db_file": "kept", "data_params": {"seq_column": {"granularity": by_day}},
               "data_params_internal": {}}
    dm.data_params.seq_column = {"granularity": by_day}
    dm._get_params(results)
    expected = {"kind": "callable",
                "qualname": f"{__name__}.test_params_without_a_save_and_with_granularities"
                            ".<locals>.by_day"}
    assert results["db_file"] == "kept"
    assert results["data_params"]["seq_column"]["granularity"] == expected
    assert results["data_params_internal"] == {"seq_granularity_": expected,
                                               "seq_granularity_serialized_": expected}
    dm.data_params_internal.seq_granularity_serialized_ = {"stored": 1}
    dm._get_params(results)
    assert results["data_params_internal"]["seq_granularity_"] == {"stored": 1}
    dm.data_params.seq_column = {"granularity": "D"}
    untouched = {"data_params": {"seq_column": {"granularity": "D"}}, "data_params_internal": {}}
    dm._get_params(untouched)
    assert untouched == {"data_params": {"seq_column": {"granularity": "D"}},
                         "data_params_internal": {}}


@pytest.mark.parametrize("saved_name", ["/etc/passwd", "../x.h5", "a/b.h5", "..", "",
                                        "s3://bucket/x.h5", "C:x.h5"])
def test_load_accepts_only_a_bare_file_name(tmp_path, saved_name):
    with pytest.raises(ValueError, match="bare file name"):
        DataManagerHDF5.load(DMSchemaHDF5(db_file=saved_name), working_directory=tmp_path,
                             load_dir=tmp_path)


def test_load_errors(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match="missing.h5"):
        DataManagerHDF5.load(DMSchemaHDF5(db_file="missing.h5"), working_directory=tmp_path / "w",
                             load_dir=tmp_path)
    (tmp_path / "f.h5").write_bytes(b"x")
    for code, expected in [(errno.ENOSPC, ValueError), (errno.EDQUOT, ValueError),
                           (errno.EACCES, PermissionError)]:
        def failing(self, storage_path, local_path, code=code):
            raise OSError(code, "copy failed") if code != errno.EACCES else PermissionError(
                code, "denied")

        monkeypatch.setattr(StorageManager, "storage_to_local", failing)
        schema = DMSchemaHDF5(db_file="f.h5")
        with pytest.raises(expected) as info:
            DataManagerHDF5.load(schema, working_directory=tmp_path / "w", load_dir=tmp_path)
        assert schema.db_file == "f.h5"
        if expected is ValueError:
            assert str(info.value) == LOAD_DISK_SPACE_ERROR
            assert isinstance(info.value.__context__, OSError)


def test_load_from_the_working_directory_itself_copies_nothing(tmp_path, monkeypatch):
    h5py.File(tmp_path / "f.h5", "w").close()
    monkeypatch.setattr(StorageManager, "storage_to_local",
                        lambda *a: pytest.fail("copied onto itself"))
    loaded = DataManagerHDF5.load(DMSchemaHDF5(db_file="f.h5"), working_directory=tmp_path,
                                  load_dir=tmp_path)
    assert loaded.db_file == str(tmp_path / "f.h5")


# --- threads ------------------------------------------------------------------------------


def test_threads_sharing_a_manager_lose_no_node_and_no_row(tmp_path, make_manager):
    import threading

    dm = make_manager(tmp_path)
    errors = []

    def save(first_node):
        try:
            for node in range(first_node, 60, 4):
                dm.save_selected_samples_async(numeric_dataset(range(node * 50, node * 50 + 50)),
                                               None, node_id=f"n{node}")
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=save, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(dm.get_by_nodes([f"n{node}" for node in range(60)]).ind) == 3000
    assert sorted(dm.get_by_index(np.arange(3000)).ind) == list(range(3000))


_RESAVING_CHILD = """
import sys
from tamblewick.data import DataManagerHDF5, DMSchemaHDF5
dm = DataManagerHDF5(DMSchemaHDF5(db_file=sys.argv[1]), working_directory=sys.argv[2])
print("ready", flush=True)
while True:
    dm.save(sys.argv[2])
"""


def test_a_save_killed_at_any_point_leaves_the_earlier_save_whole(tmp_path, make_manager):
    import random
    import signal
    import subprocess
    import sys
    import time

    dm = make_manager(tmp_path)
    for node in range(4):
        dm.save_selected_samples_async(
            numeric_dataset(np.arange(node * 100_000, (node + 1) * 100_000), n_features=8),
            None, node_id=f"n{node}")
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = dm.save(str(save_dir))
    src = pathlib.Path(__file__).resolve().parents[2] / "src"
    rng = random.Random(22)
    for _ in range(20):
        child = subprocess.Popen(
            [sys.executable, "-c", _RESAVING_CHILD, dm.db_file, str(save_dir)],
            stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": str(src)})
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.0, 0.3))
        child.send_signal(signal.SIGKILL)
        child.wait()
        loaded = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                                      load_dir=save_dir)
        rows = loaded.get_by_nodes([f"n{node}" for node in range(4)])
        assert len(rows.ind) == 400_000 and rows.X.shape == (400_000, 8)
