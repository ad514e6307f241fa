// The network clock: a network time in nanoseconds anchored at an instant of the node's own
// clock, plus a correction not yet applied that is worked off gradually, at most max_slew_ppm
// parts per million of the elapsed local time. All arithmetic is 128-bit and saturating; a
// reading that would be negative or beyond u64 milliseconds is no reading.
#pragma once

#include <cstdint>
#include <optional>

#include "timesync/civil_time.hpp"

namespace vrelmox {

inline constexpr std::uint32_t kMaxSlewPpmLimit = 999999;
inline constexpr std::uint32_t kDefaultSlewPpm = 50000;
// How far a follower may be from its source and still slew toward it rather than step.
inline constexpr std::uint64_t kFollowerStepMs = 1000;
// 9999-12-31 23:59:59.999 UTC, Unix ms: the latest time a follower steps to.
inline constexpr std::uint64_t kLatestSteppedTimeMs = 253'402'300'799'999;

struct NetworkClock {
  Int128 base = 0;                 // network nanoseconds since 1970 at the base instant
  Int128 pending_offset = 0;       // correction (ns) not yet applied
  std::uint64_t base_instant = 0;  // local clock nanoseconds at which `base` holds
  std::uint32_t max_slew_ppm = kDefaultSlewPpm;  // at most kMaxSlewPpmLimit
  bool set = false;                              // an unset clock gives no time

  // Unset, at zero, with the given slew limit.
  void reset(std::uint32_t slew_ppm);

  // Network milliseconds at local instant `t` (ns); none while unset or out of range.
  std::optional<std::uint64_t> read(std::uint64_t t) const;

  // Steers the clock toward `target` at local instant `t`: the first setting is a step; later
  // ones keep the clock continuous at `t` and add the new difference to the correction not yet
  // applied. An instant before the anchor (a local clock that went back) moves the anchor back
  // to it: the clock runs on from its value at the anchor, never frozen until the local clock
  // passes the anchor again.
  void slew_to(std::uint64_t t, std::uint64_t target_ms);
  void slew_to_ns(std::uint64_t t, Int128 target_ns);
  // Steers toward a fresh reading of the network time: the correction still pending is dropped
  // first, since the reading measures the whole difference again (adding both would count the
  // outstanding part twice and carry the clock past the reading), then slew_to.
  void steer_to(std::uint64_t t, std::uint64_t target_ms);
  void steer_to_ns(std::uint64_t t, Int128 target_ns);

  // Steers toward a time heard from the followed source as steer_to does, except that a clock
  // more than kFollowerStepMs away from it (a host clock set forward or back, a source that
  // jumped) is set to it at once rather than slewed for minutes. A target past the year 9999
  // is no time a source keeps: it is only steered toward, never stepped to.
  void follow_source(std::uint64_t t, std::uint64_t target_ms);

  // Follows a host clock, never stepping back: the first reading (`target_ms` at local instant
  // `t`) sets the clock, a reading ahead of it sets it forward at once, and one behind it (the
  // host clock set back, or put right after it was set ahead) leaves it running slower, by at most
  // max_slew_ppm of the time passing, until it meets the host clock again.
  void track_host(std::uint64_t t, std::uint64_t target_ms);

  // Follows a local clock set back by `step` ns: the anchor moves back by the step, so that the
  // clock reads at each new local instant what it read at the same moment before the step. An
  // anchor closer to 0 than the step is moved to 0 with the clock's value at that moment.
  void follow_step_back(std::uint64_t step);

  friend bool operator==(const NetworkClock&, const NetworkClock&) = default;

 private:
  struct At {
    Int128 applied = 0;  // the part of the pending offset applied by `t`
    Int128 current = 0;  // the network time at `t`
  };
  At at(std::uint64_t t) const;
};

}  // namespace vrelmox
