// What the link layer keeps in a node besides the receive streams: framing state per side,
// reliable send states, the return routes of received packets and the end-to-end
// deliveries awaiting acknowledgement. Functions run with the node's state lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link/reliable_tx.hpp"
#include "link/return_route_map.hpp"
#include "link/side_transport.hpp"
#include "queue/items.hpp"

namespace vrelmox {

// Packet identity -> the side it came in on, oldest first in `order`. `order` may still name
// identities whose route a removed side took (`stale` is then set); the next recording sweeps
// them out. Indexed without division: every received packet that may be acknowledged records its
// route.
struct ReturnRoutes {
  ReturnRouteMap routes;
  std::deque<std::uint64_t> order;
  bool stale = false;
};

// What the destination search reads of a tracked packet, taken once when it is recorded: its
// data type, whether all its endpoints are link-local, the endpoints boards are found by (for a
// reliable type those no handler here takes), and the nodes the packet names (empty: any node).
struct E2eQuery {
  std::uint32_t type = 0;
  bool link_local = false;
  std::vector<std::uint32_t> remote;
  std::vector<std::uint64_t> named;
  // The node's own key: the node is never a destination of its own packet, though its board
  // comes back to it from a neighbour where the network has a loop.
  std::uint64_t own = 0;
};

struct E2ePendingEntry {
  PacketForm packet;
  E2eQuery query;
  std::map<std::uint64_t, std::uint64_t> destinations;  // node key -> side id
  std::uint64_t last_send_ms = 0;
  std::uint32_t retries = 0;
  bool had_destinations = false;
  bool retransmit_queued = false;
  // The nodes that acknowledged it (at most e2e_pending_limit()): the topology never makes them
  // destinations again.
  std::vector<std::uint64_t> acked;
  // The nodes discovery showed after it was recorded that joined its destinations (at most
  // e2e_pending_limit()): each started its retries anew once, so that a node shown late gets as
  // many attempts as the first ones.
  std::vector<std::uint64_t> joined;
  // Sent before discovery named any of its destinations, or while the node's view was young: it
  // stays until its retries run out, taking in every node discovery shows serving it meanwhile,
  // whoever acknowledged it already.
  bool open = false;
  // The node's own handlers took it: the node is one of the nodes serving it, so while discovery
  // shows no other one nothing is owed and nothing is sent (it leaves uncounted).
  bool served_here = false;
  // When it was recorded, in the table's count of recordings: tells its place in the order from
  // a place an earlier entry of the same identity left behind.
  std::uint64_t seq = 0;
};

// An entry's place in a line of entries: its identity and its recording's seq. A place whose
// entry has left, or was recorded anew since, is stale and skipped.
struct E2eLinePlace {
  std::uint64_t identity = 0;
  std::uint64_t seq = 0;
};

// Packet identity -> entry, identities oldest first in `order` (which may still hold stale
// places; they are skipped, and swept out once they outnumber the entries). The destinations follow the topology:
// `refreshed_stamp` and `refreshed_routes` are the topology stamp and the route table's change
// count they were last brought up to date with.
struct E2ePending {
  std::map<std::uint64_t, E2ePendingEntry> entries;
  std::deque<E2eLinePlace> order;
  // (last_send_ms, identity) of every entry not queued for a retransmission, so that the
  // retransmit scan visits the due entries only, whatever the table holds.
  std::set<std::pair<std::uint64_t, std::uint64_t>> due;
  std::uint64_t recorded = 0;  // recordings so far: the next entry's seq
  std::optional<std::uint64_t> refreshed_stamp;
  std::uint64_t refreshed_routes = 0;
  // The node's view of which nodes serve its packets: since when its topology holds nodes (none
  // while it holds none), and whether that view has settled (held them for the topology's
  // expiry time). While it is young, discovery may not have shown every node yet.
  std::optional<std::uint64_t> view_since_ms;
  bool view_settled = false;
  // Open entries that every node discovery named acknowledged (or, with none named, the node's
  // own handlers took), oldest first (a place may be stale): the first to give way when the table
  // is full.
  std::deque<E2eLinePlace> answered;
  // Open entries that left answered while the view was young, oldest first, at most
  // e2e_pending_limit(): a node discovery shows serving one of them before the view settles still
  // gets it (the entry comes back, addressed to it). Nothing is owed for them; they are let go
  // when the view settles.
  std::deque<std::pair<std::uint64_t, E2ePendingEntry>> watched;
  // For tests that account for every packet: when set, the identity of each entry given up is
  // appended to it. No node sets it.
  std::vector<std::uint64_t>* given_up_record = nullptr;
};

// Whether a node holds the sides of the packets it passes on (holds_copy_sides), as its expiry
// passes last worked it out from its topology and its view (note_copy_sides_view).
struct CopySidesView {
  bool hold = true;  // until a pass says otherwise
  // The topology's stamp when `cycle` was worked out, and whether that topology showed a node
  // behind two of this node's sides.
  std::uint64_t stamp = 0;
  bool cycle = false;
};

struct LinkTables {
  SideTransportStates side_transport;
  ReliableTxMap reliable_tx;
  // Where the timers of the reliable streams (sent and received) stand, for the retransmit scan.
  ReliableTimerSpan reliable_timers;
  ReturnRoutes return_routes;
  E2ePending e2e_pending;
  CopySidesView copy_sides;
};

// Drops the side's framing state, its reliable send states and the return routes
// through it (their identities stay in the route order). End-to-end entries stay.
void purge_side(LinkTables& link, std::uint64_t side);

}  // namespace vrelmox
