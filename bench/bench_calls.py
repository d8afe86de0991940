"""Per-call costs of the four modules on small inputs, where the calling
machinery (argument binding, look-ups of globals, attribute reads) weighs
most, for two builds in one run.  With --kernel, the resampling kernel on a
million futures bars instead.

    .venv/bin/python bench/bench_calls.py --other OLD_SITE [--label-other before] [--kernel]

OLD_SITE is a folder holding another build of the `morvel` package (e.g.
`pip install --no-deps -t /tmp/old <checkout>`); each build runs in its own
child process, in turns, and the table gives the medians of both and their
ratio.  Without --other, only this environment's build is timed.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def measure():
    """{case: median seconds per call} in this process."""
    import datetime
    import types

    import numpy as np

    from common import median_seconds
    from morvel.ostra import const
    from morvel.ostra.mod.mod_optimizer2.mod import Optimizer2Mod
    from morvel.ostra.mod.mod_quant_data.data_sources import barmill
    from morvel.ostra.utils import zr_json

    bars = np.zeros(60, [("orig_time", "i8"), ("close_price", "f8"), ("volume", "i4")])
    bars["orig_time"] = 20240102090000 + np.arange(60) * 100
    stock = types.SimpleNamespace(type="CS", exchange="XSHG")
    future = types.SimpleNamespace(type="Future", exchange="SHFE")
    ns = types.SimpleNamespace
    env = ns(config=ns(base=ns(accounts={const.DEFAULT_ACCOUNT_TYPE.FUTURE: 1.0})))
    mod = Optimizer2Mod()
    when = datetime.datetime(2024, 1, 2, 9, 30, 0, 5)
    tagged = {"__datetime__": True, "as_str": "20240102T09:30:00.000005"}
    small = {"at": when, "n": 1}

    def wrong_arguments():
        try:
            zr_json.custom_encode()
        except TypeError:
            pass

    cases = {
        "resample_bars, 60 bars by 5": lambda: barmill.resample_bars(stock, bars, None, 5),
        "resample_bars, 60 minutes by 5": lambda: barmill.resample_bars(future, bars, None, 5),
        "custom_encode(datetime)": lambda: zr_json.custom_encode(when),
        "custom_decode(tagged datetime)": lambda: zr_json.custom_decode(tagged),
        "convert_dict_to_json, 2 keys": lambda: zr_json.convert_dict_to_json(small),
        "Optimizer2Mod.start_up": lambda: mod.start_up(env, None),
        "a TypeError for missing arguments": wrong_arguments,
        "reading __name__": lambda: zr_json.custom_encode.__name__,
    }
    return {name: median_seconds(fn, repeat=9) for name, fn in cases.items()}


def measure_kernel():
    """{case: median seconds per call} of whole-session resampling, all 17
    table fields, in this process."""
    from common import futures_bars, median_seconds
    from morvel.ostra.mod.mod_quant_data.data_sources import barmill
    from morvel.ostra.mod.mod_quant_data.data_sources.tight_loops import to_minutes

    bars = futures_bars(count=1_000_000)
    minutes = to_minutes(bars["orig_time"])
    small = bars[:240]
    barmill.to_minutes = lambda _column: minutes  # the ordinals given
    cases = {
        "count r=5, 1,000,000 bars": lambda: barmill._simple_resample_bars(bars, None, 5),
        "count r=60, 1,000,000 bars": lambda: barmill._simple_resample_bars(bars, None, 60),
        "minute r=5, ordinals given": lambda: barmill._resample_future_bars(bars, None, 5),
        "minute r=60, ordinals given": lambda: barmill._resample_future_bars(bars, None, 60),
        "count r=5, 240 bars": lambda: barmill._simple_resample_bars(small, None, 5),
    }
    return {name: median_seconds(fn, repeat=9) for name, fn in cases.items()}


def run_child(site, kernel):
    env = dict(os.environ)
    path = [HERE] + ([site] if site else [])
    env["PYTHONPATH"] = os.pathsep.join(path + [env.get("PYTHONPATH", "")])
    command = [sys.executable, __file__, "--child"] + (["--kernel"] if kernel else [])
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--other", help="a folder holding another build of the package")
    parser.add_argument("--label-other", default="other build")
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--kernel", action="store_true",
                        help="time the resampling kernel on a million bars instead")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure_kernel() if args.kernel else measure()))
        return
    sys.path.insert(0, HERE)
    from common import table

    runs = {"this build": [], args.label_other: []}
    for _ in range(args.turns):  # in turns, so that the machine's load falls on both
        runs["this build"].append(run_child(None, args.kernel))
        if args.other:
            runs[args.label_other].append(run_child(args.other, args.kernel))
    names = list(runs["this build"][0])
    rows = []
    for name in names:
        mine = statistics.median(r[name] for r in runs["this build"])
        row = [name, f"{mine * 1e6:.2f}"]
        if args.other:
            other = statistics.median(r[name] for r in runs[args.label_other])
            row += [f"{other * 1e6:.2f}", f"{mine / other:.2f}"]
        rows.append(row)
    header = ["call", "this build (µs)"]
    if args.other:
        header += [f"{args.label_other} (µs)", "ratio"]
    print(f"CPython {sys.version.split()[0]}, medians of {args.turns} turns")
    table("Per call", header, rows)


if __name__ == "__main__":
    main()
