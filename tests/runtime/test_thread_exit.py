"""Daemon threads inside our functions while the interpreter exits.

An exiting CPython 3.10 to 3.13 ends a daemon thread that asks for the lock
with pthread_exit, which on glibc unwinds C++ frames: nothing of ours may
then touch an object.  Each case is a fresh interpreter whose daemon threads
are busy in one function when the main thread returns; it must exit cleanly.
"""
import sys

import pytest

from support import run_python

SCRIPT = """
import sys, threading, time
import numpy as np
work = sys.argv[1]
if work.startswith("barmill"):
    from morvel.ostra.mod.mod_quant_data.data_sources import barmill
    bars = np.zeros(300_000, [("orig_time", "i8"), ("open_price", "f8"), ("close_price", "f8"),
                              ("high_price", "f8"), ("low_price", "f8"), ("volume", "i4")])
    def call():
        barmill._simple_resample_bars(bars, None, 5, True)
else:
    from morvel.ostra.utils import zr_json
    text = zr_json.convert_dict_to_json([{"a": [1, 2, {"b": 3}]}] * 2000)
    def call():
        zr_json.convert_json_to_dict(text)
started = threading.Semaphore(0)
def loop():
    started.release()
    while True:
        call()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(4):
    started.acquire()
time.sleep(0.1)
"""

CASES = {"barmill": {}, "barmill, numpy steps": {"MORVEL_BARMILL_PLAIN": "1"}, "zr_json": {}}


@pytest.mark.skipif(sys.platform == "win32", reason="Windows ends such threads without unwinding")
@pytest.mark.parametrize("case", CASES)
def test_daemon_threads_inside_a_call_at_exit(case):
    # Each run has crashed most of the time without the mend; several runs
    # make a miss unlikely.
    for _ in range(4):
        result = run_python(SCRIPT.replace("sys.argv[1]", repr(case)), **CASES[case])
        assert result.returncode == 0, result.stderr[-3000:]
