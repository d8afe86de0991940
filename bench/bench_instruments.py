"""Many instruments resampled at once: each way of spreading them over this
machine's cores against one thread doing them in turn, at two sizes, all
timed in one run.

    .venv/bin/python bench/bench_instruments.py [--quick] [--workers 2]

Each instrument is SHFE futures minute bars (orig_time and seven float
fields, 64-byte records), resampled to 15-minute bars on the minute grid.
The bars reach the work in one of two ways:

- in memory: the parent holds every instrument's array.  Threads share
  them; processes get them pickled through a pipe (multiprocessing), a file
  in /dev/shm for arrays over 1 MB (joblib's loky backend, as it does by
  default; its workers see a read-only np.memmap, which resample_bars takes
  through its numpy steps) or the scheduler's connections (Dask: sent with
  the task graph, or placed on the workers by `client.scatter`).
- read by the worker: each instrument's bars lie in an .npy file, as on a
  machine that keeps its own history; whoever does the work reads the file,
  resamples and hands back only the coarse bars.  The files are read from
  the page cache, so a cold disk or a network store would add its own time.

Ratios are serial / parallel (above 1 is a gain), each against the serial
run of the same kind timed in the same turn, the median over the turns;
times are medians too.  The ways run in turns, in a rotating order; pools
and the cluster are started before timing (their start-up is printed after
the table), and every result is compared byte for byte with the serial one.
"""
import argparse
import concurrent.futures
import gc
import logging
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
import types
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from morvel.ostra.mod.mod_quant_data.data_sources.barmill import resample_bars  # noqa: E402

FUTURE = types.SimpleNamespace(type="Future", exchange="SHFE")
RESAMPLE = 15
# orig_time and seven doubles: 64 bytes a bar.
DTYPE = np.dtype([("orig_time", "i8")] + [(name, "f8") for name in (
    "open_price", "close_price", "high_price", "low_price", "volume", "total_turnover",
    "open_interest")])


def resample(bars):
    return resample_bars(FUTURE, bars, None, RESAMPLE)


def load_and_resample(path):
    # A plain read, not a memory map: resample_bars takes its native pass on
    # plain arrays only (a np.memmap goes through the numpy steps).
    return resample(np.load(path))


def load_and_resample_each(paths):
    return [load_and_resample(path) for path in paths]


def chunks(items, workers):
    """`items` in runs of the length multiprocessing.Pool.map picks by default."""
    size = -(-len(items) // (4 * workers))
    return [items[i:i + size] for i in range(0, len(items), size)]


# ---------------------------------------------------------------- the ways

GROUPS = {"memory": "**arrays in memory**", "files": "**each instrument read from its file**"}

def ways(workers, pool, executor, client):
    """{(kind, name): function of (arrays, paths, scattered) giving the coarse
    bars in instrument order}; kind is "memory" or "files", and the first way
    of each kind is its serial baseline."""
    from joblib import Parallel, delayed

    # pure=False: a fresh key for every task, so that no turn is served
    # results the cluster still holds from an earlier one.
    def dask_map(fn, items):
        return client.gather(client.map(fn, items, pure=False))

    def joblib_map(fn, items):
        return Parallel(n_jobs=workers)(delayed(fn)(item) for item in items)

    return {
        ("memory", "one thread, in turn"): lambda a, p, s: [resample(b) for b in a],
        ("memory", f"{workers} threads"): lambda a, p, s: list(executor.map(resample, a)),
        ("memory", f"multiprocessing.Pool({workers})"): lambda a, p, s: pool.map(resample, a),
        ("memory", f"joblib, loky, {workers} processes"): lambda a, p, s: joblib_map(resample, a),
        ("memory", f"Dask, {workers} worker processes"): lambda a, p, s: dask_map(resample, a),
        ("memory", "Dask, client.scatter then map"):
            lambda a, p, s: dask_map(resample, client.scatter(a)),
        ("memory", "Dask, map on arrays scattered before"): lambda a, p, s: dask_map(resample, s),
        ("files", "one thread, in turn"): lambda a, p, s: [load_and_resample(f) for f in p],
        ("files", f"{workers} threads"): lambda a, p, s: list(executor.map(load_and_resample, p)),
        ("files", f"multiprocessing.Pool({workers})"):
            lambda a, p, s: pool.map(load_and_resample, p),
        ("files", f"joblib, loky, {workers} processes"):
            lambda a, p, s: joblib_map(load_and_resample, p),
        ("files", f"Dask, {workers} worker processes, a task per instrument"):
            lambda a, p, s: dask_map(load_and_resample, p),
        ("files", f"Dask, {workers} worker processes, tasks of several instruments"):
            lambda a, p, s: [bars for run in dask_map(load_and_resample_each, chunks(p, workers))
                             for bars in run],
    }


def same(results, expected):
    return len(results) == len(expected) and all(
        r.dtype == e.dtype and r.tobytes() == e.tobytes()
        for r, e in zip(results, expected, strict=True))


def measure(count, bars, turns, all_ways, client, folder):
    """{way: (median seconds, median ratio against its serial run)} for
    `count` instruments of `bars` bars each."""
    from common import REBAR, futures_bars

    arrays = [futures_bars(contract=REBAR, count=bars, seed=i, dtype=DTYPE) for i in range(count)]
    paths = []
    for i, a in enumerate(arrays):
        paths.append(os.path.join(folder, f"{count}x{bars}-{i}.npy"))
        np.save(paths[-1], a)
    scattered = client.scatter(arrays)
    expected = [resample(b) for b in arrays]

    def run(name):
        gc.collect()
        start = time.perf_counter()
        results = all_ways[name](arrays, paths, scattered)
        seconds = time.perf_counter() - start
        if not same(results, expected):
            sys.exit(f"{name[1]} ({name[0]}): the coarse bars differ from the serial run's")
        return seconds

    names = list(all_ways)
    for name in names:  # warm-up: imports in the workers, caches, the check
        run(name)
    samples = {name: [] for name in names}
    for turn in range(turns):
        for name in names[turn % len(names):] + names[:turn % len(names)]:
            samples[name].append(run(name))
    baseline = {}
    for kind, way in names:
        baseline.setdefault(kind, (kind, way))
    result = {}
    for name in names:
        serial = samples[baseline[name[0]]]
        ratios = [s / t for s, t in zip(serial, samples[name], strict=True)]
        result[name] = (statistics.median(samples[name]), statistics.median(ratios))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=2, help="threads or processes (2)")
    parser.add_argument("--sizes", default="64x6720,32x60000",
                        help="instruments x bars each, comma-separated (64x6720,32x60000)")
    parser.add_argument("--turns", type=int, default=11, help="samples of each way (11)")
    parser.add_argument("--quick", action="store_true", help="3 turns")
    args = parser.parse_args()
    turns = 3 if args.quick else args.turns
    sizes = [tuple(int(n) for n in size.split("x")) for size in args.sizes.split(",")]

    from dask.distributed import Client, LocalCluster
    from joblib import Parallel, delayed

    from common import table

    # A task graph that holds the arrays themselves is what one of the ways
    # times; distributed warns about it on every call.
    warnings.filterwarnings("ignore", message="Sending large graph")
    startup = {}
    # The pool starts its workers first, while this process has one thread
    # (a fork copies only the thread that calls it).
    start = time.perf_counter()
    pool = multiprocessing.Pool(args.workers)
    pool.map(abs, range(args.workers))
    startup[f"multiprocessing.Pool({args.workers})"] = time.perf_counter() - start
    start = time.perf_counter()
    Parallel(n_jobs=args.workers)(delayed(abs)(i) for i in range(args.workers))
    startup["joblib's first call"] = time.perf_counter() - start
    start = time.perf_counter()
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=logging.ERROR)
    client = Client(cluster)
    startup["Dask's LocalCluster and Client"] = time.perf_counter() - start
    executor = concurrent.futures.ThreadPoolExecutor(args.workers)
    all_ways = ways(args.workers, pool, executor, client)
    columns = {}
    try:
        with tempfile.TemporaryDirectory() as folder:
            for count, bars in sizes:
                columns[count, bars] = measure(count, bars, turns, all_ways, client, folder)
    finally:
        client.close()
        cluster.close()
        pool.terminate()
        executor.shutdown()

    header = ["way"]
    for count, bars in sizes:
        header += [f"{count} x {bars:,} bars (ms)", "speed-up"]
    rows = []
    for kind, way in all_ways:
        if way == next(w for k, w in all_ways if k == kind):
            rows.append([GROUPS[kind]] + [""] * (len(header) - 1))
        row = [way]
        for size in sizes:
            seconds, ratio = columns[size][kind, way]
            row += [f"{seconds * 1e3:.1f}", f"{ratio:.2f}"]
        rows.append(row)
    table(f"{len(all_ways) - len(GROUPS)} ways against one thread, medians of {turns} turns "
          f"({os.cpu_count()} cores, CPython {sys.version.split()[0]})", header, rows)
    print("\nstart-up, not in the table: " + ", ".join(
        f"{name} {seconds * 1e3:.0f} ms" for name, seconds in startup.items()))


if __name__ == "__main__":
    main()
