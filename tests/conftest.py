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
