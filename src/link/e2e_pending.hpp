// End-to-end tracking of the packets a node originates: where their destinations are, the
// pending table of packets awaiting acknowledgement, and taking an entry for retransmission.
// Every function runs with the node's state lock held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "config/error.hpp"
#include "config/registry.hpp"
#include "config/schema.hpp"
#include "link/link_tables.hpp"
#include "node/node_state.hpp"
#include "queue/items.hpp"

namespace vrelmox {

// Destination node key -> the side that reaches it.
using E2eDestinations = std::map<std::uint64_t, std::uint64_t>;

// The destinations of a packet as the topology describes them. Destinations come from the
// boards discovery describes; until discovery reads them no packet has any, and none is
// tracked end to end.
template <class Kind>
Result<E2eDestinations> e2e_destinations(const NodeState<Kind>& /*state*/,
                                         const PacketForm& /*packet*/) {
  return E2eDestinations();
}

// Keeps the destinations reached through a packed side that still exists; for a type without
// reliable mode also drops those behind a side where a neighbour announces itself.
template <class Kind>
void retain_eligible_sides(const NodeState<Kind>& state, std::uint32_t type,
                           E2eDestinations& destinations, std::uint64_t now_ms) {
  const bool unreliable = data_type_reliable_mode(type) == ReliableMode::None;
  std::erase_if(destinations, [&](const auto& entry) {
    const NodeSide* side = state.sides.find(entry.second);
    if (!side || side_tx_kind(side->tx) == SideTxKind::Packet) return true;
    return unreliable && side_has_live_announcer(state.tables.topology, entry.second, now_ms);
  });
}

// Records `packet` under `identity` as sent at `now_ms` to `destinations`, replacing an entry of
// the same identity; the oldest entries leave while the table holds
// reliable_max_end_to_end_pending (at least 1).
void record_e2e_pending(LinkTables& link, std::uint64_t identity, PacketForm packet,
                        E2eDestinations destinations, std::uint64_t now_ms);

// One retransmission of a pending entry: the packet and the sides of the destinations still
// awaited (ascending); `select_routes` when the entry never had destinations and route
// selection chooses the sides.
struct E2eResend {
  PacketForm packet;
  std::vector<std::uint64_t> targets;
  bool select_routes = false;
};

// Takes the entry `key` for a retransmission at `now_ms` (it is no longer queued and counts as
// sent now). None when it is gone, or when every destination has acknowledged it (the entry
// then leaves the table).
std::optional<E2eResend> take_e2e_resend(LinkTables& link, std::uint64_t key, std::uint64_t now_ms);

}  // namespace vrelmox
