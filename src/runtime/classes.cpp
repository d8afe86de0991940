// Class statements: the steps of the interpreter's class builder, for the
// classes a module defines at module level.
#include "runtime.h"

namespace rt {

namespace {

Name n_mro_entries("__mro_entries__"), n_prepare("__prepare__"), n_module("__module__"),
    n_qualname("__qualname__"), n_orig_bases("__orig_bases__");

// Each base that is not a class and has __mro_entries__ is replaced by the
// items of the tuple that it returns.  Returns `bases` itself when nothing
// changed, so the caller can tell by identity.
Ref resolve_bases(PyObject* bases) {
  Ref resolved = Ref::steal(PyList_New(0));
  if (!resolved) return Ref();
  bool changed = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    PyObject* base = PyTuple_GET_ITEM(bases, i);
    Ref entries;
    if (!PyType_Check(base)) {
      entries = attr(base, n_mro_entries);
      if (!entries) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
      }
    }
    if (!entries) {
      if (PyList_Append(resolved.get(), base) < 0) return Ref();
      continue;
    }
    Ref replacement = call(entries.get(), {bases});
    if (!replacement) return Ref();
    if (!PyTuple_Check(replacement.get())) {
      PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
      return Ref();
    }
    Py_ssize_t end = PyList_GET_SIZE(resolved.get());
    if (PyList_SetSlice(resolved.get(), end, end, replacement.get()) < 0) return Ref();
    changed = true;
  }
  if (!changed) return Ref::borrow(bases);
  return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived of the first base's metaclass and the metaclasses of all
// bases; TypeError when two of them are unrelated.
Ref most_derived_metaclass(PyObject* bases) {
  Py_ssize_t n = PyTuple_GET_SIZE(bases);
  PyTypeObject* winner = n ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* meta = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    if (PyType_IsSubtype(winner, meta)) continue;
    if (PyType_IsSubtype(meta, winner)) {
      winner = meta;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a "
                    "(non-strict) subclass of the metaclasses of all its bases");
    return Ref();
  }
  return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// meta.__prepare__(name, bases) when the metaclass has one, else a new dict.
Ref prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases) {
  Ref prepare = attr(meta, n_prepare);
  if (!prepare) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
    PyErr_Clear();
    return Ref::steal(PyDict_New());
  }
  Ref ns = call(prepare.get(), {name, bases});
  if (ns && !PyMapping_Check(ns.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                 reinterpret_cast<PyTypeObject*>(meta)->tp_name, Py_TYPE(ns.get())->tp_name);
    return Ref();
  }
  return ns;
}

// What the compiler puts first in every class body.
bool start_namespace(Module& m, PyObject* ns, const char* name) {
  Ref module = m.get("__name__");
  if (!set_item(ns, n_module.get(), module.get())) return false;
  Ref qualname = str(name);
  return set_item(ns, n_qualname.get(), qualname.get());
}

}  // namespace

Ref build_class(Module& m, const char* name, PyObject* bases, ClassBody body) {
  Ref class_name = str(name);
  if (!bases || !class_name) return Ref();
  Ref resolved = resolve_bases(bases);
  if (!resolved) return Ref();
  // Held strongly: __prepare__ and the body run Python code, which may
  // reassign a base's __class__.
  Ref meta = most_derived_metaclass(resolved.get());
  if (!meta) return Ref();
  Ref ns = prepare_namespace(meta.get(), class_name.get(), resolved.get());
  if (!ns || !start_namespace(m, ns.get(), name) || !body(m, ns.get())) return Ref();
  if (resolved.get() != bases && !set_item(ns.get(), n_orig_bases.get(), bases)) return Ref();
  return call(meta.get(), {class_name.get(), resolved.get(), ns.get()});
}

}  // namespace rt
