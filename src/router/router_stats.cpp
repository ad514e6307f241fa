// The Router's statistics exports: the clock and the interrupt receive queue are read first,
// then the statistics mechanism gathers over the locked tables; the documents are written by
// the callers after the lock is released.
#include "router/router.hpp"

namespace vrelmox {

QueueFill Router::interrupt_rx_fill() {
  BusyFlagGuard busy(isr_busy_);
  if (!busy) return {};
  return {isr_rx_queue_.length(), isr_rx_queue_.used_bytes()};
}

std::optional<ClientStats> Router::client_stats(std::string_view sender_id) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  return gather_client_stats(*state, sender_id, now);
}

RuntimeStats Router::export_runtime_stats() {
  const std::uint64_t now = clock_->now_ms();
  const RuntimeStatsExtras extras{interrupt_rx_fill(), 0};
  auto state = state_.lock();
  return gather_runtime_stats(*state, now, extras);
}

MemoryLayout Router::export_memory_layout() {
  MemoryLayoutExtras extras;
  extras.interrupt_rx = interrupt_rx_fill();
  auto state = state_.lock();
  extras.network_variable_cache = network_variable_cache_fill(state->network_variables);
  return gather_memory_layout(*state, extras);
}

std::string Router::export_memory_layout_json() {
  return write_memory_layout_json(export_memory_layout());
}

}  // namespace vrelmox
