// The Relay's statistics exports: the clock is read first, then the statistics mechanism gathers
// over the locked tables; the documents are written by the callers after the lock is released.
#include "relay/relay.hpp"

namespace vrelmox {

std::optional<ClientStats> Relay::client_stats(std::string_view sender_id) {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  return gather_client_stats(*state, sender_id, now);
}

RuntimeStats Relay::export_runtime_stats() {
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  RuntimeStatsExtras extras;
  extras.end_to_end_acked_cache_count = state->e2e_acks.acks.size();
  return gather_runtime_stats(*state, now, extras);
}

MemoryLayout Relay::export_memory_layout() {
  return gather_memory_layout(*state_.lock());
}

std::string Relay::export_memory_layout_json() {
  return write_memory_layout_json(export_memory_layout());
}

}  // namespace vrelmox
