"""Calls every function of the four modules from many threads while another
thread rebinds the module globals those functions read (and the attributes
of the function objects), then checks each call's outcome: the result of a
serial run, or a clean exception that a rebinding explains.  A data race in
the modules shows up as a crash, a wrong result or an unexplained exception.

Run on its own (a crash must not take the test runner down):

    python tests/thread_stress.py [--threads 8] [--rounds 40] [--seed 1]

It prints one line per module and exits 1 on a wrong outcome.
"""
import argparse
import datetime
import os
import random
import sys
import tempfile
import threading
import time
import types

import numpy as np
import simplejson

from morvel.ostra import const
from morvel.ostra.mod.mod_optimizer2 import mod
from morvel.ostra.mod.mod_quant_data.data_sources import barmill
from morvel.ostra.sdk import verbs
from morvel.ostra.utils import zr_json

# What a rebinding may legitimately cause: a name gone (NameError), an entry
# gone (KeyError), a stand-in without the attribute asked for
# (AttributeError), or None where a callable was (TypeError).
EXPLAINED = (NameError, KeyError, AttributeError, TypeError)
MISSING = object()  # a state in which the global is deleted


# ---------------------------------------------------------------- inputs

def bar_array(n, seed, stride=1):
    rng = np.random.default_rng(seed)
    dtype = np.dtype([("orig_time", "i8"), ("open_price", "f8"), ("close_price", "f8"),
                      ("high_price", "f4"), ("low_price", "f8"), ("volume", "i4"),
                      ("total_turnover", "f8")])
    bars = np.zeros(n * stride, dtype)[::stride]
    minutes = np.arange(n) + rng.integers(0, 2, n).cumsum()
    bars["orig_time"] = 20240102000000 + (minutes // 60) * 10000 + (minutes % 60) * 100
    for name in dtype.names[1:]:
        bars[name] = rng.standard_normal(n) * 1e3
    return bars


class Instrument:
    def __init__(self, type_, exchange="SHFE"):
        self.type, self.exchange = type_, exchange


def barmill_calls():
    """(label, call) pairs over both paths: counting bars and minute blocks."""
    calls = []
    for i, (n, stride) in enumerate([(4000, 1), (1500, 3), (257, 2), (1, 1)]):
        bars = bar_array(n, i, stride)
        for resample in (1, 5, 60):
            for fields in (None, "close_price", ["volume", "high_price", "orig_time"]):
                for kind in ("Stock", "Future"):
                    def call(bars=bars, fields=fields, resample=resample, kind=kind):
                        return RESAMPLE(Instrument(kind), bars, fields, resample)
                    calls.append((f"{kind} n={n} step={stride} r={resample} {fields}", call))
    return calls


# The functions themselves: the rebinding thread removes some of them from
# their module, which the calls must survive.
DUMPS, LOADS = zr_json.convert_dict_to_json, zr_json.convert_json_to_dict
ENCODE, DECODE = zr_json.custom_encode, zr_json.custom_decode
RESAMPLE = barmill.resample_bars


def zr_json_calls():
    color = next(iter(const.DEFAULT_ACCOUNT_TYPE))
    value = {"when": datetime.datetime(2024, 1, 2, 9, 30, 0, 123456),
             "day": datetime.date(999, 1, 2), "kind": color,
             "rows": [{"at": datetime.date(2024, 2, 29), "n": i} for i in range(20)]}
    text = DUMPS(value)
    return [("dumps", lambda: DUMPS(value)), ("loads", lambda: LOADS(text)),
            ("encode", lambda: ENCODE(value["when"])),
            ("decode", lambda: DECODE({"__date__": True, "as_str": "20240229"}))]


def mod_calls():
    stock = const.DEFAULT_ACCOUNT_TYPE.STOCK
    ns = types.SimpleNamespace
    with_stock = ns(config=ns(base=ns(accounts={stock: 1e6})))
    without = ns(config=ns(base=ns(accounts={})))
    instance = mod.Optimizer2Mod()
    return [("start_up stock", lambda: instance.start_up(with_stock, None)),
            ("start_up none", lambda: instance.start_up(without, None)),
            ("tear_down", lambda: instance.tear_down(0))]


def verbs_calls(folder):
    check = verbs.cli.commands["check-data"].callback
    return [("check-data", lambda: check(folder, True, True))]


# ---------------------------------------------------------------- rebinding

class ReduceAt:
    """Stands in for a ufunc of the table: the same reduceat, another object,
    so the plain steps fill the field."""

    def __init__(self, ufunc):
        self.reduceat = ufunc.reduceat


def wrapped(function):
    return lambda *args, **kwargs: function(*args, **kwargs)


def global_states():
    """(module, owner, name, makers): each maker gives a fresh value for the global
    (fresh, so that the value it replaces may be freed while a call reads
    it).  Equal stand-ins give equal results; MISSING and None explain an
    exception."""
    np_names = [k for k in dir(np) if not k.startswith("__")]
    states = [
        ("barmill", barmill, "np", [lambda: types.SimpleNamespace(**{k: getattr(np, k) for k in np_names}),
                         lambda: MISSING, lambda: None]),
        ("barmill", barmill, "to_minutes", [lambda: wrapped(ORIGINAL["to_minutes"]), lambda: MISSING,
                                 lambda: None]),
        ("barmill", barmill, "unique_sorted", [lambda: wrapped(ORIGINAL["unique_sorted"]), lambda: None]),
        ("barmill", barmill, "FIELD_AGG_FUNCTIONS", [lambda: dict(ORIGINAL["table"]), lambda: MISSING]),
        ("zr_json", zr_json, "json", [lambda: types.SimpleNamespace(dumps=simplejson.dumps,
                                                         loads=simplejson.loads),
                           lambda: None]),
        ("zr_json", zr_json, "custom_encode", [lambda: wrapped(ENCODE), lambda: MISSING]),
        ("zr_json", zr_json, "custom_decode", [lambda: wrapped(DECODE), lambda: MISSING]),
        ("zr_json", zr_json, "datetime", [lambda: types.SimpleNamespace(**vars(datetime)), lambda: MISSING]),
        ("zr_json", zr_json, "const", [lambda: types.SimpleNamespace(**vars(const)), lambda: MISSING]),
        ("mod", mod, "DEFAULT_ACCOUNT_TYPE",
         [lambda: types.SimpleNamespace(STOCK=const.DEFAULT_ACCOUNT_TYPE.STOCK), lambda: MISSING]),
        ("verbs", verbs, "os", [lambda: types.SimpleNamespace(path=os.path), lambda: MISSING]),
    ]
    # The table's entries, each to an equal stand-in or gone.
    for field, agg in ORIGINAL["table"].items():
        if isinstance(agg, np.ufunc):
            makers = [lambda agg=agg: ReduceAt(agg), lambda: MISSING]
        else:  # "first" or "last", as a new string object
            makers = [lambda agg=agg: "".join(list(agg)), lambda: MISSING]
        states.append(("barmill", barmill.FIELD_AGG_FUNCTIONS, field, makers))
    return states


ORIGINAL = {"to_minutes": barmill.to_minutes, "unique_sorted": barmill.unique_sorted,
            "table": dict(barmill.FIELD_AGG_FUNCTIONS)}


def set_value(owner, name, value):
    if isinstance(owner, dict):
        if value is MISSING:
            owner.pop(name, None)
        else:
            owner[name] = value
    elif value is MISSING:
        owner.__dict__.pop(name, None)
    else:
        setattr(owner, name, value)


FUNCTIONS = [RESAMPLE, DUMPS, DECODE, mod.Optimizer2Mod.start_up]


def rebinder(stop, seed, states, tally):
    """Episodes: fresh values for a few globals, in bursts, left bound until
    the calls have gone on a little, then the originals again.  Every other
    episode, on average, binds only equal stand-ins (each global's first
    maker), under which every call must give the serial result."""
    rng = random.Random(seed)
    originals = {(id(owner), name): (owner if isinstance(owner, dict) else owner.__dict__)[name]
                 for owner, name, _ in states}
    try:
        while not stop.is_set():
            chosen = rng.sample(states, min(3, len(states)))
            equal_only = rng.random() < 0.5
            for owner, name, makers in chosen:
                for _ in range(20):
                    set_value(owner, name, (makers[0] if equal_only else rng.choice(makers))())
            # The function objects' attributes, replaced (by new objects) and
            # read back.
            f = rng.choice(FUNCTIONS)
            f.__name__ = rng.choice(["renamed", "re" + "named", f.__name__])
            f.__qualname__ = rng.choice(["Re.named", "".join(["Re.", "named"])])
            f.__doc__ = rng.choice([None, "doc", "".join(["d", "oc"])])
            f.__module__ = rng.choice([f.__module__, "".join(["else", "where"])])
            repr(f), f.__annotations__, f.__dict__
            tally.append("episode")
            # Some calls under these values (a bounded wait: the calls, in
            # turn, wait for episodes).
            calls, waited = len(tally), 0
            while len(tally) < calls + 4 and not stop.is_set() and waited < 200:
                time.sleep(0.0002)
                waited += 1
            for owner, name, _ in chosen:
                set_value(owner, name, originals[(id(owner), name)])
    finally:
        for owner, name, _ in states:
            set_value(owner, name, originals[(id(owner), name)])


# ---------------------------------------------------------------- checking

def same(a, b):
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and a.tobytes() == b.tobytes())
    return type(a) is type(b) and a == b


def worker(calls, expected, rounds, seed, problems, tally):
    try:
        calls_in_turn(calls, expected, rounds, seed, problems, tally)
    except BaseException as e:  # noqa: BLE001 - reported, not lost in the thread
        problems.append(f"worker stopped: {type(e).__name__}: {e}")


def calls_in_turn(calls, expected, rounds, seed, problems, tally):
    rng = random.Random(seed)
    for _ in range(rounds):
        # Not too far ahead of the rebinding thread (which a GIL would
        # otherwise rarely let in): about eight calls an episode.
        waited = 0
        while len(tally) > 9 * tally.count("episode") + 16 and waited < 200:
            time.sleep(0.0002)
            waited += 1
        label, call = rng.choice(calls)
        try:
            got = call()
        except EXPLAINED as e:
            tally.append(type(e).__name__)
            continue
        except Exception as e:  # noqa: BLE001 - any other exception is a finding
            problems.append(f"{label}: unexplained {type(e).__name__}: {e}")
            continue
        if not same(got, expected[label]):
            problems.append(f"{label}: a result unlike the serial run's")
        tally.append("result")
        # A call with one argument too many names the function as it is now.
        try:
            DECODE({}, None)
        except TypeError as e:
            if "takes exactly 1 positional argument (2 given)" not in str(e):
                problems.append(f"unexpected message: {e}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    out = sys.stdout
    sys.stdout = open(os.devnull, "w")  # check-data prints
    groups = {"barmill": barmill_calls(), "zr_json": zr_json_calls(), "mod": mod_calls(),
              "verbs": verbs_calls(folder)}
    failed = False
    for module, calls in groups.items():
        expected = {label: call() for label, call in calls}  # the serial run
        stop, problems, tally = threading.Event(), [], []
        states = [state[1:] for state in global_states() if state[0] == module]
        rebinding = threading.Thread(target=rebinder, args=(stop, args.seed, states, tally))
        workers = [threading.Thread(target=worker,
                                    args=(calls, expected, args.rounds, args.seed + i, problems,
                                          tally))
                   for i in range(args.threads)]
        rebinding.start()
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        stop.set()
        rebinding.join()
        for label, call in calls:  # everything restored: serial results again
            if not same(call(), expected[label]):
                problems.append(f"{label}: differs after the run")
        episodes = tally.count("episode")
        tally = [k for k in tally if k != "episode"]
        outcomes = ", ".join(f"{tally.count(k)} {k}" for k in sorted(set(tally)))
        print(f"{module}: {args.threads} threads x {args.rounds} calls ({outcomes}; "
              f"{episodes} rebinding episodes), "
              f"{len(problems)} problem(s)", file=out)
        for p in problems[:20]:
            print("  " + p, file=out)
        failed = failed or bool(problems)
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(f"GIL enabled: {gil}", file=out)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
