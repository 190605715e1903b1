"""User warnings and the in-process telemetry record."""

import inspect
import sys
import threading

import pytest

from tamblewick import utils


class Service:
    @utils.telemetry
    def get_coreset(self, level: int = 0, *, inverse: bool = False) -> str:
        """Docs."""
        utils.add_telemetry_attribute("inner", level)
        return self.helper(level)

    @utils.telemetry
    def helper(self, level):
        utils.add_telemetry_attribute("level", level)
        if level < 0:
            raise KeyError(level)
        return "ok"


def test_telemetry_is_transparent_and_records_nested_spans_without_arguments():
    fn = Service.get_coreset
    assert fn.__name__ == "get_coreset" and fn.__doc__ == "Docs."
    assert fn.__defaults__ == (0,) and fn.__kwdefaults__ == {"inverse": False}
    assert list(inspect.signature(fn).parameters) == ["self", "level", "inverse"]
    assert Service().get_coreset(3) == "ok"
    span = utils._last_span()
    assert span["name"].endswith("Service.get_coreset")
    assert span["attributes"] == {"inner": 3, "level": 3}  # attributes go to the outermost
    assert [c["name"] for c in span["children"]] == [Service.helper.__qualname__]
    with pytest.raises(KeyError):
        Service().get_coreset(-1)
    assert utils._last_span()["error"] == "KeyError"


def test_attribute_outside_a_span_and_on_other_threads_is_harmless():
    utils.add_telemetry_attribute("nothing open", 1)
    results = []
    t = threading.Thread(target=lambda: results.append(Service().helper(2)))
    t.start()
    t.join()
    assert results == ["ok"]


def test_user_warning_warns_and_returns():
    with pytest.warns(UserWarning, match="careful"):
        assert utils.user_warning("careful") is None


class _Stream:
    def __init__(self, tty):
        self._tty = tty

    def isatty(self):
        return self._tty


class _ClosedStream:
    def isatty(self):
        raise ValueError("I/O operation on closed file")


@pytest.mark.parametrize("stream, no_color, coloured", [
    (_Stream(True), None, True),
    (_Stream(True), "1", False),
    (_Stream(True), "", True),       # an empty NO_COLOR counts as unset
    (_Stream(False), None, False),
    (_Stream(False), "1", False),
    (object(), None, False),         # no isatty at all
    (_ClosedStream(), None, False),
])
def test_colour_only_on_a_terminal_without_no_color(monkeypatch, stream, no_color, coloured):
    if no_color is None:
        monkeypatch.delenv("NO_COLOR", raising=False)
    else:
        monkeypatch.setenv("NO_COLOR", no_color)
    assert utils.colour_enabled(stream) is coloured
    expected = "\033[33mx\033[0m" if coloured else "x"
    assert utils.colored("x", "yellow", stream) == expected
    assert utils.colored("x", "no such colour", stream) == "x"


def test_colour_follows_standard_output(tty_stdout, monkeypatch):
    assert utils.colored("x", "yellow") == "\033[33mx\033[0m"
    monkeypatch.setattr(sys, "stdout", _Stream(False))
    assert utils.colored("x", "yellow") == "x"


