import importlib.util
import pathlib

import pytest

# The S3 emulator fixtures of the storage tests, for saves in cloud storage.
_spec = importlib.util.spec_from_file_location(
    "_storage_fixtures", pathlib.Path(__file__).parents[1] / "data" / "storage" / "conftest.py")
_storage_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_storage_fixtures)

moto_endpoint = _storage_fixtures.moto_endpoint
s3_env = _storage_fixtures.s3_env


@pytest.fixture
def run_in_new_interpreter(isolated_config):
    """Runs a script text in a new interpreter with the given arguments; returns the
    JSON its last output line holds."""
    import json
    import os
    import subprocess
    import sys

    def run(script: str, *args: str):
        path = isolated_config.tmp / "new_interpreter.py"
        path.write_text(script)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]))
        done = subprocess.run([sys.executable, str(path), *args], cwd=isolated_config.cwd,
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])
    return run


_MANAGER_CLASSES = {"hdf5": "DataManagerHDF5", "sqlite": "DataManagerSqlite"}


@pytest.fixture(params=sorted(_MANAGER_CLASSES))
def manager_kind(request):
    """The kind of data manager a service's run keeps its samples in."""
    return request.param


@pytest.fixture
def new_manager(manager_kind):
    """Makes a new data manager of the run's kind, one for each service."""
    import tamblewick.data

    cls = getattr(tamblewick.data, _MANAGER_CLASSES[manager_kind])
    return lambda: cls()
