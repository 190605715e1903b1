"""Saved forms of the callables that data parameters may hold."""

from __future__ import annotations

from typing import Any, Callable, Dict

from tamblewick.utils import callable_reference


class _UnavailableFunction:
    """Stands for a function that a saved service names but cannot carry: calling it
    says which function to pass again. Saving it again keeps the name."""

    def __init__(self, qualname: str):
        self.qualname = qualname
        # The saved form of this object is the one it was restored from.
        self.__module__, _, self.__qualname__ = qualname.rpartition(".")

    def __call__(self, *args, **kwargs):
        raise ValueError(
            f"The function {self.qualname} was saved by name only and cannot be restored "
            "from a saved service; pass it again in data_params"
        )

    def __repr__(self) -> str:
        return f"<unavailable function {self.qualname}>"


def serialize_function(func: Callable[..., Any]) -> Dict[str, str]:
    """A JSON object naming `func`.

    Only the qualified name is kept, never code: a saved service may come from another
    user or from cloud storage, so loading it must not run anything it carries. Whoever
    loads it passes the callable again."""
    if not callable(func):
        raise TypeError(f"Expected a callable, got {type(func).__name__}")
    return callable_reference(func)


def deserialize_function(obj: Dict[str, Any]) -> Callable[..., Any]:
    """The callable of a saved form made by `serialize_function`.

    Nothing is imported or run: the result raises, when called, a ValueError that names
    the function and asks for it again."""
    if not isinstance(obj, dict) or obj.get("kind") != "callable":
        raise ValueError(f"Not a saved function: {obj!r}")
    qualname = obj.get("qualname")
    if not isinstance(qualname, str):
        raise ValueError(f"Not a saved function: {obj!r}")
    return _UnavailableFunction(qualname)
