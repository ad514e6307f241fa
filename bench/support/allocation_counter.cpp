// Every benchmark program counts heap allocations: the global operator new is replaced by one
// that counts and calls malloc. Shared libraries the program loads (the C interface) allocate
// through it too.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "support/bench_support.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

namespace vrelmox::bench {

std::uint64_t allocation_count() {
  return g_allocations.load(std::memory_order_relaxed);
}

}  // namespace vrelmox::bench

// GCC takes malloc and free behind new and delete for a mismatch once they are inlined; out of
// line, nothing is paired.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  return operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
