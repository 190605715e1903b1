"""The data managers' files that a write failed on (a full disk, a file-size limit, a used
up quota), for the rest of the process.

HDF5 keeps part of what it writes in memory and puts it on disk when a handle is flushed
or closed; a write that fails there leaves the file cut, with tables that point past its
end, while the handle's close reports nothing and the library keeps the file open (and
locked). Read on, such a file fails with errors about addresses or locks, and a save
would copy it over the last good save. So a write fault marks the file, by its path, as
not whole, and every later use of it, a save among them, is refused with the cause."""

from __future__ import annotations

import errno
import os
import threading
from typing import Dict, Optional, Tuple

NOT_WHOLE_ERROR = (
    "The data manager's file {path} is not whole: a write to it failed ({cause}), so it "
    "lacks what was written since (rows, tables or the file's own records). Nothing more "
    "is read, written or saved from it, and no earlier save is replaced by it; make room "
    "(or raise the limit), then load the last save or build the service again from its "
    "data"
)

_EDQUOT = getattr(errno, "EDQUOT", 122)
_CAUSES = {
    errno.ENOSPC: "no space left on the device",
    errno.EFBIG: "the file size limit was reached: the largest file this process may "
                 "write (ulimit -f)",
    _EDQUOT: "the disk quota is used up",
}
# HDF5 reports the system's error in its message text only.
_TEXTS = (
    ("errno = 28,", errno.ENOSPC), ("No space left on device", errno.ENOSPC),
    ("errno = 27,", errno.EFBIG), ("File too large", errno.EFBIG),
    (f"errno = {_EDQUOT},", _EDQUOT), ("Disk quota exceeded", _EDQUOT),
)

_faults: Dict[str, Tuple[int, str]] = {}
_lock = threading.Lock()


def fault_errno(exc: Optional[BaseException]) -> Optional[int]:
    """The system error of a failed write (ENOSPC, EFBIG or EDQUOT) that `exc`, or an
    error it came from, reports; None for any other error."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, OSError) and exc.errno in _CAUSES:
            return exc.errno
        text = str(exc)
        for fragment, code in _TEXTS:
            if fragment in text:
                return code
        exc = exc.__cause__ or exc.__context__
    return None


def note_fault(path, exc: Optional[BaseException]) -> Optional[OSError]:
    """Marks the file at `path` as not whole when `exc` is a write fault; returns the
    error that refuses it then (None for another error)."""
    code = fault_errno(exc)
    if code is None:
        return None
    key = os.path.abspath(os.fspath(path))
    with _lock:
        _faults.setdefault(key, (code, _CAUSES[code]))
    return not_whole_error(path)


def not_whole_error(path) -> Optional[OSError]:
    """The error that refuses the file at `path`, when a write to it failed."""
    key = os.path.abspath(os.fspath(path))
    with _lock:
        fault = _faults.get(key)
    if fault is None:
        return None
    code, cause = fault
    return OSError(code, NOT_WHOLE_ERROR.format(path=key, cause=cause))


def check_whole(path) -> None:
    """Refuses the file at `path` when a write to it failed."""
    error = not_whole_error(path)
    if error is not None:
        raise error
