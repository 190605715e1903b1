"""The user guide's examples, run as a reader runs them: the python blocks of each page
in order, in a new interpreter, from a folder holding a copy of the bundled data. A page
that writes to S3 gets the emulator, with the buckets its paths name."""

import ast
import os
import re
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = Path(__file__).parents[2]
GUIDE = ROOT / "docs" / "guide"
PAGES = sorted(GUIDE.glob("*.md"))

_PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)
_S3_BUCKET = re.compile(r"s3://([a-z0-9][a-z0-9.-]*)/")
# Generous for a loaded machine; a page runs in seconds on a quiet one.
_PAGE_TIMEOUT_S = 300


def test_the_index_links_every_page_of_the_guide():
    index = (ROOT / "docs" / "README.md").read_text()
    linked = set(re.findall(r"\]\((guide/[^)#]+\.md)\)", index))
    assert PAGES
    assert linked == {f"guide/{page.name}" for page in PAGES}
    assert "docs/README.md" in (ROOT / "README.md").read_text()


def _imported_modules(page: Path) -> set:
    modules = set()
    for block in _PYTHON_BLOCK.findall(page.read_text()):
        for node in ast.walk(ast.parse(block)):
            if isinstance(node, ast.Import):
                modules.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and not node.level:
                modules.add(node.module.split(".")[0])
    return modules


@pytest.mark.skipif(sys.version_info < (3, 10), reason="needs the module-to-distribution map")
def test_the_readme_setup_installs_what_the_guide_imports():
    """The pages run here in the test environment; a reader runs them after the README's
    first command, whose setup installs fewer packages: each library a page imports must
    be one of those."""
    listed = subprocess.run([sys.executable, str(ROOT / "tools" / "requirements.py"),
                             "--for", "install"], capture_output=True, text=True, check=True)
    installed = {canonicalize_name(Requirement(line).name)
                 for line in listed.stdout.split()}
    setup = (ROOT / "tools" / "setup.sh").read_text()
    assert 'requirements.py --for "$mode"' in setup and 'mode="${1:-install}"' in setup
    providers = metadata.packages_distributions()
    missing = {}
    for page in PAGES:
        for module in _imported_modules(page) - set(sys.stdlib_module_names) - {"tamblewick"}:
            names = {canonicalize_name(name) for name in providers.get(module, [module])}
            if not names & installed:
                missing.setdefault(page.name, []).append(module)
    assert missing == {}
    # The S3 example needs the S3 client.
    assert "boto3" in installed


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.stem)
def test_the_examples_of_the_page_run(page, isolated_config, request):
    text = page.read_text()
    blocks = _PYTHON_BLOCK.findall(text)
    assert blocks, f"{page.name} shows no python example"
    buckets = sorted(set(_S3_BUCKET.findall(text)))
    if buckets:
        client = request.getfixturevalue("s3_env")
        for bucket in buckets:
            client.create_bucket(Bucket=bucket)
    work = isolated_config.cwd
    shutil.copytree(ROOT / "examples" / "data", work / "examples" / "data")
    script = work / f"{page.stem}.py"
    script.write_text("\n\n".join(blocks))
    paths = [str(ROOT / "src")] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                                   if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    done = subprocess.run([sys.executable, str(script)], cwd=work, env=env,
                          capture_output=True, text=True, timeout=_PAGE_TIMEOUT_S)
    assert done.returncode == 0, f"{page.name}:\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}"
    # A reader runs the page from the repository root: what it writes must land where
    # git ignores it.
    written = sorted(entry.name + ("/" if entry.is_dir() else "") for entry in work.iterdir()
                     if entry.name not in {"examples", script.name})
    if written and shutil.which("git"):
        ignored = subprocess.run(["git", "-C", str(ROOT), "check-ignore", "--no-index",
                                  *written], capture_output=True, text=True).stdout.split()
        assert sorted(ignored) == written, f"{page.name} writes outside ignored folders"


def test_the_guide_gives_every_lightgbm_model_it_makes_a_thread_count():
    """A model the reader makes keeps its own thread count, and LightGBM's default takes
    every core: on a busy machine a fit on a few hundred rows then waits for all of
    them."""
    calls = []
    for page in PAGES:
        for block in _PYTHON_BLOCK.findall(page.read_text()):
            calls += [node for node in ast.walk(ast.parse(block))
                      if isinstance(node, ast.Call) and getattr(node.func, "id", "")
                      in ("LGBMClassifier", "LGBMRegressor")]
    assert calls
    assert all("n_jobs" in {keyword.arg for keyword in call.keywords} for call in calls)
