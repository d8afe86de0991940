"""Bar arrays, recorders and the fused-against-plain comparison shared by the
barmill suites."""
import contextlib
import ctypes
import mmap
import sys
import warnings

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from morvel.ostra.mod.mod_quant_data.data_sources import barmill
from support import plain_steps

# The field types the fused kernel reduces itself.
KERNEL_TYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f4", "f8"]

TABLE_FIELDS = list(barmill.FIELD_AGG_FUNCTIONS)


# ---------------------------------------------------------------- bar arrays

def bar_dtype(price="f8", align=False):
    """A typical minute-bar layout: prices of type `price`, volume int32 (the
    narrow volume type catches paths that widen or narrow a column)."""
    return np.dtype([("orig_time", "i8"), ("open_price", price), ("close_price", price),
                     ("high_price", price), ("low_price", price), ("volume", "i4"),
                     ("total_turnover", price)], align=align)


BAR_DTYPE = bar_dtype()


def make_bars(n, dtype=BAR_DTYPE, seed=None):
    """n bars whose every value tells which bar it came from; with a seed,
    the values past orig_time are random instead, of a size whose float sums
    round (so that the order of additions shows)."""
    bars = np.zeros(n, dtype)
    i = np.arange(n)
    rng = None if seed is None else np.random.default_rng(seed)
    for name, value in (("orig_time", 20240102090000 + i * 100), ("open_price", 100 + i),
                        ("close_price", 100.5 + i), ("high_price", 101 + (i * 7) % 5),
                        ("low_price", 99 - (i * 3) % 4), ("volume", 10 * (i + 1)),
                        ("total_turnover", 1000.25 * (i + 1))):
        if name in dtype.names:
            random = rng is not None and name != "orig_time"
            bars[name] = rng.standard_normal(n) * 1e3 if random else value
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


PAGE = mmap.PAGESIZE

if sys.platform == "win32":
    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.VirtualAlloc.restype = ctypes.c_void_p
    _kernel32.VirtualAlloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_ulong,
                                       ctypes.c_ulong]
    _kernel32.VirtualProtect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong)]

    def _fresh_pages(size):
        """Zeroed read-write pages (never freed) and their address."""
        base = _kernel32.VirtualAlloc(None, size, 0x3000, 0x04)  # commit and reserve; read-write
        if not base:
            raise ctypes.WinError(ctypes.get_last_error())
        return memoryview((ctypes.c_char * size).from_address(base)).cast("B"), base

    def _make_unreadable(address):
        if not _kernel32.VirtualProtect(address, PAGE, 0x01, ctypes.byref(ctypes.c_ulong())):
            raise ctypes.WinError(ctypes.get_last_error())
else:
    _libc = ctypes.CDLL(None, use_errno=True)
    _libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]

    def _fresh_pages(size):
        """Zeroed read-write pages and their address."""
        mm = mmap.mmap(-1, size)
        base = ctypes.addressof(ctypes.c_char.from_buffer(mm))  # the export ends with the statement
        return memoryview(mm), base

    def _make_unreadable(address):
        if _libc.mprotect(address, PAGE, 0) != 0:
            raise OSError(ctypes.get_errno(), "mprotect")


def guarded_memory(nbytes, below=False):
    """Fresh writable memory of nbytes, zeroed, between two unreadable pages:
    its last byte right before the one above (or, `below`, its first byte
    right after the one below), so that a read past it faults.  Memory of
    whole pages touches both."""
    pages = max(1, -(-nbytes // PAGE))
    memory, base = _fresh_pages((pages + 2) * PAGE)
    for page in (0, pages + 1):
        _make_unreadable(base + page * PAGE)
    start = PAGE if below else (pages + 1) * PAGE - nbytes
    return memory[start:start + nbytes]


def field_bytes(bars):
    """The bytes of every field of a bar array, to check that a call left its
    input unwritten.  Padding between fields is left out: it belongs to no
    field, and numpy leaves it unset in the copies that tobytes makes of
    strided arrays.  Each field is read as raw bytes: a copy of its own type
    need not keep them (numpy 2.4 copies a strided raw-void field with some
    bytes unset, and extended precision may lose its padding)."""
    return [raw_bytes(bars[name]) for name in bars.dtype.names]


def raw_bytes(column):
    """The bytes of each element of an array, as they are in memory (the
    addresses, for objects)."""
    if column.dtype.hasobject or column.dtype.itemsize == 0:
        return column.tobytes()
    return column.view(np.dtype((np.uint8, column.dtype.itemsize))).tobytes()


# ---------------------------------------------------------------- generated bar arrays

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


@st.composite
def bar_arrays(draw, fields, types, min_len, need_orig_time, rare_types=()):
    """Bar arrays of up to 40 records: up to 8 of `fields`, each of one of
    `types` (or, one time in five, of `rare_types` too), as a whole array or
    as a view: reversed (negative stride), every other record, or offset into
    a buffer."""
    names = draw(st.lists(st.sampled_from(fields), min_size=1, max_size=8, unique=True))
    if need_orig_time and "orig_time" not in names:
        names.insert(draw(st.integers(0, len(names))), "orig_time")
    if rare_types and draw(st.integers(0, 4)) == 0:
        types = types + rare_types
    dtype = draw(record_types(names, types))
    n = draw(st.integers(min_len, 40))
    view = draw(st.sampled_from(["whole", "reversed", "step", "offset"]))
    total = {"whole": n, "reversed": n, "step": 2 * n, "offset": n + 3}[view]
    bars = np.zeros(total, dtype)
    for name in names:
        bars[name] = draw(hnp.arrays(dtype[name].base, (total,) + dtype[name].shape))
    return {"whole": bars, "reversed": bars[::-1], "step": bars[::2], "offset": bars[3:]}[view]


@st.composite
def field_choices(draw, bars):
    """The `fields` argument, as a factory, so that a generator can be made
    afresh for each call."""
    names = list(bars.dtype.names)
    kind = draw(st.sampled_from(["none", "str", "list", "tuple", "generator"]))
    if kind == "none":
        return lambda: None
    if kind == "str":
        name = draw(st.sampled_from(names))
        return lambda: name
    chosen = draw(st.lists(st.sampled_from(names), unique=True))
    return {"list": lambda: list(chosen), "tuple": lambda: tuple(chosen),
            "generator": lambda: (f for f in chosen)}[kind]


# ---------------------------------------------------------------- stand-ins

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


class NumpyView:
    """Stands in for a module's `np`: hands out numpy's attributes and logs
    each name looked up; with `calls`, hands out callables that also log
    each call, as "name()"."""

    def __init__(self, log, calls=False):
        self._log, self._calls = log, calls

    def __getattr__(self, name):
        self._log.append(name)
        value = getattr(np, name)
        if not self._calls:
            return value

        def call(*args, **kwargs):
            self._log.append(name + "()")
            return value(*args, **kwargs)
        return call


# ---------------------------------------------------------------- comparison

# An x87 long double keeps its value in the low 10 bytes of 12 or 16; numpy
# stores the rest from whatever its temporary held, so those bytes mean nothing.
_LONG_DOUBLE_VALUE_BYTES = 10 if np.finfo(np.longdouble).nmant == 63 else None


def _value_bytes(column):
    """The bytes of a column's values, one row per record; of records inside
    records, the bytes of their fields (numpy copies none of the padding)."""
    if column.dtype.names:
        parts = [_value_bytes(column[name]) for name in column.dtype.names]
        return np.concatenate(parts, axis=1) if parts else np.zeros((len(column), 0), np.uint8)
    if column.dtype.kind == "O":  # Python objects: their types and values, not where they live
        rows = [[f"{type(x).__name__}:{x!r}" for x in np.ravel(value)] for value in column]
        return np.array(rows, dtype=object).reshape(len(column), -1) if rows else np.zeros((0, 1), object)
    n, size = len(column), column.itemsize * int(np.prod(column.shape[1:]))
    rows = np.frombuffer(np.ascontiguousarray(column).tobytes(), np.uint8).reshape(n, size)
    if column.dtype.base.type in (np.longdouble, np.clongdouble) and _LONG_DOUBLE_VALUE_BYTES:
        part = np.dtype(np.longdouble).itemsize
        rows = rows.reshape(n, size // part, part)[:, :, :_LONG_DOUBLE_VALUE_BYTES]
        rows = rows.reshape(n, size // part * _LONG_DOUBLE_VALUE_BYTES)
    return rows


def _unset_bytes(dtype):
    """The offsets in a record that numpy may leave unset: the padding of
    extended-precision fields, which other fields may overlap."""
    unset = set()
    if not _LONG_DOUBLE_VALUE_BYTES:
        return unset
    part = np.dtype(np.longdouble).itemsize
    for name in dtype.names or ():
        field, offset = dtype.fields[name][:2]
        if field.base.type in (np.longdouble, np.clongdouble):
            for start in range(offset, offset + field.itemsize, part):
                unset.update(range(start + _LONG_DOUBLE_VALUE_BYTES, start + part))
    return unset


def assert_same_array(got, expected):
    """Same dtype (layout included) and, column by column, the same bytes."""
    assert isinstance(got, np.ndarray), f"result: {type(got).__name__}, expected an array"
    assert got.dtype == expected.dtype, f"dtype: {got.dtype} != {expected.dtype}"
    assert got.shape == expected.shape, f"shape: {got.shape} != {expected.shape}"
    names = expected.dtype.names or (None,)
    unset = _unset_bytes(expected.dtype)
    for name in names:
        g = _value_bytes(got if name is None else got[name])
        e = _value_bytes(expected if name is None else expected[name])
        if name is not None and unset and g.dtype == np.uint8:
            # Where a field overlaps such padding, those bytes are numpy's to leave.
            field, offset = expected.dtype.fields[name][:2]
            keep = [k for k in range(g.shape[1]) if offset + k not in unset]
            if g.shape[1] == field.itemsize and len(keep) < g.shape[1]:
                g, e = g[:, keep], e[:, keep]
        differ = np.flatnonzero((g != e).any(axis=1))
        if len(differ):
            k = differ[0]
            def show(row):
                return repr(list(row)) if row.dtype == object else row.tobytes().hex()
            raise AssertionError(f"field {name}: {len(differ)} of {len(g)} records differ, first "
                                 f"[{k}] {show(g[k])} != {show(e[k])}")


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
