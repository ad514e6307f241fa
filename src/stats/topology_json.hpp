// The topology export as one JSON document (the C front end's text): what the node advertises,
// the routers with their connections, the links, one route object per side entry with its
// announcers, and the announce timing. Every member is always present; lists keep the order of
// the snapshot.
#pragma once

#include <string>

#include "discovery/snapshot.hpp"
#include "stats/json_writer.hpp"

namespace vrelmox {

std::string write_topology_json(const TopologySnapshot& snapshot);
// One router object: "sender_id", "reachable_endpoints" (names), "reachable_endpoint_ids",
// "reachable_timesync_sources", "connections".
void write_topology_node_json(std::string& out, const EndpointNameMap& names,
                              const TopologyBoard& board);

}  // namespace vrelmox
