"""A cycle of calls through the native functions ends in RecursionError, not a
crash, also when a raised recursion limit would let it outgrow the stack of
the thread it runs on.  Each case runs in a fresh interpreter."""
import textwrap

import pytest

from support import run_python

# Each cycle defines cycle(), which calls back into a native function until
# that fails, and normal(), an ordinary call of the same module.
CYCLES = {
    # A host hook that barmill calls re-enters barmill.
    "barmill": """
        import numpy as np
        from morvel.ostra.mod.mod_quant_data.data_sources import barmill

        bars = np.zeros(4, dtype=[("orig_time", "i8"), ("close_price", "f8")])
        bars["orig_time"] = [20240105093000, 20240105093100, 20240105093200, 20240105093300]
        bars["close_price"] = [1.5, 2.5, 3.5, 4.5]
        host_to_minutes = barmill.to_minutes

        def to_minutes(orig_time):
            return barmill._resample_future_bars(bars, None, 5)

        def cycle():
            barmill.to_minutes = to_minutes
            try:
                barmill._resample_future_bars(bars, None, 5)
            finally:
                barmill.to_minutes = host_to_minutes

        def normal():
            return barmill._resample_future_bars(bars, None, 2)["close_price"].tolist()
    """,
    # The encode hook's error message formats the object, whose __format__
    # encodes it again: the cycle runs through simplejson's encoder.
    "zr_json": """
        import datetime
        from morvel.ostra.utils import zr_json

        class Again:
            def __format__(self, spec):
                return zr_json.convert_dict_to_json([self])

        def cycle():
            zr_json.convert_dict_to_json([Again()])

        def normal():
            text = zr_json.convert_dict_to_json({"day": datetime.date(2024, 1, 2)})
            return text, zr_json.convert_json_to_dict(text)
    """,
}

ON_MAIN_THREAD = """
    import sys
    sys.setrecursionlimit({limit})
    try:
        cycle()
    except RecursionError as e:
        print("RecursionError:", e)
    print("OK", normal())
"""

ON_THREAD = """
    import sys, threading
    sys.setrecursionlimit({limit})
    threading.stack_size({stack})

    def run():
        try:
            cycle()
        except RecursionError as e:
            print("RecursionError:", e)
        print("OK", normal())

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print("OK", normal())
"""

NORMAL_ON_THREAD = """
    import threading
    threading.stack_size({stack})
    thread = threading.Thread(target=lambda: print("OK", normal()))
    thread.start()
    thread.join()
"""


def run_cycle(name, driver, **values):
    code = textwrap.dedent(CYCLES[name]) + textwrap.dedent(driver).format(**values)
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.splitlines()


@pytest.fixture(scope="module")
def normal_line():
    """What normal() prints, from a call in this process."""
    def line(name):
        namespace = {}
        exec(textwrap.dedent(CYCLES[name]), namespace)
        return "OK %s" % (namespace["normal"](),)
    return line


@pytest.mark.parametrize("cycle", CYCLES)
@pytest.mark.parametrize("driver, values", [
    (ON_MAIN_THREAD, {"limit": 12000}),
    (ON_MAIN_THREAD, {"limit": 20000}),
    (ON_THREAD, {"limit": 20000, "stack": 256 * 1024}),
    (ON_THREAD, {"limit": 100000, "stack": 512 * 1024}),
], ids=["main-12000", "main-20000", "thread-256KiB", "thread-512KiB"])
def test_cycle_under_a_raised_limit_ends_in_recursion_error(cycle, driver, values, normal_line):
    error, *after = run_cycle(cycle, driver, **values)
    assert error.startswith("RecursionError: maximum recursion depth exceeded")
    # the interpreter, and the thread that failed, still work afterwards
    assert after == [normal_line(cycle)] * len(after) and after


@pytest.mark.parametrize("cycle", CYCLES)
@pytest.mark.parametrize("stack", [128 * 1024, 256 * 1024])
def test_normal_call_on_a_thread_with_a_small_stack(cycle, stack, normal_line):
    assert run_cycle(cycle, NORMAL_ON_THREAD, stack=stack) == [normal_line(cycle)]
