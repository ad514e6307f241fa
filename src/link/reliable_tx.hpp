// Send state of hop-by-hop reliable delivery, per (side id, data type): the next sequence
// number, the sequences awaiting acknowledgement and the frames kept for retransmission.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "config/shared.hpp"

namespace vrelmox {

// Held by a resend of a history entry for as long as it is queued or being sent. The entry's
// resend is on its way exactly while its token lives, so a resend that leaves a queue by any path
// (sent, cleared, purged with its side's egress, evicted by the budget) frees the entry for the
// next retransmit scan or packet request.
using ResendToken = std::shared_ptr<const void>;

struct ReliableHistoryEntry {
  SharedBytes bytes;  // the packed packet as sent
  std::uint64_t sent_ms = 0;
  std::uint32_t retries = 0;
  std::weak_ptr<const void> resend;  // the token of the resend on its way
  bool acknowledged = false;

  bool resend_pending() const { return !resend.expired(); }
};

struct ReliableTxState {
  std::uint32_t next_seq = 1;
  std::deque<std::uint32_t> pending;
  std::map<std::uint32_t, ReliableHistoryEntry> history;
};

using ReliableTxKey = std::pair<std::uint64_t, std::uint32_t>;
using ReliableTxMap = std::map<ReliableTxKey, ReliableTxState>;

}  // namespace vrelmox
