"""Prints the Python requirements of the project, one per line, read from pyproject.toml.

    python tools/requirements.py [EXTRA ...]

prints the build requirements, the runtime dependencies and those of the extras named.
"""

import pathlib
import sys

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

root = pathlib.Path(__file__).resolve().parent.parent
project = tomllib.loads((root / "pyproject.toml").read_text())
wanted = list(project["build-system"]["requires"]) + list(project["project"]["dependencies"])
extras = project["project"].get("optional-dependencies", {})
for extra in sys.argv[1:]:
    if extra not in extras:
        sys.exit(f"unknown extra {extra!r}; known: {', '.join(sorted(extras))}")
    wanted += extras[extra]
print("\n".join(dict.fromkeys(wanted)))
