// Which host call a thread is in: the C and Python entry points each open a HostCallScope, so
// that code deep inside a call (a clock check) can tell readings of one call from those of
// another. Calls that reach the library again from inside a call (a callback calling back in)
// belong to the outer call.
#pragma once

#include <cstdint>

namespace vrelmox {

// One host call: the thread it runs on and its number among that thread's outermost calls
// (0: the thread is in no host call, as when the library is used from C++ directly).
struct HostCall {
  std::uint64_t thread = 0;
  std::uint64_t number = 0;
};

// The call the current thread is in.
HostCall current_host_call();

// Whether `later` is a host call other than `earlier` (both known).
inline bool is_other_host_call(HostCall earlier, HostCall later) {
  return earlier.number != 0 && later.number != 0 &&
         (earlier.thread != later.thread || earlier.number != later.number);
}

// Marks the current thread as inside a host call for its lifetime; nested scopes belong to the
// outermost one.
class HostCallScope {
 public:
  HostCallScope();
  ~HostCallScope();
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;
};

}  // namespace vrelmox
