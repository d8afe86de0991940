#!/usr/bin/env bash
# Races without the GIL: the four modules built with ThreadSanitizer, run by
# tests/thread_stress.py (calls from 8 threads while another rebinds the
# globals they read) on a free-threaded CPython that is itself built with
# ThreadSanitizer (made once and cached, as scripts/freethreaded_python.sh
# makes the plain one), so that its locks and atomics are seen.
#
#   bash scripts/thread_sanitize.sh [RUNS]     (default 3 runs)
#
# Fails on a stress failure or a crash, and on any race report whose stack
# passes through one of our modules; reports wholly inside the interpreter
# or numpy (numpy is not built with the sanitizer, so its own locking is
# unseen; the interpreter's lock-free reads of objects being freed are
# benign by design) are counted and listed, not failed on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export MORVEL_FT_TSAN=1 MORVEL_PYTHON=3.13t
source "$root/scripts/python_version.sh"
runs=${1:-3}

ensure_ft_python
venv="$root/.venv-3.13t-tsan"
pip=("$venv/bin/python" -m pip --disable-pip-version-check --no-input -q)
if [ ! -x "$venv/bin/python" ]; then
  "$(ft_python)" -m venv "$venv"
fi
# What the stress needs, at the free-threaded pins, and the build tools.
"${pip[@]}" install -r <(environment_pins |
  grep -E '^(numpy|click|simplejson|scikit_build_core|cmake|ninja|packaging|pathspec)==')

flags="-fsanitize=thread -g -O1 -fno-omit-frame-pointer"
"${pip[@]}" install --no-build-isolation --no-deps --force-reinstall \
  --config-settings=build-dir=build/thread-sanitize \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=cmake.define.MORVEL_WERROR=ON \
  --config-settings="cmake.define.CMAKE_CXX_FLAGS=$flags" \
  --config-settings="cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread" \
  "$root"
install_standin "$venv/bin/python"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Reports are judged below, not by the exit status TSan would give.
# scripts/tsan_suppressions.txt names the interpreter's races by design.
export TSAN_OPTIONS="halt_on_error=0 exitcode=0 second_deadlock_stack=1 history_size=7 log_path=$logs/tsan
suppressions=$root/scripts/tsan_suppressions.txt"
cd "$root"
status=0
for run in $(seq "$runs"); do
  echo "== run $run of $runs"
  "$venv/bin/python" tests/thread_stress.py --seed "$run" --rounds 200 || status=1
done

ours=0 others=0
for log in "$logs"/tsan*; do
  [ -e "$log" ] || continue
  # One report per WARNING block; ours when the racing access, or one of the
  # few calls it is made in (frames #0 to #4 of either side), lies in our
  # libraries: our own reads and writes, inlined header functions included,
  # and the interpreter's calls that we make without the protection they
  # need.  Deeper frames of ours only show what ran the interpreter's code.
  read -r o t < <(awk '
    /^WARNING: ThreadSanitizer/ { if (n) { if (mine) o++; else t++ } n = 1; mine = 0 }
    /^ +#[0-4] / && /src\/(runtime|barmill|zr_json|verbs|mod)\/|\((barmill|zr_json|verbs|mod)\.cpython-/ { mine = 1 }
    /^SUMMARY:/ && /src\/(runtime|barmill|zr_json|verbs|mod)\// { mine = 1 }
    END { if (n) { if (mine) o++; else t++ } print o + 0, t + 0 }' "$log")
  ours=$((ours + o)) others=$((others + t))
  if [ "$o" -gt 0 ]; then cat "$log" >&2; fi
done
echo "ThreadSanitizer: $ours report(s) through our modules, $others elsewhere" \
  "(the interpreter or numpy) over $runs run(s)"
if [ "$others" -gt 0 ]; then
  # The innermost frames of both sides of each, by count.
  grep -h -E '^  (Previous )?[A-Za-z ]+ of size|^ +#[0-2] ' "$logs"/tsan* |
    sed -E 's/ \(lib[^)]*\)$//; s/ at 0x[0-9a-f]+ by .*//' | sort | uniq -c | sort -rn | head -30
fi
[ "$ours" -eq 0 ] || status=1
exit "$status"
