"""User warnings and the in-process telemetry record."""

import inspect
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


def test_colored_wraps_known_colours_only(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    assert utils.colored("x", "yellow") == "\033[33mx\033[0m"
    assert utils.colored("x", "no such colour") == "x"
    monkeypatch.setenv("NO_COLOR", "1")
    assert utils.colored("x", "yellow") == "x"
