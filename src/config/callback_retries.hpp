// Retries of host callbacks. The core calls a failing host callback (a side transmit callback,
// an endpoint handler) again, up to max_handler_retries calls in all, unless the host has asked
// the calling thread to stop retrying. The Python bindings ask while a callable's
// KeyboardInterrupt or SystemExit waits to be raised, so that no number of retries holds an
// interrupt up.
#pragma once

#include <cstdint>

#include "config/error.hpp"

namespace vrelmox {

// The most calls of one failing host callback: max_handler_retries, at least 1.
std::uint64_t callback_attempt_limit();

// Whether host callbacks on this thread are called once only, without retries.
bool callback_retries_stopped();
// Sets (or clears) that request for this thread; returns the previous value, for the requester
// to put back when its scope ends.
bool set_callback_retries_stopped(bool stopped);

// The outcome of one host callback with its retries.
struct CallbackAttempts {
  Status status;              // the last call's result
  std::uint64_t attempts = 0;  // calls made (at least 1)
};

// Calls `call()` (returning a Status) until it succeeds, callback_attempt_limit() times in all,
// or until this thread's retries are stopped.
template <class Call>
CallbackAttempts call_with_retries(Call&& call) {
  const std::uint64_t limit = callback_attempt_limit();
  CallbackAttempts out{call(), 1};
  while (!out.status && out.attempts < limit && !callback_retries_stopped()) {
    out.status = call();
    ++out.attempts;
  }
  return out;
}

}  // namespace vrelmox
