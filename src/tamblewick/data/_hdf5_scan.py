"""A check of HDF5 files from elsewhere for the pickles PyTables would run.

PyTables unpickles, as soon as a node's attributes are read (the root's when the file is
opened), every scalar text attribute of the ASCII character set that ends with ".",
fixed-width or variable-length alike; and every row of an object array (PSEUDOATOM
"object"). The check judges every scalar text attribute, of either width and either
character set: a UTF-8 one PyTables reads as text, and refusing a pickle there costs no
file the library writes. Unpickling runs whatever the file holds, so a file the manager did not
write itself is walked with h5py first, which reads attributes as plain bytes.

pandas' table format keeps its own layout (column lists, index descriptions) as such
pickles, so refusing every one would refuse every saved file. A pickle that only builds
plain values (numbers, text, None, lists, tuples, dicts, sets) imports and calls nothing
and is let through; one that names a class or a function, or calls anything, is refused.
"""

from __future__ import annotations

import io
import mmap
import os
import pickletools
import re
from typing import Optional

import h5py
import numpy as np
from h5py import h5a, h5f, h5g, h5l, h5o, h5s, h5t

from tamblewick import _engine
from tamblewick.data._hdf5_signed_zones import ZONE_ATTRIBUTE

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
_OLD_FILTERS = re.compile(rb"\(([ic])tables\.Leaf\n")
_NEW_FILTERS = rb"(\1tables.filters\n"


def _runs_code(data: bytes) -> bool:
    """True when unpickling `data` could import or call anything. Unpickling runs opcode
    after opcode and stops at the first it cannot read, and an import reads its names up
    to the end of the data if need be: so a stream that breaks off is a risk exactly
    when the opcode it breaks off in is not a plain one."""
    stream = io.BytesIO(data)
    end = 0
    try:
        for opcode, _, _ in pickletools.genops(stream):
            if opcode.name not in _PLAIN_OPCODES:
                return True
            end = stream.tell()
    except Exception:  # the stream breaks off at `end`
        broken = pickletools.code2op.get(chr(data[end])) if end < len(data) else None
        return broken is not None and broken.name not in _PLAIN_OPCODES
    return False


def _refuse(path: str, node: str, what: str):
    raise ValueError(
        f"The HDF5 file '{path}' is not read: {what} of the node '{node}' holds a pickled "
        "Python object, and unpickling runs whatever the file holds"
    )


# The shortest value whose unpickling imports anything is 4 bytes ("c", a one-letter
# module, a line end, and the "." PyTables looks for): shorter attributes are not opened
# at all (by the library's walk: opening attributes is what it costs), nor reported by
# the engine's reading.
_SHORTEST_RISK = 4


class _WalkBudget:
    """What the library's walk may read: as much as the engine's scan of a file of this
    size may (twice its size and a little), so that a file whose attributes claim more
    than it can hold is refused instead of walked for minutes."""

    def __init__(self, path: str):
        self.path = path
        self.left = 2 * os.path.getsize(path) + 4096

    def take(self, n: int) -> bool:
        """Charges `n` bytes; False once the budget is spent."""
        self.left -= n
        return self.left >= 0

    def refuse(self):
        raise ValueError(f"The HDF5 file '{self.path}' is not read: its attributes and "
                         "names claim more than twice the file's size, and the HDF5 "
                         "library writes no such file")


# An attribute's or a link's name and value aside, each one costs the file at least this
# much (its message header, datatype and dataspace).
_ENTRY_OVERHEAD = 16

# The most attributes one node of the library's files holds: pandas gives a frame's group
# eleven and one more per block of columns that share a type (every column of dates with
# a time zone is a block of its own), PyTables a table two per column. PyTables reads all
# the attributes of a node at each opening of it, in time that grows faster than their
# number (a second for 1,000 on the root, against a few milliseconds for 500), so a node
# that holds more is refused at the check.
MOST_ATTRIBUTES = 512


def _refuse_crowded(path: str, node: str, count: int):
    raise ValueError(f"The HDF5 file '{path}' is not read: the node '{node}' holds {count} "
                     f"attributes, more than the {MOST_ATTRIBUTES} the library writes on "
                     "one node")


def _check_attributes(path: str, node, oid, count: int, budget: _WalkBudget,
                      zones: Optional[list] = None) -> None:
    """The library's walk of one object's attributes (`count` of them), for files whose
    headers the engine leaves to it. Each attribute is opened by the name its iteration
    gave: opening one by position rebuilds the object's whole attribute table, quadratic
    in their number. (An error raised inside the library's callback does not come through
    it whole, so the callback only collects.)"""
    if count > MOST_ATTRIBUTES:
        _refuse_crowded(path, str(node), count)
    names = []

    def collect(name: bytes, info):
        if not budget.take(len(name) + info.data_size + _ENTRY_OVERHEAD):
            return True  # stops the iteration
        if info.data_size >= _SHORTEST_RISK:
            names.append(name)
        return None

    h5a.iterate(oid, collect, info=True)
    if budget.left < 0:
        budget.refuse()
    for name in names:
        attr = h5a.open(oid, name=name)
        kind = attr.get_type()
        scalar = attr.get_space().get_simple_extent_type() == h5s.SCALAR
        if kind.get_class() != h5t.STRING:
            continue
        if not scalar:
            # PyTables compares a PSEUDOATOM array with "object" element by element, and
            # an array of one such text makes it unpickle every row of the node.
            if name == b"PSEUDOATOM":
                _refuse(path, str(node), "the data")
            continue
        _check_value(path, node, name, _scalar_text(attr, kind), zones)


def _scalar_text(attr, kind) -> bytes:
    """A scalar text attribute's bytes as PyTables reads them: a fixed-width one without
    its trailing NUL bytes, a variable-length one up to its first NUL (as the C string
    it is read as); in either character set, since PyTables unpickles an ASCII one and
    compares a UTF-8 one with the names it knows."""
    if not kind.is_variable_str():
        raw = np.empty((), dtype=f"S{kind.get_size()}")
        attr.read(raw, mtype=kind)
        return bytes(raw[()])
    encoding = "utf-8" if kind.get_cset() == h5t.CSET_UTF8 else "ascii"
    raw = np.empty((), dtype=h5py.string_dtype(encoding))
    attr.read(raw, mtype=h5t.py_create(raw.dtype))
    value = raw[()]
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return bytes(value).split(b"\0", 1)[0]


def _check_value(path: str, node, name: bytes, value: bytes,
                 zones: Optional[list] = None) -> None:
    """Refuses a value PyTables would unpickle into code; with `zones` (a list), a pickle
    in the place pandas keeps a frame's time zone is added to it instead."""
    # `value` as PyTables reads a scalar text: without its trailing NUL bytes.
    pickled = value.endswith(b".") and value not in _NOT_UNPICKLED
    # PyTables rewrites one old module name in a pickle before it unpickles it (for the
    # filters of files of its first versions): the rewritten bytes are judged too.
    if pickled and (_runs_code(value) or _runs_code(_OLD_FILTERS.sub(_NEW_FILTERS, value, 1))):
        if zones is not None and name == ZONE_ATTRIBUTE:
            zones.append((str(node), name, value))
            return
        _refuse(path, str(node), f"the attribute '{name.decode('utf-8', 'replace')}'")
    # PSEUDOATOM "object" (or a pickle that may unpickle to it) marks rows that PyTables
    # unpickles.
    if name == b"PSEUDOATOM" and (value == b"object" or pickled):
        _refuse(path, str(node), "the data")


class _Node:
    """An object's place in the walk: its link's name under its parent's place. Its path
    is composed only when a refusal names it, so that a deep file costs the walk no more
    than the names it holds."""

    __slots__ = ("parent", "name")

    def __init__(self, parent, name: bytes):
        self.parent, self.name = parent, name

    def __str__(self) -> str:
        names, node = [], self
        while node.parent is not None:
            names.append(node.name.decode("utf-8", "replace"))
            node = node.parent
        return "/" + "/".join(reversed(names))


def _hard_links(group, budget: _WalkBudget) -> list:
    """The names of the group's hard links, in name order; each charged to the budget (the
    file holds each once). Soft and external links lead to no object of this file."""
    names = []

    def collect(name: bytes, info):
        if not budget.take(len(name) + _ENTRY_OVERHEAD):
            return True  # stops the iteration
        if info.type == h5l.TYPE_HARD:
            names.append(name)
        return None

    group.links.iterate(collect, info=True)
    if budget.left < 0:
        budget.refuse()
    return names


def _library_walk(path: str, zones: Optional[list] = None) -> None:
    """Every object reachable by hard links from the root, depth first, each opened by its
    name relative to its parent's open group: opening by the whole path would walk the
    path again for each object, quadratic in the depth of a deeply nested file. An object
    linked more than once is walked once."""
    budget = _WalkBudget(path)
    fid = h5f.open(os.fsencode(path), h5f.ACC_RDONLY)
    try:
        root = h5o.open(fid, b"/")
        info = h5o.get_info(root)
        seen = {info.addr}
        # Children still to open, each with its open parent.
        pending = [(_Node(None, b""), None, root, info)]
        while pending:
            node, parent, oid, info = pending.pop()
            if oid is None:
                oid = h5o.open(parent, node.name)
                info = h5o.get_info(oid)
                if info.addr in seen:
                    continue
                seen.add(info.addr)
            _check_attributes(path, node, oid, info.num_attrs, budget, zones)
            if isinstance(oid, h5g.GroupID):
                pending.extend((_Node(node, name), oid, None, None)
                               for name in reversed(_hard_links(oid, budget)))
    finally:
        fid.close()


def _read_headers(path: str):
    """The suspect attributes as the engine finds them in the file's object headers, or
    None where it leaves the file to the library. The library decodes, sorts and copies
    every attribute of an object whenever one of them is asked for; reading the headers'
    bytes directly costs a small part of that. A file whose headers would take the engine
    more than twice the file's size to read (overlapping continuation chunks) is refused
    here: the library's own walk of it is as slow, quadratic in the file's size."""
    with open(path, "rb") as handle:
        try:
            mapped = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
        except ValueError:  # an empty file cannot be mapped; the library reports it
            return None
        with mapped:
            view = np.frombuffer(mapped, dtype=np.uint8)
            try:
                return _engine.hdf5.hdf5_text_attributes(view, MOST_ATTRIBUTES)
            except ValueError as malformed:
                raise ValueError(f"The HDF5 file '{path}' is not read: {malformed}") from None
            finally:
                del view  # the map closes only once no array looks at it


def check_no_pickles(path: str, zones: Optional[list] = None) -> None:
    """Raises ValueError, naming the node and the attribute, when PyTables or pandas would
    run code while reading the HDF5 file at `path`. Values are read as plain bytes,
    never through PyTables. With `zones` (a list), the pickled time zones of frames are
    collected there as (node, name, value) instead of refused."""
    # A file that is no HDF5 file at all is left to the library, which reports it.
    suspects = _read_headers(path)
    if suspects is None:
        _library_walk(path, zones)
        return
    for node, name, value in suspects:
        _check_value(path, node, name, value, zones)
