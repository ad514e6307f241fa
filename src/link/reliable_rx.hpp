// Receive state of one hop-by-hop reliable stream, per (side id, data type): the next sequence
// number that can be delivered and the frames that arrived ahead of it.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "config/shared.hpp"

namespace vrelmox {

struct ReliableRxState {
  std::uint32_t expected = 1;
  // Early frames by sequence number; every one is charged to the node's shared queue budget.
  std::map<std::uint32_t, SharedBytes> buffered;
};

// (side id, data type id) -> state, in that key order.
using ReliableRxKey = std::pair<std::uint64_t, std::uint32_t>;
using ReliableRxMap = std::map<ReliableRxKey, ReliableRxState>;

}  // namespace vrelmox
