#!/usr/bin/env bash
# zig, the cross compiler of the wheels for other platforms: a clang that
# carries the C libraries, headers and linkers of Windows, macOS and Linux on
# other machines.  It comes from PyPI's ziglang (requirements.txt, block
# "Cross-building tools"), installed once with the pinned cmake, ninja and
# scikit-build-core (for scripts/pack_wheel.py) into a virtual environment
# outside the work tree, ~/.cache/morvel/zig-<version>
# (MORVEL_ZIG_CACHE moves the folder that holds it), and reused after.
#
# Sourced:
#   ensure_zig          makes that environment (at once when it is there)
#   zig_python          prints its interpreter (runs scripts/pack_wheel.py)
#   zig ARGS...         runs zig, e.g. zig c++ -target aarch64-linux-gnu.2.17 ...
#   zig_bin             prints a folder with one command per tool, for build
#                       systems that want an executable each: zig-cc, zig-c++,
#                       zig-ar, zig-ranlib, zig-dlltool, zig-objcopy, cmake, ninja
#   zig_cmake ARGS...   cmake with cmake/zig-toolchain.cmake; the caller passes
#                       -DMORVEL_ZIG_TARGET=<zig target> and the Python artifacts
#                       (see that file)
# Run: `bash scripts/zig.sh ARGS...` runs zig ARGS; `bash scripts/zig.sh --bin`
# prints zig_bin, --python zig_python; `bash scripts/zig.sh --cmake ARGS...`
# runs zig_cmake.

_zig_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_zig_root/scripts/python_version.sh"

zig_pin() { sed -n 's/^\(ziglang==[^ ;]*\).*/\1/p' "$_zig_root/requirements.txt"; }

zig_home() {
  local pin
  pin=$(zig_pin)
  echo "${MORVEL_ZIG_CACHE:-$HOME/.cache/morvel}/zig-${pin#ziglang==}"
}

_zig_wanted() {  # what the environment holds; a change makes it again
  zig_pin
  MORVEL_DEPS=pinned MORVEL_PYTHON=3.10 environment_pins "$_zig_root/requirements.txt" |
    grep -E '^(cmake|ninja|scikit_build_core)=='
}

ensure_zig() {
  local home wanted
  home=$(zig_home)
  wanted=$(_zig_wanted)
  [ "$(cat "$home/.morvel-pins" 2>/dev/null)" = "$wanted" ] && return 0
  mkdir -p "$(dirname "$home")"
  (
    lock_or_wait "installing zig into $home"
    [ "$(cat "$home/.morvel-pins" 2>/dev/null)" = "$wanted" ] && exit 0
    set -e
    echo "setup: installing $(zig_pin) into $home (once, a minute or two)" >&2
    rm -rf "$home/venv" "$home/bin"
    "$(find_python 3.10)" -m venv "$home/venv"
    "$home/venv/bin/python" -m pip --disable-pip-version-check --no-input -q install \
      -c <(MORVEL_DEPS=pinned MORVEL_PYTHON=3.10 environment_pins "$_zig_root/requirements.txt") \
      -r <(echo "$wanted")
    local zig
    zig=$("$home/venv/bin/python" -c 'import os, ziglang
print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
    mkdir -p "$home/bin" "$home/cache"
    # zig keeps what it compiles once (its C and C++ libraries for each
    # target) in its cache; one cache for every caller.
    for tool in cc c++ ar ranlib dlltool objcopy; do
      printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR=%q ZIG_LOCAL_CACHE_DIR=%q exec %q %s "$@"\n' \
        "$home/cache" "$home/cache" "$zig" "$tool" >"$home/bin/zig-$tool"
      chmod +x "$home/bin/zig-$tool"
    done
    printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR=%q ZIG_LOCAL_CACHE_DIR=%q exec %q "$@"\n' \
      "$home/cache" "$home/cache" "$zig" >"$home/bin/zig"
    chmod +x "$home/bin/zig"
    ln -sf "$home/venv/bin/cmake" "$home/venv/bin/ninja" "$home/bin/"
    echo "$wanted" >"$home/.morvel-pins"
  ) 9>"$(dirname "$home")/.zig.lock"
}

zig() { ensure_zig && "$(zig_home)/bin/zig" "$@"; }

zig_python() { ensure_zig && echo "$(zig_home)/venv/bin/python"; }

zig_bin() { ensure_zig && echo "$(zig_home)/bin"; }

zig_cmake() {
  ensure_zig || return
  local bin
  bin=$(zig_bin)
  PATH="$bin:$PATH" "$bin/cmake" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_TOOLCHAIN_FILE="$_zig_root/cmake/zig-toolchain.cmake" -DMORVEL_ZIG_BIN="$bin" "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    --bin) zig_bin ;;
    --python) zig_python ;;
    --cmake) shift; zig_cmake "$@" ;;
    *) zig "$@" ;;
  esac
fi
