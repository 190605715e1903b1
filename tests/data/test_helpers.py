"""Data helpers: bounded executor, transactions, record conversion, file paths, chunking,
represented counts, array predicates and byte serialisation."""

import io
import json
import os
import pathlib
import threading
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import joblib
import numpy as np
import pandas as pd
import pytest

from tamblewick.data import helpers as h
from tamblewick.data.storage.storage_router import StorageManager

# A generous bound that only a deadlock reaches; no test measures time.
DEADLOCK_TIMEOUT = 30


def _finishes(fn, *args):
    """Run fn on a thread; return (finished, result or exception)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn(*args)
        except BaseException as exc:  # handed back to the test
            outcome["value"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(DEADLOCK_TIMEOUT)
    return not t.is_alive(), outcome.get("value")


# ---------------------------------------------------------------------------------------
# DMThreadPoolExecutor
# ---------------------------------------------------------------------------------------


@pytest.fixture
def busy_worker():
    """One-worker executors whose worker is stuck on a first call until released."""
    made = []

    def make(**kwargs):
        ex = h.DMThreadPoolExecutor(1, **kwargs)
        started, release = threading.Event(), threading.Event()

        def block():
            started.set()
            release.wait()

        ex.submit(block)
        assert started.wait(DEADLOCK_TIMEOUT)
        made.append((ex, release))
        return ex, release

    yield make
    for ex, release in made:
        release.set()
        ex.shutdown()


def test_eleventh_submit_waits_until_the_worker_takes_an_item(busy_worker):
    ex, release = busy_worker(queue_maxsize=10)
    ran = []

    done, futures = _finishes(lambda: [ex.submit(ran.append, i) for i in range(10)])
    assert done, "ten submits must fit in a queue of ten"

    eleventh = threading.Thread(target=lambda: futures.append(ex.submit(ran.append, 10)))
    eleventh.start()
    # Wait, without a clock, until the eleventh submit is parked on the full queue.
    not_full = ex._work_queue.not_full
    while eleventh.is_alive():
        with not_full:
            if not_full._waiters:
                break
    assert eleventh.is_alive() and len(futures) == 10 and ran == []

    release.set()  # the worker finishes, takes the next item and frees a slot
    eleventh.join(DEADLOCK_TIMEOUT)
    assert not eleventh.is_alive()
    ex.shutdown()
    assert ran == list(range(11))  # one worker runs them in submission order
    assert all(f.exception() is None for f in futures)


@pytest.mark.parametrize("kwargs", [{}, {"queue_maxsize": 0}, {"queue_maxsize": -3}])
def test_queue_without_positive_capacity_is_unbounded(busy_worker, kwargs):
    ex, _ = busy_worker(**kwargs)
    done, _ = _finishes(lambda: [ex.submit(int) for _ in range(200)])
    assert done


def test_base_executor_arguments_and_shutdown_pass_through():
    ex = h.DMThreadPoolExecutor(2, "writer", queue_maxsize=1)
    name = ex.submit(lambda: threading.current_thread().name).result()
    assert name.startswith("writer")
    failing = ex.submit(lambda: 1 / 0)
    assert isinstance(failing.exception(), ZeroDivisionError)  # not raised in the caller
    ex.shutdown()
    with pytest.raises(RuntimeError):
        ex.submit(int)
    # The leftover wake-up signal fills a queue of one: a second shutdown must not wait
    # for room that no worker will make.
    done, _ = _finishes(ex.shutdown)
    assert done


# ---------------------------------------------------------------------------------------
# transaction
# ---------------------------------------------------------------------------------------


class _Manager:
    """The two members `transaction` needs, with the background-error handling that a
    writing data manager pairs with it: the first failed write is kept until reported."""

    def __init__(self):
        self.tran_lock = threading.RLock()
        self._async_error = None
        self._error_lock = threading.Lock()
        self.calls = []

    def _handle_async_error(self, future):
        exc = future.exception()
        if exc is not None:
            with self._error_lock:
                if self._async_error is None:
                    self._async_error = exc

    def _check_transaction_errors(self):
        with self._error_lock:
            error, self._async_error = self._async_error, None
        if error is not None:
            raise error

    @h.transaction
    def add(self, value, *, tag=None):
        self.calls.append((value, tag))
        return value

    @h.transaction
    def add_both(self, a, b):
        return self.add(a), self.add(b)

    @h.transaction
    def fail(self, exc):
        raise exc


@pytest.mark.parametrize("value", [None, 3, ("a", 1), object()])
def test_transaction_returns_the_method_result_itself(value):
    m = _Manager()
    assert m.add(value, tag="t") is value
    assert m.calls == [(value, "t")]


def test_transaction_is_reentrant_on_one_thread():
    m = _Manager()
    done, result = _finishes(m.add_both, 1, 2)
    assert done and result == (1, 2)


def test_transaction_releases_the_lock_when_the_method_raises():
    m = _Manager()
    error = KeyError("boom")
    with pytest.raises(KeyError) as info:
        m.fail(error)
    assert info.value is error
    done, result = _finishes(m.add, 5)  # another thread gets the lock
    assert done and result == 5


def test_failed_background_write_is_raised_once_by_the_next_transaction():
    m = _Manager()
    ex = h.DMThreadPoolExecutor(max_workers=1, queue_maxsize=10)
    for exc in (ValueError("first"), OSError("second")):
        ex.submit(m.fail, exc).add_done_callback(m._handle_async_error)
    ex.shutdown()

    with pytest.raises(ValueError, match="first"):
        m.add(1)
    assert m.calls == []  # the method did not run
    assert m.add(2) == 2  # reported once, then cleared
    assert m.calls == [(2, None)]


def test_pending_error_is_raised_before_waiting_for_the_lock():
    m = _Manager()
    m._async_error = RuntimeError("lost write")
    held, release = threading.Event(), threading.Event()

    def hold_lock():
        with m.tran_lock:
            held.set()
            release.wait()

    holder = threading.Thread(target=hold_lock)
    holder.start()
    held.wait(DEADLOCK_TIMEOUT)
    try:
        done, result = _finishes(m.add, 1)
    finally:
        release.set()
        holder.join()
    assert done and isinstance(result, RuntimeError)


# ---------------------------------------------------------------------------------------
# Dataclass and dictionary conversion
# ---------------------------------------------------------------------------------------


@dataclass
class _X:
    x: int = 0


@dataclass
class _Labelled:
    v: int = 1

    def dict_factory(self, pairs):
        return "labelled"


@dataclass
class _Record:
    a: int = 1
    b: list = field(default_factory=list)
    t: tuple = ()
    d: dict = field(default_factory=dict)
    arr: np.ndarray = None
    child: _Labelled = None


def test_dataclass_to_dict_converts_nested_containers_and_copies_the_rest():
    arr = np.arange(3)
    rec = _Record(b=[_X(1), _X(2)], t=(_X(3),), d={"k": _X(4)}, arr=arr, child=_Labelled())
    out = h.dataclass_to_dict(rec)

    assert list(out) == ["a", "b", "t", "d", "arr", "child"]
    assert out["b"] == [{"x": 1}, {"x": 2}] and type(out["b"]) is list
    assert out["t"] == ({"x": 3},) and type(out["t"]) is tuple
    assert out["d"] == {"k": {"x": 4}}
    assert out["child"] == "labelled"  # the nested record's own factory
    out["arr"][0] = 99
    assert arr[0] == 0  # a separate copy


def test_dataclass_to_dict_factory_and_non_records():
    seen = []

    def factory(pairs):
        seen.append(pairs)
        return dict(pairs)

    @dataclass
    class Empty:
        pass

    assert h.dataclass_to_dict(Empty(), factory) == {} and seen == [[]]
    assert h.dataclass_to_dict(5) == 5
    assert h.dataclass_to_dict([_X(1), {"k": (2, _X(3))}]) == [{"x": 1}, {"k": (2, {"x": 3})}]


@dataclass
class _Inner:
    x: int
    nested: Optional[dict] = None


@dataclass
class _Outer:
    one: _Inner = None
    many: List[_Inner] = None
    pairs: Tuple[_Inner, ...] = ()
    maybe: Optional[_Inner] = None
    postponed: "_Inner" = None
    values: List[int] = None


def test_dicts_to_dataclasses_converts_fields_in_place():
    rec = _Outer(
        one={"x": 1, "nested": {"x": 9}},
        many=[{"x": 2}, {"x": 3}],
        pairs=({"x": 4},),
        postponed={"x": 5},
        values=[1, 2],
    )
    assert h.dicts_to_dataclasses(rec) is rec
    assert rec.one == _Inner(1, {"x": 9})  # the new record is not processed further
    assert rec.many == [_Inner(2), _Inner(3)]
    assert rec.pairs == [_Inner(4)]  # a tuple of dictionaries becomes a list
    assert rec.postponed == {"x": 5}  # a string annotation is never resolved
    assert rec.values == [1, 2]


@pytest.mark.parametrize(
    "value",
    [
        [],
        None,
        [_Inner(1), {"x": 2}],  # already converted: left as it is
        _Inner(1),  # a single record in an optional field
        {"x": 1},  # a single dictionary in an optional field
        np.array([1, 2]),  # no truth value
    ],
    ids=["empty", "none", "converted", "record", "dict", "array"],
)
def test_dicts_to_dataclasses_leaves_other_values_unchanged(value):
    rec = _Outer(many=value, maybe=value)
    h.dicts_to_dataclasses(rec)
    assert rec.many is value and rec.maybe is value


def test_dicts_to_dataclasses_failure_keeps_earlier_fields():
    rec = _Outer(one={"x": 1}, many=[{"x": 2}, {"y": 3}], pairs=({"x": 4},))
    with pytest.raises(TypeError):
        h.dicts_to_dataclasses(rec)
    assert rec.one == _Inner(1)
    assert rec.many == [{"x": 2}, {"y": 3}]
    assert rec.pairs == ({"x": 4},)


# ---------------------------------------------------------------------------------------
# File paths and reader parameters
# ---------------------------------------------------------------------------------------


class _RecordingRouter:
    """The storage router, with a record of which paths it was asked about."""

    def __init__(self):
        self.router = StorageManager()
        self.calls = []

    def exists(self, path):
        self.calls.append(("exists", str(path)))
        return self.router.exists(path)

    def iterdir(self, path, include_dirs=False):
        self.calls.append(("iterdir", str(path)))
        return self.router.iterdir(path, include_dirs=include_dirs)


@pytest.fixture
def router():
    return StorageManager()


@pytest.fixture
def tree(tmp_path):
    """a/{2.csv, 1.csv, sub/deep.csv}, b/{0.csv, 3.csv}, empty/, f.csv"""
    for rel in ["a/2.csv", "a/1.csv", "a/sub/deep.csv", "b/0.csv", "b/3.csv", "f.csv"]:
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("x\n")
    (tmp_path / "empty").mkdir()
    return tmp_path


def _names(entries, root):
    return [os.path.relpath(e, root) for e in entries]


def test_file_path_to_files_lists_files_and_directories(tree, router):
    f = tree / "f.csv"
    assert list(h.file_path_to_files(str(f), router)) == [str(f)]
    assert list(h.file_path_to_files(f, router)) == [str(f)]  # path-like in, string out
    assert list(h.file_path_to_files([f, f], router)) == [str(f)] * 2

    mixed = [tree / "a", tree / "missing.csv"]
    assert _names(h.file_path_to_files(mixed, router), tree) == ["a/1.csv", "a/2.csv"]
    with_dirs = h.file_path_to_files(tree / "a", router, include_dirs=True)
    assert _names(with_dirs, tree) == ["a/1.csv", "a/2.csv", "a/sub"]


def test_file_path_to_files_sorting(tree, router):
    dirs = [str(tree / "b"), str(tree / "a")]
    merged = h.file_path_to_files(dirs, router)
    assert _names(merged, tree) == ["a/1.csv", "a/2.csv", "b/0.csv", "b/3.csv"]

    unsorted = _names(h.file_path_to_files(dirs, router, sort_by_name=False), tree)
    assert sorted(unsorted[:2]) == ["b/0.csv", "b/3.csv"]  # first directory first
    assert sorted(unsorted[2:]) == ["a/1.csv", "a/2.csv"]


def test_file_path_to_files_lists_lazily_without_sorting(tree):
    router = _RecordingRouter()
    later = str(tree / "b")

    def paths():
        yield str(tree / "f.csv")
        yield later

    entries = h.file_path_to_files(paths(), router, sort_by_name=False)
    assert ("exists", later) not in router.calls
    assert len(list(entries)) == 3
    assert ("iterdir", later) in router.calls


BAD_TYPE_MESSAGE = (
    "Invalid file path type: 'int'. Expected os.PathLike, str or an iterable of os.PathLike, str"
)
EMPTY_MESSAGE = "Empty list provided for the `file_path` argument"
NOTHING_LISTED_MESSAGE = (
    "A nonexistent file or an empty folder were provided for the `file_path` argument."
)


@pytest.mark.parametrize(
    "file_path, error, message",
    [
        (5, TypeError, BAD_TYPE_MESSAGE),
        ([], ValueError, EMPTY_MESSAGE),
        (iter(()), ValueError, EMPTY_MESSAGE),
        ("missing.csv", ValueError, NOTHING_LISTED_MESSAGE),
        ("empty", ValueError, NOTHING_LISTED_MESSAGE),
    ],
)
def test_file_path_to_files_errors(tree, router, file_path, error, message):
    if isinstance(file_path, str):
        file_path = str(tree / file_path)
    with pytest.raises(error) as info:
        h.file_path_to_files(file_path, router)
    assert str(info.value) == message


def test_file_path_to_iterable_and_iter_first():
    assert list(h.file_path_to_iterable("")) == [""]
    p = pathlib.Path("x")
    assert list(h.file_path_to_iterable(p)) == [p]

    gen = (s for s in ["a", "b"])
    assert list(h.file_path_to_iterable(gen)) == ["a", "b"]

    first, rest = h.iter_first([7, 8])
    assert first == 7 and list(rest) == [7, 8]
    with pytest.raises(StopIteration):
        h.iter_first([])


def _reader_with_chunks(path, chunksize=None):
    pass


def _reader_with_batches(path, batch_size=None):
    pass


def _reader_with_kwargs(path, **kwargs):
    pass


@pytest.mark.parametrize(
    "reader, expected",
    [
        (pd.read_csv, "chunksize"),
        (pd.read_hdf, "chunksize"),
        (_reader_with_chunks, "chunksize"),
        (_reader_with_batches, None),
        (_reader_with_kwargs, None),
    ],
)
def test_resolve_reader_chunk_size_param_name(reader, expected):
    assert h.resolve_reader_chunk_size_param_name(reader) == expected


# ---------------------------------------------------------------------------------------
# Chunking, ranges and frame iteration
# ---------------------------------------------------------------------------------------


def test_to_chunks_batches_share_one_source():
    assert [list(b) for b in h.to_chunks(range(1, 8), 3)] == [[1, 2, 3], [4, 5, 6], [7]]
    assert list(h.to_chunks([], 3)) == []
    # Unread elements move into the next batch.
    assert [next(b) for b in h.to_chunks(range(1, 8), 3)] == [1, 2, 3, 4, 5, 6, 7]

    lazy = h.to_chunks(5, 3)  # not iterable: fails only when a batch is requested
    with pytest.raises(TypeError):
        next(lazy)


@pytest.mark.parametrize(
    "n_rows, max_size, lengths",
    [
        (0, 150, []),
        (100, 150, [100]),
        (150, 150, [150]),
        (151, 150, [76, 75]),
        (300, 150, [100, 100, 100]),
        (301, 150, [101, 100, 100]),
        (5, 1, [1, 1, 1, 1, 1, 0]),
    ],
)
def test_arr_to_chunks_piece_lengths(n_rows, max_size, lengths):
    arr = np.arange(n_rows * 2).reshape(n_rows, 2)
    pieces = h.arr_to_chunks(arr, max_size)
    assert [len(p) for p in pieces] == lengths
    if pieces:
        assert np.array_equal(np.concatenate(pieces), arr)
        assert np.shares_memory(pieces[0], arr)


@pytest.mark.parametrize(
    "numbers, ranges",
    [
        ([1, 2, 3, 5, 6, 9], [(1, 3), (5, 6), (9, 9)]),
        ([], []),
        ([4], [(4, 4)]),
        ([3, 4, 1, 2], [(3, 4), (1, 2)]),
        ([5, 4], [(5, 5), (4, 4)]),
        ([1, 1, 2], [(1, 1), (1, 2)]),
    ],
)
def test_to_ranges(numbers, ranges):
    assert h.to_ranges(numbers) == ranges


@pytest.mark.parametrize("numbers", [(1, 2), None])
def test_to_ranges_takes_only_lists(numbers):
    with pytest.raises(TypeError, match="Argument 'numbers' has incorrect type"):
        h.to_ranges(numbers)


def test_df_to_iterable_and_to_df_target():
    x, y = pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [2]})
    assert h.df_to_iterable(x) == [x]
    frames = [x, y]
    assert h.df_to_iterable(frames) is frames

    assert h.to_df_target(x) == (x, None)
    assert h.to_df_target([x]) == (x, None)
    both = h.to_df_target(frames)
    assert both == frames and both is not frames
    assert h.to_df_target([]) == []


# ---------------------------------------------------------------------------------------
# Represented-count bookkeeping
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "original, new, result, original_after",
    [
        ({0: 5, 1: 2}, {0: 2, 2: 1}, {0: 3, 1: 2, 2: 1}, {0: 3, 1: 2, 2: 1}),
        ({0: 2, 1: 1}, {0: 2}, {1: 1}, {0: 0, 1: 1}),
        ({0: 1}, {0: 3}, {0: -2}, {0: -2}),
        ({0: 0, 1: 4}, {}, {1: 4}, {0: 0, 1: 4}),
        ({0: float("nan")}, {}, None, None),  # NaN counts are kept
    ],
)
def test_update_n_represents_classification(original, new, result, original_after):
    out = h._update_n_represents(original, new, True)
    assert out is not original
    if result is None:
        assert list(out) == [0] and np.isnan(out[0])
        return
    assert out == result and list(out) == list(result)
    assert original == original_after


def test_update_n_represents_accumulates_and_handles_none():
    zero = {0: 0}
    assert h._update_n_represents(None, zero, True) is zero

    diff = {}
    diff = h._update_n_represents(diff, {0: 3}, True)
    assert diff == {0: 3}
    assert h._update_n_represents(diff, {0: 2}, True) == {0: 1}

    total = h._update_n_represents(0, 3, False)
    assert (total, h._update_n_represents(total, 2, False)) == (-3, -5)
    assert h._update_n_represents(10, 3, 0) == 7

    counts = np.array([5, 6])
    assert h._update_n_represents(counts, np.array([1, 2]), False) is counts
    assert counts.tolist() == [4, 4]


# ---------------------------------------------------------------------------------------
# Array and dtype predicates and missing-value positions
# ---------------------------------------------------------------------------------------

_nan, _inf = float("nan"), float("inf")


@pytest.mark.parametrize(
    "arr, positions",
    [
        (np.array([1.0, _nan, _inf, -_inf, 2.0]), [1, 2, 3]),
        (np.array([1.0, _nan, 3.0], dtype=np.float32), [1]),
        (np.array([], dtype=float), []),
        (np.array([1, 2], dtype=np.int32), []),
        (np.array([1, 2], dtype=np.int64), []),
        (np.array([_nan], dtype=np.float16), []),
        (np.array([True, False]), []),
        (
            np.array([1.0, None, "np.nan", "nan", _inf, "x", "-np.inf", 7], dtype=object),
            [1, 2, 4, 6],
        ),
        (np.array([np.float32(_nan), np.float64(_nan), "np.inf"], dtype=object), [1, 2]),
        (np.array([[1.0, _nan, _nan], [0.0, 1.0, 2.0], [_inf, 1.0, 1.0]]), [0, 0, 2]),
        (np.array([[None, 1.0], [_nan, 2.0]], dtype=object), []),  # elements are rows
        (pd.Series([1.0, None, "np.inf"], dtype=object), [1, 2]),
        (pd.Series([_nan, 1.0]), [0]),
    ],
)
def test_get_inf_nan_indexes(arr, positions):
    before = arr.copy()
    out = h._get_inf_nan_indexes(arr)
    assert type(out) is list and out == positions
    if isinstance(arr, np.ndarray) and arr.dtype != object:
        np.testing.assert_array_equal(arr, before)


@pytest.mark.parametrize(
    "arr, unsupported",
    [
        (np.array([1.0, 2.0]), False),
        (np.array(["abc", "d"]), False),
        (np.array([1, 2.5, "3"], dtype=object), False),
        (np.array([1.0, "abc"], dtype=object), True),
        (np.array([{"a": 1}, 2], dtype=object), True),
    ],
)
def test_is_unsupported_hdf5_array(arr, unsupported):
    assert h.is_unsupported_hdf5_array(arr) is unsupported


@pytest.mark.parametrize(
    "v, expected",
    [
        ("float32", np.dtype(np.float32)),
        (np.dtype(">f8"), np.dtype(np.float64)),
        (None, np.dtype(np.float64)),
        (pd.Int64Dtype(), np.dtype(np.int64)),
        (np.dtype("U7"), np.dtype(np.str_)),
        (7, np.dtype(object)),
    ],
)
def test_to_dtype(v, expected):
    out = h.to_dtype(v)
    assert out == expected and out.isnative


@pytest.mark.parametrize(
    "dtype, numeric, floating, is_object",
    [
        (np.bool_, False, False, False),
        (np.complex128, True, False, False),
        (np.float16, True, True, False),
        ("int32", True, False, False),
        (object, False, False, True),
    ],
)
def test_dtype_predicates(dtype, numeric, floating, is_object):
    assert h.is_dtype_numeric(dtype) is numeric
    assert h.is_dtype_floating(dtype) is floating
    assert h.is_object_dtype(dtype) is is_object


class _FailingShape:
    ndim = 2

    @property
    def shape(self):
        raise RuntimeError("no shape")


@pytest.mark.parametrize(
    "v, dataset, pd_array, ndarray",
    [
        (np.zeros(2), True, False, True),
        (np.ma.masked_array([1]), True, False, True),
        (pd.DataFrame({"a": [1]}), True, True, False),
        (pd.Series([1]), True, True, False),
        ([1, 2], False, False, False),
        ((np.zeros(2), np.zeros(2)), False, False, False),
        (_FailingShape(), False, False, False),
    ],
)
def test_array_kind_predicates(v, dataset, pd_array, ndarray):
    assert (h.is_dataset(v), h.is_pd_array(v), h.is_ndarray(v)) == (dataset, pd_array, ndarray)


def test_conversions_return_the_argument_when_it_has_the_target_type():
    arr = np.zeros(3, dtype=np.float32)
    frame = pd.DataFrame({"a": [1]})
    assert h.to_ndarray(arr) is arr and h.to_df(frame) is frame
    assert h.to_ndarray([1, 2]).dtype == np.int_
    series_frame = h.to_df(pd.Series([1, 2], name="s"))
    assert list(series_frame.columns) == ["s"]


def test_y_to1d():
    col = np.arange(4).reshape(4, 1)
    flat = h.y_to1d(col)
    assert flat.shape == (4,) and np.shares_memory(flat, col)
    wide = np.arange(12).reshape(4, 3)
    assert h.y_to1d(wide).tolist() == [0, 3, 6, 9]
    one = np.arange(3)
    assert h.y_to1d(one) is one
    frame = pd.DataFrame({"t": [1, 2], "u": [3, 4]})
    assert h.y_to1d(frame).tolist() == [1, 2]


def test_get_feature_slice_is_positional():
    frame = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=[10, 2, 0])
    assert h.get_feature_slice(frame, 2).tolist() == [3, 6]
    arr = frame.to_numpy()
    assert h.get_feature_slice(arr, 2).tolist() == [3, 6]
    assert h.get_feature_slice(arr, [0, 1]).tolist() == [[1, 2], [4, 5]]


# ---------------------------------------------------------------------------------------
# Byte streams and object serialisation
# ---------------------------------------------------------------------------------------


def test_bytes_to_bytestream():
    for data in (b"", b"abc"):
        stream = h.bytes_to_bytestream(data)
        assert stream.tell() == 0 and stream.read() == data


@pytest.mark.parametrize("data", [bytearray(b"a"), memoryview(b"a"), None])
def test_bytes_to_bytestream_takes_only_bytes(data):
    with pytest.raises(TypeError) as info:
        h.bytes_to_bytestream(data)
    expected = f"Argument 'data' has incorrect type (expected bytes, got {type(data).__name__})"
    assert str(info.value) == expected


def test_localpath_to_bytestream(tmp_path):
    empty, full = tmp_path / "empty", tmp_path / "full"
    empty.write_bytes(b"")
    full.write_bytes(bytes(range(256)) * 3)
    assert h.localpath_to_bytestream(empty).read() == b""
    stream = h.localpath_to_bytestream(str(full))
    assert stream.tell() == 0 and stream.read() == full.read_bytes()
    with pytest.raises(FileNotFoundError):
        h.localpath_to_bytestream(tmp_path / "missing")


def _load_archive(data):
    with np.load(io.BytesIO(data), allow_pickle=False) as archive:
        return [archive[name] for name in archive.files]


def test_np_to_bytes():
    one = np.arange(6, dtype=np.float32).reshape(2, 3)
    (loaded,) = _load_archive(h.np_to_bytes(one))
    assert loaded.dtype == np.float32 and np.array_equal(loaded, one)

    a, b = np.arange(3), np.ones(2)
    first, second = _load_archive(h.np_to_bytes([a, b]))
    assert np.array_equal(first, a) and np.array_equal(second, b)

    rows = _load_archive(h.np_to_bytes([[1, 2], [3, 4]]))
    assert [r.tolist() for r in rows] == [[1, 2], [3, 4]]


def test_jsonobj_to_bytes():
    assert h.jsonobj_to_bytes({"a": 1}) == b'{"a": 1}'
    assert h.jsonobj_to_bytes({"k": "é"}) == b'{"k": "\\u00e9"}'
    with pytest.raises(TypeError):
        h.jsonobj_to_bytes({"s": {1}})

    class SetEncoder(json.JSONEncoder):
        def default(self, o):
            return sorted(o) if isinstance(o, set) else super().default(o)

    assert h.jsonobj_to_bytes({"s": {2, 1}}, SetEncoder) == b'{"s": [1, 2]}'


def test_joblib_dumps_round_trips():
    obj = {"w": np.arange(4.0), "name": "model"}
    back = joblib.load(io.BytesIO(h.joblib_dumps(obj)))
    assert back["name"] == "model" and np.array_equal(back["w"], obj["w"])
