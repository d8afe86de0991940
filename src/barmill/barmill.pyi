# Bar resampling.  `fields` is None (all fields of the input), one field name
# (the result is then that field's array) or an iterable of field names.
# `resample` takes Python's and numpy's integers (it meets Python ints in
# arithmetic, so an object with only __index__ will not do); `include_last`
# takes anything with a truth value, bools and numpy's bools typed here.
from typing import Any, Iterable

import numpy as np

from morvel.ostra.mod.mod_quant_data.data_sources.tight_loops import (
    to_minutes as to_minutes,
    unique_sorted as unique_sorted,
)

FIELD_AGG_FUNCTIONS: dict[str, str | np.ufunc]

def resample_bars(
    instrument: Any, bars: np.ndarray, fields: str | Iterable[str] | None,
    resample: int | np.integer[Any], include_last: bool | np.bool_ = True,
) -> np.ndarray:
    """Resample bars into groups of `resample`, on the minute grid for futures."""

def _simple_resample_bars(
    bars: np.ndarray, fields: str | Iterable[str] | None, resample: int | np.integer[Any],
    include_last: bool | np.bool_ = True,
) -> np.ndarray:
    """Resample bars into groups of `resample` consecutive bars."""

TIME_MODULER: np.int64
HUNDREND: np.int64
MINUTES_PER_HOUR: np.int64
MINUTES_PER_DAY: np.int64

def _resample_future_bars(
    bars: np.ndarray, fields: str | Iterable[str] | None, resample: int | np.integer[Any],
    include_last: bool | np.bool_ = True,
) -> np.ndarray:
    """Resample futures bars into groups of `resample` minutes of the trading day."""
