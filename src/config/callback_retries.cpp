/*
 * Keeps per-thread state for retrying host callbacks: a stop request, and failure counts that
 * call_callback snapshots and compares around its calls.
 */
#include "config/callback_retries.hpp"

#include <algorithm>
#include <utility>

#include "config/tuning.hpp"

namespace vrelmox {

namespace {

thread_local bool t_retries_stopped = false;
thread_local CallbackMarks t_marks;

}  // namespace

std::uint64_t callback_attempt_limit() {
  // A setting of 0 still allows one call.
  return std::max<std::uint64_t>(runtime_tuning::max_handler_retries(), 1);
}

bool callback_retries_stopped() {
  return t_retries_stopped;
}

bool set_callback_retries_stopped(bool stopped) {
  return std::exchange(t_retries_stopped, stopped);
}

CallbackMarks callback_marks() {
  // Returns a copy, so later marks leave the caller's snapshot unchanged.
  return t_marks;
}

void note_final_callback_failure() {
  ++t_marks.final_failures;
}

void note_busy_refusal() {
  ++t_marks.busy_refusals;
}

void note_side_tx_failure() {
  ++t_marks.side_tx_failures;
}

}  // namespace vrelmox
