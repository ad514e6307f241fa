// The end-to-end acknowledgements a node that forwards has seen pass: for each acknowledged
// packet identity, the node keys of the nodes that acknowledged it. Target selection leaves out
// the sides behind which every node has acknowledged a reliable packet, so an end-to-end
// retransmission goes only where it is still awaited. Kept by a Relay; bounded by the runtime
// settings reliable_max_end_to_end_ack_cache (identities) and reliable_max_end_to_end_pending
// (nodes per identity), each at least 1. Functions run with the node's state lock held.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <optional>
#include <set>
#include <string_view>

#include "discovery/topology.hpp"

namespace vrelmox {

// Each recording and each removal costs O(1): an identity keeps its
// place in the order beside its nodes, so it moves to the back or leaves without a walk.
struct E2eAckCache {
  struct Entry {
    std::set<std::uint64_t> nodes;
    std::list<std::uint64_t>::iterator at;  // the identity's place in `order`
  };
  std::unordered_map<std::uint64_t, Entry> acks;
  // The identities of `acks`, oldest first.
  std::list<std::uint64_t> order;
  // The topology stamp the cache was last pruned against.
  std::optional<std::uint64_t> pruned_stamp;
};

// Notes that `node` acknowledged the packet `identity`: the identity becomes the newest (the
// oldest leave while the cache is full) and gains the node unless its set is already full.
void record_e2e_ack(E2eAckCache& cache, std::uint64_t identity, std::uint64_t node);

// The nodes that acknowledged `identity`; null when none is recorded.
const std::set<std::uint64_t>* acknowledged_nodes(const E2eAckCache& cache, std::uint64_t identity);

// After a change of the topology (its stamp differs from the one last pruned against): forgets
// the nodes that no board of the table describes any more (a board named `own_sender` or by an
// acknowledgement sender does not count), and the identities left without nodes.
void prune_e2e_ack_cache(E2eAckCache& cache, const TopologyTable& topology,
                         std::string_view own_sender);

}  // namespace vrelmox
