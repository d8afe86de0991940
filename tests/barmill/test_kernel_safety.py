"""The fused kernel reads only the bytes of the records it uses, trusts no
layout across a step that can run Python code, and otherwise gives what the
plain steps give.  Anything that could crash runs in a fresh interpreter."""
import textwrap
from pathlib import Path

import numpy as np
import pytest

from bar_support import assert_same_outcome, plain_steps, rebound
from morvel.ostra.mod.mod_quant_data.data_sources import barmill
from support import run_python


TESTS = Path(__file__).resolve().parents[1]

CHILD_PRELUDE = f"""
import sys
sys.path[:0] = {[str(TESTS)]!r}
import numpy as np
from bar_support import PAGE, assert_same_outcome, guarded_memory, plain_steps, rebound
from morvel.ostra.mod.mod_quant_data.data_sources import barmill
"""


def run_child(body):
    proc = run_python(CHILD_PRELUDE + textwrap.dedent(body) + "\nprint('done')\n")
    assert proc.returncode == 0 and proc.stdout.endswith("done\n"), (proc.returncode, proc.stderr[-3000:])


# ---------------------------------------------------------------- reads past the input

@pytest.mark.parametrize("path", ["count", "minute"])
def test_strided_views_ending_at_an_unreadable_page(path):
    # Fields flush with both ends of the record, so any byte read past the
    # last record (or before the first, for negative steps) faults.
    run_child(f"""
    dtype = np.dtype({{"names": ["orig_time", "volume", "close_price", "high_price"],
                       "formats": ["<i8", "<i4", "<f8", "<f4"], "offsets": [0, 8, 12, 20],
                       "itemsize": 24}})
    count = PAGE // dtype.itemsize
    base = np.frombuffer(guarded_memory(count * dtype.itemsize), dtype)
    base["orig_time"] = np.arange(count)
    base["volume"] = np.arange(count)
    base["close_price"] = np.arange(count) * 0.5
    base["high_price"] = np.arange(count) % 7
    for step in (2, 3, -2, -3):
        bars = base[(count - 1) % step::step] if step > 0 else base[::step]
        minutes = np.arange(len(bars)) * 2
        for r in (1, 3, 7):
            with rebound(barmill, "to_minutes", lambda _column: minutes):
                for include_last in (True, False):
                    if {path!r} == "count":
                        assert_same_outcome(lambda: barmill._simple_resample_bars(bars, None, r, include_last))
                    else:
                        assert_same_outcome(lambda: barmill._resample_future_bars(bars, None, r, include_last))
    """)


# ---------------------------------------------------------------- user code changes the layout

HOSTILE = {
    # A table whose __getitem__ re-types the input to records twice as wide
    # while "volume" is looked up.
    "table subclass re-types the input": """
        class Table(dict):
            def __getitem__(self, key):
                if key == "volume":
                    state["bars"].dtype = wide
                return super().__getitem__(key)
        table = Table(barmill.FIELD_AGG_FUNCTIONS)
        """,
    # An exact dict holding a key that collides with "volume" and re-types
    # the input when the look-up compares it.
    "colliding key re-types the input": """
        class Collider:
            def __hash__(self):
                return hash("volume")
            def __eq__(self, other):
                if "bars" in state:
                    state["bars"].dtype = wide
                return False
        table = {Collider(): "last"}  # first, so that looking up "volume" meets it
        table.update(barmill.FIELD_AGG_FUNCTIONS)
        """,
    # numpy.empty replaced by one that keeps the result, which the table then
    # moves elsewhere in memory.
    "result moved by user code": """
        kept = []
        real_empty = np.empty
        def keeping_empty(*args, **kwargs):
            kept.append(real_empty(*args, **kwargs))
            return kept[-1]
        np.empty = keeping_empty
        class Table(dict):
            def __getitem__(self, key):
                if key == "volume":
                    kept[-1].resize(4 * len(kept[-1]), refcheck=False)
                return super().__getitem__(key)
        table = Table(barmill.FIELD_AGG_FUNCTIONS)
        """,
}


@pytest.mark.parametrize("path", ["count", "minute"])
@pytest.mark.parametrize("hostile", list(HOSTILE))
def test_layout_changed_by_user_code_during_the_fill(path, hostile):
    run_child(f"""
    dtype = np.dtype([("orig_time", "<i8"), ("close_price", "<f8"), ("volume", "<i8"),
                      ("high_price", "<f8")])
    wide = np.dtype(dtype.descr + [("extra", "V32")])
    count = 4 * PAGE // dtype.itemsize
    state = {{}}
    {textwrap.indent(textwrap.dedent(HOSTILE[hostile]), "    ").strip()}

    def call():
        bars = np.frombuffer(guarded_memory(count * dtype.itemsize), dtype)
        bars["close_price"] = np.arange(count)
        bars["volume"] = 3
        bars["high_price"] = np.arange(count) % 11
        state["bars"] = bars
        minutes = np.arange(count)
        with rebound(barmill, "FIELD_AGG_FUNCTIONS", table), \\
                rebound(barmill, "to_minutes", lambda _column: minutes):
            if {path!r} == "count":
                return barmill._simple_resample_bars(bars, None, 4)
            return barmill._resample_future_bars(bars, None, 4)

    assert_same_outcome(call)
    """)


@pytest.mark.parametrize("change", ["unsorted", "shrunk", "re-typed"])
def test_minutes_changed_by_user_code_before_the_search(change):
    # `fields` is iterated between the grid (step 2) and the search (step 4):
    # whatever it does to the ordinals, the search sees the ordinals as they
    # are then.
    run_child(f"""
    bars = np.zeros(5000, [("orig_time", "<i8"), ("close_price", "<f8"), ("volume", "<i8")])
    bars["close_price"] = np.arange(len(bars))
    bars["volume"] = 1

    def call():
        minutes = np.arange(len(bars)) * 3

        def fields():
            if {change!r} == "unsorted":
                minutes[:] = minutes[::-1].copy()
            elif {change!r} == "shrunk":
                minutes.resize(10, refcheck=False)
            else:
                minutes.dtype = np.float64
            yield "close_price"
            yield "volume"

        with rebound(barmill, "to_minutes", lambda _column: minutes):
            return barmill._resample_future_bars(bars, fields(), 15)

    assert_same_outcome(call)
    """)


# ---------------------------------------------------------------- field layouts and types

OVERLAPPING = np.dtype({"names": ["high_price", "volume"], "formats": ["<f8", "<i8"],
                        "offsets": [0, 0], "itemsize": 8})


def overlapping_bars():
    # The first two high prices are 0.0, which numpy's own maximum decides.
    bars = np.zeros(4, OVERLAPPING)
    bars["volume"] = [0, 0, 3, 4]
    return bars


def raw_bars(dtype, raw):
    bars = np.zeros(len(raw), dtype)
    bars.view(np.uint8).reshape(len(raw), -1)[:, :] = np.array(raw, np.uint8).reshape(len(raw), -1)
    return bars


def with_orig_time(bars):
    """The same records with an orig_time field after them (the minute path
    needs one)."""
    d = bars.dtype
    dtype = np.dtype({"names": [*d.names, "orig_time"],
                      "formats": [d.fields[n][0] for n in d.names] + ["<i8"],
                      "offsets": [d.fields[n][1] for n in d.names] + [d.itemsize],
                      "itemsize": d.itemsize + 8})
    out = np.zeros(len(bars), dtype)
    out.view(np.uint8).reshape(len(bars), -1)[:, :d.itemsize] = \
        bars.view(np.uint8).reshape(len(bars), -1)
    return out


CASES = {
    "overlapping fields, one handed back to numpy": overlapping_bars,
    "overlapping fields, unordered offsets": lambda: np.arange(48, dtype=np.uint8).view(np.dtype(
        {"names": ["close_price", "open_price", "volume"], "formats": ["<i4", "<i8", "<u2"],
         "offsets": [4, 0, 6], "itemsize": 8})),
    "bool bytes other than 0 and 1": lambda: raw_bars([("close_price", "?"), ("open_price", "?")],
                                                      [[0x37, 0xFF], [0x00, 0x02], [0x80, 0x37]]),
    "bool bytes in a sub-array": lambda: raw_bars([("close_price", "(2,)?")],
                                                  [[0x37, 0xFF], [0x00, 0x02], [0x80, 0x37]]),
    "code point past U+10FFFF": lambda: np.array([0x41, 0x42, 0x110000], "<u4").view(
        [("close_price", "<U1")]),
    "lone surrogate": lambda: np.array([0x41, 0x42, 0xD800], "<u4").view([("close_price", "<U1")]),
    "signalling NaNs and negative zero": lambda: np.array(
        [0x7FF0000000000001, 0x8000000000000000, 0xFFF4000000000001], "<u8").view(
        [("close_price", "<f8")]),
    "bytes with trailing zeros": lambda: np.array([b"ab\0\0", b"a\0b\0", b"\0\0\0\0"], "S4").view(
        [("close_price", "S4")]),
}


@pytest.mark.parametrize("path", ["count", "minute"])
@pytest.mark.parametrize("r", [1, 2, 5])
@pytest.mark.parametrize("case", list(CASES))
def test_layouts_and_bytes_match_the_plain_steps(case, r, path):
    bars = CASES[case]()
    if path == "minute":
        bars = with_orig_time(bars)
    minutes = np.arange(len(bars))
    with rebound(barmill, "to_minutes", lambda _column: minutes):
        if path == "count":
            assert_same_outcome(lambda: barmill._simple_resample_bars(bars, None, r))
        else:
            assert_same_outcome(lambda: barmill._resample_future_bars(bars, None, r))


def test_overlapping_fields_later_field_wins():
    got = barmill._simple_resample_bars(overlapping_bars(), None, 2)
    assert list(got["volume"]) == [0, 7]


# ---------------------------------------------------------------- arithmetic at the limits

@pytest.mark.parametrize("include_last", [True, False])
def test_huge_zero_stride_input_and_step(include_last):
    # 2**63 - 1 one-byte records, two fields read from the same byte: the
    # group count and the work size must be worked out without overflowing.
    one = np.array([7], np.uint8).view(np.dtype(
        {"names": ["close_price", "open_price"], "formats": ["u1", "u1"], "offsets": [0, 0],
         "itemsize": 1}))
    bars = np.lib.stride_tricks.as_strided(one, shape=(2**63 - 1,), strides=(0,))
    r = 2**40 - 3
    got = assert_same_outcome(
        lambda: barmill._simple_resample_bars(bars, ["close_price", "open_price"], r, include_last))
    assert got[0] == "ok" and len(got[1]) == (2**63 - 1) // r + include_last


# ---------------------------------------------------------------- numpy's own functions

def test_a_replaced_arange_is_called_as_in_the_plain_steps():
    bars = np.zeros(12, [("orig_time", "<i8"), ("volume", "<i8")])
    minutes = np.arange(12)
    real_arange = np.arange

    def run():
        calls = []

        def recording_arange(*args, **kwargs):
            calls.append(args)
            return real_arange(*args, **kwargs)

        with rebound(np, "arange", recording_arange), \
                rebound(barmill, "to_minutes", lambda _column: minutes):
            got = barmill._resample_future_bars(bars, None, 5)
        return got, calls

    fused, fused_calls = run()
    assert fused_calls == [(0, 12, 5)]
    with plain_steps():
        plain, plain_calls = run()
    assert fused_calls == plain_calls
    assert (fused == plain).all()


# numpy sizes the grid as ceil((M + 1) / r) with the quotient rounded to a
# float; past float precision that rounding can drop a whole block, which
# the grid must then drop too.  Each case has a bar in the block at stake.
def _float64_case():
    r = 2**40 - 1
    n = 2**14 + 1
    end = float(n * r + 1)  # n + 1/r blocks, the quotient rounds to n
    return np.array([0.0, float(n * r - r // 2), end]), r


# numpy 2 divides a float32 end by an int in float32; numpy 1 in float64,
# where this quotient keeps its whole last block.
_FLOAT32_DROPS = (np.float32(3) / (2**20 + 1)).dtype == np.float32


@pytest.mark.parametrize("minutes, r, plain", [
    (np.array([0, 2**60 - 1, 2**60]), 2**40, [1, 6]),
    (np.array([0, 1072000000, 1072694272], np.float32), 2**20 + 1,
     [1, 6] if _FLOAT32_DROPS else [1, 2, 4]),
    (*_float64_case(), [1, 6]),
], ids=["int64", "float32", "float64"])
def test_grid_length_past_float_precision(minutes, r, plain):
    bars = np.zeros(3, [("orig_time", "<i8"), ("volume", "<i8")])
    bars["volume"] = [1, 2, 4]
    with rebound(barmill, "to_minutes", lambda _column: minutes):
        with plain_steps():
            assert list(barmill._resample_future_bars(bars, "volume", r)) == plain
        assert_same_outcome(lambda: barmill._resample_future_bars(bars, "volume", r))
