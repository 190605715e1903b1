#!/usr/bin/env bash
# Installs what the project needs on a Debian machine, as root.
#   tools/setup.sh        system packages, Python dependencies with what the user guide's
#                         examples import (the guide extra: XGBoost, LightGBM, boto3),
#                         and the package itself
#   tools/setup.sh test   system packages, Python dependencies with the guide, test and
#                         bench extras, the storage emulators of the tests (npm) and a
#                         development build of the engine into src/
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-install}"
case "$mode" in
    install|test) ;;
    *) echo "setup: unknown mode '$mode' (none, or test)" >&2; exit 2 ;;
esac
PYTHON="${PYTHON:-python3}"
step() { echo "setup: $*"; }

debs=(cmake ninja-build g++ libeigen3-dev ccache libgtest-dev)
[ "$mode" = test ] && debs+=(clang-format graphviz)  # for `make lint`; `dot` for the tree plot
step "checking the system packages"
missing=()
for pkg in "${debs[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    step "installing system packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export PIP_ROOT_USER_ACTION=ignore
pip_install() { "$PYTHON" -m pip install --disable-pip-version-check -q "$@"; }
"$PYTHON" -c "import tomllib" 2>/dev/null || pip_install tomli
# The extras of each mode are listed once, in tools/requirements.py.
mapfile -t reqs < <("$PYTHON" tools/requirements.py --for "$mode")
step "installing ${#reqs[@]} Python dependencies with pip (minutes on a new machine)"
pip_install "${reqs[@]}"

if [ "$mode" = test ]; then
    # Azurite, the Azure Blob emulator of the tests, into tools/emulators (git-ignored).
    step "installing the storage emulators of the tests with npm"
    npm ci --prefix tools/emulators --no-audit --no-fund --loglevel=error
    step "building the engine into src/ (make build)"
    make build PYTHON="$PYTHON"
else
    step "building and installing the package with pip"
    pip_install --no-build-isolation .
fi
step "done"
