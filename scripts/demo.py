"""The second half of the main job: `resample_bars` on realistic synthetic
futures minute bars, through both paths, and a tagged JSON round trip of an
order log, each with its timing.

    .venv/bin/python scripts/demo.py
"""
import datetime
import math
import sys
import types
from pathlib import Path

import numpy as np

from morvel.ostra import const
from morvel.ostra.mod.mod_quant_data.data_sources.barmill import resample_bars
from morvel.ostra.utils.zr_json import convert_dict_to_json, convert_json_to_dict

# The bar generator and the timing are the benchmarks' own.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
from common import INDEX_FUTURE, REBAR, futures_bars, median_seconds  # noqa: E402

# The fields a futures data feed fills.
BAR_TYPE = np.dtype([
    ("orig_time", "i8"), ("open_price", "f8"), ("close_price", "f8"), ("high_price", "f8"),
    ("low_price", "f8"), ("high_limited", "f8"), ("low_limited", "f8"),
    ("total_turnover", "f8"), ("volume", "f8"), ("open_interest", "f8"),
    ("prev_settlement", "f8"), ("trading_date", "i8"),
])


def check(bars, coarse):
    """What any resampling keeps: volume and turnover summed, the first open, the
    last close, the extremes."""
    assert coarse["volume"].sum() == bars["volume"].sum()
    assert math.isclose(coarse["total_turnover"].sum(), bars["total_turnover"].sum())
    assert coarse["open_price"][0] == bars["open_price"][0]
    assert coarse["close_price"][-1] == bars["close_price"][-1]
    assert coarse["high_price"].max() == bars["high_price"].max()
    assert coarse["low_price"].min() == bars["low_price"].min()


def resampling():
    print("resample_bars on synthetic 1-minute futures bars (median time of repeated calls)")
    print(f"  {'contract':<22} {'path':<12} {'span':<9} {'bars':>7} {'into':>10}"
          f" {'result':>7} {'time':>10}")
    for seed, contract in enumerate((REBAR, INDEX_FUTURE)):
        name, exchange = contract.name, contract.exchange
        instrument = types.SimpleNamespace(type="Future", exchange=exchange)
        grid = exchange not in ("CFFEX", "CCFX")
        for span, days, repeat in (("one day", 1, 200), ("one year", 244, 7)):
            bars = futures_bars(days, contract, seed, BAR_TYPE)
            for r in (5, 60):
                coarse = resample_bars(instrument, bars, None, r)
                check(bars, coarse)
                ms = 1e3 * median_seconds(lambda i=instrument, b=bars, r=r: resample_bars(i, b, None, r),
                                          repeat, number=1)
                unit = "minutes" if grid else "bars"
                print(f"  {name + ' (' + exchange + ')':<22} {'minute grid' if grid else 'count':<12}"
                      f" {span:<9} {len(bars):>7,} {f'{r} {unit}':>10} {len(coarse):>7,}"
                      f" {ms:>7.2f} ms")


def order_log(count):
    """A back-test's order log: datetimes, dates and enumeration members, and
    NaN for the average price of orders not filled."""
    rng = np.random.default_rng(7)
    start = datetime.datetime(2024, 1, 2, 9, 31)
    orders = []
    for i in range(count):
        at = start + datetime.timedelta(seconds=int(i * 37), microseconds=int(i % 1000) * 1000)
        filled = rng.random() < 0.8
        orders.append({
            "order_id": 1000000 + i,
            "order_book_id": "RB2405" if i % 2 else "IF2403",
            "datetime": at,
            "trading_date": at.date(),
            "side": const.SIDE.BUY if i % 3 else const.SIDE.SELL,
            "position_effect": const.POSITION_EFFECT.OPEN if i % 4 else const.POSITION_EFFECT.CLOSE,
            "price": round(3500 + float(rng.normal(0, 20)), 1),
            "quantity": int(rng.integers(1, 20)),
            "avg_price": round(3500 + float(rng.normal(0, 20)), 1) if filled else float("nan"),
        })
    return {"account": "demo", "orders": orders}


def tagged_json():
    log = order_log(10000)
    text = convert_dict_to_json(log)
    back = convert_json_to_dict(text)
    first = back["orders"][0]
    assert type(first["datetime"]) is datetime.datetime and first["side"] is const.SIDE.SELL
    assert convert_dict_to_json(back) == text  # NaN included: it comes back as a float NaN
    encode = 1e3 * median_seconds(lambda: convert_dict_to_json(log), 7, number=1)
    decode = 1e3 * median_seconds(lambda: convert_json_to_dict(text), 7, number=1)
    print("tagged JSON, an order log of 10,000 orders"
          f" ({len(text) / 1e6:.1f} MB of text):")
    print(f"  encode {encode:.1f} ms, decode {decode:.1f} ms; decoded and encoded again, the"
          " text is the same")
    unfilled = next(o for o in log["orders"] if math.isnan(o["avg_price"]))
    shown = {k: unfilled[k] for k in ("datetime", "trading_date", "side", "avg_price")}
    print("  an unfilled order, in part:", convert_dict_to_json(shown))


if __name__ == "__main__":
    resampling()
    print()
    tagged_json()
