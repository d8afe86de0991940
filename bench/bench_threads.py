"""N threads resampling N instruments at once, against one thread doing
them in turn, on each interpreter given: what threads buy on a build with
the GIL and on a free-threaded one, measured in one run.

    .venv/bin/python bench/bench_threads.py --python .venv-3.13/bin/python \\
        --python .venv-3.13t/bin/python [--threads 2]

Each instrument is a year of futures minute bars with all table fields,
resampled to 5, 15 and 60 minutes and by counting 5 bars: the kernel's own
work (which releases the GIL on large inputs) and the Python around it.
Each interpreter runs in its own child process, in turns.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def work(bars):
    import types

    from morvel.ostra.mod.mod_quant_data.data_sources import barmill

    future = types.SimpleNamespace(type="Future", exchange="SHFE")
    stock = types.SimpleNamespace(type="CS", exchange="XSHG")
    for _ in range(3):
        for minutes in (5, 15, 60):
            barmill.resample_bars(future, bars, None, minutes)
        barmill.resample_bars(stock, bars, None, 5)


def measure(threads, days):
    """(seconds in turn, seconds in threads), medians of 5."""
    from common import REBAR, futures_bars

    instruments = [futures_bars(days=days, contract=REBAR, seed=i) for i in range(threads)]
    work(instruments[0])  # warm-up

    def in_turn():
        for bars in instruments:
            work(bars)

    def in_threads():
        pool = [threading.Thread(target=work, args=(bars,)) for bars in instruments]
        for t in pool:
            t.start()
        for t in pool:
            t.join()

    result = []
    for fn in (in_turn, in_threads):
        samples = []
        for _ in range(5):
            start = time.perf_counter()
            fn()
            samples.append(time.perf_counter() - start)
        result.append(statistics.median(samples))
    return result


def describe(python):
    code = ("import sys, sysconfig; print(sys.version.split()[0] + "
            "('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))")
    return subprocess.run([python, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", action="append", default=[], help="an interpreter to time")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        sys.path.insert(0, HERE)
        print(json.dumps(measure(args.threads, args.days)))
        return
    sys.path.insert(0, HERE)
    from common import table

    pythons = args.python or [sys.executable]
    runs = {p: [] for p in pythons}
    for _ in range(args.turns):
        for p in pythons:
            out = subprocess.run([p, __file__, "--child", "--threads", str(args.threads),
                                  "--days", str(args.days)],
                                 capture_output=True, text=True, check=True).stdout
            runs[p].append(json.loads(out))
    rows = []
    for p in pythons:
        turn = statistics.median(r[0] for r in runs[p])
        threaded = statistics.median(r[1] for r in runs[p])
        gil = "off" if describe(p).endswith("t") else "on"
        rows.append([f"CPython {describe(p)} (GIL {gil})", f"{turn * 1e3:.0f}",
                     f"{threaded * 1e3:.0f}", f"{turn / threaded:.2f}"])
    table(f"{args.threads} instruments of {args.days} days each, medians of {args.turns} turns "
          f"({os.cpu_count()} cores)",
          ["interpreter", "in turn, one thread (ms)", f"{args.threads} threads (ms)",
           "speed-up"], rows)


if __name__ == "__main__":
    main()
