#include "link/reliable_retransmit.hpp"

#include <algorithm>
#include <utility>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "link/e2e_ack.hpp"
#include "link/reliable_receive.hpp"
#include "queue/held_ids.hpp"
#include "node/clock.hpp"
#include "stats/counters.hpp"

namespace vrelmox {
namespace {

// A period has passed since `since_ms`; a timer the clock stepped back past restarts now.
bool due(std::uint64_t now_ms, std::uint64_t& since_ms, std::uint32_t period_ms) {
  return timer_age_ms(now_ms, since_ms) >= period_ms;
}

// True when some entry of the history is due, or the clock stepped back past its timer (which
// restarts): most scans find none, and leave the stream as it is.
bool history_needs_scan(const ReliableTxState& stream, std::uint64_t now_ms,
                        std::uint32_t period_ms) {
  return std::any_of(stream.history.begin(), stream.history.end(), [&](const auto& kept) {
    const ReliableHistoryEntry& entry = kept.second;
    return entry.sent_ms > now_ms ||
           (!entry.resend_pending() && now_ms - entry.sent_ms >= period_ms);
  });
}

// A history that history_needs_scan found something in: the pending order is copied (entries may
// leave it on the way).
void scan_history(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                  ReliableTxState& stream, std::uint64_t now_ms, std::uint32_t period_ms,
                  std::uint32_t max_retries, std::vector<HistoryResend>& resends) {
  const std::vector<std::uint32_t> order(stream.pending.begin(), stream.pending.end());
  for (std::uint32_t seq : order) {
    if (stream.history.empty()) return;
    ReliableHistoryEntry* found = stream.history.find(seq);
    if (!found) continue;
    ReliableHistoryEntry& entry = *found;
    if (!due(now_ms, entry.sent_ms, period_ms) || entry.resend_pending()) continue;
    if (entry.retries < max_retries) {
      ++entry.retries;
      if (entry.acknowledged) {
        entry.sent_ms = now_ms;  // held by the peer: only the period is counted
      } else {
        resends.push_back({side, type, seq});
      }
      continue;
    }
    if (!entry.acknowledged) count_reliable_given_up(counters, side, type);
    stream.history.erase(seq);
    std::erase(stream.pending, seq);
  }
}

// True when a received stream waits on a gap whose request is due, not yet timed (its clock
// starts at the scan), or timed on a clock that stepped back since (its timer restarts): a scan
// of any other stream leaves it as it is.
bool gap_needs_scan(const ReliableRxState& stream, std::uint64_t now_ms, std::uint32_t period_ms) {
  if (stream.buffered.empty() && stream.delivered.empty()) return false;
  if (!stream.gap_request_ms) return true;
  const std::uint64_t since = *stream.gap_request_ms;
  return since > now_ms || now_ms - since >= period_ms;
}

// The request periods a stream that joined its sender midway waits for the frames before its
// first (reliable_max_retries when fewer).
constexpr std::uint32_t kJoinedMidwayGapPeriods = 3;

// `covered`: a neighbour announced itself on the side, so end-to-end delivery covers the packets
// of the stream (it sends again what a gap skipped).
void scan_gap(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
              ReliableRxState& stream, std::uint64_t now_ms, std::uint32_t period_ms,
              std::uint32_t max_retries, bool covered, GapWork& work) {
  if (!stream.gap_request_ms) {
    // The gap opened since the last scan, with its first request: its clock starts now.
    stream.gap_request_ms = now_ms;
    stream.gap_requests = std::max<std::uint32_t>(stream.gap_requests, 1);
    return;
  }
  if (!due(now_ms, *stream.gap_request_ms, period_ms)) return;
  // A stream that joined its sender midway waits only a few periods for the frames before its
  // first: every one the sender still holds is sent again within each period.
  if (stream.joined_midway) max_retries = std::min(max_retries, kJoinedMidwayGapPeriods);
  // The frames waiting behind a gap of a stream end-to-end delivery covers wait no longer than a
  // copy may be held (e2e_copy_hold_ms()): released later, they could reach a receiver that no
  // longer remembers their packets, and their origin sends again end to end what the gap lost.
  // (Where no neighbour announces itself the hops alone carry the packets: the gap is waited for
  // as long as its sender may still send it.)
  const bool held_long = covered && e2e_covers_type(type) &&
                         std::uint64_t{stream.gap_requests} * period_ms >= e2e_copy_hold_ms();
  if (stream.gap_requests <= max_retries && !held_long) {
    ++stream.gap_requests;
    stream.gap_request_ms = now_ms;
    work.replies.push_back({kTypeReliablePacketRequest, type, stream.expected});
    return;
  }
  const bool ordered = !stream.buffered.empty();
  const std::uint32_t last = skip_reliable_gap(stream, work.released);
  count_reliable_gap_skipped(counters, side, type);
  if (ordered) work.replies.push_back({kTypeReliableAck, type, last});
  if (!stream.buffered.empty() || !stream.delivered.empty()) {
    stream.gap_requests = 1;
    stream.gap_request_ms = now_ms;
    work.replies.push_back({kTypeReliablePacketRequest, type, stream.expected});
  }
}

// The span of every timer the streams run, as the walk leaves them.
template <class Kind>
ReliableTimerSpan walked_timer_span(const NodeState<Kind>& state) {
  ReliableTimerSpan timers;
  timers.unknown = false;
  for (const auto& [key, stream] : state.link.reliable_tx) {
    for (const auto& [seq, entry] : stream.history) timers.widen(entry.sent_ms);
  }
  for (const auto& [key, stream] : state.tables.reliable_rx) hold_gap_timer(timers, stream);
  return timers;
}

}  // namespace

bool reliable_timers_quiet(const LinkTables& link, std::uint64_t now_ms) {
  return link.reliable_timers.quiet_at(now_ms, runtime_tuning::reliable_retransmit_ms());
}

template <class Kind>
bool reliable_streams_waiting(const NodeState<Kind>& state) {
  return std::any_of(state.link.reliable_tx.begin(), state.link.reliable_tx.end(),
                     [](const auto& kept) { return !kept.second.history.empty(); }) ||
         std::any_of(state.tables.reliable_rx.begin(), state.tables.reliable_rx.end(),
                     [](const auto& kept) {
                       return !kept.second.buffered.empty() || !kept.second.delivered.empty();
                     });
}

template bool reliable_streams_waiting(const RouterNodeState&);
template bool reliable_streams_waiting(const RelayNodeState&);

template <class Kind>
bool reliable_scan_has_work(const NodeState<Kind>& state, std::uint64_t now_ms) {
  if (reliable_timers_quiet(state.link, now_ms)) return false;
  const std::uint32_t period = runtime_tuning::reliable_retransmit_ms();
  return std::any_of(state.link.reliable_tx.begin(), state.link.reliable_tx.end(),
                     [&](const auto& kept) {
                       return history_needs_scan(kept.second, now_ms, period);
                     }) ||
         std::any_of(state.tables.reliable_rx.begin(), state.tables.reliable_rx.end(),
                     [&](const auto& kept) { return gap_needs_scan(kept.second, now_ms, period); });
}

template bool reliable_scan_has_work(const RouterNodeState&, std::uint64_t);
template bool reliable_scan_has_work(const RelayNodeState&, std::uint64_t);

template <class Kind>
RetransmitScan scan_reliable_streams(NodeState<Kind>& state, std::uint64_t now_ms) {
  RetransmitScan scan;
  if (reliable_timers_quiet(state.link, now_ms)) return scan;
  const std::uint32_t period = runtime_tuning::reliable_retransmit_ms();
  const std::uint32_t max_retries = runtime_tuning::reliable_max_retries();
  const SchemaRegistry& registry = SchemaRegistry::global();
  for (auto& [key, stream] : state.link.reliable_tx) {
    // The schema is asked only about a stream with something to do.
    if (!history_needs_scan(stream, now_ms, period) || !registry.data_type_exists(key.second)) {
      continue;
    }
    scan_history(state.counters, key.first, key.second, stream, now_ms, period, max_retries,
                 scan.resends);
  }
  for (auto& [key, stream] : state.tables.reliable_rx) {
    if (!gap_needs_scan(stream, now_ms, period)) continue;
    const NodeSide* side = state.sides.find(key.first);
    if (!side || !registry.data_type_exists(key.second)) continue;
    GapWork work{key.first, side->generation, {}, {}};
    scan_gap(state.counters, key.first, key.second, stream, now_ms, period, max_retries,
             state.tables.topology.contains(key.first), work);
    if (!work.replies.empty()) scan.gaps.push_back(std::move(work));
  }
  state.link.reliable_timers = walked_timer_span(state);
  return scan;
}

template RetransmitScan scan_reliable_streams(RouterNodeState&, std::uint64_t);
template RetransmitScan scan_reliable_streams(RelayNodeState&, std::uint64_t);

}  // namespace vrelmox
