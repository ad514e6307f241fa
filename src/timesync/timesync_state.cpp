/*
 * Decides when a node announces its time or asks a remote source for it, and turns what it hears
 * into corrections of one network clock. Upkeep comes first on the polling and receiving paths: it
 * shifts the kept instants if the local clock went back, then expires old data, so the age sums
 * after it hold. plan_timesync_poll hands out a request that becomes pending only through
 * record_pending_request, and apply_time_response later matches the answer against it. Heard times
 * go into both the samples and the time entries, and a sample's `applied` flag keeps it from
 * steering the clock twice.
 */
#include "timesync/timesync_state.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "config/saturating.hpp"
#include "node/clock.hpp"

namespace vrelmox {

namespace {

constexpr Int128 kNanosPerMs = 1'000'000;

// The whole slot is overwritten, `applied` included, so a newer sample from the same sender also
// replaces the record of whether the clock has followed it.
void store_sample(TimeSyncState& state, std::string_view name, const TimeSample& sample) {
  peer_slot(state.samples, name, [](const TimeSample& stored) { return stored.received_ms; }) =
      sample;
}

void store_heard_entry(TimeSyncState& state, const TimeSyncHeard& heard, std::uint64_t priority,
                       std::uint64_t time_ms) {
  state.time_entries.set_remote(heard.sender, TimeEntry{true, heard.hold_ms, priority, heard.now_ms,
                                                        heard.now_ns, civil_from_unix_ms(time_ms)});
}

// One local setting: the entry, and for a complete valid date-time from 1970 on, the clock set
// or steered to it (whole milliseconds).
void apply_local_network_time(TimeSyncState& state, std::string_view name, std::uint64_t priority,
                              const CivilDateTime& dt, std::uint64_t now_ms, std::uint64_t now_ns) {
  CivilDateTime stored = dt;
  if (dt.is_complete()) {
    // Advancing by nothing normalises a day past the month's end; an invalid date-time is kept
    // as given.
    if (auto normalised = advance_datetime(dt, 0)) {
      stored = *normalised;
    } else if (!stored.nanosecond) {
      stored.nanosecond = 0;
    }
  }
  // An earlier setting under the same name is replaced. The entry is stored before the checks
  // below, so a partial, invalid or pre-1970 date-time is still kept even though it never reaches
  // the clock.
  state.time_entries.local.insert_or_assign(std::string(name),
                                            TimeEntry{false, 0, priority, now_ms, now_ns, stored});
  if (!stored.is_complete()) return;
  const std::optional<Int128> nanos = civil_to_unix_nanos(stored);
  if (!nanos || *nanos < 0) return;
  // Rounds down to a whole millisecond, which the check above makes sound by ruling out negative
  // values: 1'234'567 ns loses its remainder of 234'567 and steers to 1'000'000 ns.
  state.clock.steer_to_ns(now_ns, *nanos - *nanos % kNanosPerMs);
}

}  // namespace

void TimeSyncState::configure(const std::optional<TimeSyncConfig>& configuration,
                              std::string own_name) {
  // The names are copied out before the samples are cleared, because the remote time entries to
  // remove further down are found by them.
  std::vector<std::string> sampled;
  sampled.reserve(samples.size());
  for (const auto& [name, sample] : samples) sampled.push_back(name);

  config = configuration;
  tracker.reset();
  if (configuration) {
    tracker = TimeSourceTracker{std::move(own_name), std::nullopt, *configuration, {}};
  }
  clock.reset(configuration ? std::min(configuration->max_slew_ppm, kMaxSlewPpmLimit)
                            : kDefaultSlewPpm);
  // Takes the slew limit from `clock`, so it has to follow the clock's own reset.
  // `last_reading_ms` is deliberately absent from this list of resets: a step back of the local
  // clock is still noticed across a reconfiguration.
  host_time.reset(clock.max_slew_ppm);
  samples.clear();
  request_counter = 1;
  next_announce_ms = 0;
  next_request_ms = 0;
  pending_request.reset();
  // A request planned under the previous configuration carries the old number, and
  // record_pending_request drops it on the mismatch.
  ++generation;

  time_entries.remote.erase(std::string(kRemoteEntry));
  for (const std::string& name : sampled) time_entries.remote.erase(name);
  for (std::string_view name :
       {kLocalFullEntry, kLocalDateEntry, kLocalTimeOfDayEntry, kLocalSubsecondEntry}) {
    time_entries.local.erase(std::string(name));
  }
}

void TimeSyncState::set_own_name(std::string_view name) {
  if (tracker && tracker->own_source_name != name) tracker->own_source_name = std::string(name);
}

// Moving every instant by the same step keeps ages unchanged. If the reading falls from 10'000 to
// 9'500, a sample received at 9'800 moves to 9'300 and is still 200 ms old. Instants smaller than
// the step stop at 0 instead of wrapping.
void follow_clock_step_back(TimeSyncState& state, std::uint64_t step) {
  const std::uint64_t step_ns = HostClock::ms_to_ns_saturating(step);
  auto back = [step](std::uint64_t& instant) { instant = saturating_sub(instant, step); };
  state.clock.follow_step_back(step_ns);
  state.host_time.follow_step_back(step_ns);
  back(state.next_announce_ms);
  back(state.next_request_ms);
  // Only `started_ms` moves. `sent_ms` must stay as it was sent, since apply_time_response
  // compares it with the value the response echoes.
  if (state.pending_request) back(state.pending_request->started_ms);
  for (auto& [name, sample] : state.samples) back(sample.received_ms);
  if (state.tracker) {
    for (auto& [name, source] : state.tracker->sources) back(source.last_seen_ms);
  }
  for (PeerTable<TimeEntry>* entries : {&state.time_entries.local, &state.time_entries.remote}) {
    for (auto& [name, entry] : *entries) {
      back(entry.set_ms);
      entry.set_ns = saturating_sub(entry.set_ns, step_ns);
    }
  }
}

bool has_own_time(const TimeSyncState& state, std::uint64_t now_ns) {
  if (state.clock.read(now_ns)) return true;
  const std::optional<NetworkTime> composed = local_network_time(state.time_entries, now_ns);
  // A composition without Unix milliseconds does not count, so entries that give only part of a
  // date-time do not make the node a holder of its own time.
  return composed && composed->unix_time_ms;
}

void expire_timesync_tables(TimeSyncState& state, std::uint64_t now_ms) {
  // Has to run before any age is computed: with instants left ahead of `now_ms`, the saturating
  // differences would read 0 and nothing would expire.
  follow_clock_reading(state, now_ms);
  expire_time_entries(state.time_entries, now_ms);
  const std::uint64_t timeout = state.config ? state.config->source_timeout_ms : 0;
  std::erase_if(state.samples, [&](const auto& item) {
    // The limit itself is still allowed: with a timeout of 3'000 ms, a sample aged 3'000 stays and
    // one aged 3'001 goes.
    return saturating_sub(now_ms, item.second.received_ms) > timeout;
  });
}

std::optional<TimeSyncUpkeep> refresh_timesync(TimeSyncState& state, std::uint64_t now_ms,
                                               std::uint64_t now_ns) {
  // Runs before the tracker check, so entries and samples age out even while time sync is
  // disabled.
  expire_timesync_tables(state, now_ms);
  if (!state.tracker) return std::nullopt;
  TimeSourceTracker& tracker = *state.tracker;
  TimeSyncUpkeep upkeep;
  // Taken before a stored sample may steer the clock below, so the flag and the selection made
  // from it describe the same moment.
  upkeep.has_own_time = has_own_time(state, now_ns);
  tracker.expire_sources(now_ms);
  upkeep.selection = tracker.select_source(now_ms, upkeep.has_own_time);
  const TimeSourceEntry* remote = selected_remote(upkeep.selection);

  if (const auto& pending = state.pending_request) {
    const bool stale =
        saturating_sub(now_ms, pending->started_ms) > tracker.config.request_interval_ms;
    // `remote` is tested before its name is read, as there may be no remote source selected.
    if (stale || !remote || remote->name != pending->source) {
      state.pending_request.reset();
      // Makes a request due now, so plan_timesync_poll can replace the dropped one in the same
      // tick instead of waiting out the interval.
      state.next_request_ms = now_ms;
    }
  }
  if (remote) {
    auto sample = state.samples.find(remote->name);
    if (sample != state.samples.end() && !sample->second.applied) {
      // A sample stored while its node was not the selected source, applied once now: the time
      // it carried moved on by its age.
      const std::uint64_t age = saturating_sub(now_ms, sample->second.received_ms);
      // A sample that carried 70'000 and arrived at local 4'000 is followed as 70'250 when it is
      // applied at local 4'250.
      state.clock.follow_source(now_ns, saturating_add(sample->second.time_ms, age));
      sample->second.applied = true;
    }
  }
  return upkeep;
}

std::optional<NetworkTime> read_network_time(const TimeSyncState& state, std::uint64_t now_ns) {
  if (const std::optional<std::uint64_t> ms = state.clock.read(now_ns)) {
    return network_time_from_ms(*ms);
  }
  // Unlike time_request_answer, this never falls back to the host clock, so the result can be
  // empty.
  return local_network_time(state.time_entries, now_ns);
}

std::optional<std::uint64_t> own_announce_priority(const TimeSyncState& state, std::uint64_t now_ms,
                                                   std::uint64_t now_ns) {
  if (!state.tracker) return std::nullopt;
  // No upkeep runs here, which lets the state stay const; the answer rests on the sources and
  // entries as the last upkeep or packet left them.
  return state.tracker->announce_priority(now_ms, has_own_time(state, now_ns));
}

std::optional<TimeSyncPollPlan> plan_timesync_poll(TimeSyncState& state, std::uint64_t now_ms,
                                                   std::uint64_t now_ns,
                                                   std::optional<std::uint64_t> host_ms) {
  // Must come first: it may clear the pending request and bring `next_request_ms` forward, and
  // both are tested below. A value also proves that the tracker exists.
  const std::optional<TimeSyncUpkeep> upkeep = refresh_timesync(state, now_ms, now_ns);
  if (!upkeep) return std::nullopt;
  const TimeSourceTracker& tracker = *state.tracker;
  TimeSyncPollPlan plan;
  const std::optional<std::uint64_t> priority =
      tracker.announce_priority(now_ms, upkeep->has_own_time);
  if (priority && now_ms >= state.next_announce_ms) {
    // Counted from now and not from the missed due time, so a late poll causes no burst: due at
    // 1'000 with an interval of 500 but polled at 1'700, the next one is due at 2'200.
    state.next_announce_ms = saturating_add(now_ms, tracker.config.announce_interval_ms);
    plan.announce_priority = priority;
    plan.announce_time_ms = time_request_answer(state, now_ms, now_ns, host_ms);
  }
  const TimeSourceEntry* remote = selected_remote(upkeep->selection);
  if (remote && !state.pending_request && now_ms >= state.next_request_ms) {
    const std::uint64_t sequence = state.request_counter;
    // After the largest value the sequence wraps to 1, skipping 0.
    state.request_counter = sequence == ~std::uint64_t{0} ? 1 : sequence + 1;
    // Moved on even though nothing is pending yet. If the plan is never recorded, the next attempt
    // waits one interval instead of repeating on each poll.
    state.next_request_ms = saturating_add(now_ms, tracker.config.request_interval_ms);
    plan.request = TimeRequestPlan{remote->name, sequence, now_ms, state.generation};
  }
  return plan;
}

void record_pending_request(TimeSyncState& state, const TimeRequestPlan& plan) {
  if (!state.tracker || plan.generation != state.generation) return;
  state.pending_request =
      PendingTimeRequest{plan.source, plan.sequence, plan.sent_ms, plan.sent_ms};
}

std::optional<bool> receive_timesync_upkeep(TimeSyncState& state, std::uint64_t now_ms,
                                            std::uint64_t now_ns) {
  expire_timesync_tables(state, now_ms);
  const bool own_time = has_own_time(state, now_ns);
  if (!state.tracker) return std::nullopt;
  return own_time;
}

void apply_time_announce(TimeSyncState& state, const TimeSyncHeard& heard,
                         std::string_view own_sender, std::uint64_t priority, std::uint64_t time_ms,
                         bool has_own_time) {
  // Dereferenced without a check, so the caller must know that time sync is enabled, as a value
  // from receive_timesync_upkeep shows.
  TimeSourceTracker& tracker = *state.tracker;
  if (heard.sender != own_sender) {
    tracker.note_announce(heard.sender, priority, time_ms, heard.now_ms);
  }
  // Selected after the announcement is noted, so a sender can become the selected source through
  // this very packet and steer the clock at once.
  const SourceSelection selection = tracker.select_source(heard.now_ms, has_own_time);
  const TimeSourceEntry* remote = selected_remote(selection);
  const bool from_selected = remote && remote->name == heard.sender;
  // `applied` is true only when the clock is steered below. Otherwise it stays false, and
  // refresh_timesync applies the sample if this sender is selected later.
  store_sample(state, heard.sender, TimeSample{priority, heard.now_ms, time_ms, from_selected});
  store_heard_entry(state, heard, priority, time_ms);
  // No allowance is made for the time the announcement spent in transit.
  if (from_selected) state.clock.follow_source(heard.now_ns, time_ms);
}

std::uint64_t time_request_answer(TimeSyncState& state, std::uint64_t now_ms, std::uint64_t now_ns,
                                  std::optional<std::uint64_t> host_ms) {
  if (const std::optional<std::uint64_t> ms = state.clock.read(now_ns)) return *ms;
  const std::optional<NetworkTime> composed = local_network_time(state.time_entries, now_ns);
  if (composed && composed->unix_time_ms) return *composed->unix_time_ms;
  // Reached only when neither the clock nor the entries give a time. This call changes
  // `host_time`, which is why the function needs a mutable state.
  state.host_time.track_host(now_ns, host_ms.value_or(now_ms));
  return state.host_time.read(now_ns).value_or(host_ms.value_or(now_ms));
}

bool apply_time_response(TimeSyncState& state, const TimeSyncHeard& heard,
                         const TimeResponse& response, std::uint64_t fallback_priority) {
  const std::optional<PendingTimeRequest>& pending = state.pending_request;
  // A response that does not match leaves the pending request in place, so the right answer can
  // still arrive. A match also implies a tracker, since requests are recorded only with one and
  // configure resets both together.
  if (!pending || pending->sequence != response.sequence || pending->source != heard.sender ||
      pending->sent_ms != response.request_time_ms) {
    return false;
  }
  std::uint64_t priority = fallback_priority;
  if (const TimeSourceEntry* best = state.tracker->best_source(heard.now_ms)) {
    priority = best->priority;
  } else if (auto sample = state.samples.find(heard.sender); sample != state.samples.end()) {
    priority = sample->second.priority;
  }
  // Local clock ms for the round trip, the responder's network ms for the time it held the
  // request; each difference stops at 0.
  const std::uint64_t round_trip = saturating_sub(heard.now_ms, pending->started_ms);
  if (round_trip > state.tracker->config.request_interval_ms) {
    // Stale, as the upkeep would have found it: a round trip this long (a local clock that
    // leapt on meanwhile) says nothing about the delay. The next request leaves at once.
    state.pending_request.reset();
    state.next_request_ms = heard.now_ms;
    return false;
  }
  const std::uint64_t held = saturating_sub(response.transmit_time_ms, response.receive_time_ms);
  // With a request started at 10'000 and answered at 10'120, the round trip is 120. If the
  // responder received it at 50'000 and sent at 50'020, it held it for 20, the delay is (120 - 20)
  // / 2 = 50 and the target is 50'070.
  const std::uint64_t delay = saturating_sub(round_trip, held) / 2;
  const std::uint64_t target = saturating_add(response.transmit_time_ms, delay);
  store_sample(state, heard.sender, TimeSample{priority, heard.now_ms, target, true});
  store_heard_entry(state, heard, priority, target);
  state.clock.follow_source(heard.now_ns, target);
  // Cleared last because `pending` refers to this same object. `next_request_ms` is left alone, so
  // the next request keeps the cadence set when this one was planned.
  state.pending_request.reset();
  return true;
}

void set_local_network_clock(TimeSyncState& state, const CivilDateTime& dt, std::uint64_t now_ms,
                             std::uint64_t now_ns) {
  follow_clock_reading(state, now_ms);
  const std::uint64_t priority = state.config ? state.config->priority : 0;
  PeerTable<TimeEntry>& local = state.time_entries.local;
  if (dt.is_complete()) {
    apply_local_network_time(state, kLocalFullEntry, priority, dt, now_ms, now_ns);
    for (std::string_view name : {kLocalDateEntry, kLocalTimeOfDayEntry, kLocalSubsecondEntry}) {
      local.erase(std::string(name));
    }
    return;
  }
  // Happens even when no field is given. The clock itself is not reset, so once set it still
  // answers reads ahead of the partial entries stored below.
  local.erase(std::string(kLocalFullEntry));
  // Each group is replaced as a whole, not merged: giving only a month after a full date leaves an
  // entry with no year or day.
  if (dt.year || dt.month || dt.day) {
    CivilDateTime date;
    date.year = dt.year;
    date.month = dt.month;
    date.day = dt.day;
    apply_local_network_time(state, kLocalDateEntry, priority, date, now_ms, now_ns);
  }
  if (dt.hour || dt.minute || dt.second) {
    CivilDateTime time_of_day;
    time_of_day.hour = dt.hour;
    time_of_day.minute = dt.minute;
    time_of_day.second = dt.second;
    time_of_day.nanosecond = dt.nanosecond;
    apply_local_network_time(state, kLocalTimeOfDayEntry, priority, time_of_day, now_ms, now_ns);
  }
  // A nanosecond given along with an hour, minute or second is stored twice, in the time-of-day
  // entry and here. Being incomplete, none of these partial settings steers the clock.
  if (dt.nanosecond) {
    CivilDateTime subsecond;
    subsecond.nanosecond = dt.nanosecond;
    apply_local_network_time(state, kLocalSubsecondEntry, priority, subsecond, now_ms, now_ns);
  }
}

}  // namespace vrelmox
