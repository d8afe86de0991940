#!/usr/bin/env bash
# Every wheel a maintainer ships, from this machine, into dist/ (or
# $MORVEL_DIST): the Linux x86_64 ones (scripts/wheels.sh, with the sdist),
# the 64-bit Windows ones (scripts/wheels_windows.sh), the Linux aarch64 ones
# (scripts/wheels_aarch64.sh) and the macOS ones (scripts/wheels_macos.sh),
# each tested as far as this machine can run it (see each script and the
# README's platform table).  MORVEL_WHEEL_PYTHONS narrows the versions for
# all four.  The full suite under qemu takes about an hour per version.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export MORVEL_DIST=${MORVEL_DIST:-$root/dist}
status=0
for platform in "" _windows _aarch64 _macos; do
  echo "== scripts/wheels$platform.sh"
  bash "$root/scripts/wheels$platform.sh" || status=1
done
ls -l "$MORVEL_DIST"
exit "$status"
