"""Exact-type checks of arguments, worded as the interpreter words its own, and the
rules of parameters whose values have a range or a set of options."""

import dataclasses
import math
import numbers
from typing import Any, Optional, Tuple, Union

TYPE_MESSAGE = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"

_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def type_name(value) -> str:
    """The interpreter's own name of a value's type: qualified for types defined in C
    outside the builtins (numpy.float64, collections.OrderedDict), bare otherwise."""
    t = type(value)
    if t.__flags__ & _HEAPTYPE or t.__module__ == "builtins":
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def check_arg_type(name: str, value, expected: type, allow_none: bool = False) -> None:
    """Refuse anything but exactly `expected`: a subclass (a bool for an int, a path
    object for a str) can behave differently further on, so it does not pass."""
    if type(value) is expected or (allow_none and value is None):
        return
    raise TypeError(TYPE_MESSAGE % (name, expected.__name__, type_name(value)))


_CHECKED_ANNOTATIONS = {int: int, float: float, dict: dict, str: str,
                        "int": int, "float": float, "dict": dict, "str": str}


def checked_keywords(func):
    """Check a function's `int`, `float`, `dict` and `str` arguments by exact
    type, in declaration order, before its body runs.

    Keyword matching comes first: a missing required keyword is reported by its name, and
    any other mismatch (a positional argument too many, an unknown or repeated keyword) is
    left to the interpreter, so its own message reaches the caller. None passes wherever it
    is the default."""
    import functools
    import inspect

    sig = inspect.signature(func)
    params = list(sig.parameters.values())
    required = [p.name for p in params
                if p.kind is p.KEYWORD_ONLY and p.default is p.empty]
    checks = []
    for p in params:
        expected = _CHECKED_ANNOTATIONS.get(p.annotation) if isinstance(
            p.annotation, (type, str)) else None
        if expected is not None:
            checks.append((p.name, expected, p.default is None))

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        try:
            given = sig.bind(*args, **kwargs).arguments
        except TypeError:
            for name in required:
                if name not in kwargs:
                    raise TypeError(
                        f"{func.__name__}() needs keyword-only argument {name}") from None
            return func(*args, **kwargs)  # the interpreter refuses the call itself
        for name, expected, none_ok in checks:
            if name in given:
                check_arg_type(name, given[name], expected, allow_none=none_ok)
        return func(*args, **kwargs)

    return wrapper


def list_like_array(value) -> Optional[Any]:
    """`value` as a NumPy array when it is a list-like collection of values (a list, a
    tuple, a set, an array or a pandas object), or None when it is none (None, a single
    value, text, a mapping, an iterator without length)."""
    import numpy as np

    if (value is None or isinstance(value, (str, bytes, dict))
            or not hasattr(value, "__len__")):
        return None
    return np.asarray(value if hasattr(value, "__array__") or isinstance(value, list)
                      else list(value))


def as_double(value) -> float:
    """`value` as a float, the way a C double parameter takes it: numbers and objects
    that convert themselves pass, while text that happens to read as a number is refused
    rather than parsed."""
    import operator

    if isinstance(value, float):
        return float(value)
    kind = type(value)
    if hasattr(kind, "__float__"):
        return float(value)
    if hasattr(kind, "__index__"):
        return float(operator.index(value))
    raise TypeError(f"must be real number, not {type_name(value)}")


RESULT_MESSAGE = "Expected %s, got %.200s"


def checked_result(value, expected: type, allow_none: bool = True):
    """`value` when it is exactly `expected` (or None, unless `allow_none` is false): a
    result that a method promises by type is checked as it leaves, so a wrong one fails
    at its source rather than somewhere further on."""
    if type(value) is expected or (allow_none and value is None):
        return value
    raise TypeError(RESULT_MESSAGE % (expected.__name__, type(value).__name__))


REAL = "real"  # any number a C double parameter takes (see `as_double`), handed on as float


def _check_kinds(name: str, value, kinds: tuple) -> None:
    # Exact types only; no kinds at all take anything, and None passes where named.
    if not kinds or (value is None and None in kinds):
        return
    if not any(type(value) is kind for kind in kinds if kind is not None):
        expected = next(kind for kind in kinds if kind is not None)
        raise TypeError(TYPE_MESSAGE % (name, expected.__name__, type_name(value)))


@dataclasses.dataclass(frozen=True)
class Range:
    """The numbers from `low` to `high`, each end included unless it is open; with
    `whole`, integral numbers only. Booleans are never numbers here."""

    low: float = -math.inf
    high: float = math.inf
    low_open: bool = False
    high_open: bool = False
    whole: bool = False

    def is_number(self, value) -> bool:
        kind = numbers.Integral if self.whole else numbers.Real
        return isinstance(value, kind) and not isinstance(value, bool)

    def __contains__(self, value) -> bool:
        if not self.is_number(value):
            return False
        above = value > self.low if self.low_open else value >= self.low
        below = value < self.high if self.high_open else value <= self.high
        return bool(above and below)


def _is_number(value) -> bool:
    return isinstance(value, numbers.Number) and not isinstance(value, bool)


def _is_option(value, option) -> bool:
    # Numbers are options by value (-1 and a NumPy -1 alike), anything else also by kind
    # (the text "all", not a flag that compares equal to it).
    if value is option:
        return True
    if _is_number(option):
        return _is_number(value) and value == option
    return isinstance(value, type(option)) and value == option


@dataclasses.dataclass(frozen=True)
class Rule:
    """What one parameter takes, declared once for every layer that checks it.

    `kinds` are the kinds a checks table names (exact types, None, `REAL`; empty: any
    kind). Past its kind, a value must be one of `options` or a number in `range` (a
    `Range`, or several of which any one will do); without `numbers_only`, a value that
    is not a number of a range's kind is left to the kind checks of the layers that use
    it. With `per_key`, a mapping is checked value by value. A refused value raises
    `error` with `message`, formatted with `name`, `value`, `key` (the mapping's key,
    else None) and `where` (" for" and the key's repr, or nothing). `help` is the
    parameter's help text."""

    kinds: tuple = ()
    range: Union[Range, Tuple[Range, ...], None] = None
    options: tuple = ()
    message: str = ""
    help: str = ""
    numbers_only: bool = True
    per_key: bool = False
    error: type = ValueError

    def with_changes(self, **changes) -> "Rule":
        """The same rule with some fields changed: a layer that checks less (or more)
        of the parameter than the declaring one still takes its rule from it."""
        return dataclasses.replace(self, **changes)

    def check_kind(self, name: str, value) -> None:
        """Refuse a value of another kind than `kinds`, as a checks table does."""
        if REAL in self.kinds and not (value is None and None in self.kinds):
            as_double(value)
        else:
            _check_kinds(name, value, self.kinds)

    def check_value(self, name: str, value) -> None:
        """Refuse a value outside the options and the range (a kind the table lets
        through as None passes)."""
        if self.range is None and not self.options:
            return
        if value is None and None in self.kinds:
            return
        if self.per_key and isinstance(value, dict):
            for key, item in value.items():
                self._check_one(name, item, key)
        else:
            self._check_one(name, value, None)

    def _check_one(self, name: str, value, key) -> None:
        if any(_is_option(value, option) for option in self.options):
            return
        if self.range is not None:
            ranges = self.range if isinstance(self.range, tuple) else (self.range,)
            if any(value in one for one in ranges):
                return
            if not self.numbers_only and not any(one.is_number(value) for one in ranges):
                return
        self.refuse(name, value, key)

    def refuse(self, name: str, value, key=None) -> None:
        """Raise the rule's error for `value`: also for a layer that finds a value outside
        the rule while it works out what the value means."""
        where = "" if key is None else f" for {key!r}"
        raise self.error(self.message.format(name=name, value=value, key=key, where=where))

    def check(self, name: str, value) -> None:
        """The kind, then the value: the whole rule at a layer that takes the parameter
        by itself."""
        self.check_kind(name, value)
        self.check_value(name, value)


def check_params(constraints: dict, arguments: dict) -> dict:
    """Check bound `arguments` against a table of parameter constraints and return them.

    `constraints` maps a parameter name to its accepted kinds: exact types (a subclass
    is refused, as `check_arg_type` does), None, or `REAL`; or to a `Rule`, whose kinds
    count the same and whose range and options are checked too. Reals are converted
    first, as a C double parameter is converted when the call binds, and handed back as
    floats in `arguments`; the exact types are checked after them, and the rules'
    ranges and options last, so a value of the wrong type is reported before one out of
    range. Each pass goes in the signature's order, so the first refused parameter is
    the one reported; parameters missing from the table pass unchecked."""
    rules = {name: kinds for name, kinds in constraints.items() if isinstance(kinds, Rule)}

    def kinds_of(name):
        kinds = constraints.get(name, ())
        return kinds.kinds if isinstance(kinds, Rule) else kinds

    for name, value in arguments.items():
        kinds = kinds_of(name)
        if REAL in kinds and not (value is None and None in kinds):
            arguments[name] = as_double(value)
    for name, value in arguments.items():
        kinds = kinds_of(name)
        if REAL not in kinds:
            _check_kinds(name, value, kinds)
    for name, value in arguments.items():
        if name in rules:
            rules[name].check_value(name, value)
    return arguments


def declared(constraints: dict):
    """Decorate a public method with its table of parameter constraints: the arguments
    are bound to the method's own signature and checked before its body runs, so every
    class that exposes the method gets the same checks. The table stays readable as the
    method's `parameter_constraints`.

    A call that does not bind (a missing or unknown argument, one positional argument
    too many) is handed to the method itself, so the interpreter's own message reaches
    the caller."""
    import functools
    import inspect

    def decorate(func):
        sig = inspect.signature(func)
        unknown = set(constraints) - set(sig.parameters)
        if unknown:
            raise TypeError(f"{func.__qualname__} has no parameter {sorted(unknown)}")

        @functools.wraps(func)
        def checked(*args, **kwargs):
            try:
                bound = sig.bind(*args, **kwargs)
            except TypeError:
                return func(*args, **kwargs)  # the interpreter refuses the call itself
            check_params(constraints, bound.arguments)
            return func(*bound.args, **bound.kwargs)

        checked.parameter_constraints = dict(constraints)
        return checked

    return decorate


def with_required(method, *names):
    """`method` with the parameters `names` made required: the same operation, help
    text and checks, for a class whose calls cannot do without those arguments (a
    supervised build without its targets)."""
    import functools
    import inspect

    sig = inspect.signature(method)
    narrowed = sig.replace(parameters=[
        p.replace(default=p.empty) if p.name in names else p
        for p in sig.parameters.values()])

    @functools.wraps(method)
    def required(*args, **kwargs):
        try:
            narrowed.bind(*args, **kwargs)
        except TypeError:
            order = list(narrowed.parameters)
            missing = [name for name in names
                       if name not in kwargs and order.index(name) >= len(args)]
            if missing:
                raise TypeError(
                    f"{method.__name__}() missing {len(missing)} required positional "
                    f"argument{'s' if len(missing) > 1 else ''}: "
                    + ", ".join(repr(name) for name in missing)) from None
        return method(*args, **kwargs)

    required.__signature__ = narrowed
    return required
