// The bounds of the current thread's stack, asked of the system.  Kept apart
// from the callers so that the system headers stay out of the other files.
#include "runtime.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__APPLE__) || (defined(__linux__) && defined(__GLIBC__))
#include <pthread.h>
#endif

#if defined(__linux__) && defined(__GLIBC__)
// glibc 2.32 and 2.34 gave these two functions new symbol versions (the code
// behind both versions is the same).  Linking the first version keeps the
// libraries loadable by the older glibc that the wheels are tagged for.
#if defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif
#endif

namespace rt {

bool thread_stack_bounds(std::uintptr_t* low, std::uintptr_t* high) {
#if defined(_WIN32)
  // The whole reservation; the guard pages at its low end are inside it and
  // are covered by the caller's margin.
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  if (lo == 0 || hi <= lo) return false;
  *low = static_cast<std::uintptr_t>(lo);
  *high = static_cast<std::uintptr_t>(hi);
  return true;
#elif defined(__APPLE__)
  pthread_t self = pthread_self();
  auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  std::size_t size = pthread_get_stacksize_np(self);
  if (top == 0 || size == 0 || size > top) return false;
  *low = top - size;
  *high = top;
  return true;
#elif defined(__linux__) && defined(__GLIBC__)
  // glibc reports the main thread's stack as the size its resource limit
  // lets it grow to, and a thread's without its guard page.  (musl reports
  // only what the main thread has touched so far, so it is left out.)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* base = nullptr;
  std::size_t size = 0;
  int failed = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (failed || !base || size == 0) return false;
  *low = reinterpret_cast<std::uintptr_t>(base);
  *high = *low + size;
  return true;
#else
  // No portable way to ask: the caller then does without the stack check.
  (void)low;
  (void)high;
  return false;
#endif
}

}  // namespace rt
