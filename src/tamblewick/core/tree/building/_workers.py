"""Worker processes for the part of a parallel build that holds the interpreter: the
preprocessing, sensitivities and draw of chunk nodes and node coresets.

Threads alone cannot run that work side by side: each node's Python steps hold the
interpreter lock for milliseconds at a time, so a build on several jobs kept about two
cores busy however many it was given. Here the pool's threads (which keep the tree, the
placement, the node-data cache and the data manager with its file) hand that work to
processes of their own and wait for the answer without holding the lock.

- One pool per process, started at the first parallel run large enough to pay for it
  (`MIN_ROWS`, off while it is None) and reused by every later one: a fresh interpreter
  costs seconds of CPU to import the library. Workers are forked from a fork server of
  the library's own, which has the library imported once and not the caller's main
  module, so they start fast and clean of the caller's threads and locks.
- A thread takes one worker for the whole of a task (a chunk and its leaf, or a father),
  so the leaf's coreset reuses the chunk rows the worker already holds instead of
  receiving them again.
- A request's arrays go through memory shared with its worker (an anonymous file, so a
  process that dies leaves nothing to clean up): the thread copies them in with NumPy,
  which lets go of the interpreter lock, and the worker reads them in place; answers,
  which are small, come back through the pipe.
- A worker that raises hands its error to the waiting thread, which raises it as a
  failure on a thread does; a worker that dies raises `WorkerDied` there and is replaced.
  Either way the build's own rollback puts the tree back.
- The pool is shut down at interpreter exit; a forked child forgets its parent's pool
  and fork server (they answer the parent only) and starts its own when it needs one.
"""

from __future__ import annotations

import atexit
import contextlib
import io
import mmap
import multiprocessing
import multiprocessing.context
import os
import pickle
import queue
import threading
import traceback
import warnings
from multiprocessing import forkserver, popen_forkserver, reduction, spawn, util
from multiprocessing.context import set_spawning_popen
from typing import Any, Iterator, List, Optional

import numpy as np

# A run takes in at least this many rows before its chunks go to worker processes;
# None: never. They are off: what bounds a parallel build here is the caller's own
# share (intake, placement, the HDF5 writes), not the node work, so the workers gained
# at most a tenth over threads at 4 and 8 jobs on 10^6 numeric rows, while their start
# (a few seconds, once per process) and their interpreters' memory cost more. Set it
# (about 250,000: below that the copies of the rows cost more than threads lose) once
# the caller's share shrinks.
MIN_ROWS: Optional[int] = None
# Nor with fewer jobs than this: two threads lose little to the interpreter lock, and
# the copies to and from the workers cost about what the second worker gains.
MIN_JOBS = 3

# What the fork server imports once, so that each worker forked from it starts with the
# library loaded (a fresh interpreter takes seconds of CPU to import it).
_PRELOAD = [__name__, "tamblewick.core.tree.chunk_feed",
            "tamblewick.core.tree.building._node_build", "tamblewick.core.coreset"]


class WorkerDied(RuntimeError):
    """A build worker process ended while it had work."""


class NotPortable(Exception):
    """The work cannot go to another process (something in it cannot be pickled); the
    caller does it itself."""


class Held:
    """Stands, in a message to a worker, for an array the worker kept from its last chunk."""

    __slots__ = ("key",)

    def __init__(self, key: str):
        self.key = key


# --- messages ----------------------------------------------------------------------------


def _dumps(obj) -> tuple:
    buffers: List[pickle.PickleBuffer] = []
    head = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return head, [b.raw() for b in buffers]


def _send_parts(conn, head: bytes, raws) -> None:
    conn.send((len(head), [r.nbytes for r in raws]))
    conn.send_bytes(head)
    for raw in raws:
        conn.send_bytes(raw)


def _recv(conn):
    size, sizes = conn.recv()
    head = conn.recv_bytes()
    assert len(head) == size
    buffers = []
    for n in sizes:
        # Writable buffers: arrays made from them may be changed in place, as the
        # caller's own arrays may.
        buf = bytearray(n)
        if n:
            conn.recv_bytes_into(buf)
        else:
            conn.recv_bytes()
        buffers.append(buf)
    return pickle.loads(head, buffers=buffers)


class _Arena:
    """Memory shared by the caller and one worker, that carries the arrays of each
    request: the caller copies them in (numpy copies without the interpreter lock) and
    the worker reads them in place. An anonymous file: nothing is left to clean up
    when either process ends, however it ends."""

    def __init__(self, size: int):
        self.size = max(int(size), 1 << 20)
        self.fd = os.memfd_create("tamblewick-build", os.MFD_CLOEXEC)
        os.ftruncate(self.fd, self.size)
        self.map = mmap.mmap(self.fd, self.size)

    @classmethod
    def attach(cls, fd: int, size: int) -> _Arena:
        arena = cls.__new__(cls)
        arena.fd, arena.size = fd, size
        arena.map = mmap.mmap(fd, size)
        return arena

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.map.close()
        with contextlib.suppress(OSError):
            os.close(self.fd)


# Arrays start at this alignment in the arena, as an allocator would place them.
_ALIGN = 64


def _layout(raws) -> tuple:
    offsets, end = [], 0
    for raw in raws:
        offsets.append(end)
        end += -(-raw.nbytes // _ALIGN) * _ALIGN
    return offsets, end


def _put(arena: _Arena, raws, offsets) -> None:
    whole = np.frombuffer(arena.map, dtype=np.uint8)
    for raw, at in zip(raws, offsets):
        whole[at:at + raw.nbytes] = np.frombuffer(raw, dtype=np.uint8)


# --- the worker's side -------------------------------------------------------------------


def _serve(conn, threads: int) -> None:
    """The loop of one worker process: one request at a time, until the pipe closes."""
    from tamblewick import _bridge

    _bridge.set_max_threads(threads)
    held: dict = {}
    arena = None
    # Every library call of a worker runs with BLAS on one thread: the workers share
    # the cores, as the threads of a pool do.
    limit = _bridge.single_threaded_blas()
    limit.__enter__()
    while True:
        try:
            message = conn.recv()
            if message[0] == "arena":
                fd = reduction.recv_handle(conn)
                # The former map stays alive while arrays kept from it are in use.
                arena = _Arena.attach(fd, message[1])
                os.close(fd)
                continue
            _, offsets, sizes = message
            head = conn.recv_bytes()
        except (EOFError, OSError):
            return
        try:
            view = memoryview(arena.map) if sizes else None
            buffers = [view[at:at + n] for at, n in zip(offsets, sizes)]
            task, threads_now, payload = pickle.loads(head, buffers=buffers)
        except Exception:
            # What names a class this process cannot import (one of the caller's main
            # module): the caller does the work itself.
            try:
                _send_parts(conn, *_dumps(("local", None, [])))
                continue
            except (EOFError, OSError):
                return
        if threads_now != threads:
            threads = threads_now
            _bridge.set_max_threads(threads)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                value = task(held, *payload)
                answer = ("ok", value)
            except BaseException as exc:  # every error goes back to the waiting thread
                answer = ("error", _portable_error(exc))
        said = [(str(w.message), w.category) for w in caught]
        try:
            head, raws = _dumps((*answer, said))
        except Exception:
            # An answer that cannot be pickled: the caller builds the node itself.
            head, raws = _dumps(("local", None, said))
        try:
            _send_parts(conn, head, raws)
        except (EOFError, OSError):
            return


def _portable_error(exc: BaseException) -> BaseException:
    try:
        pickle.loads(pickle.dumps(exc))
        return exc
    except Exception:
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        return RuntimeError(f"A build worker process failed:\n{text}")


# --- the caller's side -------------------------------------------------------------------


class _Launch(popen_forkserver.Popen):
    """The fork server's start of a process, without the caller's main module: a
    worker runs library code only, and importing the caller's script again in each
    worker would run the script's own top-level code there (a script without a main
    guard would start its work again in every worker)."""

    def _launch(self, process_obj):
        prep_data = spawn.get_preparation_data(process_obj._name)
        for key in ("init_main_from_path", "init_main_from_name"):
            prep_data.pop(key, None)
        buf = io.BytesIO()
        set_spawning_popen(self)
        try:
            reduction.dump(prep_data, buf)
            reduction.dump(process_obj, buf)
        finally:
            set_spawning_popen(None)
        self.sentinel, w = _server.connect_to_new_process(self._fds)
        parent_w = os.dup(w)
        self.finalizer = util.Finalize(self, util.close_fds, (parent_w, self.sentinel))
        with open(w, "wb", closefd=True) as f:
            f.write(buf.getbuffer())
        self.pid = forkserver.read_signed(self.sentinel)


def _new_server() -> forkserver.ForkServer:
    # A fork server of the library's own: it imports the library and not the caller's
    # main module, and the caller's own use of multiprocessing keeps its settings.
    server = forkserver.ForkServer()
    server.set_forkserver_preload(_PRELOAD)
    return server


_server = _new_server()


class _WorkerProcess(multiprocessing.context.ForkServerProcess):
    @staticmethod
    def _Popen(process_obj):
        return _Launch(process_obj)


class _Worker:
    def __init__(self, threads: int):
        parent, child = multiprocessing.Pipe(duplex=True)
        self.process = _WorkerProcess(target=_serve, args=(child, threads), daemon=True,
                                      name="tamblewick-build-worker")
        self.process.start()
        child.close()
        self.conn = parent
        self.arena: Optional[_Arena] = None
        # The caller's arrays that stand for what the worker holds, by key, and where
        # the arena's part that holds them ends.
        self.held: dict = {}
        self.held_end = 0
        self.alive = True

    def forget_held(self) -> None:
        self.held = {}
        self.held_end = 0

    def _room(self, end: int) -> None:
        if self.arena is not None and self.arena.size >= end:
            return
        arena = _Arena(max(end, 2 * (self.arena.size if self.arena else 0)))
        self.conn.send(("arena", arena.size))
        reduction.send_handle(self.conn, arena.fd, self.process.pid)
        if self.arena is not None:
            self.arena.close()
        self.arena = arena

    def call(self, task, threads: int, payload: tuple, keep: bool = False) -> Any:
        """Runs `task(held, *payload)` in the worker (`task` a function of a module the
        worker imports, `held` what the worker kept of its last chunk, see
        `held_or`); raises NotPortable where the
        request or the answer cannot be pickled, WorkerDied when the worker ends. With
        `keep`, the request's arrays stay in the arena for the requests that name them
        as held (see `held_or`); the others are written after them."""
        try:
            head, raws = _dumps((task, threads, payload))
        except Exception as exc:
            raise NotPortable(str(exc)) from None
        base = 0 if keep else self.held_end
        offsets, size = _layout(raws)
        offsets = [base + at for at in offsets]
        try:
            self._room(base + size)
            _put(self.arena, raws, offsets)
            self.conn.send(("call", offsets, [r.nbytes for r in raws]))
            self.conn.send_bytes(head)
            status, value, said = _recv(self.conn)
        except (EOFError, OSError, pickle.UnpicklingError):
            self.alive = False
            self.forget_held()
            self.process.join(timeout=5)
            code = self.process.exitcode
            raise WorkerDied(
                f"A build worker process (pid {self.process.pid}) ended while building a "
                f"node (exit code {code}); the build was not completed") from None
        if keep:
            self.held_end = base + size
        for message, category in said:
            warnings.warn(message, category, stacklevel=2)
        if status == "error":
            self.forget_held()
            raise value
        if status == "local":
            raise NotPortable("the answer could not be pickled")
        return value

    def close(self) -> None:
        self.alive = False
        with contextlib.suppress(Exception):
            self.conn.close()
        if self.arena is not None:
            self.arena.close()
        with contextlib.suppress(Exception):
            self.process.join(timeout=2)
        with contextlib.suppress(Exception):
            if self.process.is_alive():
                self.process.terminate()
                self.process.join(timeout=2)


class WorkerPool:
    """The build's worker processes: at least as many as the largest run asked for."""

    def __init__(self):
        self._lock = threading.Lock()
        self._idle: queue.LifoQueue = queue.LifoQueue()
        self._workers: List[_Worker] = []
        self._closed = False

    def ensure(self, n: int, threads: int) -> None:
        with self._lock:
            if self._closed:
                raise RuntimeError("the build worker pool is shut down")
            self._workers = [w for w in self._workers if w.alive]
            if len(self._workers) < n:
                for _ in range(n - len(self._workers)):
                    worker = _Worker(threads)
                    self._workers.append(worker)
                    self._idle.put(worker)

    @contextlib.contextmanager
    def checkout(self, threads: int) -> Iterator[_Worker]:
        worker = self._idle.get()
        try:
            yield worker
        finally:
            if worker.alive and worker.process.is_alive():
                self._idle.put(worker)
            else:
                worker.close()
                with self._lock:
                    if not self._closed:
                        replacement = _Worker(threads)
                        self._workers = [w for w in self._workers if w.alive]
                        self._workers.append(replacement)
                        self._idle.put(replacement)

    def pids(self) -> List[int]:
        with self._lock:
            return [w.process.pid for w in self._workers if w.alive]

    def shutdown(self) -> None:
        with self._lock:
            self._closed = True
            workers, self._workers = self._workers, []
        for worker in workers:
            worker.close()


_pool: Optional[WorkerPool] = None
_pool_lock = threading.Lock()
_local = threading.local()


def active_pool() -> Optional[WorkerPool]:
    """The process's pool of build workers, or None while no run has started one."""
    return _pool


def pool_for(n_jobs: int, rows: int, dtype=None) -> Optional[WorkerPool]:
    """The pool, with at least `n_jobs` workers, for a run of `n_jobs` jobs that has taken
    in `rows` rows of features of `dtype`; None (the run stays on threads alone) below
    MIN_ROWS (or with it None) or MIN_JOBS, or for rows that are no plain numbers (text
    columns travel to a worker cell by cell, and their encoded rows back: more than
    threads lose)."""
    global _pool, _unavailable
    if (MIN_ROWS is None or n_jobs < max(2, MIN_JOBS) or rows < MIN_ROWS or _unavailable
            or getattr(dtype, "kind", "f") not in "biuf" or not _can_start()):
        return None
    with _pool_lock:
        if _pool is None:
            _pool = WorkerPool()
        pool = _pool
    try:
        pool.ensure(n_jobs, task_threads(n_jobs))
    except Exception:
        # No process can be started here (a limit on processes, no fork server): the
        # run goes on with threads, as smaller runs do, and the process stops asking.
        _unavailable = True
        return None
    return pool


# Set once starting worker processes has failed in this process.
_unavailable = False


def _can_start() -> bool:
    # Workers need a fork server and anonymous shared files (Linux); a daemonic process
    # (a worker of a multiprocessing pool) may not have children of its own.
    return (hasattr(os, "memfd_create") and hasattr(os, "fork")
            and not multiprocessing.current_process().daemon)


def task_threads(n_jobs: int) -> int:
    from tamblewick import _bridge

    return _bridge.pool_task_threads(n_jobs)


def shutdown() -> None:
    """Ends the process's build workers (at exit, or by hand)."""
    global _pool
    with _pool_lock:
        pool, _pool = _pool, None
    if pool is not None:
        pool.shutdown()


def _forget_after_fork() -> None:
    # The child's copy of the pool talks to the parent's workers: its ends of their
    # pipes are closed unused, and the workers are no children of the child, whose
    # exit would otherwise end them.
    global _pool, _pool_lock, _server, _unavailable
    pool, _pool = _pool, None
    _unavailable = False
    _pool_lock = threading.Lock()
    _local.__dict__.clear()
    # The parent's fork server answers the parent only; the child starts its own.
    alive = getattr(_server, "_forkserver_alive_fd", None)
    if alive is not None:
        with contextlib.suppress(OSError):
            os.close(alive)
    _server = _new_server()
    if pool is None:
        return
    children = getattr(multiprocessing.process, "_children", set())
    for worker in pool._workers:
        children.discard(worker.process)
        with contextlib.suppress(Exception):
            worker.conn.close()


atexit.register(shutdown)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


@contextlib.contextmanager
def bound(pool: Optional[WorkerPool], n_jobs: int) -> Iterator[None]:
    """Inside the block, this thread's node work goes to one worker of `pool` (nothing
    changes with None, or when the thread holds a worker already)."""
    if pool is None or getattr(_local, "worker", None) is not None:
        yield
        return
    threads = task_threads(n_jobs)
    with pool.checkout(threads) as worker:
        _local.worker, _local.threads = worker, threads
        try:
            yield
        finally:
            _local.worker = None
            worker.forget_held()


def current() -> Optional[_Worker]:
    """The worker this thread hands its node work to, or None."""
    return getattr(_local, "worker", None)


def call(task, *payload, keep: bool = False) -> Any:
    """Runs `task` on this thread's worker (see `current` and `_Worker.call`)."""
    return _local.worker.call(task, _local.threads, payload, keep=keep)


def held_or(worker: _Worker, key: str, value):
    """`value`, or a stand-in for it when the worker holds the very same array."""
    if value is not None and worker.held.get(key) is value:
        return Held(key)
    return value
