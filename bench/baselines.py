"""What the native code is timed against here and checked against by the
tests: resample_bars's own numpy steps, and the tagged-JSON hooks written in
Python.  The benchmarks run without the tests (no pytest, no hypothesis), so
the one copy lives here and the tests import it from here."""
import contextlib
import datetime
import os

from morvel.ostra import const


@contextlib.contextmanager
def plain_steps():
    """MORVEL_BARMILL_PLAIN=1 (read at every call) keeps the module off its
    fused kernel: the plain numpy steps are the reference."""
    old = os.environ.get("MORVEL_BARMILL_PLAIN")
    os.environ["MORVEL_BARMILL_PLAIN"] = "1"
    try:
        yield
    finally:
        if old is None:
            del os.environ["MORVEL_BARMILL_PLAIN"]
        else:
            os.environ["MORVEL_BARMILL_PLAIN"] = old


# The zr_json hooks in plain Python, for simplejson's `default` and
# `object_hook`.  An exact naive datetime or an exact date keeps a year below
# 1000 in four digits (strftime writes "999" on Linux, which reads back as
# another date); everything else is what its own strftime writes.

def _as_str(obj, fmt, exact):
    if exact and obj.year < 1000:
        return "%04d" % obj.year + obj.strftime(fmt[2:])
    return obj.strftime(fmt)


def py_encode(obj):
    if isinstance(obj, datetime.datetime):
        exact = type(obj) is datetime.datetime and obj.tzinfo is None
        return {"__datetime__": True, "as_str": _as_str(obj, "%Y%m%dT%H:%M:%S.%f", exact)}
    if isinstance(obj, datetime.date):
        return {"__date__": True, "as_str": _as_str(obj, "%Y%m%d", type(obj) is datetime.date)}
    if isinstance(obj, const.CustomEnum):
        return {"__enum__": True, "as_str": str(obj)}
    raise TypeError("Unserializable object {} of type {}".format(obj, type(obj)))


def py_decode(obj):
    if "__datetime__" in obj:
        return datetime.datetime.strptime(obj["as_str"], "%Y%m%dT%H:%M:%S.%f")
    if "__date__" in obj:
        return datetime.datetime.strptime(obj["as_str"], "%Y%m%d").date()
    if "__enum__" in obj:
        parts = obj["as_str"].split(".")
        if len(parts) > 2:
            raise ValueError("too many values to unpack (expected 2)")
        if len(parts) < 2:
            raise ValueError("need more than %d value%s to unpack"
                             % (len(parts), "" if len(parts) == 1 else "s"))
        class_name, member_name = parts
        return getattr(getattr(const, class_name), member_name)
    return obj
