"""Differential fuzzing of the fused kernel against the plain numpy steps
(MORVEL_BARMILL_PLAIN=1), over cases drawn from numpy's Generator: case i of
seed s is always the same input, so any case can be replayed on its own.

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
import traceback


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
# Types the kernel only copies (first/last) or hands back to numpy.
OTHER_TYPES = ["f2", _SWAPPED + "f8", _SWAPPED + "i4", "c8", "(2,)f4", "(2,)?", "M8[s]", "S3",
               "U1", "V4", "g"]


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
        return str(rng.choice(OTHER_TYPES))
    return str(rng.choice(KERNEL_TYPES))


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
    sizes = [np.dtype(f).itemsize for f in formats]
    layout = str(rng.choice(["packed", "aligned", "odd", "shuffled", "overlap", "free"],
                            p=[0.3, 0.2, 0.15, 0.1, 0.15, 0.1]))
    if layout in ("packed", "aligned"):
        dt = np.dtype(list(zip(names, formats, strict=True)), align=layout == "aligned")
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
        dt = np.dtype({"names": names, "formats": formats, "offsets": offsets,
                       "itemsize": itemsize})
    fields = " ".join(f"{n}:{f}@{dt.fields[n][1]}" for n, f in zip(names, formats, strict=True))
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
    right at an unreadable page."""
    layout = str(rng.choice(["whole", "offset", "step", "zero", "odd"], p=[0.2, 0.15, 0.45, 0.05, 0.15]))
    placement = str(rng.choice(["heap", "guard-above", "guard-below"], p=[0.6, 0.28, 0.12]))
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
        return view, f"stride {stride} {placement}"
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
    return view, f"{what} {placement}"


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
    # void fields keep their random bytes


def fill(rng, bars):
    """Random bytes everywhere (done by memory()); then all, some or none of
    the fields given nice values instead."""
    mode = str(rng.choice(["random", "nice", "mixed"], p=[0.35, 0.4, 0.25]))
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
    head = ",".join(str(x) for x in minutes[:6].tolist())
    return minutes, (f"minutes {minutes.dtype.str}{spread} {kind} [{head}{',..' if n > 6 else ''}] "
                     f"last {minutes[-1] if n else '-'}")


# ---------------------------------------------------------------- cases

class Case:
    def __init__(self, seed, index):
        rng = np.random.default_rng([seed, index])
        self.seed, self.index = seed, index
        self.path = str(rng.choice(["count", "minute"]))
        dt, type_text = record_type(rng, self.path)
        n = length(rng)
        self.bars, layout_text = place(rng, dt, n)
        values = fill(rng, self.bars)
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
        self.minutes, minute_text = ordinals(rng, n, self.r) if self.path == "minute" else (None, "")
        self.text = (f"{self.path} n={n} r={self.r} include_last={self.include_last} "
                     f"fp={'raise' if self.raise_fp else 'warn'} fields={self.fields!r} values={values} "
                     f"view={layout_text} dtype={type_text} {minute_text}").rstrip()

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

    def call(self):
        fn = barmill._simple_resample_bars if self.path == "count" else barmill._resample_future_bars
        return fn(self.bars, self.fields, self.r, self.include_last)

    def check(self):
        """None when both ways agree, else what differs."""
        before = field_bytes(self.bars)
        with contextlib.ExitStack() as stack:
            if self.minutes is not None:
                minutes = self.minutes
                stack.enter_context(rebound(barmill, "to_minutes", lambda _column: minutes))
            try:
                assert_same_outcome(self.call, self.raise_fp)
            except AssertionError as e:
                return str(e)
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
    return any(o < off + size and off < o + dt[other].itemsize
               for other, (_t, o, *_) in dt.fields.items() if other != name)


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
