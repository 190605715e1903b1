"""Sizing helpers of the coreset tree and its chunk layer."""

from __future__ import annotations

import numbers
import os

import numpy as np

__all__ = ["is_simple_chunk_size", "evaluate_max_batch_size"]

# Only this share of the memory is counted on: the rest is left for the copies that
# preprocessing and the sensitivities make of a chunk.
_USABLE_MEMORY_SHARE = 0.8


def is_simple_chunk_size(chunk_size) -> bool:
    """Whether `chunk_size` is a plain row count: a positive integer, not a bool. The
    special sizes 0 (one leaf per incoming dataset) and -1 (one coreset over all data),
    None and anything not integral are not."""
    return bool(isinstance(chunk_size, numbers.Integral)
                and not isinstance(chunk_size, bool) and chunk_size > 0)


def _meminfo_bytes(key: str):
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _memory_bytes(available: bool) -> int:
    found = _meminfo_bytes("MemAvailable" if available else "MemTotal")
    if found is not None:
        return found
    pages = "SC_AVPHYS_PAGES" if available else "SC_PHYS_PAGES"
    try:
        return os.sysconf(pages) * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        # No way to ask the host: assume a modest machine rather than none.
        return 4 * 1024 ** 3


def evaluate_max_batch_size(n_features, available: bool = True, dtype="float32") -> int:
    """How many rows of `n_features` values of `dtype` fit in the memory available now
    (`available` true) or in all physical memory; always at least 1, since callers
    divide by it."""
    row_bytes = max(int(n_features), 1) * np.dtype(dtype).itemsize
    usable = _memory_bytes(available) * _USABLE_MEMORY_SHARE
    return max(1, int(usable // row_bytes))
