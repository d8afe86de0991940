#!/usr/bin/env bash
# macOS wheels, arm64 and x86_64, for every supported CPython, built on this
# machine with zig from a clean clone of the committed HEAD, through
# CMakeLists.txt and cmake/zig-toolchain.cmake (warnings as errors):
#   arm64:  deployment target 11.0, the first macOS on arm64;
#   x86_64: deployment target 10.15: zig's C++ library calls aligned_alloc,
#           which macOS has from 10.15 on.
# The modules find the interpreter's symbols when they are loaded
# (-undefined dynamic_lookup, as CMake's FindPython links modules on macOS)
# and carry zig's C++ library, so they need nothing of the system's but
# libSystem.
#
# Headers: CPython's headers are the same on every platform but pyconfig.h,
# and on macOS Python.h includes CPython's own pymacconfig.h, which sets every
# value of pyconfig.h that depends on the machine (type sizes, alignment, byte
# order, va_list, x87) from the compiler's own macros.  The other settings
# that the headers read (HAVE_FORK, HAVE_PTHREAD_H, HAVE_WCHAR_H,
# WITH_PYMALLOC, WITH_DOC_STRINGS, SIZEOF_WCHAR_T, SIZEOF_PID_T and the like)
# are the same on Linux and macOS, so the headers of this machine's CPython of
# the same version (pyenv, or the Debian root of scripts/sid_root.sh for 3.14
# and 3.15) serve as they are.  numpy's headers, whose _numpyconfig.h is
# per platform, come from numpy's own macOS wheel of the pinned release.
#
# Nothing here can run macOS code: each library is checked by reading it
# (tests/test_exports.py over the wheels: only PyInit_<name> exported, the
# minimum macOS of the tag, nothing bound but the interpreter's symbols and
# libSystem's), and a summary of each is printed.
# Results go to dist/ (or $MORVEL_DIST); MORVEL_WHEEL_PYTHONS narrows the
# versions, MORVEL_JOBS the parallel compiles (2).  Cached: zig (scripts/zig.sh), numpy's headers under
# ~/.cache/morvel/macos (MORVEL_MACOS_CACHE).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/zig.sh"

say() { echo; echo "== $*"; }
cache=${MORVEL_MACOS_CACHE:-$HOME/.cache/morvel/macos}
# arch, zig target, wheel platform tag
TARGETS="arm64:aarch64-macos.11.0:macosx_11_0_arm64 x86_64:x86_64-macos.10.15:macosx_10_15_x86_64"

# The pins that apply to CPython VERSION, markers evaluated for it.
pins_for() {  # pins_for VERSION
  environment_pins "$root/requirements.txt" | "$(zig_python)" -c '
import sys
from packaging.requirements import Requirement
env = {"python_version": sys.argv[1], "python_full_version": sys.argv[1] + ".0",
       "sys_platform": "darwin", "platform_system": "Darwin", "os_name": "posix",
       "implementation_name": "cpython", "extra": ""}
for line in sys.stdin:
    line = line.strip()
    if line and not line.startswith("#"):
        r = Requirement(line)
        if r.marker is None or r.marker.evaluate(env):
            r.marker = None
            print(r)' "$1"
}

ensure_headers() {  # ensure_headers VERSION: prints the folder
  local v=$1 dest=$cache/include/python$v python
  if [ ! -f "$dest/.done" ]; then
    rm -rf "$dest"
    mkdir -p "$(dirname "$dest")"
    if python=$(find_python "$v" 2>/dev/null); then
      cp -r "$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" "$dest"
    else
      ensure_sid_root
      cp -r "$SID_ROOT/usr/include/python$v" "$dest"
      # Debian's pyconfig.h picks one per machine; this one's.
      cp "$SID_ROOT/usr/include/x86_64-linux-gnu/python$v/pyconfig.h" "$dest/"
    fi
    touch "$dest/.done"
  fi
  echo "$dest"
}

ensure_numpy_headers() {  # ensure_numpy_headers VERSION ARCH: prints the folder
  local v=$1 arch=$2 pin dest
  pin=$(pins_for "$v" | grep '^numpy==')
  dest=$cache/numpy/${pin#numpy==}-cp${v/./}-$arch
  if [ ! -f "$dest/.done" ]; then
    rm -rf "$dest" "$dest.wheel"
    # This pip takes macOS platform tags as upper bounds.
    "$(zig_python)" -m pip --disable-pip-version-check --no-input -q download --no-deps \
      --only-binary=:all: --implementation cp --python-version "$v" --abi "cp${v/./}" \
      --platform "macosx_15_0_$arch" -d "$dest.wheel" "$pin"
    "$(zig_python)" -m zipfile -e "$dest.wheel"/numpy-*.whl "$dest"
    basename "$dest.wheel"/numpy-*.whl >"$dest/.wheel"
    rm -rf "$dest.wheel"
    touch "$dest/.done"
  fi
  echo "$dest/numpy/_core/include"
}

build_wheel() {  # build_wheel VERSION ARCH ZIG-TARGET TAG: prints the wheel
  local v=$1 arch=$2 target=$3 tag=$4 build=$work/build-$1-$2 includes numpy_includes
  includes=$(ensure_headers "$v")
  numpy_includes=$(ensure_numpy_headers "$v" "$arch")
  zig_cmake -S "$work/src" -B "$build" -DMORVEL_ZIG_TARGET="$target" \
    -DCMAKE_BUILD_TYPE=Release -DMORVEL_WERROR=ON \
    -DPython_INCLUDE_DIR="$includes" -DPython_NumPy_INCLUDE_DIR="$numpy_includes" \
    -DPython_SOABI="cpython-${v/./}-darwin" >"$build.log" || { cat "$build.log" >&2; return 1; }
  nice "$(zig_bin)/ninja" -C "$build" -j"${MORVEL_JOBS:-2}" >>"$build.log" || { cat "$build.log" >&2; return 1; }
  "$(zig_bin)/cmake" --install "$build" --prefix "$work/stage-$v-$arch" >>"$build.log"
  "$(zig_python)" "$work/src/scripts/pack_wheel.py" --tag "cp${v/./}-cp${v/./}-$tag" \
    --out "$work/wheels" "$work/stage-$v-$arch"
}

versions=${MORVEL_WHEEL_PYTHONS:-$SUPPORTED_PYTHONS}
for v in $versions; do check_version_name "$v"; done
dist=${MORVEL_DIST:-$root/dist}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say "clean clone of $(git -C "$root" rev-parse --short HEAD)"
git clone -q --no-hardlinks "$root" "$work/src"
ensure_zig
mkdir -p "$work/wheels"
for v in $versions; do
  for t in $TARGETS; do
    IFS=: read -r arch target tag <<<"$t"
    say "macOS $arch wheel for CPython $v ($target)"
    build_wheel "$v" "$arch" "$target" "$tag"
  done
done

say "what each library exports, needs and asks of macOS"
(cd "$work/src/tests" && "$(zig_python)" - "$work"/wheels/*.whl <<'EOF'
import collections, sys, zipfile
import binaries
for wheel in sys.argv[1:]:
    archive = zipfile.ZipFile(wheel)
    print(wheel.rpartition("/")[2])
    for member in archive.namelist():
        if member.endswith(".so"):
            b = binaries.read(archive.read(member))
            kinds = collections.Counter("interpreter (looked up at load)" if lib is None
                                        else lib for lib in b.undefined.values())
            print(f"  {member.rpartition('/')[2]}: {b.machine}, minimum macOS "
                  f"{'.'.join(map(str, b.min_os))} ({b.build_version_command}),"
                  f" exports {b.exports}, loads {b.libraries}, weak bindings {b.weak_bound},"
                  f" undefined: {dict(kinds)}")
EOF
)

say "the exports test over the macOS wheels"
tools=$work/tools
"$(find_python 3.10)" -m venv "$tools"
"$tools/bin/python" -m pip --disable-pip-version-check --no-input -q install \
  -c <(environment_pins "$work/src/requirements.txt") pytest pyelftools
# The pure-Python layer from the clone; no library here is this machine's.
(cd "$work/src" && MORVEL_WHEEL_DIR="$work/wheels" PYTHONPATH="$work/src/python" \
  "$tools/bin/python" -m pytest -q -p no:cacheprovider -rs tests/test_exports.py)

mkdir -p "$dist"
cp "$work"/wheels/*.whl "$dist"/
say "shipped to $dist"
ls -l "$dist"/*macosx*.whl
