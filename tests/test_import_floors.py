"""The package's floors: a module imports only from its own floor or below, and no
modules import one another in a loop.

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
from typing import Dict, List, Set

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


def _is_type_checking(node: ast.AST) -> bool:
    test = getattr(node, "test", None)
    return isinstance(node, ast.If) and (
        (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
        or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"))


def _import_statements(tree: ast.AST, at_run_time: bool):
    """The import statements of a module, in function bodies and branches too; at run
    time, not those under `if TYPE_CHECKING:`, which only type checkers read."""
    todo = [tree]
    while todo:
        node = todo.pop()
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        elif at_run_time and _is_type_checking(node):
            todo.extend(node.orelse)
        else:
            todo.extend(ast.iter_child_nodes(node))


def _imported_modules(tree: ast.AST, module: str, is_package: bool, known: set,
                      at_run_time: bool = False):
    """Yield (line, imported module) for every import of the package in one module. At
    run time, `from pkg import submodule` also yields the package, whose `__init__` runs
    first."""
    package = module.split(".") if is_package else module.split(".")[:-1]
    for node in _import_statements(tree, at_run_time):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "tamblewick":
                    yield node.lineno, alias.name
        else:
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
                if candidate not in known:
                    yield node.lineno, source
                    continue
                yield node.lineno, candidate
                if at_run_time:
                    yield node.lineno, source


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


def test_the_services_name_what_the_lower_floors_define():
    # The services' modules keep naming what the data and coreset layers share with them.
    from tamblewick import _preprocessing_records, utils
    from tamblewick.services import common, helpers

    for lower, upper, names in (
            (_preprocessing_records, common,
             ("CategoricalEncoding", "CATEGORICAL_INFREQUENT", "PreprocessingParams")),
            (utils, helpers, ("is_xgb_installed", "is_lgb_installed", "is_catboost_installed",
                              "callable_reference"))):
        for name in names:
            assert getattr(upper, name) is getattr(lower, name), name
            assert name in upper.__all__, name


def _import_graph(root: pathlib.Path) -> Dict[str, Set[str]]:
    """Module -> the package's modules it imports when it runs."""
    modules = list(_module_names(root))
    known = {name for _, name, _ in modules}
    graph = {}
    for path, module, is_package in modules:
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        graph[module] = {target for _, target in _imported_modules(
            tree, module, is_package, known, at_run_time=True)
            if target in known and target != module}
    return graph


def _strongly_connected(graph: Dict[str, Set[str]]) -> List[List[str]]:
    """The groups of modules that reach one another (Tarjan's algorithm, without
    recursion), each sorted; single modules are left out."""
    order: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    on_stack: Set[str] = set()
    groups = []
    for start in sorted(graph):
        if start in order:
            continue
        work = [(start, iter(sorted(graph[start])))]
        order[start] = low[start] = len(order)
        stack.append(start)
        on_stack.add(start)
        while work:
            module, targets = work[-1]
            target = next(targets, None)
            if target is not None:
                if target not in order:
                    order[target] = low[target] = len(order)
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(sorted(graph[target]))))
                elif target in on_stack:
                    low[module] = min(low[module], order[target])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[module])
            if low[module] == order[module]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == module:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return sorted(groups)


def _one_loop(graph: Dict[str, Set[str]], group: List[str]) -> List[str]:
    # The shortest way from the group's first module back to itself, within the group.
    first, members = group[0], set(group)
    came_from = {first: None}
    queue = [first]
    for module in queue:
        for target in sorted(graph[module] & members):
            if target == first:
                loop = [module]
                while came_from[loop[-1]] is not None:
                    loop.append(came_from[loop[-1]])
                return [first] + loop[::-1][1:] + [first]
            if target not in came_from:
                came_from[target] = module
                queue.append(target)
    raise AssertionError(f"{group} holds no loop")


def import_cycles(root: pathlib.Path) -> List[str]:
    """One line per group of modules that import one another, in function bodies too:
    the group's modules and one loop through them."""
    graph = _import_graph(root)
    return [f"{len(group)} modules: {', '.join(group)}; for one: "
            + " -> ".join(_one_loop(graph, group))
            for group in _strongly_connected(graph)]


def test_no_modules_import_one_another():
    cycles = import_cycles(PACKAGE_ROOT)
    assert not cycles, "Modules that import one another:\n" + "\n".join(cycles)


def test_an_import_cycle_is_caught_and_named(tmp_path):
    scratch = tmp_path / "tamblewick"
    shutil.copytree(PACKAGE_ROOT, scratch, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    before = import_cycles(scratch)
    # A deferred import closes a loop of three; one a type checker alone reads does not.
    for name, text in (("_bridge", "from tamblewick import _argcheck"),
                       ("_argcheck", "from tamblewick import utils"),
                       ("utils", "import tamblewick._bridge")):
        path = scratch / f"{name}.py"
        path.write_text(path.read_text(encoding="utf-8")
                        + f"\n\ndef _late():\n    {text}\n", encoding="utf-8")
    bridge = scratch / "_bridge.py"
    bridge.write_text(bridge.read_text(encoding="utf-8")
                      + "\n\nif TYPE_CHECKING:\n    from tamblewick import common\n",
                      encoding="utf-8")
    found = [line for line in import_cycles(scratch) if line not in before]
    assert found == ["3 modules: tamblewick._argcheck, tamblewick._bridge, tamblewick.utils;"
                     " for one: tamblewick._argcheck -> tamblewick.utils -> tamblewick._bridge"
                     " -> tamblewick._argcheck"]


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

