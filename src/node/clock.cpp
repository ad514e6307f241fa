#include "node/clock.hpp"

#include <ctime>
#include <limits>
#include <utility>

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

MonotonicClock::MonotonicClock() : start_(read_instant()) {}

MonotonicInstant MonotonicClock::read_instant() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonotonicInstant{static_cast<std::uint64_t>(ts.tv_sec),
                          static_cast<std::uint32_t>(ts.tv_nsec)};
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

std::uint64_t HostClock::ms_to_ns_saturating(std::uint64_t ms) {
  return mul_add_saturating(ms, 1'000'000u, 0);
}

namespace {

bool is_leap(const ClockCheck& check, std::uint64_t ms) {
  return ms - check.last.ms > kPlausibleLeapMs;
}

// A reading after any held one is settled: taken, or held when it is a step back or a leap.
ClockReading take_or_hold(ClockCheck& check, ClockReading raw) {
  if (raw.ms < check.last.ms || is_leap(check, raw.ms)) {
    check.held = raw;
    return check.last;
  }
  check.last = raw;
  return raw;
}

}  // namespace

ClockReading check_clock_reading(ClockCheck& check, ClockReading raw) {
  if (!check.has_reading) {
    check.has_reading = true;
    check.last = raw;
    return raw;
  }
  if (const std::optional<ClockReading> held = std::exchange(check.held, std::nullopt)) {
    // Still back after a step back, or still at or past a leap: the clock was set.
    if (held->ms < check.last.ms ? raw.ms < check.last.ms : raw.ms >= held->ms) {
      check.last = *held;
    }
  }
  return take_or_hold(check, raw);
}

ClockReading CheckedClock::reading() const {
  const ClockReading raw = host_->reading();
  const std::lock_guard<std::mutex> lock(mutex_);
  return check_clock_reading(check_, raw);
}

std::unique_ptr<Clock> checked_clock(std::unique_ptr<Clock> clock) {
  if (!clock || clock->checked()) return clock;
  return std::make_unique<CheckedClock>(std::move(clock));
}

}  // namespace vrelmox
