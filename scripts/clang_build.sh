#!/usr/bin/env bash
# Builds the four modules once more with clang and warnings as errors, so that
# a warning only clang gives (the compiler of macOS) fails here as well, then
# checks the libraries' exports with tests/test_build.py.
#
# A plain CMake build against .venv's CPython 3.10 (scripts/setup.sh makes it),
# in build/clang; the libraries are laid out with the host layer in
# build/clang/tree, which the checks import from.  Debian's clang is installed
# with apt when the machine has none.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if ! command -v clang++ >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "clang_build: clang++ is missing; install it (apt-get install clang) or run as root" >&2
    exit 1
  fi
  echo "clang_build: installing clang"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q clang >/dev/null
fi
clang++ --version | head -n 1

# The pinned CMake, Ninja, numpy and pytest.
bash scripts/setup.sh
venv="$root/.venv"
build="$root/build/clang"
tree="$build/tree"

CC=clang CXX=clang++ "$venv/bin/cmake" -S . -B "$build" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DPython_EXECUTABLE="$venv/bin/python" \
  -DMORVEL_WERROR=ON >/dev/null
"$venv/bin/cmake" --build "$build"

# The host layer, then the libraries in their package folders.
rm -rf "$tree"
mkdir -p "$tree"
cp -R python/morvel "$tree/morvel"
find "$tree" -name __pycache__ -prune -exec rm -rf {} +
"$venv/bin/cmake" --install "$build" --prefix "$tree" >/dev/null

# The checks must see these libraries, not the ones installed in .venv.
PYTHONPATH="$tree" "$venv/bin/python" - "$tree" <<'EOF'
import importlib
import sys
from pathlib import Path

sys.path.insert(0, "tests")
from support import NATIVE_MODULES, installed_library

tree = Path(sys.argv[1]).resolve()
for module in NATIVE_MODULES:
    library = installed_library(module).resolve()
    if tree not in library.parents:
        sys.exit(f"clang_build: {module} comes from {library}, not from {tree}")
    importlib.import_module(module)
print("clang_build: the four modules import from", tree)
EOF
PYTHONPATH="$tree" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_build.py
