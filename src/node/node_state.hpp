// The tables every node keeps behind its state lock, whatever its kind: the side table, the
// queues and the other tables of the shared queue budget, the route table, the counters, the
// link layer's tables and the announce schedule. A node kind adds its own tables by deriving
// from NodeState (the Router: identity, books, network variables, peer-to-peer).
//
// The mechanisms (src/link, src/routing, src/discovery, src/stats) are functions over these
// tables, called with the node's lock held; they decide, and the node acts on the decision
// after unlocking. This folder gathers the tables of those folders, so it sits beside them,
// above the queue and below every node (router, relay); it includes no mechanism's functions.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "config/error.hpp"
#include "discovery/announce.hpp"
#include "link/link_tables.hpp"
#include "link/side_table.hpp"
#include "queue/budget.hpp"
#include "queue/node_kind.hpp"
#include "routing/route_table.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

template <class Kind>
struct NodeState {
  using NodeKind = Kind;

  explicit NodeState(const MemoryConfig& memory) : tables(memory) {
    link.e2e_pending.watched.room = e2e_watch_room(memory);
    // Held partial frames give way first when the shared budget needs room (queue/budget.hpp).
    tables.yield_partial_frame = {
        [](void* owner) {
          auto& self = *static_cast<NodeState*>(owner);
          return drop_oldest_partial_frame(
              self.link.side_transport, self.counters,
              ReassemblyAccount{nullptr, nullptr, &self.tables.side_reassembly_bytes,
                                &self.tables.side_reassembly_items});
        },
        this};
  }
  // The budget's hook refers to this state: it stays where it was made.
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  SideTable sides;
  // Queues, recent-id ring, reliable receive streams, topology and the memory limits: the tables
  // the shared queue budget keeps in bounds.
  NodeTables<Kind> tables;
  RouteTable routes;
  NodeCounters counters;
  LinkTables link;
  DiscoveryTiming discovery;
};

using RouterNodeState = NodeState<RouterKind>;
using RelayNodeState = NodeState<RelayKind>;

// The node kind's error for a side id that names no side.
template <class Kind>
CoreError invalid_side_error() {
  return CoreError::handler(Kind::kInvalidSideText);
}

// The side a send took its callback `tx` from (the object the side holds, not a copy), while it
// is still that side: null once the side was removed, and once its id was taken by a side added
// since (whose callback is another object; the send's reference keeps its own alive, so the
// address is never reused meanwhile). A send whose side is gone ends there: what it had not
// handed over is dropped with the side, as the removal drops the records queued for it, and
// nothing of it is recorded on a side that took the id.
template <class Kind>
const NodeSide* sending_side(const NodeState<Kind>& state, std::uint64_t side, const SideTx& tx) {
  const NodeSide* record = state.sides.find(side);
  return record && record->tx.get() == &tx ? record : nullptr;
}

// The error a send step gives when its side is gone (sending_side): the node kind's error for an
// id that names no side. On the send path no other id is met: the host names no side there.
template <class Kind>
bool is_side_gone(const CoreError& error) {
  return error == invalid_side_error<Kind>();
}

// The side a frame or packet may come in on: HandlerError("<kind>: invalid side id") for an id
// that names no side, ("<kind>: ingress disabled for side id") when its ingress is off. With a
// nonzero `generation` (the side's generation when an item was taken in), a side added since
// under the same id is not the item's side either.
template <class Kind>
Result<const NodeSide*> ingress_side(const NodeState<Kind>& state, std::uint64_t side,
                                     std::uint64_t generation = 0) {
  const NodeSide* record = state.sides.find(side);
  if (!record || (generation != 0 && record->generation != generation)) {
    return fail(invalid_side_error<Kind>());
  }
  if (!record->ingress_enabled) {
    return fail(CoreError::handler(Kind::kIngressDisabledText));
  }
  return record;
}

// A side's record as the side-adding calls make it: ingress and egress on, link-local off, its
// settings shared with the send path; an absent name is the empty one.
inline NodeSide make_node_side(SharedString name, SideTx tx, SideTransportConfig settings,
                               bool reliable_enabled) {
  NodeSide side;
  side.tx = share_side_tx(std::move(tx));
  side.transport = share_transport_config(std::move(settings));
  side.reliable_enabled = reliable_enabled;
  side.side_name = name ? std::move(name) : make_shared_string("");
  return side;
}

// What the side's reader holds of unfinished frames leaves the node's totals (its framing state
// is about to go).
template <class Kind>
void release_side_reassembly(NodeState<Kind>& state, std::uint64_t side) {
  if (auto framing = state.link.side_transport.find(side);
      framing != state.link.side_transport.end()) {
    release_reassembly(framing->second, state.tables.side_reassembly_bytes,
                       state.tables.side_reassembly_items);
  }
}

// Stores a new side in the lowest free slot with all-zero counters and a fresh framing state,
// brings back a node that left discovery and resets the announce schedule; returns its id.
template <class Kind>
std::uint64_t add_node_side(NodeState<Kind>& state, NodeSide side, std::uint64_t now_ms) {
  const std::uint64_t id = state.sides.add(std::move(side));
  reset_side_counters(state.counters, id);
  SideTransportState framing;
  framing.generation = state.sides.find(id)->generation;
  framing.created_ms = now_ms;
  framing.last_transfer_id = first_transfer_id();
  release_side_reassembly(state, id);
  state.link.side_transport.insert_or_assign(id, std::move(framing));
  ++state.routes.changes;
  state.discovery.left = false;  // a side added brings back a node that left
  reset_announce_schedule(state.discovery, now_ms);
  return id;
}

// Empties the side's slot and drops what the common tables keep about it: its routes, probe and
// hold-off, discovery timing, counters, framing and reliable send states (held ones released),
// return routes through it, reliable receive streams and topology entry; resets the announce
// schedule. The queues are the node's to purge (their records differ by kind). False when the id
// names no side.
template <class Kind>
bool remove_node_side(NodeState<Kind>& state, std::uint64_t side, std::uint64_t now_ms) {
  if (!state.sides.remove(side)) return false;
  purge_side(state.routes, side);
  ++state.routes.changes;
  state.discovery.slow_link_announce_timers.erase(side);
  remove_side_counters(state.counters, side);
  release_side_reassembly(state, side);
  purge_side(state.link, side);
  state.tables.tx_queue.release_side(side);
  ReliableRxMap& streams = state.tables.reliable_rx;
  for (auto it = streams.lower_bound({side, 0}); it != streams.end() && it->first.first == side;) {
    it = streams.erase(it);
  }
  state.tables.topology.erase(side);
  reset_announce_schedule(state.discovery, now_ms);
  return true;
}

// Switches a side's ingress or egress; BadArg for an id that names no side. Resets the announce
// schedule.
template <class Kind>
Status set_side_switch(NodeState<Kind>& state, std::uint64_t side, bool NodeSide::*flag,
                       bool enabled, std::uint64_t now_ms) {
  NodeSide* record = state.sides.find(side);
  if (!record) return fail(CoreError::bad_arg());
  record->*flag = enabled;
  ++state.routes.changes;
  reset_announce_schedule(state.discovery, now_ms);
  return {};
}

}  // namespace vrelmox
