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

  friend bool operator==(const E2eQuery&, const E2eQuery&) = default;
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
  // When the packet was first sent, on the table's pass clock (E2ePassClock): kept when the entry
  // is watched and when it comes back. No copy of it goes out once e2e_copy_lifetime_ms() has
  // passed since.
  std::uint64_t born = 0;
};

// The time end-to-end entries age by: the clock's advance as the retransmit scans see it, each
// scan counting at most one retransmit period (held_id_step_ms()), as the receivers count how
// long they remember a delivered packet. A clock set on (a leap the node follows) thus ages no
// entry by more than a period; a clock set back ages none.
struct E2ePassClock {
  std::uint64_t elapsed = 0;  // the time counted so far
  std::uint64_t last_ms = 0;  // the clock's reading at the last scan
  bool started = false;
};

// Open entries that left the table answered (every node discovery named acknowledged them, or
// the node's own handlers took them and discovery named no other one): they are watched for the
// rest of their lifetime (e2e_copy_lifetime_ms() from their first send), so that a node
// discovery shows serving one of them meanwhile still gets it: the entry notes the node among its
// destinations and comes back into the table, addressed to it, as soon as the table has room.
// At most e2e_watch_limit(pending) of them; one let go for room before its lifetime ended, or whose
// lifetime ended before it could come back, is a delivery given up (counted). Keyed by identity,
// and by (born, identity) for their ends and for the order they come back in.
struct E2eWatch {
  using Entries = std::map<std::uint64_t, E2ePendingEntry>;
  using Places = std::set<std::pair<std::uint64_t, std::uint64_t>>;
  // The most nodes kept spare of each kind: a watch at its bound lets one entry go for each one
  // it takes in, and a watch that ends entries as fast as it takes them in ends about one a
  // packet, so a few are enough.
  static constexpr std::size_t kSpareNodes = 4;

  Entries entries;
  Places by_birth;
  // The entries with destinations noted, waiting for room in the table.
  Places waiting;
  // The entries the node's memory limits give it room for (E2ePending::watch_room_for).
  std::uint64_t room = 0;
  // Nodes of entries that left, kept for the next ones (at most kSpareNodes each): the next
  // entry takes the node, its lists' room and, when nothing else shares it, its packet's copy,
  // so that watching a packet allocates nothing.
  std::vector<Entries::node_type> spare_entries;
  std::vector<Places::node_type> spare_places;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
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
  E2eWatch watched;
  E2ePassClock clock;
  // For tests that account for every packet: when set, the identity of each entry given up is
  // appended to it. No node sets it.
  std::vector<std::uint64_t>* given_up_record = nullptr;
  // The same for the entries of those that a full table pushed out (make room for newer ones)
  // before their retries ran out. No node sets it.
  std::vector<std::uint64_t>* pushed_out_record = nullptr;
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
