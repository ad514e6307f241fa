// Target selection: on which sides a packet a node sends or forwards goes out. One pipeline for
// both node kinds, over the node's locked tables:
//   the discovery family is flooded to the sides route permission allows (narrowed by the
//   source's selection mode); a Router's packet that only its own handlers want stays home; an
//   end-to-end acknowledgement takes the return route of the packet it acknowledges; with no
//   topology yet a packet leaves only when exactly one side may carry it (a forwarded reliable
//   packet naming nobody: else on the sides where nothing was heard yet); otherwise the
//   topology table gives candidate sides (behind which the packet's destinations, network
//   variable, time sync source or endpoints were heard), pruned to the nearest boards that serve
//   it and narrowed by the source's selection mode or adaptive balancing; with no candidate, an
//   explicit route override floods, and so does a time sync packet.
// The node kind decides how candidates are drawn from the table: a Router ranks them
// (kRanksTopologyCandidates), a Relay keeps a direct and an endpoint list and leaves out sides
// whose nodes have all acknowledged the packet.
//
// What needs no lock (reading the packet, the node's handlers, sender id and time sync peer) is
// gathered by the node into a TargetQuery first.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/inline_vector.hpp"
#include "config/registry.hpp"
#include "discovery/announce.hpp"
#include "discovery/topology.hpp"
#include "link/return_routes.hpp"
#include "node/node_state.hpp"
#include "queue/items.hpp"
#include "routing/node_routes.hpp"
#include "routing/route_choice.hpp"
#include "routing/route_table.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

// ---- the packet, read before the lock ----------------------------------------------------------

// What selection reads of a packet.
struct SelectionPacket {
  // Filled field by field by its reader; a value-initialized reading would be cleared whole first.
  SelectionPacket() {}  // NOLINT: user-provided on purpose

  std::uint32_t type = 0;
  InlineVector<std::uint32_t, 8> endpoints;  // ascending, without repeats
  SharedHashList destinations;               // the node keys it names; never null
  std::optional<std::uint64_t> acked;        // set for an end-to-end acknowledgement
};

// Reads the type, endpoints, destinations and acknowledged identity of a packet. With
// `validate`, a decoded packet is checked first (EmptyEndpoints, SizeMismatch, ...); packed
// bytes give their header reader's error; a malformed end-to-end acknowledgement gives
// Unpack("bad reliable e2e ack payload").
Result<SelectionPacket> read_selection_packet(const PacketForm& packet, bool validate);
// The same for packed bytes whose header is at hand: nothing is read again but an end-to-end
// acknowledgement's payload.
Result<SelectionPacket> read_selection_packet(const PacketForm& packet, const PacketHeader& header);

// What one selection knows of the packet and the node before it locks.
struct TargetQuery {
  TargetQuery() = default;
  // The query of a packet `read` (which outlives it) for a node serving `served_endpoints`. Each
  // field is written once, from its value: a default query is first cleared whole (one block fill
  // of its size) and then written again, and a copied optional is read back whole just after its
  // halves were written.
  TargetQuery(const SelectionPacket& read, std::span<const std::uint32_t> served_endpoints,
              const std::optional<std::uint64_t>& avoid_side)
      : type(read.type),
        endpoints(read.endpoints),
        destinations(*read.destinations),
        served(served_endpoints) {
    if (read.acked) acked.emplace(*read.acked);
    if (avoid_side) avoid.emplace(*avoid_side);
  }

  std::uint32_t type = 0;
  std::span<const std::uint32_t> endpoints;  // ascending, without repeats
  // The destinations selection routes by: a Router's effective list (empty when the packet
  // names this node and none of its endpoints is served here), a Relay's list as it is.
  std::span<const std::uint64_t> destinations;
  std::optional<std::uint64_t> acked;  // an end-to-end acknowledgement of this identity
  // The time sync peer a time sync packet is about.
  std::optional<std::string_view> timesync_name;
  // The endpoints the node's own handlers serve, ascending (none on a Relay).
  std::span<const std::uint32_t> served;
  // A Router's packet that only its own handlers take: nothing leaves.
  bool local_only = false;
  // A side the packet must not leave on (a failure report avoids the side that failed).
  std::optional<std::uint64_t> avoid;
  // A value its readers ask for (a network variable of the node's): with nobody known to want
  // it, it stays.
  bool pull_only = false;
  // A Relay's record of the nodes that acknowledged this packet end to end (null: none), and
  // its own sender id, which never counts as one of the nodes behind a side.
  const std::set<std::uint64_t>* acknowledged = nullptr;
  std::string_view own_sender;
  // Whether every endpoint is link-local only (all_endpoints_link_local), when the caller read it
  // already for a use of its own: selection reads it otherwise.
  std::optional<bool> all_link_local;
};

// ---- pieces of the pipeline --------------------------------------------------------------------

// The rank of a direct match: a destination, a network variable or a time sync source.
inline constexpr std::uint64_t kTopRank = std::numeric_limits<std::uint64_t>::max();

// A candidate side of a Router and its rank (kTopRank, or how many of the packet's endpoints it
// reaches).
struct RouteCandidate {
  std::uint64_t side = 0;
  std::uint64_t rank = 0;

  friend bool operator==(const RouteCandidate&, const RouteCandidate&) = default;
};
using RouteCandidates = std::vector<RouteCandidate>;

// Without `only_unhandled`, all endpoints; with it, those that are 200 or 201 or that no
// handler here serves (`served`, ascending), or all of them when none qualifies.
std::vector<std::uint32_t> remote_endpoints(std::span<const std::uint32_t> endpoints,
                                            std::span<const std::uint32_t> served,
                                            bool only_unhandled);
// remote_endpoints into `remote` (its room kept).
void remote_endpoints_into(std::vector<std::uint32_t>& remote,
                           std::span<const std::uint32_t> endpoints,
                           std::span<const std::uint32_t> served, bool only_unhandled);

// The id of the data type named exactly "HEARTBEAT", when the registry has one.
std::optional<std::uint32_t> heartbeat_data_type_id();

// True when a board named `name` matches one of `destinations` by its node key.
bool board_is_destination(std::string_view name, std::span<const std::uint64_t> destinations);

// Hops from the announcer `start` to the nearest of its boards that serves the target (the
// destination with key `*target`, or with no target a board listing one of `endpoints`), over
// the links its boards describe. With no serving board: none for a destination; for no target,
// 2^63 - 1 when the announcer reaches one of the endpoints, else none. A Relay left unnamed
// ("RELAY") met past the announcer is no way through, unless `past_unnamed`: its board unites
// every unnamed Relay the announcer knows, so the hops found through it may be fewer than the
// real ones.
std::optional<std::uint64_t> serving_board_distance(std::optional<std::uint64_t> target,
                                                    std::span<const std::uint32_t> endpoints,
                                                    std::string_view start,
                                                    const TopologyAnnouncer& announcer,
                                                    bool past_unnamed = false);

// The fewest hops from a node heard on `side` to the node with key `key`, over the boards the
// nodes heard there described (0: the node itself is heard there); none when the side's entry
// does not show it. Freshness is not asked: expiry keeps the table to what is heard.
std::optional<std::uint64_t> side_distance_to(const TopologyTable& topology, std::uint64_t side,
                                              std::uint64_t key);

// The sides among `sides` nearest to a board serving each target (one per destination, or one
// without destination), over their fresh announcers; none when pruning leaves them as they are
// (no endpoints, fewer than two sides, or no side with a serving board). A target that no side
// shows a way to but through Relays left unnamed is looked for past them
// (serving_board_distance): else a destination behind two of them would never be sent toward.
std::optional<std::set<std::uint64_t>> serving_sides(const TopologyTable& topology,
                                                     std::span<const std::uint64_t> sides,
                                                     std::span<const std::uint32_t> endpoints,
                                                     std::span<const std::uint64_t> destinations,
                                                     std::uint64_t now_ms);

// True when the topology entry of one of `sides` lists `type` among its network variables (no
// freshness test).
bool any_mapped_list_contains(const TopologyTable& topology, std::span<const std::uint64_t> sides,
                              std::uint32_t type);

// True when a fresh announcer of the side's fresh entry has a board that is a destination.
bool side_reaches_destination(const TopologyTable& topology, std::uint64_t side,
                              std::span<const std::uint64_t> destinations, std::uint64_t now_ms);

// Leaves out the sides behind which every fresh board that is to deliver the packet (a node it
// names, or naming none, one serving one of its `endpoints`: e2e_board_wanted; never
// `own_sender`) is in `acknowledged`; a side without an entry or without such a board stays. A
// node that never acknowledges (a Relay, a node serving none of the endpoints) keeps no side.
void retain_unacked_sides(const TopologyTable& topology, RouteTargets& sides,
                          const std::set<std::uint64_t>& acknowledged, std::string_view own_sender,
                          std::span<const std::uint32_t> endpoints,
                          std::span<const std::uint64_t> destinations, std::uint64_t now_ms);

// ---- the pipeline ------------------------------------------------------------------------------

namespace selection {

inline void drop_avoided(RouteTargets& sides, std::optional<std::uint64_t> avoid) {
  if (avoid) sides.erase(*avoid);
}

// True when a fresh entry of a side other than the source says where the packet's receivers
// are, whatever route permission or the hold-off make of that side: a destination behind it, its
// type among the side's network variables, the time sync source it is about, or one of its
// endpoints.
template <class Kind>
bool topology_knows_receivers(const NodeState<Kind>& state, SourceSide src,
                              const TargetQuery& query, std::uint64_t now_ms) {
  const TopologyTable& topology = state.tables.topology;
  for (const auto& [side, entry] : topology) {
    if ((src && *src == side) || !topology_live(now_ms, entry.last_seen_ms)) continue;
    if (!query.destinations.empty()) {
      if (side_reaches_destination(topology, side, query.destinations, now_ms)) return true;
      continue;
    }
    const auto& variables = entry.network_variables;
    const auto& sources = entry.reachable_timesync_sources;
    if (std::binary_search(variables.begin(), variables.end(), query.type) ||
        (query.timesync_name &&
         std::find(sources.begin(), sources.end(), *query.timesync_name) != sources.end())) {
      return true;
    }
    for (std::uint32_t endpoint : query.endpoints) {
      if (std::binary_search(entry.reachable_endpoints.begin(), entry.reachable_endpoints.end(),
                             endpoint)) {
        return true;
      }
    }
  }
  return false;
}

// The rule of a node that knows nothing of where a packet's receivers are: it leaves only when
// exactly one side may carry it, where it cannot loop. Where more than one could, `ambiguous`
// (when given) is set: the packet goes nowhere for want of knowing which.
template <class Kind>
RouteTargets single_eligible_side(NodeState<Kind>& state, SourceSide src, const TargetQuery& query,
                                  bool all_link_local, std::uint64_t now_ms,
                                  bool* ambiguous = nullptr) {
  RouteTargets sides = node_flood_targets(state, src, query.type, all_link_local);
  drop_avoided(sides, query.avoid);
  timesync_filter_targets(state.routes, query.type, now_ms, sides);
  if (sides.size() != 1) {
    if (ambiguous && sides.size() > 1) *ambiguous = true;
    sides = {};
  }
  return sides;
}

// A forwarded user packet of a reliable type that names nobody, whose receivers the table has not
// learned, where single_eligible_side finds no one side: the sides it may take on which nothing
// was heard yet. While discovery settles its receivers may be behind one of them, so it goes
// there (numbered hop by hop, as a packet naming nobody always is) rather than nowhere: the hop
// that brought it here acknowledged it, and its originator may follow it no further. A side whose
// neighbours were heard, and do not lead to its receivers, gets nothing. Empty for any other
// packet, and where every side was heard.
template <class Kind>
RouteTargets unheard_sides(NodeState<Kind>& state, SourceSide src, const TargetQuery& query,
                           bool all_link_local) {
  if (!src || !is_user_type(query.type) || !data_type_is_reliable(query.type) ||
      !query.destinations.empty()) {
    return {};
  }
  RouteTargets unheard;
  for (std::uint64_t side : node_flood_targets(state, src, query.type, all_link_local)) {
    if (side != query.avoid && !state.tables.topology.contains(side)) unheard.push_back(side);
  }
  return unheard;
}

// single_eligible_side, or failing it the unheard sides of a forwarded reliable packet;
// `ambiguous` as single_eligible_side sets it, when the packet goes nowhere.
template <class Kind>
RouteTargets sides_without_receivers(NodeState<Kind>& state, SourceSide src,
                                     const TargetQuery& query, bool all_link_local,
                                     std::uint64_t now_ms, bool* ambiguous) {
  bool several = false;
  RouteTargets sides = single_eligible_side(state, src, query, all_link_local, now_ms, &several);
  if (sides.empty()) sides = unheard_sides(state, src, query, all_link_local);
  if (ambiguous && several && sides.empty()) *ambiguous = true;
  return sides;
}

inline RouteTargets sides_of(const RouteCandidates& candidates) {
  RouteTargets sides;
  for (const RouteCandidate& candidate : candidates) sides.push_back(candidate.side);
  return sides;
}

template <class Kind>
bool route_allowed_fresh(const NodeState<Kind>& state, SourceSide src, std::uint32_t type,
                         std::uint64_t side, const SideTopology& entry, bool all_link_local,
                         std::uint64_t now_ms) {
  if (src && *src == side) return false;
  if (!topology_live(now_ms, entry.last_seen_ms)) return false;
  if (all_link_local) {
    const NodeSide* record = state.sides.find(side);
    if (!record || !record->link_local_enabled) return false;
  }
  return node_route_allowed(state, src, type, side);
}

// The Router's candidates from the topology table: a side behind which a destination was heard
// (only those, when the packet names destinations), else the sides listing the type as a
// network variable (only those, when any fresh side lists it), else a side reaching the time
// sync source, else the sides ranked by how many reference endpoints they reach.
template <class Kind>
RouteCandidates topology_route_candidates(const NodeState<Kind>& state, SourceSide src,
                                          const TargetQuery& query, bool all_link_local,
                                          bool reliable_without_destination, std::uint64_t now_ms) {
  RouteCandidates candidates;
  const TopologyTable& topology = state.tables.topology;
  if (topology.empty()) return candidates;
  const std::vector<std::uint32_t> reference =
      remote_endpoints(query.endpoints, query.served, reliable_without_destination);
  auto lists_type = [&](const SideTopology& entry) {
    return std::binary_search(entry.network_variables.begin(), entry.network_variables.end(),
                              query.type);
  };
  bool listed = false;
  for (const auto& [side, entry] : topology) {
    if ((!src || *src != side) && topology_live(now_ms, entry.last_seen_ms) && lists_type(entry)) {
      listed = true;
      break;
    }
  }
  for (const auto& [side, entry] : topology) {
    if (!route_allowed_fresh(state, src, query.type, side, entry, all_link_local, now_ms)) {
      continue;
    }
    if (!query.destinations.empty()) {
      if (side_reaches_destination(topology, side, query.destinations, now_ms)) {
        candidates.push_back({side, kTopRank});
      }
      continue;
    }
    if (listed) {
      if (lists_type(entry)) candidates.push_back({side, kTopRank});
      continue;
    }
    const auto& sources = entry.reachable_timesync_sources;
    if (query.timesync_name &&
        std::find(sources.begin(), sources.end(), *query.timesync_name) != sources.end()) {
      candidates.push_back({side, kTopRank});
      continue;
    }
    std::uint64_t rank = 0;
    for (std::uint32_t endpoint : entry.reachable_endpoints) {
      if (std::binary_search(reference.begin(), reference.end(), endpoint)) ++rank;
    }
    if (rank != 0) candidates.push_back({side, rank});
  }
  return candidates;
}

// The Router's final choice among its candidates: direct matches before ranked sides, the
// best rank alone for a reliable packet without destination, then the source's selection mode
// (balancing is allowed for packets without destination and typed routes, except the network
// variable and "HEARTBEAT" types, which go to every candidate).
template <class Kind>
RouteTargets select_side_candidates(NodeState<Kind>& state, SourceSide src, std::uint32_t type,
                                    std::size_t destination_count,
                                    bool reliable_without_destination, RouteCandidates candidates,
                                    std::uint64_t now_ms) {
  const bool balancing = destination_count == 0 && !has_typed_routes(state.routes, src, type);
  auto keep_rank = [&](std::uint64_t rank) {
    std::erase_if(candidates, [rank](const RouteCandidate& c) { return c.rank != rank; });
  };
  std::uint64_t best = 0;
  for (const RouteCandidate& candidate : candidates) best = std::max(best, candidate.rank);
  if (best == kTopRank || reliable_without_destination) keep_rank(best);
  RouteTargets sides = sides_of(candidates);
  if (!balancing) return choose_routes(state.routes, src, std::move(sides), std::nullopt);
  if (any_mapped_list_contains(state.tables.topology, sides, type) ||
      heartbeat_data_type_id() == type) {
    return sides;
  }
  return choose_routes(state.routes, src, std::move(sides), now_ms);
}

// The Router's targets from its candidates; none when the table yields no candidate.
template <class Kind>
std::optional<RouteTargets> router_topology_targets(NodeState<Kind>& state, SourceSide src,
                                                    const TargetQuery& query, bool all_link_local,
                                                    bool reliable_without_destination,
                                                    std::uint64_t now_ms) {
  RouteCandidates candidates = topology_route_candidates(state, src, query, all_link_local,
                                                         reliable_without_destination, now_ms);
  if (is_timesync_type(query.type)) {
    std::erase_if(candidates, [&](const RouteCandidate& c) {
      return !timesync_forward_allowed(state.routes, c.side, query.type, now_ms);
    });
  }
  if (query.avoid) {
    std::erase_if(candidates, [&](const RouteCandidate& c) { return c.side == *query.avoid; });
  }
  if (!candidates.empty()) {
    const RouteTargets sides = sides_of(candidates);
    if (!any_mapped_list_contains(state.tables.topology, sides, query.type) &&
        heartbeat_data_type_id() != query.type) {
      if (auto kept = serving_sides(state.tables.topology, sides, query.endpoints,
                                    query.destinations, now_ms)) {
        std::erase_if(candidates, [&](const RouteCandidate& c) { return !kept->contains(c.side); });
      }
    }
    return select_side_candidates(state, src, query.type, query.destinations.size(),
                                  reliable_without_destination, std::move(candidates), now_ms);
  }
  return std::nullopt;
}

// The Relay's candidates: a direct list (sides reaching the time sync source) and an endpoint
// list (sides behind which a destination, or with no destination one of the endpoints, was
// heard); the first non-empty one, pruned by hop distance (the endpoint list), held off slow
// sides, without the sides whose nodes all acknowledged the packet (unless none is left), narrowed
// by the source's mode (balanced for unreliable types). None when both lists are empty.
template <class Kind>
std::optional<RouteTargets> relay_topology_targets(NodeState<Kind>& state, SourceSide src,
                                                   const TargetQuery& query, bool all_link_local,
                                                   bool reliable, std::uint64_t now_ms) {
  const TopologyTable& topology = state.tables.topology;
  RouteTargets direct;
  RouteTargets by_endpoint;
  for (const auto& [side, entry] : topology) {
    if (!route_allowed_fresh(state, src, query.type, side, entry, all_link_local, now_ms)) {
      continue;
    }
    if (!query.destinations.empty()) {
      if (side_reaches_destination(topology, side, query.destinations, now_ms)) {
        by_endpoint.push_back(side);
      }
      continue;
    }
    const auto& sources = entry.reachable_timesync_sources;
    if (query.timesync_name &&
        std::find(sources.begin(), sources.end(), *query.timesync_name) != sources.end()) {
      direct.push_back(side);
      continue;
    }
    const bool reaches =
        std::any_of(query.endpoints.begin(), query.endpoints.end(), [&](std::uint32_t endpoint) {
          return std::binary_search(entry.reachable_endpoints.begin(),
                                    entry.reachable_endpoints.end(), endpoint);
        });
    if (reaches) by_endpoint.push_back(side);
  }
  RouteTargets sides;
  if (!direct.empty()) {
    sides = std::move(direct);
  } else if (!by_endpoint.empty()) {
    // The sides nearest to each node the packet names (to a node serving its endpoints when it
    // names none), as a Router prunes them: a node behind two sides (a cycle) is reached the
    // short way only, and the packet does not go both ways round.
    if (auto kept = serving_sides(topology, by_endpoint, query.endpoints, query.destinations,
                                  now_ms)) {
      for (std::uint64_t side : by_endpoint) {
        if (kept->contains(side)) sides.push_back(side);
      }
    } else {
      sides = std::move(by_endpoint);
    }
  } else {
    return std::nullopt;
  }
  drop_avoided(sides, query.avoid);
  timesync_filter_targets(state.routes, query.type, now_ms, sides);
  if (query.acknowledged && reliable && !query.acked) {
    // When every side is behind nodes that all acknowledged the packet, it still goes: its
    // origin sent it again because an acknowledgement has not reached it, and only a node that
    // gets the copy acknowledges it again.
    RouteTargets unacked = sides;
    retain_unacked_sides(topology, unacked, *query.acknowledged, query.own_sender,
                         query.endpoints, query.destinations, now_ms);
    if (!unacked.empty()) sides = std::move(unacked);
  }
  return choose_routes(state.routes, src, std::move(sides),
                       reliable ? std::nullopt : std::optional(now_ms));
}

}  // namespace selection

// True when selection of this query reads the clock: time sync types (the slow-link hold-off)
// and every packet routed by a non-empty topology table.
template <class Kind>
bool selection_needs_clock(const NodeState<Kind>& state, const TargetQuery& query) {
  if (is_timesync_type(query.type)) return true;
  if (query.acked || query.local_only || is_discovery_type(query.type)) return false;
  return !state.tables.topology.empty();
}

// The side an end-to-end acknowledgement of the packet with identity `acked` leaves on: the
// packet's return route, when routes let the acknowledgement out there and it is not `avoid`;
// nowhere otherwise. A node sending its own acknowledgement asks this directly.
template <class Kind>
std::optional<std::uint64_t> return_route_side(NodeState<Kind>& state, SourceSide src,
                                               std::uint32_t type, std::uint64_t acked,
                                               std::optional<std::uint64_t> avoid,
                                               std::uint64_t now_ms) {
  // forward_side_filter's test on the recorded side as a number: an optional built in parts and
  // copied whole is read back before its parts' writes have landed. Only time sync types are
  // held off.
  const std::uint64_t* recorded = state.link.return_routes.routes.find(acked);
  if (!recorded) return std::nullopt;
  const std::uint64_t side = *recorded;
  if ((avoid && *avoid == side) ||
      !route_allowed(state.sides, state.routes, src, type, side, return_route_policy<Kind>()) ||
      (is_timesync_type(type) && !timesync_forward_allowed(state.routes, side, type, now_ms))) {
    return std::nullopt;
  }
  return side;
}
// The same as target selection gives it: the one side, or none.
template <class Kind>
RouteTargets return_route_target(NodeState<Kind>& state, SourceSide src, std::uint32_t type,
                                 std::uint64_t acked, std::optional<std::uint64_t> avoid,
                                 std::uint64_t now_ms) {
  const std::optional<std::uint64_t> side =
      return_route_side(state, src, type, acked, avoid, now_ms);
  if (!side) return {};
  return {*side};
}

// The sides a packet from `src` (absent: the node's own) leaves on, ascending, or the one a
// selection mode picks. It may advance the source's selection cursor and start time sync
// hold-offs: one selection per packet sent. `now_ms` is a clock reading taken before the lock;
// it is read only when selection_needs_clock says so. `ambiguous` (when given) is set when the
// selection names no side because the packet's receivers are not known (yet, or any more) and
// more than one side could carry it: a packet dropped for that, not by the node's routes.
template <class Kind>
RouteTargets select_targets(NodeState<Kind>& state, SourceSide src, const TargetQuery& query,
                            std::uint64_t now_ms, bool* ambiguous = nullptr) {
  const std::uint32_t type = query.type;
  if (is_discovery_type(type)) {
    RouteTargets sides = node_flood_targets(state, src, type, false);
    selection::drop_avoided(sides, query.avoid);
    return choose_routes(state.routes, src, std::move(sides), std::nullopt);
  }
  if (query.local_only) return {};
  if (query.acked) return return_route_target(state, src, type, *query.acked, query.avoid, now_ms);
  const bool all_link_local = query.all_link_local ? *query.all_link_local
                                                   : all_endpoints_link_local(query.endpoints);
  if (state.tables.topology.empty()) {
    return selection::sides_without_receivers(state, src, query, all_link_local, now_ms,
                                              ambiguous);
  }
  const bool reliable = data_type_is_reliable(type);
  std::optional<RouteTargets> targets;
  bool reliable_without_destination = false;
  if constexpr (Kind::kRanksTopologyCandidates) {
    reliable_without_destination = reliable && query.destinations.empty();
    targets = selection::router_topology_targets(state, src, query, all_link_local,
                                                 reliable_without_destination, now_ms);
  } else {
    targets =
        selection::relay_topology_targets(state, src, query, all_link_local, reliable, now_ms);
  }
  if (targets) return std::move(*targets);
  // With nothing learned for it, an explicit route override lets the packet out, and so does its
  // being a time sync packet: the table tells where the node a time sync packet is about is,
  // not who wants to hear it, and announcements and responses travel away from that node, so
  // with no side toward it they spread as an override would spread them.
  // A reliable packet without destination is never flooded.
  if (!reliable_without_destination &&
      (is_timesync_type(type) || has_route_overrides(state.routes, src, type))) {
    RouteTargets sides = node_flood_targets(state, src, type, all_link_local);
    selection::drop_avoided(sides, query.avoid);
    timesync_filter_targets(state.routes, type, now_ms, sides);
    return choose_routes(state.routes, src, std::move(sides), std::nullopt);
  }
  // Where the table has not learned (yet, or any more) where the packet's receivers are, it goes
  // as it would with no topology at all, where only one side may carry it; where it knows them
  // but no side toward them may take the packet now, nowhere.
  if (query.pull_only || selection::topology_knows_receivers(state, src, query, now_ms)) {
    return {};
  }
  return selection::sides_without_receivers(state, src, query, all_link_local, now_ms,
                                              ambiguous);
}

// A Relay's question before it lets a duplicate through: does a packet of a reliable type
// (not reliable control) go to a side shared by two or more live announcers?
template <class Kind>
bool forwards_to_shared_side(const NodeState<Kind>& state, std::uint32_t type,
                             std::span<const std::uint64_t> targets, std::uint64_t now_ms) {
  if (is_reliable_control_type(type) || !data_type_is_reliable(type)) return false;
  return std::any_of(targets.begin(), targets.end(), [&](std::uint64_t side) {
    return side_is_shared(state.tables.topology, side, now_ms);
  });
}

}  // namespace vrelmox
