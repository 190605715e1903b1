"""The check of HDF5 files from elsewhere reads object headers directly where they are laid
out plainly and leaves every other file to the library's walk: both must refuse the same
files with the same message, and the direct reading must cover the files the manager
and its libraries write."""

import pickle
import random
import time

import h5py
import numpy as np
import pytest
import tables

from tamblewick.data import _hdf5_scan
from tamblewick.data._hdf5_scan import check_no_pickles

from .conftest import decoy_base, hdf5_children, hdf5_root_header, overlap_bomb

PICKLE = np.bytes_(pickle.dumps(print, protocol=0))  # imports a global: refused


def _outcome(check, path):
    try:
        check(path)
    except ValueError as err:
        return str(err)
    return None


def _plain_tree(f):
    # Many children, so that a group's symbol table spans several nodes and levels.
    group = f.create_group("many")
    for k in range(1100):
        group.create_dataset(f"d{k:04d}", data=np.arange(3))
    f.create_group("a/b/c").attrs["title"] = np.bytes_("A title ending in a full stop.")
    f["a"].attrs["short"] = np.bytes_("c.")
    f["a"].attrs["list"] = np.array([b"x.", b"y."])
    f["a"].attrs["text"] = "a variable-length text."
    f["twice"] = f["a/b"]  # a second hard link to one group
    f["soft"] = h5py.SoftLink("/a")


def _pickle_in(node, name="note"):
    def plant(f):
        _plain_tree(f)
        (f[node] if node in f else f.create_group(node)).attrs[name] = PICKLE
    return plant


def _pickle_under_a_name_in_no_utf8(f):
    f.create_group(b"a/b\x80c").attrs["note"] = PICKLE


def _grown_header(f):
    # Attributes added after creation overflow the header into continuation chunks.
    _plain_tree(f)
    target = f["many/d0500"]
    for k in range(60):
        target.attrs[f"extra_{k:02d}"] = np.bytes_(f"value {k} " * 5)
    target.attrs["zz"] = PICKLE


def _pickle_in_a_variable_length_text(f):
    _plain_tree(f)
    f["a/b"].attrs.create("note", PICKLE.tobytes(), dtype=h5py.string_dtype("ascii"))


def _object_array(f):
    name = f.filename
    f.close()
    with tables.open_file(name, "a") as t:
        t.create_vlarray("/", "objects", tables.ObjectAtom()).append([1, 2])


CASES = {
    "clean": (_plain_tree, {}),
    "pickle in the root": (_pickle_in("/"), {}),
    "pickle deep down": (_pickle_in("/a/b/c"), {}),
    "pickle among many": (_pickle_in("/many/d1099"), {}),
    "pickle in a grown header": (_grown_header, {}),
    "pickle under a name in no UTF-8": (_pickle_under_a_name_in_no_utf8, {}),
    "pickle after a user block": (_pickle_in("/a"), {"userblock_size": 512}),
    "pickle in new-format headers": (_pickle_in("/a/b"), {"libver": "latest"}),
    "object array": (_object_array, {}),
    "pickle in a variable-length text": (_pickle_in_a_variable_length_text, {}),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_direct_reading_refuses_what_the_library_walk_refuses(tmp_path, case):
    build, options = CASES[case]
    path = str(tmp_path / "f.h5")
    f = h5py.File(path, "w", **options)
    build(f)
    if f.id.valid:
        f.close()
    expected = _outcome(_hdf5_scan._library_walk, path)
    assert _outcome(check_no_pickles, path) == expected
    assert (expected is None) == (case == "clean")
    # Only new-format groups, which keep their links in their headers, need the library.
    assert (_hdf5_scan._read_headers(path) is None) == ("libver" in options)


def test_files_the_libraries_write_by_default_are_read_directly(tmp_path):
    path = str(tmp_path / "f.h5")
    with h5py.File(path, "w") as f:
        _grown_header(f)
    assert _hdf5_scan._read_headers(path) is not None


@pytest.mark.parametrize("build", [
    # Many attributes in new-format headers go to dense storage.
    lambda f: [f.attrs.__setitem__(f"a{k}", np.bytes_("x" * 20)) for k in range(40)]
    + [f.attrs.__setitem__("zz", PICKLE)],
    # Groups of new-format files keep their links in the header.
    lambda f: f.create_group("g").attrs.__setitem__("note", PICKLE),
], ids=["dense attributes", "link messages"])
def test_files_the_direct_reading_does_not_take_apart_go_to_the_library(tmp_path, build):
    path = str(tmp_path / "f.h5")
    with h5py.File(path, "w", libver="latest") as f:
        build(f)
    assert _hdf5_scan._read_headers(path) is None
    with pytest.raises(ValueError, match="pickled"):
        check_no_pickles(path)


@pytest.mark.parametrize("content", [b"", b"not an HDF5 file at all", b"\x89HDF\r\n\x1a\n\x00"])
def test_files_that_are_no_hdf5_fail_as_the_library_reports_them(tmp_path, content):
    path = tmp_path / "f.h5"
    path.write_bytes(content)
    with pytest.raises(OSError):
        check_no_pickles(str(path))


def test_a_truncated_file_is_left_to_the_library(tmp_path):
    path = tmp_path / "f.h5"
    with h5py.File(path, "w") as f:
        _pickle_in("/a")(f)
    data = path.read_bytes()
    for cut in (64, len(data) // 2):
        path.write_bytes(data[:cut])
        assert _hdf5_scan._read_headers(str(path)) is None


def _small_tree(f):
    f.create_group("a/b/c").attrs["note"] = PICKLE
    f.attrs["title"] = np.bytes_("A title ending in a full stop.")
    f.create_dataset("x", data=np.arange(4))
    for k in range(12):  # enough to continue the header in a second chunk
        f["x"].attrs[f"extra_{k:02d}"] = np.bytes_(f"value {k} " * 3)


def _decoy_file(path):
    with h5py.File(path, "w") as f:
        f.create_group("a")
    with open(path, "rb") as handle:
        clean = handle.read()
    with h5py.File(path, "a") as f:
        f.attrs["note"] = PICKLE
    decoy_base(path, clean)


def _mutants(data, seed, count):
    """Single bit flips, and grown lengths (a 1-, 2-, 4- or 8-byte field plus a little),
    in the first kilobytes of the file, where its superblock and headers lie."""
    rng = random.Random(seed)
    reach = min(len(data), 4096)
    for _ in range(count):
        mutant = bytearray(data)
        if rng.random() < 0.6:
            mutant[rng.randrange(reach)] ^= 1 << rng.randrange(8)
        else:
            width = rng.choice((1, 2, 4, 8))
            at = rng.randrange(reach - width)
            grown = int.from_bytes(mutant[at:at + width], "little") + rng.choice((1, 8, 24, 4096))
            mutant[at:at + width] = (grown % (1 << 8 * width)).to_bytes(width, "little")
        yield bytes(mutant)


def _verdict(check, path):
    try:
        check(path)
    except ValueError as err:
        return "pickle" if "pickled" in str(err) else "refused"
    except Exception:  # the library cannot read the file at all
        return "unreadable"
    return "clean"


MUTATED = {
    "plain": lambda path: _write(path, _small_tree),
    "user block": lambda path: _write(path, _small_tree, userblock_size=512),
    "decoy base": _decoy_file,
}


def _write(path, build, **options):
    with h5py.File(path, "w", **options) as f:
        build(f)


@pytest.mark.parametrize("original", sorted(MUTATED))
def test_no_mutant_passes_the_check_where_the_library_walk_finds_a_pickle(tmp_path, original):
    path = str(tmp_path / "f.h5")
    MUTATED[original](path)
    with open(path, "rb") as handle:
        data = handle.read()
    missed, found, direct = [], 0, 0
    for k, mutant in enumerate(_mutants(data, seed=len(original), count=200)):
        with open(path, "wb") as handle:
            handle.write(mutant)
        library = _verdict(_hdf5_scan._library_walk, path)
        checked = _verdict(check_no_pickles, path)
        found += library == "pickle"
        if library == "pickle" and checked == "clean":
            missed.append(k)
        if checked != "refused":
            direct += _hdf5_scan._read_headers(path) is not None
    assert missed == []
    assert found > 100  # most mutants keep a pickle the library finds
    # Plain files are mostly read directly; a decoy never is.
    assert (direct > 100) if original != "decoy base" else direct == 0


def test_overlapping_chunks_are_refused_also_behind_objects_left_to_the_library(tmp_path):
    path = str(tmp_path / "f.h5")
    with h5py.File(path, "w") as f:
        f["t"] = np.dtype("S10")  # an attribute of a committed type: left to the library
        f.create_group("a").attrs.create("x", np.bytes_("text"), dtype=f["t"])
        f.create_group("b").attrs["room"] = np.bytes_("x" * 40)
    with open(path, "rb") as handle:
        data = handle.read()
    overlap_bomb(path, continuations=10_000, nils=15_000,
                 header=hdf5_children(data, hdf5_root_header(data))["b"])
    started = time.monotonic()
    with pytest.raises(ValueError, match="is not read: its object headers overlap"):
        check_no_pickles(path)
    assert time.monotonic() - started < 10
