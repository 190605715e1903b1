"""The reader's path through the tree services, measured: the class chain of each tree
service, the files a reader opens to follow `n_jobs` and `coreset_size` from
`CoresetTreeServiceDTC.build` to the thread pool and the engine, the modules a small build
enters with the calls that cross module boundaries, and the largest modules of the
package. Run by hand: PYTHONPATH=src python bench/bench_reader_path.py"""

from __future__ import annotations

import importlib
import inspect
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np

import tamblewick
from tamblewick.common import resolve_n_jobs

PACKAGE = Path(tamblewick.__file__).resolve().parent
SERVICES = [("dtc", "CoresetTreeServiceDTC"), ("dtr", "CoresetTreeServiceDTR"),
            ("lg", "CoresetTreeServiceLG"), ("lr", "CoresetTreeServiceLR"),
            ("pca", "CoresetTreeServicePCA"), ("svd", "CoresetTreeServiceSVD"),
            ("kmeans", "CoresetTreeServiceKMeans"),
            ("analytics", "CoresetTreeServiceAnalytics")]


def class_chains() -> None:
    print("== class chain (len(cls.__mro__))")
    for module, name in SERVICES:
        try:
            cls = getattr(importlib.import_module(f"tamblewick.services.coreset_tree.{module}"),
                          name)
        except (ImportError, AttributeError):
            print(f"{name:<30} no such tree service")
            continue
        files = {Path(sys.modules[k.__module__].__file__).name for k in cls.__mro__
                 if k.__module__.startswith("tamblewick")}
        print(f"{name:<30} {len(cls.__mro__):3d} classes from {len(files)} files")


def _rel(filename: str) -> str:
    try:
        return str(Path(filename).resolve().relative_to(PACKAGE))
    except ValueError:
        return ""


def _data(n_rows: int = 2000, n_features: int = 6):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n_rows, n_features))
    y = (X[:, 0] + rng.normal(scale=0.5, size=n_rows) > 0).astype(int)
    return X, y


def _service():
    from tamblewick.services.coreset_tree.dtc import CoresetTreeServiceDTC

    return CoresetTreeServiceDTC(optimized_for="training", chunk_size=500,
                                 data_tuning_params={"coreset_size": [100]})


def _passes_through(code) -> bool:
    """A decorator's wrapper: it takes (*args, **kwargs) and hands them on, so a reader
    following a parameter reads past it."""
    return bool(code.co_flags & inspect.CO_VARARGS and code.co_flags & inspect.CO_VARKEYWORDS)


def _home(frame) -> str:
    """The file a reader's go-to-definition lands in first for the frame's method: the
    class that binds the name, which differs from the code's file where a class binds a
    function of another module to a name (an alias line)."""
    owner = frame.f_locals.get("self")
    if owner is None:
        return ""
    for klass in type(owner).__mro__:
        for value in vars(klass).values():
            function = inspect.unwrap(getattr(value, "__func__", value)) \
                if callable(getattr(value, "__func__", value)) else None
            if getattr(function, "__code__", None) is frame.f_code:
                module = sys.modules.get(klass.__module__)
                return _rel(getattr(module, "__file__", "") or "")
    return ""


def _profiled_build(profile, n_jobs: int, threads: bool = False) -> None:
    """A 2,000-row build of a new service with `profile` set on this thread (and on
    the build's worker threads when `threads`), removed again afterwards."""
    X, y = _data()
    service = _service()
    sys.setprofile(profile)
    if threads:
        threading.setprofile(profile)
    try:
        service.build(X, y, n_jobs=n_jobs, verbose=0)
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
        service._cleanup()


def reader_path(reached, n_jobs) -> tuple:
    """The files, in call order, of the package frames between the service's `build`
    and the first call that `reached(frame, event, arg)` accepts: all of them, and those
    a reader opens (decorators' pass-through wrappers left out, alias homes added);
    dtc.py, where the reader starts, comes first in both."""
    found = []

    def profile(frame, event, arg):
        if found or not reached(frame, event, arg):
            return
        stack = []
        f = frame
        while f is not None:
            stack.append(f)
            f = f.f_back
        stack.reverse()
        start = next(i for i, f in enumerate(stack) if _rel(f.f_code.co_filename))
        every, read = ["services/coreset_tree/dtc.py"], ["services/coreset_tree/dtc.py"]
        for f in stack[start:]:
            rel = _rel(f.f_code.co_filename)
            if not rel:
                continue
            if rel not in every:
                every.append(rel)
            if _passes_through(f.f_code):
                continue
            home = _home(f)
            for name in (home, rel):
                if name and name not in read:
                    read.append(name)
        found.append((every, read))

    _profiled_build(profile, n_jobs)
    return found[0] if found else ([], [])


def _pool_sized(frame, event, arg) -> bool:
    return (event == "call" and frame.f_code.co_name == "__init__"
            and _rel(frame.f_code.co_filename) == "common.py"
            and frame.f_locals.get("max_workers") is not None)


def _engine_samples(frame, event, arg) -> bool:
    """The engine's draw of a coreset, which takes the coreset size."""
    return (event == "c_call" and getattr(arg, "__name__", "") == "sample_coreset"
            and "tamblewick._engine" in str(getattr(arg, "__module__", "")))


def naming_files(parameter: str) -> list:
    """The files, in the order their code first runs during a build of two jobs (every
    thread), whose running code names `parameter`: an argument, a local or an attribute
    of that name, wherever the build carries it. Measured in a fresh interpreter, whose
    pool threads start after the profiler is set."""
    if __name__ != "__main__" or sys.argv[1:2] != ["--naming"]:
        run = subprocess.run([sys.executable, __file__, "--naming", parameter],
                             capture_output=True, text=True, check=True)
        return json.loads(run.stdout.strip().splitlines()[-1])
    files = []
    lock = threading.Lock()

    def profile(frame, event, arg):
        if event != "call" or not _names(frame.f_code, parameter):
            return
        rel = _rel(frame.f_code.co_filename)
        with lock:
            if rel and rel not in files:
                files.append(rel)

    _profiled_build(profile, n_jobs=2, threads=True)
    return files


def _names(code, parameter: str) -> bool:
    return parameter in code.co_varnames or parameter in code.co_names


def build_crossings() -> None:
    """Distinct tamblewick modules a 2,000-row build of one job enters and the calls
    whose caller and callee lie in different tamblewick modules."""
    modules, crossings, calls = set(), [0], [0]
    lock = threading.Lock()

    def profile(frame, event, arg):
        if event != "call":
            return
        callee = _rel(frame.f_code.co_filename)
        if not callee:
            return
        back = frame.f_back
        caller = _rel(back.f_code.co_filename) if back is not None else ""
        with lock:
            calls[0] += 1
            modules.add(callee)
            if caller and caller != callee:
                crossings[0] += 1

    _profiled_build(profile, n_jobs=1, threads=True)
    print("== a 2,000-row CoresetTreeServiceDTC build")
    print(f"modules entered: {len(modules)}; calls into the package: {calls[0]}; "
          f"calls crossing module boundaries: {crossings[0]}")


def largest_modules(top: int = 10) -> None:
    print(f"== the {top} largest modules (lines)")
    sizes = sorted(((sum(1 for _ in open(p, encoding="utf-8")), str(p.relative_to(PACKAGE)))
                    for p in PACKAGE.rglob("*.py")), reverse=True)
    for lines, name in sizes[:top]:
        print(f"{lines:6d}  {name}")
    services = [(lines, name) for lines, name in sizes if name.startswith("services/")]
    print(f"largest of services/: {services[0][1]} ({services[0][0]} lines)")


def run(quick: bool = False) -> None:
    # This process's thread limit was read when tamblewick was imported; the variable
    # reaches only the fresh interpreters of naming_files.
    os.environ.setdefault("OMP_NUM_THREADS", "2")
    class_chains()
    # Two jobs, so that the build sizes the pool; one, so that the draw runs on this
    # thread's stack.
    for parameter, reached, target, jobs in (
            ("n_jobs", _pool_sized, "the thread pool", 2),
            ("coreset_size", _engine_samples, "the engine", 1)):
        if parameter == "n_jobs" and resolve_n_jobs(jobs) < jobs:
            # n_jobs is cut to the process's thread limit, and a build of one worker
            # leaves the pool's size as it is: there is no call to find.
            print(f"== n_jobs: build -> {target}: not measured, as this process may use "
                  f"{resolve_n_jobs(None)} thread (its usable cores, OMP_NUM_THREADS or "
                  f"set_max_threads), so n_jobs={jobs} builds on one worker and never sizes "
                  "the pool")
        else:
            every, read = reader_path(reached, jobs)
            print(f"== {parameter}: build -> {target}: {len(read)} files read "
                  f"({len(every)} files on the call stack)")
            print("    read, in order: " + " -> ".join(read))
            print("    passed through: "
                  + ", ".join(name for name in every if name not in read))
        named = naming_files(parameter)
        print(f"    {len(named)} files run code that names {parameter}: " + ", ".join(named))
    build_crossings()
    largest_modules()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--naming"]:
        print(json.dumps(naming_files(sys.argv[2])))
    else:
        run()
