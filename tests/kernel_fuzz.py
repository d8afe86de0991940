"""Differential fuzzing of the fused kernel against the plain numpy steps
(MORVEL_BARMILL_PLAIN=1), over cases drawn from numpy's Generator: case i of
seed s is always the same input, so any case can be replayed on its own.

Besides record types, views and values, a case may draw what user code
brings to a call: titles, records inside records, object fields; read-only,
bytes-backed and memory-mapped records; `resample` as a numpy integer or an
__index__ object; host functions that return odd ordinals or group starts
(unsorted, short, strided, objects, unsigned, huge ordinals past float
precision); table entries replaced, among them an aggregator that edits the
group starts in place; a warning hook (warnings.showwarning or numpy's error
callback) that changes the table mid-call.  Results, errors, warnings and
what the hook saw must be the same both ways.

A wrong read may kill the process, so the cases run in workers (forked, or
fresh interpreters where the system does not fork): a worker that dies is
reported as a crash of the case it was on, and a new one goes on with the
next case.  barmill/test_kernel_fuzz.py runs this in child
interpreters; by hand:

    python tests/kernel_fuzz.py                          # the test's cases
    MORVEL_FUZZ_SEED=7 MORVEL_FUZZ_CASES=20000 python tests/kernel_fuzz.py
    python tests/kernel_fuzz.py --seed 7 --case 1234     # one case, in this process
"""
import argparse
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import traceback
import warnings


if __name__ == "__main__":
    # The workers are forked: no idle BLAS threads in the process that forks them.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bar_support import (KERNEL_TYPES, TABLE_FIELDS, assert_same_outcome, field_bytes,  # noqa: E402
                         guarded_memory, rebound)
from morvel.ostra.mod.mod_quant_data.data_sources import barmill  # noqa: E402

SEED = int(os.environ.get("MORVEL_FUZZ_SEED", "20240611"))
CASES = int(os.environ.get("MORVEL_FUZZ_CASES", "3000"))

EXTRA_FIELD = "extra_col"  # a field the table lacks

_SWAPPED = ">" if sys.byteorder == "little" else "<"
# Types the kernel only copies (first/last) or hands back to numpy: records
# inside records among them, packed and aligned.
OTHER_TYPES = ["f2", _SWAPPED + "f8", _SWAPPED + "i4", "c8", "(2,)f4", "(2,)?", "M8[s]", "S3",
               "U1", "V4", "g", np.dtype([("x", "<f8"), ("y", "i1")]),
               np.dtype([("x", "i1"), ("y", "<f4"), ("z", "<i2")], align=True)]


# ---------------------------------------------------------------- memory

def memory(rng, nbytes, placement):
    """A writable buffer of nbytes random bytes and the offset they start at."""
    if placement == "heap":
        shift = int(rng.choice([0, 0, 0, 1, 3, 4]))  # misaligned starts now and then
        buf = rng.integers(0, 256, nbytes + shift, dtype=np.uint8)
        return buf, shift
    buf = guarded_memory(nbytes, placement == "guard-below")
    buf[:] = rng.bytes(nbytes)
    return buf, 0


# ---------------------------------------------------------------- record types

def pick_format(rng, others):
    if others and rng.random() < 0.3:
        return OTHER_TYPES[int(rng.integers(len(OTHER_TYPES)))]
    return str(rng.choice(KERNEL_TYPES))


def titles(rng, count):
    """Titles for some fields (each also a key of the record type's fields)."""
    return [f"t_{k}" if rng.random() < 0.6 else None for k in range(count)]


def record_type(rng, path):
    """A record type and its compact description."""
    count = int(rng.integers(1, 18)) if rng.random() < 0.15 else int(rng.integers(1, 9))
    names = [str(x) for x in rng.choice(TABLE_FIELDS, count, replace=False)]
    if path == "minute" and "orig_time" not in names and rng.random() < 0.97:
        names.insert(int(rng.integers(0, len(names) + 1)), "orig_time")
    if rng.random() < 0.1:
        names.insert(int(rng.integers(0, len(names) + 1)), EXTRA_FIELD)
    others = rng.random() < 0.35
    formats = [pick_format(rng, others) for _ in names]
    objects = rng.random() < 0.05
    if objects:  # a field of Python objects: numpy's steps only
        formats[int(rng.integers(len(formats)))] = "O"
    sizes = [np.dtype(f).itemsize for f in formats]
    layout = str(rng.choice(["packed", "aligned", "odd", "shuffled", "overlap", "free"],
                            p=[0.3, 0.2, 0.15, 0.1, 0.15, 0.1]))
    if objects:  # numpy keeps object fields apart and aligned
        layout = layout if layout in ("packed", "aligned") else "aligned"
    titled = rng.random() < 0.2
    if layout in ("packed", "aligned"):
        keys = names
        if titled:
            keys = [n if t is None else (t, n) for n, t in zip(names, titles(rng, len(names)), strict=True)]
        dt = np.dtype(list(zip(keys, formats, strict=True)), align=layout == "aligned")
    else:
        offsets, pos = [], 0
        if layout == "odd":  # odd offsets with gaps between fields
            pos = int(rng.choice([1, 3]))
            for size in sizes:
                offsets.append(pos)
                pos += size + int(rng.integers(0, 4))
        elif layout == "shuffled":  # offsets in another order than the names
            offsets = [0] * len(names)
            for k in rng.permutation(len(names)):
                offsets[k] = pos
                pos += sizes[k]
        elif layout == "overlap":  # some fields over (part of) the one before
            for k, size in enumerate(sizes):
                if k and rng.random() < 0.5:
                    offsets.append(offsets[-1] + int(rng.integers(0, sizes[k - 1])))
                else:
                    offsets.append(pos)
                pos = max(pos, offsets[-1] + size)
        else:  # anywhere in the record, overlaps and all
            span = sum(sizes)
            offsets = [int(rng.integers(0, span)) for _ in sizes]
        end = max(o + s for o, s in zip(offsets, sizes, strict=True))
        itemsize = end + (int(rng.integers(0, 9)) if rng.random() < 0.5 else 0)
        spec = {"names": names, "formats": formats, "offsets": offsets, "itemsize": itemsize}
        if titled:
            spec["titles"] = titles(rng, len(names))
        dt = np.dtype(spec)
    fields = " ".join(f"{n}:{np.dtype(f).str if np.dtype(f).names else f}@{dt.fields[n][1]}"
                      + (f"({dt.fields[n][2]})" if len(dt.fields[n]) > 2 else "")
                      for n, f in zip(names, formats, strict=True))
    return dt, f"{{{fields} /{dt.itemsize}}}"


# ---------------------------------------------------------------- arrays

def length(rng):
    u = rng.random()
    if u < 0.02:
        return 0
    if u < 0.3:
        return int(rng.integers(1, 12))
    if u < 0.96:
        return int(rng.integers(1, 501))
    return int(rng.integers(1000, 5001))  # past a block of records and the lock threshold


def place(rng, dt, n):
    """A one-dimensional view of n records of type dt over random bytes, as a
    view a caller could make: whole, sliced by a step of either sign, from an
    offset, every record the same one, or records an odd number of bytes
    apart.  On the heap, or with the bytes of the records ending (or starting)
    right at an unreadable page.  Also the buffer, when the view is over one
    on the heap."""
    if dt.hasobject:
        return place_objects(rng, dt, n)
    layout = str(rng.choice(["whole", "offset", "step", "zero", "odd"], p=[0.2, 0.15, 0.45, 0.05, 0.15]))
    placement = str(rng.choice(["heap", "guard-above", "guard-below"], p=[0.6, 0.28, 0.12]))
    heap = lambda buf: buf if placement == "heap" else None  # noqa: E731
    size = dt.itemsize
    step = 1
    if layout == "step":
        step = int(rng.choice([2, 3, 5, -1, -2, -3, -5, int(rng.integers(2, 9)) * int(rng.choice([-1, 1]))]))
    if layout == "odd":
        stride = (size + int(rng.integers(1, 10))) * int(rng.choice([-1, 1]))
        span = (n - 1) * abs(stride) + size if n else size
        head = tail = 0 if placement != "heap" else int(rng.integers(0, 2 * size + 1))
        buf, offset = memory(rng, head + span + tail, placement)
        low = offset + head
        view = np.ndarray((n,), dt, buffer=buf, offset=low + (n - 1) * abs(stride) if stride < 0 and n else low,
                          strides=(stride,))
        return view, f"stride {stride} {placement}", heap(buf)
    # A base array of whole records, then sliced: record j of the view is base[start + j * step].
    used = (n - 1) * abs(step) + 1 if n else 1
    if layout == "zero":
        used = 1
    slack = 0 if layout == "whole" else int(rng.integers(0, abs(step) + 3))
    if placement == "heap":
        before = int(rng.integers(0, slack + 1))
    else:  # the used record farthest toward the guard is the base's record on that side
        before = slack if placement == "guard-above" else 0
    total = before + used + (slack - before)
    buf, offset = memory(rng, total * size, placement)
    base = np.ndarray((total,), dt, buffer=buf, offset=offset)
    first, last = before, before + used - 1  # the base records the view spans
    if n == 0:
        view = base[first:first]
        what = "empty"
    elif layout == "zero":
        view = np.lib.stride_tricks.as_strided(base[first:], shape=(n,), strides=(0,))
        what = "stride 0"
    elif step > 0:
        view = base[first:last + 1:step]
        what = "whole" if layout == "whole" else f"[{first}:{last + 1}:{step}] of {total}"
    else:
        view = base[last:first - 1 if first else None:step]
        what = f"[{last}:{first - 1 if first else ''}:{step}] of {total}"
    assert len(view) == n, (layout, n, len(view))
    return view, f"{what} {placement}", heap(buf)


def place_objects(rng, dt, n):
    """Records holding Python objects cannot lie over raw bytes: numpy's own
    zeroed records (None in the object fields), whole, from an offset or
    every few records."""
    layout = str(rng.choice(["whole", "offset", "step"]))
    step = int(rng.choice([2, 3, -1, -2])) if layout == "step" else 1
    skip = 3 if layout == "offset" else 0
    base = np.zeros(skip + n * abs(step), dt)
    view = base[skip:][::step]
    assert len(view) == n, (layout, n, len(view))
    return view, f"objects {layout} {step}", None


def rehome(rng, view, buf):
    """The same records over other storage, now and then: read-only, or the
    bytes copied into a bytes object or a memory-mapped temporary file (read
    only, written through or copy-on-write)."""
    how = str(rng.choice(["as is", "read-only", "bytes", "memmap"], p=[0.76, 0.08, 0.08, 0.08]))
    if how == "read-only":
        view.setflags(write=False)
        return view, " read-only"
    if how == "as is" or buf is None or len(view) == 0:
        return view, ""
    offset = view.__array_interface__["data"][0] - buf.__array_interface__["data"][0]
    raw = buf.tobytes()
    if how == "bytes":
        storage, text = np.frombuffer(raw, np.uint8), " bytes"
    else:
        mode = str(rng.choice(["r", "r+", "c"]))
        with tempfile.TemporaryFile() as f:  # the mapping outlives the file's name and handle
            f.write(raw)
            f.flush()
            storage, text = np.memmap(f, np.uint8, mode, shape=(len(raw),)), f" memmap {mode}"
    return np.ndarray(view.shape, view.dtype, buffer=storage, offset=offset, strides=view.strides), text


SPECIAL_FLOATS = [np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, 1e300, -1e300, 5e-324, 1e38, 65504.0]
SIGNALLING_NAN = {2: 0x7D00, 4: 0x7FA00000, 8: 0x7FF4000000000001}


def nice_values(rng, column):
    """Small, readable values of the column's type, with now and then an
    extreme one: NaN, infinities, signed zeros, signalling NaNs, the type's
    limits, bool bytes other than 0 and 1."""
    n, dt = len(column), column.dtype
    shape = column.shape
    kind = dt.kind
    if kind == "b":
        column[...] = rng.random(shape) < 0.5
        if rng.random() < 0.3:
            raw = column.view(np.uint8)
            raw[...] = np.where(rng.random(shape) < 0.2, rng.choice([2, 0x37, 0xFF], shape), raw)
    elif kind in "iu":
        info = np.iinfo(dt)
        column[...] = rng.integers(max(info.min, -5), min(info.max, 100), shape, endpoint=True)
        if rng.random() < 0.3:
            extremes = np.array([info.min, info.max, info.max - 1, info.min + 1], dtype=dt)
            column[...] = np.where(rng.random(shape) < 0.2, rng.choice(extremes, shape), column)
    elif kind == "f":
        values = np.round(rng.normal(0, 100, shape), 2) if rng.random() < 0.7 else rng.integers(-9, 9, shape)
        with np.errstate(all="ignore"):
            column[...] = values
            if rng.random() < 0.35:
                specials = rng.choice(SPECIAL_FLOATS, shape)
                column[...] = np.where(rng.random(shape) < 0.15, specials, column)
        if dt.itemsize in SIGNALLING_NAN and rng.random() < 0.15 and n:
            raw = column.view(dt.str.replace("f", "u"))
            raw[int(rng.integers(0, n))] = SIGNALLING_NAN[dt.itemsize]
    elif kind == "c":
        column[...] = rng.normal(0, 10, shape) + 1j * rng.normal(0, 10, shape)
    elif kind == "M":
        column[...] = rng.integers(0, 10**9, shape).astype("M8[s]")
        if rng.random() < 0.2 and n:
            column[int(rng.integers(0, n))] = np.datetime64("NaT")
    elif kind == "S":
        column[...] = rng.choice([b"", b"a", b"ab", b"xyz"], shape)
    elif kind == "U":
        column[...] = rng.choice(["", "a", "\u00e9", "\U0001f600"], shape)
    elif kind == "O":
        pool = [0, 1, -2, 2.5, None, "a", float("nan"), 10**30]
        picks = [pool[i] for i in rng.integers(0, len(pool), column.size)]
        column[...] = np.array(picks + [None], dtype=object)[:-1].reshape(shape)
    # void fields keep their random bytes


def fill(rng, bars):
    """Random bytes everywhere (done by memory()); then all, some or none of
    the fields given nice values instead."""
    mode = str(rng.choice(["random", "nice", "mixed"], p=[0.35, 0.4, 0.25]))
    if bars.dtype.hasobject:  # no random bytes there, only None
        mode = "nice"
    if mode != "random":
        for name in bars.dtype.names:
            if mode == "nice" or rng.random() < 0.5:
                nice_values(rng, bars[name])
    return mode


# ---------------------------------------------------------------- minute ordinals

ORDINAL_TYPES = ["i8", "i8", "i8", "i4", "i2", "i1", "u4", "u8", "u2", "u1", "f8", "f4",
                 _SWAPPED + "i8"]


def ordinals(rng, n, r):
    """What to_minutes returns for the case: n ordinals, mostly sorted."""
    kind = str(rng.choice(["steps", "repeats", "sparse", "negative", "unsorted", "fraction"]))
    start = int(rng.integers(-5, 50)) if rng.random() < 0.7 else 0
    if kind == "steps":
        values = start + np.cumsum(rng.integers(0, 3, n))
    elif kind == "repeats":
        values = start + np.cumsum(np.where(rng.random(n) < 0.7, 0, rng.integers(1, 6, n)))
    elif kind == "sparse":  # empty blocks between bars
        values = start + np.cumsum(rng.integers(0, 2 * r + 3, n))
    elif kind == "negative":
        values = -int(rng.integers(1, 3 * r + 50)) + np.cumsum(rng.integers(0, 3, n))
    elif kind == "unsorted":
        values = rng.integers(-20, 3 * n + 10, n)
    else:
        values = start + np.cumsum(rng.random(n) * 3)
        if rng.random() < 0.1 and n:
            values[int(rng.integers(0, n))] = np.nan
    with np.errstate(invalid="ignore"):  # a NaN made an integer
        minutes = values.astype(str(rng.choice(ORDINAL_TYPES)))
        if minutes.dtype.kind == "u":  # no wrap to a huge last ordinal (a grid too big to build)
            minutes = np.abs(values).astype(minutes.dtype)
    spread = ""
    if rng.random() < 0.2:  # every other element of a larger array
        wide = np.zeros(2 * n, minutes.dtype)
        wide[::2] = minutes
        minutes, spread = wide[::2], " strided"
    return odd_ordinals(rng, minutes, f"minutes {minutes.dtype.str}{spread} {kind}")


def odd_ordinals(rng, minutes, text):
    """What a host's to_minutes might return besides: Python objects, fewer
    ordinals than bars, a read-only array."""
    odd = str(rng.choice(["", "object", "short", "read-only"], p=[0.88, 0.04, 0.04, 0.04]))
    if odd == "object":
        minutes = minutes.astype(object)
    elif odd == "short":
        minutes = minutes[:int(rng.integers(0, len(minutes) + 1))]
    elif odd == "read-only":
        minutes.setflags(write=False)
    head = ",".join(str(x) for x in minutes[:6].tolist())
    n = len(minutes)
    return minutes, (f"{text}{' ' + odd if odd else ''} [{head}{',..' if n > 6 else ''}] "
                     f"last {minutes[-1] if n else '-'}")


# Past these ends numpy's rounded quotient may size the grid a block short.
HUGE_ORDINALS = {"i8": (40, 56), "f8": (40, 56), "f4": (22, 31), "u4": (22, 32)}  # r bits, end bits


def huge_ordinals(rng, n):
    """Ordinals up to and past float precision, with a step that keeps the
    grid to at most 2**14 blocks; the end M + 1 often just past a multiple
    of r, where a rounded quotient loses a block.  (minutes, r, text)"""
    kind = str(rng.choice(list(HUGE_ORDINALS)))
    r_bits, end_bits = HUGE_ORDINALS[kind]
    blocks_bits = int(rng.integers(1, 15))
    bits = int(rng.integers(blocks_bits + 1, end_bits + 1))
    r = min(2**r_bits, max(1, 2 ** (bits - blocks_bits) + int(rng.integers(0, 2 ** (bits - blocks_bits)))))
    blocks = int(rng.integers(2 ** (blocks_bits - 1), 2**blocks_bits))
    past = int(rng.choice([0, 1, 2, 3, int(rng.integers(0, r)), r - 1]))
    end = min(blocks * r + past, 2**end_bits - 1)
    low = max(0, end - 1 - 3 * r)
    values = np.sort(np.array([int(x) for x in rng.integers(0, end - low, n)], dtype=object) + low)
    if n:
        values[-1] = end - 1
    minutes = np.array(values.tolist(), dtype=np.uint64 if kind == "u4" else np.int64).astype(kind)
    return (*odd_ordinals(rng, minutes, f"minutes {minutes.dtype.str} huge end={end}"), r)


# ---------------------------------------------------------------- host functions and table

class Index:
    """An integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


def step_argument(rng, r):
    """`resample` as given: mostly an int, now and then a numpy integer or an
    object with __index__."""
    if rng.random() < 0.9:
        return r, ""
    kinds = ["int64", "uint64", "index"] + ["int32"] * (r < 2**31) + ["int16"] * (r < 2**15) \
        + ["uint8"] * (r < 2**8)
    kind = kinds[int(rng.integers(len(kinds)))]
    return (Index(r) if kind == "index" else getattr(np, kind)(r)), f" r as {kind}"


def _read_only(starts):
    starts.setflags(write=False)
    return starts


# What a host's unique_sorted might return instead of the distinct positions
# in order, as intp: applied to np.unique of the positions.
UNIQUE_VARIANTS = {
    "reversed": lambda u: u[::-1].copy(),
    "rolled": lambda u: np.roll(u, 1),
    "short": lambda u: u[:-1],
    "short at the front": lambda u: u[1:].copy(),
    "strided": lambda u: np.repeat(u, 2)[::2],
    "object": lambda u: u.astype(object),
    "uint64": lambda u: u.astype(np.uint64),
    "uint32": lambda u: u.astype(np.uint32),
    "uint8": lambda u: u.astype(np.uint8),
    "int16": lambda u: u.astype(np.int16),
    "swapped": lambda u: u.astype(_SWAPPED + "i8"),
    "bool": lambda u: u.astype(bool),
    "float": lambda u: u.astype(np.float64),
    "list": lambda u: u.tolist(),
    "read-only": _read_only,
}


def host_unique(variant):
    if variant == "repeats":  # the positions themselves
        return lambda positions: positions
    return lambda positions: UNIQUE_VARIANTS[variant](np.unique(positions))


# Table entries: the table's own kinds, and one ufunc the kernel leaves alone.
TABLE_VALUES = {"first": "first", "last": "last", "add": np.add, "maximum": np.maximum,
                "minimum": np.minimum, "multiply": np.multiply}

# Edits of the group starts in place, by a foreign aggregator; each raises,
# the same way both times, where the starts do not allow it.
STARTS_EDITS = {
    "move": lambda s: s.__setitem__(len(s) // 2, s[len(s) // 2] + 1),
    "repeat": lambda s: s.__setitem__(-1, s[0]),
    "past the input": lambda s: s.__setitem__(-1, 10**6),
    "negative": lambda s: s.__setitem__(0, -1),
    "reversed": lambda s: s.__setitem__(slice(None), s[::-1].copy()),
    "re-typed": lambda s: setattr(s, "dtype", np.uint64),
    "shrunk": lambda s: s.resize(max(len(s) - 1, 0), refcheck=False),
}


class StartsEditor:
    """A foreign aggregator: numpy's sum, then an edit of the group starts it
    was given."""

    def __init__(self, edit):
        self.edit = edit

    def reduceat(self, column, starts):
        out = np.add.reduceat(column, starts)
        STARTS_EDITS[self.edit](starts)
        return out


def table_entry(spec):
    kind, name = spec
    return StartsEditor(name) if kind == "editor" else TABLE_VALUES[name]


def table_changes(rng, names):
    """Entries of the table replaced for the case: {field: (kind, name)}."""
    changes = {}
    if rng.random() < 0.12:
        for f in rng.choice(names, min(len(names), int(rng.integers(1, 3))), replace=False):
            changes[str(f)] = ("value", str(rng.choice(list(TABLE_VALUES))))
    if rng.random() < 0.1:
        changes[str(rng.choice(names))] = ("editor", str(rng.choice(list(STARTS_EDITS))))
    return changes


def hook_plan(rng, names):
    """A warning hook (warnings.showwarning or numpy's error callback) that
    changes the table whenever numpy reports a floating-point error:
    (hook, action, field, value), or None."""
    if rng.random() >= 0.2:
        return None
    return (str(rng.choice(["showwarning", "seterrcall"])), str(rng.choice(["set", "rebind", "delete"])),
            str(rng.choice(names)), str(rng.choice(list(TABLE_VALUES))))


def provoke(rng, bars):
    """Values whose sums overflow or are inf - inf in some float fields, so
    that numpy reports errors to the hook; the names of those fields."""
    provoked = []
    for name in bars.dtype.names:
        column = bars[name]
        if column.dtype.kind == "f" and column.ndim == 1 and rng.random() < 0.6:
            big = np.finfo(column.dtype).max * 0.75 if rng.random() < 0.6 else np.inf
            column[...] = np.where(rng.random(len(column)) < 0.5, big, -big) if rng.random() < 0.5 else big
            provoked.append(name)
    return provoked


def run_hook(plan):
    _hook, action, field, value = plan
    if action == "set":
        barmill.FIELD_AGG_FUNCTIONS[field] = TABLE_VALUES[value]
    elif action == "rebind":
        barmill.FIELD_AGG_FUNCTIONS = dict(barmill.FIELD_AGG_FUNCTIONS, **{field: TABLE_VALUES[value]})
    else:
        barmill.FIELD_AGG_FUNCTIONS.pop(field, None)


# ---------------------------------------------------------------- cases

class Case:
    def __init__(self, seed, index):
        rng = np.random.default_rng([seed, index])
        self.seed, self.index = seed, index
        self.path = str(rng.choice(["count", "minute"]))
        dt, type_text = record_type(rng, self.path)
        n = length(rng)
        self.bars, layout_text, buf = place(rng, dt, n)
        values = fill(rng, self.bars)
        self.hook = hook_plan(rng, list(dt.names))
        provoked = provoke(rng, self.bars) if self.hook else []
        self.bars, storage_text = rehome(rng, self.bars, buf)
        u = rng.random()
        if u < 0.35:
            self.r = int(rng.integers(1, 9))
        elif u < 0.85:
            self.r = int(rng.integers(1, 301))
        elif u < 0.97:
            self.r = n + int(rng.integers(0, 50)) or 1
        else:
            self.r = int(rng.integers(300, 100000))
        self.include_last = bool(rng.random() < 0.5)
        self.raise_fp = bool(rng.random() < 0.25)
        self.fields = self._fields(rng, dt)
        self.minutes, minute_text, self.unique = None, "", None
        if self.path == "minute":
            if rng.random() < 0.06:
                self.minutes, minute_text, self.r = huge_ordinals(rng, n)
            else:
                self.minutes, minute_text = ordinals(rng, n, self.r)
            if rng.random() < 0.2:
                self.unique = str(rng.choice([*UNIQUE_VARIANTS, "repeats"]))
        self.r_arg, r_text = step_argument(rng, self.r)
        self.changes = table_changes(rng, list(dt.names))
        if provoked:  # summed, unless the case says otherwise
            self.changes.setdefault(provoked[0], ("value", "add"))
        host = f" unique_sorted {self.unique}" if self.unique else ""
        table = " table " + ",".join(f"{f}={k}:{v}" for f, (k, v) in self.changes.items()) if self.changes else ""
        hook = " hook {} {} {} {}".format(*self.hook) if self.hook else ""
        self.text = (f"{self.path} n={n} r={self.r}{r_text} include_last={self.include_last} "
                     f"fp={'raise' if self.raise_fp else 'warn'} fields={self.fields!r} values={values} "
                     f"view={layout_text}{storage_text} dtype={type_text} {minute_text}{host}{table}{hook}"
                     ).rstrip()

    @staticmethod
    def _fields(rng, dt):
        table_names = [x for x in dt.names if x != EXTRA_FIELD]
        u = rng.random()
        if u < 0.35 and (EXTRA_FIELD not in dt.names or rng.random() < 0.1):
            return None
        if u < 0.55:
            return str(rng.choice(table_names))
        count = int(rng.integers(1, len(table_names) + 1))
        return [str(x) for x in rng.permutation(table_names)[:count]]

    def call(self, log):
        """The call, with the case's host functions, table and hook; what the
        hook sees goes to `log`."""
        fn = barmill._simple_resample_bars if self.path == "count" else barmill._resample_future_bars
        with contextlib.ExitStack() as stack:
            table = dict(barmill.FIELD_AGG_FUNCTIONS)  # a fresh one each time: hooks change it
            table.update({f: table_entry(spec) for f, spec in self.changes.items()})
            stack.enter_context(rebound(barmill, "FIELD_AGG_FUNCTIONS", table))
            if self.minutes is not None:
                minutes = self.minutes
                stack.enter_context(rebound(barmill, "to_minutes", lambda _column: minutes))
            if self.unique:
                stack.enter_context(rebound(barmill, "unique_sorted", host_unique(self.unique)))
            if self.hook:
                def on_error(*args):
                    log.append(repr(args[:2]) if self.hook[0] == "showwarning" else repr(args))
                    run_hook(self.hook)

                # Inside outcome()'s own settings, which the hook overrides.
                if self.hook[0] == "showwarning":
                    stack.enter_context(rebound(warnings, "showwarning", on_error))
                else:
                    stack.enter_context(np.errstate(all="call", call=on_error))
            return fn(self.bars, self.fields, self.r_arg, self.include_last)

    def check(self):
        """None when both ways agree, else what differs."""
        before = field_bytes(self.bars)
        logs = []

        def call():
            logs.append([])
            return self.call(logs[-1])

        try:
            assert_same_outcome(call, self.raise_fp)
        except AssertionError as e:
            return str(e)
        if logs[0] != logs[1]:
            return f"hook calls: fused {logs[0]} != plain {logs[1]}"
        if field_bytes(self.bars) != before:
            return "input written"
        return None

    def kind(self, failure):
        """The failure with the case's particulars left out, to group cases by."""
        m = re.match(r"field (\S+): ", failure)
        name = m and (self.fields if m.group(1) == "None" else m.group(1))
        if name in (self.bars.dtype.names or ()):
            if overlaps(self.bars.dtype, name):
                return "field bytes differ: overlapping fields"
            agg = barmill.FIELD_AGG_FUNCTIONS.get(name)
            return f"field bytes differ: {getattr(agg, '__name__', agg)} of {self.bars.dtype[name].str}"
        return re.sub(r"\d+", "#", failure)


def overlaps(dt, name):
    off, size = dt.fields[name][1], dt[name].itemsize
    return any(dt.fields[other][1] < off + size and off < dt.fields[other][1] + dt[other].itemsize
               for other in dt.names if other != name)


# ---------------------------------------------------------------- running

def work(seed, indices, out):
    """Runs the cases, writing `case i` before each and a JSON line per failure."""
    def say(line):
        os.write(out, (line + "\n").encode())

    for i in indices:
        say(f"case {i}")
        try:
            case = Case(seed, i)
            failure = case.check()
            kind = case.kind(failure) if failure else None
            text = case.text
        except Exception:  # noqa: BLE001 - a fault of the fuzzer itself, reported as one
            failure, kind, text = traceback.format_exc(), "fuzzer error", f"case {i}"
        if failure:
            say(json.dumps({"case": i, "seed": seed, "kind": kind, "failure": failure, "case_text": text}))
    say("done")


def died(status):
    if os.WIFSIGNALED(status):
        return f"crashed: killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"crashed: exit status {os.WEXITSTATUS(status)}"


def run_worker(seed, pending):
    """Runs the pending cases in a worker; returns what it wrote and how it
    ended, should it die."""
    sys.stdout.flush()
    sys.stderr.flush()
    if not hasattr(os, "fork"):  # Windows: a fresh interpreter, given the cases on its input
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", str(seed)],
                               input=" ".join(map(str, pending)).encode(), stdout=subprocess.PIPE)
        return child.stdout, f"crashed: exit status {child.returncode & 0xFFFFFFFF:#x}"
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os._exit(run_cases(seed, pending, write_end))
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    return b"".join(chunks), died(status)


def run_cases(seed, pending, out):
    """A worker's work; its exit status."""
    try:
        work(seed, pending, out)
    except BaseException:  # noqa: BLE001 - reported as the crash of the current case
        traceback.print_exc()
        return 3
    return 0


def supervise(seed, indices):
    """Failures of the cases, each a dict; a crash counts as the failure of the
    case the worker was on."""
    failures, pending = [], list(indices)
    while pending:
        output, death = run_worker(seed, pending)
        current, done = None, False
        for line in output.decode().splitlines():
            if line.startswith("case "):
                current = int(line.split()[1])
            elif line == "done":
                done = True
            elif line:
                failures.append(json.loads(line))
        if done:
            break
        if current is None:
            failures.append({"case": pending[0], "seed": seed, "kind": "worker died at start",
                             "failure": death, "case_text": ""})
            break
        failure = death
        failures.append({"case": current, "seed": seed, "kind": failure, "failure": failure,
                         "case_text": Case(seed, current).text})
        pending = pending[pending.index(current) + 1:]
    return failures


def replay_command(seed, index):
    return f"python tests/kernel_fuzz.py --seed {seed} --case {index}"


def report(failures):
    """Failures grouped by kind: each kind once, with the first case that found it."""
    groups = {}
    for f in sorted(failures, key=lambda f: f["case"]):
        groups.setdefault(f["kind"], []).append(f)
    lines = []
    for kind, group in groups.items():
        first = group[0]
        said = "" if first["failure"] == kind else f": {first['failure']}"
        lines.append(f"{kind}: {len(group)} case(s), first case {first['case']}{said}")
        lines.append(f"    {first['case_text']}")
        lines.append(f"    replay: {replay_command(first['seed'], first['case'])}")
        others = [str(f["case"]) for f in group[1:]]
        if others:
            lines.append(f"    also cases {' '.join(others)}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--cases", type=int, default=CASES)
    parser.add_argument("--case", type=int, help="run this one case in this process, and describe it")
    parser.add_argument("--batch", help="k/K: only the cases i with i %% K == k")
    parser.add_argument("--json", action="store_true", help="one JSON line per failure, then `done`")
    parser.add_argument("--worker", type=int, metavar="SEED", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:  # where workers are not forked: the cases come on stdin
        if sys.platform == "win32":  # a crash ends the worker, with no error dialog
            import ctypes
            ctypes.windll.kernel32.SetErrorMode(0x0003)
        return run_cases(args.worker, [int(i) for i in sys.stdin.read().split()],
                         sys.stdout.fileno())
    if args.case is not None:
        case = Case(args.seed, args.case)
        print(case.text, flush=True)
        failure = case.check()
        print(failure or "same outcome")
        return 1 if failure else 0
    indices = range(args.cases)
    if args.batch:
        k, count = (int(x) for x in args.batch.split("/"))
        indices = range(k, args.cases, count)
    failures = supervise(args.seed, indices)
    if args.json:
        for f in failures:
            print(json.dumps(f))
        print("done")
        return 0
    print(report(failures) if failures else f"{len(indices)} cases, seed {args.seed}: all agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
