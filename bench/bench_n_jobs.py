"""What `n_jobs` buys on a linear-regression tree build, and where the time goes.

One LR tree service build from arrays (10^6 rows x 50 features; 2 x 10^5 with --quick),
chunks of 20,000 rows over a real HDF5 manager, timed side by side in one process:

- 1 job, the engine's kernels on every core the thread policy allows (the default of a
  serial build),
- 1 job, the engine on one thread (what the chunk work itself costs),
- 2, 4 and 8 jobs, each task with its share of the engine threads (cores // jobs),
- 4 jobs with the engine cap at 4 threads, so each task runs its kernels on one thread
  (four cores' worth, whatever the machine has).

Per case: the wall time, its ratio to the first case, and the busy seconds per phase,
summed over the threads that ran them (so several jobs they can add up to more than the
wall time): chunk nodes (preprocessing and sensitivities of each chunk), leaf coresets
(the sampling of each leaf), the fathers (their reads and coresets), saves of the
chunks' rows to the data manager, and the rest of the wall time (intake and placement;
on several jobs the caller's thread mostly waits, so no rest is given); within them, the
encoding and filling of missing cells (every chunk node and every node coreset), the
sensitivity kernels, and the copies of a chunk's coreset state. The coreset quality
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

from tamblewick import _bridge
from tamblewick.core.coreset.linreg_sampler import CoresetReg
from tamblewick.core.tree import chunk_feed
from tamblewick.core.tree.building import _growth, _node_build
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
    try:
        yield
    finally:
        for owner, name, original in originals:
            setattr(owner, name, original)


def _data(n: int):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, N_FEATURES))
    y = X @ rng.normal(size=N_FEATURES) + rng.normal(size=n)
    return X, y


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


def run(quick: bool = False) -> None:
    n = 200_000 if quick else 1_000_000
    X, y = _data(n)
    cores = _bridge.max_threads()
    cases = [("1 job, engine on every core", 1, 0),
             ("1 job, engine on 1 thread", 1, 1),
             *((f"{jobs} jobs, engine {max(1, cores // jobs)} threads each", jobs, 0)
               for jobs in (2, 4, 8)),
             ("4 jobs, engine 1 thread each", 4, 4)]
    print(f"\n== LR tree build, {n} x {N_FEATURES}, chunks of {CHUNK_SIZE}, "
          f"{cores} usable cores ==")
    phases = ["chunk nodes", "leaf coresets", "fathers", "saves"]
    print(f"{'case':<36}{'wall s':>8}{'x':>7}" + "".join(f"{p:>15}" for p in phases)
          + f"{'rest':>8}")
    first = None
    reference = None
    for label, n_jobs, cap in cases:
        wall, clock, picked = _build(X, y, n_jobs, cap)
        first = first or wall
        if reference is None:
            reference = picked
        same = (np.array_equal(picked[0], reference[0])
                and np.allclose(picked[1], reference[1]))
        # The rest: wall time outside the chunk nodes and saves of the caller's thread;
        # only meaningful for 1 job, where every phase runs on the caller's thread.
        rest = wall - sum(clock.seconds[p] for p in phases) if n_jobs == 1 else float("nan")
        print(f"{label:<36}{wall:8.2f}{first / wall:7.2f}"
              + "".join(f"{clock.seconds[p]:15.2f}" for p in phases)
              + f"{rest:8.2f}" + ("" if same else "  (another coreset!)"), flush=True)
        inner = ["preprocessing", "sensitivities", "state copies"]
        print(f"{'':<36}{'':>15}   within: "
              + ", ".join(f"{p} {clock.seconds[p]:.2f}" for p in inner), flush=True)


if __name__ == "__main__":
    import sys

    run(quick="--quick" in sys.argv)
