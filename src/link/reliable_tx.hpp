// Send state of hop-by-hop reliable delivery, per (side id, data type): the next sequence
// number, the sequences awaiting acknowledgement and the frames kept for retransmission.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "config/shared.hpp"

namespace vrelmox {

struct ReliableHistoryEntry {
  SharedBytes bytes;  // the packed packet as sent
  std::uint64_t sent_ms = 0;
  std::uint32_t retries = 0;
  bool resend_pending = false;
  bool acknowledged = false;
};

struct ReliableTxState {
  std::uint32_t next_seq = 1;
  std::deque<std::uint32_t> pending;
  std::map<std::uint32_t, ReliableHistoryEntry> history;
};

using ReliableTxKey = std::pair<std::uint64_t, std::uint32_t>;
using ReliableTxMap = std::map<ReliableTxKey, ReliableTxState>;

}  // namespace vrelmox
