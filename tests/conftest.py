import os
from types import SimpleNamespace

import pytest


@pytest.fixture
def isolated_config(tmp_path, monkeypatch):
    """A configuration that sees no TAMBLEWICK_ variables and fresh home and current
    directories, so that neither the developer's files nor other tests leak in."""
    from tamblewick.configuration import TamblewickConfiguration

    for key in list(os.environ):
        if key.startswith("TAMBLEWICK_"):
            monkeypatch.delenv(key)
    home = tmp_path / "home"
    cwd = tmp_path / "cwd"
    home.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    TamblewickConfiguration.clear_instance()
    yield SimpleNamespace(home=home, cwd=cwd, tmp=tmp_path)
    TamblewickConfiguration.clear_instance()


@pytest.fixture
def tty_stdout(capsys, monkeypatch):
    """Captured standard output that says it is a terminal, with NO_COLOR unset, so that
    progress lines keep their colour codes as a console shows them."""
    monkeypatch.delenv("NO_COLOR", raising=False)
    # capsys puts its stream in sys.stdout per test phase, after fixtures are set up,
    # so the stream's class is patched rather than whatever sys.stdout holds now.
    from _pytest.capture import CaptureIO

    monkeypatch.setattr(CaptureIO, "isatty", lambda self: True)
    return capsys


@pytest.fixture
def feed_jobs(monkeypatch):
    """The worker counts that build runs hand their chunk layers, one per run, as a list
    that the test reads (the share's count, or the int passed)."""
    from tamblewick.core.tree import chunk_feed

    seen = []
    process = chunk_feed.ChunkLayer.process

    def spied_process(self, *args, n_jobs=None, **kwargs):
        seen.append(getattr(n_jobs, "n_jobs", n_jobs))
        return process(self, *args, n_jobs=n_jobs, **kwargs)

    monkeypatch.setattr(chunk_feed.ChunkLayer, "process", spied_process)
    return seen
