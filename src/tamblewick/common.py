"""The process-wide thread pool on which chunk nodes and tree nodes are built in parallel.

Tasks wait in a queue with a readiness check each; a worker starts the waiting task of
highest order whose check passes (ties in submission order). Checks are asked again
whenever a task finishes, and every 50 ms while some task waits. A task that fails, or
whose check fails, is kept as an error of the one who queued it (its `submitter`):
`wait_all` for that submitter raises the first one, so no failure of a queued task goes
unnoticed, and none is raised to someone who did not queue the task. A task queued with
a `PoolShare` of n jobs waits while n tasks of that share run, and runs with
max(1, cores // n) engine threads (without one, cores // max_workers); BLAS is limited to
one thread, so that busy workers do not oversubscribe the cores. The share travels with
the call, so builds in several threads each keep their own worker count.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import itertools
import os
import threading
import time
from typing import Any, Callable, Dict, Hashable, Iterator, List, Optional

from tamblewick import _bridge
from tamblewick._parameters import N_JOBS, N_JOBS_HELP

__all__ = ["N_JOBS_HELP", "PoolShare", "ThreadPoolManager", "get_parallel_executor",
           "parallel_section", "resolve_n_jobs"]

# How long an idle worker sleeps before it asks the waiting tasks' checks again.
_RECHECK_SECONDS = 0.05

# Marks the threads of the executors of get_parallel_executor while they run a task.
_in_executor_task = threading.local()


@contextlib.contextmanager
def _pool_task_limits(threads: int) -> Iterator[None]:
    """The limits of one task of a pool: workers share the cores, so each task's kernels
    get their share of engine threads, and BLAS one thread, instead of every call taking
    every core."""
    with _bridge.engine_threads(threads), _bridge.single_threaded_blas():
        yield


class PoolShare:
    """The part of the shared pool that one call may use: at most `n_jobs` of the tasks
    queued with it run at once, whatever other calls queue."""

    def __init__(self, n_jobs: int):
        if type(n_jobs) is not int or n_jobs < 1:
            raise ValueError(f"n_jobs must be a positive int, got {n_jobs!r}")
        self.n_jobs = n_jobs
        # Changed under the pool's condition only.
        self.running = 0

    @classmethod
    def of(cls, n_jobs) -> Optional[PoolShare]:
        """The share for `n_jobs` (an int, a share or None): None for serial work (None
        or at most 1 job), a share given as it is, so that the tasks of one call queued
        by several parts of it count against one limit."""
        if isinstance(n_jobs, PoolShare):
            return n_jobs
        if n_jobs is None or n_jobs <= 1:
            return None
        return cls(int(n_jobs))


class _Task:
    __slots__ = ("task", "check", "order", "seq", "a", "b", "submitter", "share")

    def __init__(self, task, check, order, seq, a, b, submitter, share):
        self.task, self.check, self.order, self.seq, self.a, self.b = (
            task, check, order, seq, a, b)
        self.submitter, self.share = submitter, share


class ThreadPoolManager:
    """One manager per process: every call of the class returns the same object.

    The worker limit, how many tasks run at once, starts as the process's engine thread
    count when the manager is made (`max_threads`: set_max_threads, the OpenMP limit and
    the usable cores). `max_workers` given to any call (a positive int, else ValueError)
    replaces it for the whole process until the next call that gives one: tasks already
    running go on, and the waiting ones start within the new limit. Queueing a task
    starts one more worker thread when there are fewer than the smaller of the limit and
    the number of tasks waiting or running; a worker thread, once started, is kept for
    the life of the process.
    """

    _instance: Optional[ThreadPoolManager] = None
    _instance_lock = threading.Lock()

    def __new__(cls, max_workers: Optional[int] = None):
        with cls._instance_lock:
            if cls._instance is None:
                manager = super().__new__(cls)
                manager._setup()
                cls._instance = manager
            manager = cls._instance
        if max_workers is not None:
            if type(max_workers) is not int or max_workers < 1:
                raise ValueError(f"max_workers must be a positive int, got {max_workers!r}")
            with manager._cond:
                manager._max_workers = max_workers
                manager._cond.notify_all()
        return manager

    def __init__(self, max_workers: Optional[int] = None):
        # All set-up happens once, in __new__.
        pass

    @property
    def max_workers(self) -> int:
        """How many tasks may run at once."""
        with self._cond:
            return self._max_workers

    def _setup(self) -> None:
        # Held by callers while they change shared placement state (the tree's leaf
        # slots); re-entrant so that a callback that takes it again does not hang.
        self.lock = threading.RLock()
        # Held around reads and writes of the data manager's file.
        self.dm_lock = threading.RLock()
        # The condition's lock is re-entrant because checks, asked under it, may call
        # has_running_tasks.
        self._cond = threading.Condition(threading.RLock())
        self._waiting: List[_Task] = []
        self._running = 0
        # Per submitter: the tasks that wait or run, and the errors not yet raised.
        self._pending: Dict[Hashable, int] = {}
        self._errors: Dict[Hashable, List[BaseException]] = {}
        self._threads: List[threading.Thread] = []
        self._seq = itertools.count()
        # As many workers as the thread policy lets the engine use, as for every pool.
        self._max_workers = _bridge.max_threads()

    # --- queueing ---------------------------------------------------------------------

    def add_to_queue(self, task: Callable, check: Callable, order, a: Any, b: Any, *,
                     submitter: Hashable = None, share: Optional[PoolShare] = None) -> None:
        """Queues `task(a, b)` to run once on a worker, as soon as `check(a, b)` is true
        and, with a `share`, fewer than its `n_jobs` of its tasks run. Its failure is
        kept for `submitter`, any hashable key of the one who queues it."""
        with self._cond:
            self._waiting.append(_Task(task, check, order, next(self._seq), a, b, submitter,
                                       share))
            self._pending[submitter] = self._pending.get(submitter, 0) + 1
            busy = self._running + len(self._waiting)
            if len(self._threads) < min(self._max_workers, busy):
                thread = threading.Thread(target=self._work, daemon=True,
                                          name=f"tamblewick-pool-{len(self._threads)}")
                self._threads.append(thread)
                thread.start()
            self._cond.notify_all()

    def has_running_tasks(self) -> bool:
        """True while a task has started and not finished; waiting tasks do not count, so
        two tasks that wait for an idle pool cannot wait for each other."""
        with self._cond:
            return self._running > 0

    def wait_all(self, timeout: Optional[float] = None, *,
                 submitter: Hashable = None) -> None:
        """Blocks until no task waits or runs (with `submitter`, none of its tasks), then
        raises the first error of the tasks queued by `submitter` (None: queued without
        one); those errors are cleared. TimeoutError when `timeout` seconds pass first."""
        deadline = None if timeout is None else time.monotonic() + timeout

        def busy() -> bool:
            if submitter is None:
                return bool(self._waiting or self._running)
            return self._pending.get(submitter, 0) > 0

        with self._cond:
            while busy():
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise TimeoutError("Queued tasks did not finish in time")
                self._cond.wait(_RECHECK_SECONDS if remaining is None
                                else min(remaining, _RECHECK_SECONDS))
            errors = self._errors.pop(submitter, [])
        if errors:
            raise errors[0]

    def errors(self, submitter: Hashable = None) -> List[BaseException]:
        """The errors of failed tasks of `submitter` not yet raised by `wait_all`, oldest
        first."""
        with self._cond:
            return list(self._errors.get(submitter, []))

    def _finished(self, item: _Task, error: Optional[BaseException] = None) -> None:
        # Called under the condition's lock.
        if error is not None:
            self._errors.setdefault(item.submitter, []).append(error)
        left = self._pending[item.submitter] - 1
        if left:
            self._pending[item.submitter] = left
        else:
            del self._pending[item.submitter]
        self._cond.notify_all()

    # --- workers ----------------------------------------------------------------------

    def _next_ready(self) -> Optional[_Task]:
        for item in sorted(self._waiting, key=lambda t: (-t.order, t.seq)):
            if item.share is not None and item.share.running >= item.share.n_jobs:
                continue
            try:
                ready = item.check(item.a, item.b)
            except BaseException as exc:  # kept for wait_all
                self._waiting.remove(item)
                self._finished(item, exc)
                continue
            if ready:
                self._waiting.remove(item)
                return item
        return None

    def _work(self) -> None:
        while True:
            with self._cond:
                item = None
                while item is None:
                    if self._running < self._max_workers and self._waiting:
                        item = self._next_ready()
                    if item is None:
                        # Checks may pass later (memory frees up), so poll while tasks
                        # wait; otherwise sleep until a task is queued.
                        self._cond.wait(_RECHECK_SECONDS if self._waiting else None)
                self._running += 1
                share = item.share
                if share is not None:
                    share.running += 1
                threads = _bridge.pool_task_threads(
                    self._max_workers if share is None else share.n_jobs)
            error = None
            try:
                with _pool_task_limits(threads):
                    item.task(item.a, item.b)
            except BaseException as exc:  # kept for wait_all
                error = exc
            with self._cond:
                self._running -= 1
                if share is not None:
                    share.running -= 1
                self._finished(item, error)


def _run_as_executor_task(threads: int, fn: Callable, args: tuple, kwargs: dict):
    _in_executor_task.active = True
    try:
        with _pool_task_limits(threads):
            return fn(*args, **kwargs)
    finally:
        _in_executor_task.active = False


class _PolicyExecutor(concurrent.futures.ThreadPoolExecutor):
    """A thread pool whose tasks (`map`'s too) run under the process's thread policy,
    as the tasks of ThreadPoolManager do."""

    def submit(self, fn, /, *args, **kwargs):
        threads = _bridge.pool_task_threads(self._max_workers)
        return super().submit(_run_as_executor_task, threads, fn, args, kwargs)


@contextlib.contextmanager
def parallel_section(executor) -> Iterator[None]:
    """The block in which the caller submits to and waits for `executor` (None: serial
    work, nothing is limited). The tasks' BLAS limit is taken and given back here, on
    the caller's thread, for the whole block: OpenBLAS can lose a limit that one worker
    sets and another restores, which left BLAS on one thread after the work."""
    if executor is None:
        yield
        return
    with _bridge.single_threaded_blas():
        yield


def resolve_n_jobs(n_jobs: Optional[int]) -> int:
    """The number of workers that `n_jobs` asks for (see N_JOBS_HELP); what the rule of
    `n_jobs` refuses raises its error, as at the services' face: another kind (text, a
    float) its TypeError, a count of none (0, below -1) its ValueError."""
    N_JOBS.check("n_jobs", n_jobs)
    limit = _bridge.max_threads()
    if n_jobs is None or n_jobs == -1:
        return limit
    return min(int(n_jobs), limit)


_EXECUTORS: Dict[int, _PolicyExecutor] = {}
_EXECUTORS_LOCK = threading.Lock()


def get_parallel_executor(n_jobs: Optional[int] = None):
    """(task list, executor) for work spread over `n_jobs` threads of this process: a
    new empty list for the caller's tasks, and a thread pool kept for the process per
    worker count, whose tasks run with their share of engine threads and BLAS on one
    thread. `n_jobs` 1 means serial work on the caller's thread: (None, None), as for a
    caller that is itself a task of such a pool (a task that waited for tasks queued
    behind it on a pool of busy workers would wait forever). None or -1 use one worker
    per thread the engine may use, within the process's thread limit."""
    workers = resolve_n_jobs(n_jobs)
    if workers == 1 or getattr(_in_executor_task, "active", False):
        return None, None
    with _EXECUTORS_LOCK:
        executor = _EXECUTORS.get(workers)
        if executor is None:
            # The pool's threads are joined at interpreter exit by concurrent.futures.
            executor = _PolicyExecutor(max_workers=workers,
                                       thread_name_prefix="tamblewick-parallel")
            _EXECUTORS[workers] = executor
    return [], executor


def _fresh_pools_in_child() -> None:
    # A forked child has none of its parent's threads: pools that counted them would
    # queue the child's work for threads that are not there, and it would wait forever.
    global _EXECUTORS_LOCK
    ThreadPoolManager._instance = None
    ThreadPoolManager._instance_lock = threading.Lock()
    _EXECUTORS.clear()
    _EXECUTORS_LOCK = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_fresh_pools_in_child)
