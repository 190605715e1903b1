"""The argument check of the automatic preprocessing's callables.

Every method and function of the processor, its stages and its column typing reports a
wrong set of arguments in one form, whatever the interpreter's wording, so that callers
and tests can rely on the text.
"""

import functools
import inspect
from typing import Callable

_POSITIONAL_KINDS = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)


def _bound_arguments(func: Callable) -> Callable:
    """Checks a call's arguments against `func`'s signature before calling it, with the
    package's own messages for a wrong set of arguments."""
    params = list(inspect.signature(func).parameters.values())
    positional = [p.name for p in params if p.kind in _POSITIONAL_KINDS]
    n_required = sum(1 for p in params if p.kind in _POSITIONAL_KINDS and p.default is p.empty)
    keyword_only = [p.name for p in params if p.kind == inspect.Parameter.KEYWORD_ONLY]
    keyword_only_required = [
        p.name for p in params
        if p.kind == inspect.Parameter.KEYWORD_ONLY and p.default is p.empty
    ]
    position_of = {name: i for i, name in enumerate(positional)}
    known = set(positional) | set(keyword_only)
    n_max = len(positional)
    exact = n_required == n_max
    name = func.__name__

    def count_error(n_given: int) -> TypeError:
        bound = n_required if n_given < n_required else n_max
        if exact:
            qualifier = "exactly"
        else:
            qualifier = "at least" if n_given < n_required else "at most"
        plural = "" if bound == 1 else "s"
        return TypeError(
            f"{name}() takes {qualifier} {bound} positional argument{plural} ({n_given} given)"
        )

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        n_given = len(args)
        if n_given > n_max:
            raise count_error(n_given)
        for key in kwargs:
            if key not in known:
                raise TypeError(f"{name}() got an unexpected keyword argument '{key}'")
            if position_of.get(key, n_max) < n_given:
                raise TypeError(f"{name}() got multiple values for keyword argument '{key}'")
        for i in range(n_given, n_required):
            if positional[i] not in kwargs:
                raise count_error(n_given)
        for key in keyword_only_required:
            if key not in kwargs:
                raise TypeError(f"{name}() needs keyword-only argument {key}")
        return func(*args, **kwargs)

    return wrapper
