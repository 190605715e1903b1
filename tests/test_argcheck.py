from collections import OrderedDict

import numpy as np
import pytest

from tamblewick._argcheck import as_double, checked_keywords, checked_result


class Service:
    @checked_keywords
    def __init__(self, *, optimized_for: str, n_instances: int = None,
                 params: dict = None, ratio: float = None, other=None, count: int = 3):
        self.ran = True


@pytest.mark.parametrize("kwargs, message", [
    ({}, "__init__() needs keyword-only argument optimized_for"),
    ({"optimized_for": "training", "n_instances": True},
     "Argument 'n_instances' has incorrect type (expected int, got bool)"),
    ({"optimized_for": "training", "n_instances": np.int64(5)},
     "Argument 'n_instances' has incorrect type (expected int, got numpy.int64)"),
    ({"optimized_for": "training", "params": OrderedDict()},
     "Argument 'params' has incorrect type (expected dict, got collections.OrderedDict)"),
    ({"optimized_for": "training", "ratio": 1},
     "Argument 'ratio' has incorrect type (expected float, got int)"),
    # declaration order decides which bad argument is named
    ({"optimized_for": "training", "ratio": 1, "n_instances": "x"},
     "Argument 'n_instances' has incorrect type (expected int, got str)"),
    # None passes only where None is the default
    ({"optimized_for": "training", "count": None},
     "Argument 'count' has incorrect type (expected int, got NoneType)"),
])
def test_refused_before_the_body(kwargs, message):
    svc = Service.__new__(Service)
    with pytest.raises(TypeError) as err:
        svc.__init__(**kwargs)
    assert str(err.value) == message
    assert not hasattr(svc, "ran")


def test_interpreter_reports_other_mismatches():
    with pytest.raises(TypeError, match="unexpected keyword argument 'foo'"):
        Service(optimized_for="training", foo=1)
    with pytest.raises(TypeError, match="positional argument"):
        Service(1, optimized_for="training")


def test_accepted_values():
    assert Service(optimized_for="training", n_instances=None, ratio=1.0, other=object()).ran


@pytest.mark.parametrize("value, expected", [
    (0.5, 0.5), (3, 3.0), (np.float32(0.25), 0.25), (np.int64(2), 2.0), (True, 1.0)])
def test_as_double_takes_numbers(value, expected):
    result = as_double(value)
    assert type(result) is float and result == expected


@pytest.mark.parametrize("value, name", [("0.5", "str"), (None, "NoneType"), (b"1", "bytes")])
def test_as_double_refuses_text(value, name):
    with pytest.raises(TypeError, match=f"^must be real number, not {name}$"):
        as_double(value)



# Results are named by the bare type name, unlike arguments: an ndarray is "ndarray".
@pytest.mark.parametrize("value, expected, allow_none, refused", [
    ({"a": 1}, dict, True, None),
    (None, dict, True, None),
    (None, int, False, "Expected int, got NoneType"),
    (OrderedDict(), dict, True, "Expected dict, got OrderedDict"),
    (True, int, True, "Expected int, got bool"),
    (np.int64(1), int, False, "Expected int, got int64"),
    (np.zeros(2), tuple, True, "Expected tuple, got ndarray"),
])
def test_checked_result(value, expected, allow_none, refused):
    if refused is None:
        assert checked_result(value, expected, allow_none=allow_none) is value
    else:
        with pytest.raises(TypeError) as caught:
            checked_result(value, expected, allow_none=allow_none)
        assert str(caught.value) == refused

# --- declared tables of parameter constraints ------------------------------------------

from tamblewick._argcheck import REAL, declared, with_required  # noqa: E402


class Declared:
    @declared({"n_jobs": (int, None), "level": (int,), "ratio": (REAL,),
               "params": (dict, None)})
    def run(self, X, y=None, level=0, ratio=0.5, *, n_jobs=None, params=None, **extra):
        """Runs."""
        return dict(X=X, y=y, level=level, ratio=ratio, n_jobs=n_jobs, params=params,
                    **extra)

    required = with_required(run, "y")


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.run(1, n_jobs="two"), TypeError,
     "Argument 'n_jobs' has incorrect type (expected int, got str)"),
    (lambda s: s.run(1, level=None), TypeError, "expected int, got NoneType"),
    (lambda s: s.run(1, level=True, ratio="0.1"), TypeError, "must be real number, not str"),
    (lambda s: s.run(1, params=OrderedDict()), TypeError,
     "expected dict, got collections.OrderedDict"),
    (lambda s: s.run(), TypeError, "missing 1 required positional argument: 'X'"),
    (lambda s: s.run(1, 2, 3, 4, 5), TypeError, "positional arguments but 6 were given"),
    (lambda s: s.required(1), TypeError, "run() missing 1 required positional argument: 'y'"),
    (lambda s: s.required(1, 2, 3, 4, 5), TypeError, "positional arguments but 6 were given"),
])
def test_declared_refusals(call, error, message):
    with pytest.raises(error) as caught:
        call(Declared())
    assert message in str(caught.value)


def test_declared_conversions_and_introspection():
    import inspect

    got = Declared().run(1, ratio=np.float32(2), n_jobs=None, other=3)
    assert type(got["ratio"]) is float and got["other"] == 3
    assert Declared().required(1, y=2)["y"] == 2
    assert Declared.run.parameter_constraints["level"] == (int,)
    assert Declared.required.__doc__ == "Runs."
    assert inspect.signature(Declared.required).parameters["y"].default is \
        inspect.Parameter.empty
    with pytest.raises(TypeError, match="has no parameter"):
        declared({"missing": (int,)})(lambda self: None)


# --- rules: a range or options beside the kinds ----------------------------------------

from tamblewick._argcheck import Range, Rule, check_params  # noqa: E402

COUNT = Rule(kinds=(int, None), range=Range(low=1), options=(-1,),
             message="`{name}` must be positive or -1; got {value}")
SHARE = Rule(kinds=(REAL,), range=Range(0, 1, low_open=True),
             message="{name} must lie in (0, 1], got {value}")
PER_GOAL = Rule(range=Range(low=-1, whole=True), numbers_only=False, per_key=True,
                message="`{name}`{where} is out of range; got {value}")
PER_CLASS = Rule(kinds=(dict, None), range=Range(low=0, whole=True), options=("all",),
                 per_key=True, message="class {key!r} has {value!r}")


@pytest.mark.parametrize("rule, value", [
    (COUNT, None), (COUNT, -1), (COUNT, 1), (COUNT, 10 ** 6),
    (COUNT.with_changes(kinds=()), np.int64(-1)),
    (SHARE, 1.0), (SHARE, 1e-9),
    # sizes that are not whole numbers are left to the layers' kind checks
    (PER_GOAL, -1), (PER_GOAL, 0), (PER_GOAL, "5"), (PER_GOAL, 2.5), (PER_GOAL, None),
    (PER_GOAL, {"training": 0, "cleaning": np.int64(100)}),
    (PER_CLASS, {}), (PER_CLASS, {0: 0, 1: "all", 2: np.int32(3)}),
])
def test_rule_takes(rule, value):
    rule.check("arg", value)


@pytest.mark.parametrize("rule, value, error, message", [
    (COUNT, 0, ValueError, "`arg` must be positive or -1; got 0"),
    (COUNT, -2, ValueError, "`arg` must be positive or -1; got -2"),
    # the kind comes first: a flag is no count, not even 1
    (COUNT, True, TypeError, "Argument 'arg' has incorrect type (expected int, got bool)"),
    (SHARE, 0.0, ValueError, "arg must lie in (0, 1], got 0.0"),
    (SHARE, float("nan"), ValueError, "arg must lie in (0, 1], got nan"),
    (SHARE, "0.5", TypeError, "must be real number, not str"),
    (PER_GOAL, -7, ValueError, "`arg` is out of range; got -7"),
    (PER_GOAL, {"training": 10, "cleaning": -3}, ValueError,
     "`arg` for 'cleaning' is out of range; got -3"),
    (PER_CLASS, {"a": -1}, ValueError, "class 'a' has -1"),
    (PER_CLASS, {"a": 2.0}, ValueError, "class 'a' has 2.0"),
    (PER_CLASS, {"a": True}, ValueError, "class 'a' has True"),
    (PER_CLASS, {"a": "every"}, ValueError, "class 'a' has 'every'"),
])
def test_rule_refuses(rule, value, error, message):
    with pytest.raises(error) as caught:
        rule.check("arg", value)
    assert str(caught.value) == message


def test_a_table_checks_every_kind_before_any_range():
    table = {"n": COUNT, "share": SHARE, "level": (int,)}
    with pytest.raises(TypeError, match="'level'"):
        check_params(table, {"n": 0, "share": 0.5, "level": None})
    with pytest.raises(ValueError, match="^`n` must be positive"):
        check_params(table, {"n": 0, "share": 0.0, "level": 1})
    checked = check_params(table, {"n": 3, "share": np.float32(0.5), "level": 1})
    assert type(checked["share"]) is float


def test_a_changed_rule_keeps_the_rest():
    any_kind = COUNT.with_changes(kinds=())
    assert (any_kind.range, any_kind.message) == (COUNT.range, COUNT.message)
    any_kind.check_kind("arg", "text")
    with pytest.raises(ValueError, match="got 0.5"):
        any_kind.check("arg", 0.5)
