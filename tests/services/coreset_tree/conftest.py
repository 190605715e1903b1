import importlib.util
import pathlib
import sys

import pytest

_NAME = "tree_lg_service"


@pytest.fixture
def lg_service():
    """The shared module of a logistic-regression tree service with every mixin (loaded
    by path: the tests are imported without their folder on the module path)."""
    module = sys.modules.get(_NAME)
    if module is None:
        spec = importlib.util.spec_from_file_location(
            _NAME, pathlib.Path(__file__).with_name(f"{_NAME}.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[_NAME] = module
        spec.loader.exec_module(module)
    return module
