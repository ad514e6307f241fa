// The topology table: per side, the nodes heard there (announcers), the boards they described
// and a summary of what the side reaches. One form serves the Router and the Relay; the Relay
// leaves the network-variable lists empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vrelmox {

// One node as another node describes it.
struct TopologyBoard {
  std::string sender_id;
  std::vector<std::uint32_t> endpoints;
  std::vector<std::string> timesync_sources;
  std::vector<std::string> connections;

  friend bool operator==(const TopologyBoard&, const TopologyBoard&) = default;
};

// One node heard directly on a side, keyed by its name in SideTopology::announcers.
struct TopologyAnnouncer {
  std::vector<std::uint32_t> reachable_endpoints;
  std::vector<std::uint32_t> network_variables;  // Router only
  std::vector<std::string> reachable_timesync_sources;
  std::vector<TopologyBoard> routers;
  std::uint64_t last_seen_ms = 0;

  friend bool operator==(const TopologyAnnouncer&, const TopologyAnnouncer&) = default;
};

// The entry of one side: the union of its announcers' lists and their latest last-seen time.
struct SideTopology {
  std::vector<std::uint32_t> reachable_endpoints;
  std::vector<std::uint32_t> network_variables;  // Router only
  std::vector<std::string> reachable_timesync_sources;
  std::uint64_t last_seen_ms = 0;
  std::map<std::string, TopologyAnnouncer> announcers;

  friend bool operator==(const SideTopology&, const SideTopology&) = default;
};

// Side id -> entry.
using TopologyTable = std::map<std::uint64_t, SideTopology>;

}  // namespace vrelmox
