// The network time service of a Router: the state it keeps behind the Router's time sync lock,
// and the functions over that locked state that decide what the Router does. The Router reads
// its clock and sender id before it locks, calls these, and sends or queues the packets they ask
// for after unlocking; nothing here sends, builds packets or calls host code.
//
// A node either follows a remote time source or is a source itself (time_sources.hpp). Sources
// announce their priority and network time (ANNOUNCE); a follower asks its source for the time
// (REQUEST) and steers its network clock (network_clock.hpp) toward the answer (RESPONSE), moved
// on by half the round trip. Every time sample is applied to the clock once: when it is stored
// from the selected source, or, stored earlier from another source, when that source becomes the
// selected one (then advanced by the time since it arrived). The host's local settings and the
// readings heard are time entries (time_entries.hpp) from which a time is composed while the
// clock is unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/clock.hpp"
#include "timesync/civil_time.hpp"
#include "timesync/network_clock.hpp"
#include "timesync/peer_table.hpp"
#include "timesync/time_entries.hpp"
#include "timesync/time_sources.hpp"
#include "timesync/timesync_config.hpp"

namespace vrelmox {

// The one REQUEST awaiting its RESPONSE. It expires when the selection moves away from its
// source or once it is older than request_interval_ms, so a lost exchange is tried again.
struct PendingTimeRequest {
  std::string source;
  std::uint64_t sequence = 0;
  std::uint64_t sent_ms = 0;  // local clock ms when the request was decided; the RESPONSE echoes it
  // The local instant the request's age counts from: sent_ms, moved back with the local clock
  // when that steps back, so that the age counts the time that passed.
  std::uint64_t started_ms = sent_ms;

  friend bool operator==(const PendingTimeRequest&, const PendingTimeRequest&) = default;
};

// The last network time heard from a node: carried by its ANNOUNCE, or derived from its
// RESPONSE.
struct TimeSample {
  std::uint64_t priority = 0;
  std::uint64_t received_ms = 0;  // local clock ms
  std::uint64_t time_ms = 0;      // network ms at received_ms
  bool applied = false;           // the clock has been steered toward it

  friend bool operator==(const TimeSample&, const TimeSample&) = default;
};

struct TimeSyncState {
  std::optional<TimeSyncConfig> config;      // the live configuration, as given
  std::optional<TimeSourceTracker> tracker;  // present exactly when `config` is
  NetworkClock clock;
  // The time this node gives as its own source while `clock` is unset and no time entry composes
  // one: its host clock's reading, tracked so that it never steps back (NetworkClock::track_host).
  NetworkClock host_time;
  std::optional<PendingTimeRequest> pending_request;
  TimeEntries time_entries;
  PeerTable<TimeSample> samples;      // by sender id, at most kMaxTimeSyncPeers
  std::uint64_t request_counter = 1;  // the next REQUEST's sequence; never 0
  std::uint64_t next_announce_ms = 0;
  std::uint64_t next_request_ms = 0;
  // Counts configurations: a request decided before a reconfiguration is not recorded after it.
  std::uint64_t generation = 0;
  // The latest local clock reading (ms) the service was given; a reading below it is the local
  // clock stepping back (see follow_clock_reading).
  std::uint64_t last_reading_ms = 0;

  bool enabled() const { return tracker.has_value(); }

  // Replaces the configuration and starts the service afresh: a new tracker (none for an absent
  // configuration) named `own_name`, the clock unset, samples, pending request and the local
  // settings forgotten, the remote entries of nodes that had samples (and "__timesync_remote__")
  // removed, the counter at 1 and announcements and requests due at once.
  void configure(const std::optional<TimeSyncConfig>& configuration, std::string own_name);
  // Keeps the tracker's own name equal to the node's current sender id.
  void set_own_name(std::string_view name);
  // True when the node keeps no time at all (time sync off, the clock unset, no time entries,
  // no samples): its network time is none and the upkeep has nothing to do.
  bool keeps_no_time() const {
    return !tracker && !clock.set && time_entries.empty() && samples.empty();
  }
};

// True when the clock gives a time at `now_ns`, or the time entries compose one with Unix
// milliseconds.
bool has_own_time(const TimeSyncState& state, std::uint64_t now_ns);

// What the upkeep found: whether the node has a time of its own and the source selection.
struct TimeSyncUpkeep {
  bool has_own_time = false;
  SourceSelection selection;
};

// Follows the local clock's reading `now_ms`. A reading below the latest one is the local clock
// stepping back (a host clock set back, say): every local instant the service keeps moves back by
// the step with it (the network clock's anchor, the announce and request times, the samples, the
// sources, the time entries, and the pending request's age counts the step in), so the network
// time runs on without freezing, nothing looks younger than it is and announcements and requests
// keep their cadence. Every function below that takes a reading runs it first.
void follow_clock_step_back(TimeSyncState& state, std::uint64_t step_ms);
inline void follow_clock_reading(TimeSyncState& state, std::uint64_t now_ms) {
  const std::uint64_t latest = state.last_reading_ms;
  state.last_reading_ms = now_ms;
  if (now_ms < latest) follow_clock_step_back(state, latest - now_ms);
}

// Drops expired time entries and the samples older than source_timeout_ms (every sample older
// than `now_ms` while time sync is disabled).
void expire_timesync_tables(TimeSyncState& state, std::uint64_t now_ms);

// The upkeep before every poll and network time read: the tables expired, dead sources dropped,
// the selection made, a pending request expired when it is stale or no longer for the selected
// source, and the selected source's sample applied when it has not been. None while time sync is
// disabled.
std::optional<TimeSyncUpkeep> refresh_timesync(TimeSyncState& state, std::uint64_t now_ms,
                                               std::uint64_t now_ns);

// The node's time at `now_ns`: the network clock's reading, else the composition of the time
// entries.
std::optional<NetworkTime> read_network_time(const TimeSyncState& state, std::uint64_t now_ns);

// The priority this node announces now as its own time source; none when it is not one (or
// time sync is disabled). Changes nothing.
std::optional<std::uint64_t> own_announce_priority(const TimeSyncState& state, std::uint64_t now_ms,
                                                   std::uint64_t now_ns);

// ---- the periodic tick ---------------------------------------------------------------------

struct TimeRequestPlan {
  std::string source;
  std::uint64_t sequence = 0;
  std::uint64_t sent_ms = 0;
  std::uint64_t generation = 0;
};

// What a tick sends: an ANNOUNCE with this priority, a REQUEST to the selected source.
struct TimeSyncPollPlan {
  std::optional<std::uint64_t> announce_priority;
  std::uint64_t announce_time_ms = 0;  // the time the ANNOUNCE carries (time_request_answer)
  std::optional<TimeRequestPlan> request;
};

// The upkeep, then the announce and request decisions (their next times and the request
// counter move on here). None while time sync is disabled.
std::optional<TimeSyncPollPlan> plan_timesync_poll(
    TimeSyncState& state, std::uint64_t now_ms, std::uint64_t now_ns,
    std::optional<std::uint64_t> host_ms = std::nullopt);

// Records the planned request as pending, once its REQUEST is queued; nothing when the service
// was reconfigured in between.
void record_pending_request(TimeSyncState& state, const TimeRequestPlan& plan);

// ---- received time sync packets ------------------------------------------------------------

// The head of every received time sync packet: the tables expired; none while time sync is
// disabled, else whether the node has a time of its own.
std::optional<bool> receive_timesync_upkeep(TimeSyncState& state, std::uint64_t now_ms,
                                            std::uint64_t now_ns);

// What the node keeps of a received time sync packet.
struct TimeSyncHeard {
  std::string_view sender;
  std::uint64_t hold_ms = 0;  // the life of the sender's time entry
  std::uint64_t now_ms = 0;
  std::uint64_t now_ns = 0;
};

// An ANNOUNCE of `priority` and `time_ms`: the sender's source entry (unless it is this node,
// `own_sender`), its sample and its time entry; the clock steered toward it when the sender is
// the selected source.
void apply_time_announce(TimeSyncState& state, const TimeSyncHeard& heard,
                         std::string_view own_sender, std::uint64_t priority, std::uint64_t time_ms,
                         bool has_own_time);

// The time this node gives as its own source, a REQUEST's answer and an ANNOUNCE's time: the
// clock's, else the composed time's, else the host clock's reading `host_ms` (the local clock's
// milliseconds when not given) as `host_time` tracks it: a host clock set back, or put right
// after it was set ahead, never takes the network time back, which returns to the host clock by
// running slower instead; a host clock set forward is followed at once, and first takes up what
// an earlier set-back left.
std::uint64_t time_request_answer(TimeSyncState& state, std::uint64_t now_ms, std::uint64_t now_ns,
                                  std::optional<std::uint64_t> host_ms = std::nullopt);

// A RESPONSE: true when it answers the pending request (same sequence, from its source, echoing
// the time the request was decided: every node's sequence starts at 1, and responses travel on
// past other requesters of the same source); then
// a request older than request_interval_ms is stale: it ends with no effect, as the upkeep
// would end it; otherwise the round trip gives the target (the responder's transmit time plus half
// the round trip less the time the responder held the request), stored as the sender's sample and
// time entry, the clock steered toward it and the request ended. `fallback_priority` is the
// priority of the sample when no live source and no earlier sample of the sender gives one.
struct TimeResponse {
  std::uint64_t sequence = 0;
  std::uint64_t request_time_ms = 0;
  std::uint64_t receive_time_ms = 0;
  std::uint64_t transmit_time_ms = 0;
};
bool apply_time_response(TimeSyncState& state, const TimeSyncHeard& heard,
                         const TimeResponse& response, std::uint64_t fallback_priority);

// ---- local settings ------------------------------------------------------------------------

// Stores the host's date-time, read at local instant (`now_ms`, `now_ns`): a complete one as the
// full local setting (replacing the partial ones) that also sets or steers the clock when it is
// a valid date-time from 1970 on; otherwise each part given (date, time of day with the
// nanosecond, nanosecond) in place of the earlier one, dropping a full setting. Fields are
// stored as given; the entries take the configured priority (0 while disabled).
void set_local_network_clock(TimeSyncState& state, const CivilDateTime& dt, std::uint64_t now_ms,
                             std::uint64_t now_ns);

}  // namespace vrelmox
