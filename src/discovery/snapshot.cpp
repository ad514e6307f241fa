#include "discovery/snapshot.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <span>

#include "config/registry.hpp"

namespace vrelmox {

namespace {

// True when a live announcer of the side is a Relay: the other nodes heard there are heard
// through it (it passes their discovery on), and only it takes what this node sends there.
bool side_behind_relay(const SideTopology& entry, std::uint64_t now_ms) {
  return std::ranges::any_of(entry.announcers, [&](const auto& heard) {
    return heard.second.relay && topology_live(now_ms, heard.second.last_seen_ms);
  });
}

// Calls visit(name, announcer, linked, entry) for each live announcer of every live side entry
// except `exclude_side`, in side order, then name order, with the side's entry. `linked`: the
// announcer is a neighbour this node is linked to itself, the node at the other end of the side
// (or one of the nodes sharing it); false for a node heard through a Relay on the side, which
// lies behind that Relay.
template <class Announcer>
void for_each_live_announcer(const TopologyTable& table, std::uint64_t now_ms,
                             std::optional<std::uint64_t> exclude_side, Announcer&& visit) {
  for (const auto& [side, entry] : table) {
    if (exclude_side && *exclude_side == side) continue;
    if (entry.announcers.empty() || !topology_live(now_ms, entry.last_seen_ms)) continue;
    const bool relayed = side_behind_relay(entry, now_ms);
    for (const auto& [name, announcer] : entry.announcers) {
      if (topology_live(now_ms, announcer.last_seen_ms)) {
        visit(name, announcer, !relayed || announcer.relay, entry);
      }
    }
  }
}

// The live Relays among the announcers of a side.
NameList relays_of(const SideTopology& entry, std::uint64_t now_ms) {
  NameList relays;
  for (const auto& [name, announcer] : entry.announcers) {
    if (announcer.relay && topology_live(now_ms, announcer.last_seen_ms)) relays.push_back(name);
  }
  return relays;
}

// What the live announcers described, as this node takes it. Boards travel from node to node
// with no age, so in a network with cycles a copy of a board can come back round long after its
// router said otherwise (or went away) and keep itself alive. The rules, from the routing
// literature, that keep copies from outliving what they copy:
// - A router's own word wins: the board of a node heard directly (a live announcer) is the one
//   it described itself; copies others carry of it, and of this node, are not taken.
// - Of any other router, the copies taken are those of the announcers through which it lies
//   nearest (fewest hops in what the announcer described, over links both ends list, and never
//   through this node: a way back through here is this node's own word coming round). A copy
//   that comes the long way round a cycle is older than the one that comes the short way.
// - Only the boards this node reaches from its own over links that both ends list are kept
//   (topology_snapshot): when a router forgets a neighbour, the neighbour's copies that still
//   name it lead nowhere, and go.
class BoardChoice {
 public:
  BoardChoice(const std::string& self, BoardEndpoints endpoints)
      : self_(self), described_(endpoints == BoardEndpoints::Described) {}

  // `linked`: the announcer is this node's own neighbour, not a node behind a Relay of its side
  // (`side`, whose Relays it is heard through).
  void add(const std::string& name, const TopologyAnnouncer& announcer, bool linked,
           const SideTopology& side, std::uint64_t now_ms) {
    if (announcer.routers.empty()) {
      // It described nothing: one board of what it reaches (of nothing it serves, described),
      // joined to this node, or to the Relays it is heard through.
      NameList joined = linked ? NameList{self_} : relays_of(side, now_ms);
      offer(name, 0,
            {name,
             described_ ? std::vector<std::uint32_t>{} : announcer.reachable_endpoints,
             announcer.reachable_timesync_sources,
             std::move(joined)});
      return;
    }
    const std::vector<std::uint64_t> distance = two_way_distances(announcer.routers, name, self_);
    for (std::size_t i = 0; i < announcer.routers.size(); ++i) {
      const TopologyBoard& board = announcer.routers[i];
      if (board.sender_id == self_) continue;
      if (board.sender_id == name) {
        TopologyBoard own = board;
        if (described_) {
          const std::span<const std::uint32_t> serves = described_own_endpoints(announcer, board);
          own.endpoints.assign(serves.begin(), serves.end());
        }
        if (linked) {
          own.connections.push_back(self_);
        } else if (!announcer.described) {
          // Its links are not known from itself yet: it lies behind the Relays it is heard
          // through.
          own.connections.append(relays_of(side, now_ms));
        }
        offer(name, 0, std::move(own));
      } else if (distance[i] != kUnreachedBoard) {
        offer(board.sender_id, distance[i], board);
      }
    }
  }

  // The chosen boards, every copy of one router kept for the merge to unite.
  std::vector<TopologyBoard> take(bool include_link_local) {
    std::vector<TopologyBoard> boards;
    for (auto& [name, choice] : chosen_) {
      for (TopologyBoard& board : choice.boards) {
        if (!include_link_local) retain_non_link_local_endpoints(board.endpoints);
        boards.push_back(std::move(board));
      }
    }
    return boards;
  }

 private:
  struct Choice {
    std::uint64_t distance = kUnreachedBoard;
    std::vector<TopologyBoard> boards;
  };

  // A board of `name` lying `distance` hops beyond the announcer that described it (0: its own).
  void offer(const std::string& name, std::uint64_t distance, TopologyBoard board) {
    Choice& choice = chosen_[name];
    if (distance > choice.distance) return;
    if (distance < choice.distance) {
      choice.distance = distance;
      choice.boards.clear();
    }
    choice.boards.push_back(std::move(board));
  }

  const std::string& self_;
  const bool described_;  // a neighbour's own board lists only what it described
  std::map<std::string, Choice, std::less<>> chosen_;
};

// Keeps the boards reached from `self`'s over links both ends list.
void keep_reachable(std::vector<TopologyBoard>& routers, const std::string& self) {
  const std::vector<std::uint64_t> distance = two_way_distances(routers, self, {});
  std::size_t i = 0;
  std::erase_if(routers, [&](const TopologyBoard&) { return distance[i++] == kUnreachedBoard; });
}

}  // namespace

std::vector<TopologyBoard> topology_snapshot(const TopologyTable& table, const OwnBoard& own,
                                             std::uint64_t now_ms, bool include_link_local,
                                             std::optional<std::uint64_t> exclude_side,
                                             BoardEndpoints endpoints) {
  TopologyBoard self{own.sender_id, own.endpoints, own.timesync_sources, {}};
  sort_dedup_ids(self.endpoints);
  if (!include_link_local) retain_non_link_local_endpoints(self.endpoints);
  for_each_live_announcer(
      table, now_ms, std::nullopt,
      [&](const std::string& name, const TopologyAnnouncer&, bool linked, const SideTopology&) {
        if (linked) self.connections.push_back(name);
      });
  self.connections.sort_unique();

  BoardChoice choice(own.sender_id, endpoints);
  for_each_live_announcer(table, now_ms, exclude_side,
                          [&](const std::string& name, const TopologyAnnouncer& announcer,
                              bool linked, const SideTopology& side) {
                            if (name != own.sender_id) {
                              choice.add(name, announcer, linked, side, now_ms);
                            }
                          });
  std::vector<TopologyBoard> routers{std::move(self)};
  // Copies of one router taken at the same distance are united field by field.
  merge_topology_boards(routers, choice.take(include_link_local));
  keep_reachable(routers, own.sender_id);
  return routers;
}

bool announcer_linked(const TopologyTable& table, std::uint64_t side, std::string_view name,
                      std::uint64_t now_ms) {
  const auto entry = table.find(side);
  if (entry == table.end()) return true;
  const auto announcer = entry->second.announcers.find(std::string(name));
  return (announcer != entry->second.announcers.end() && announcer->second.relay) ||
         !side_behind_relay(entry->second, now_ms);
}

std::vector<std::pair<std::uint64_t, std::string>> announcers_outside_view(
    const TopologyTable& table, std::uint64_t now_ms) {
  std::vector<std::pair<std::uint64_t, std::string>> outside;
  for (const auto& [side, entry] : table) {
    for (const auto& [name, announcer] : entry.announcers) {
      if (!topology_live(now_ms, announcer.last_seen_ms) ||
          !announcer_in_view(entry, name, announcer, now_ms)) {
        outside.emplace_back(side, name);
      }
    }
  }
  return outside;
}

bool own_boards_reach_further(const TopologyTable& table, const OwnBoard& own, std::uint64_t now_ms,
                              std::optional<std::uint64_t> exclude_side) {
  bool further = false;
  for_each_live_announcer(table, now_ms, exclude_side,
                          [&](const std::string& name, const TopologyAnnouncer& announcer, bool,
                              const SideTopology&) {
                            if (further || name == own.sender_id) return;
                            if (announcer.routers.empty()) {
                              further = !announcer.reachable_endpoints.empty();
                              return;
                            }
                            for (const TopologyBoard& board : announcer.routers) {
                              if (board.sender_id != name) continue;
                              const std::span<const std::uint32_t> serves =
                                  described_own_endpoints(announcer, board);
                              further = further || !std::ranges::equal(serves, board.endpoints);
                            }
                          });
  return further;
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
