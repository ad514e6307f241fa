#include "discovery/election.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "config/saturating.hpp"
#include "discovery/boards.hpp"
#include "discovery/snapshot.hpp"

namespace vrelmox {

namespace {

// The responder graph with its nodes numbered in byte-wise name order.
struct ResponderGraph {
  std::vector<std::string> names;
  std::vector<std::vector<std::size_t>> neighbours;  // ascending, unique
};

ResponderGraph build_graph(const std::vector<TopologyBoard>& routers, std::string_view own_name) {
  std::map<std::string, std::vector<std::string>> by_name;
  for (const TopologyBoard& board : routers) {
    by_name.try_emplace(board.sender_id);
    for (std::string_view peer : board.connections) {
      by_name[std::string(peer)].push_back(board.sender_id);
      by_name[board.sender_id].emplace_back(peer);
    }
  }
  by_name.try_emplace(std::string(own_name));

  ResponderGraph graph;
  std::map<std::string_view, std::size_t> index;
  for (const auto& [name, peers] : by_name) {
    index.emplace(name, graph.names.size());
    graph.names.push_back(name);
  }
  graph.neighbours.resize(graph.names.size());
  for (const auto& [name, peers] : by_name) {
    auto& list = graph.neighbours[index.at(name)];
    for (const std::string& peer : peers) list.push_back(index.at(peer));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return graph;
}

using Score = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// (unreachable count, eccentricity, total distance) of a breadth-first search from `from`.
Score score_of(const ResponderGraph& graph, std::size_t from, std::vector<std::uint64_t>& distance,
               std::vector<std::size_t>& queue) {
  constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
  distance.assign(graph.names.size(), kUnreached);
  queue.clear();
  distance[from] = 0;
  queue.push_back(from);
  std::uint64_t eccentricity = 0;
  std::uint64_t total = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t node = queue[head];
    const std::uint64_t next = distance[node] + 1;
    for (std::size_t peer : graph.neighbours[node]) {
      if (distance[peer] != kUnreached) continue;
      distance[peer] = next;
      eccentricity = std::max(eccentricity, next);
      total += next;
      queue.push_back(peer);
    }
  }
  return {graph.names.size() - queue.size(), eccentricity, total};
}

// The span of clock readings around `now_ms` in which the same entries of the table are live:
// an entry last seen at t is live exactly while the reading is at most t + 30000.
void live_span(const TopologyTable& table, std::uint64_t now_ms, std::uint64_t& from,
               std::uint64_t& until) {
  from = 0;
  until = std::numeric_limits<std::uint64_t>::max();
  auto bound = [&](std::uint64_t last_seen_ms) {
    const std::uint64_t limit = saturating_add(last_seen_ms, kAnnouncerLiveMs);
    if (now_ms <= limit) {
      until = std::min(until, limit);
    } else {
      from = std::max(from, limit + 1);
    }
  };
  for (const auto& [side, entry] : table) {
    bound(entry.last_seen_ms);
    for (const auto& [name, announcer] : entry.announcers) bound(announcer.last_seen_ms);
  }
}

}  // namespace

std::string elect_request_responder(const std::vector<TopologyBoard>& routers,
                                    std::string_view own_name) {
  const ResponderGraph graph = build_graph(routers, own_name);
  std::vector<std::uint64_t> distance;
  std::vector<std::size_t> queue;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Score best{kMax, kMax, kMax};
  std::size_t elected = 0;
  // Names ascend, so a later candidate wins only with a strictly smaller score.
  for (std::size_t candidate = 0; candidate < graph.names.size(); ++candidate) {
    const Score score = score_of(graph, candidate, distance, queue);
    if (candidate == 0 || score < best) {
      best = score;
      elected = candidate;
    }
  }
  return graph.names[elected];
}

const std::string& elected_responder(ResponderElection& kept, const TopologyTable& table,
                                     std::string_view own_name, std::uint64_t now_ms) {
  const bool current = kept.table_stamp == table.stamp() && kept.own_name == own_name &&
                       kept.valid_from_ms <= now_ms && now_ms <= kept.valid_until_ms;
  if (current) return kept.elected;
  // Only the routers' names and connections matter: the own board's endpoints and sources do
  // not enter the graph, and link-local filtering removes no connection.
  const OwnBoard own{std::string(own_name), {}, {}};
  kept.elected =
      elect_request_responder(topology_snapshot(table, own, now_ms, true, std::nullopt), own_name);
  kept.table_stamp = table.stamp();
  kept.own_name = std::string(own_name);
  live_span(table, now_ms, kept.valid_from_ms, kept.valid_until_ms);
  return kept.elected;
}

bool should_answer_request(ResponderElection& kept, const TopologyTable& table,
                           std::string_view own_name, std::string_view requester,
                           std::uint64_t now_ms) {
  if (requester == own_name) return false;
  return elected_responder(kept, table, own_name, now_ms) == own_name;
}

}  // namespace vrelmox
