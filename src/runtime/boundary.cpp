// C++ exceptions at the interpreter's door: see `guarded` in runtime.h.
#include "runtime.h"

#include <exception>
#include <new>

#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
#include <cxxabi.h>
#endif

namespace rt {

// glibc's way to let a thread's end through, `catch (abi::__forced_unwind&)`,
// binds that reference to the unwind, which carries no C++ object: the
// undefined-behaviour sanitizer's null-reference check would stop the
// thread's end right there.  Nothing reads the reference.
#if defined(__GLIBCXX__) && defined(__GNUC__)
__attribute__((no_sanitize("null")))
#endif
void set_error_from_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended goes on unwinding
#endif
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "C++ exception: %s", e.what());
  } catch (...) {
#if defined(_LIBCPP_VERSION) && !defined(__GLIBCXX__)
    // The C++ library knows no type for the unwinding of a thread's end.
    if (!abi::__cxa_current_exception_type()) throw;
#endif
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace rt
