#!/usr/bin/env bash
# Sourced by scripts/python_version.sh, or run on its own to make the
# interpreter: CPython 3.13 without the global interpreter lock ("3.13t").
# Debian ships no such binary, so it is built once from Debian's python3.13
# source package and installed into a prefix cached outside the work tree,
# shared by every clone.  A working cached interpreter is never built again.
#
# MORVEL_FT_PREFIX moves the prefix (default /var/cache/morvel/python3.13t).
# MORVEL_FT_TSAN=1 makes and uses a second one, built with ThreadSanitizer
# (python3.13t-tsan), for the race checks of scripts/thread_sanitize.sh.
# Building it needs root only to install the C libraries the build uses.

FT_VERSION=3.13
FT_TSAN=${MORVEL_FT_TSAN:-0}
FT_SUFFIX=
if [ "$FT_TSAN" = 1 ]; then FT_SUFFIX=-tsan; fi
FT_PREFIX=${MORVEL_FT_PREFIX:-/var/cache/morvel/python${FT_VERSION}t$FT_SUFFIX}
FT_MIRROR=${MORVEL_SID_MIRROR:-http://deb.debian.org/debian}
# Unstable first; its index is read past its validity window and may name a
# release the mirror has dropped already, and then the stable one serves.
FT_SUITES=${MORVEL_FT_SUITES:-"sid trixie"}
# The headers of the optional C modules the tests and pip use (ssl for pip,
# the rest so the standard library is whole).
FT_BUILD_PACKAGES="gcc make pkg-config dpkg-dev libssl-dev libffi-dev zlib1g-dev libbz2-dev
liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev libgdbm-dev uuid-dev libexpat1-dev"

# No profile-guided or link-time optimisation and no test modules: the build
# is long enough, and the tests we run are our own.  A shared libpython, as
# pyenv's interpreters have, which the runtime's version check tests rely on;
# the run path lets the interpreter find it without LD_LIBRARY_PATH.
FT_CONFIGURE="--disable-gil --prefix=$FT_PREFIX --enable-shared --disable-test-modules
--with-ensurepip=install LDFLAGS=-Wl,-rpath,$FT_PREFIX/lib"
if [ "$FT_TSAN" = 1 ]; then FT_CONFIGURE="$FT_CONFIGURE --with-thread-sanitizer"; fi

ft_python() { echo "$FT_PREFIX/bin/python${FT_VERSION}t"; }

# Works: built with these options, runs, has the modules pip and the tests
# need, and really runs without the lock.
ft_python_ready() {
  [ "$(cat "$FT_PREFIX/.morvel-built" 2>/dev/null)" = "$(echo $FT_CONFIGURE)" ] &&
    "$(ft_python)" -c '
import sys, sysconfig, ssl, ctypes, sqlite3, zlib, bz2, lzma, readline, venv
sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED") or sys._is_gil_enabled())' \
      2>/dev/null
}

# Debian's source package, unpacked into $1, without Debian's patches: they
# fit Debian's own layout (dist-packages, multiarch names), not a prefix of
# our own.  apt runs with a state folder of its own that lists only the
# source indexes, so the host's package lists are left alone.
_ft_fetch_source() {
  local work=$1 keyring suite
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  # The Debian root's keyring is newer than a stable host's.
  [ -f "${SID_ROOT:-/var/cache/morvel/sid-root}$keyring" ] &&
    keyring=${SID_ROOT:-/var/cache/morvel/sid-root}$keyring
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
  for suite in $FT_SUITES; do
    echo "deb-src [signed-by=$keyring] $FT_MIRROR $suite main" >"$work/apt/sources.list"
    local apt=(apt-get -q -o Dir::Etc::SourceList="$work/apt/sources.list"
      -o Dir::Etc::SourceParts=/nonexistent -o Dir::State::Lists="$work/apt/lists"
      -o Dir::Cache="$work/apt/cache" -o Acquire::Check-Valid-Until=false
      -o APT::Sandbox::User=root)
    "${apt[@]}" update >&2 || continue
    if (cd "$work/src" && "${apt[@]}" source --download-only "python$FT_VERSION" >&2); then
      local dsc
      dsc=$(ls "$work/src"/python"$FT_VERSION"_*.dsc | head -1)
      # apt checked the files against the signed index; that dpkg-source
      # cannot check the uploader's own signature here is only a warning.
      (cd "$work/src" && dpkg-source --skip-patches -x "$(basename "$dsc")" tree >&2) &&
        return 0
    fi
    rm -rf "${work:?}/src"/*
  done
  echo "error: no python$FT_VERSION source package in $FT_SUITES at $FT_MIRROR" >&2
  return 1
}

# Builds and installs on first use; one process at a time, the others wait
# for it.  About ten minutes on two cores.
ensure_ft_python() {
  ft_python_ready && return 0
  mkdir -p "$(dirname "$FT_PREFIX")"
  (
    lock_or_wait "building CPython ${FT_VERSION}t into $FT_PREFIX"
    ft_python_ready && exit 0
    set -e
    # Only what is missing: the host's other packages stay as they are.
    missing=$(for p in $FT_BUILD_PACKAGES; do
      dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || echo "$p"; done)
    if [ -n "$missing" ]; then
      if [ "$(id -u)" != 0 ]; then
        echo "error: building CPython ${FT_VERSION}t needs:" $missing >&2
        exit 1
      fi
      # shellcheck disable=SC2086
      { apt-get -q -o DPkg::Lock::Timeout=900 update &&
        DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=900 install -y \
          --no-install-recommends --no-upgrade $missing; } >&2
    fi
    echo "setup: building CPython ${FT_VERSION}t (without the GIL) into $FT_PREFIX" \
         "(once, about ten minutes on two cores)" >&2
    work=$FT_PREFIX.build
    rm -rf "$work" "$FT_PREFIX"
    mkdir -p "$work"
    echo "setup: 3.13t: fetching Debian's source package (under a minute)" >&2
    _ft_fetch_source "$work"
    cd "$work/src/tree"
    # The tools' own output goes to the log; a line per phase here, and the
    # compiler's progress as a count of objects made.
    _ft_phase() {
      echo "setup: 3.13t: $1" >&2
      shift
      nice -n 19 "$@" >>"$work/build.log" 2>&1 ||
        { tail -n 40 "$work/build.log" >&2
          echo "error: the build failed; its log is $work/build.log" >&2; exit 1; }
    }
    # shellcheck disable=SC2086
    _ft_phase "configuring (about a minute)" ./configure $FT_CONFIGURE
    ( while sleep 60; do
        echo "setup: 3.13t: compiling, $(find . -name '*.o' | wc -l) objects so far" >&2
      done ) &
    ticker=$!
    trap 'kill "$ticker" 2>/dev/null || true' EXIT
    _ft_phase "compiling (about seven minutes)" make -j"${MORVEL_FT_JOBS:-2}"
    kill "$ticker" 2>/dev/null || true
    _ft_phase "installing into $FT_PREFIX (about a minute)" make install
    echo $FT_CONFIGURE >"$FT_PREFIX/.morvel-built"
    ft_python_ready || { echo "error: the built interpreter does not work" >&2; exit 1; }
    rm -rf "$work"
  ) 9>"$FT_PREFIX.lock"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  source "$(dirname "${BASH_SOURCE[0]}")/sid_root.sh"
  start=$(date +%s)
  ensure_ft_python
  echo "CPython ${FT_VERSION}t: $(ft_python) ($(($(date +%s) - start)) s)"
fi
