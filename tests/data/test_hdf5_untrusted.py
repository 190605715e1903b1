"""HDF5 files the manager did not write itself (loaded saves, working files handed in)
are checked before PyTables or pandas reads them: a planted pickle never runs."""

import pickle
import shutil
import time

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from tamblewick.data import DataManagerHDF5, DMSchemaHDF5

from .conftest import decoy_base, overlap_bomb

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning",
                                        "ignore::pandas.errors.PerformanceWarning",
                                        "ignore:The default value of 'track_times'")


class Payload:
    """Unpickled, it creates the marker file: proof that the file ran code."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return open, (self.marker, "w")


def dataset(ind):
    ind = np.asarray(ind)
    X = np.arange(len(ind) * 5, dtype=np.float32).reshape(len(ind), 5)
    return ind, X, (ind % 2).astype(np.int64), None, np.c_[ind * 1.0]


@pytest.fixture
def saved(tmp_path, make_manager):
    dm = make_manager(tmp_path, props=["p"])
    dm.save_selected_samples_async(dataset([1, 2, 3]), None, node_id="a")
    dm.save_selected_samples_async(dataset([4, 5]), None, node_id="b")
    dm.remove([2])
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = dm.save(str(save_dir))
    return save_dir, params


def _set_attr(node, name):
    def plant(path, marker):
        with h5py.File(path, "a") as f:
            f[node].attrs[name] = np.bytes_(pickle.dumps(Payload(marker), protocol=0))
    return plant


def _pickled_removed(path, marker):
    with pd.HDFStore(path, "a") as store:
        store.remove("/samples/removed")
        store.put("/samples/removed", pd.DataFrame({"0": [Payload(marker)]}))


TAMPERINGS = {
    "root attribute": (_set_attr("/", "note"), "'/'"),
    "node attribute": (_set_attr("/samples/X/table_a", "note"), "'/samples/X/table_a'"),
    "table_mapping": (_set_attr("/samples/table_mapping", "non_index_axes"),
                      "'/samples/table_mapping'"),
    "removed": (_pickled_removed, "'/samples/removed/"),
    "indices": (_set_attr("/samples/indices/table", "values_block_0_kind"),
                "'/samples/indices/table'"),
    "pandas_type": (_set_attr("/props/table_a", "pandas_type"), "'/props/table_a'"),
}


def test_a_save_written_by_the_manager_loads_and_reads_back(saved, tmp_path):
    save_dir, params = saved
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                                  load_dir=save_dir)
    assert sorted(loaded.get_by_index([1, 2, 3, 4, 5]).ind) == [1, 3, 4, 5]
    assert loaded.get_removed().tolist() == [2]


@pytest.mark.parametrize("where", sorted(TAMPERINGS))
def test_planted_pickles_are_refused_on_load_and_on_every_read(saved, tmp_path, where,
                                                               make_manager):
    save_dir, params = saved
    plant, node = TAMPERINGS[where]
    marker = tmp_path / "ran"
    plant(str(save_dir / params["db_file"]), marker)

    with pytest.raises(ValueError, match=f"node {node}.*pickled") as refused:
        DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                             load_dir=save_dir)
    if where not in ("removed",):
        assert "attribute" in str(refused.value)

    # A working file handed to a manager is checked before its first read.
    handed = tmp_path / "handed.h5"
    shutil.copy(save_dir / params["db_file"], handed)
    # A write goes through h5py, which runs no pickle; the file is checked all the same,
    # or what the write leaves would pass for the manager's own file at the next read.
    write = lambda dm: dm.save_selected_samples_async(dataset([9]), None, node_id="c")  # noqa: E731
    for read in (lambda dm: dm.get_by_nodes(["a"]), lambda dm: dm.get_by_index([1, 4]),
                 lambda dm: dm.get_removed(), write):
        dm = make_manager(tmp_path)
        dm.db_file = handed
        with pytest.raises(ValueError, match=f"node {node}"):
            read(dm)
    assert not marker.exists()


@pytest.mark.parametrize("value, refused", [
    (pickle.dumps(Payload("m"), protocol=0), True),
    (pickle.dumps(Payload("m"), protocol=2), True),
    (pickle.dumps(Payload("m"), protocol=5), True),
    (b"cx\n.", True),  # imports a module "x", though the stream breaks off
    (b"cos\nsystem\n(S'x'\ntR<rest>.", True),
    (pickle.dumps([1, "a", {"k": (None, 2.5)}], protocol=0), False),
    (pickle.dumps({"names": [None]}, protocol=4), False),
    (b"N.", False),
    (b"A title ending in a full stop.", False),
    (b"cx", False),  # no final ".": PyTables takes it as text
])
def test_only_pickles_that_import_or_call_are_refused(tmp_path, value, refused):
    from tamblewick.data._hdf5_scan import check_no_pickles

    path = str(tmp_path / "f.h5")
    with h5py.File(path, "w") as f:
        f.create_group("g").attrs["a"] = np.bytes_(value)
    if refused:
        with pytest.raises(ValueError, match="the attribute 'a' of the node '/g'"):
            check_no_pickles(path)
    else:
        check_no_pickles(path)


def _decoy(path, marker):
    # A pickle in the root, and a clean copy of the file behind it that the stored base
    # address points at.
    with open(path, "rb") as handle:
        clean = handle.read()
    _set_attr("/", "note")(path, marker)
    decoy_base(path, clean)


def _bomb(path, marker):
    # Continuations into one run of empty messages: followed one after another, they
    # parse the run 10,000 times over (the library's own walk takes some 20 s).
    overlap_bomb(path, continuations=10_000, nils=15_000)


FORGERIES = {
    "decoy base address": (_decoy, r"attribute 'note' of the node '/' holds a pickled"),
    "overlapping continuation chunks": (_bomb, r"is not read: its object headers overlap"),
}


@pytest.mark.parametrize("forgery", sorted(FORGERIES))
def test_files_forged_against_the_header_reading_are_refused_by_name_and_quickly(
        saved, tmp_path, forgery):
    save_dir, params = saved
    forge, message = FORGERIES[forgery]
    marker = tmp_path / "ran"
    path = save_dir / params["db_file"]
    forge(str(path), marker)

    started = time.monotonic()
    with pytest.raises(ValueError, match=message) as refused:
        DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                             load_dir=save_dir)
    assert time.monotonic() - started < 10  # "does not hang": the refusal takes milliseconds
    assert params["db_file"] in str(refused.value)
    assert not marker.exists()
    if forgery == "decoy base address":
        # The forgery is real: PyTables reads the file, not the copy, and runs the pickle.
        with tables.open_file(str(path)) as f:
            f.root._v_attrs.note  # noqa: B018
        assert marker.exists()


@pytest.mark.parametrize("planted", [False, True])
def test_a_save_with_hundreds_of_dense_attributes_loads_or_is_refused(saved, tmp_path,
                                                                      planted):
    # Attributes kept in dense storage, which the header reading leaves to the library.
    save_dir, params = saved
    marker = tmp_path / "ran"
    with h5py.File(save_dir / params["db_file"], "a", libver="latest") as f:
        notes = f.create_group("notes")
        for i in range(400):
            notes.attrs[f"attribute_{i:05d}"] = np.bytes_(b"plain text %d" % i)
        if planted:
            notes.attrs["attribute_00200x"] = np.bytes_(pickle.dumps(Payload(marker), 0))

    def load():
        return DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                                    load_dir=save_dir)

    if planted:
        with pytest.raises(ValueError, match="'attribute_00200x' of the node '/notes'"):
            load()
        assert not marker.exists()
    else:
        assert sorted(load().get_by_index([1, 2, 3]).ind) == [1, 3]


# PyTables reads every attribute of a node at each opening of it, in time that grows
# faster than their number: a node holding far more than the library writes is refused
# at the check, whichever reading (the engine's of the object headers, or the library's
# walk of dense storage) finds it.
@pytest.mark.parametrize("node, libver", [("/", "earliest"), ("/notes", "latest")])
def test_a_node_with_more_attributes_than_the_library_writes_is_refused(saved, tmp_path,
                                                                        node, libver):
    from tamblewick.data._hdf5_scan import MOST_ATTRIBUTES, _read_headers

    save_dir, params = saved
    path = save_dir / params["db_file"]
    with h5py.File(path, "a", libver=libver) as f:
        group = f[node] if node == "/" else f.create_group(node)
        for i in range(MOST_ATTRIBUTES + 1):
            group.attrs[f"attribute_{i:05d}"] = np.bytes_(b"plain text %d" % i)
    if libver == "latest":
        assert _read_headers(str(path)) is None  # dense storage, left to the library's walk

    with pytest.raises(ValueError, match=(
            f"{params['db_file']}' is not read: the node '{node}' holds \\d+ attributes, more "
            f"than the {MOST_ATTRIBUTES} the library writes")):
        DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                             load_dir=save_dir)


def test_attributes_claiming_more_than_the_file_holds_are_refused(tmp_path, monkeypatch):
    from tamblewick.data import _hdf5_scan

    path = str(tmp_path / "f.h5")
    with h5py.File(path, "w", libver="latest") as f:
        group = f.create_group("g")
        for i in range(40):
            group.attrs[f"a{i}"] = np.bytes_(b"x" * 100)

    class Small(_hdf5_scan._WalkBudget):
        # As if the file were a tenth of its size: its records sharing their bytes.
        def __init__(self, path):
            super().__init__(path)
            self.left = 400

    monkeypatch.setattr(_hdf5_scan, "_WalkBudget", Small)
    with pytest.raises(ValueError, match="claim more than twice the file's size"):
        _hdf5_scan.check_no_pickles(path)


@pytest.mark.parametrize("libver, depths", [("latest", (100, 200, 400)),
                                            ("earliest", (300, 600))])
def test_a_deeply_nested_file_is_walked_in_work_that_grows_as_its_depth(tmp_path, monkeypatch,
                                                                       libver, depths):
    # Groups nested one in another, the deepest holding a pickle. The work the library
    # does to open an object grows with the length of the name it is opened by: opened by
    # their whole paths, the levels would cost it the square of the depth.
    from tamblewick.data import _hdf5_scan

    opened = []

    class CountedOpens:
        def __getattr__(self, name):
            return getattr(h5py.h5o, name)

        @staticmethod
        def open(location, name, *args, **kwargs):
            opened.append(len(name))
            return h5py.h5o.open(location, name, *args, **kwargs)

    monkeypatch.setattr(_hdf5_scan, "h5o", CountedOpens())
    marker = tmp_path / "ran"
    work = []
    for depth in depths:
        path = str(tmp_path / f"deep{depth}.h5")
        with h5py.File(path, "w", libver=libver) as f:
            group = f
            for _ in range(depth):
                group = group.create_group("level")
            group.attrs["note"] = np.bytes_(pickle.dumps(Payload(marker), protocol=0))
        assert _hdf5_scan._read_headers(path) is None  # left to the library's walk
        opened.clear()
        with pytest.raises(ValueError, match=f"the node '(/level){{{depth}}}' holds a pickled"):
            _hdf5_scan.check_no_pickles(path)
        work.append(sum(opened) / depth)
    assert max(work) < 1.2 * min(work)
    assert not marker.exists()


# Every scalar text PyTables reads: fixed-width or variable-length, ASCII or UTF-8, in
# object headers the engine reads (earliest) and in the dense storage the library's walk
# reads (latest). PyTables unpickles the ASCII ones; the UTF-8 ones it compares with the
# names it knows, so PSEUDOATOM "object" in any of them makes it unpickle the rows.
TEXT_KINDS = {
    "fixed ascii": lambda v: dict(data=np.bytes_(v)),
    "variable ascii": lambda v: dict(data=v, dtype=h5py.string_dtype("ascii")),
    "fixed utf-8": lambda v: dict(data=v, dtype=h5py.string_dtype("utf-8", len(v))),
    "variable utf-8": lambda v: dict(data=v.decode(), dtype=h5py.string_dtype("utf-8")),
}


@pytest.mark.parametrize("libver", ["earliest", "latest"])
@pytest.mark.parametrize("kind", sorted(TEXT_KINDS))
def test_every_kind_of_text_attribute_is_judged(saved, tmp_path, kind, libver):
    save_dir, params = saved
    marker = tmp_path / "ran"
    path = save_dir / params["db_file"]
    with h5py.File(path, "a", libver=libver) as f:
        group = f.create_group("notes")
        group.attrs.create("evil", **TEXT_KINDS[kind](pickle.dumps(Payload(marker), 0)))
        group.attrs.create("plain", **TEXT_KINDS[kind](b"A sentence."))
        f.create_group("rows").attrs.create("PSEUDOATOM", **TEXT_KINDS[kind](b"object"))

    with pytest.raises(ValueError, match="the attribute 'evil' of the node '/notes'"):
        DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w",
                             load_dir=save_dir)
    with h5py.File(path, "a") as f:
        del f["notes"].attrs["evil"]
    with pytest.raises(ValueError, match="the data of the node '/rows'"):
        DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w2",
                             load_dir=save_dir)
    with h5py.File(path, "a") as f:
        del f["rows"]
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**params), working_directory=tmp_path / "w3",
                                  load_dir=save_dir)
    assert sorted(loaded.get_by_index([1, 3]).ind) == [1, 3]
    assert not marker.exists()


def _run_alone(code: str):
    # A crash of the call ends the child, not the tests.
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=env)


def test_a_group_tree_that_points_back_at_itself_is_refused_not_followed(tmp_path):
    import struct

    path = tmp_path / "cycle.h5"
    with h5py.File(path, "w", libver="earliest") as f:
        f.create_group("g")
    data = bytearray(path.read_bytes())
    tree = data.find(b"TREE")
    data[tree + 5] = 1  # a node of level 1, whose first child is the node itself
    struct.pack_into("<Q", data, tree + 32, tree)
    path.write_bytes(bytes(data))

    done = _run_alone(
        "from tamblewick.data._hdf5_scan import check_no_pickles\n"
        "try:\n"
        f"    check_no_pickles({str(path)!r})\n"
        "except ValueError as e:\n"
        "    print(e)\n")
    assert done.returncode == 0, done.stderr[-2000:]
    assert "the group '/' keeps its links in a tree that reaches one of its nodes twice" \
        in done.stdout
