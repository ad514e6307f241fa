// The duplicate filter: every packet gets a 64-bit identity, and the identities of recent
// packets (received ones and this node's own user traffic) are kept in the recent-id ring.
#include "queue/packet_paths.hpp"
#include "router/router.hpp"

namespace vrelmox {

Result<bool> Router::check_duplicate_rx(const PacketForm& packet) {
  // The identity may open an envelope and inflate a payload: computed before the lock.
  return check_duplicate_id(packet_identity(packet));
}

Result<bool> Router::check_duplicate_id(std::uint64_t identity) {
  return check_and_record_recent_id(state_.lock()->tables, identity);
}

void Router::forget_recent_rx_id(const PacketForm& packet) {
  forget_recent_id(packet_identity(packet));
}

void Router::forget_recent_id(std::uint64_t identity) {
  state_.lock()->tables.recent_rx_ids.forget(identity);
}

}  // namespace vrelmox
