#!/usr/bin/env bash
# Sets up a virtual environment with pinned dependencies from requirements.txt
# and builds and installs this package into it.  Safe to run again: the
# package is built again only when its sources, build files, the pins or the
# interpreter changed since the last install into that environment.
#
# MORVEL_PYTHON picks the CPython version: 3.10 (the default, in .venv), 3.11
# to 3.15 and the free-threaded 3.13t (in .venv-<version>).  MORVEL_DEPS=oldest
# (3.10 only) installs the oldest supported click, simplejson and numpy
# instead (in .venv-3.10-oldest).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/python_version.sh"
version="${MORVEL_PYTHON:-3.10}"
check_version_name "$version"
if [ "${MORVEL_DEPS:-pinned}" = oldest ] && [ "$version" != 3.10 ]; then
  echo "error: the oldest supported set is for CPython 3.10 (MORVEL_PYTHON=$version)" >&2
  exit 2
fi
run_where_python_is "$version" "${BASH_SOURCE[0]}" "$@"
venv=$(venv_for "$version")

if [ ! -x "$venv/bin/python" ] || ! is_version "$venv/bin/python" "$version"; then
  python=$(find_python "$version")
  echo "setup: creating $(basename "$venv") with $python"
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi

pins=$(environment_pins)
pip=("$venv/bin/python" -m pip --disable-pip-version-check --no-input)
# pip's own progress, less its line per pin already there, per pin for
# another platform, and per configured package folder that this machine lacks.
quiet_satisfied() {
  grep --line-buffered -v -E \
    "^(Requirement already satisfied|Ignoring |Looking in |WARNING: Location '.*' is ignored)" ||
    true
}
echo "setup: the pinned dependencies in $(basename "$venv")" \
     "(a minute or two the first time, seconds after)"
"${pip[@]}" install -r <(echo "$pins") 2>&1 | quiet_satisfied

# The oldest set runs the modules on numpy 1.x the way users of a wheel do:
# wheels are built against numpy 2's headers (the build requires numpy>=2.0),
# whose C API serves 1.x at run time too.  So that environment builds against
# the headers of the ordinary numpy pin, kept beside it, not of its own numpy.
build_numpy=$(MORVEL_DEPS=pinned environment_pins | grep '^numpy==' || true)
build_settings=()
if [ "${MORVEL_DEPS:-pinned}" = oldest ]; then
  headers=$venv/build-numpy
  if [ "$(cat "$headers/.pins" 2>/dev/null)" != "$build_numpy" ]; then
    rm -rf "$headers"
    "${pip[@]}" install -q --no-deps --target "$headers" -r <(echo "$build_numpy")
    echo "$build_numpy" >"$headers/.pins"
  fi
  build_settings=(--config-settings=cmake.define.Python_NumPy_INCLUDE_DIR="$headers/numpy/_core/include")
fi

# What the installed builds depend on: the modules' and the stand-in's.
# Files neither build reads (tests, benchmarks, scripts) are left out, so
# that editing them builds nothing.
stamp_file="$venv/.morvel-build-stamp"
stamp=$(
  cd "$root"
  "$venv/bin/python" -c 'import sys; print(sys.version)'
  echo "$pins"
  echo "${build_settings[@]}" "$build_numpy"
  find CMakeLists.txt pyproject.toml README.md LICENSE src python -type f \
    ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
)
stamp=$(sha256sum <<<"$stamp" | cut -d' ' -f1)
if [ "$(cat "$stamp_file" 2>/dev/null)" = "$stamp" ] && "$venv/bin/python" -c 'import morvel' 2>/dev/null; then
  exit 0
fi
# Cleared first: an interrupted build must not leave an old stamp behind.
rm -f "$stamp_file"
# The build uses the pinned build tools installed above.  Each environment
# keeps a build folder of its own, so CMake compiles only what changed and
# environments that build side by side do not meet.  pip tells the build's
# progress only when verbose; of that, the compiler's steps are shown, and
# the whole log when the build fails.
build_log=$venv/.morvel-build.log
echo "setup: building the four native modules into $(basename "$venv")" \
     "(two to three minutes the first time on two cores; after that only what changed)"
status=0
"${pip[@]}" install -v --no-build-isolation --no-deps --force-reinstall \
  --config-settings=build-dir="build/$(basename "$venv")" \
  --config-settings=cmake.define.MORVEL_WERROR=ON "${build_settings[@]}" "$root" 2>&1 |
  tee "$build_log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |^ *\*\*\* ' || true; } ||
  status=$?
if [ "$status" -ne 0 ]; then
  tail -n 80 "$build_log" >&2
  echo "error: the build failed (exit status $status); its whole log is $build_log" >&2
  exit 1
fi
echo "setup: installing the stand-in host layer (python/) into $(basename "$venv")"
install_standin "$venv/bin/python"
echo "$stamp" >"$stamp_file"
