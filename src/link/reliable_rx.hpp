// Receive state of one hop-by-hop reliable stream, per (side id, data type): the next sequence
// number that can be delivered, the frames that arrived ahead of it (an ordered stream) or the
// sequences already delivered above it (an unordered one), and how long the gap before them has
// been asked for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "config/shared.hpp"

namespace vrelmox {

struct ReliableRxState {
  std::uint32_t expected = 1;
  // Early frames by sequence number; every one is charged to the node's shared queue budget.
  std::map<std::uint32_t, SharedBytes> buffered;
  // An unordered stream delivers frames as they come: `expected` is its lowest sequence not yet
  // delivered, and these the sequences above it that were. A copy of either is not delivered
  // again however late it comes, which the node's recent-id ring alone cannot promise.
  std::set<std::uint32_t> delivered;
  // Periods of reliable_retransmit_ms during which the frame `expected` was asked for and did not
  // come, and when the latest one began (absent until the retransmit scan first sees the gap,
  // so that receiving reads no clock); both start again whenever `expected` moves. A gap asked
  // for through more than reliable_max_retries periods is one the sender has given up: it is
  // skipped.
  std::uint32_t gap_requests = 0;
  std::optional<std::uint64_t> gap_request_ms;
};

// (side id, data type id) -> state, in that key order.
using ReliableRxKey = std::pair<std::uint64_t, std::uint32_t>;
using ReliableRxMap = std::map<ReliableRxKey, ReliableRxState>;

}  // namespace vrelmox
