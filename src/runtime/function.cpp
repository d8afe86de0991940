// The function type of this package's modules: objects that behave as Python
// functions (bind as methods, carry the usual dunder attributes and a
// __dict__, take every parameter by position or keyword, raise the
// interpreter's argument errors, and show up in tracebacks).
#include "runtime.h"

#include <structmember.h>

#include <cstdio>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace rt {

namespace {

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;  // __module__
  PyObject* doc;
  PyObject* dict;      // __dict__, made on first use
  PyObject* defaults;  // tuple or null
  PyObject* globals;   // the defining module's namespace
  PyObject* code;      // carries the parameter names and the source path
  PyObject* params;    // tuple of parameter names
  PyObject* annotations;
  PyObject* weakrefs;
  Impl impl;
  Py_ssize_t nparams;
  Py_ssize_t nrequired;      // parameters without a default
  Py_ssize_t first_default;  // index of the parameter of defaults[0]
  int line;
};

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

// A field that a setter may replace, as a new reference: without the GIL the
// setter could otherwise release it between the read and the increment.
PyObject* field_ref(PyObject* self, PyObject* Function::* field) {
  PyObject* value;
  RT_BEGIN_CRITICAL_SECTION(self);
  value = Py_XNewRef(as_function(self)->*field);
  RT_END_CRITICAL_SECTION();
  return value;
}

// Stores `value` (a new reference) in the field; the old value is released
// after the section, since releasing it may run Python code.
void replace_field(PyObject* self, PyObject* Function::* field, PyObject* value) {
  PyObject* old;
  RT_BEGIN_CRITICAL_SECTION(self);
  old = as_function(self)->*field;
  as_function(self)->*field = value;
  RT_END_CRITICAL_SECTION();
  Py_XDECREF(old);
}

Ref name_of(Function* f) {
  return Ref::steal(field_ref(reinterpret_cast<PyObject*>(f), &Function::name));
}

// The messages take the name object as it is (no encoding), so a function
// stays callable and its errors stay whole whatever its __name__ holds.
// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_arg_count(Function* f, Py_ssize_t found) {
  Py_ssize_t min = f->nrequired, max = f->nparams;
  Ref name = name_of(f);
  const char* more_or_less = found < min ? "at least" : "at most";
  Py_ssize_t expected = found < min ? min : max;
  if (min == max) more_or_less = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)",
               name.get(), more_or_less, expected, expected == 1 ? "" : "s", found);
}

int same_name(PyObject* a, PyObject* b) {
  if (a == b) return 1;
  int cmp = PyUnicode_Compare(a, b);
  if (cmp == -1 && PyErr_Occurred()) return -1;
  return cmp == 0;
}

// `*index`: the index of parameter `key` in [first, last), -1 when absent.
bool find_param(Function* f, PyObject* key, Py_ssize_t first, Py_ssize_t last, Py_ssize_t* index) {
  for (*index = first; *index < last; ++*index) {
    int same = same_name(PyTuple_GET_ITEM(f->params, *index), key);
    if (same < 0) return false;
    if (same) return true;
  }
  *index = -1;
  return true;
}

bool has_default(Function* f, Py_ssize_t i) {
  return i >= f->first_default && i < f->first_default + f->nparams - f->nrequired;
}

// Binds positional and keyword arguments to `values` (borrowed references).
// Errors come in this order: too many positionals, a required parameter
// missing, then the first offending keyword.
bool bind_args(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** values) {
  if (nargs > f->nparams) {
    raise_arg_count(f, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < f->nparams; ++i) values[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* const* kwvalues = args + nargs;
  Py_ssize_t unmatched = nkw;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    // Only C callers handing kwnames to vectorcall directly get this far
    // with a key that is not a string; it is reported below, in order.
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t i;
    if (!find_param(f, key, nargs, f->nparams, &i)) return false;
    if (i >= 0 && !values[i]) {
      values[i] = kwvalues[j];
      --unmatched;
    }
  }
  for (Py_ssize_t i = nargs; i < f->nparams; ++i) {
    if (!values[i] && !has_default(f, i)) {
      raise_arg_count(f, i);
      return false;
    }
  }
  if (unmatched) {
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200U() keywords must be strings", name_of(f).get());
        return false;
      }
      Py_ssize_t later, earlier;
      if (!find_param(f, key, nargs, f->nparams, &later)) return false;
      if (later >= 0) continue;
      if (!find_param(f, key, 0, nargs, &earlier)) return false;
      Ref fname = name_of(f);
      if (earlier >= 0)
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'",
                     fname.get(), key);
      else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", fname.get(),
                     key);
      return false;
    }
  }
  for (Py_ssize_t i = nargs; i < f->nparams; ++i)
    if (!values[i]) values[i] = PyTuple_GET_ITEM(f->defaults, i - f->first_default);
  return true;
}

// The stack a call must find left to be let in.  The recursion limit alone
// does not keep a cycle through our functions off the end of the stack:
// with a raised limit each level costs more than a Python frame does.
// Measured on 3.10 to 3.13 (x86-64, GCC): one level of a cycle, from one
// entry of ours to the next, takes 1.6 KiB (barmill through a host
// to_minutes), 2.3 KiB (through searchsorted over objects), 3.9 KiB (through
// reduceat over objects) and 4.4 KiB (zr_json through simplejson's C encoder
// and str.format).  The deepest point below a call let in is not on the way
// to the next level but beside it: numpy's ufunc machinery, which the host's
// to_minutes runs, takes about 26 KiB, and 3.10 crashed with margins of
// 24 KiB and less, in release and sanitized builds alike.  128 KiB is about
// five times that and a small share of the usual 1 to 8 MiB.  It is capped
// at a quarter of the stack, so that a thread started with a small stack
// (threading.stack_size(256 * 1024) gets a 64 KiB margin) keeps most of it.
// Stacks grow downwards on every platform this is built for.
constexpr std::uintptr_t kStackMargin = 128 * 1024;
constexpr std::uintptr_t kStackMarginShare = 4;

// Per-thread state, zero-initialised so that reaching it costs no set-up.
struct ThreadCalls {
  int depth;             // nesting of this library's function calls
  bool measured;         // stack bounds asked for
  std::uintptr_t low;    // lowest address of the stack, 0 when unknown
  std::uintptr_t floor;  // a call whose frame lies below this is refused
};
thread_local ThreadCalls t_calls;

// The current frame's address; any address within the frame will do.
inline std::uintptr_t stack_position() {
#if defined(__GNUC__) || defined(__clang__)
  // Not a local's address: a sanitizer may keep locals off the stack.
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#elif defined(_MSC_VER)
  return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

void measure_stack(ThreadCalls& t) {
  t.measured = true;
  std::uintptr_t low = 0, high = 0;
  if (!thread_stack_bounds(&low, &high)) return;
  std::uintptr_t margin = (high - low) / kStackMarginShare;
  if (margin > kStackMargin) margin = kStackMargin;
  t.low = low;
  t.floor = low + margin;
}

// True when the current frame lies in the thread's stack less than the margin
// above its end.  A frame outside the measured stack (a coroutine library's
// own stack, say) is not judged.
bool stack_low(ThreadCalls& t) {
  if (!t.measured) measure_stack(t);
  std::uintptr_t here = stack_position();
  return here < t.floor && here >= t.low;
}

// `t` is the current thread's t_calls, looked up once by the caller.
bool enter_call(ThreadCalls& t) {
  if (t.depth >= Py_GetRecursionLimit() || stack_low(t)) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
  }
  if (Py_EnterRecursiveCall("")) return false;
  ++t.depth;
  return true;
}

void leave_call(ThreadCalls& t) {
  --t.depth;
  Py_LeaveRecursiveCall();
}

void add_function_traceback(Function* f) {
  add_traceback(reinterpret_cast<PyCodeObject*>(f->code), nullptr, nullptr, f->line, f->globals);
}

PyObject* call_function(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Function* f = as_function(self);
  PyObject* values[kMaxParams];
  if (!bind_args(f, args, PyVectorcall_NARGS(nargsf), kwnames, values)) {
    add_function_traceback(f);
    return nullptr;
  }
  // A cycle of calls through native functions ends in RecursionError, not a
  // crash.  Each call counts against the recursion limit, as a Python
  // function's frame does; the interpreter's own guard counts C stack depth,
  // whose limit is far higher from 3.12 on than our frames' stack allows.
  // A raised limit can still outgrow the stack, which is checked as well.
  ThreadCalls& calls = t_calls;
  if (!enter_call(calls)) return nullptr;
  PyObject* result = guarded<PyObject*>(nullptr, [&] { return f->impl(f->globals, values); });
  leave_call(calls);
  if (result && PyErr_Occurred()) Py_CLEAR(result);  // the pending error wins
  if (!result) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "function failed without setting an error");
    add_function_traceback(f);
  }
  return result;
}

// Not noexcept, as no entry from the interpreter is: see `guarded`.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return call_function(self, args, nargsf, kwnames); });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  Ref qualname = Ref::steal(field_ref(self, &Function::qualname));
  return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = as_function(self);
  Py_VISIT(Py_TYPE(self));  // instances of heap types own their type
  // __name__ and __qualname__ take str subclasses, whose instances can refer
  // back to the function.
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->code);
  Py_VISIT(f->params);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->dict);
  Py_VISIT(f->defaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->annotations);
  return 0;
}

// What the collector may take from a function; the names stay whole.
void clear_references(Function* f) {
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->annotations);
}

int function_clear(PyObject* self) {
  Function* f = as_function(self);
  clear_references(f);
  // A cycle through a name (a str subclass) is broken as the interpreter
  // breaks one on its own functions: the names become the empty text, which
  // every reader takes as it takes any.  Code and parameters are our own
  // and refer to nothing.
  if (PyObject* empty = PyUnicode_New(0, 0)) {  // the interpreter's, never made anew
    replace_field(self, &Function::name, Py_NewRef(empty));
    replace_field(self, &Function::qualname, empty);
  } else {
    PyErr_Clear();
  }
  return 0;
}

void function_dealloc(PyObject* self) {
  Function* f = as_function(self);
  PyObject_GC_UnTrack(self);
#ifdef Py_GIL_DISABLED
  // Without the GIL the list may be filled while it is read: always asked.
  PyObject_ClearWeakRefs(self);
#else
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
#endif
  clear_references(f);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->code);
  Py_CLEAR(f->params);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// A new reference to a field, or to None for one that the collector cleared.
PyObject* field_or_none(PyObject* self, PyObject* Function::* field) {
  PyObject* value = field_ref(self, field);
  return value ? value : Py_NewRef(Py_None);
}

// __name__ and __qualname__ take strings only, as on Python functions.
int set_text(PyObject* self, PyObject* Function::* field, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  replace_field(self, field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return field_ref(self, &Function::name); }
int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(self, &Function::name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return field_ref(self, &Function::qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(self, &Function::qualname, v, "__qualname__");
}
PyObject* get_doc(PyObject* self, void*) { return field_or_none(self, &Function::doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
  replace_field(self, &Function::doc, Py_NewRef(v ? v : Py_None));
  return 0;
}
PyObject* get_defaults(PyObject* self, void*) {
  PyObject* d = as_function(self)->defaults;
  return Py_NewRef(d ? d : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }
PyObject* get_globals(PyObject* self, void*) { return field_or_none(self, &Function::globals); }
// Made on first use, once, whichever thread asks first.
PyObject* get_annotations(PyObject* self, void*) {
  Function* f = as_function(self);
  PyObject* annotations;
  RT_BEGIN_CRITICAL_SECTION(self);
  if (!f->annotations) f->annotations = PyDict_New();
  annotations = Py_XNewRef(f->annotations);
  RT_END_CRITICAL_SECTION();
  return annotations;
}

Name n_dunder_module("__module__");

// __module__ is the function's own attribute, while the type's __module__
// (a string in the type's dict, as every class has) names this library.  A
// member descriptor would shadow the latter, so the attribute is served here.
bool is_module_attr(PyObject* name) {
  PyObject* interned = n_dunder_module.get();
  if (!interned) PyErr_Clear();  // the comparison of texts below still answers
  if (name == interned) return true;
  return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 10 &&
         PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
  if (is_module_attr(name)) return field_or_none(self, &Function::module);
  return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (!is_module_attr(name)) return PyObject_GenericSetAttr(self, name, value);
  replace_field(self, &Function::module, Py_NewRef(value ? value : Py_None));
  return 0;
}

// Pickled by reference, as Python functions are: the module and the
// qualified name, which must find this very object again.  copy.copy and
// copy.deepcopy take the same answer to mean the function itself.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return field_ref(self, &Function::qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// One type per module, made on first use and kept for the life of the process.
// Its dotted name gives the type the __module__ of the library that made it.
// Like the function type, it cannot be instantiated from Python: a function
// without a body is no function.
PyTypeObject* function_type() {
  static Kept type;
  if (PyObject* made = type.get()) return reinterpret_cast<PyTypeObject*>(made);
  // Initialised once, by whichever thread comes first; no Python code runs
  // meanwhile.  Should two threads make the type, the first one made is kept.
  // A plain buffer: a static std::string would register its destructor, and
  // some linkers (zig's for macOS) export such weak C++ symbols.
  struct TypeName {
    char text[256];
    TypeName() { std::snprintf(text, sizeof text, "%s.native_function", kModule.full_name); }
  };
  static const TypeName name;
  static PyType_Spec spec = {
      name.text,
      sizeof(Function),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
          Py_TPFLAGS_IMMUTABLETYPE,
      function_slots,
  };
  return reinterpret_cast<PyTypeObject*>(type.set_once(Ref::steal(PyType_FromSpec(&spec))));
}

}  // namespace

Ref Module::function(const FunctionDef& def, Ref defaults, int first_default) {
  if (failed()) return Ref();  // a null `defaults` may be an earlier step's failure
  PyTypeObject* type = function_type();
  if (!type) return Ref();
  Py_ssize_t nparams = static_cast<Py_ssize_t>(def.nparams);
  Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
  if (first_default < 0) first_default = static_cast<int>(nparams - ndefaults);
  if (nparams > static_cast<Py_ssize_t>(kMaxParams) || first_default + ndefaults > nparams) {
    PyErr_SetString(PyExc_SystemError, "bad function definition");
    return Ref();
  }
  Ref params = Ref::steal(PyTuple_New(nparams));
  if (!params) return Ref();
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    PyObject* p = PyUnicode_InternFromString(def.params[i]);
    if (!p) return Ref();
    PyTuple_SET_ITEM(params.get(), i, p);
  }
  Ref code = stand_in_code(def.name, params.get(), kModule.source_path, def.line);
  Ref name = str(def.name);
  Ref qualname = str(def.qualname ? def.qualname : def.name);
  Ref doc = def.doc ? str(def.doc) : Ref::borrow(Py_None);
  Ref module = get("__name__");
  if (!code || !name || !qualname || !doc || !module) return Ref();

  Function* f = PyObject_GC_New(Function, type);
  if (!f) return Ref();
  f->vectorcall = function_vectorcall;
  f->name = name.release();
  f->qualname = qualname.release();
  f->module = module.release();
  f->doc = doc.release();
  f->dict = nullptr;
  f->defaults = defaults.release();
  f->globals = Py_NewRef(dict);
  f->code = code.release();
  f->params = params.release();
  f->annotations = nullptr;
  f->weakrefs = nullptr;
  f->impl = def.impl;
  f->nparams = nparams;
  f->nrequired = nparams - ndefaults;
  f->first_default = first_default;
  f->line = def.line;
  PyObject_GC_Track(f);
  return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace rt
