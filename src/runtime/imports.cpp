// `import` and `from ... import` as module code and function bodies take them.
#include "runtime.h"

namespace rt {

// Turns the name into a Python string and passes the caller's globals to the interpreter's import,
// which resolves a level above 0 against the importing module's package. Nothing is done while an
// exception is pending.
static Ref import_level(PyObject* globals, const char* name, PyObject* fromlist, int level) {
  if (failed()) return Ref();
  Ref module_name = str(name);
  if (!module_name) return Ref();
  return Ref::steal(
      PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, fromlist, level));
}

Ref import_module(PyObject* globals, const char* name) {
  return import_level(globals, name, nullptr, 0);
}

Ref import_from(PyObject* module, PyObject* name) {
  if (!module || !name || failed()) return Ref();
  PyObject* value = PyObject_GetAttr(module, name);
  // Any error other than AttributeError passes through unchanged; only a missing attribute falls
  // through to the submodule lookup.
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref::steal(value);
  PyErr_Clear();
  // A submodule that is still importing may not be bound on its package yet.
  Ref package = Ref::steal(PyModule_GetNameObject(module));
  if (package) {
    // Package "pkg" and name "sub" give "pkg.sub", which is then looked up in sys.modules.
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
    if (full) {
      value = PyImport_GetModule(full.get());
      if (value) return Ref::steal(value);
    }
  }
  // Clears any failure from these lookups so that the ImportError is the only exception left.
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return Ref();
}

bool from_import(PyObject* globals, const char* module, std::initializer_list<const char*> names,
                 Ref* out, int level) {
  if (failed()) return false;
  Ref fromlist = Ref::steal(PyList_New(0));
  if (!fromlist) return false;
  for (const char* n : names) {
    Ref item = str(n);
    if (!item || PyList_Append(fromlist.get(), item.get()) < 0) return false;
  }
  Ref mod = import_level(globals, module, fromlist.get(), level);
  if (!mod) return false;
  Py_ssize_t i = 0;
  // Slots are filled in the order of `names`. On a failure, earlier slots keep their values and
  // later ones are left as they were.
  for (Ref* slot = out; slot != out + names.size(); ++slot, ++i) {
    *slot = import_from(mod.get(), PyList_GET_ITEM(fromlist.get(), i));
    if (!*slot) return false;
  }
  return true;
}

}  // namespace rt
