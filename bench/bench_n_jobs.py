"""What `n_jobs` buys on a linear-regression tree build, and where the time goes.

One LR tree service build from arrays (10^6 rows x 50 features; 2 x 10^5 with --quick),
chunks of 20,000 rows over a real HDF5 manager, timed side by side in one process, each
case three times (--repeat=N; once with --quick), the cases taking turns, and the run of
median wall time shown with the range of the others:

- 1 job, the engine's kernels on every core the thread policy allows (the default of a
  serial build),
- 1 job, the engine on one thread (what the chunk work itself costs),
- 2, 4 and 8 jobs, each task with its share of the engine threads (cores // jobs),
- 4 jobs with the engine cap at 4 threads, so each task runs its kernels on one thread
  (four cores' worth, whatever the machine has),
- 4 and 8 jobs with the worker processes on (off by default), which take each chunk's
  and node's preprocessing, sensitivities and draw; their phase seconds are those of
  the caller's threads, which wait for the workers, and not the workers' own.

Then the decision-tree mixed table of bench_dt_build_cost (10^6 rows, 2 x 10^5 with
--quick; six numeric columns with missing cells and text columns of 10, 100 and 1,000
values; chunks of a tenth of the rows): 1, 2, 4 and 8 jobs (rows of text stay off the
worker processes).

With --memory, each of 1 job, 8 jobs and 8 jobs with the worker processes builds the
LR table once in a process of its own,
which reports its peak resident memory and the workers' proportional share (PSS) at
the end of the build, the library's imported modules counted once.

Per case: the wall time, its ratio to the first case, and the busy seconds per phase,
summed over the threads that ran them (so several jobs they can add up to more than the
wall time): chunk nodes (preprocessing and sensitivities of each chunk), leaf coresets
(the sampling of each leaf), the fathers (their reads and coresets), saves of the
chunks' rows to the data manager, and the rest of the wall time (intake and placement;
on several jobs the caller's thread mostly waits, so no rest is given); within them, the
encoding and filling of missing cells (every chunk node and every node coreset), the
sensitivity kernels, and the copies of a chunk's coreset state; and the data manager's
lock: the seconds it was held (the file's reads and writes, one thread at a time: a
floor under the wall time however many jobs run) and the seconds threads waited for it,
summed over the threads. The coreset quality
is not at stake here: the same seed gives the same tree on every job count, which the
run checks.
"""

from __future__ import annotations

import contextlib
import tempfile
import threading
import time
import warnings
from collections import defaultdict

import numpy as np
import pandas as pd

from tamblewick import _bridge
from tamblewick.common import ThreadPoolManager
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.tree import chunk_feed
from tamblewick.core.tree.building import _growth, _node_build, _workers
from tamblewick.data.autoprep import DataAutoProcessor
from tamblewick.data.manager import DataManagerBase
from tamblewick.services.coreset_tree.lr import CoresetTreeServiceLR

CHUNK_SIZE = 20_000
N_FEATURES = 50


class _PhaseClock:
    """Busy seconds per phase, summed over threads; a phase nested in another is
    counted in both."""

    def __init__(self):
        self.seconds = defaultdict(float)
        self.calls = defaultdict(int)
        self._lock = threading.Lock()

        self._inside = threading.local()

    def wrap(self, phase, fn):
        def timed(*args, **kwargs):
            stack = self._inside.__dict__.setdefault("phases", [])
            # A node coreset inside a father is the father's; the others are leaves'.
            name = phase
            if phase == "node coresets":
                name = "father coresets" if "fathers" in stack else "leaf coresets"
            stack.append(name)
            started = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                stack.pop()
                with self._lock:
                    self.seconds[name] += time.perf_counter() - started
                    self.calls[name] += 1
        return timed


class _TimedLock:
    """A re-entrant lock that adds to `clock` the seconds it is held (outermost holds)
    and the seconds threads wait for it."""

    def __init__(self, inner, clock: _PhaseClock):
        self._inner, self._clock = inner, clock
        self._local = threading.local()

    def acquire(self, *args, **kwargs):
        started = time.perf_counter()
        got = self._inner.acquire(*args, **kwargs)
        depth = getattr(self._local, "depth", 0)
        if got and depth == 0:
            now = time.perf_counter()
            self._add("lock waits", now - started)
            self._local.held_since = now
        self._local.depth = depth + int(bool(got))
        return got

    def release(self):
        self._local.depth -= 1
        if self._local.depth == 0:
            self._add("lock held", time.perf_counter() - self._local.held_since)
        self._inner.release()

    def _add(self, name, seconds):
        with self._clock._lock:
            self._clock.seconds[name] += seconds

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


@contextlib.contextmanager
def _patched(clock: _PhaseClock):
    targets = [(chunk_feed.ChunkNode, "build", "chunk nodes"),
               (DataAutoProcessor, "handle_missing_and_feature_encoding", "preprocessing"),
               (CoresetReg, "compute_sensitivities", "sensitivities"),
               (CoresetReg, "to_dict", "state copies"),
               (_node_build, "build_coreset", "node coresets"),
               (_growth, "create_father_node", "fathers"),
               (DataManagerBase, "save_selected_samples_async", "saves")]
    originals = [(owner, name, getattr(owner, name)) for owner, name, _ in targets]
    for owner, name, phase in targets:
        setattr(owner, name, clock.wrap(phase, getattr(owner, name)))
    pool = ThreadPoolManager()
    dm_lock = pool.dm_lock
    pool.dm_lock = _TimedLock(dm_lock, clock)
    try:
        yield
    finally:
        pool.dm_lock = dm_lock
        for owner, name, original in originals:
            setattr(owner, name, original)


def _data(n: int):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, N_FEATURES))
    y = X @ rng.normal(size=N_FEATURES) + rng.normal(size=n)
    return X, y


@contextlib.contextmanager
def _worker_processes(on: bool):
    """Inside the block, with `on`, parallel builds of 3 jobs or more hand their node
    work to the worker processes, which builds leave aside by default."""
    previous = _workers.MIN_ROWS
    if on:
        _workers.MIN_ROWS = 250_000
    try:
        yield
    finally:
        _workers.MIN_ROWS = previous


def _build(X, y, n_jobs: int, engine_cap: int):
    clock = _PhaseClock()
    with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service = CoresetTreeServiceLR(optimized_for="training", chunk_size=CHUNK_SIZE,
                                       coreset_params={"random_state": 7},
                                       working_directory=tmp, cache_dir=tmp)
        _bridge.set_max_threads(engine_cap)
        try:
            with _patched(clock):
                started = time.perf_counter()
                service.build(X, y, n_jobs=n_jobs, verbose=0)
                wall = time.perf_counter() - started
        finally:
            _bridge.set_max_threads(0)
        coreset = service.get_coreset()
        picked = (np.asarray(coreset["ind"]).copy(), np.asarray(coreset["w"]).copy())
        service._cleanup() if hasattr(service, "_cleanup") else None
    return wall, clock, picked


def run(quick: bool = False, repeats: int = None) -> None:
    n = 200_000 if quick else 1_000_000
    # Other work on the machine moves single timings a lot: every case runs `repeats`
    # times, the cases taking turns, and the run of median wall time is shown.
    repeats = repeats or (1 if quick else 3)
    X, y = _data(n)
    cores = _bridge.max_threads()
    cases = [("1 job, engine on every core", 1, 0, False),
             ("1 job, engine on 1 thread", 1, 1, False),
             *((f"{jobs} jobs, engine {max(1, cores // jobs)} threads each", jobs, 0, False)
               for jobs in (2, 4, 8)),
             ("4 jobs, engine 1 thread each", 4, 4, False),
             ("4 jobs, worker processes", 4, 0, True),
             ("8 jobs, worker processes", 8, 0, True)]
    # The worker processes start once per process, at the first build that asks for
    # them: not timed.
    with _worker_processes(True):
        _build(X[:300_000], y[:300_000], 8, 0)
    print(f"\n== LR tree build, {n} x {N_FEATURES}, chunks of {CHUNK_SIZE}, "
          f"{cores} usable cores, median of {repeats} ==")
    runs = {label: [] for label, _, _, _ in cases}
    reference = None
    for _ in range(repeats):
        for label, n_jobs, cap, processes in cases:
            with _worker_processes(processes):
                wall, clock, picked = _build(X, y, n_jobs, cap)
            if reference is None:
                reference = picked
            # The same seed must give the very same coreset at every job count.
            same = all(np.array_equal(a, b) for a, b in zip(picked, reference))
            runs[label].append((wall, clock, same))
    phases = ["chunk nodes", "leaf coresets", "fathers", "saves"]
    print(f"{'case':<36}{'wall s':>8}{'x':>7}" + "".join(f"{p:>15}" for p in phases)
          + f"{'rest':>8}")
    first = None
    for label, n_jobs, _, _ in cases:
        timed = sorted(runs[label], key=lambda r: r[0])
        wall, clock, _ = timed[len(timed) // 2]
        same = all(r[2] for r in timed)
        first = first or wall
        # The rest: wall time outside the chunk nodes and saves of the caller's thread;
        # only meaningful for 1 job, where every phase runs on the caller's thread.
        rest = wall - sum(clock.seconds[p] for p in phases) if n_jobs == 1 else float("nan")
        spread = f"  ({timed[0][0]:.2f}-{timed[-1][0]:.2f})" if len(timed) > 1 else ""
        print(f"{label:<36}{wall:8.2f}{first / wall:7.2f}"
              + "".join(f"{clock.seconds[p]:15.2f}" for p in phases)
              + f"{rest:8.2f}" + spread + ("" if same else "  (another coreset!)"),
              flush=True)
        inner = ["preprocessing", "sensitivities", "state copies", "lock held", "lock waits"]
        print(f"{'':<36}{'':>15}   within: "
              + ", ".join(f"{p} {clock.seconds[p]:.2f}" for p in inner), flush=True)


def _dtc_wall(frame, y, n_jobs: int):
    from bench_dt_build_cost import _service

    service = _service(len(frame))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        started = time.perf_counter()
        service.build_from_df(frame, pd.Series(y, name="target"), n_jobs=n_jobs, verbose=0)
        wall = time.perf_counter() - started
    coreset = service.get_coreset()
    return wall, (np.asarray(coreset["ind"]).copy(), np.asarray(coreset["w"]).copy())


def dtc_mixed(quick: bool = False, repeats: int = None) -> None:
    from bench_dt_build_cost import table

    n = 200_000 if quick else 1_000_000
    repeats = repeats or (1 if quick else 3)
    frame, y = table(n, (10, 100, 1_000), seed=0, missing=0.05)
    cases = [("1 job", 1, False), ("2 jobs", 2, False), ("4 jobs", 4, False),
             ("8 jobs", 8, False)]
    print(f"\n== DTC mixed table, {n} rows, chunks of {n // 10}, median of {repeats} ==")
    runs = {label: [] for label, _, _ in cases}
    reference = None
    for _ in range(repeats):
        for label, n_jobs, processes in cases:
            with _worker_processes(processes):
                wall, picked = _dtc_wall(frame, y, n_jobs)
            reference = reference or picked
            same = all(np.array_equal(a, b) for a, b in zip(picked, reference))
            runs[label].append((wall, same))
    first = None
    for label, _, _ in cases:
        timed = sorted(runs[label])
        wall = timed[len(timed) // 2][0]
        first = first or wall
        same = all(r[1] for r in timed)
        spread = f"  ({timed[0][0]:.2f}-{timed[-1][0]:.2f})" if len(timed) > 1 else ""
        print(f"{label:<36}{wall:8.2f}{first / wall:7.2f}" + spread
              + ("" if same else "  (another coreset!)"), flush=True)


def _status_kb(pid, key: str, name: str = "status") -> int:
    with open(f"/proc/{pid}/{name}") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def memory(quick: bool = False) -> None:
    """Peak memory of one build per job count, each in a process of its own."""
    import subprocess
    import sys

    print("\n== peak memory of one LR build, MB (a process per case) ==")
    for n_jobs, processes in ((1, False), (8, False), (8, True)):
        ran = subprocess.run([sys.executable, __file__, f"--memory-case={n_jobs}"]
                             + (["--processes"] if processes else [])
                             + (["--quick"] if quick else []),
                             capture_output=True, text=True, check=True)
        label = f"{n_jobs} job(s)" + (", worker processes" if processes else "")
        print(f"{label}: " + ran.stdout.strip().splitlines()[-1], flush=True)


def _memory_case(n_jobs: int, quick: bool, processes: bool) -> None:
    X, y = _data(200_000 if quick else 1_000_000)
    with _worker_processes(processes):
        _build(X, y, n_jobs, 0)
    caller = _status_kb("self", "VmHWM") / 1024
    pool = _workers.active_pool()
    workers = [_status_kb(pid, "Pss:", "smaps_rollup") / 1024
               for pid in (pool.pids() if pool else [])]
    print(f"caller peak {caller:.0f}, workers {sum(workers):.0f} "
          f"({len(workers)} processes), together {caller + sum(workers):.0f}")


if __name__ == "__main__":
    import sys

    count = next((int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("--repeat=")),
                 None)
    case = next((int(a.split("=", 1)[1]) for a in sys.argv
                 if a.startswith("--memory-case=")), None)
    quick = "--quick" in sys.argv
    if case is not None:
        _memory_case(case, quick, "--processes" in sys.argv)
    elif "--memory" in sys.argv:
        memory(quick)
    else:
        run(quick=quick, repeats=count)
        dtc_mixed(quick=quick, repeats=count)
