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
exec "$venv/bin/python" -m pytest -q "$@"
