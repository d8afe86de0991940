"""Per-call costs of the four modules on small inputs, where the calling
machinery (argument binding, look-ups of globals, attribute reads) weighs
most, for two builds in one run.

    .venv/bin/python bench/bench_calls.py --other OLD_SITE [--label-other before]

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


def run_child(site):
    env = dict(os.environ)
    path = [HERE] + ([site] if site else [])
    env["PYTHONPATH"] = os.pathsep.join(path + [env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--other", help="a folder holding another build of the package")
    parser.add_argument("--label-other", default="other build")
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure()))
        return
    sys.path.insert(0, HERE)
    from common import table

    runs = {"this build": [], args.label_other: []}
    for _ in range(args.turns):  # in turns, so that the machine's load falls on both
        runs["this build"].append(run_child(None))
        if args.other:
            runs[args.label_other].append(run_child(args.other))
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
