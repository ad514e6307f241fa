/*
 * Models network time as a straight line from an anchor (base at base_instant) plus the part of
 * pending_offset that the slew limit has released so far. The private at() evaluates that line,
 * and the setters use it to move the anchor without a jump. The public setters end in slew_to_ns,
 * which steps when the clock is unset and slews otherwise, so clearing set is how a caller asks
 * for a step.
 */
#include "timesync/network_clock.hpp"

#include <limits>

namespace vrelmox {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr Int128 kMaxI128 = std::numeric_limits<Int128>::max();
constexpr Int128 kMinI128 = std::numeric_limits<Int128>::min();
constexpr Int128 kNanosPerMs = 1'000'000;

Int128 saturating_add(Int128 a, Int128 b) {
  Int128 sum;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxI128 : kMinI128;
  return sum;
}

Int128 saturating_sub(Int128 a, Int128 b) {
  Int128 difference;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMaxI128 : kMinI128;
  return difference;
}

}  // namespace

void NetworkClock::reset(std::uint32_t slew_ppm) {
  *this = NetworkClock{};
  // Stored as given. Below 1000000 ppm a negative correction stays smaller than the elapsed time,
  // so the slewed clock does not run backwards.
  max_slew_ppm = slew_ppm;
}

NetworkClock::At NetworkClock::at(std::uint64_t t) const {
  // An instant before the anchor counts as no time elapsed, so at() then returns base itself.
  const std::uint64_t elapsed = t > base_instant ? t - base_instant : 0;
  // Below 2^84: exact in 128 bits.
  const Int128 allowed =
      static_cast<Int128>(UInt128{elapsed} * UInt128{max_slew_ppm} / UInt128{1'000'000});
  At result;
  // Clamps the correction to the allowance in either direction. With 50000 ppm and 1 s elapsed, 50
  // ms is allowed: a pending 80 ms applies 50, a pending -20 ms applies all of it.
  if (pending_offset >= 0) {
    result.applied = pending_offset < allowed ? pending_offset : allowed;
  } else {
    result.applied = pending_offset > -allowed ? pending_offset : -allowed;
  }
  result.current = saturating_add(saturating_add(base, Int128{elapsed}), result.applied);
  return result;
}

std::optional<std::uint64_t> NetworkClock::read(std::uint64_t t) const {
  if (!set) return std::nullopt;
  const Int128 current = at(t).current;
  // Tested before the division, which truncates toward zero and would turn -1 ns into a valid 0
  // ms.
  if (current < 0) return std::nullopt;
  const Int128 ms = current / kNanosPerMs;
  if (ms > Int128{std::numeric_limits<std::uint64_t>::max()}) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

void NetworkClock::slew_to(std::uint64_t t, std::uint64_t target_ms) {
  slew_to_ns(t, Int128{target_ms} * kNanosPerMs);
}

void NetworkClock::slew_to_ns(std::uint64_t t, Int128 target_ns) {
  if (!set) {
    base = target_ns;
    pending_offset = 0;
    base_instant = t;
    set = true;
    return;
  }
  const At now = at(t);
  base = now.current;
  base_instant = t;
  // The applied part is already inside the new base, so it leaves the pending offset. With 80 ms
  // pending, 50 applied and a target 10 ms ahead, 40 ms remain.
  pending_offset = saturating_add(saturating_sub(pending_offset, now.applied),
                                  saturating_sub(target_ns, now.current));
}

void NetworkClock::follow_step_back(std::uint64_t step) {
  if (!set) return;
  if (base_instant >= step) {
    // Moving the anchor by the same step as the local clock leaves the elapsed time, and so the
    // reading, unchanged.
    base_instant -= step;
    return;
  }
  // New local instant 0 is old instant `step`.
  const At then = at(step);
  base = then.current;
  pending_offset = saturating_sub(pending_offset, then.applied);
  base_instant = 0;
}

void NetworkClock::track_host(std::uint64_t t, std::uint64_t target_ms) {
  const Int128 target = Int128{target_ms} * kNanosPerMs;
  if (!set || target >= at(t).current) {
    set = false;  // the host clock at or ahead: taken as it is
    slew_to_ns(t, target);
    return;
  }
  steer_to_ns(t, target);
}

void NetworkClock::follow_source(std::uint64_t t, std::uint64_t target_ms) {
  const Int128 target = Int128{target_ms} * kNanosPerMs;
  if (set && target_ms <= kLatestSteppedTimeMs) {
    const Int128 away = saturating_sub(at(t).current, target);
    const Int128 bound = Int128{kFollowerStepMs} * kNanosPerMs;
    if (away > bound || away < -bound) set = false;  // the next setting is a step
  }
  steer_to_ns(t, target);
}

void NetworkClock::steer_to(std::uint64_t t, std::uint64_t target_ms) {
  steer_to_ns(t, Int128{target_ms} * kNanosPerMs);
}

void NetworkClock::steer_to_ns(std::uint64_t t, Int128 target_ns) {
  if (set) {
    const At now = at(t);
    base = now.current;
    base_instant = t;
    // With nothing pending and the anchor at t, slew_to_ns leaves exactly the target minus the
    // current time as the new correction.
    pending_offset = 0;
  }
  slew_to_ns(t, target_ns);
}

}  // namespace vrelmox
