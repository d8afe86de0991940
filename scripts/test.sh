#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite.  MORVEL_PYTHON picks the
# CPython version and MORVEL_DEPS the dependency set, as for scripts/setup.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/python_version.sh"
check_version_name "${MORVEL_PYTHON:-3.10}"
run_where_python_is "${MORVEL_PYTHON:-3.10}" "${BASH_SOURCE[0]}" "$@"
"$root/scripts/setup.sh"
venv=$(venv_for "${MORVEL_PYTHON:-3.10}")
cd "$root"
"$venv/bin/python" -c 'import sys, importlib.metadata as m
print("test: CPython %d.%d.%d," % sys.version_info[:3],
      ", ".join(f"{p} {m.version(p)}" for p in ("click", "simplejson", "numpy")))'
exec "$venv/bin/python" -m pytest -q "$@"
