/*
 * Builds the report on one remote sender in a single pass over the topology: each side that lists
 * the sender as an announcer adds its id, name, reachable lists and traffic figures to one record.
 * The lists are gathered with their repeats and tidied after the pass, and the age and connected
 * mark come last, from the newest sighting. The JSON writer works from the finished record and the
 * endpoint names alone, so it needs none of the node's tables.
 */
#include "stats/client_stats.hpp"

#include <algorithm>

#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "stats/json_writer.hpp"

namespace vrelmox {

namespace {

// std::unique drops only neighbouring repeats, so the sort has to come first: 7, 3, 7 becomes 3,
// 7, 7 and then 3, 7.
template <class T>
void sort_unique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

void add(std::uint64_t& total, std::uint64_t amount) {
  total = saturating_add(total, amount);
}

}  // namespace

std::optional<ClientStats> gather_client_stats(const TopologyTable& topology,
                                               const SideTable& sides, const NodeCounters& counters,
                                               std::string_view sender_id, std::uint64_t now_ms) {
  ClientStats stats;
  // Ascending side id: the side lists come out ascending and, the keys being unique, without
  // repeats.
  for (const auto& [side_id, entry] : topology) {
    const auto found = entry.announcers.find(std::string(sender_id));
    if (found == entry.announcers.end()) continue;
    const TopologyAnnouncer& announcer = found->second;
    stats.side_ids.push_back(side_id);
    const NodeSide* side = sides.find(side_id);
    // A name is pushed even when it is empty: skipping it would shift the later names against
    // their ids.
    stats.side_names.push_back(side ? std::string(*side->side_name) : std::string());
    // The newest sighting over the matching sides wins: 4000 on one and 9000 on another gives
    // 9000. The first match sets it whatever its value, so it is present whenever side_ids is not
    // empty.
    if (!stats.last_seen_ms || announcer.last_seen_ms > *stats.last_seen_ms) {
      stats.last_seen_ms = announcer.last_seen_ms;
    }
    stats.reachable_endpoint_ids.insert(stats.reachable_endpoint_ids.end(),
                                        announcer.reachable_endpoints.begin(),
                                        announcer.reachable_endpoints.end());
    stats.reachable_timesync_sources.insert(stats.reachable_timesync_sources.end(),
                                            announcer.reachable_timesync_sources.begin(),
                                            announcer.reachable_timesync_sources.end());
    // A side with no counter record adds nothing to the sums, but stays in the lists.
    if (const auto record = counters.sides.find(side_id); record != counters.sides.end()) {
      add(stats.packets_sent, record->second.tx_packets);
      add(stats.packets_received, record->second.rx_packets);
      add(stats.bytes_sent, record->second.tx_bytes);
      add(stats.bytes_received, record->second.rx_bytes);
    }
  }
  // Has to stay ahead of the dereference of last_seen_ms below, which is empty when no side
  // matched.
  if (stats.side_ids.empty()) return std::nullopt;
  std::erase_if(stats.reachable_endpoint_ids, is_builtin_endpoint);
  sort_unique(stats.reachable_endpoint_ids);
  sort_unique(stats.reachable_timesync_sources);
  stats.age_ms = topology_age_ms(now_ms, *stats.last_seen_ms);
  // The limit itself still counts as connected: an age of 30000 ms is, 30001 is not.
  stats.connected = *stats.age_ms <= kAnnouncerLiveMs;
  stats.sender_id = std::string(sender_id);
  return stats;
}

std::string write_client_stats_json(const ClientStats& stats) {
  const EndpointNameMap names = endpoint_name_map();
  JsonObjectWriter out;
  out.key("sender_id").string(stats.sender_id);
  out.key("connected").boolean(stats.connected);
  out.key("side_ids").u64_array(stats.side_ids);
  out.key("side_names").string_array(stats.side_names);
  out.key("last_seen_ms").optional_u64(stats.last_seen_ms);
  out.key("age_ms").optional_u64(stats.age_ms);
  out.key("reachable_endpoints").endpoint_names(names, stats.reachable_endpoint_ids);
  out.key("reachable_endpoint_ids").u32_array(stats.reachable_endpoint_ids);
  out.key("reachable_timesync_sources").string_array(stats.reachable_timesync_sources);
  out.key("packets_sent").u64(stats.packets_sent);
  out.key("packets_received").u64(stats.packets_received);
  out.key("bytes_sent").u64(stats.bytes_sent);
  out.key("bytes_received").u64(stats.bytes_received);
  return out.finish();
}

}  // namespace vrelmox
