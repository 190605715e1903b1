import struct

import pytest

from tamblewick.data import DataManagerHDF5, DataParams, FieldRecord, TargetField


def _make_hdf5_manager(tmp_path, n_features=5, array_features=None, props=None,
                       save_orig=False):
    """An HDF5 manager in `tmp_path / "wd"` with features f0, f1, ..., an int64 target
    "y" and, when given, named properties and array-feature positions."""
    dm = DataManagerHDF5(working_directory=tmp_path / "wd")
    dm.data_params = DataParams(
        features=[FieldRecord(f"f{i}") for i in range(n_features)],
        target=TargetField("y", "int64"),
        properties=[FieldRecord(p) for p in props] if props else None,
    )
    dm.data_params_internal.array_features_ = array_features
    dm.schema.save_orig = save_orig
    return dm


@pytest.fixture
def make_manager():
    return _make_hdf5_manager


# --- HDF5 files forged at the byte level -------------------------------------------------
# The library writes version 0 superblocks at 0 and version 1 object headers by default;
# these helpers take such files apart just enough to forge the attacks the load's check
# must stand up to.

def _le(data, at, width=8):
    return int.from_bytes(data[at:at + width], "little")


def hdf5_root_header(data) -> int:
    return _le(data, 64)


def hdf5_messages(data, header):
    """(position, type, size) of every message of a version 1 object header, over all
    its chunks."""
    chunks = [(header + 16, header + 16 + _le(data, header + 8, 4))]
    for begin, end in chunks:
        at = begin
        while at + 8 <= end:
            kind, size = _le(data, at, 2), _le(data, at + 2, 2)
            if kind == 0x10:
                chunks.append((_le(data, at + 8), _le(data, at + 8) + _le(data, at + 16)))
            yield at, kind, size
            at += 8 + size


def hdf5_children(data, header) -> dict:
    """name -> object header address of the links of a group kept in a symbol table."""
    at = next(at for at, kind, _ in hdf5_messages(data, header) if kind == 0x11)
    tree, heap = _le(data, at + 8), _le(data, at + 16)
    names = _le(data, heap + 24)
    children = {}
    for i in range(_le(data, tree + 6, 2)):
        node = _le(data, tree + 32 + 16 * i)
        for s in range(_le(data, node + 6, 2)):
            entry = node + 8 + 40 * s
            name = bytes(data[names + _le(data, entry):]).split(b"\0")[0]
            children[name.decode()] = _le(data, entry + 8)
    return children


def overlap_bomb(path, continuations, nils, header=None) -> None:
    """Rewrites the first attribute of an object (the root by default) into a
    continuation message to a chunk of `continuations` continuation messages, each
    pointing into one run of `nils` empty messages, 8 bytes further along than the
    last: a reader that follows each parses the run again."""
    with open(path, "rb") as handle:
        data = bytearray(handle.read())
    header = hdf5_root_header(data) if header is None else header
    at, size = next((at, size) for at, kind, size in hdf5_messages(data, header)
                    if kind == 0x0C and size >= 24)
    chunk = len(data)
    run = chunk + 24 * continuations
    data[at:at + 8 + size] = (struct.pack("<HHB3xQQ", 0x10, 16, 0, chunk, 24 * continuations)
                              + struct.pack("<HHB3x", 0, size - 24, 0) + bytes(size - 24))
    data[header + 2:header + 4] = struct.pack("<H", _le(data, header + 2, 2) + 1)
    data += b"".join(struct.pack("<HHB3xQQ", 0x10, 16, 0, run + 8 * i, 8 * (nils - i))
                     for i in range(continuations))
    data += bytes(8 * nils)
    data[40:48] = struct.pack("<Q", len(data))  # the end of file
    with open(path, "wb") as handle:
        handle.write(data)


def decoy_base(path, clean: bytes) -> None:
    """Appends the bytes of a clean file behind the file at `path` and stores their
    position as its base address, with its end of file moved along: a reader that adds
    the stored base to every address reads the clean copy; the library reads the
    file."""
    with open(path, "rb") as handle:
        data = bytearray(handle.read())
    end = len(data)
    at = -(-end // 4096) * 4096
    assert data[8] == 0 and _le(data, 24) == 0
    data += bytes(at - end) + clean
    data[24:32] = struct.pack("<Q", at)
    data[40:48] = struct.pack("<Q", at + end)
    with open(path, "wb") as handle:
        handle.write(data)
