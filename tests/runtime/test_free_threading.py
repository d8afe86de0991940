"""Threads calling the modules at once: on a free-threaded interpreter with
the GIL staying off, and on a regular one, where the kernel releases it."""
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from support import clean_env

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
STRESS = Path(__file__).resolve().parents[1] / "thread_stress.py"


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
def test_importing_every_module_keeps_the_gil_off():
    # A module that does not declare it runs without the GIL turns it back on
    # at import, with a RuntimeWarning, which -W error makes fatal.
    code = """if True:
        import sys
        from morvel.ostra.sdk import verbs
        from morvel.ostra.mod.mod_quant_data.data_sources import barmill
        from morvel.ostra.utils import zr_json
        from morvel.ostra.mod.mod_optimizer2 import mod
        print(sys._is_gil_enabled())
    """
    result = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True,
                            text=True, env=clean_env(), timeout=120)
    assert (result.returncode, result.stdout) == (0, "False\n"), result.stderr


@pytest.mark.parametrize("seed", [1, 2])
def test_calls_from_many_threads_while_globals_are_rebound(seed):
    # In a fresh interpreter: a race shows as a crash there.
    result = subprocess.run(
        [sys.executable, str(STRESS), "--threads", "8", "--rounds", "150", "--seed", str(seed)],
        capture_output=True, text=True, env=clean_env(), timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines[:4]] == ["barmill", "zr_json", "mod", "verbs"]
    assert all(line.endswith(", 0 problem(s)") for line in lines[:4]), result.stdout
    # Some calls ran through to a result, and some met a rebound global.
    assert all("result" in line and "Error" in line for line in lines[:4]), result.stdout
    assert lines[4] == f"GIL enabled: {not FREE_THREADED}", result.stdout
