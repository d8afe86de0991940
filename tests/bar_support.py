"""Bar arrays, recorders and the fused-against-plain comparison shared by the
barmill suites."""
import contextlib
import warnings

import numpy as np
from hypothesis import strategies as st

from support import plain_steps

# A typical minute-bar layout: prices float64, volume int32 (the narrow
# volume type catches paths that widen or narrow a column).
BAR_DTYPE = np.dtype([
    ("orig_time", "i8"),
    ("open_price", "f8"),
    ("close_price", "f8"),
    ("high_price", "f8"),
    ("low_price", "f8"),
    ("volume", "i4"),
    ("total_turnover", "f8"),
])

# The field types the fused kernel reduces itself.
KERNEL_TYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f4", "f8"]


def make_bars(n, dtype=BAR_DTYPE):
    """n bars whose every value tells which bar it came from."""
    bars = np.zeros(n, dtype)
    i = np.arange(n)
    for name, value in (("orig_time", 20240102090000 + i * 100), ("open_price", 100 + i), ("close_price", 100.5 + i),
                        ("high_price", 101 + (i * 7) % 5), ("low_price", 99 - (i * 3) % 4),
                        ("volume", 10 * (i + 1)), ("total_turnover", 1000.25 * (i + 1))):
        if name in dtype.names:
            bars[name] = value
    return bars


def aggregate_groups(bars, groups, dtype=None):
    """Expected output, written out per group: first open, last close, block
    high/low, summed volume and turnover, last orig_time."""
    out = np.zeros(len(groups), dtype or bars.dtype)
    rules = {"orig_time": lambda c: c[-1], "open_price": lambda c: c[0],
             "close_price": lambda c: c[-1], "high_price": np.max, "low_price": np.min,
             "volume": np.sum, "total_turnover": np.sum}
    for k, positions in enumerate(groups):
        for name in out.dtype.names:
            out[name][k] = rules[name](bars[name][list(positions)])
    return out


# An x87 long double keeps its value in the low 10 bytes of 12 or 16; numpy
# stores the rest from whatever its temporary held, so those bytes mean nothing.
_LONG_DOUBLE_VALUE_BYTES = 10 if np.finfo(np.longdouble).nmant == 63 else None


def _value_bytes(column):
    """The bytes of a column's values, one row per record."""
    n, size = len(column), column.itemsize * int(np.prod(column.shape[1:]))
    rows = np.frombuffer(np.ascontiguousarray(column).tobytes(), np.uint8).reshape(n, size)
    if column.dtype.base.type in (np.longdouble, np.clongdouble) and _LONG_DOUBLE_VALUE_BYTES:
        part = np.dtype(np.longdouble).itemsize
        rows = rows.reshape(n, size // part, part)[:, :, :_LONG_DOUBLE_VALUE_BYTES]
        rows = rows.reshape(n, size // part * _LONG_DOUBLE_VALUE_BYTES)
    return rows


def assert_same_array(got, expected):
    """Same dtype (layout included) and, column by column, the same bytes."""
    assert isinstance(got, np.ndarray), f"result: {type(got).__name__}, expected an array"
    assert got.dtype == expected.dtype, f"dtype: {got.dtype} != {expected.dtype}"
    assert got.shape == expected.shape, f"shape: {got.shape} != {expected.shape}"
    names = expected.dtype.names or (None,)
    for name in names:
        g = _value_bytes(got if name is None else got[name])
        e = _value_bytes(expected if name is None else expected[name])
        differ = np.flatnonzero((g != e).any(axis=1))
        if len(differ):
            k = differ[0]
            raise AssertionError(f"field {name}: {len(differ)} of {len(g)} records differ, first "
                                 f"[{k}] {g[k].tobytes().hex()} != {e[k].tobytes().hex()}")


@contextlib.contextmanager
def rebound(module, name, value):
    """Rebind a module-level name for the duration of the block."""
    old = module.__dict__[name]
    module.__dict__[name] = value
    try:
        yield value
    finally:
        module.__dict__[name] = old


class Recorder:
    """Stands in for a host function: records its arguments, returns `result`."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result(*args) if callable(self.result) else self.result


def field_bytes(bars):
    """The bytes of every field of a bar array, to check that a call left its
    input unwritten.  Padding between fields is left out: it belongs to no
    field, and numpy leaves it unset in the copies that tobytes makes of
    strided arrays."""
    return [bars[name].tobytes() for name in bars.dtype.names]


@st.composite
def record_types(draw, names, types):
    """Record types for generated bar arrays: the given field names, each of
    one of `types`, packed, aligned or at odd offsets with gaps."""
    formats = [draw(st.sampled_from(types)) for _ in names]
    layout = draw(st.sampled_from(["packed", "aligned", "odd-offsets"]))
    if layout != "odd-offsets":
        return np.dtype(list(zip(names, formats, strict=True)), align=layout == "aligned")
    offsets, pos = [], draw(st.sampled_from([1, 3]))
    for f in formats:
        offsets.append(pos)
        pos += np.dtype(f).itemsize + draw(st.integers(0, 3))
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": pos + draw(st.integers(0, 2))})


# ---------------------------------------------------------------- fused against plain

def outcome(call, raise_fp=False):
    """What a call does: its result or error, and the warnings it issues."""
    with warnings.catch_warnings(record=True) as seen, np.errstate(all="raise" if raise_fp else "warn"):
        warnings.simplefilter("always")
        try:
            result = ("ok", call())
        except Exception as e:  # noqa: BLE001 - the error is what is compared
            result = ("error", type(e), str(e))
    return result, [(w.category, str(w.message)) for w in seen]


def _said(result):
    return "a result" if result[0] == "ok" else f"{result[1].__name__}({result[2]!r})"


def assert_same_outcome(call, raise_fp=False):
    """The fused kernel's outcome is the plain steps' own; returns it."""
    fused = outcome(call, raise_fp)
    with plain_steps():
        plain = outcome(call, raise_fp)
    if plain[0][0] == "ok":
        assert fused[0][0] == "ok", f"outcome: fused {_said(fused[0])} != plain {_said(plain[0])}"
        assert_same_array(fused[0][1], plain[0][1])
    else:
        assert fused[0] == plain[0], f"outcome: fused {_said(fused[0])} != plain {_said(plain[0])}"
    assert fused[1] == plain[1], f"warnings: fused {fused[1]} != plain {plain[1]}"
    return fused[0]
