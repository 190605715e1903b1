"""How arrays, random state and thread limits cross into the engine.

Every numeric front converts its arguments here before one engine call: dense arrays
become C-contiguous float32 or float64 (a copy only when dtype or layout do not fit),
SciPy sparse matrices become their CSR arrays (never densified), and a random state
becomes one 64-bit seed drawn from a NumPy Generator. Where scikit-learn wants a legacy
RandomState, the crossing between the two random interfaces is made here too.
"""

from __future__ import annotations

import contextlib
import numbers
import os
import threading
from typing import Iterator, Optional, Tuple, Union

import numpy as np
import scipy.sparse as sp
from numpy.random import Generator, RandomState

from tamblewick import _engine

RandomStateLike = Union[None, int, np.random.Generator]

_FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))


def working_dtype(x, dtype=None, default=np.float32) -> np.dtype:
    """The float dtype a kernel runs in: the one asked for, else the input's own if it
    is float32 or float64, else `default` (float32 unless the caller documents float64).
    `x` is an array or a dtype."""
    if dtype is not None:
        dt = np.dtype(dtype)
        if dt not in _FLOAT_DTYPES:
            raise TypeError(f"dtype must be float32 or float64, got {dt}")
        return dt
    dt = x if isinstance(x, np.dtype) else getattr(x, "dtype", None)
    if dt is not None and np.dtype(dt) in _FLOAT_DTYPES:
        return np.dtype(dt)
    return np.dtype(default)


def as_float_array(x, dtype=None, *, ndim: Optional[int] = None, name: str = "X") -> np.ndarray:
    """x as a C-contiguous float array; no copy when it already is one of the dtype."""
    arr = np.ascontiguousarray(x, dtype=working_dtype(x, dtype))
    if ndim is not None and arr.ndim != ndim:
        raise ValueError(f"{name} must be a {ndim}-dimensional array, got {arr.ndim} dimensions")
    return arr


def as_csr_parts(x, dtype=None) -> Tuple[np.ndarray, np.ndarray, np.ndarray, int, int]:
    """The (data, indices, indptr, rows, cols) of a sparse matrix in CSR form."""
    csr = x.tocsr() if not sp.isspmatrix_csr(x) else x
    dt = working_dtype(csr, dtype)
    data = np.ascontiguousarray(csr.data, dtype=dt)
    indices = csr.indices
    if indices.dtype not in (np.int32, np.int64):
        indices = indices.astype(np.int64)
    indices = np.ascontiguousarray(indices)
    indptr = np.ascontiguousarray(csr.indptr, dtype=np.int64)
    rows, cols = csr.shape
    return data, indices, indptr, int(rows), int(cols)


def finite_float_matrix(x) -> bool:
    """Whether x is a 2-D float32 or float64 ndarray without an infinity or a NaN, in one
    pass of the engine that allocates nothing; False for any other input."""
    return (isinstance(x, np.ndarray) and x.ndim == 2 and x.dtype in _FLOAT_DTYPES
            and _engine.linalg.all_finite(x))


# Columns whose largest magnitude has an exponent within this bound are left as they are:
# their products stay far from overflow and underflow in every working type.
_SAFE_EXPONENT = 32


def power_of_two_scaled(x, *, per_column: bool = True):
    """(x scaled, exponents): when some column's largest finite magnitude lies far from
    1, each column (or, with `per_column` false, the whole matrix, by its largest
    column) is multiplied by the power of two that brings that magnitude into [0.5, 1),
    which is exact; `exponents` (one per column) undo it. Otherwise, and for sparse or
    non-float input, x itself and None. Non-finite values stay as they are."""
    if sp.issparse(x):
        return x, None
    arr = np.asarray(x)
    if arr.ndim != 2 or arr.size == 0 or arr.dtype not in _FLOAT_DTYPES:
        return x, None
    exponents = _engine.linalg.column_exponents(arr)
    empty = exponents == np.iinfo(np.int64).min  # no finite non-zero value
    if empty.all():
        return x, None
    if per_column:
        exponents[empty] = 0
    else:
        exponents = np.full_like(exponents, exponents[~empty].max())
    if np.all(np.abs(exponents) <= _SAFE_EXPONENT):
        return x, None
    return np.ldexp(arr, -exponents.astype(np.int32)), exponents


def as_generator(random_state: RandomStateLike) -> np.random.Generator:
    """None, an int seed or a Generator, as a Generator (a Generator is used as is)."""
    if isinstance(random_state, np.random.Generator):
        return random_state
    if random_state is None or isinstance(random_state, (int, np.integer)):
        return np.random.default_rng(random_state)
    raise TypeError(
        f"random_state must be None, an int or a numpy Generator, got {type(random_state)}"
    )


def draw_seed(random_state: RandomStateLike) -> int:
    """One 64-bit seed for one engine call, drawn from the caller's generator."""
    gen = as_generator(random_state)
    return int(gen.integers(0, 2**64, dtype=np.uint64))



# Legacy random states. scikit-learn's estimators and seedings take an int or a legacy
# RandomState, while the package hands Generators around. A crossing wraps the very bit
# generator of one interface in the other, so draws through either advance one stream
# and nothing is reseeded.

def legacy_random_state_to_rng(legacy_random_state: RandomState) -> Union[Generator, None]:
    """A Generator on the legacy state's own bit generator (not a copy), or None."""
    if legacy_random_state is None:
        return None
    return Generator(legacy_random_state._bit_generator)


def rng_to_legacy_random_state(rng: Generator) -> Union[RandomState, None]:
    """A legacy RandomState on the generator's own bit generator (not a copy), or None;
    AttributeError for what is not a Generator (an int seed included)."""
    if rng is None:
        return None
    return RandomState(rng.bit_generator)


def as_legacy_random_state(random_state) -> RandomState:
    """A legacy RandomState for a seeding that wants one: None gives NumPy's global one
    (so that numpy.random.seed makes such callers reproducible), an int a new state seeded
    with it, a RandomState itself and a Generator one on its own bit generator."""
    if random_state is None:
        return np.random.mtrand._rand
    if isinstance(random_state, RandomState):
        return random_state
    if isinstance(random_state, Generator):
        return rng_to_legacy_random_state(random_state)
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return RandomState(int(random_state))
    raise TypeError(f"random_state must be None, an int, a RandomState or a Generator, "
                    f"got {type(random_state).__name__}")

# Thread limits: one policy. A kernel runs on at most the smallest of `set_max_threads`,
# the process's OpenMP limit (where OMP_NUM_THREADS is set) and the cores the process may
# run on, further capped per calling thread by `engine_threads` (a task of the thread pool
# gets max(1, cores // workers)). The process cap also follows threadpoolctl's limits
# (user_api "tamblewick"). Results never depend on the count: work is split in fixed blocks.

def usable_cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # not on Linux
        return os.cpu_count() or 1


def _openmp_limit() -> Optional[int]:
    """The OpenMP thread limit where OMP_NUM_THREADS is set, as threadpoolctl sees the
    OpenMP runtimes loaded in the process (the variable's own first value when none is)."""
    raw = os.environ.get("OMP_NUM_THREADS", "").strip()
    if not raw:
        return None
    try:
        import threadpoolctl

        counts = [info["num_threads"] for info in threadpoolctl.threadpool_info()
                  if info.get("user_api") == "openmp" and info.get("num_threads")]
        if counts:
            return max(1, min(int(c) for c in counts))
    except Exception:  # fall back to the variable itself
        pass
    try:
        return max(1, int(raw.split(",")[0]))
    except ValueError:
        return None


def usable_threads() -> int:
    """Threads the engine may use at most: the usable cores within the OpenMP limit."""
    limit = _openmp_limit()
    cores = usable_cores()
    return cores if limit is None else min(cores, limit)


def set_max_threads(n: int) -> None:
    """Process-wide cap on engine threads; 0 restores the default (all usable threads)."""
    _engine.runtime.set_max_threads(int(n))


def max_threads() -> int:
    """The process-wide number of engine threads in force."""
    return _engine.runtime.max_threads()


def thread_limit() -> int:
    """The cap in force for kernels called from this thread."""
    return _engine.runtime.thread_limit()


def pool_task_threads(workers: int) -> int:
    """Engine threads of one task of a pool of `workers` workers: max(1, cores // workers)."""
    return max(1, max_threads() // max(1, int(workers)))


@contextlib.contextmanager
def engine_threads(n: int) -> Iterator[None]:
    """Caps engine threads for kernels called from this thread, inside the block. A
    worker of an n_jobs pool uses this so that workers do not oversubscribe the cores."""
    if int(n) < 1:
        raise ValueError("the number of engine threads must be at least 1")
    previous = _engine.runtime.thread_limit_override()
    _engine.runtime.set_thread_limit(int(n))
    try:
        yield
    finally:
        _engine.runtime.set_thread_limit(previous)


def _set_threads(lib, n: int) -> None:
    # threadpoolctl lets only the first Python thread that limits a shared (pthreads)
    # OpenBLAS set it again and silently ignores every other: a pool worker that limited
    # it once left every later limit and restore, the caller's included, undone. A limit
    # below is shared by count under a lock, so any thread may set it directly.
    getattr(lib, "_real_set_num_threads", lib.set_num_threads)(n)


class _SharedLimit:
    """A one-thread limit on one kind of library (threadpoolctl's user_api). Such limits
    are process-wide, so the limit holds while any thread is inside a block that asks for
    it and is lifted by the last one out."""

    def __init__(self, user_api: str):
        self._user_api = user_api
        self._lock = threading.Lock()
        self._users = 0
        self._limited = None  # [(library controller, its thread count before the block)]

    @contextlib.contextmanager
    def __call__(self) -> Iterator[None]:
        with self._lock:
            if self._users == 0:
                try:
                    import threadpoolctl

                    # The loaded libraries are looked up afresh (about a millisecond, and
                    # only by the first caller in): a cached list misses a library that an
                    # import loaded since, which then ran a thread per core inside the block.
                    libs = threadpoolctl.ThreadpoolController().select(user_api=self._user_api)
                    self._limited = [(lib, lib.get_num_threads())
                                     for lib in libs.lib_controllers]
                    for lib, _ in self._limited:
                        _set_threads(lib, 1)
                except Exception:  # no such library to limit
                    self._limited = None
            self._users += 1
        try:
            yield
        finally:
            with self._lock:
                self._users -= 1
                if self._users == 0 and self._limited is not None:
                    for lib, n in self._limited:
                        if n is not None:
                            _set_threads(lib, n)
                    self._limited = None


_blas_limit = _SharedLimit("blas")
_openmp_one = _SharedLimit("openmp")


def single_threaded_blas():
    """Limits BLAS to one thread inside the block; pool tasks use it so that their BLAS
    calls do not each start a thread per core."""
    return _blas_limit()


@contextlib.contextmanager
def serial_library_calls() -> Iterator[None]:
    """Limits OpenMP and BLAS to one thread inside the block, for library calls on small
    data (scikit-learn's k-means on a coreset of a few thousand rows): their threads
    cost more in start-up and barriers than the work they share, and on a busy machine a
    barrier waits for every descheduled thread. Such calls run serially, as the engine's
    small calls do."""
    with _openmp_one(), _blas_limit():
        yield


def _register_threadpoolctl() -> None:
    try:
        import threadpoolctl
    except ImportError:  # pragma: no cover - a runtime dependency
        return
    if not hasattr(threadpoolctl, "register"):  # threadpoolctl < 3.5
        return
    engine_file = os.path.basename(_engine.__file__)

    class _EngineController(threadpoolctl.LibController):
        user_api = "tamblewick"
        internal_api = "tamblewick"
        filename_prefixes = (engine_file,)

        def get_num_threads(self):
            return _engine.runtime.max_threads()

        def set_num_threads(self, num_threads):
            _engine.runtime.set_max_threads(int(num_threads))

        def get_version(self):
            return _engine.__version__

        def set_additional_attributes(self):
            pass

    threadpoolctl.register(_EngineController)


_register_threadpoolctl()
# The cores and the OpenMP limit are read once, when the package loads.
_engine.runtime.set_usable_threads(usable_threads())
