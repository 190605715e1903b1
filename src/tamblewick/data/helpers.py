"""Data helpers: background-write machinery of the data managers, record conversion,
file-path expansion and checks, chunking, array predicates, represented-count bookkeeping
and byte serialisation.

Plumbing only: every function here either works on a handful of objects or hands whole
arrays to NumPy, pandas or joblib, so nothing of it needs the engine.
"""

import copy
import inspect
import io
import itertools
import json
import os
import queue
from concurrent.futures import ThreadPoolExecutor
from dataclasses import fields, is_dataclass
from typing import Any, Callable, Iterable, Iterator, List, Optional, Tuple, Union, get_args

import joblib
import numpy as np
import pandas as pd

from tamblewick._argcheck import check_arg_type
from tamblewick.data.storage.storage_router import StorageManager

# Texts that hand-written or exported data use for missing and infinite values.
_MISSING_VALUE_TEXTS = ("np.nan", "np.inf", "-np.inf")
_OBJECT_DTYPE = np.dtype(object)
# Only these dtypes are searched for NaN and infinities: integer arrays cannot
# hold them, and the other dtypes are left to the caller.
_NAN_SEARCHED_DTYPES = (np.float32, np.float64)
# Keywords with which a pandas-like reader reads a file in parts, in order of preference.
_CHUNK_SIZE_PARAM_NAMES = ("chunksize",)


# ---------------------------------------------------------------------------------------
# Bounded executor and transactions
# ---------------------------------------------------------------------------------------


class _WorkQueue(queue.Queue):
    """A bounded queue of pending work items that never holds back a wake-up signal.

    The base executor puts None into its work queue to wake workers on shutdown, again at
    interpreter exit, and each worker passes it on as it leaves. Were those puts bounded,
    a full queue (a second shutdown, or exit after a shutdown, when the leftover signal
    already fills a small queue) would block forever with no worker left to drain it.
    """

    def put(self, item, block=True, timeout=None):
        if item is not None:
            super().put(item, block, timeout)
            return
        with self.mutex:
            self._put(item)
            self.unfinished_tasks += 1
            self.not_empty.notify()


class DMThreadPoolExecutor(ThreadPoolExecutor):
    """Implementation of ThreadPoolExecutor with a queue"""

    def __init__(self, *args, queue_maxsize: int = 0, **kwargs):
        super().__init__(*args, **kwargs)
        # A bounded queue makes `submit` wait while `queue_maxsize` items are pending, so
        # a fast producer cannot pile up rows in memory ahead of a slow writer. Workers
        # are started lazily by `submit`, so they all read from this queue.
        self._work_queue = _WorkQueue(queue_maxsize)


def transaction(func: Callable) -> Callable:
    """Run a data-manager method as one transaction under the manager's `tran_lock`.

    An error left by a failed background write is raised first, outside the lock, so the
    method does not run on top of a write that was lost.
    """

    def _execute(self, *args, **kwargs):
        self._check_transaction_errors()
        with self.tran_lock:
            return func(self, *args, **kwargs)

    return _execute


# ---------------------------------------------------------------------------------------
# Dataclass and dictionary conversion
# ---------------------------------------------------------------------------------------


def dataclass_to_dict(obj: Any, dict_factory: Callable = dict) -> Union[dict, str, Any]:
    """Convert a record into plain containers, recursively; other values are deep-copied.

    A record with a `dict_factory` attribute builds its own mapping from its field pairs.
    """
    if is_dataclass(obj):
        pairs = [
            (f.name, dataclass_to_dict(getattr(obj, f.name), dict_factory)) for f in fields(obj)
        ]
        if hasattr(obj, "dict_factory"):
            return obj.dict_factory(pairs)
        return dict_factory(pairs)
    if isinstance(obj, (list, tuple)):
        return type(obj)(dataclass_to_dict(v, dict_factory) for v in obj)
    if isinstance(obj, dict):
        return type(obj)(
            (dataclass_to_dict(k), dataclass_to_dict(v, dict_factory)) for k, v in obj.items()
        )
    return copy.deepcopy(obj)


def dicts_to_dataclasses(instance: Any) -> Any:
    """Turn dictionaries in a record's dataclass-typed fields into records, in place."""
    for f in fields(instance):
        value = getattr(instance, f.name)
        declared = f.type
        if is_dataclass(declared) and isinstance(value, dict):
            setattr(instance, f.name, declared(**value))
            continue
        # Only a sequence of mappings is converted element-wise: an optional record that
        # holds a single record or dictionary, or an array without a truth value, would
        # otherwise crash here, so such fields are left as they are.
        if not isinstance(value, (list, tuple)) or not value:
            continue
        type_args = get_args(declared)
        if not type_args or not is_dataclass(type_args[0]):
            continue
        if is_dataclass(value[0]):
            continue
        element_cls = type_args[0]
        converted = [dicts_to_dataclasses(element_cls(**element)) for element in value]
        setattr(instance, f.name, converted)
    return instance


# ---------------------------------------------------------------------------------------
# File paths and reader parameters
# ---------------------------------------------------------------------------------------


def iter_first(it: Iterable) -> Tuple[Any, Iterator]:
    """Return the first element of `it` and an iterator that still yields it."""
    it = iter(it)
    first = next(it)
    return first, itertools.chain([first], it)


def file_path_to_iterable(file_path: Any) -> Iterator:
    """Normalise a path or an iterable of paths into an iterator of paths."""
    if isinstance(file_path, (str, os.PathLike)):
        return iter([file_path])
    try:
        paths = iter(file_path)
    except Exception as exc:
        raise TypeError(
            f"Invalid file path type: '{file_path.__class__.__name__}'. "
            "Expected os.PathLike, str or an iterable of os.PathLike, str"
        ) from exc
    try:
        _, paths = iter_first(paths)
    except StopIteration as exc:
        raise ValueError("Empty list provided for the `file_path` argument") from exc
    return paths


def file_path_to_files(
    file_path: Any,
    storage_router: StorageManager,
    *,
    include_dirs: bool = False,
    sort_by_name: bool = True,
) -> Iterator[str]:
    """Expand paths into the entries they stand for, one directory level deep.

    Missing paths are skipped; an input that lists nothing at all is an error.
    """
    paths = file_path_to_iterable(file_path)
    entries: Iterator = itertools.chain.from_iterable(
        storage_router.iterdir(path, include_dirs=include_dirs)
        if storage_router.exists(path)
        else ()
        for path in paths
    )
    if sort_by_name:
        entries = iter(sorted(entries))
    probe, entries = itertools.tee(entries)
    try:
        next(probe)
    except StopIteration:
        raise ValueError(
            "A nonexistent file or an empty folder were provided for the `file_path` argument."
        ) from None
    return entries


def _is_bare_file_name(name: str) -> bool:
    """True when `name` names a file in a directory and nothing else: no path, no drive."""
    return (
        bool(name)
        and name not in (".", "..")
        and "/" not in name
        and "\\" not in name
        and os.sep not in name
        and ":" not in name
        and not os.path.isabs(name)
    )


def resolve_reader_chunk_size_param_name(reader_f: Callable) -> Optional[str]:
    """Name of the keyword with which `reader_f` reads a file in parts, or None."""
    if reader_f == pd.read_csv or reader_f == pd.read_hdf:
        return "chunksize"
    param_names = inspect.signature(reader_f).parameters
    for name in _CHUNK_SIZE_PARAM_NAMES:
        if name in param_names:
            return name
    return None


# ---------------------------------------------------------------------------------------
# Chunking, ranges and frame iteration
# ---------------------------------------------------------------------------------------


def to_chunks(iterable: Iterable, size: int) -> Iterator[Iterator]:
    """Lazily split `iterable` into batches of at most `size` elements.

    All batches draw from one source, so each must be read to its end before the next is
    requested for the boundaries to hold.
    """
    source = iter(iterable)
    while True:
        batch = itertools.islice(source, size)
        try:
            first = next(batch)
        except StopIteration:
            return
        yield itertools.chain([first], batch)


def arr_to_chunks(arr: Any, max_size: int) -> List[Any]:
    """Split `arr` along its first axis into nearly equal pieces of at most `max_size`."""
    length = len(arr)
    if length == 0:
        return []
    n_pieces = 1 if length <= max_size else length // max_size + 1
    return np.array_split(arr, n_pieces)


def to_ranges(numbers: list) -> List[Tuple[Any, Any]]:
    """Compress a list of integers into inclusive runs of consecutive values, in order."""
    check_arg_type("numbers", numbers, list)
    runs = itertools.groupby(enumerate(numbers), key=lambda pair: pair[0] - pair[1])
    ranges = []
    for _, run in runs:
        run = list(run)
        ranges.append((run[0][1], run[-1][1]))
    return ranges


def df_to_iterable(df: Any) -> Any:
    """Wrap a single frame or array in a list; return a collection of them as it is."""
    if is_dataset(df):
        return [df]
    return df


def to_df_target(df: Any) -> Union[Tuple[Any, None], list]:
    """(the item, None) for a single frame; otherwise the list of items."""
    items = list(df_to_iterable(df))
    if len(items) == 1:
        return items[0], None
    return items


# ---------------------------------------------------------------------------------------
# Represented-count bookkeeping
# ---------------------------------------------------------------------------------------


def _update_n_represents(original: Any, new: Any, is_classification: Any) -> Any:
    """Subtract the count `new` from the represented count `original`.

    For classification both are dictionaries of counts per class; `original` is updated
    in place and a new dictionary without the zero counts is returned.
    """
    if original is None:
        return new
    if is_classification:
        for label, count in new.items():
            if label in original:
                original[label] -= count
            else:
                original[label] = count
        return {label: count for label, count in original.items() if count != 0}
    original -= new
    return original


# ---------------------------------------------------------------------------------------
# Array and dtype predicates and missing-value positions
# ---------------------------------------------------------------------------------------


def is_object_dtype(v: Any) -> bool:
    return bool(np.issubdtype(v, np.object_))


def is_dtype_numeric(v: Any) -> bool:
    return bool(np.issubdtype(v, np.number))


def is_dtype_floating(v: Any) -> bool:
    return bool(np.issubdtype(v, np.floating))


def to_dtype(v: Any) -> np.dtype:
    """Normalise anything that denotes a data type into a plain NumPy dtype."""
    attempts = (
        lambda: np.dtype(np.dtype(v).type),
        lambda: np.dtype(v.numpy_dtype.type),
        lambda: np.dtype(v.type),
    )
    for attempt in attempts:
        try:
            return attempt()
        except Exception:
            continue
    return np.dtype(object)


def _has_attribute(v: Any, name: str) -> bool:
    # Unlike hasattr, any failing lookup (a property that raises) counts as absent.
    try:
        getattr(v, name)
    except Exception:
        return False
    return True


def is_dataset(v: Any) -> bool:
    return _has_attribute(v, "ndim") and _has_attribute(v, "shape")


def is_pd_array(arr: Any) -> bool:
    cls = getattr(arr, "__class__", None)
    return isinstance(cls, type) and issubclass(cls, (pd.DataFrame, pd.Series))


def to_df(arr: Any) -> pd.DataFrame:
    if isinstance(arr, pd.DataFrame):
        return arr
    return pd.DataFrame(arr)


def is_ndarray(arr: Any) -> bool:
    return isinstance(arr, np.ndarray)


def to_ndarray(arr: Any) -> np.ndarray:
    if is_ndarray(arr):
        return arr
    return np.array(arr)


def y_to1d(y: Any) -> Any:
    """The first column of a two-dimensional target; any other target as it is."""
    if y.ndim == 2:
        # A frame has no (rows, column) indexer of its own; take its first column by
        # position, as for an array.
        if isinstance(y, pd.DataFrame):
            return y.iloc[:, 0]
        return y[:, 0]
    return y


def get_feature_slice(dset: Any, cat_feature_idx: Any) -> Any:
    """Column(s) `cat_feature_idx` of `dset` over all rows, by position."""
    if isinstance(dset, pd.DataFrame):
        return dset.iloc[:, cat_feature_idx]
    return dset[:, cat_feature_idx]


def _is_missing_object(value: Any) -> bool:
    if isinstance(value, float):
        return bool(np.isnan(value) or np.isinf(value))
    if isinstance(value, str):
        return value in _MISSING_VALUE_TEXTS
    return value is None


def _get_inf_nan_indexes(arr: Any) -> list:
    """Positions along the first axis of missing or infinite values, as a list.

    For a two-dimensional numeric array a row appears once per offending cell.
    """
    positions: list = []
    dtype = arr.dtype
    if dtype == _OBJECT_DTYPE:
        # Object arrays hold arbitrary Python values, which only Python can judge.
        positions.extend(i for i, value in enumerate(arr) if _is_missing_object(value))
        return positions
    if any(dtype == t for t in _NAN_SEARCHED_DTYPES):
        # Not finite is exactly NaN or an infinity; one mask instead of two and their OR.
        positions.extend(np.where(~np.isfinite(arr))[0])
    return positions


def is_unsupported_hdf5_array(arr: Any) -> bool:
    """True for an object array that does not convert to float64."""
    if arr.dtype.kind != "O":
        return False
    try:
        np.array(arr, dtype=np.float64)
    except (ValueError, TypeError):
        return True
    return False


# ---------------------------------------------------------------------------------------
# Byte streams and object serialisation
# ---------------------------------------------------------------------------------------


def bytes_to_bytestream(data: bytes) -> io.BytesIO:
    """A new in-memory stream over `data`, positioned at its start."""
    check_arg_type("data", data, bytes)
    stream = io.BytesIO()
    stream.write(data)
    stream.seek(0)
    return stream


def localpath_to_bytestream(path: Union[str, os.PathLike]) -> io.BytesIO:
    """The whole content of a local file in a new in-memory stream, positioned at 0."""
    stream = io.BytesIO()
    with open(path, "rb") as f:
        stream.write(f.read())
    stream.seek(0)
    return stream


def np_to_bytes(array: Any) -> bytes:
    """A NumPy `savez` archive of one array or of each element of a sequence."""
    stream = io.BytesIO()
    arrays = [array] if isinstance(array, np.ndarray) else array
    np.savez(stream, *arrays)
    return stream.getvalue()


def jsonobj_to_bytes(json_obj: Any, cls: type = json.JSONEncoder) -> bytes:
    """The UTF-8 bytes of the JSON text of `json_obj`, made with the encoder `cls`."""
    stream = io.BytesIO()
    stream.write(json.dumps(json_obj, cls=cls).encode("utf-8"))
    return stream.getvalue()


def joblib_dumps(py_obj: Any) -> bytes:
    """joblib's pickle of `py_obj`, with joblib's defaults."""
    stream = io.BytesIO()
    joblib.dump(py_obj, stream)
    return stream.getvalue()
