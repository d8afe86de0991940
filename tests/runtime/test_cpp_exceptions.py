"""No C++ exception crosses into the interpreter: an allocation of ours that
fails inside a function body or an import's module-level steps is a
MemoryError, and the interpreter goes on.

The children preload an operator new that fails the n-th allocation made by
our modules' code (tests/native/failing_new.cpp), for n = 0, 1, ... until a
call makes no n-th allocation.
"""
import os
import shlex
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support import run_python

ROOT = Path(__file__).resolve().parents[2]

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a shared library"),
    pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++"),
    pytest.mark.skipif(bool(os.environ.get("MORVEL_SANITIZED")),
                       reason="the sanitizer runtime must come first in the preload list"),
]

# Each child defines `attempt()`, which makes one call or import and raises
# what it raises; `undo()` tidies up after a failed one.
SWEEP = """
import ctypes, sys
shim = ctypes.CDLL({shim!r})
{setup}
failures = 0
for n in range(10_000):
    shim.morvel_fail_new(n)
    try:
        attempt()
    except MemoryError:
        failures += 1
        undo()
        continue
    finally:
        shim.morvel_fail_new(-1)
    if shim.morvel_new_count() <= n:
        break
print(failures)
"""

CASES = {
    "a resampling call": """
        import numpy as np
        from morvel.ostra.mod.mod_quant_data.data_sources import barmill
        bars = np.zeros(50, [("open_price", "f8"), ("close_price", "f8"), ("volume", "i4")])
        def attempt():
            barmill._simple_resample_bars(bars, None, 5)
        def undo():
            pass
        """,
    "the import of the commands": """
        import click
        def attempt():
            import morvel.ostra.sdk.verbs
        def undo():
            sys.modules.pop("morvel.ostra.sdk.verbs", None)
        """,
}


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    path = tmp_path_factory.mktemp("shim") / "failing_new.so"
    subprocess.run(["g++", "-std=c++17", "-O1", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
                    str(ROOT / "tests/native/failing_new.cpp"), "-o", str(path), "-ldl"],
                   check=True)
    return path


@pytest.mark.parametrize("case", CASES)
def test_a_failed_allocation_is_a_memory_error(shim, case):
    code = SWEEP.format(shim=str(shim), setup=textwrap.dedent(CASES[case]))
    result = run_python(code, LD_PRELOAD=shlex.quote(str(shim)))
    assert result.returncode == 0, result.stderr[-3000:]
    assert int(result.stdout) > 0, "no allocation of ours was made to fail"
