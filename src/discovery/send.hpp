// The discovery loop's decisions over a node's locked tables: whether the poll announces now,
// the announce step's schedule, and what one announcement sends on each side (the send step's
// per-side entries, thinned on slow links), with the packets that carry them. Both node kinds
// use these; the node kind's policy says whether a side hears what lies behind the other sides
// only (Router) or everything the node knows (Relay).
//
// A Router describes itself on a side with an address packet (its identity, what it reaches
// through the node, the side's link capabilities) followed by the topology it knows; a Relay
// sends the same facts as separate packets. On a slow side, between full announcements every
// 120000 ms, only an empty announce packet goes out, at most every 15000 ms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "discovery/address_payload.hpp"
#include "discovery/announce.hpp"
#include "discovery/boards.hpp"
#include "discovery/identity.hpp"
#include "discovery/payloads.hpp"
#include "discovery/schema_payload.hpp"
#include "discovery/snapshot.hpp"
#include "discovery/topology_table.hpp"
#include "link/e2e_pending.hpp"
#include "lock/router_mutex.hpp"
#include "node/node_state.hpp"
#include "packet/packet.hpp"
#include "queue/budget.hpp"
#include "queue/packet_paths.hpp"
#include "routing/node_routes.hpp"

namespace vrelmox {

// A slow side gets a full announcement when it turns slow and then every 120000 ms, and a light
// one at most every 15000 ms in between.
inline constexpr std::uint64_t kSlowLinkFullAnnounceMs = 120000;
inline constexpr std::uint64_t kSlowLinkLightAnnounceMs = 15000;

// What one side gets from an announcement.
enum class SideAnnouncement : std::uint8_t { None, Light, Full };

// The slow-link gate for `side` at `now_ms`: a side that is not slow (its probe has samples and
// the slow test of routing holds) gets a full announcement and loses its timer; a slow side
// without a timer, or whose full announcement is due, gets one and its timer is set; a slow side
// whose light announcement is not yet due gets nothing; otherwise a light one.
SideAnnouncement slow_link_gate(std::map<std::uint64_t, SlowLinkAnnounceTimer>& timers,
                                const RouteTable& routes, std::uint64_t side, std::uint64_t now_ms);

// What one announcement sends on one side, decided under the node's lock.
struct DiscoverySideEntry {
  bool full = true;  // false: a light announcement, whose lists are empty
  std::uint64_t side = 0;
  std::vector<std::uint32_t> endpoints;
  std::vector<std::uint32_t> network_variables;  // Router only
  std::vector<std::string> timesync_sources;
  std::vector<TopologyBoard> boards;
  LinkCapabilities link;
  bool responder = false;  // Router only: this node answers requests
};

// The expiry step of the poll, the announce step and the send step: when expiry changes the
// table, the end-to-end destinations follow it, and when it removed a node of the view the
// announce schedule is reset, damped as every change heard is (reset_for_heard_change: nodes that keep coming and going silent, such
// as those a full table takes in turn as others expire, cannot hold it at 250 ms). True on a
// change.
template <class Kind>
bool expire_discovery_topology(NodeState<Kind>& state, std::uint64_t now_ms) {
  const TopologyExpiry expiry = expire_topology_noting_news(state.tables.topology, now_ms);
  if (!expiry.changed) return false;
  refresh_e2e_destinations(state, now_ms);
  if (expiry.news) reset_for_heard_change(state.discovery, now_ms);
  return true;
}

// The first present side that may carry the node's own announce packets (type 7); none without.
template <class Kind>
std::optional<std::uint64_t> first_announce_side(const NodeState<Kind>& state) {
  const RoutePermission permission =
      node_route_permission(state, std::nullopt, kTypeDiscoveryAnnounce);
  for (std::uint64_t side = 0; side < state.sides.size(); ++side) {
    if (permission.allows(side)) return side;
  }
  return std::nullopt;
}

// True when some side may carry the node's announcements. The answer depends on the sides and
// routes alone: a "none" is kept until the route table's change count moves, so that a node
// whose routes keep its announcements in does not walk its sides at every poll.
template <class Kind>
bool announce_side_exists(NodeState<Kind>& state) {
  std::optional<std::uint64_t>& none_at = state.discovery.unannounceable_at_changes;
  if (none_at == state.routes.changes) return false;
  const bool exists = first_announce_side(state).has_value();
  none_at = exists ? std::nullopt : std::optional(state.routes.changes);
  return exists;
}

// The poll at `now_ms`: the new lives of the sides' peers answered (answer_new_peer_lives: a
// walk of the few framing states), expiry, the shared budget, then true when some side may carry
// an announcement and one is due (node-wide or a side's burst). The poll runs before every logged
// or transmitted packet, so what cannot change anything is skipped: an empty topology table has
// nothing to expire and nothing the budget's trim would evict (a table past its room), and the
// route table's sides are walked only when an announcement is due.
template <class Kind>
bool discovery_poll_due(NodeState<Kind>& state, std::uint64_t now_ms) {
  answer_new_peer_lives(state.discovery, state.link.side_transport, state.tables.topology, now_ms);
  if (!state.tables.topology.empty()) {
    expire_discovery_topology(state, now_ms);
    enforce_shared_queue_budget(state.tables);
  }
  // The schedule is asked first: it is due far less often than it is polled.
  return announce_due(state.discovery, now_ms) && announce_side_exists(state);
}

// The announce step at `now_ms`, asked by the host (`asked`: every side) or by the poll:
// expiry and the shared budget, then, when the node has a side, the sides the announcement goes
// to (take_announce_sides: the schedule and the bursts advance before anything is sent, so that a
// failed send is not retried early); none without sides, after the node's leave, or when nothing
// is due.
template <class Kind>
AnnounceSides begin_discovery_announce(NodeState<Kind>& state, std::uint64_t now_ms,
                                       bool asked) {
  expire_discovery_topology(state, now_ms);
  enforce_shared_queue_budget(state.tables);
  // A node that left announces nothing until its host brings it back.
  if (state.discovery.left) return {};
  bool any_side = false;
  for (std::uint64_t side = 0; side < state.sides.size() && !any_side; ++side) {
    any_side = state.sides.find(side) != nullptr;
  }
  if (!any_side) return {};
  return take_announce_sides(state.discovery, now_ms, asked);
}

// The network variables a Router announces on a side: its own enabled ones, then those of every
// other side heard within 30000 ms; sorted and unique.
std::vector<std::uint32_t> announced_network_variables(const TopologyTable& table,
                                                       std::span<const std::uint32_t> own,
                                                       std::uint64_t exclude_side,
                                                       std::uint64_t now_ms);

// A node that passes discovery on (a Relay) tells a side only what the nodes there do not hear
// from the nodes themselves: of every node heard on another side whose discovery the node passes
// on to `side`, the node's own copy of its board is left out of `boards`, and so is the board of
// every node heard on `side` itself (it would only go back where it came from). The nodes on the
// side hear that node's own packets and take them over any copy (a node whose topology packet
// has not come yet is joined to the Relays it is heard through); copies of the whole network, one
// more with every node that passes discovery on, would only fill their tables (on a star of N
// nodes each of them would hold N descriptions of N nodes).
template <class Kind>
void leave_out_boards_passed_on(const NodeState<Kind>& state, std::string_view own,
                                std::uint64_t side, std::vector<TopologyBoard>& boards,
                                std::uint64_t now_ms) {
  const auto passed_on = [&](const TopologyBoard& board) {
    if (board.sender_id == own) return false;
    for (const auto& [from, entry] : state.tables.topology) {
      if (!topology_live(now_ms, entry.last_seen_ms)) continue;
      const auto announcer = entry.announcers.find(board.sender_id);
      if (announcer == entry.announcers.end() ||
          !topology_live(now_ms, announcer->second.last_seen_ms)) {
        continue;
      }
      // A node heard on the side itself: its board would only go back where it came from (to
      // the one node on the side, or to the nodes sharing it, who hear it as this node does, or
      // to the Relay that passed it on, which has it).
      if (from == side) return true;
      if (node_route_allowed(state, std::optional(from), kTypeDiscoveryTopology, side)) {
        return true;
      }
    }
    return false;
  };
  std::erase_if(boards, passed_on);
}

// The entries of one announcement at `now_ms`, one per present side of `to` that may carry
// type 7 and that the slow-link gate does not skip, in ascending side id. A full entry lists what
// the side is told: the endpoints and time sync sources of the topology snapshot for that side
// and its boards with the endpoints each node described itself serving (without link-local
// endpoints unless the side is link-local; the Router leaves out what it heard on that side
// itself and sends boards only where type 9 may go), and on a Router the network variables.
// `own` is the node's own board; `own_network_variables` its enabled network variables
// (ascending); `responder` whether it is the elected request responder.
template <class Kind>
std::vector<DiscoverySideEntry> plan_discovery_send(
    NodeState<Kind>& state, const OwnBoard& own,
    std::span<const std::uint32_t> own_network_variables, bool responder, std::uint64_t now_ms,
    const AnnounceSides& to = AnnounceSides::every()) {
  constexpr bool kOtherSidesOnly = Kind::kAnnouncesOtherSidesOnly;
  std::vector<DiscoverySideEntry> entries;
  for (std::uint64_t side = 0; side < state.sides.size(); ++side) {
    if (!to.covers(side)) continue;
    const NodeSide* record = state.sides.find(side);
    if (!record || !node_route_allowed(state, std::nullopt, kTypeDiscoveryAnnounce, side)) {
      continue;
    }
    const SideAnnouncement kind =
        slow_link_gate(state.discovery.slow_link_announce_timers, state.routes, side, now_ms);
    if (kind == SideAnnouncement::None) continue;
    DiscoverySideEntry& entry = entries.emplace_back();
    entry.side = side;
    entry.full = kind == SideAnnouncement::Full;
    entry.responder = kOtherSidesOnly && responder;
    entry.link = link_capabilities_for_side(*record->transport, record->reliable_enabled);
    if (!entry.full) continue;
    const std::optional<std::uint64_t> exclude =
        kOtherSidesOnly ? std::optional(side) : std::nullopt;
    // One snapshot gives what the node reaches: link-local filtering touches endpoints only.
    std::vector<TopologyBoard> boards =
        topology_snapshot(state.tables.topology, own, now_ms, record->link_local_enabled, exclude);
    auto [endpoints, sources] = collect_reachable_endpoints_and_sources(boards);
    if (!record->link_local_enabled) retain_non_link_local_endpoints(endpoints);
    entry.endpoints = std::move(endpoints);
    entry.timesync_sources = std::move(sources);
    // The node says above what it reaches; its boards say what each node serves in its own
    // words, so that a board of a neighbour whose own description has not come yet, which
    // would list what the neighbour reaches, makes no node take it for one serving that.
    if (own_boards_reach_further(state.tables.topology, own, now_ms, exclude)) {
      boards = topology_snapshot(state.tables.topology, own, now_ms, record->link_local_enabled,
                                 exclude, BoardEndpoints::Described);
    }
    if constexpr (kOtherSidesOnly) {
      entry.network_variables =
          announced_network_variables(state.tables.topology, own_network_variables, side, now_ms);
      if (node_route_allowed(state, std::nullopt, kTypeDiscoveryTopology, side)) {
        entry.boards = std::move(boards);
      }
    } else {
      leave_out_boards_passed_on(state, own.sender_id, side, boards, now_ms);
      entry.boards = std::move(boards);
    }
  }
  return entries;
}

// The address record a Router sends in a full entry: its identity (`sender` as hostname), the
// entry's lists and link.
AddressRecord address_record_for_entry(const DiscoverySideEntry& entry,
                                       const NodeIdentity& identity, std::string_view sender);

// The empty announce packet of a light entry.
Result<Packet> light_announce_packet(std::string_view sender, std::uint64_t timestamp_ms);

// The packets of a Relay's entry, in order, each handed to `emit` as soon as it is built: the
// schema (when asked), the link capabilities, an announce of the endpoints (when there are
// any), the time sync sources (when any) and the topology (when any boards); a light entry sends
// one empty announce. The first error of building or of `emit` ends it.
template <class Emit>
Status emit_relay_discovery(const DiscoverySideEntry& entry, std::string_view sender,
                            std::uint64_t timestamp_ms, bool include_schema, Emit&& emit) {
  auto send = [&](Result<Packet> built) -> Status {
    if (!built) return fail(built.error());
    return emit(std::move(*built));
  };
  if (!entry.full) return send(light_announce_packet(sender, timestamp_ms));
  if (include_schema) {
    if (Status sent = send(discovery_schema_payload(sender, timestamp_ms)); !sent) return sent;
  }
  if (Status sent = send(encode_link_capabilities(sender, timestamp_ms, entry.link)); !sent) {
    return sent;
  }
  if (!entry.endpoints.empty()) {
    if (Status sent = send(encode_discovery_announce(sender, timestamp_ms, entry.endpoints));
        !sent) {
      return sent;
    }
  }
  if (!entry.timesync_sources.empty()) {
    if (Status sent = send(encode_timesync_sources(sender, timestamp_ms, entry.timesync_sources));
        !sent) {
      return sent;
    }
  }
  if (!entry.boards.empty()) {
    return send(encode_discovery_topology(sender, timestamp_ms, entry.boards));
  }
  return {};
}

// A discovery poll run in the background of a host call (a log, a transmit, a processing call)
// that failed with `error`: counted in the node's discovery_failures (under `mutex`, the node's
// state lock) and reported on standard error. The host's call goes on: what the poll could not do
// (expire, keep the budget, queue an announcement) the next poll tries again, and nothing a peer
// sends can make the host's own calls fail.
template <class State>
void note_discovery_failure(RouterMutex<State>& mutex, std::string_view node,
                            const CoreError& error) {
  {
    auto state = mutex.lock();
    std::uint64_t& failures = state->counters.discovery_failures;
    failures = saturating_add<std::uint64_t>(failures, 1);
  }
  report_discovery_failure(node, error);
}

// The leave packet of a node: type 15 to endpoint 201, an empty payload, a fresh packet id.
Result<Packet> leave_packet(std::string_view sender, std::uint64_t timestamp_ms);

// A queued packet the node made itself (no source side) that would announce it after its leave:
// withdrawn from the transmit queue when the node leaves (leave_discovery).
inline bool announces_after_leave(const std::optional<std::uint64_t>& source,
                                  const PacketForm& form) {
  if (source) return false;
  const auto type = packet_header_view(form);
  return type && outlived_by_leave(*type);
}

}  // namespace vrelmox
