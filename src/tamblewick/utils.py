"""Small helpers shared across the package: user warnings, in-process telemetry, which
optional libraries are installed, and the saved form of a callable.

Telemetry here is a record kept in the process and nothing more: each call of a
decorated public method opens a span (qualified name, start time, duration, the type of
the exception that ended it, and the attributes added while it ran). Argument values are
never recorded, since they are user data, and nothing is sent anywhere.
"""

from __future__ import annotations

import collections
import contextvars
import functools
import importlib.util
import os
import sys
import threading
import time
import warnings
from typing import Any, Callable, Deque, Dict, List, Optional

__all__ = ["TamblewickWarning", "user_warning", "user_stacklevel", "telemetry",
           "add_telemetry_attribute", "unsupported_method_in", "colour_enabled", "colored",
           "localtime",
           "is_xgb_installed", "is_lgb_installed", "is_catboost_installed",
           "callable_reference"]


class TamblewickWarning(UserWarning):
    """Warnings addressed to the user of the package."""


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep
# Frames of the machinery that runs the package's own tasks on other threads: a warning
# raised there has no user's call above it.
_RUNNERS = (os.sep + "threading.py", os.sep + "concurrent" + os.sep, os.sep + "joblib" + os.sep)


# The frame of the user's line that made the outermost public call now running, for the
# warnings raised on the package's worker threads, whose stacks do not reach it.
_user_call = None


def _user_level(skip: int) -> Optional[int]:
    """The stack level of the user's call into the package, counted as `warnings.warn`
    counts it when called from the frame `skip` levels above this function's caller
    (level 1); None when no user's call is above it."""
    frame = sys._getframe(skip + 1)
    level, outermost, frames = 1, None, []
    while frame is not None:
        frames.append(frame)
        if os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_DIR):
            outermost = level
        frame = frame.f_back
        level += 1
    if outermost is None or outermost >= len(frames):
        return None
    caller = frames[outermost].f_code.co_filename
    return None if any(runner in caller for runner in _RUNNERS) else outermost + 1


def user_stacklevel() -> int:
    """The `stacklevel` that makes a warning raised by the caller of this function point
    at the user's call into the package (the line of the user's code), not at the
    package's own line; 2 (the caller's caller) when no user's call is above it."""
    return _user_level(1) or 2


def user_warning(message: str, category=None) -> None:
    """Shows `message` as a warning without interrupting the caller, pointing at the
    user's call into the package: the line above in the stack, or, on the package's
    worker threads, the line of the public call they work for."""
    category = category or TamblewickWarning
    level = _user_level(0)
    call = _user_call
    if level is None and call is not None:
        module_globals = call.f_globals
        warnings.warn_explicit(message, category, call.f_code.co_filename, call.f_lineno,
                               module=module_globals.get("__name__"),
                               registry=module_globals.setdefault("__warningregistry__", {}),
                               module_globals=module_globals)
        return
    warnings.warn(message, category, stacklevel=level or 2)


# The spans open on the current thread (contextvars give each thread its own stack), and a
# bounded record of finished outermost spans.
_open_spans: contextvars.ContextVar = contextvars.ContextVar("tamblewick_spans", default=())
_finished: Deque[Dict[str, Any]] = collections.deque(maxlen=1000)
_finished_lock = threading.Lock()


def telemetry(func: Callable) -> Callable:
    """Records each call of `func` as a span; arguments, result and exceptions pass
    through unchanged, and the wrapper keeps the function's name, documentation,
    annotations, defaults and signature."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        span: Dict[str, Any] = {"name": func.__qualname__, "start": time.time(),
                                "attributes": {}, "children": []}
        global _user_call
        parents = _open_spans.get()
        token = _open_spans.set(parents + (span,))
        outer_call = _user_call
        caller = sys._getframe(1)
        if not parents and not os.path.abspath(caller.f_code.co_filename).startswith(
                _PACKAGE_DIR):
            _user_call = caller
        started = time.perf_counter()
        try:
            return func(*args, **kwargs)
        except BaseException as exc:
            span["error"] = type(exc).__name__
            raise
        finally:
            span["duration"] = time.perf_counter() - started
            _user_call = outer_call
            _open_spans.reset(token)
            if parents:
                parents[-1]["children"].append(span)
            else:
                with _finished_lock:
                    _finished.append(span)

    wrapper.__defaults__ = func.__defaults__
    wrapper.__kwdefaults__ = func.__kwdefaults__
    return wrapper


def add_telemetry_attribute(name: str, value) -> None:
    """Attaches (name, value) to the outermost span open on this thread; does nothing
    when none is open. Never raises."""
    try:
        spans = _open_spans.get()
        if spans:
            spans[0]["attributes"][str(name)] = value
    except Exception:  # telemetry must never break the caller
        pass


def _recorded_spans() -> List[Dict[str, Any]]:
    """A copy of the finished outermost spans, oldest first."""
    with _finished_lock:
        return list(_finished)


def _last_span() -> Optional[Dict[str, Any]]:
    spans = _recorded_spans()
    return spans[-1] if spans else None


def unsupported_method_in(service_name: str) -> Callable[[Callable], Callable]:
    """A decorator that declares a method unsupported in `service_name`: every call is
    refused with NotImplementedError, whatever its arguments. Refusing, rather than
    warning and returning None, keeps a training or update call from looking as if it
    had worked."""

    def decorate(func: Callable) -> Callable:
        message = f"`{func.__name__}` is not supported in {service_name}"

        @functools.wraps(func)
        def refuse(*args, **kwargs):
            raise NotImplementedError(message)

        refuse.__doc__ = f"Not supported in {service_name}: raises NotImplementedError."
        return refuse

    return decorate


_COLOUR_CODES = {
    "black": "30", "red": "31", "green": "32", "yellow": "33", "blue": "34",
    "magenta": "35", "cyan": "36", "white": "37",
}


def colour_enabled(stream: Any = None) -> bool:
    """Whether output to `stream` (standard output by default) may carry console colour
    codes: only when it is a terminal and NO_COLOR is unset or empty, so that logs, pipes
    and captured output get plain text."""
    if os.environ.get("NO_COLOR"):
        return False
    stream = sys.stdout if stream is None else stream
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        # A stream without isatty, or a closed one, is no terminal.
        return False


def colored(text: str, color: str, stream: Any = None) -> str:
    """`text` wrapped in the console codes of `color` when output to `stream` (standard
    output by default) may be coloured; unchanged otherwise or for an unknown colour."""
    code = _COLOUR_CODES.get(color)
    if code is None or not colour_enabled(stream):
        return text
    return f"\033[{code}m{text}\033[0m"


def localtime() -> str:
    """The local time now, as progress lines begin: "%Y-%m-%d %H:%M:%S"."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())


def _importable(name: str) -> bool:
    # Only the module spec is looked up: importing a booster is slow and may fail for
    # reasons unrelated to whether it is there.
    return importlib.util.find_spec(name) is not None


def is_xgb_installed() -> bool:
    return _importable("xgboost")


def is_lgb_installed() -> bool:
    return _importable("lightgbm")


def is_catboost_installed() -> bool:
    return _importable("catboost")


def callable_reference(func: Callable[..., Any]) -> Dict[str, str]:
    """The saved form of a callable: its qualified name, never its code, since saved
    parameters may come from another user or from cloud storage."""
    module = getattr(func, "__module__", None) or type(func).__module__
    qualname = getattr(func, "__qualname__", None) or type(func).__qualname__
    return {"kind": "callable", "qualname": f"{module}.{qualname}"}
