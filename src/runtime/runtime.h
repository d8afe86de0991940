// Shared native runtime: compiled into every extension module of this package
// (each module links its own copy; no binary is shared between them).
//
//   Ref            owning reference, one owner per reference
//   Kept           a reference held for the life of the process
//   Name           lazily interned identifier, a Kept of its own
//   Module         the module frame and the helpers its module-level steps use
//   FunctionDef    a Python-visible function created by a module's exec step,
//                  made by def<body>(line, ...); its body reads Args<P> by name
//   call / attr / global / import helpers used by function bodies
//   build_class    a class statement at module level
//
// Conventions, for the runtime and the modules alike:
//   - Making an object: return a Ref, null with the exception set on failure.
//     Only a function body hands out a raw new reference, at its return.
//   - Success or failure: return bool, false with the exception set.  A look-up
//     that can fail also returns bool and writes what it found to an out
//     parameter.
//   - int is for tri-state answers only (equality, truth, membership): 1 yes,
//     0 no, -1 with the exception set, as the interpreter's own predicates.
//   - Functions the interpreter calls (slots, getters, setters, the exec step)
//     keep its conventions.
//   - Errors: every helper here takes a null argument for an earlier step's
//     failure and passes it on, and none runs while an exception is pending, so
//     a chain of them is checked once, where its result leaves the chain: before
//     a C API call, a branch or a return.
//   - Objects held for the life of the process: a static Kept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

// ---------------------------------------------------------------- Ref
// Whether this thread has a thread state attached, as every step that touches
// an object needs.
inline bool thread_attached() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;  // this thread's own
#else
  // The current state is the lock holder's, in any thread.  Threads lose
  // theirs only while the interpreter is finalized; then this thread's own
  // state must be the holder's (there is none once it is torn down).
  if (!_Py_IsFinalizing()) return true;
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own && own == _PyThreadState_UncheckedGet();
#endif
}

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return steal(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  // Releases only with the thread attached to the interpreter.  An exiting
  // interpreter ends a daemon thread that asks for the lock (3.10 to 3.13 with
  // pthread_exit, which on glibc unwinds C++ frames and runs this); what the
  // thread held is then left to the process's end.
  ~Ref() {
    if (p_ && thread_attached()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- Kept
// The one way this library holds an object for the life of the process: a
// static Kept.  A module is never unloaded, and a static destructor would run
// after the interpreter is gone, so a Kept has none and never lets go.  What
// comes from a module's namespace or imports is filled by its exec step;
// constants of our own (names) on first use, by `set_once`.  `set` replaces
// what is held, as an exec step run again after a failed import does.
//
// Threads read a Kept without a lock (without the GIL, or while it is
// released): the pointer is atomic, and what it held before a `set` or
// `clear` stays alive, since a call in another thread may still be using it.
// So a pointer read from a Kept is good for the life of the process.
class Kept {
 public:
  constexpr Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  PyObject* get() const { return p_.load(std::memory_order_acquire); }  // null while empty
  explicit operator bool() const { return get() != nullptr; }
  void set(Ref value) { p_.store(value.release(), std::memory_order_release); }
  void clear() { p_.store(nullptr, std::memory_order_release); }
  // Holds `value` unless something is held already; returns what is held
  // then (null, with the exception set, when `value` is null and nothing is).
  PyObject* set_once(Ref value);

 private:
  std::atomic<PyObject*> p_{nullptr};
};

// ---------------------------------------------------------------- Name
// An identifier interned on first use and kept for the life of the process.
class Name {
 public:
  explicit constexpr Name(const char* text) : text_(text) {}
  // Borrowed; nullptr with an exception set on failure.
  PyObject* get() {
    PyObject* p = obj_.get();
    return p ? p : intern();
  }

 private:
  PyObject* intern();

 private:
  const char* text_;
  Kept obj_;
};

// ---------------------------------------------------------------- calls
// A step taken while an exception is set could clear or replace it, so every
// helper refuses to run then: the pending exception is the result.
inline bool failed() { return PyErr_Occurred() != nullptr; }

// `*out = dict[key]` as a strong reference, whatever other threads do to the
// dict meanwhile: 1 found, 0 absent (`*out` null), -1 with the exception set.
inline int dict_get(PyObject* dict, PyObject* key, Ref* out) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  int found = PyDict_GetItemRef(dict, key, &value);
  *out = Ref::steal(value);
  return found;
#else
  // The GIL keeps the entry alive until it is taken.
  PyObject* value = PyDict_GetItemWithError(dict, key);
  *out = Ref::borrow(value);
  return value ? 1 : (PyErr_Occurred() ? -1 : 0);
#endif
}

// A section in which no other thread touches `o` (its fields, a list's
// items, a dict's entries) on an interpreter without the GIL; a block
// anywhere else, where the GIL does that.  No Python code runs inside one.
#if PY_VERSION_HEX >= 0x030D0000
#define RT_BEGIN_CRITICAL_SECTION(o) Py_BEGIN_CRITICAL_SECTION(o)
#define RT_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define RT_BEGIN_CRITICAL_SECTION(o) {
#define RT_END_CRITICAL_SECTION() }
#endif

struct Kw {
  const char* name;
  PyObject* value;
};

// All helpers below return a null Ref (or false, or -1) with the exception set
// on failure.  A null argument means an earlier step failed: the helper then
// returns null without doing anything, so a chain of steps stops at its first
// error.  A helper called while an exception is set does nothing either, so no
// step ever runs with an exception pending.
Ref call(PyObject* f, std::initializer_list<PyObject*> args = {},
         std::initializer_list<Kw> kwargs = {});
Ref attr(PyObject* o, Name& name);
Ref attr(PyObject* o, const char* name);
Ref str(const char* utf8);
Ref integer(long long v);
inline Ref none() { return Ref::borrow(Py_None); }
Ref tuple(std::initializer_list<PyObject*> items);  // items borrowed
Ref list(std::initializer_list<PyObject*> items);   // items borrowed

// Look a name up in a module namespace at the moment of use, then in the
// built-ins of this library's module (not the caller's); NameError
// "name '%U' is not defined" when found nowhere.
Ref global(PyObject* globals, Name& name);
Ref global(PyObject* globals, PyObject* key);
void set_builtins(PyObject* builtins);  // the exec step's, kept for good

// `import name` (absolute) and `from module import a, b` at any level.
// `from_import` fills `out` (one Ref a name, in order).
Ref import_module(PyObject* globals, const char* name);
bool from_import(PyObject* globals, const char* module, std::initializer_list<const char*> names,
                 Ref* out, int level = 0);
// The attribute `name` of `module`, else the submodule `<module>.<name>` from
// sys.modules, else ImportError "cannot import name %S".
Ref import_from(PyObject* module, PyObject* name);

// `out[0], ..., out[n-1] = value` for any iterable, with the unpack errors
// "too many values to unpack (expected %zd)" and
// "need more than %zd value%.1s to unpack".
bool unpack(PyObject* value, Ref* out, Py_ssize_t n);

// The decimal number at `text` (version texts such as "3.19.3"), stopping at
// the first non-digit, where `text` is left; 0 when there is no digit.
int leading_number(const char*& text);

// Equality against a text; -1 on error.  The Name form allocates nothing,
// for comparisons made on every call.
int equals(PyObject* o, const char* text);
int equals(PyObject* o, Name& text);

// `o[key]` and `o[key] = value`, null-propagating like the helpers above.
Ref item(PyObject* o, PyObject* key);
bool set_item(PyObject* o, PyObject* key, PyObject* value);
// Truth value; -1 on error.
int truth(PyObject* o);

// Adds a traceback entry `name` in `filename` at `line` to the current
// exception.  `code` may be null; one is then made for the entry.
void add_traceback(PyCodeObject* code, const char* name, const char* filename, int line,
                   PyObject* globals);

// A code object named `name` in `filename` whose instructions all sit on
// `line`, with `params` (a tuple of identifiers, or null) as its positional
// parameters.  Tracebacks, inspect and the traceback module read it as they
// read the code of a Python function defined on that line.
Ref stand_in_code(const char* name, PyObject* params, const char* filename, int line);

// ---------------------------------------------------------------- boundary
// Where the interpreter calls in (a function's vectorcall, the module's create
// and exec steps) no C++ exception may pass into its C frames: `guarded` runs
// `body` and turns one into the interpreter's error, std::bad_alloc into
// MemoryError and any other into SystemError, returning `failure`.
//
// One thing does pass: the unwinding that ends a thread in pthread_exit (a
// daemon thread of an exiting interpreter), which must not be stopped.  So
// these entries are not noexcept, and Ref lets such a thread's frames go
// without releasing anything.
void set_error_from_exception();  // inside a catch block; rethrows that unwinding

template <class R, class F>
R guarded(R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    set_error_from_exception();
    return failure;
  }
}

// ---------------------------------------------------------------- functions
// A function's parameters are written twice, as the texts Python sees and as
// an enum P of the same names in the same order, ending with kCount.  A body
// reads its arguments by enumerator, `a[P::bars]`, and `def` checks that the
// two lists are equally long, so a parameter added to one and not the other
// does not compile.
template <class P>
class Args {
 public:
  explicit Args(PyObject* const* values) : values_(values) {}
  // Borrowed; defaults already filled in.
  PyObject* operator[](P p) const { return values_[static_cast<std::size_t>(p)]; }

 private:
  PyObject* const* values_;
};

enum class NoParams { kCount };

constexpr std::size_t kMaxParams = 16;

// What the function object calls: the module namespace and one borrowed
// object per parameter in; a new reference out.
using Impl = PyObject* (*)(PyObject* globals, PyObject* const* args);

struct FunctionDef {
  int line;  // the line of the def statement, shown in tracebacks through it
  const char* name;
  const char* qualname;  // nullptr: same as name
  // The parameter names, an array of static storage.  No container: the
  // definitions are made when the library loads, where nothing may allocate.
  const char* const* params;
  std::size_t nparams;
  Impl impl;
  const char* doc;
};

namespace detail {
template <class Body>
struct BodyParams;
template <class P>
struct BodyParams<PyObject* (*)(PyObject*, Args<P>)> {
  using type = P;
};
template <auto body>
using ParamsOf = typename BodyParams<decltype(body)>::type;

template <auto body>
PyObject* call_body(PyObject* globals, PyObject* const* args) {
  return body(globals, Args<ParamsOf<body>>(args));
}
}  // namespace detail

// The function `def <name>(<params>)` at `line` whose body is `body`, a
// `PyObject* (PyObject* globals, Args<P>)`.
template <auto body, std::size_t N>
constexpr FunctionDef def(int line, const char* name, const char* qualname,
                          const char* const (&params)[N], const char* doc = nullptr) {
  static_assert(N == static_cast<std::size_t>(detail::ParamsOf<body>::kCount),
                "one text for each enumerator of the body's parameters");
  static_assert(N <= kMaxParams, "too many parameters");
  return {line, name, qualname, params, N, detail::call_body<body>, doc};
}

// The same without parameters; the body takes Args<NoParams>.
template <auto body>
constexpr FunctionDef def(int line, const char* name, const char* qualname,
                          const char* doc = nullptr) {
  static_assert(std::is_same_v<detail::ParamsOf<body>, NoParams>, "the body takes parameters");
  return {line, name, qualname, nullptr, 0, detail::call_body<body>, doc};
}

// The lowest and one past the highest address of the current thread's stack;
// false where the system cannot tell (the values are then left as they are).
bool thread_stack_bounds(std::uintptr_t* low, std::uintptr_t* high);

// ---------------------------------------------------------------- module
struct ModuleInfo {
  const char* short_name;   // "verbs"
  const char* full_name;    // "morvel.ostra.sdk.verbs"
  const char* source_path;  // "morvel\\ostra\\sdk\\verbs", shown in tracebacks
};

// Handed to a module's module-level steps.  Every helper returns false with
// the exception set on failure.  Each step names its source line as it is
// taken, `m.at(8).from_import(...)`: when a step fails, the "init <module>"
// traceback entry names the line in force.
class Module {
 public:
  Module(PyObject* module, PyObject* dict) : obj(module), dict(dict) {}

  Module& at(int line) {
    line_ = line;
    return *this;
  }
  int line() const { return line_; }

  bool bind(const char* name, Ref value);  // consumes value
  Ref get(const char* name);               // namespace, then built-ins
  bool import(const char* name);           // import name
  bool import_as(const char* name, const char* as);
  bool from_import(const char* module, std::initializer_list<const char*> names, int level = 0);
  // Creates a function of this module; `defaults` (a tuple or null) applies
  // to the trailing parameters, or, when `first_default` is given, to the
  // parameters from that index on (those after them stay required).
  Ref function(const FunctionDef& def, Ref defaults = Ref(), int first_default = -1);
  // `def` at module level: the function bound under its name, at its line.
  bool define(const FunctionDef& def, Ref defaults = Ref(), int first_default = -1);

  PyObject* const obj;
  PyObject* const dict;

 private:
  int line_ = 0;
};

// ---------------------------------------------------------------- classes
// The body of a class statement: puts the class's attributes into its
// namespace `ns`.
using ClassBody = bool (*)(Module& m, PyObject* ns);

// `class <name>(*bases): <body>` at module level, step by step as the
// interpreter's class builder takes it: bases resolved through
// __mro_entries__, the most derived metaclass, its __prepare__, __module__
// and __qualname__, the body, __orig_bases__ when the bases changed, then
// the metaclass call.  `bases` is a tuple.
Ref build_class(Module& m, const char* name, PyObject* bases, ClassBody body);

// Each module defines these two; the runtime's frame calls them.
extern const ModuleInfo kModule;
bool module_body(Module& m);

// Returns the module definition for multi-phase initialisation.
PyObject* init_module();

}  // namespace rt
