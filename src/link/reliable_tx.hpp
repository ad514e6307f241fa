// Send state of hop-by-hop reliable delivery, per (side id, data type): the next sequence
// number, the sequences awaiting acknowledgement and the frames kept for retransmission.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "config/shared.hpp"
#include "link/reliable_history.hpp"

namespace vrelmox {

struct ReliableTxState {
  std::uint32_t next_seq = 1;
  std::deque<std::uint32_t> pending;
  ReliableHistory history;
};

using ReliableTxKey = std::pair<std::uint64_t, std::uint32_t>;
using ReliableTxMap = std::map<ReliableTxKey, ReliableTxState>;

}  // namespace vrelmox
