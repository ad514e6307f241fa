// A node's description of the network as it knows it. The topology snapshot is the list of
// routers: the node's own board and every router a live announcer described, merged by name.
// Discovery writes it into topology payloads and derives from it what it announces; the
// request responder election builds its graph from it. The topology export adds the links
// between routers, a view of every side entry with the age of each entry, what the node
// advertises and its announce timing; the JSON writer and the front ends present it.
//
// The functions run over the locked node tables and read the table as it is; only the export
// expires it first. They serve both node kinds: a Relay's own board has no endpoints and no
// time sync sources, and it excludes no side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/announce.hpp"
#include "discovery/boards.hpp"
#include "discovery/topology.hpp"
#include "discovery/topology_table.hpp"
#include "link/side_table.hpp"
#include "node/node_state.hpp"

namespace vrelmox {

// One announcer of a side, as the export shows it.
struct TopologyAnnouncerView {
  std::string sender_id;
  std::vector<std::uint32_t> reachable_endpoints;
  std::vector<std::string> reachable_timesync_sources;
  std::vector<TopologyBoard> routers;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t age_ms = 0;

  friend bool operator==(const TopologyAnnouncerView&, const TopologyAnnouncerView&) = default;
};

// One side entry of the topology table, as the export shows it.
struct TopologyRouteView {
  std::uint64_t side_id = 0;
  std::string side_name;
  std::vector<std::uint32_t> reachable_endpoints;
  std::vector<std::string> reachable_timesync_sources;
  std::vector<TopologyAnnouncerView> announcers;  // ascending announcer name
  std::uint64_t last_seen_ms = 0;
  std::uint64_t age_ms = 0;

  friend bool operator==(const TopologyRouteView&, const TopologyRouteView&) = default;
};

// The topology export: owned copies, kept after the node's lock is released.
struct TopologySnapshot {
  std::vector<std::uint32_t> advertised_endpoint_ids;
  std::vector<std::string> advertised_timesync_sources;
  std::vector<TopologyBoard> routers;  // by sender id, one per sender id
  std::vector<TopologyLink> links;
  std::vector<TopologyRouteView> routes;  // ascending side id
  std::uint64_t current_announce_interval_ms = 0;
  std::uint64_t next_announce_ms = 0;

  friend bool operator==(const TopologySnapshot&, const TopologySnapshot&) = default;
};

// What the node says of itself: its sender id, the endpoints of its handlers and the time sync
// sources it offers (its own sender id while it is its own time source). Connections are the
// snapshot's to fill.
struct OwnBoard {
  std::string sender_id;
  std::vector<std::uint32_t> endpoints;
  std::vector<std::string> timesync_sources;
};

// What the boards of a snapshot list of a neighbour (a live announcer). Reached: what it is
// known to reach through it, its own description united with what its announce and address
// packets say (what this node announces it reaches, exports and elects by). Described: only what
// it said it serves in its own topology packet (nothing before one came). The boards a node
// passes on in its topology packets are Described: a board another node carries is then the
// description its node made of itself, so a copy never makes a node that only passes an
// endpoint on (a transit Router whose description has not come yet) look like one serving it.
enum class BoardEndpoints : std::uint8_t { Reached, Described };

// The node's own board (endpoints sorted and unique, connections naming every live announcer
// of every side), then for each live side except `exclude_side` and each of its live
// announcers, the boards the announcer described (or one board of it when it described none),
// the announcer's board connected to this node and listing what `endpoints` says; without
// `include_link_local`, link-local endpoints are left out of every board. Of a router heard
// directly only the board it described itself is taken, of any other router only the copies of
// the announcers through which it lies nearest, and only the routers this node reaches over
// links both ends list are kept (the rules against copies that outlive what they copy are told
// at BoardChoice in snapshot.cpp). Merged by sender id and normalised.
std::vector<TopologyBoard> topology_snapshot(const TopologyTable& table, const OwnBoard& own,
                                             std::uint64_t now_ms, bool include_link_local,
                                             std::optional<std::uint64_t> exclude_side,
                                             BoardEndpoints endpoints = BoardEndpoints::Reached);

// True when the announcer `name` of `side` is one of this node's own neighbours: a Relay, or any
// announcer of a side no live Relay is heard on. The others are nodes heard through a Relay of
// their side: the snapshot joins them to the network through what the Relays describe.
bool announcer_linked(const TopologyTable& table, std::uint64_t side, std::string_view name,
                      std::uint64_t now_ms);

// The announcers the node's view leaves out, with their sides: nodes heard through a Relay of
// their side that no live Relay there describes a link to that they list too (one whose topology
// packet has not come lists every Relay of its side), and announcers no longer live. They take
// room in the table and give the view nothing.
std::vector<std::pair<std::uint64_t, std::string>> announcers_outside_view(
    const TopologyTable& table, std::uint64_t now_ms);

// True when the snapshot's boards of some neighbour (a live announcer of a side other than
// `exclude_side`) list other endpoints than it described itself serving: only then does a
// Described snapshot differ from a Reached one.
bool own_boards_reach_further(const TopologyTable& table, const OwnBoard& own, std::uint64_t now_ms,
                              std::optional<std::uint64_t> exclude_side);

// The endpoints of the snapshot's boards (without link-local ones unless included), ascending
// and unique.
std::vector<std::uint32_t> reachable_endpoints(const TopologyTable& table, const OwnBoard& own,
                                               std::uint64_t now_ms, bool include_link_local,
                                               std::optional<std::uint64_t> exclude_side);

// The time sync sources of the snapshot's boards, sorted and unique.
std::vector<std::string> reachable_timesync_sources(const TopologyTable& table, const OwnBoard& own,
                                                    std::uint64_t now_ms,
                                                    std::optional<std::uint64_t> exclude_side);

// The view of one side entry with the ages at `now_ms`; none when the side id names no present
// side. Every announcer the table holds is shown, live or not.
std::optional<TopologyRouteView> topology_export_entry(std::uint64_t side_id,
                                                       const SideTopology& entry,
                                                       const SideTable& sides,
                                                       std::uint64_t now_ms);

// The export of the tables as they are: routes, routers, advertised endpoints and sources,
// links and the announce timing.
TopologySnapshot build_topology_export(const TopologyTable& table, const SideTable& sides,
                                       const DiscoveryTiming& timing, const OwnBoard& own,
                                       std::uint64_t now_ms);

// The export of a node, under its state lock: expires the table first and, when that removed a
// node of the view, resets the announce schedule to `now_ms` (`expired` tells the node that the
// table changed: it may have more to refresh), then builds the export.
struct NodeTopologyExport {
  TopologySnapshot snapshot;
  bool expired = false;
};
template <class Kind>
NodeTopologyExport export_node_topology(NodeState<Kind>& state, const OwnBoard& own,
                                        std::uint64_t now_ms) {
  NodeTopologyExport result;
  const TopologyExpiry expiry = expire_topology_noting_news(state.tables.topology, now_ms);
  result.expired = expiry.changed;
  if (expiry.news) reset_for_heard_change(state.discovery, now_ms);
  result.snapshot =
      build_topology_export(state.tables.topology, state.sides, state.discovery, own, now_ms);
  return result;
}

}  // namespace vrelmox
