"""Every function the engine binds, called with degenerate inputs in a child process, so
that a crash fails this test instead of ending the run.

The functions are found by walking the engine's submodules and reading the signatures
pybind11 writes into their docstrings, so a new binding is probed without editing this
file. Each call gets arguments of the declared types drawn from a pool of awkward
values: no rows, no columns, one row, empty lists, mismatched lengths, indexes out of
range and sizes near the index limit. Any Python exception is a pass; only a dead child
(a signal, an abort) or a hang fails.
"""

from __future__ import annotations

import itertools
import json
import os
import random
import re
import subprocess
import sys
import types

import pytest

CALLS_PER_SIGNATURE = 600
CHILD_TIMEOUT_SECONDS = 240
CALL_SECONDS = 2.0
# The child may not use more address space than this: a size that slips through a
# check then fails to allocate instead of exhausting the machine.
CHILD_MEMORY_BYTES = 4 << 30

_SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\) -> .*$")


def _split_top_level(text: str, sep: str = ","):
    depth, start, out = 0, 0, []
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == sep and depth == 0:
            out.append(text[start:i])
            start = i + 1
    if text[start:].strip():
        out.append(text[start:])
    return [part.strip() for part in out]


def _kind_of(annotation: str):
    """(kind, detail) of one parameter's annotation."""
    annotation = annotation.split(" = ")[0].strip()
    optional = annotation.endswith("| None")
    core = annotation[: -len("| None")].strip() if optional else annotation
    if core.startswith("list["):
        return ("list", _kind_of(core[len("list[") : -1])), optional
    match = re.search(r"NDArray\[numpy\.(\w+)\]", core)
    if match and not core.startswith("typing.Annotated"):
        return ("array", match.group(1)), optional
    if "Annotated" in core and "numpy.float" in core:
        return ("array", re.search(r"numpy\.(float\d+)", core).group(1)), optional
    if core == "bool":
        return ("bool", None), optional
    if core == "str":
        return ("str", None), optional
    if "SupportsFloat" in core or core == "float":
        return ("float", None), optional
    if "SupportsInt" in core or core == "int":
        return ("int", None), optional
    return ("unknown", core), optional


def signatures(function):
    for line in (function.__doc__ or "").splitlines():
        match = _SIGNATURE.match(line.strip())
        if not match:
            continue
        params = []
        for part in _split_top_level(match.group(2)):
            if ":" not in part:
                continue
            name, annotation = part.split(":", 1)
            params.append((name.strip(), *_kind_of(annotation)))
        yield params


def engine_functions():
    from tamblewick import _engine

    for area in sorted(dir(_engine)):
        module = getattr(_engine, area)
        if not isinstance(module, types.ModuleType):
            continue
        for name in sorted(dir(module)):
            function = getattr(module, name)
            if not name.startswith("_") and callable(function) and function.__doc__:
                yield area, name, function


# --- the pool of awkward values (built in the child) --------------------------------------


_POOLS = {}


def _array_pool(np, dtype: str):
    if dtype not in _POOLS:
        _POOLS[dtype] = _make_array_pool(np, dtype)
    return _POOLS[dtype]


def _make_array_pool(np, dtype: str):
    dt = np.dtype(dtype)
    shapes = [(0,), (1,), (3,), (5,), (0, 0), (0, 3), (3, 0), (1, 1), (1, 3), (3, 3), (5, 2),
              (2, 5), (3, 1), (3, 4)]
    pool = []
    for shape in shapes:
        size = int(np.prod(shape))
        if dt.kind == "f":
            pool.append(np.arange(size, dtype=dt).reshape(shape) / max(size, 1))
            pool.append(np.ones(shape, dtype=dt))
        else:
            pool.append(np.arange(size, dtype=dt).reshape(shape) % 3)
            pool.append(np.zeros(shape, dtype=dt))
    if dt.kind == "f":
        pool += [np.array([np.nan, 1.0, -1.0], dtype=dt), np.array([np.inf, 0.0, 0.0], dtype=dt),
                 np.full((3, 2), -1.0, dtype=dt), np.zeros((3, 3), dtype=dt)]
    else:
        info = np.iinfo(dt)
        pool += [np.array([info.min, 0, 1], dtype=dt), np.array([info.max, 0, 1], dtype=dt),
                 np.array([info.min], dtype=dt), np.array([0, 2, 1], dtype=dt),
                 np.array([0, 5, 3, 9], dtype=dt), np.array([3, 2, 1, 0], dtype=dt)]
    return pool


_INTS = [0, 1, 2, 3, 4, -1, -2, 2 ** 31, 2 ** 32, 2 ** 61, 2 ** 62, 2 ** 63 - 1, 2 ** 63,
         2 ** 64 - 1, -(2 ** 63)]
_FLOATS = [0.0, 1.0, -1.0, 0.5, float("nan"), float("inf")]
_STRINGS = ["", "bogus", "down_below", "down_at_below", "up_at_below", "practical",
            "offline"]


def _coherent_array(np, rng, dtype, rows, cols):
    """An array that agrees with the call's row and column counts, as real callers pass."""
    dt = np.dtype(dtype)
    shape = rng.choice([(rows,), (rows, cols), (cols,), (rows + 1,), (cols, cols)])
    size = int(np.prod(shape))
    if dt.kind == "f":
        return np.asarray(rng.choice([np.ones(size), np.arange(size) % 2,
                                      np.linspace(-1, 1, size)]), dtype=dt).reshape(shape)
    return (np.arange(size) % max(rows, 1)).astype(dt).reshape(shape)


def _value(np, rng, kind, optional, shape):
    if optional and rng.random() < 0.25:
        return None
    tag, detail = kind
    rows, cols = shape
    if tag == "array":
        if rng.random() < 0.6:
            return _coherent_array(np, rng, detail, rows, cols)
        return rng.choice(_array_pool(np, detail))
    if tag == "list":
        return [_value(np, rng, detail, False, shape) for _ in range(rng.choice([0, 0, 1, 2, 3]))]
    if tag == "int":
        return rng.choice(_INTS + [rows, cols, rows + 1])
    if tag == "float":
        return rng.choice(_FLOATS)
    if tag == "bool":
        return rng.random() < 0.5
    if tag == "str":
        return rng.choice(_STRINGS)
    return None


def _describe(value):
    if hasattr(value, "shape"):
        return f"{value.dtype}{list(value.shape)}"
    if isinstance(value, list):
        return "[" + ", ".join(_describe(v) for v in value) + "]"
    return repr(value)


def child_main(start: int) -> None:
    """Makes every call in a fixed order from call number `start`, naming each on stdout
    before it is made."""
    import resource
    import signal

    import numpy as np

    resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY_BYTES, CHILD_MEMORY_BYTES))

    # A call asked to do a very long piece of work is stopped the way a user stops it:
    # long kernels check for an interrupt between blocks of work and give up.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    counter = itertools.count()
    for area, name, function in engine_functions():
        for overload, params in enumerate(signatures(function)):
            rng = random.Random(f"{area}.{name}.{overload}")
            for _ in range(CALLS_PER_SIGNATURE):
                shape = (rng.choice([0, 1, 3, 6]), rng.choice([0, 1, 2, 4]))
                args = {p: _value(np, rng, kind, optional, shape)
                        for p, kind, optional in params}
                number = next(counter)
                if number < start:
                    continue
                text = ", ".join(f"{k}={_describe(v)}" for k, v in args.items())
                sys.stdout.write(json.dumps([number, f"{area}.{name}({text})"]) + "\n")
                sys.stdout.flush()
                signal.setitimer(signal.ITIMER_REAL, CALL_SECONDS)
                try:
                    function(**args)
                except (Exception, KeyboardInterrupt):  # a clean refusal
                    pass
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
    sys.stdout.write(json.dumps([-1, "done"]) + "\n")


def _run_child(start: int):
    env = dict(os.environ, PYTHONFAULTHANDLER="")
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), str(start)],
                              capture_output=True, text=True, env=env,
                              timeout=CHILD_TIMEOUT_SECONDS)
        out, code, hung = done.stdout, done.returncode, False
    except subprocess.TimeoutExpired as exc:
        out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        code, hung = None, True
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    return lines, code, hung


def test_every_bound_function_refuses_degenerate_input_without_crashing():
    pytest.importorskip("tamblewick._engine")
    assert sum(1 for _ in engine_functions()) > 30  # the walk found the bindings
    unparsed = [f"{a}.{n}" for a, n, f in engine_functions() if not list(signatures(f))]
    assert unparsed == []
    failures, start = [], 0
    while len(failures) < 20:
        lines, code, hung = _run_child(start)
        if lines and lines[-1][0] == -1 and code == 0:
            break
        if not lines:
            pytest.fail(f"the probe process failed before its first call (exit {code})")
        number, call = lines[-1]
        failures.append(("hung in " if hung else f"crashed (exit {code}) in ") + call)
        start = number + 1
    assert failures == []


if __name__ == "__main__":
    child_main(int(sys.argv[1]))
