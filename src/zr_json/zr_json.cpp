// morvel.ostra.utils.zr_json: JSON text from Python data and back, with
// datetimes, dates and the framework's enumeration members written as tagged
// objects ({"<tag>": true, "as_str": "<text>"}) that decode to what they were.
// simplejson does the JSON work; this module supplies its two hooks.
#include "../runtime/runtime.h"

#include <datetime.h>

const rt::ModuleInfo rt::kModule = {"zr_json", "morvel.ostra.utils.zr_json",
                                    "morvel\\ostra\\utils\\zr_json"};

namespace {

using rt::Ref;

rt::Name n_json("json"), n_datetime("datetime"), n_date("date"), n_const("const"),
    n_custom_encode("custom_encode"), n_custom_decode("custom_decode"), n_dumps("dumps"),
    n_loads("loads"), n_CustomEnum("CustomEnum"), n_strftime("strftime"), n_strptime("strptime"),
    n_split("split"), n_format("format"), n_tag_datetime("__datetime__"), n_tag_date("__date__"),
    n_tag_enum("__enum__"), n_as_str("as_str");

const char kDatetimeFormat[] = "%Y%m%dT%H:%M:%S.%f";
const char kDateFormat[] = "%Y%m%d";

// The date and datetime types of the datetime module imported at start-up
// (strong references, replaced when the module body runs again).  With the
// C implementation PyDateTimeAPI is its C API and these are its types.  A
// datetime module without the C API (the pure-Python implementation, or a
// stand-in) leaves PyDateTimeAPI null; these are then its classes, or null
// when it holds no such class, and every step below takes the general route
// through the objects' own methods, which writes and reads the same texts.
rt::Kept kept_date, kept_datetime;

PyTypeObject* date_type() { return reinterpret_cast<PyTypeObject*>(kept_date.get()); }
PyTypeObject* datetime_type() { return reinterpret_cast<PyTypeObject*>(kept_datetime.get()); }

// ------------------------------------------------------------------ entries

enum class DictParam { dict_obj, kCount };
constexpr const char* kDictParams[] = {"dict_obj"};
enum class JsonParam { json_str, kCount };
constexpr const char* kJsonParams[] = {"json_str"};
enum class ObjParam { obj, kCount };
constexpr const char* kObjParams[] = {"obj"};

// The simplejson module that the import bound as `json` when that release
// refuses NaN and infinities unless asked (null otherwise).  Since 3.19 both
// dumps and loads do, and back-test data is full of missing prices: asking
// for them keeps the text and values of the older releases.  Any other object
// bound as `json` gets the plain calls.  One pointer, so that a call in
// another thread never sees the module of one import with the answer of
// another.
rt::Kept kept_nan_refusing_json;

// True for a version text of 3.19 or later ("3.19.3", "4.3.0").
bool refuses_nan_by_default(PyObject* version) {
  const char* text = version && PyUnicode_Check(version) ? PyUnicode_AsUTF8(version) : nullptr;
  if (!text) return false;
  int major = rt::leading_number(text);
  if (*text++ != '.') return false;
  int minor = rt::leading_number(text);
  return major > 3 || (major == 3 && minor >= 19);
}

bool remember_simplejson(PyObject* module) {
  Ref version = rt::attr(module, "__version__");
  if (!version) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }
  bool refuses = refuses_nan_by_default(version.get());
  if (PyErr_Occurred()) return false;
  kept_nan_refusing_json.set(refuses ? Ref::borrow(module) : Ref());
  return true;
}

bool ask_for_nan(PyObject* json) { return json && json == kept_nan_refusing_json.get(); }

PyObject* convert_dict_to_json(PyObject* g, rt::Args<DictParam> a) {
  PyObject* dict_obj = a[DictParam::dict_obj];
  Ref json = rt::global(g, n_json);
  Ref dumps = rt::attr(json.get(), n_dumps);
  Ref custom_encode = rt::global(g, n_custom_encode);
  if (ask_for_nan(json.get()))
    return rt::call(dumps.get(), {dict_obj},
                    {{"default", custom_encode.get()}, {"allow_nan", Py_True}})
        .release();
  return rt::call(dumps.get(), {dict_obj}, {{"default", custom_encode.get()}}).release();
}

PyObject* convert_json_to_dict(PyObject* g, rt::Args<JsonParam> a) {
  PyObject* json_str = a[JsonParam::json_str];
  Ref json = rt::global(g, n_json);
  Ref loads = rt::attr(json.get(), n_loads);
  Ref custom_decode = rt::global(g, n_custom_decode);
  if (ask_for_nan(json.get()))
    return rt::call(loads.get(), {json_str},
                    {{"object_hook", custom_decode.get()}, {"allow_nan", Py_True}})
        .release();
  return rt::call(loads.get(), {json_str}, {{"object_hook", custom_decode.get()}}).release();
}

// ------------------------------------------------------------------ encode

// {tag: True, "as_str": text}, the tag first.
Ref tagged(rt::Name& tag, Ref text) {
  if (!text || !tag.get() || !n_as_str.get()) return Ref();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || PyDict_SetItem(dict.get(), tag.get(), Py_True) < 0 ||
      PyDict_SetItem(dict.get(), n_as_str.get(), text.get()) < 0)
    return Ref();
  return dict;
}

// Writes `value` as `width` decimal digits at `p`; returns the end.
char* put_digits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
  return p + width;
}

// The tag texts of exact datetimes and dates, written directly: the same
// characters strftime gives for the two formats, the year in four digits.
Ref canonical_text(PyObject* obj, bool with_time) {
  char text[24];
  char* p = put_digits(text, PyDateTime_GET_YEAR(obj), 4);
  p = put_digits(p, PyDateTime_GET_MONTH(obj), 2);
  p = put_digits(p, PyDateTime_GET_DAY(obj), 2);
  if (with_time) {
    *p++ = 'T';
    p = put_digits(p, PyDateTime_DATE_GET_HOUR(obj), 2);
    *p++ = ':';
    p = put_digits(p, PyDateTime_DATE_GET_MINUTE(obj), 2);
    *p++ = ':';
    p = put_digits(p, PyDateTime_DATE_GET_SECOND(obj), 2);
    *p++ = '.';
    p = put_digits(p, PyDateTime_DATE_GET_MICROSECOND(obj), 6);
  }
  return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, text, p - text));
}

// Whether obj.strftime(format) may be written here instead of called: for an
// exact date, or an exact datetime without a zone, strftime reads nothing but
// the fields (an aware one asks its zone for dst(), a subclass may override
// what strftime calls).  Their year is always four digits, also below 1000,
// where glibc's strftime writes "999" and the text would read back as
// another date.
bool written_here(PyObject* obj, PyTypeObject* base) {
  if (!PyDateTimeAPI || !base || Py_TYPE(obj) != base) return false;
  return base != datetime_type() || PyDateTime_DATE_GET_TZINFO(obj) == Py_None;
}

// obj.strftime(format); `base` is the exact type whose text is written here
// (datetime for the datetime format, date for the date format).
Ref strftime(PyObject* obj, const char* format, PyTypeObject* base) {
  if (written_here(obj, base)) return canonical_text(obj, base == datetime_type());
  Ref method = rt::attr(obj, n_strftime);
  Ref fmt = rt::str(format);
  return rt::call(method.get(), {fmt.get()});
}

// isinstance(obj, <name>.<attribute>) with both looked up now; -1 on error.
int is_instance(PyObject* obj, PyObject* g, rt::Name& name, rt::Name& attribute) {
  Ref module = rt::global(g, name);
  Ref cls = rt::attr(module.get(), attribute);
  if (!cls) return -1;
  return PyObject_IsInstance(obj, cls.get());
}

Ref raise_unserializable(PyObject* obj) {
  Ref text = rt::str("Unserializable object {} of type {}");
  Ref message = rt::call(rt::attr(text.get(), n_format).get(),
                         {obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))});
  if (message) PyErr_SetObject(PyExc_TypeError, message.get());
  return Ref();
}

PyObject* custom_encode(PyObject* g, rt::Args<ObjParam> a) {
  PyObject* obj = a[ObjParam::obj];
  int is = is_instance(obj, g, n_datetime, n_datetime);
  if (is < 0) return nullptr;
  if (is) return tagged(n_tag_datetime, strftime(obj, kDatetimeFormat, datetime_type())).release();

  is = is_instance(obj, g, n_datetime, n_date);
  if (is < 0) return nullptr;
  if (is) return tagged(n_tag_date, strftime(obj, kDateFormat, date_type())).release();

  is = is_instance(obj, g, n_const, n_CustomEnum);
  if (is < 0) return nullptr;
  if (is) return tagged(n_tag_enum, Ref::steal(PyObject_Str(obj))).release();

  return raise_unserializable(obj).release();
}

// ------------------------------------------------------------------ decode

// `tag in obj`; -1 on error.
int has_tag(PyObject* obj, rt::Name& tag) {
  if (!tag.get()) return -1;
  return PySequence_Contains(obj, tag.get());
}

Ref as_str(PyObject* obj) { return rt::item(obj, n_as_str.get()); }

// The number written by `n` ASCII digits at `s`; -1 when one is not a digit.
int digits(const char* s, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The datetime that strptime makes of a text in the written form itself,
// "YYYYMMDD" or "YYYYMMDDTHH:MM:SS.ffffff", with every field in range.  Any
// other text gives a null Ref with no error set: strptime then decides, with
// its own errors and its more lenient reading.  Needs the C API.
Ref parse_written_form(PyObject* text, bool with_time) {
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) return Ref();
  Py_ssize_t size;
  const char* s = PyUnicode_AsUTF8AndSize(text, &size);
  if (!s || size != (with_time ? 24 : 8)) return Ref();
  int year = digits(s, 4), month = digits(s + 4, 2), day = digits(s + 6, 2);
  int hour = 0, minute = 0, second = 0, micro = 0;
  if (with_time) {
    if (s[8] != 'T' || s[11] != ':' || s[14] != ':' || s[17] != '.') return Ref();
    hour = digits(s + 9, 2), minute = digits(s + 12, 2), second = digits(s + 15, 2);
    micro = digits(s + 18, 6);
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || micro < 0)
    return Ref();
  return Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
      year, month, day, hour, minute, second, micro, Py_None, PyDateTimeAPI->DateTimeType));
}

// datetime.datetime.strptime(obj["as_str"], format)
Ref strptime(PyObject* g, PyObject* obj, const char* format) {
  Ref datetime_cls = rt::attr(rt::global(g, n_datetime).get(), n_datetime);
  Ref parse = rt::attr(datetime_cls.get(), n_strptime);
  if (!parse) return Ref();
  Ref text = as_str(obj);
  if (!text) return Ref();
  if (PyDateTimeAPI &&
      datetime_cls.get() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)) {
    Ref parsed = parse_written_form(text.get(), format == kDatetimeFormat);
    if (parsed || PyErr_Occurred()) return parsed;
  }
  Ref fmt = rt::str(format);
  return rt::call(parse.get(), {text.get(), fmt.get()});
}

// class_name, member_name = text.split(".")
// getattr(getattr(const, class_name), member_name)
Ref enum_member(PyObject* g, PyObject* text) {
  Ref split = rt::attr(text, n_split);
  Ref dot = rt::str(".");
  Ref parts = rt::call(split.get(), {dot.get()});
  Ref names[2];  // class name, member name
  if (!rt::unpack(parts.get(), names, 2)) return Ref();
  Ref& class_name = names[0];
  Ref& member_name = names[1];
  Ref const_module = rt::global(g, n_const);
  if (!const_module) return Ref();
  Ref cls = Ref::steal(PyObject_GetAttr(const_module.get(), class_name.get()));
  if (!cls) return Ref();
  return Ref::steal(PyObject_GetAttr(cls.get(), member_name.get()));
}

PyObject* custom_decode(PyObject* g, rt::Args<ObjParam> a) {
  PyObject* obj = a[ObjParam::obj];
  int has = has_tag(obj, n_tag_datetime);
  if (has < 0) return nullptr;
  if (has) return strptime(g, obj, kDatetimeFormat).release();

  has = has_tag(obj, n_tag_date);
  if (has < 0) return nullptr;
  if (has) {
    Ref parsed = strptime(g, obj, kDateFormat);
    return rt::call(rt::attr(parsed.get(), n_date).get()).release();
  }

  has = has_tag(obj, n_tag_enum);
  if (has < 0) return nullptr;
  if (has) {
    Ref text = as_str(obj);
    return text ? enum_member(g, text.get()).release() : nullptr;
  }
  return Py_NewRef(obj);
}

const rt::FunctionDef kConvertDictToJson =
    rt::def<convert_dict_to_json>(12, "convert_dict_to_json", nullptr, kDictParams);
const rt::FunctionDef kConvertJsonToDict =
    rt::def<convert_json_to_dict>(16, "convert_json_to_dict", nullptr, kJsonParams);
const rt::FunctionDef kCustomEncode =
    rt::def<custom_encode>(20, "custom_encode", nullptr, kObjParams);
const rt::FunctionDef kCustomDecode =
    rt::def<custom_decode>(37, "custom_decode", nullptr, kObjParams);

// The class `module.<name>` when it is one, else null; false on an error
// other than a missing attribute.
bool class_of(PyObject* module, rt::Name& name, rt::Kept* out) {
  Ref cls = rt::attr(module, name);
  if (!cls) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }
  out->set(cls && PyType_Check(cls.get()) ? std::move(cls) : Ref());
  return true;
}

// Sets PyDateTimeAPI and the two types from the datetime module just
// imported.  Its capsule is how the C types are reached; a module without
// one (AttributeError) is no error.
bool find_date_types(rt::Module& m) {
  PyDateTime_IMPORT;
  if (PyDateTimeAPI) {
    kept_date.set(Ref::borrow(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType)));
    kept_datetime.set(Ref::borrow(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)));
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  Ref module = m.get("datetime");
  return module && class_of(module.get(), n_date, &kept_date) &&
         class_of(module.get(), n_datetime, &kept_datetime);
}

}  // namespace

bool rt::module_body(rt::Module& m) {
  if (!m.at(3).import_as("simplejson", "json")) return false;
  if (!remember_simplejson(m.get("json").get())) return false;
  if (!m.at(4).import("datetime") || !find_date_types(m)) return false;
  if (!m.at(6).from_import("morvel.ostra", {"const"})) return false;
  return m.define(kConvertDictToJson) && m.define(kConvertJsonToDict) && m.define(kCustomEncode) &&
         m.define(kCustomDecode);
}

PyMODINIT_FUNC PyInit_zr_json() { return rt::init_module(); }
