# Sourced by the other scripts: picks the CPython version and finds it.
#
# MORVEL_PYTHON names the version (3.10 to 3.15; default 3.10), or 3.13t for
# CPython 3.13 built without the global interpreter lock.
# `venv_for VERSION` prints the project's virtual environment for it: .venv
# for 3.10, .venv-<version> otherwise (.venv-<version>-oldest with the oldest
# supported set, below).  `find_python VERSION` prints the path
# of that interpreter: python<version> on PATH, else a pyenv installation.
# Where neither has 3.14 or 3.15, `run_where_python_is` runs the calling
# script again inside a Debian root that has them (scripts/sid_root.sh).
# Where neither has 3.13t, it is built once into a cached prefix
# (scripts/freethreaded_python.sh).
#
# MORVEL_DEPS=oldest installs the oldest supported releases of the runtime
# dependencies in place of their pins (the block of requirements.txt that
# names them).  The free-threaded interpreter takes the pins of its own
# block in place of the ones it names.

SUPPORTED_PYTHONS="3.10 3.11 3.12 3.13 3.14 3.15"
# Free-threaded builds: the scripts take them and CI runs the suite on them;
# the wheels leave them out (numpy stopped shipping wheels for 3.13t).
FREETHREADED_PYTHONS="3.13t"
source "$(dirname "${BASH_SOURCE[0]}")/sid_root.sh"
source "$(dirname "${BASH_SOURCE[0]}")/freethreaded_python.sh"

# 3.13t names a free-threaded build of 3.13.
is_freethreaded_name() { case "$1" in *t) return 0 ;; esac; return 1; }

check_version_name() {
  case " $SUPPORTED_PYTHONS $FREETHREADED_PYTHONS " in
    *" $1 "*) ;;
    *) echo "error: Python $1 is not supported; choose one of:" \
         "$SUPPORTED_PYTHONS $FREETHREADED_PYTHONS" >&2
       return 2 ;;
  esac
}

venv_for() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ "${MORVEL_DEPS:-pinned}" = oldest ]; then echo "$root/.venv-$1-oldest"
  elif [ "$1" = 3.10 ]; then echo "$root/.venv"
  else echo "$root/.venv-$1"; fi
}

# A free-threaded build runs the same version's name with a t; it is no
# stand-in for the ordinary one, nor the other way round.
is_version() {
  local number=${2%t} freethreaded=False
  is_freethreaded_name "$2" && freethreaded=True
  "$1" -c "import sys, sysconfig
sys.exit(sys.version_info[:2] != tuple(map(int, '$number'.split('.')))
         or bool(sysconfig.get_config_var('Py_GIL_DISABLED')) != $freethreaded)" 2>/dev/null
}

find_python() {
  local version=$1 candidates=() pyenv_root="${PYENV_ROOT:-}"
  command -v "python$version" >/dev/null 2>&1 && candidates+=("$(command -v "python$version")")
  if [ -z "$pyenv_root" ] && command -v pyenv >/dev/null 2>&1; then
    pyenv_root=$(pyenv root)
  fi
  for dir in "$pyenv_root" "$HOME/.pyenv" /root/.pyenv; do
    [ -n "$dir" ] || continue
    for p in "$dir"/versions/"$version".*/bin/python"$version"; do
      [ -x "$p" ] && candidates+=("$p")
    done
  done
  if is_freethreaded_name "$version"; then
    for dir in "$pyenv_root" "$HOME/.pyenv" /root/.pyenv; do
      [ -n "$dir" ] || continue
      for p in "$dir"/versions/"${version%t}".*t/bin/python"$version"; do
        [ -x "$p" ] && candidates+=("$p")
      done
    done
  fi
  for p in "${candidates[@]}"; do
    if is_version "$p" "$version"; then echo "$p"; return 0; fi
  done
  # None here: the one this project builds, once.
  if [ "$version" = "${FT_VERSION}t" ]; then
    ensure_ft_python >&2 && is_version "$(ft_python)" "$version" && { ft_python; return 0; }
  fi
  echo "error: no CPython $version found: looked for python$version on PATH and for" \
       "versions/$version.*/bin/python$version under \$PYENV_ROOT, \$(pyenv root) and ~/.pyenv" >&2
  return 1
}

# True when VERSION must run inside the Debian root: no such interpreter
# here, and the root has it.
needs_sid_root() {
  ! in_sid_root_now && sid_offers "$1" && ! find_python "$1" >/dev/null 2>&1
}

# run_where_python_is VERSION SCRIPT ARG...: returns at once when VERSION
# runs here; otherwise runs `bash SCRIPT ARG...` inside the Debian root, with
# the repository bound in, and exits with its status.
run_where_python_is() {
  local version=$1 root
  shift
  needs_sid_root "$version" || return 0
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local status=0
  in_sid_root "$root" -- bash "$@" || status=$?
  exit "$status"
}

# The pins a project environment installs: the first block of
# requirements.txt (the blocks after it hold the oldest supported set and the
# benchmark extras), or of the requirements file given.  With
# MORVEL_DEPS=oldest, the oldest set takes the place of the pins it names.
environment_pins() {
  local file=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/requirements.txt}
  case "${MORVEL_DEPS:-pinned}" in
    pinned | oldest) ;;
    *) echo "error: MORVEL_DEPS is pinned (the default) or oldest, not $MORVEL_DEPS" >&2
       return 2 ;;
  esac
  local freethreaded=0
  is_freethreaded_name "${MORVEL_PYTHON:-3.10}" && freethreaded=1
  awk -v deps="${MORVEL_DEPS:-pinned}" -v freethreaded=$freethreaded '
    /^# -- /                    { block = $0 }
    block == ""                 { pins[++n] = $0; next }
    block ~ /^# -- Oldest/ && /^[A-Za-z]/ && deps == "oldest" {
      name = tolower($0); sub(/[=<>!~; ].*/, "", name)
      pin = $0; sub(/ *;.*/, "", pin); instead[name] = pin }
    block ~ /^# -- Free-threaded/ && /^[A-Za-z]/ && freethreaded {
      name = tolower($0); sub(/[=<>!~; ].*/, "", name)
      pin = $0; sub(/ *;.*/, "", pin); instead[name] = pin }
    block ~ /^# -- Free-threaded/ && /^# Left out: / && freethreaded {
      names = $0; sub(/^# Left out: /, "", names); split(tolower(names), out, " ")
      for (j in out) leftout[out[j]] = 1 }
    END {
      for (i = 1; i <= n; i++) {
        name = tolower(pins[i]); sub(/[=<>!~; ].*/, "", name)
        if (pins[i] ~ /^[A-Za-z]/ && name in leftout) continue
        if (pins[i] ~ /^[A-Za-z]/ && name in instead) {
          if (!(name in done)) print instead[name]
          done[name] = 1
        } else print pins[i]
      }
    }' "$file"
}

# install_standin PYTHON: the stand-in host layer (python/, a distribution of
# its own) into PYTHON's environment, with the build tools already there.
# Installed after the modules, so that replacing a build from the days when
# one distribution held both cannot take the stand-in's files with it.
install_standin() {
  "$1" -m pip --disable-pip-version-check --no-input install -q --no-build-isolation \
    --no-deps --force-reinstall "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/python"
}

# standin_wheel PYTHON SOURCE OUT: the stand-in's wheel, built from the clone
# SOURCE by PYTHON (which has scikit-build-core) into OUT, for the tests of
# the wheels; it is never shipped.
standin_wheel() {
  echo; echo "== the stand-in host layer's wheel (for the tests; not shipped)"
  "$1" -m pip --disable-pip-version-check --no-input wheel -q --no-build-isolation \
    --no-deps -w "$3" "$2/python"
}
