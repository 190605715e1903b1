"""Handing memory that the C allocator keeps after a free back to the system.

glibc raises its mmap threshold after every large free, so the arrays of later chunks
are carved from the heap instead of being mapped on their own; the small arrays that
each leaf keeps then land between them, the heap can no longer shrink, and every chunk
would leave the pages of its passing arrays resident. `malloc_trim` releases the free
pages wherever they lie in the heap. Elsewhere (no glibc) nothing is done.
"""

from __future__ import annotations

import ctypes
import sys
import threading
from typing import Callable, Optional

_lock = threading.Lock()
_trim: Optional[Callable[[int], int]] = None
_loaded = False


def _load_trim() -> Optional[Callable[[int], int]]:
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return None
    trim = getattr(libc, "malloc_trim", None)
    if trim is None:
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


def return_freed_memory() -> None:
    """Gives the pages the allocator holds free back to the system (a few milliseconds
    at most: meant once per chunk of a build, not per row)."""
    global _trim, _loaded
    if not _loaded:
        with _lock:
            if not _loaded:
                _trim = _load_trim()
                _loaded = True
    if _trim is not None:
        _trim(0)


def available_memory() -> Optional[int]:
    """Bytes this process can still take: the system's available memory, within the
    control group's limit where one is set; None where neither can be read."""
    free = _meminfo_available()
    limit = _cgroup_room()
    if free is None:
        return limit
    return free if limit is None else min(free, limit)


def _meminfo_available() -> Optional[int]:
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        return None
    return None


def _cgroup_room() -> Optional[int]:
    try:
        with open("/sys/fs/cgroup/memory.max") as limit_file:
            limit = limit_file.read().strip()
        if limit == "max":
            return None
        with open("/sys/fs/cgroup/memory.current") as current_file:
            current = int(current_file.read().strip())
        return max(0, int(limit) - current)
    except (OSError, ValueError):
        return None
