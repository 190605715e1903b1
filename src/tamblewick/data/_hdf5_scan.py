"""A check of HDF5 files from elsewhere for the pickles PyTables would run.

PyTables unpickles, as soon as a node's attributes are read (the root's when the file is
opened), every scalar byte-string attribute that ends with "."; and every row of an
object array. Unpickling runs whatever the file holds, so a file the manager did not
write itself is walked with h5py first, which reads attributes as plain bytes.

pandas' table format keeps its own layout (column lists, index descriptions) as such
pickles, so refusing every one would refuse every saved file. A pickle that only builds
plain values (numbers, text, None, lists, tuples, dicts, sets) imports and calls nothing
and is let through; one that names a class or a function, or calls anything, is refused.
"""

from __future__ import annotations

import pickletools

import h5py
import numpy as np

# The opcodes that build plain values; every other one (GLOBAL, STACK_GLOBAL, REDUCE,
# BUILD, INST, OBJ, NEWOBJ, EXT, PERSID, out-of-band buffers) imports or calls.
_PLAIN_OPCODES = frozenset({
    "MARK", "STOP", "POP", "POP_MARK", "DUP", "PROTO", "FRAME", "MEMOIZE",
    "PUT", "BINPUT", "LONG_BINPUT", "GET", "BINGET", "LONG_BINGET",
    "NONE", "NEWTRUE", "NEWFALSE", "INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1",
    "LONG4", "FLOAT", "BINFLOAT", "STRING", "BINSTRING", "SHORT_BINSTRING", "UNICODE",
    "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "BINBYTES", "SHORT_BINBYTES",
    "BINBYTES8", "BYTEARRAY8", "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3",
    "EMPTY_LIST", "APPEND", "APPENDS", "LIST", "EMPTY_DICT", "DICT", "SETITEM", "SETITEMS",
    "EMPTY_SET", "ADDITEMS", "FROZENSET",
})

# PyTables leaves these two alone (a workaround of its own).
_NOT_UNPICKLED = (b"0", b"0.")


def _would_unpickle(raw) -> bool:
    return (isinstance(raw, np.bytes_) and raw.itemsize > 0 and raw.endswith(b".")
            and bytes(raw) not in _NOT_UNPICKLED)


def _runs_code(data: bytes) -> bool:
    """True when unpickling `data` could import or call anything."""
    try:
        for opcode, _, _ in pickletools.genops(data):
            if opcode.name not in _PLAIN_OPCODES:
                return True
    except Exception:  # noqa: BLE001 - unreadable from here on: unpickling stops here too
        return False
    return False


def _refuse(path: str, node: str, what: str):
    raise ValueError(
        f"The HDF5 file '{path}' is not read: {what} of the node '{node}' holds a pickled "
        "Python object, and unpickling runs whatever the file holds"
    )


def _check_attributes(path: str, node: str, obj) -> None:
    attrs = obj.attrs
    for name in attrs:
        info = attrs.get_id(name)
        if info.dtype.kind != "S" or info.shape != ():
            continue
        raw = attrs[name]
        if _would_unpickle(raw) and _runs_code(bytes(raw)):
            _refuse(path, node, f"the attribute '{name}'")
        if name == "PSEUDOATOM" and bytes(raw) == b"object":
            _refuse(path, node, "the data")


def check_no_pickles(path: str) -> None:
    """Raises ValueError, naming the node and the attribute, when PyTables or pandas would
    run code while reading the HDF5 file at `path`."""
    with h5py.File(path, "r") as f:
        _check_attributes(path, "/", f)
        f.visititems(lambda name, obj: _check_attributes(path, "/" + name, obj))
