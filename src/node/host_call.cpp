/*
 * Numbers each thread's outermost host calls from thread-local counters, which scopes update and
 * current_host_call reads without a lock.
 */
#include "node/host_call.hpp"

#include <atomic>

namespace vrelmox {
namespace {

std::atomic<std::uint64_t> g_next_thread{1};

struct ThreadCalls {
  std::uint64_t thread = g_next_thread.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t outermost = 0;  // outermost calls opened so far
  std::uint32_t depth = 0;      // scopes open now
};

ThreadCalls& thread_calls() {
  thread_local ThreadCalls calls;
  return calls;
}

}  // namespace

HostCall current_host_call() {
  const ThreadCalls& calls = thread_calls();
  return {calls.thread, calls.depth > 0 ? calls.outermost : 0};
}

HostCallScope::HostCallScope() {
  ThreadCalls& calls = thread_calls();
  // Only depth 0 starts a new number: a scope nested in call 1 stays in 1, the next outermost is
  // 2.
  if (calls.depth++ == 0) ++calls.outermost;
}

HostCallScope::~HostCallScope() {
  --thread_calls().depth;
}

}  // namespace vrelmox
