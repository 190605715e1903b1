"""Prints the Python requirements of the project, one per line, read from pyproject.toml.

    python tools/requirements.py [EXTRA ...]
    python tools/requirements.py --for MODE

prints the build requirements, the runtime dependencies and those of the extras named,
or of the extras that a mode of tools/setup.sh installs ("install": what the user guide's
examples need; "test": the test and bench extras as well).
"""

import pathlib
import sys

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

# The extras of each mode of tools/setup.sh. The test mode takes the guide's too, so the
# test suite, which runs the guide's examples, has at least what a reader installs.
SETUP_EXTRAS = {"install": ["guide"], "test": ["guide", "test", "bench"]}

root = pathlib.Path(__file__).resolve().parent.parent
project = tomllib.loads((root / "pyproject.toml").read_text())
wanted = list(project["build-system"]["requires"]) + list(project["project"]["dependencies"])
extras = project["project"].get("optional-dependencies", {})
named = sys.argv[1:]
if named[:1] == ["--for"]:
    if len(named) != 2 or named[1] not in SETUP_EXTRAS:
        sys.exit(f"--for takes one mode of tools/setup.sh: {', '.join(SETUP_EXTRAS)}")
    named = SETUP_EXTRAS[named[1]]
for extra in named:
    if extra not in extras:
        sys.exit(f"unknown extra {extra!r}; known: {', '.join(sorted(extras))}")
    wanted += extras[extra]
print("\n".join(dict.fromkeys(wanted)))
