"""The package's floors: a module imports only from its own floor or below.

The imports are read from the source with `ast`, not by importing the modules, so that an
upward import is caught even where it sits in a function body or a branch never taken.
The floors are written down in docs/floors.md.
"""

from __future__ import annotations

import ast
import os
import pathlib
import shutil
import subprocess
import sys
from typing import List

PACKAGE_ROOT = pathlib.Path(__file__).resolve().parents[1] / "src" / "tamblewick"

# Dotted prefix -> floor; the longest prefix that matches a module gives its floor. A new
# module lands on the floor of its folder, and a new top-level module on floor 1.
FLOORS = {
    # 1: the engine bridge, checks, array kernels, thread pool and plain records.
    "tamblewick": 1,
    "tamblewick._engine": 1,
    "tamblewick._bridge": 1,
    "tamblewick._argcheck": 1,
    "tamblewick.common": 1,
    "tamblewick.utils": 1,
    "tamblewick.configuration": 1,
    "tamblewick.core.arraykit": 1,
    "tamblewick.core.types": 1,
    "tamblewick.services.common": 1,
    "tamblewick.services.helpers": 1,
    # 2: the coreset classes and what they are made of.
    "tamblewick.core": 2,
    # 3: data managers, storages and preprocessing.
    "tamblewick.data": 3,
    # 4: the chunk layer and the coreset tree.
    "tamblewick.core.tree": 4,
    # 5: the services and the command-line entry points.
    "tamblewick.services": 5,
    "tamblewick.cli": 5,
    "tamblewick.scripts": 5,
}


def floor_of(module: str) -> int:
    parts = module.split(".")
    for end in range(len(parts), 0, -1):
        floor = FLOORS.get(".".join(parts[:end]))
        if floor is not None:
            return floor
    raise AssertionError(f"{module} is outside the package")


def _module_names(root: pathlib.Path):
    for path in sorted(root.rglob("*.py")):
        parts = ("tamblewick",) + path.relative_to(root).with_suffix("").parts
        is_package = parts[-1] == "__init__"
        if is_package:
            parts = parts[:-1]
        yield path, ".".join(parts), is_package


def _imported_modules(tree: ast.AST, module: str, is_package: bool, known: set):
    """Yield (line, imported module) for every import of the package in one module."""
    package = module.split(".") if is_package else module.split(".")[:-1]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "tamblewick":
                    yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[: len(package) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            if source.split(".")[0] != "tamblewick":
                continue
            for alias in node.names:
                # `from pkg import submodule` imports the submodule itself.
                candidate = f"{source}.{alias.name}"
                yield node.lineno, candidate if candidate in known else source


def upward_imports(root: pathlib.Path) -> List[str]:
    """One line per import that goes up a floor, naming the module and the import."""
    modules = list(_module_names(root))
    known = {name for _, name, _ in modules} | {"tamblewick._engine"}
    found = []
    for path, module, is_package in modules:
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        own = floor_of(module)
        for line, target in sorted(set(_imported_modules(tree, module, is_package, known))):
            if floor_of(target) > own:
                found.append(
                    f"{module} (floor {own}) imports {target} (floor {floor_of(target)})"
                    f" at {path.name}:{line}"
                )
    return found


def test_no_module_imports_from_a_higher_floor():
    assert upward_imports(PACKAGE_ROOT) == []


def test_an_upward_import_is_caught_and_named(tmp_path):
    scratch = tmp_path / "tamblewick"
    shutil.copytree(PACKAGE_ROOT, scratch, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    argcheck = scratch / "_argcheck.py"
    argcheck.write_text(
        argcheck.read_text(encoding="utf-8")
        + "\n\ndef _late():\n    from .core.tree import chunk_feed\n"
        + "    from tamblewick.data import manager\n",
        encoding="utf-8",
    )
    found = upward_imports(scratch)
    assert len(found) == 2
    assert found[0].startswith("tamblewick._argcheck (floor 1) imports tamblewick.core.tree")
    assert "tamblewick.core.tree.chunk_feed (floor 4)" in found[0]
    assert "tamblewick.data.manager (floor 3)" in found[1]



def test_every_module_says_what_it_is_for():
    # Empty files (package markers, modules that only have to exist) are left alone.
    missing = [
        module for path, module, _ in _module_names(PACKAGE_ROOT)
        if path.read_text(encoding="utf-8").strip()
        and ast.get_docstring(ast.parse(path.read_text(encoding="utf-8"))) is None
    ]
    assert missing == []


def _run_fresh(code: str) -> None:
    # A fresh interpreter: what this session imported already would hide a load.
    subprocess.run([sys.executable, "-c", code], check=True,
                   env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT.parent)})


def test_the_tree_loads_no_coreset_class_module():
    _run_fresh(
        "import sys, tamblewick.core.tree.tree;"
        "loaded = sorted(m for m in sys.modules if m.endswith('_sampler'));"
        "assert loaded == [], loaded;"
        # The lazy names still resolve on first use.
        "from tamblewick.core import CoresetDTC;"
        "from tamblewick.core.coreset import CoresetLG;"
        "assert 'tamblewick.core.coreset.logit_sampler' in sys.modules"
    )


def test_the_regression_tree_coreset_loads_first_or_through_the_package():
    # No load order holds the coreset package together: any class module may come first.
    _run_fresh(
        "import tamblewick.core.coreset.regtree_sampler as m;"
        "from tamblewick.core.coreset import *;"
        "assert CoresetDTR is m.CoresetDTR and m.CoresetDTC is CoresetDTC"
    )


def test_every_tree_module_loads_first():
    # The tree's modules call one another; whichever a caller imports first must load.
    names = sorted(path.stem for path in (PACKAGE_ROOT / "core" / "tree").glob("*.py"))
    _run_fresh(
        "import importlib, sys\n"
        f"for name in {names!r}:\n"
        "    for loaded in [m for m in sys.modules if m.startswith('tamblewick.core.tree')]:\n"
        "        del sys.modules[loaded]\n"
        "    importlib.import_module('tamblewick.core.tree.' + name)\n"
    )

