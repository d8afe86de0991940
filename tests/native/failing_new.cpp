// Preloaded into a test interpreter: an operator new that fails on request,
// so that the tests can make an allocation of our modules fail at a chosen
// point.  Only calls made from code in a library whose path holds "morvel"
// count; everything else allocates as usual.
//
//   morvel_fail_new(n): the allocation with index n (0 first) from now fails
//                       with std::bad_alloc; n < 0 fails none.
//   morvel_new_count(): how many counted allocations were made since.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> g_fail_at{-1};
std::atomic<long> g_count{0};

bool from_our_modules(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) && info.dli_fname && std::strstr(info.dli_fname, "morvel");
}

void* allocate(std::size_t size, void* caller) {
  if (g_fail_at.load() >= 0 && from_our_modules(caller) && g_count++ == g_fail_at.load()) {
    g_fail_at = -1;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void morvel_fail_new(long n) {
  g_count = 0;
  g_fail_at = n;
}

extern "C" __attribute__((visibility("default"))) long morvel_new_count() { return g_count; }

void* operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
