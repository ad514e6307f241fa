// What a node knows about one remote node, named by its sender id: the sides it announced itself
// on, when it was last heard, what it reaches, and the traffic of those sides. No counter is kept
// per sender: the traffic figures are the sums of the side counters of the sides the sender is
// heard on, so they include every other node reached through them.
//
// Gathered over a node's locked tables (both node kinds alike), written as JSON afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/topology.hpp"
#include "link/side_table.hpp"
#include "node/node_state.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

struct ClientStats {
  std::string sender_id;
  bool connected = false;
  // The sides whose topology entry lists the sender as an announcer, ascending, and their names
  // at the same index (an empty name for a side whose slot has since been emptied).
  std::vector<std::uint64_t> side_ids;
  std::vector<std::string> side_names;
  // Present in every gathered record.
  std::optional<std::uint64_t> last_seen_ms;
  std::optional<std::uint64_t> age_ms;
  // Without the built-in endpoints 200 to 202; ascending and unique.
  std::vector<std::uint32_t> reachable_endpoint_ids;
  // Sorted by bytes and unique.
  std::vector<std::string> reachable_timesync_sources;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;

  friend bool operator==(const ClientStats&, const ClientStats&) = default;
};

// The record of `sender_id` (exact byte match of an announcer's name) at `now_ms`; none when no
// side lists it. The topology table is read as it is: an announcer that expiry has not removed
// yet is reported, disconnected once older than 30000 ms.
std::optional<ClientStats> gather_client_stats(const TopologyTable& topology,
                                               const SideTable& sides, const NodeCounters& counters,
                                               std::string_view sender_id, std::uint64_t now_ms);

template <class Kind>
std::optional<ClientStats> gather_client_stats(const NodeState<Kind>& state,
                                               std::string_view sender_id, std::uint64_t now_ms) {
  return gather_client_stats(state.tables.topology, state.sides, state.counters, sender_id, now_ms);
}

// {"sender_id":..,"connected":..,"side_ids":[..],"side_names":[..],"last_seen_ms":..,
// "age_ms":..,"reachable_endpoints":[names],"reachable_endpoint_ids":[..],
// "reachable_timesync_sources":[..],"packets_sent":..,"packets_received":..,"bytes_sent":..,
// "bytes_received":..}, endpoint names from the registry as it is now.
std::string write_client_stats_json(const ClientStats& stats);

}  // namespace vrelmox
