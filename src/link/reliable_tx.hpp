// Send state of hop-by-hop reliable delivery, per (side id, data type): the next sequence
// number, the sequences awaiting acknowledgement and the frames kept for retransmission.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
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

// The range of a node's reliable timers (the send times of its history entries, the request
// times of its received streams' timed gaps): found by the retransmit scan's last walk of the
// streams, and widened by every timer started since. Entries that leave keep it as it is (it may
// then be wider than the timers left, never narrower). While the clock stays inside it, from
// its latest timer to a period past its earliest, no timer is due and none is ahead of the clock,
// so a scan has nothing to do and need not walk the streams.
struct ReliableTimerSpan {
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t latest = 0;
  // A gap waits whose clock the next scan starts (it runs no timer yet): that scan walks. A node
  // starts with no stream, and so with no timer.
  bool unknown = false;

  void widen(std::uint64_t timer_ms) {
    earliest = std::min(earliest, timer_ms);
    latest = std::max(latest, timer_ms);
  }
  // True when no timer can be due at `now_ms`, nor ahead of it.
  bool quiet_at(std::uint64_t now_ms, std::uint32_t period_ms) const {
    if (unknown) return false;
    if (earliest > latest) return true;  // no timer runs
    return latest <= now_ms && now_ms - earliest < period_ms;
  }
};

}  // namespace vrelmox
