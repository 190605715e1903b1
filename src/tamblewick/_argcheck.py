"""Exact-type checks of arguments, worded as the interpreter words its own."""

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


def check_params(constraints: dict, arguments: dict) -> dict:
    """Check bound `arguments` against a table of parameter constraints and return them.

    `constraints` maps a parameter name to its accepted kinds: exact types (a subclass
    is refused, as `check_arg_type` does), None, or `REAL`. Reals are converted first,
    as a C double parameter is converted when the call binds, and handed back as floats
    in `arguments`; the exact types are checked after them. Both passes go in the
    signature's order, so the first refused parameter is the one reported; parameters
    missing from the table pass unchecked."""
    for name, value in arguments.items():
        kinds = constraints.get(name, ())
        if REAL in kinds and not (value is None and None in kinds):
            arguments[name] = as_double(value)
    for name, value in arguments.items():
        kinds = constraints.get(name, ())
        if REAL in kinds or not kinds or (value is None and None in kinds):
            continue
        if not any(type(value) is kind for kind in kinds if kind is not None):
            expected = next(kind for kind in kinds if kind is not None)
            raise TypeError(TYPE_MESSAGE % (name, expected.__name__, type_name(value)))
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
