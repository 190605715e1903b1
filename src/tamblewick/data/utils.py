"""Saved forms of the callables that data parameters may hold."""

from __future__ import annotations

from typing import Any, Callable, Dict


def serialize_function(func: Callable[..., Any]) -> Dict[str, str]:
    """A JSON object naming `func`.

    Only the qualified name is kept, never code: a saved service may come from another
    user or from cloud storage, so loading it must not run anything it carries. Whoever
    loads it passes the callable again."""
    if not callable(func):
        raise TypeError(f"Expected a callable, got {type(func).__name__}")
    module = getattr(func, "__module__", None) or type(func).__module__
    qualname = getattr(func, "__qualname__", None) or type(func).__qualname__
    return {"kind": "callable", "qualname": f"{module}.{qualname}"}
