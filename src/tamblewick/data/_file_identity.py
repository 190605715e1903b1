"""What the data managers of this process know of their files between their uses of
them: which file lies at a path (device and inode) and how the library's handles left it
(size, modification and change times).

A cache folder that someone else can write (a shared working directory, a sync or
restore tool) may hold, at a manager's path, a file the library did not write: a new
empty one, an older copy, one cut short. Read as the manager's, it would pass for the
rows the manager stored, and a save would carry the loss on. So each use of the file
starts by comparing it with what the library last left there, and a file that is another
one, or whose size changed, is refused. Where only its times moved (a touch, a change of
permissions, a copy over it with the old times set back), its content is compared with
a digest of what the library left, taken over blocks spread through the file (the whole
of a small one): a file whose bytes differ there is refused, one whose bytes are the
same is unknown again, and the HDF5 manager then checks it again for pickles before
PyTables reads it.

The record is one per path for the whole process, since several managers may work on one
file (a second manager built on a first one's schema). While one of them has the file
open in a way that may change it, its size and times move, so only the device and inode
are compared; what the handles leave is taken once the last of them is closed (on the
same file they opened)."""

from __future__ import annotations

import dataclasses
import hashlib
import os
import threading
from typing import Dict, Optional, Tuple

CHANGED_FILE_ERROR = (
    "The data manager's file {path} is not the one it wrote: {what}. The rows in it are "
    "not the service's stored rows, so nothing more is read or written. Something "
    "replaced or changed the file while the manager was using it (another program, a "
    "sync or restore tool); build the service again from its data"
)


@dataclasses.dataclass(frozen=True)
class FileState:
    device: int
    inode: int
    size: int
    modified_ns: int
    changed_ns: int

    @classmethod
    def of(cls, path: str) -> Optional[FileState]:
        """The file at `path` as it is now, or None when there is none."""
        try:
            st = os.stat(path)
        except FileNotFoundError:
            return None
        return cls(st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)

    @property
    def file(self) -> Tuple[int, int]:
        return self.device, self.inode

    def change_from(self, before: FileState) -> Optional[str]:
        """What makes this file's bytes other than they were `before`, or None when they
        are the same file with the same size (its content is compared apart)."""
        if self.file != before.file:
            return "another file has taken its place"
        if self.size == 0 < before.size:
            return f"it is empty now (it held {before.size} bytes)"
        if self.size < before.size:
            return f"it was cut short, from {before.size} to {self.size} bytes"
        if self.size != before.size:
            return (f"it was written since the manager last left it ({before.size} bytes "
                    f"then, {self.size} now)")
        return None


# The content digest of a file: these many blocks of this size, spread evenly from its
# start to its end (the whole of a file no longer than they are), so that it costs the
# same for every file and still covers the headers, the first pages and the last.
_SAMPLE_BLOCK = 4096
_SAMPLE_BLOCKS = 32


def content_sample(path: str, size: int) -> Optional[bytes]:
    """The digest of the blocks of the file at `path` (of `size` bytes), or None when it
    cannot be read."""
    digest = hashlib.blake2b(digest_size=16)
    try:
        with open(path, "rb") as file:
            if size <= _SAMPLE_BLOCK * _SAMPLE_BLOCKS:
                digest.update(file.read(size))
            else:
                step = (size - _SAMPLE_BLOCK) / (_SAMPLE_BLOCKS - 1)
                for k in range(_SAMPLE_BLOCKS):
                    file.seek(round(k * step))
                    digest.update(file.read(_SAMPLE_BLOCK))
    except OSError:
        return None
    return digest.digest()


class FileWatch:
    """The record of the file at one path, and of the handles open on it that may change
    it. `watch_of` gives the one record of a path."""

    def __init__(self, path: str):
        self.path = path
        self._lock = threading.Lock()
        self._left: Optional[FileState] = None
        self._left_sample: Optional[bytes] = None
        self._holders = 0
        self._held: Optional[Tuple[int, int]] = None

    def verify(self) -> Optional[FileState]:
        """The file as it is now (None when there is none), once it is known to be the one
        the library left there; ValueError naming it otherwise."""
        with self._lock:
            now = FileState.of(self.path)
            if now is None or self._left is None:
                return now
            if self._holders:
                if now.file != (self._held or self._left.file):
                    self._refuse("another file has taken its place")
                return now
            what = now.change_from(self._left)
            if what is not None:
                self._refuse(what)
            if now != self._left and self._left_sample is not None \
                    and content_sample(self.path, now.size) != self._left_sample:
                self._refuse(self._moved(now))
            return now

    def moved(self) -> bool:
        """Whether the file is one the library knows but not as it left it (its times
        moved, its bytes compared the same)."""
        with self._lock:
            return self._left is not None and not self._holders \
                and FileState.of(self.path) not in (None, self._left)

    def refuse(self, what: str):
        """Raises the error naming the file and `what` makes it another."""
        self._refuse(what)

    def trusts(self, now: FileState) -> bool:
        """Whether `now` is the file exactly as the library left or checked it."""
        with self._lock:
            return self._left == now

    def adopt(self, state: Optional[FileState]) -> None:
        """Takes `state` as the file the library knows (one it has checked)."""
        with self._lock:
            self._leave(state)

    def _leave(self, state: Optional[FileState]) -> None:
        if state != self._left or self._left_sample is None:
            self._left_sample = (None if state is None
                                 else content_sample(self.path, state.size))
        self._left = state

    def _moved(self, now: FileState) -> str:
        left = self._left
        moved = ("its modification time moved" if now.modified_ns != left.modified_ns
                 else "only its change time moved (its modification time was set back)")
        return (f"it was written since the manager last left it: its bytes differ, though "
                f"its size ({now.size} bytes) is the same and {moved}")

    def hold(self) -> None:
        """Marks the start of a handle that may change the file."""
        with self._lock:
            if not self._holders:
                self._held = None
            self._holders += 1

    def opened(self) -> None:
        """Notes which file the first handle held has opened."""
        with self._lock:
            if self._holders and self._held is None:
                now = FileState.of(self.path)
                self._held = None if now is None else now.file

    def release(self) -> None:
        """Marks the end of a handle from `hold`: once none is left, the file as it now
        lies is the one the library wrote, if it is still the file the handles opened."""
        with self._lock:
            if not self._holders:
                return
            self._holders -= 1
            if self._holders:
                return
            now = FileState.of(self.path)
            if now is not None and (self._held is None or now.file == self._held):
                self._leave(now)

    def _refuse(self, what: str):
        raise ValueError(CHANGED_FILE_ERROR.format(path=self.path, what=what))


_WATCHES: Dict[str, FileWatch] = {}
_WATCHES_LOCK = threading.Lock()


def watch_of(path) -> FileWatch:
    """The process's one record of the file at `path` (the same for every spelling of
    the path from the current directory)."""
    key = os.path.abspath(os.fspath(path))
    with _WATCHES_LOCK:
        watch = _WATCHES.get(key)
        if watch is None:
            watch = _WATCHES[key] = FileWatch(key)
        return watch
