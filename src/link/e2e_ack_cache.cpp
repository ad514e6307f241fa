/*
 * Remembers which nodes acknowledged which packets, in a hash map paired with a list that gives
 * the order of eviction. Recording refreshes an identity's place in that list, while a lookup
 * leaves it alone. Pruning compares the stored node keys with those hashed from the topology's
 * boards. Map and list must change together, since each entry holds an iterator into the list.
 */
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
  auto found = cache.acks.find(identity);
  if (found != cache.acks.end()) {
    cache.order.splice(cache.order.end(), cache.order, found->second.at);
  }
  const std::size_t others =
      found != cache.acks.end() ? cache.order.size() - 1 : cache.order.size();
  // The identity being recorded is not counted and already sits at the back, so it cannot be
  // evicted here and `found` stays valid. With a limit of 3 and 3 others, one leaves, making room
  // for the newcomer.
  for (std::size_t kept = others; kept >= identity_limit; --kept) {
    cache.acks.erase(cache.order.front());
    cache.order.pop_front();
  }
  if (found == cache.acks.end()) {
    cache.order.push_back(identity);
    found =
        cache.acks.emplace(identity, E2eAckCache::Entry{{}, std::prev(cache.order.end())}).first;
  }
  std::set<std::uint64_t>& nodes = found->second.nodes;
  if (nodes.size() < node_limit) nodes.insert(node);
}

const std::set<std::uint64_t>* acknowledged_nodes(const E2eAckCache& cache,
                                                  std::uint64_t identity) {
  const auto found = cache.acks.find(identity);
  // The pointer refers into the cache, so it dangles once the identity is evicted or pruned.
  return found == cache.acks.end() ? nullptr : &found->second.nodes;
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
    std::erase_if(it->second.nodes, [&](std::uint64_t node) { return !known.contains(node); });
    if (it->second.nodes.empty()) {
      // The list node goes first, because its iterator is stored in the map entry erased next.
      cache.order.erase(it->second.at);
      it = cache.acks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vrelmox
