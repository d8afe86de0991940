import datetime as dt
import json
import math
import textwrap
import traceback
import types

import pytest
import simplejson
from hypothesis import given, settings, strategies as st
from support import run_python

from morvel.ostra import const
from morvel.ostra.utils import zr_json
from support import py_decode, py_encode

BUY = const.SIDE.BUY


def _missing_member_message():
    try:
        _ = const.SIDE.NOPE
    except AttributeError as e:
        return str(e)


MISSING_MEMBER = _missing_member_message()


def _strptime_message(text, format):
    try:
        dt.datetime.strptime(text, format)
    except ValueError as e:
        return str(e)


# strptime's wording for a day the month lacks (3.14 names the day and month).
DAY_OUT_OF_RANGE = _strptime_message("20240230", "%Y%m%d")

UTC8 = dt.timezone(dt.timedelta(hours=8))

DATETIME_FORMAT = "%Y%m%dT%H:%M:%S.%f"
DATE_FORMAT = "%Y%m%d"

# Whether this platform's strftime writes a year below 1000 with four digits;
# glibc's does not (999 is "999"), and strptime then reads another date.
PADS_EARLY_YEARS = dt.date(999, 1, 2).strftime("%Y") == "0999"


def _refuses_nan_by_default():
    try:
        simplejson.dumps(float("nan"))
    except ValueError:
        return True
    return False


# From 3.19 on, simplejson writes and reads NaN and infinities only when asked;
# the module asks, so that the text stays what older releases wrote.
REFUSES_NAN = _refuses_nan_by_default()
NAN_OPTIONS = {"allow_nan": True} if REFUSES_NAN else {}


class Stamp(dt.datetime):
    """A datetime subclass, as framework code sometimes hands in."""


# ---------------------------------------------------------------- reference
# The same hooks in plain Python (bench/baselines.py), run through simplejson
# the same way.

def ref_loads(text):
    return simplejson.loads(text, object_hook=py_decode, **NAN_OPTIONS)


def outcome(f, *args):
    try:
        return "ok", f(*args)
    except Exception as e:  # compared by type and text below
        return type(e), str(e)


MEMBERS = [m for cls in (const.SIDE, const.EXCHANGE, const.DEFAULT_ACCOUNT_TYPE) for m in cls]

leaves = st.one_of(
    st.none(), st.booleans(), st.integers(), st.text(),
    st.floats(allow_nan=False),  # NaN is checked on its own: it never equals itself
    st.datetimes(timezones=st.none() | st.just(dt.timezone.utc) | st.just(UTC8)),
    st.datetimes().map(lambda d: Stamp.combine(d.date(), d.time())),
    st.dates(),
    st.sampled_from(MEMBERS),
)
# Keys may be tag names: such objects must fail or decode the same way.
keys = st.text() | st.sampled_from(["__datetime__", "__date__", "__enum__", "as_str"])
nested = st.recursive(leaves, lambda inner: st.lists(inner, max_size=4)
                      | st.dictionaries(keys, inner, max_size=4), max_leaves=20)


@settings(max_examples=300, deadline=None)
@given(nested)
def test_matches_reference_on_generated_data(value):
    text = zr_json.convert_dict_to_json(value)
    assert text == simplejson.dumps(value, default=py_encode, **NAN_OPTIONS)
    assert outcome(zr_json.convert_json_to_dict, text) == \
        outcome(ref_loads, text)


@settings(max_examples=100, deadline=None)
@given(st.dictionaries(keys, st.text() | st.booleans() | st.none(), max_size=3))
def test_decodes_arbitrary_objects_like_reference(obj):
    # Hand-made objects with stray tags and texts, which encoding never writes.
    text = simplejson.dumps({"outer": [obj]})
    assert outcome(zr_json.convert_json_to_dict, text) == \
        outcome(ref_loads, text)


# ---------------------------------------------------------------- written texts

# Texts shaped like the written forms, valid or not: strptime's verdict on each
# (value or error) is what decoding must give, however it gets there.
date_chars = st.sampled_from("0123456789") | st.sampled_from("T:. t٣")
written_like = st.one_of(
    st.tuples(st.integers(0, 9999), st.integers(0, 19), st.integers(0, 39)).map(
        lambda ymd: "%04d%02d%02d" % ymd),
    st.tuples(st.integers(0, 9999), st.integers(0, 13), st.integers(0, 32), st.integers(0, 25),
              st.integers(0, 61), st.integers(0, 61), st.integers(0, 999999)).map(
        lambda f: "%04d%02d%02dT%02d:%02d:%02d.%06d" % f),
    st.text(date_chars, min_size=6, max_size=26),
)


@settings(max_examples=400, deadline=None)
@given(written_like, st.sampled_from(["__datetime__", "__date__"]))
def test_decoded_dates_are_what_strptime_makes_of_the_text(text, tag):
    obj = {tag: True, "as_str": text}
    assert outcome(zr_json.custom_decode, obj) == outcome(py_decode, obj)


@pytest.mark.parametrize("text", ["20240229", "20230229", "00010101", "99991231", "20241231"])
def test_calendar_edges_decode_like_strptime(text):
    obj = {"__date__": True, "as_str": text}
    assert outcome(zr_json.custom_decode, obj) == outcome(py_decode, obj)


@pytest.mark.parametrize("value, text", [
    (dt.datetime(2024, 1, 2, 3, 4, 5, 6),
     '{"__datetime__": true, "as_str": "20240102T03:04:05.000006"}'),
    (dt.datetime(2024, 1, 2, 3, 4, 5),
     '{"__datetime__": true, "as_str": "20240102T03:04:05.000000"}'),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC8),
     '{"__datetime__": true, "as_str": "20240102T03:04:05.000006"}'),
    (Stamp(2024, 1, 2, 3, 4, 5, 6),
     '{"__datetime__": true, "as_str": "20240102T03:04:05.000006"}'),
    (dt.date(2024, 1, 2), '{"__date__": true, "as_str": "20240102"}'),
    (dt.date(1000, 1, 2), '{"__date__": true, "as_str": "10000102"}'),
    (dt.date(999, 1, 2), '{"__date__": true, "as_str": "09990102"}'),
    (dt.datetime(45, 6, 7, 8, 9, 10), '{"__datetime__": true, "as_str": "00450607T08:09:10.000000"}'),
    (BUY, '{"__enum__": true, "as_str": "SIDE.BUY"}'),
    ({"when": [dt.date(2024, 1, 2)]}, '{"when": [{"__date__": true, "as_str": "20240102"}]}'),
    ([float("nan"), float("inf"), -float("inf")], "[NaN, Infinity, -Infinity]"),
], ids=["datetime", "no-micro", "aware", "subclass", "date", "year-1000", "year-999",
        "datetime-year-45", "enum", "nested", "nan-inf"])
def test_written_text(value, text):
    assert zr_json.convert_dict_to_json(value) == text


# ---------------------------------------------------------------- round trips

def test_round_trip_at_every_depth():
    value = [
        {"a": [dt.datetime(2024, 1, 2, 3, 4, 5, 6), {"b": [dt.date(2024, 1, 2), BUY]}]},
        [[{"aware": dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC8)}]],
        {"sub": Stamp(2020, 2, 29, 23, 59, 59, 999999), "plain": {"x": 1, "y": [None, "s"]}},
    ]
    back = zr_json.convert_json_to_dict(zr_json.convert_dict_to_json(value))

    assert back == [
        {"a": [dt.datetime(2024, 1, 2, 3, 4, 5, 6), {"b": [dt.date(2024, 1, 2), BUY]}]},
        [[{"aware": dt.datetime(2024, 1, 2, 3, 4, 5)}]],   # the zone is lost
        {"sub": dt.datetime(2020, 2, 29, 23, 59, 59, 999999), "plain": {"x": 1, "y": [None, "s"]}},
    ]
    assert back[0]["a"][1]["b"][1] is BUY
    assert type(back[0]["a"][1]["b"][0]) is dt.date
    assert type(back[2]["sub"]) is dt.datetime
    assert back[1][0][0]["aware"].tzinfo is None


class PlainDate(dt.date):
    """A subclass that keeps the date type's strftime."""


@pytest.mark.parametrize("value", [
    dt.date(999, 1, 2), dt.date(1, 1, 1), dt.date(9, 9, 9), dt.date(9999, 12, 31),
    dt.datetime(999, 12, 31, 23, 59, 59, 999999), dt.datetime(1, 1, 1),
    dt.datetime(45, 6, 7, 8, 9, 10),
], ids=repr)
def test_early_years_of_exact_types_come_back_as_the_same_date(value):
    kind, fmt = (dt.datetime, DATETIME_FORMAT) if isinstance(value, dt.datetime) else \
        (dt.date, DATE_FORMAT)
    assert zr_json.custom_encode(value)["as_str"] == "%04d" % value.year + value.strftime(fmt[2:])
    back = zr_json.convert_json_to_dict(zr_json.convert_dict_to_json([value]))
    assert back == [value] and type(back[0]) is kind


@pytest.mark.parametrize("value", [
    PlainDate(5, 1, 2), Stamp(45, 1, 2, 3, 4, 5, 6),
    dt.datetime(999, 1, 2, 3, 4, 5, tzinfo=UTC8),
], ids=repr)
def test_early_years_of_other_dates_are_what_their_strftime_writes(value):
    fmt = DATETIME_FORMAT if isinstance(value, dt.datetime) else DATE_FORMAT
    assert zr_json.custom_encode(value)["as_str"] == value.strftime(fmt)
    text = zr_json.convert_dict_to_json([value])
    back = outcome(zr_json.convert_json_to_dict, text)
    assert back == outcome(ref_loads, text)
    if PADS_EARLY_YEARS:
        assert back[0] == "ok" and back[1][0].timetuple()[:6] == value.timetuple()[:6]


def test_every_enum_member_comes_back_identical():
    members = [m for name in dir(const) if isinstance(getattr(const, name), type)
               and issubclass(getattr(const, name), const.CustomEnum)
               for m in getattr(const, name)]
    back = zr_json.convert_json_to_dict(zr_json.convert_dict_to_json(members))
    assert len(back) == len(members) and all(b is m for b, m in zip(back, members, strict=True))


def test_nan_and_infinities_round_trip_as_floats():
    back = zr_json.convert_json_to_dict(zr_json.convert_dict_to_json(
        {"price": float("nan"), "hi": float("inf"), "lo": -float("inf")}))
    assert math.isnan(back["price"]) and back["hi"] == math.inf and back["lo"] == -math.inf


# ---------------------------------------------------------------- NaN and infinities

@pytest.mark.parametrize("text, check", [
    ('{"p": NaN}', lambda v: math.isnan(v["p"])),
    ("[Infinity, -Infinity, 1.5]", lambda v: v == [math.inf, -math.inf, 1.5]),
    ('{"at": {"__date__": true, "as_str": "20240102"}, "avg_price": NaN}',
     lambda v: v["at"] == dt.date(2024, 1, 2) and math.isnan(v["avg_price"])),
    ("NaN", math.isnan),
], ids=["object", "array", "tagged", "top-level"])
def test_texts_with_nan_and_infinities_decode(text, check):
    # Texts written by any release, older ones included, read back the same.
    assert check(zr_json.convert_json_to_dict(text))


def test_simplejson_is_asked_for_nan_exactly_when_it_refuses_it(monkeypatch):
    calls = []

    def recording(name):
        real = getattr(simplejson, name)

        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return real(*args, **kwargs)
        return record
    monkeypatch.setattr(simplejson, "dumps", recording("dumps"))
    monkeypatch.setattr(simplejson, "loads", recording("loads"))

    assert zr_json.convert_dict_to_json([float("inf")]) == "[Infinity]"
    assert zr_json.convert_json_to_dict("[-Infinity]") == [-math.inf]
    assert calls == [("dumps", ([math.inf],), {"default": zr_json.custom_encode, **NAN_OPTIONS}),
                     ("loads", ("[-Infinity]",), {"object_hook": zr_json.custom_decode,
                                                   **NAN_OPTIONS})]


def _two_argument_json():
    def dumps(obj, default):
        return "dumped " + type(obj).__name__

    def loads(text, object_hook):
        return object_hook({"__date__": 1, "as_str": text})
    return types.SimpleNamespace(dumps=dumps, loads=loads)


# Any object other than the simplejson module that the module imported gets
# the plain calls, also one that holds simplejson's own functions.
@pytest.mark.parametrize("make_json, nan_text, nan_value", [
    (lambda: json, "[NaN]", "nan"),
    (lambda: types.SimpleNamespace(dumps=simplejson.dumps, loads=simplejson.loads),
     ValueError if REFUSES_NAN else "[NaN]", simplejson.JSONDecodeError if REFUSES_NAN else "nan"),
], ids=["standard-library", "simplejson-functions"])
def test_other_json_modules_get_the_plain_calls(monkeypatch, make_json, nan_text, nan_value):
    monkeypatch.setattr(zr_json, "json", make_json())

    def outcome_text(f, arg):
        kind, value = outcome(f, arg)
        if kind != "ok":
            return kind
        return "nan" if isinstance(value, list) and math.isnan(value[0]) else value
    assert outcome_text(zr_json.convert_dict_to_json, [float("nan")]) == nan_text
    assert outcome_text(zr_json.convert_json_to_dict, "[NaN]") == nan_value
    assert zr_json.convert_json_to_dict('[{"__date__": 1, "as_str": "20240102"}]') == \
        [dt.date(2024, 1, 2)]


def test_a_json_taking_exactly_the_plain_arguments_works(monkeypatch):
    monkeypatch.setattr(zr_json, "json", _two_argument_json())
    assert zr_json.convert_dict_to_json({"p": float("nan")}) == "dumped dict"
    assert zr_json.convert_json_to_dict("20240102") == dt.date(2024, 1, 2)


# A stand-in simplejson of the given version records how it is called.
FAKE_SIMPLEJSON = """
__version__ = {version!r}
calls = []
def dumps(obj, **kwargs):
    calls.append(sorted(kwargs))
    return "text"
def loads(text, **kwargs):
    calls.append(sorted(kwargs))
    return "value"
"""


@pytest.mark.parametrize("version, asks", [
    ("3.18.4", False), ("3.19.0", True), ("3.19.3", True), ("3.20.2", True), ("4.3.0", True),
    ("12.0", True), ("3.2.1", False), ("2.99", False), ("unknown", False),
])
def test_the_simplejson_version_decides(host_tree, version, asks):
    (host_tree / "simplejson.py").write_text(FAKE_SIMPLEJSON.format(version=version))
    result = run_python(textwrap.dedent("""
        import simplejson
        from morvel.ostra.utils import zr_json
        zr_json.convert_dict_to_json({})
        zr_json.convert_json_to_dict("{}")
        print(simplejson.calls)
    """), host_tree)
    assert result.returncode == 0, result.stderr
    extra = ["allow_nan"] if asks else []
    assert result.stdout.strip() == str([sorted(["default", *extra]),
                                         sorted(["object_hook", *extra])])


# ---------------------------------------------------------------- decode hook

@pytest.fixture
def recorder(monkeypatch):
    """custom_decode replaced in the module namespace by a recorder that
    forwards to the real hook."""
    real = zr_json.custom_decode
    calls = []

    def record(obj):
        result = real(obj)
        calls.append((obj, result))
        return result
    monkeypatch.setattr(zr_json, "custom_decode", record)
    return calls


@pytest.mark.parametrize("text, value", [
    ("5", 5), ('"20240102"', "20240102"), ("[1, \"a\", null]", [1, "a", None]), ("[]", []),
])
def test_top_level_non_objects_never_reach_the_hook(recorder, text, value):
    assert zr_json.convert_json_to_dict(text) == value
    assert recorder == []


def test_untagged_objects_come_back_as_the_dict_simplejson_built(recorder):
    back = zr_json.convert_json_to_dict('[{"k": {"x": 1, "as_str": "y"}}]')
    assert [obj for obj, _ in recorder] == [{"x": 1, "as_str": "y"}, {"k": {"x": 1, "as_str": "y"}}]
    assert all(result is obj for obj, result in recorder)
    assert back[0] is recorder[-1][0]


@pytest.mark.parametrize("text, expected", [
    ('{"__datetime__": 1, "__date__": 1, "as_str": "20240102T03:04:05.000006"}',
     dt.datetime(2024, 1, 2, 3, 4, 5, 6)),
    ('{"__date__": 1, "__enum__": 1, "as_str": "20240102"}', dt.date(2024, 1, 2)),
    ('{"__enum__": 1, "__datetime__": 1, "as_str": "20240102T03:04:05.000000"}',
     dt.datetime(2024, 1, 2, 3, 4, 5)),
    ('{"__date__": false, "as_str": "20240102"}', dt.date(2024, 1, 2)),
    ('{"__datetime__": null, "as_str": "20240102T00:00:00.000000"}', dt.datetime(2024, 1, 2)),
    ('{"__enum__": false, "as_str": "SIDE.BUY", "extra": [1]}', BUY),
    ('{"as_str": "20240102", "__date__": true}', dt.date(2024, 1, 2)),
], ids=["datetime-over-date", "date-over-enum", "datetime-over-enum", "false-date",
        "null-datetime", "false-enum-extra", "tag-second"])
def test_tag_priority_and_presence(text, expected):
    got = zr_json.convert_json_to_dict(text)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("text, error, message", [
    ('{"__datetime__": true}', KeyError, "'as_str'"),
    ('{"__enum__": true, "As_str": "SIDE.BUY"}', KeyError, "'as_str'"),
    ('{"__date__": true, "as_str": "2024-01-02"}', ValueError,
     "time data '2024-01-02' does not match format '%Y%m%d'"),
    ('{"__date__": true, "as_str": "20240230"}', ValueError, DAY_OUT_OF_RANGE),
    ('{"__datetime__": true, "as_str": "20240102"}', ValueError,
     "time data '20240102' does not match format '%Y%m%dT%H:%M:%S.%f'"),
    ('{"__date__": true, "as_str": 20240102}', TypeError,
     "strptime() argument 1 must be str, not int"),
    ('{"__enum__": true, "as_str": "SIDE"}', ValueError, "need more than 1 value to unpack"),
    ('{"__enum__": true, "as_str": ""}', ValueError, "need more than 1 value to unpack"),
    ('{"__enum__": true, "as_str": "SIDE.BUY.X"}', ValueError,
     "too many values to unpack (expected 2)"),
    ('{"__enum__": true, "as_str": "NOPE.BUY"}', AttributeError,
     "module 'morvel.ostra.const' has no attribute 'NOPE'"),
    # the enumeration class's own wording, which changed in 3.12
    ('{"__enum__": true, "as_str": "SIDE.NOPE"}', AttributeError, MISSING_MEMBER),
    ('{"__enum__": true, "as_str": 7}', AttributeError, "'int' object has no attribute 'split'"),
])
def test_decode_failures(text, error, message):
    with pytest.raises(error) as info:
        zr_json.convert_json_to_dict('{"outer": [%s]}' % text)
    assert str(info.value) == message


def test_not_json_raises_the_package_error():
    with pytest.raises(simplejson.JSONDecodeError):
        zr_json.convert_json_to_dict("{not json")


class Text:
    """An "as_str" value whose split() returns any iterable."""

    def __init__(self, parts):
        self.parts = parts

    def split(self, sep):
        assert sep == "."
        return self.parts


@pytest.mark.parametrize("parts, expected", [
    (iter([]), "need more than 0 values to unpack"),
    (iter(["SIDE"]), "need more than 1 value to unpack"),
    (iter(["SIDE", "BUY", "X"]), "too many values to unpack (expected 2)"),
    (("SIDE",), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    (iter(["SIDE", "BUY"]), BUY),
    (("SIDE", "BUY"), BUY),
    ((p for p in ["SIDE", "SELL"]), const.SIDE.SELL),
], ids=["iter-0", "iter-1", "iter-3", "tuple-1", "tuple-0", "iter-2", "tuple-2", "gen-2"])
def test_enum_text_unpacks_any_iterable(parts, expected):
    obj = {"__enum__": True, "as_str": Text(parts)}
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            zr_json.custom_decode(obj)
        assert str(info.value) == expected
    else:
        assert zr_json.custom_decode(obj) is expected


def test_decode_hook_accepts_any_mapping_with_in_and_subscription():
    class Row:
        def __contains__(self, key):
            return key == "__date__"

        def __getitem__(self, key):
            assert key == "as_str"
            return "20240102"
    assert zr_json.custom_decode(Row()) == dt.date(2024, 1, 2)


# ---------------------------------------------------------------- encode hook

@pytest.mark.parametrize("value", [{1, 2}, object(), 1j, frozenset()], ids=repr)
def test_unserializable_values_fail_whole(value):
    message = "Unserializable object {} of type {}".format(value, type(value))
    with pytest.raises(TypeError) as info:
        zr_json.convert_dict_to_json({"ok": dt.date(2024, 1, 2), "bad": [value]})
    assert info.value.args == (message,)
    with pytest.raises(TypeError) as info:
        zr_json.custom_encode(value)
    assert info.value.args == (message,)


class OwnDate(dt.date):
    def strftime(self, fmt):
        return "own:" + fmt


class OwnStamp(dt.datetime):
    def strftime(self, fmt):
        return "own:" + fmt


def with_own_strftime(value):
    value.strftime = lambda fmt: "instance:" + fmt
    return value


@pytest.mark.parametrize("value, expected", [
    # A class or an instance with its own strftime gets the format text as written.
    (OwnDate(5, 1, 2), {"__date__": True, "as_str": "own:%Y%m%d"}),
    (OwnStamp(5, 1, 2), {"__datetime__": True, "as_str": "own:%Y%m%dT%H:%M:%S.%f"}),
    (with_own_strftime(PlainDate(5, 1, 2)), {"__date__": True, "as_str": "instance:%Y%m%d"}),
], ids=["own-date", "own-datetime", "own-instance"])
def test_encode_subclasses(value, expected):
    assert zr_json.custom_encode(value) == expected


class YearOf500(dt.date):
    year = property(lambda self: 500)


class YearFails(dt.datetime):
    @property
    def year(self):
        raise LookupError("year read")


class OwnTimetuple(dt.date):
    def timetuple(self):
        return dt.date(2000, 1, 1).timetuple()


@pytest.mark.parametrize("value, text", [
    (YearOf500(2024, 1, 2), "20240102"),
    (YearOf500(999, 1, 2), dt.date(999, 1, 2).strftime(DATE_FORMAT)),
    (YearFails(2024, 1, 2, 3, 4, 5, 6), "20240102T03:04:05.000006"),
    (OwnTimetuple(2024, 1, 2), "20000101"),
], ids=["year-500", "year-500-early", "year-fails", "own-timetuple"])
def test_inheriting_subclasses_get_what_their_strftime_writes(value, text):
    # strftime reads the fields through timetuple(), never the year attribute.
    assert zr_json.custom_encode(value) == py_encode(value)
    assert py_encode(value)["as_str"] == text


class OffsetOnly(dt.tzinfo):
    """A zone without dst(): strftime's timetuple() asks for it."""

    def utcoffset(self, when):
        return dt.timedelta(hours=8)


class DstOfWrongType(OffsetOnly):
    def dst(self, when):
        return 0


class LoggedDst(OffsetOnly):
    def __init__(self):
        self.asked = []

    def dst(self, when):
        self.asked.append(when.replace(tzinfo=None))
        return dt.timedelta(0)


@pytest.mark.parametrize("zone", [OffsetOnly, DstOfWrongType, LoggedDst, lambda: UTC8],
                         ids=["no-dst", "dst-of-wrong-type", "logged-dst", "fixed-offset"])
@pytest.mark.parametrize("cls", [dt.datetime, Stamp], ids=["exact", "subclass"])
def test_aware_datetimes_are_written_by_their_strftime(zone, cls):
    # Nothing is caught: what strftime raises, encoding raises.
    def encode_with(hook):
        tz = zone()
        result = outcome(hook, cls(2024, 1, 2, 3, 4, 5, 6, tzinfo=tz))
        return result, getattr(tz, "asked", None)
    assert encode_with(zr_json.custom_encode) == encode_with(py_encode)


def test_encode_objects_that_only_claim_to_be_dates(monkeypatch):
    # isinstance goes through __instancecheck__; such an object has no year,
    # and its strftime gets the format text unchanged.
    class Claims(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, Duck)

    class Duck:
        def strftime(self, fmt):
            return "duck:" + fmt

    module = types.SimpleNamespace(datetime=Claims("datetime", (), {}), date=dt.date)
    monkeypatch.setattr(zr_json, "datetime", module)
    assert zr_json.custom_encode(Duck()) == {"__datetime__": True,
                                             "as_str": "duck:%Y%m%dT%H:%M:%S.%f"}
    # and an exact datetime reaching the date test is written as a date
    module.datetime = Claims("datetime", (), {})
    assert zr_json.custom_encode(dt.datetime(2024, 1, 2, 3, 4)) == {"__date__": True,
                                                                    "as_str": "20240102"}


def test_encode_hook_returns_fresh_tagged_dicts():
    first = zr_json.custom_encode(BUY)
    assert first == {"__enum__": True, "as_str": "SIDE.BUY"} and list(first) == ["__enum__", "as_str"]
    assert zr_json.custom_encode(BUY) is not first


# ---------------------------------------------------------------- namespace

def test_module_namespace():
    names = list(vars(zr_json))
    assert names[-7:] == ["json", "datetime", "const", "convert_dict_to_json",
                          "convert_json_to_dict", "custom_encode", "custom_decode"]
    assert zr_json.json is simplejson and zr_json.datetime is dt and zr_json.const is const
    assert zr_json.__doc__ is None
    for name in names[-4:]:
        f = getattr(zr_json, name)
        assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == \
            (name, name, "morvel.ostra.utils.zr_json", None)


def test_tracebacks_name_the_module_source():
    with pytest.raises(ValueError) as info:
        zr_json.convert_json_to_dict('{"__enum__": 1, "as_str": "X"}')
    frames = [(f.filename, f.name) for f in traceback.extract_tb(info.value.__traceback__)]
    assert ("morvel\\ostra\\utils\\zr_json", "convert_json_to_dict") in frames
    assert ("morvel\\ostra\\utils\\zr_json", "custom_decode") in frames


def test_rebound_json_takes_effect_with_the_call_shapes(monkeypatch):
    calls = []
    fake = types.SimpleNamespace(
        dumps=lambda *a, **k: calls.append(("dumps", a, k)) or "TEXT",
        loads=lambda *a, **k: calls.append(("loads", a, k)) or "VALUE")
    monkeypatch.setattr(zr_json, "json", fake)

    assert zr_json.convert_dict_to_json(dict_obj={"a": 1}) == "TEXT"
    assert zr_json.convert_json_to_dict("[1]") == "VALUE"
    assert calls == [("dumps", ({"a": 1},), {"default": zr_json.custom_encode}),
                     ("loads", ("[1]",), {"object_hook": zr_json.custom_decode})]


def test_rebound_hooks_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(zr_json, "custom_encode", lambda obj: "enc:" + type(obj).__name__)
    monkeypatch.setattr(zr_json, "custom_decode", lambda obj: sorted(obj))
    assert zr_json.convert_dict_to_json([{1}]) == '["enc:set"]'
    assert zr_json.convert_json_to_dict('{"b": 1, "a": 2}') == ["a", "b"]


def test_rebound_const_takes_effect(monkeypatch):
    class Other:
        def __str__(self):
            return "Colour.RED"

    fake_const = types.SimpleNamespace(CustomEnum=Other,
                                       Colour=types.SimpleNamespace(RED="red!"))
    monkeypatch.setattr(zr_json, "const", fake_const)
    assert zr_json.convert_dict_to_json(Other()) == '{"__enum__": true, "as_str": "Colour.RED"}'
    assert zr_json.convert_json_to_dict('{"__enum__": true, "as_str": "Colour.RED"}') == "red!"
    with pytest.raises(TypeError, match="^Unserializable object SIDE.BUY of type"):
        zr_json.convert_dict_to_json(BUY)


def test_rebound_datetime_takes_effect(monkeypatch):
    class Day(dt.date):
        pass

    # A module whose `datetime` is the date class: every date now counts
    # as a datetime, and decoding parses with the replacement's strptime.
    fake = types.SimpleNamespace(datetime=Day, date=dt.date)
    monkeypatch.setattr(zr_json, "datetime", fake)
    assert zr_json.convert_dict_to_json(Day(2024, 1, 2)) == \
        '{"__datetime__": true, "as_str": "20240102T00:00:00.000000"}'

    def same_steps():
        return Day.strptime("20240102", "%Y%m%d").date()
    # Up to 3.13 a date class has no strptime; from 3.14 on it parses, and
    # the date it gives has no .date().
    got = outcome(zr_json.convert_json_to_dict, '{"__date__": true, "as_str": "20240102"}')
    assert got[0] is AttributeError and got == outcome(same_steps)


def test_missing_global_raises_name_error(monkeypatch):
    monkeypatch.delattr(zr_json, "json")
    with pytest.raises(NameError, match="^name 'json' is not defined$"):
        zr_json.convert_dict_to_json({})


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("call, message", [
    (lambda: zr_json.custom_encode(), "custom_encode() takes exactly 1 positional argument (0 given)"),
    (lambda: zr_json.custom_decode({}, {}), "custom_decode() takes exactly 1 positional argument (2 given)"),
    (lambda: zr_json.convert_dict_to_json({}, dict_obj={}),
     "convert_dict_to_json() got multiple values for keyword argument 'dict_obj'"),
    (lambda: zr_json.convert_json_to_dict(text="{}"),
     "convert_json_to_dict() takes exactly 1 positional argument (0 given)"),
    (lambda: zr_json.custom_encode(obj=1, extra=2),
     "custom_encode() got an unexpected keyword argument 'extra'"),
    (lambda: zr_json.convert_json_to_dict("{}", sort_keys=True),
     "convert_json_to_dict() got an unexpected keyword argument 'sort_keys'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_parameters_by_keyword():
    assert zr_json.convert_json_to_dict(json_str='{"a": 1}') == {"a": 1}
    assert zr_json.custom_encode(obj=dt.date(2024, 1, 2)) == {"__date__": True, "as_str": "20240102"}
    assert zr_json.custom_decode(obj={"__enum__": 1, "as_str": "SIDE.BUY"}) is BUY


# ---------------------------------------------------------------- datetime without its C API

# A datetime module made of the pure-Python implementation: the C accelerator
# is blocked before a fresh import.  _strptime is imported first, while the
# real module is in place, since it takes timedelta and timezone from
# whatever `datetime` is when it first loads.
PURE_DATETIME = {
    "real": "import datetime",
    "pure-module": """
        import sys, _strptime
        sys.modules.pop("datetime", None)
        sys.modules["_datetime"] = None
        import datetime
        assert not hasattr(datetime, "datetime_CAPI")
    """,
    "stand-in-classes": """
        import sys, types, _strptime
        sys.modules.pop("datetime", None)
        sys.modules["_datetime"] = None
        import datetime as pure
        datetime = types.ModuleType("datetime")
        datetime.datetime, datetime.date = pure.datetime, pure.date
        sys.modules["datetime"] = datetime
    """,
}

# Encodes each value, then prints the text and what decoding it gives.
ROUND_TRIPS = """
    import json
    from morvel.ostra import const
    from morvel.ostra.utils import zr_json
    assert zr_json.datetime is datetime
    D, DT, BUY = datetime.date, datetime.datetime, const.SIDE.BUY

    class Stamp(DT):
        pass

    class OwnDate(D):
        def strftime(self, fmt):
            return "own:" + fmt

    values = [
        DT(2024, 1, 2, 3, 4, 5, 6), DT(45, 6, 7, 8, 9, 10), D(999, 1, 2), D(1, 1, 1),
        Stamp(2020, 2, 29, 23, 59, 59, 999999), OwnDate(5, 1, 2), BUY,
        {"when": [D(2024, 1, 2), BUY, DT(2024, 1, 2)]},
    ]
    for value in values:
        text = zr_json.convert_dict_to_json(value)
        try:
            back = zr_json.convert_json_to_dict(text)
            decoded = [repr(back), back == value]
        except Exception as e:
            decoded = [type(e).__name__, str(e)]
        print(json.dumps([text, decoded]))
"""


def round_trips(datetime_module):
    code = textwrap.dedent(PURE_DATETIME[datetime_module]) + textwrap.dedent(ROUND_TRIPS)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


@pytest.fixture(scope="module")
def with_c_api():
    return round_trips("real")


@pytest.mark.parametrize("datetime_module", ["pure-module", "stand-in-classes"])
def test_datetime_module_without_c_api_gives_the_same_texts(datetime_module, with_c_api):
    # Without the C API every date is written by its strftime, so the early
    # years (values 1 to 3) keep four digits only where strftime writes them.
    early = [] if PADS_EARLY_YEARS else [1, 2, 3]
    pure = round_trips(datetime_module)
    assert [p for i, p in enumerate(pure) if i not in early] == \
        [c for i, c in enumerate(with_c_api) if i not in early]
    # The reference itself: all but the class with its own strftime, whose
    # text does not parse, come back equal.
    outcomes = [decoded[1] for _, decoded in with_c_api]
    assert outcomes[5] == "time data 'own:%Y%m%d' does not match format '%Y%m%d'"
    assert [o is True for o in outcomes] == [True, True, True, True, True, False, True, True]
