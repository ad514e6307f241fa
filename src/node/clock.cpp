#include "node/clock.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>
#include <utility>

#include "config/saturating.hpp"

namespace vrelmox {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// a * b + c with saturation at the largest u64.
std::uint64_t mul_add_saturating(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return kMax;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(product, c, &sum)) return kMax;
  return sum;
}

// now - start as (seconds, nanoseconds); false when now lies before start.
bool difference(MonotonicInstant start, MonotonicInstant now, std::uint64_t& seconds,
                std::uint32_t& nanos) {
  if (now.seconds < start.seconds || (now.seconds == start.seconds && now.nanos < start.nanos)) {
    return false;
  }
  seconds = now.seconds - start.seconds;
  if (now.nanos >= start.nanos) {
    nanos = now.nanos - start.nanos;
  } else {
    seconds -= 1;
    nanos = 1'000'000'000u + now.nanos - start.nanos;
  }
  return true;
}

}  // namespace

namespace {

MonotonicInstant read_system_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return MonotonicInstant{static_cast<std::uint64_t>(ts.tv_sec),
                          static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace

std::unique_ptr<Clock> Clock::witness() const {
  return std::make_unique<ElapsedClock>();
}

MonotonicClock::MonotonicClock() : start_(read_instant()) {}

MonotonicInstant MonotonicClock::read_instant() {
  return read_system_clock(CLOCK_MONOTONIC);
}

MonotonicInstant ElapsedClock::read_instant() {
#ifdef CLOCK_BOOTTIME
  return read_system_clock(CLOCK_BOOTTIME);
#else
  return read_system_clock(CLOCK_MONOTONIC);
#endif
}

std::uint64_t MonotonicClock::elapsed_ms(MonotonicInstant start, MonotonicInstant now) {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  if (!difference(start, now, seconds, nanos)) return 0;
  return mul_add_saturating(seconds, 1000, nanos / 1'000'000u);
}

std::uint64_t MonotonicClock::elapsed_ns(MonotonicInstant start, MonotonicInstant now) {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  if (!difference(start, now, seconds, nanos)) return 0;
  return mul_add_saturating(seconds, 1'000'000'000u, nanos);
}

ClockReading MonotonicClock::elapsed_reading(MonotonicInstant start, MonotonicInstant now) {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  if (!difference(start, now, seconds, nanos)) return {};
  const std::uint64_t ms = mul_add_saturating(seconds, 1000, nanos / 1'000'000u);
  return {ms, mul_add_saturating(seconds, 1'000'000'000u, nanos), ms};
}

std::uint64_t HostClock::ms_to_ns_saturating(std::uint64_t ms) {
  return mul_add_saturating(ms, 1'000'000u, 0);
}

namespace {

// `later` lies at or at most `bound` past `earlier`.
bool runs_on(ClockReading earlier, ClockReading later, std::uint64_t bound) {
  return later.ms >= earlier.ms && later.ms - earlier.ms <= bound;
}

// `from` moved on by `ms` milliseconds and `ns` nanoseconds, saturating.
ClockReading moved_on(ClockReading from, std::uint64_t ms, std::uint64_t ns) {
  return {saturating_add(from.ms, ms), saturating_add(from.ns, ns), 0};
}

// The nanoseconds from `earlier` to `later` (a reading at or past it): their difference, or the
// milliseconds' when the nanoseconds saturated.
std::uint64_t ns_between(ClockReading earlier, ClockReading later) {
  if (later.ns == ~std::uint64_t{0} || later.ns < earlier.ns) {
    return HostClock::ms_to_ns_saturating(later.ms - earlier.ms);
  }
  return later.ns - earlier.ns;
}

// The node's time at `raw`, a reading at or past the host reading the node followed last.
ClockReading node_time(const ClockCheck& check, ClockReading raw) {
  return moved_on(check.followed_at, raw.ms - check.followed.ms, ns_between(check.followed, raw));
}

// Gives `reading` (the node's time) to the node, unless it lies before the time given last,
// which is given again: the node's time never goes back. The host's reading goes with it.
ClockReading give(ClockCheck& check, ClockReading reading) {
  if (reading.ms >= check.given.ms) {
    check.given = reading;
    check.given.host_ms =
        saturating_add(check.followed.ms, saturating_sub(reading.ms, check.followed_at.ms));
  }
  return check.given;
}

// True for a small step back: the held `step`'s first reading lies at most kClockStepMs below the
// accepted one. The node's time stands still while it is held.
bool small_back(const ClockCheck& check, const ClockCheck::Step& step) {
  return runs_on(step.first, check.last, kClockStepMs);
}

// The time the node's time has stood still for the small step back held now: as far as the step's
// readings ran on from its first (the furthest of them, were there two).
std::uint64_t standing_ms(const ClockCheck& check) {
  std::uint64_t ms = 0;
  for (const std::optional<ClockCheck::Step>& step : check.steps) {
    if (step && small_back(check, *step)) ms = std::max(ms, step->latest.ms - step->first.ms);
  }
  return ms;
}

// Takes `raw`, read with the witness at `witness_ms`, as the accepted reading. The held steps are
// forgotten; the time the node's time stood still for one of them stays counted.
void take(ClockCheck& check, ClockReading raw, std::uint64_t witness_ms) {
  ++check.taken;
  check.stood_ms = saturating_add(check.stood_ms, standing_ms(check));
  check.last = raw;
  check.witnessed_ms = witness_ms;
  check.passed_at_last = check.passed_ms;
  for (std::optional<ClockCheck::Step>& step : check.steps) step.reset();
}

// Follows `raw` from now on: accepted, the node's time at it being `at` (or the time given last,
// when that is later), and the host's reading being `raw`.
ClockReading follow(ClockCheck& check, ClockReading raw, std::uint64_t witness_ms, ClockReading at) {
  take(check, raw, witness_ms);
  if (at.ms < check.given.ms) at = check.given;
  check.followed = raw;
  check.followed_at = at;
  check.given = at;
  check.given.host_ms = raw.ms;
  return check.given;
}

// How far past the last accepted reading one may lie and be taken at once: kClockStepMs beyond
// the time the witness saw pass since, and an eighth of that.
std::uint64_t accepted_lead(const ClockCheck& check, std::uint64_t witness_ms) {
  const std::uint64_t passed = saturating_sub(witness_ms, check.witnessed_ms);
  return saturating_add(kClockStepMs, saturating_add(passed, passed / 8));
}

// The node's time while `step` is held: its time at the last accepted reading moved on by as
// much as the step's readings ran on, and no further than a reading would be taken at once
// (accepted_lead): readings that run on faster than time passes drag nothing along. Once the
// step is followed (`followed`), the time the witness saw pass from the last accepted reading to
// the step's first counts too: a host that paused and then read its clock set is not left behind
// by its pause.
ClockReading run_on_from_last(const ClockCheck& check, const ClockCheck::Step& step,
                              ClockReading raw, std::uint64_t witness_ms, bool followed) {
  std::uint64_t ms = raw.ms - step.first.ms;
  if (followed) ms = saturating_add(ms, saturating_sub(step.witnessed_ms, check.witnessed_ms));
  ms = std::min(ms, accepted_lead(check, witness_ms));
  return moved_on(node_time(check, check.last), ms, HostClock::ms_to_ns_saturating(ms));
}

// Whether the held step's readings, up to `raw` read in `call` with the witness at `witness_ms`,
// confirm it: they ran on kClockStepConfirmMs from its first reading, and `raw` was read in a
// later host call or as much time passed meanwhile. Readings of one call never confirm one
// another however they run on.
bool confirms(const ClockCheck::Step& step, ClockReading raw, std::uint64_t witness_ms,
              HostCall call) {
  return raw.ms - step.first.ms >= kClockStepConfirmMs &&
         (is_other_host_call(step.call, call) ||
          saturating_sub(witness_ms, step.witnessed_ms) >= kClockStepConfirmMs);
}

// `raw` read on the track of the held `step`, if it runs on from the step's latest reading. A
// small step back (its first reading at most kClockStepMs below the accepted one) ends once its
// readings pass the accepted one again: a reading that passes it by more than kClockStepMs is a
// step of its own.
std::optional<ClockReading> join_step(ClockCheck& check, ClockCheck::Step& step, ClockReading raw,
                                      std::uint64_t witness_ms, HostCall call) {
  if (!runs_on(step.latest, raw, kPlausibleLeapMs)) return std::nullopt;
  const bool back = small_back(check, step);
  if (back && raw.ms >= check.last.ms) return std::nullopt;
  step.counted_to = raw.ms;
  step.passed_at = check.passed_ms;
  step.latest = raw;
  step.used = ++check.readings;
  if (back) return check.given;
  if (confirms(step, raw, witness_ms, call)) {
    return follow(check, raw, witness_ms, run_on_from_last(check, step, raw, witness_ms, true));
  }
  return give(check, run_on_from_last(check, step, raw, witness_ms, false));
}

// Holds `raw` as a new step: in a free place, else in place of the step no reading joined for
// longest.
void hold_step(ClockCheck& check, ClockReading raw, std::uint64_t witness_ms, HostCall call) {
  std::optional<ClockCheck::Step>* place = &check.steps[0];
  for (std::optional<ClockCheck::Step>& step : check.steps) {
    if (!step) {
      place = &step;
      break;
    }
    if (*place && step->used < (*place)->used) place = &step;
  }
  // The time the node's time stood still for a small step back given up stays counted.
  if (*place && small_back(check, **place)) {
    check.stood_ms = saturating_add(check.stood_ms, (*place)->latest.ms - (*place)->first.ms);
  }
  *place = ClockCheck::Step{raw,  raw,           witness_ms, call, ++check.readings,
                            raw.ms, check.passed_ms};
}

// True when a held step's readings ran on from its first one: a track that shows time passing.
bool held_step_runs_on(const ClockCheck& check) {
  return std::any_of(std::begin(check.steps), std::end(check.steps),
                     [](const std::optional<ClockCheck::Step>& step) {
                       return step && step->latest.ms > step->first.ms;
                     });
}

// check_clock_reading but for the time stood still.
ClockReading check_reading(ClockCheck& check, ClockReading raw, std::uint64_t witness_ms,
                           HostCall call) {
  if (!check.has_reading) {
    check.has_reading = true;
    check.given = raw;
    check.passed_ms = raw.ms;
    return follow(check, raw, witness_ms, raw);
  }
  if (runs_on(check.last, raw, accepted_lead(check, witness_ms))) {
    // A reading that has not moved from the accepted one tells nothing of that track being
    // alive: a clock that failed reads its constant (0) again and again. It leaves a held step
    // whose readings run on in place, or the step (the real clock, come after a first reading of
    // 0) would start its confirmation over at each of them and never be followed.
    if (raw.ms == check.last.ms && held_step_runs_on(check)) return check.given;
    // A small step back whose readings ran on reached the accepted reading again: the node's time
    // stood still from the step's first reading up to it, and runs on from here.
    for (std::optional<ClockCheck::Step>& step : check.steps) {
      if (step && small_back(check, *step) && step->latest.ms > step->first.ms) {
        step->latest = check.last;
      }
    }
    take(check, raw, witness_ms);
    return give(check, node_time(check, raw));
  }
  for (std::optional<ClockCheck::Step>& step : check.steps) {
    if (!step) continue;
    if (std::optional<ClockReading> given = join_step(check, *step, raw, witness_ms, call)) {
      return *given;
    }
  }
  hold_step(check, raw, witness_ms, call);
  return check.given;
}

// Counts in check.passed_ms the time that passed up to `raw`, read with the witness at
// `witness_ms`, before the check sorts it. The tracks the reading may lie on are the accepted one,
// when it would be taken at once, and each held step's whose latest counted reading it runs on
// from. On each, it shows as passed what it ran on from that reading, less what readings on other
// tracks counted since: a second set-back's readings run again over the time the first one's
// counted, bad readings fall between a track's. On a held step's track it shows no more than the
// node's time may run on while the step is held (run_on_from_last). Of the held steps' tracks,
// the one that shows the time nearest to what the witness saw pass counts (a second set-back's
// readings, which pass the latest of the first one's, still count on their own track); taken at
// once, the reading counts what it ran on from the accepted one, as the node's time does (a leap
// beyond the witness counts as such, count_leap), but where a held step's track shows more, the
// nearer of the two does (a set-back's readings reaching the accepted one again). A reading on none
// of them starts a track: it shows no time passing from the reading before, so the time the
// witness saw pass counts instead (a host that stalled and then read its clock set), now, ahead of
// the packets sent while the step is held, rather than when the step is followed. Each track the
// reading lay on is counted up to it.
void count_passed(ClockCheck& check, ClockReading raw, std::uint64_t witness_ms) {
  const std::uint64_t witnessed = saturating_sub(witness_ms, check.witness_seen_ms);
  const std::uint64_t lead = accepted_lead(check, witness_ms);
  const bool accepted = runs_on(check.last, raw, lead);
  auto shown = [&](std::uint64_t from_ms, std::uint64_t passed_at) {
    return saturating_sub(raw.ms - from_ms, saturating_sub(check.passed_ms, passed_at));
  };
  auto on_step = [&](const std::optional<ClockCheck::Step>& step) {
    return step && raw.ms >= step->counted_to && raw.ms - step->counted_to <= kPlausibleLeapMs;
  };
  std::optional<std::uint64_t> passed;
  auto offer = [&](std::uint64_t ms) {
    const auto off = [&](std::uint64_t v) { return v > witnessed ? v - witnessed : witnessed - v; };
    if (!passed || off(ms) < off(*passed) || (off(ms) == off(*passed) && ms > *passed)) {
      passed = ms;
    }
  };
  const std::uint64_t held_room =
      saturating_sub(saturating_add(check.passed_at_last, lead), check.passed_ms);
  for (const std::optional<ClockCheck::Step>& step : check.steps) {
    if (on_step(step)) offer(std::min(shown(step->counted_to, step->passed_at), held_room));
  }
  if (accepted) {
    const std::uint64_t shown_accepted = shown(check.last.ms, check.passed_at_last);
    if (passed && shown_accepted < *passed) {
      offer(shown_accepted);
    } else {
      passed = shown_accepted;
    }
  }
  check.passed_ms = saturating_add(check.passed_ms, passed.value_or(witnessed));
  if (accepted) check.passed_at_last = check.passed_ms;
  for (std::optional<ClockCheck::Step>& step : check.steps) {
    if (!on_step(step)) continue;
    step->counted_to = raw.ms;
    step->passed_at = check.passed_ms;
  }
}

// Counts in check.leapt_ms how far the node's time with the time it lags by (`passed_ms`:
// ClockReading::ms plus lag_ms), with the witness at `witness_ms`, ran on since the last accepted
// reading beyond the time the witness saw pass since (none for the first reading, the baseline),
// and makes this reading the base from now on when it was accepted (`accepted`). A node's time
// that ran ahead and then waited for the witness to catch up keeps its leap counted. So does a
// clock set back a little and then put right: the node's time, which stood still meanwhile,
// catches up with the accepted track at once, while the time it stood still for is counted up to
// the accepted reading as though the readings had run on to it; the witness saw that time pass
// once only.
void count_leap(ClockCheck& check, std::uint64_t passed_ms, std::uint64_t witness_ms, bool first,
                bool accepted) {
  if (!first) {
    const ClockCheck::LeapBase& base = check.leap_base;
    const std::uint64_t ahead = saturating_sub(saturating_sub(passed_ms, base.passed_ms),
                                               saturating_sub(witness_ms, base.witnessed_ms));
    check.leapt_ms = std::max(check.leapt_ms, saturating_add(base.leapt_ms, ahead));
  }
  if (accepted) check.leap_base = {passed_ms, witness_ms, check.leapt_ms};
}

}  // namespace

ClockReading check_clock_reading(ClockCheck& check, ClockReading raw, std::uint64_t witness_ms,
                                 HostCall call) {
  const bool first = !check.has_reading;
  const std::uint64_t taken = check.taken;
  if (first) {
    check.witness_seen_ms = witness_ms;
  } else {
    count_passed(check, raw, witness_ms);
  }
  ClockReading given = check_reading(check, raw, witness_ms, call);
  check.witness_seen_ms = std::max(check.witness_seen_ms, witness_ms);
  given.stood_ms = saturating_add(check.stood_ms, standing_ms(check));
  // The time stood still counts whole, as it always did; the time passed, where it is more.
  check.counted_ms = std::max(
      {check.counted_ms, check.passed_ms, saturating_add(given.ms, given.stood_ms)});
  given.lag_ms = check.counted_ms - given.ms;
  count_leap(check, check.counted_ms, witness_ms, first, check.taken != taken);
  given.leapt_ms = check.leapt_ms;
  return given;
}

ClockReading CheckedClock::reading() const {
  const ClockReading raw = host_->reading();
  const std::uint64_t witness_ms = witness_->now_ms();
  const std::lock_guard<std::mutex> lock(mutex_);
  return check_clock_reading(check_, raw, witness_ms, current_host_call());
}

std::unique_ptr<Clock> checked_clock(std::unique_ptr<Clock> clock) {
  if (!clock || clock->checked()) return clock;
  return std::make_unique<CheckedClock>(std::move(clock));
}

}  // namespace vrelmox
