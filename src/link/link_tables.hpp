// What the link layer keeps in a node besides the receive streams: framing state per side,
// reliable send states, the return routes of received reliable packets and the end-to-end
// deliveries awaiting acknowledgement. Functions run with the node's state lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "link/reliable_tx.hpp"
#include "link/side_transport.hpp"
#include "queue/items.hpp"

namespace vrelmox {

// Packet identity -> the side it came in on, oldest first in `order`.
struct ReturnRoutes {
  std::map<std::uint64_t, std::uint64_t> routes;
  std::deque<std::uint64_t> order;
};

struct E2ePendingEntry {
  PacketForm packet;
  std::map<std::uint64_t, std::uint64_t> destinations;  // node key -> side id
  std::uint64_t last_send_ms = 0;
  std::uint32_t retries = 0;
  bool had_destinations = false;
  bool retransmit_queued = false;
};

struct E2ePending {
  std::map<std::uint64_t, E2ePendingEntry> entries;
  std::deque<std::uint64_t> order;
};

struct LinkTables {
  SideTransportStates side_transport;
  ReliableTxMap reliable_tx;
  ReturnRoutes return_routes;
  E2ePending e2e_pending;
};

// Drops the side's framing state, its reliable send states and the return routes through it
// (their identities stay in the route order). End-to-end entries stay.
void purge_side(LinkTables& link, std::uint64_t side);

}  // namespace vrelmox
