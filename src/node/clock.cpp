#include "node/clock.hpp"

#include <ctime>
#include <limits>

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

}  // namespace vrelmox
