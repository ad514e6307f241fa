#include "discovery/snapshot.hpp"

#include "config/registry.hpp"

namespace vrelmox {

namespace {

// Calls visit(name, announcer) for each live announcer of every live side entry except
// `exclude_side`, in side order, then name order.
template <class Announcer>
void for_each_live_announcer(const TopologyTable& table, std::uint64_t now_ms,
                             std::optional<std::uint64_t> exclude_side, Announcer&& visit) {
  for (const auto& [side, entry] : table) {
    if (exclude_side && *exclude_side == side) continue;
    if (entry.announcers.empty() || !topology_live(now_ms, entry.last_seen_ms)) continue;
    for (const auto& [name, announcer] : entry.announcers) {
      if (topology_live(now_ms, announcer.last_seen_ms)) visit(name, announcer);
    }
  }
}

}  // namespace

std::vector<TopologyBoard> topology_snapshot(const TopologyTable& table, const OwnBoard& own,
                                             std::uint64_t now_ms, bool include_link_local,
                                             std::optional<std::uint64_t> exclude_side) {
  TopologyBoard self{own.sender_id, own.endpoints, own.timesync_sources, {}};
  sort_dedup_ids(self.endpoints);
  if (!include_link_local) retain_non_link_local_endpoints(self.endpoints);

  std::vector<TopologyBoard> described;
  for_each_live_announcer(
      table, now_ms, std::nullopt,
      [&](const std::string& name, const TopologyAnnouncer&) { self.connections.push_back(name); });
  sort_dedup_names(self.connections);
  for_each_live_announcer(table, now_ms, exclude_side,
                          [&](const std::string& name, const TopologyAnnouncer& announcer) {
                            const std::size_t first = described.size();
                            if (announcer.routers.empty()) {
                              described.push_back({name,
                                                   announcer.reachable_endpoints,
                                                   announcer.reachable_timesync_sources,
                                                   {own.sender_id}});
                            } else {
                              described.insert(described.end(), announcer.routers.begin(),
                                               announcer.routers.end());
                              for (std::size_t i = first; i < described.size(); ++i) {
                                if (described[i].sender_id == name) {
                                  described[i].connections.push_back(own.sender_id);
                                  break;
                                }
                              }
                            }
                            if (!include_link_local) {
                              for (std::size_t i = first; i < described.size(); ++i) {
                                retain_non_link_local_endpoints(described[i].endpoints);
                              }
                            }
                          });

  std::vector<TopologyBoard> routers{std::move(self)};
  // One merge of every described board gives what a merge per announcer would: the merge unites
  // boards of one name field by field, and uniting is order-free once normalised.
  merge_topology_boards(routers, described);
  return routers;
}

std::vector<std::uint32_t> reachable_endpoints(const TopologyTable& table, const OwnBoard& own,
                                               std::uint64_t now_ms, bool include_link_local,
                                               std::optional<std::uint64_t> exclude_side) {
  auto routers = topology_snapshot(table, own, now_ms, include_link_local, exclude_side);
  auto endpoints = collect_reachable_endpoints_and_sources(routers).first;
  if (!include_link_local) retain_non_link_local_endpoints(endpoints);
  return endpoints;
}

std::vector<std::string> reachable_timesync_sources(const TopologyTable& table, const OwnBoard& own,
                                                    std::uint64_t now_ms,
                                                    std::optional<std::uint64_t> exclude_side) {
  auto routers = topology_snapshot(table, own, now_ms, true, exclude_side);
  return collect_reachable_endpoints_and_sources(routers).second;
}

std::optional<TopologyRouteView> topology_export_entry(std::uint64_t side_id,
                                                       const SideTopology& entry,
                                                       const SideTable& sides,
                                                       std::uint64_t now_ms) {
  const NodeSide* side = sides.find(side_id);
  if (side == nullptr) return std::nullopt;
  TopologyRouteView view;
  view.side_id = side_id;
  view.side_name = side->side_name ? *side->side_name : std::string();
  view.reachable_endpoints = entry.reachable_endpoints;
  view.reachable_timesync_sources = entry.reachable_timesync_sources;
  view.announcers.reserve(entry.announcers.size());
  for (const auto& [name, announcer] : entry.announcers) {
    view.announcers.push_back({name, announcer.reachable_endpoints,
                               announcer.reachable_timesync_sources, announcer.routers,
                               announcer.last_seen_ms,
                               topology_age_ms(now_ms, announcer.last_seen_ms)});
  }
  view.last_seen_ms = entry.last_seen_ms;
  view.age_ms = topology_age_ms(now_ms, entry.last_seen_ms);
  return view;
}

TopologySnapshot build_topology_export(const TopologyTable& table, const SideTable& sides,
                                       const DiscoveryTiming& timing, const OwnBoard& own,
                                       std::uint64_t now_ms) {
  TopologySnapshot snapshot;
  for (const auto& [side, entry] : table) {
    if (auto view = topology_export_entry(side, entry, sides, now_ms)) {
      snapshot.routes.push_back(std::move(*view));
    }
  }
  snapshot.routers = topology_snapshot(table, own, now_ms, true, std::nullopt);
  auto [endpoints, sources] = collect_reachable_endpoints_and_sources(snapshot.routers);
  snapshot.advertised_endpoint_ids = std::move(endpoints);
  snapshot.advertised_timesync_sources = std::move(sources);
  snapshot.links = topology_links(snapshot.routers);
  snapshot.current_announce_interval_ms = timing.current_announce_interval_ms;
  snapshot.next_announce_ms = timing.next_announce_ms;
  return snapshot;
}

}  // namespace vrelmox
