"""Paths of saved services and cache directories: which names may name a saved service,
and which cache directories a service may remove."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import pathlib
import re
import shutil
import stat
import threading
import uuid
from typing import Dict, Optional, Tuple, Union

from tamblewick._argcheck import check_arg_type
from tamblewick.data.storage.local_files import (
    _sync_directory,
    mark_leftover,
    remove_if_stale,
    write_owner_record,
)
from tamblewick.data.storage.storage_router import StorageManager
from tamblewick.utils import user_warning

# Cache directories that `_make_cache_dir` made, by the path it returned, each with its
# absolute form at that moment and the process that made it. Only these are ever removed,
# and only by that process: a directory a caller or the configuration names may hold
# anything, whatever its name looks like, and a forked child inherits this record with
# the parent's services, whose directories the parent still works in when the child ends.
_made_cache_dirs: Dict[str, Tuple[str, int]] = {}
_made_cache_dirs_lock = threading.Lock()


def _new_lock_in_child() -> None:
    # A thread of the parent may have held the lock at the fork; none holds it in the child.
    global _made_cache_dirs_lock
    _made_cache_dirs_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_lock_in_child)


def remember_cache_dir(path: pathlib.Path) -> None:
    with _made_cache_dirs_lock:
        _made_cache_dirs[str(path)] = (os.path.abspath(path), os.getpid())


def made_cache_dir(path) -> Optional[str]:
    """The absolute form of the cache directory `path`, when this process made it."""
    with _made_cache_dirs_lock:
        made = _made_cache_dirs.get(str(path))
    if made is None or made[1] != os.getpid():
        return None
    return made[0]


def forget_cache_dir(path) -> None:
    with _made_cache_dirs_lock:
        _made_cache_dirs.pop(str(path), None)


def _owner_file(path: pathlib.Path) -> pathlib.Path:
    # Beside the cache directory, which stays as empty as it was made.
    return path.parent / f".{path.name}.owner"


def mark_cache_dir(path: pathlib.Path, save_name: str) -> None:
    """Notes beside the new cache directory `path` which process of which host made it,
    and removes the cache directories of `save_name` there whose processes, on this host
    and in this PID namespace, were killed (one that ends removes its own) and that
    nothing changed for a while."""
    write_owner_record(str(_owner_file(path)), path.name)
    pattern = re.compile(re.escape(save_name) + "_.{8}$")
    try:
        entries = os.listdir(path.parent)
    except OSError:
        return
    for entry in entries:
        sibling = path.parent / entry
        if entry == path.name or not pattern.match(entry):
            continue
        if remove_if_stale(str(sibling), str(_owner_file(sibling))):
            unmark_cache_dir(sibling)


def unmark_cache_dir(path) -> None:
    with contextlib.suppress(OSError):
        _owner_file(pathlib.Path(path)).unlink()


def check_name(name) -> None:
    """`name` names one directory inside the directory given with it; a separator, "."
    or ".." would reach elsewhere, and a save with `override` removes what it names."""
    check_arg_type("name", name, str, allow_none=True)
    if name and (name in (".", "..") or any(c in name for c in ("/", "\\", "\0"))):
        raise ValueError(f"`name` must be one plain path component, got {name!r}")


def local_or_storage_path(router: StorageManager, path: str) -> Union[pathlib.Path, str]:
    return pathlib.Path(path) if router.is_local(path) else path


def _hidden_sibling_name(name: str, what: str) -> str:
    # Hidden and never of the form a load looks for (a save's name, or the name, "_"
    # and a time), whatever the save's name is; the process id tells a later save
    # whether the one that wrote it may still be at work.
    return f".{name}.{what}-{os.getpid()}-{uuid.uuid4().hex[:8]}"


def remove_stale_saves(dir_path: str, name: str) -> None:
    """Removes what killed local saves of `name` left in `dir_path`: the directories
    they were written in, or the saves they were replacing."""
    pattern = re.compile(r"\." + re.escape(name) + r"(_\d{8}_\d{6})?"
                         r"\.(incomplete|replaced)-(\d+)-[0-9a-f]{8}$")
    try:
        entries = os.listdir(dir_path)
    except OSError:
        return
    for entry in entries:
        if pattern.match(entry):
            remove_if_stale(os.path.join(dir_path, entry))


def incomplete_save_name(name: str) -> str:
    """The name of the directory a local save of `name` is written in before it is
    renamed into place; one left behind by a killed save is never loaded."""
    return _hidden_sibling_name(name, "incomplete")


def _exchange(first: str, second: str) -> bool:
    """Swaps two directories in one step where the system can (Linux's renameat2);
    False where it cannot."""
    try:
        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    if renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second),
                 _RENAME_EXCHANGE) == 0:
        return True
    error = ctypes.get_errno()
    if error in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
        return False
    raise OSError(error, os.strerror(error), second)


_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def move_save_into_place(work_dir: str, save_dir: str, override: bool) -> None:
    """Renames the complete local save `work_dir` to `save_dir`. With `override` an
    earlier save of that name is swapped out in one step where the system allows, else
    set aside first (and put back if the rename fails); it is removed once the new save
    is in place (a link in its place: the link alone)."""
    parent = os.path.dirname(save_dir) or "."
    replaced = None
    if override and os.path.lexists(save_dir):
        if _exchange(work_dir, save_dir):
            replaced = work_dir
        else:
            replaced = os.path.join(parent, _hidden_sibling_name(os.path.basename(save_dir),
                                                                 "replaced"))
            os.rename(save_dir, replaced)
    if replaced != work_dir:
        try:
            if os.path.lexists(save_dir):
                # Another save took the name meanwhile; a rename would merge into or
                # replace it.
                raise AssertionError(f"save_dir already exist ({save_dir})")
            os.rename(work_dir, save_dir)
        except BaseException:
            if replaced is not None:
                os.rename(replaced, save_dir)
            raise
    _sync_directory(parent)
    if replaced is not None:
        try:
            if not stat.S_ISDIR(os.lstat(replaced).st_mode):
                # A link (to a user's folder, say) that held the name: the link goes,
                # and nothing is written or removed where it leads.
                os.unlink(replaced)
                return
            # Should this process be killed before the rmtree ends, a later save may
            # remove what is left.
            mark_leftover(replaced)
            shutil.rmtree(replaced)
        except OSError as exc:
            user_warning(f"Failed to remove the replaced save {replaced} ({exc})")
