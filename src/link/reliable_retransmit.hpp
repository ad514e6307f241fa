// The timed half of hop-by-hop reliable delivery, run by a node before every transmit round over
// its locked tables: frames that stayed unacknowledged for reliable_retransmit_ms are sent again
// or, after reliable_max_retries resends, given up; received streams waiting on a gap ask for the
// missing frame again or, once it has been asked for through more than reliable_max_retries
// periods, skip it. The scan decides; the node sends the resends (link/reliable_transmit.hpp:
// take_history_resend), the requests and acknowledgements, and dispatches the released frames
// after unlocking.
#pragma once

#include <cstdint>
#include <vector>

#include "config/shared.hpp"
#include "link/reliable_control.hpp"
#include "node/node_state.hpp"

namespace vrelmox {

// One history entry due to be sent again.
struct HistoryResend {
  std::uint64_t side = 0;
  std::uint32_t type = 0;
  std::uint32_t seq = 0;
};

// What one received stream waiting on a gap needs: control packets to send on its side, in
// order, then the frames a skipped gap released, in sequence order, for the duplicate filter and
// dispatch as packed items of that side.
struct GapWork {
  std::uint64_t side = 0;
  std::uint64_t side_generation = 0;
  std::vector<ReliableControl> replies;
  std::vector<SharedBytes> released;
};

struct RetransmitScan {
  std::vector<HistoryResend> resends;  // in (side, type) order, each stream's in send order
  std::vector<GapWork> gaps;           // in (side, type) order

  bool empty() const { return resends.empty() && gaps.empty(); }
};

// True when a scan may find work: some stream keeps frames awaiting acknowledgement, or some
// received stream waits on a gap. Otherwise the scan reads no clock.
template <class Kind>
bool reliable_streams_waiting(const NodeState<Kind>& state);

extern template bool reliable_streams_waiting(const RouterNodeState&);
extern template bool reliable_streams_waiting(const RelayNodeState&);

// True when no reliable timer of the node can be due at `now_ms`, nor ahead of it (the span its
// last scan walked, widened by every timer started since): a scan at that reading would find
// nothing and change nothing, and tells so without walking the streams.
bool reliable_timers_quiet(const LinkTables& link, std::uint64_t now_ms);

// True when a scan at `now_ms` may find work or restart a timer: some history entry is due (or
// its timer is ahead of the clock), or some received stream waits on a gap whose request is due,
// not yet timed, or ahead of the clock. False only when such a scan would leave every stream as
// it is and find nothing (streams may still wait: their timers run on).
template <class Kind>
bool reliable_scan_has_work(const NodeState<Kind>& state, std::uint64_t now_ms);

extern template bool reliable_scan_has_work(const RouterNodeState&, std::uint64_t);
extern template bool reliable_scan_has_work(const RelayNodeState&, std::uint64_t);

// The scan at `now_ms`, both halves in key order (side id, then data type); streams of a data type
// no longer registered are left as they are.
//
// Sending half: for each pending sequence whose entry is not on its way and was last sent at
// least reliable_retransmit_ms ago (modulo 2^64): with fewer than reliable_max_retries retries,
// one more is counted and the entry noted for a resend; otherwise the entry is given up (it
// leaves the history and the pending order), counted in the side's counters when the peer never
// acknowledged it. A partially acknowledged entry is not resent (the peer holds it), but its due
// periods count as retries all the same and it is released when they run out: the history never
// fills with entries that nobody will acknowledge.
//
// Receiving half: an ordered stream with buffered frames whose gap was last asked for at least
// reliable_retransmit_ms ago asks again (a packet request for `expected`, one more period
// counted); when more than reliable_max_retries periods went unanswered the sender has given the
// frame up, so the gap is skipped (counted): the frames after it are released in order and
// acknowledged, and a further gap in the buffer is asked for at once.
template <class Kind>
RetransmitScan scan_reliable_streams(NodeState<Kind>& state, std::uint64_t now_ms);

extern template RetransmitScan scan_reliable_streams(RouterNodeState&, std::uint64_t);
extern template RetransmitScan scan_reliable_streams(RelayNodeState&, std::uint64_t);

}  // namespace vrelmox
