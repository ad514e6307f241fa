#include "link/e2e_ack_cache.hpp"

#include <algorithm>

#include "config/tuning.hpp"
#include "link/e2e_ack.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

void record_e2e_ack(E2eAckCache& cache, std::uint64_t identity, std::uint64_t node) {
  const std::uint64_t identity_limit =
      std::max<std::uint64_t>(runtime_tuning::reliable_max_end_to_end_ack_cache(), 1);
  const std::uint64_t node_limit =
      std::max<std::uint64_t>(runtime_tuning::reliable_max_end_to_end_pending(), 1);
  // The order keeps each recorded identity once, the one being recorded moving to the back.
  std::erase_if(cache.order,
                [&](std::uint64_t kept) { return kept == identity || !cache.acks.contains(kept); });
  while (cache.order.size() >= identity_limit) {
    cache.acks.erase(cache.order.front());
    cache.order.pop_front();
  }
  cache.order.push_back(identity);
  std::set<std::uint64_t>& nodes = cache.acks[identity];
  if (nodes.size() < node_limit) nodes.insert(node);
}

const std::set<std::uint64_t>* acknowledged_nodes(const E2eAckCache& cache,
                                                  std::uint64_t identity) {
  const auto found = cache.acks.find(identity);
  return found == cache.acks.end() ? nullptr : &found->second;
}

void prune_e2e_ack_cache(E2eAckCache& cache, const TopologyTable& topology,
                         std::string_view own_sender) {
  if (cache.pruned_stamp == topology.stamp()) return;
  cache.pruned_stamp = topology.stamp();
  if (cache.acks.empty()) return;
  std::set<std::uint64_t> known;
  for (const auto& [side, entry] : topology) {
    for (const auto& [name, announcer] : entry.announcers) {
      for (const TopologyBoard& board : announcer.routers) {
        if (board.sender_id == own_sender || is_e2e_ack_sender(board.sender_id)) continue;
        known.insert(sender_hash(board.sender_id));
      }
    }
  }
  for (auto it = cache.acks.begin(); it != cache.acks.end();) {
    std::erase_if(it->second, [&](std::uint64_t node) { return !known.contains(node); });
    it = it->second.empty() ? cache.acks.erase(it) : std::next(it);
  }
}

}  // namespace vrelmox
