"""What the benchmarks and the main job's demonstration share: synthetic
futures minute bars, medians of repeated timings, and markdown tables.

The timings are medians over repeated runs; compare them with a baseline
timed in the same run (the machine is shared and noisy: read the ratios)."""
import collections
import datetime
import math
import statistics
import sys
import time

import numpy as np

from morvel.ostra.mod.mod_quant_data.data_sources import barmill

# ---------------------------------------------------------------- futures minute bars

# A futures contract: first price, price tick, contract multiplier, daily
# price limit, and its trading sessions as (start, end) in minutes since
# midnight; a session that starts in the evening belongs to the next trading
# day.
Contract = collections.namedtuple("Contract", "name exchange price tick multiplier limit sessions")

REBAR = Contract("rebar", "SHFE", 3600.0, 1.0, 10, 0.07,
                 [(21 * 60, 23 * 60), (9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30),
                  (13 * 60 + 30, 15 * 60)])  # 345 bars a day
INDEX_FUTURE = Contract("index future", "CFFEX", 3500.0, 0.2, 300, 0.10,
                        [(9 * 60 + 30, 11 * 60 + 30), (13 * 60, 15 * 60)])

# Every field of the module's table: orig_time int64, trading_date int32 and
# 15 doubles, packed 132-byte records.
TABLE_DTYPE = np.dtype([(f, "i8" if f == "orig_time" else "i4" if f == "trading_date" else "f8")
                        for f in barmill.FIELD_AGG_FUNCTIONS])

FIRST_DAY = datetime.date(2024, 1, 2)


def trading_days(count, first=FIRST_DAY):
    """`count` weekdays from `first` on (holidays are not modelled)."""
    days, day = [], first
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day)
        day += datetime.timedelta(days=1)
    return days


def _ymd(day):
    return day.year * 10000 + day.month * 100 + day.day


def _stamps(days, sessions):
    """orig_time (YYYYMMDDHHMMSS, each bar stamped at its closing minute) and
    trading_date of every minute bar, in time order."""
    times, dates = [], []
    for i, day in enumerate(days):
        evening_of = days[i - 1] if i else day - datetime.timedelta(days=3 if day.weekday() == 0
                                                                   else 1)
        for start, end in sessions:
            calendar = evening_of if start >= 18 * 60 else day
            minute = np.arange(start + 1, end + 1)
            times.append(_ymd(calendar) * 1000000 + (minute // 60) * 10000 + (minute % 60) * 100)
            dates.append(np.full(len(minute), _ymd(day)))
    return np.concatenate(times), np.concatenate(dates)


def futures_bars(days=1, contract=REBAR, seed=0, dtype=TABLE_DTYPE, count=None):
    """Minute bars of `contract` over `days` trading days from FIRST_DAY on,
    or, given `count`, its first `count` bars: a random walk on the price
    tick, busier at the opens and closes of the sessions, with the previous
    day's settlement and the price limits it sets.  Fills the fields of
    `dtype`, any of the table's."""
    if count is not None:
        days = -(-count // sum(end - start for start, end in contract.sessions))
    orig_time, trading_date = (a[:count] for a in _stamps(trading_days(days), contract.sessions))
    n, price0, tick = len(orig_time), contract.price, contract.tick
    rng = np.random.default_rng(seed)
    close = np.round((price0 + np.cumsum(rng.normal(0, 2.5 * tick, n))) / tick) * tick
    open_ = np.concatenate([[price0], close[:-1]])
    wick = np.round(np.abs(rng.normal(0, 1.5 * tick, (2, n))) / tick) * tick
    minute_of_day = (orig_time // 10000 % 100) * 60 + orig_time // 100 % 100
    busy = 1 + np.cos(minute_of_day / 1440 * 8 * math.pi) ** 2
    volume = np.round(rng.gamma(2.0, 60 * busy))
    # The day's settlement, here its last close, and the limits the previous one sets.
    day_index = np.searchsorted(np.unique(trading_date), trading_date)
    settlements = close[np.r_[np.flatnonzero(np.diff(day_index)), n - 1]]
    previous = np.concatenate([[price0], settlements[:-1]])[day_index]
    columns = {
        "orig_time": orig_time, "trading_date": trading_date,
        "open_price": open_, "close_price": close,
        "high_price": np.maximum(open_, close) + wick[0],
        "low_price": np.minimum(open_, close) - wick[1],
        "volume": volume, "total_turnover": volume * (open_ + close) / 2 * contract.multiplier,
        "open_interest": np.round(150000 + np.cumsum(rng.normal(0, 40, n))),
        "settlement": settlements[day_index], "prev_settlement": previous,
        "high_limited": np.round(previous * (1 + contract.limit) / tick) * tick,
        "low_limited": np.round(previous * (1 - contract.limit) / tick) * tick,
    }
    bars = np.zeros(n, dtype)
    for name in dtype.names:
        # Fields a futures feed leaves empty (fund values, basis) get values
        # near the close, so that every column has work to do.
        bars[name] = columns[name] if name in columns else np.round(close * rng.uniform(0.99, 1.01, n), 1)
    return bars


# ---------------------------------------------------------------- timing

SAMPLE_SECONDS = 0.02


def timed(fn):
    """Seconds of one call."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_seconds(fn, repeat=15, number=None, budget=None):
    """Median seconds per call over `repeat` samples of `number` calls each,
    after a warm-up call.  number=None makes a sample last about
    SAMPLE_SECONDS, so that short calls are not lost in the timer's
    resolution; `budget`, the seconds to spend on samples, sets `repeat`
    (5 to 25) instead."""
    fn()  # the first call may pay for imports, caches and page faults
    if number is None or budget is not None:
        once = timed(fn)
        if number is None:
            number = max(1, int(SAMPLE_SECONDS / max(once, 1e-7)))
        if budget is not None:
            repeat = max(5, min(25, int(budget / max(once * number, 1e-7))))
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


# ---------------------------------------------------------------- report

def table(title, header, rows):
    """A markdown table of formatted cells, under its title."""
    print(f"\n{title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join(["---"] + ["---:"] * (len(header) - 1)) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    sys.stdout.flush()
