// The duplicate filter: every packet gets a 64-bit identity, and the identities of recent
// packets (received ones and this node's own user traffic) are kept in the recent-id ring.
#include "router/path_helpers.hpp"
#include "router/router.hpp"

namespace vrelmox {

std::uint64_t raw_bytes_identity(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::uint8_t b : bytes) {
    const std::uint64_t t = (h ^ b) * 0x9E3779B1ull;
    h = t ^ (t >> 27);
  }
  return h;
}

std::uint64_t packet_identity(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) return packet_dedup_hash(*decoded);
  const auto bytes = paths::bytes_of(*packet.packed());
  if (auto hash = packed_dedup_hash(bytes)) return *hash;
  return raw_bytes_identity(bytes);
}

std::uint64_t packet_dedup_id(std::span<const std::uint8_t> bytes, const Packet& packet) {
  if (auto hash = packed_dedup_hash(bytes)) return *hash;
  return packet_dedup_hash(packet);
}

Result<bool> Router::check_duplicate_rx(const PacketForm& packet) {
  // The identity may open an envelope and inflate a payload: computed before the lock.
  return check_duplicate_id(packet_identity(packet));
}

Result<bool> Router::check_duplicate_id(std::uint64_t identity) {
  auto state = state_.lock();
  RouterTables& tables = state->tables;
  if (tables.recent_rx_ids.contains(identity)) return true;
  while (!tables.recent_rx_ids.empty() &&
         tables.recent_rx_ids.length() >= tables.memory.max_recent_rx_ids) {
    tables.recent_rx_ids.pop_front();
  }
  if (Status admitted = admit_to_shared_budget(tables, 0, QueueBudgetClass::RecentIds); !admitted) {
    return fail(admitted.error());
  }
  if (Status pushed = tables.recent_rx_ids.push(identity); !pushed) return fail(pushed.error());
  return false;
}

void Router::forget_recent_rx_id(const PacketForm& packet) {
  forget_recent_id(packet_identity(packet));
}

void Router::forget_recent_id(std::uint64_t identity) {
  state_.lock()->tables.recent_rx_ids.forget(identity);
}

}  // namespace vrelmox
