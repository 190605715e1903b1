"""Sizing helpers of the coreset tree and its chunk layer."""

from __future__ import annotations

import numbers
import os
import time
from typing import Any, Dict, Iterator, Optional, Tuple

import numpy as np
import pandas as pd

from tamblewick.core.common import default_coreset_size

__all__ = ["is_simple_chunk_size", "evaluate_max_batch_size", "calc_chunks_params",
           "get_parent_nodes_for_leaf", "process_features"]

# Only this share of the memory is counted on: the rest is left for the copies that
# preprocessing and the sensitivities make of a chunk.
_USABLE_MEMORY_SHARE = 0.8

# A computed chunk is about a tenth of the announced data, but never under this many rows
# (smaller chunks make coresets of too few rows) nor above what fits in memory.
_MIN_COMPUTED_CHUNK_SIZE = 1000
_CHUNKS_PER_DATASET = 10

# A node's coreset never exceeds this share of its rows (the node build caps it too).
_MAX_CORESET_SHARE = 0.6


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


# How long a reading of the host's memory is reused. The thread pool asks the readiness
# check of every waiting task each time one finishes; under load, reading /proc for each
# of them costs milliseconds (every read gives the interpreter lock away) while the pool
# holds its scheduling lock, and memory does not change meaningfully in that time.
_MEMORY_READING_SECONDS = 0.1
_memory_readings = {}


def _memory_bytes(available: bool) -> int:
    now = time.monotonic()
    reading = _memory_readings.get(available)
    if reading is not None and now - reading[0] < _MEMORY_READING_SECONDS:
        return reading[1]
    found = _read_memory_bytes(available)
    _memory_readings[available] = (now, found)
    return found


def _read_memory_bytes(available: bool) -> int:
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


def _memory_rows(n_features: int, dtype, max_memory_gb) -> int:
    rows = evaluate_max_batch_size(n_features, available=True, dtype=dtype)
    if max_memory_gb:
        row_bytes = n_features * np.dtype(dtype).itemsize
        limit = int(max_memory_gb * 1024 ** 3 * _USABLE_MEMORY_SHARE // row_bytes)
        rows = min(rows, max(1, limit))
    return rows


def calc_chunks_params(*, chunk_size, coreset_size, n_instances, buffer_size, n_features,
                       n_classes, max_memory_gb, dtype="float32", class_size_exists=False,
                       n_features_informative=None
                       ) -> Tuple[Any, Dict[str, Optional[int]], Dict[str, Any]]:
    """(chunk size, coreset size per optimisation goal, how the chunk size was found).

    A chunk size that is set is kept as it is (0 and -1 included). Otherwise a chunk is a
    tenth of the announced instances (at least 1000 rows) within what fits in memory (or
    in `max_memory_gb`); without announced instances, what fits in `max_memory_gb`, else
    the rows buffered so far. A coreset size that is set serves both goals; with class
    sizes none is proposed; otherwise the default size for a chunk of that many rows,
    capped at 0.6 of them. The default size counts `n_features_informative` features when
    given (text columns by what they tell a model, not by their encoded width), else
    `n_features`."""
    n_features = max(int(n_features or 1), 1)
    dtype = dtype or "float32"
    memory_rows = _memory_rows(n_features, dtype, max_memory_gb)
    if chunk_size is not None:
        source = "given"
    elif n_instances:
        chunk_size = min(memory_rows,
                         max(_MIN_COMPUTED_CHUNK_SIZE, int(n_instances) // _CHUNKS_PER_DATASET))
        source = "instances"
    elif max_memory_gb:
        chunk_size = memory_rows
        source = "memory"
    else:
        chunk_size = max(int(buffer_size or 0), 1)
        source = "buffer"

    if coreset_size is not None:
        sizes = {"training": coreset_size, "cleaning": coreset_size}
    elif class_size_exists:
        sizes = {"training": None, "cleaning": None}
    else:
        # The special chunk sizes (one chunk per dataset, one over all data) size the
        # coreset by the data there is.
        rows = chunk_size if is_simple_chunk_size(chunk_size) else (
            n_instances or buffer_size or 1)
        counted = n_features if n_features_informative is None else max(
            int(n_features_informative), 1)
        size = default_coreset_size(n_classes=n_classes or 2, n_features=counted,
                                    n_instances=rows)["coreset_size"]
        size = max(1, min(size, int(_MAX_CORESET_SHARE * rows)))
        sizes = {"training": size, "cleaning": size}
    return chunk_size, sizes, {"memory_rows": memory_rows, "source": source}


def get_parent_nodes_for_leaf(*, leaf_factor: int, leaf_index: int) -> Iterator[Tuple[int, int]]:
    """The fathers (level counted from the leaves, index) whose group of slots the leaf
    at `leaf_index` completes: the last slot of a group names its father, so every
    father is named once, whatever order the leaves arrive in."""
    level = 1
    span = leaf_factor
    while (leaf_index + 1) % span == 0:
        yield level, leaf_index // span
        level += 1
        span *= leaf_factor


def process_features(X, data_manager, feature_names) -> np.ndarray:
    """New feature rows laid out as the data manager stores them: the columns of `X`,
    named by `feature_names`, put into storage order, categorical values encoded as the
    manager encodes them. Stored rows are overwritten whole, so every feature must be
    named, each once."""
    stored = list(data_manager.features_cols)
    names = list(feature_names)
    repeated = sorted({str(n) for n in names if names.count(n) > 1})
    if repeated:
        raise ValueError(f"feature_names must name every feature once; repeated: {repeated}")
    missing = [n for n in stored if n not in names]
    unknown = [n for n in names if n not in stored]
    if missing:
        raise ValueError(f"feature_names must name every feature; missing: {missing}")
    if unknown:
        raise ValueError(f"feature_names must name stored features only; unknown: {unknown}")
    if isinstance(X, pd.DataFrame):
        frame = X.copy()
        frame.columns = names
    else:
        X = np.asarray(X)
        if X.ndim != 2 or X.shape[1] != len(names):
            raise ValueError(f"X must have one column per name in feature_names "
                             f"({len(names)}), got shape {X.shape}")
        frame = pd.DataFrame(X, columns=names)
    frame = frame[stored]
    internal = getattr(data_manager, "data_params_internal", None)
    if internal is not None and getattr(internal, "array_features_", None):
        # Array cells are kept as given: the manager normalises them as it stores them.
        return frame.to_numpy(dtype=object)
    if hasattr(data_manager, "_encode_features"):
        return data_manager._encode_features(frame.infer_objects())
    return frame.to_numpy()
