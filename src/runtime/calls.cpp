// Calls and look-ups shared by all modules: the steps a function body chains.
#include "runtime.h"

namespace rt {

PyObject* Kept::set_once(Ref value) {
  PyObject* held = nullptr;
  if (!value) return get();
  // The first to arrive keeps its object; the others drop theirs.
  if (p_.compare_exchange_strong(held, value.get(), std::memory_order_acq_rel,
                                 std::memory_order_acquire))
    return value.release();
  return held;
}

PyObject* Name::intern() { return obj_.set_once(Ref::steal(PyUnicode_InternFromString(text_))); }

static bool any_null(std::initializer_list<PyObject*> items) {
  for (PyObject* o : items)
    if (!o) return true;
  return false;
}

// Keyword names are string literals: each is interned once and kept, keyed
// by its address (past the cache's room, interned at every call).  Threads
// share the cache without a lock: a slot is claimed by its text, then given
// its name; a reader that finds the name not there yet interns its own.
static Ref keyword_name(const char* text) {
  struct Slot {
    std::atomic<const char*> text{nullptr};
    Kept name;
  };
  static Slot cache[64];
  for (Slot& slot : cache) {
    const char* claimed = slot.text.load(std::memory_order_acquire);
    if (claimed == text) {
      if (PyObject* name = slot.name.get()) return Ref::borrow(name);
      break;  // being filled by another thread
    }
    if (claimed) continue;
    Ref name = Ref::steal(PyUnicode_InternFromString(text));
    if (name && slot.text.compare_exchange_strong(claimed, text, std::memory_order_acq_rel))
      slot.name.set_once(Ref::borrow(name.get()));
    return name;
  }
  return Ref::steal(PyUnicode_InternFromString(text));
}

Ref call(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
  if (!f || any_null(args) || failed()) return Ref();
  // Positional then keyword values, contiguous for vectorcall; one slot in
  // front lets the callee prepend a bound self without copying.
  constexpr size_t kSmall = 16;
  PyObject* small[kSmall + 1];
  std::vector<PyObject*> large;
  size_t total = args.size() + kwargs.size();
  PyObject** stack = small;
  if (total > kSmall) {
    large.resize(total + 1);
    stack = large.data();
  }
  PyObject** out = stack + 1;
  for (PyObject* a : args) *out++ = a;
  Ref kwnames;
  if (kwargs.size()) {
    kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    if (!kwnames) return Ref();
    Py_ssize_t i = 0;
    for (const Kw& kw : kwargs) {
      Ref key = kw.value ? keyword_name(kw.name) : Ref();
      if (!key) return Ref();
      PyTuple_SET_ITEM(kwnames.get(), i++, key.release());
      *out++ = kw.value;
    }
  }
  return Ref::steal(PyObject_Vectorcall(f, stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        kwnames.get()));
}

Ref attr(PyObject* o, Name& name) {
  if (!o || failed() || !name.get()) return Ref();
  return Ref::steal(PyObject_GetAttr(o, name.get()));
}

Ref attr(PyObject* o, const char* name) {
  if (!o || failed()) return Ref();
  return Ref::steal(PyObject_GetAttrString(o, name));
}

Ref str(const char* utf8) {
  if (failed()) return Ref();
  return Ref::steal(PyUnicode_FromString(utf8));
}

Ref integer(long long v) {
  if (failed()) return Ref();
  return Ref::steal(PyLong_FromLongLong(v));
}

template <PyObject* (*New)(Py_ssize_t), int (*Set)(PyObject*, Py_ssize_t, PyObject*)>
static Ref sequence(std::initializer_list<PyObject*> items) {
  if (any_null(items) || failed()) return Ref();
  Ref seq = Ref::steal(New(static_cast<Py_ssize_t>(items.size())));
  if (!seq) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    Set(seq.get(), i++, o);  // steals the new reference
  }
  return seq;
}

Ref tuple(std::initializer_list<PyObject*> items) {
  return sequence<PyTuple_New, PyTuple_SetItem>(items);
}

Ref list(std::initializer_list<PyObject*> items) {
  return sequence<PyList_New, PyList_SetItem>(items);
}

// The built-ins of this library's functions, as a Python function keeps those
// of the module that defined it: set once by the exec step.
static Kept g_builtins;

void set_builtins(PyObject* builtins) { g_builtins.set_once(Ref::borrow(builtins)); }

Ref global(PyObject* globals, Name& name) {
  if (failed()) return Ref();
  PyObject* key = name.get();
  if (!key) return Ref();
  return global(globals, key);
}

Ref global(PyObject* globals, PyObject* key) {
  if (!key || failed()) return Ref();
  Ref value;
  if (dict_get(globals, key, &value)) return value;  // found, or the error
  PyObject* builtins = g_builtins.get();
  if (!builtins) builtins = PyEval_GetBuiltins();
  if (builtins && dict_get(builtins, key, &value)) return value;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  return Ref();
}

static bool raise_unpack_count(Py_ssize_t found, Py_ssize_t expected) {
  if (found > expected)
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  else
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
  return false;
}

bool unpack(PyObject* value, Ref* out, Py_ssize_t n) {
  if (!value || failed()) return false;
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    // Size and items read together: another thread may resize a list.
    Py_ssize_t size;
    RT_BEGIN_CRITICAL_SECTION(value);
    size = PySequence_Fast_GET_SIZE(value);
    if (size == n)
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(value, i));
    RT_END_CRITICAL_SECTION();
    return size == n || raise_unpack_count(size, n);
  }
  Ref it = Ref::steal(PyObject_GetIter(value));
  if (!it) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = Ref::steal(PyIter_Next(it.get()));
    if (out[i]) continue;
    return PyErr_Occurred() ? false : raise_unpack_count(i, n);
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) return raise_unpack_count(n + 1, n);
  return !PyErr_Occurred();
}

int equals(PyObject* o, const char* text) {
  if (!o || failed()) return -1;
  Ref s = str(text);
  if (!s) return -1;
  return PyObject_RichCompareBool(o, s.get(), Py_EQ);
}

int equals(PyObject* o, Name& text) {
  if (!o || failed()) return -1;
  PyObject* s = text.get();
  return s ? PyObject_RichCompareBool(o, s, Py_EQ) : -1;
}

Ref item(PyObject* o, PyObject* key) {
  if (!o || !key || failed()) return Ref();
  return Ref::steal(PyObject_GetItem(o, key));
}

bool set_item(PyObject* o, PyObject* key, PyObject* value) {
  if (!o || !key || !value || failed()) return false;
  return PyObject_SetItem(o, key, value) == 0;
}

int truth(PyObject* o) {
  if (!o || failed()) return -1;
  return PyObject_IsTrue(o);
}

}  // namespace rt
