"""Paths of saved services and cache directories: which names may name a saved service,
and which cache directories a service may remove."""

from __future__ import annotations

import os
import pathlib
import threading
from typing import Dict, Optional, Union

from tamblewick._argcheck import check_arg_type
from tamblewick.data.storage.storage_router import StorageManager

# Cache directories that `_make_cache_dir` made in this process, by the path it returned,
# each with its absolute form at that moment. Only these are ever removed: a directory a
# caller or the configuration names may hold anything, whatever its name looks like.
_made_cache_dirs: Dict[str, str] = {}
_made_cache_dirs_lock = threading.Lock()


def remember_cache_dir(path: pathlib.Path) -> None:
    with _made_cache_dirs_lock:
        _made_cache_dirs[str(path)] = os.path.abspath(path)


def made_cache_dir(path) -> Optional[str]:
    with _made_cache_dirs_lock:
        return _made_cache_dirs.get(str(path))


def forget_cache_dir(path) -> None:
    with _made_cache_dirs_lock:
        _made_cache_dirs.pop(str(path), None)


def check_name(name) -> None:
    """`name` names one directory inside the directory given with it; a separator, "."
    or ".." would reach elsewhere, and a save with `override` removes what it names."""
    check_arg_type("name", name, str, allow_none=True)
    if name and (name in (".", "..") or any(c in name for c in ("/", "\\", "\0"))):
        raise ValueError(f"`name` must be one plain path component, got {name!r}")


def local_or_storage_path(router: StorageManager, path: str) -> Union[pathlib.Path, str]:
    return pathlib.Path(path) if router.is_local(path) else path
