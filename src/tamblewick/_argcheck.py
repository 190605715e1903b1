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
