// Retries of host callbacks. The core calls a failing host callback (a side transmit callback,
// an endpoint handler) again, up to max_handler_retries calls in all, unless the host has asked
// the calling thread to stop retrying. The Python bindings ask while a callable's
// KeyboardInterrupt or SystemExit waits to be raised, so that no number of retries holds an
// interrupt up.
#pragma once

#include <cstdint>
#include <utility>

#include "config/error.hpp"

namespace vrelmox {

// The most calls of one failing host callback: max_handler_retries, at least 1.
std::uint64_t callback_attempt_limit();

// Whether host callbacks on this thread are called once only, without retries.
bool callback_retries_stopped();
// Sets (or clears) that request for this thread; returns the previous value, for the requester
// to put back when its scope ends.
bool set_callback_retries_stopped(bool stopped);

// Marks made on this thread while a host callback runs, read by the callback's caller: they
// tell a failure that calling again cannot mend from an ordinary one.
struct CallbackMarks {
  std::uint64_t final_failures = 0;    // see note_final_callback_failure
  std::uint64_t busy_refusals = 0;     // see note_busy_refusal
  std::uint64_t side_tx_failures = 0;  // see note_side_tx_failure
};
CallbackMarks callback_marks();
// A failure that a further call would only repeat: a call nested too deep was refused, or the
// host's own runtime ran out of recursion. The failing callback is not called again, nor is any
// callback it was called inside.
void note_final_callback_failure();
// The host refused a call made from inside a callback because the node it wanted is held by a
// thread that waits for a node this thread holds: the callback failed for the moment only, and
// the work it was given waits for a later pass.
void note_busy_refusal();
// A side transmit callback refused its frame to the end (its retries included): what the send
// that called it reports is the callback's failure, not one of the packet it was given.
void note_side_tx_failure();
// Whether a side transmit callback of this thread refused a frame since `before`.
inline bool side_tx_failed_since(const CallbackMarks& before) {
  return callback_marks().side_tx_failures != before.side_tx_failures;
}

// The outcome of one host callback with its retries.
struct CallbackAttempts {
  Status status;              // the last call's result
  std::uint64_t attempts = 0;  // calls made (at least 1)
  bool busy = false;           // failed while the host refused a call as busy (note_busy_refusal)
};

// Calls `call()` (returning a Status) until it succeeds, `limit` times in all, or until this
// thread's retries are stopped, a failure proves final or the host refused a call as busy.
template <class Call>
CallbackAttempts call_callback(Call&& call, std::uint64_t limit) {
  const CallbackMarks before = callback_marks();
  CallbackAttempts out;
  for (;;) {
    out.status = call();
    ++out.attempts;
    if (out.status) return out;
    const CallbackMarks now = callback_marks();
    out.busy = now.busy_refusals != before.busy_refusals;
    if (out.busy || now.final_failures != before.final_failures || out.attempts >= limit ||
        callback_retries_stopped()) {
      return out;
    }
  }
}

// The same with the node's retries: callback_attempt_limit() calls at most.
template <class Call>
CallbackAttempts call_with_retries(Call&& call) {
  return call_callback(std::forward<Call>(call), callback_attempt_limit());
}

}  // namespace vrelmox
