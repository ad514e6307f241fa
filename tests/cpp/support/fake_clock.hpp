// A clock the test sets and advances by hand. The Router owns its clock, so the test keeps a
// FakeTime handle to the same shared time and moves it from outside (or from inside a callback).
// `step_per_read` advances the time after every reading, to model work that takes time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "node/clock.hpp"

namespace vrelmox::testing {

struct FakeTime {
  std::atomic<std::uint64_t> now_ms{0};
  std::atomic<std::uint64_t> step_per_read{0};
  std::atomic<std::uint64_t> reads{0};

  void set(std::uint64_t ms) { now_ms.store(ms); }
  void advance(std::uint64_t ms) { now_ms.fetch_add(ms); }
};

// How one node's clock departs from the shared time: it starts `offset_ms` ahead and runs
// `rate_ppm` parts per million fast (negative: slow), as the oscillators of separate boards do.
struct ClockSkew {
  std::uint64_t offset_ms = 0;
  std::int64_t rate_ppm = 0;
};

// A clock the test may set anew while it runs, as a host whose clock is stepped: the milliseconds
// every reading is moved by (negative: back), readings stopping at 0.
using ClockStep = std::shared_ptr<std::atomic<std::int64_t>>;

// Faults of one node's clock as a host's clock may show them: bad readings (a host clock
// callback that failed, or returned junk, once, for a whole call or for a while), and a clock
// that runs backwards (moved back by `per_read_ms` after every reading of its milliseconds).
struct ClockFaults {
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::atomic<std::uint64_t> glitch_ms{kNone};  // the next readings
  std::atomic<std::uint64_t> glitch_after{0};   // ... after this many good readings
  std::atomic<std::uint64_t> glitch_reads{1};   // ... this many of them
  std::atomic<std::uint64_t> glitch_until_ms{kNone};  // ... while the time is before this
  std::atomic<std::int64_t> per_read_ms{0};
};

// The time the test moves, as it passes: the witness of a FakeClock's readings (a node's clock
// check takes what the shared time moved on as time that passed, and holds a jump of a node's
// own clock, its steps and bad readings, as a step). Reading it moves nothing.
class FakeTimeWitness final : public Clock {
 public:
  explicit FakeTimeWitness(std::shared_ptr<FakeTime> time) : time_(std::move(time)) {}
  std::uint64_t now_ms() const override { return time_->now_ms.load(); }
  std::uint64_t now_ns() const override { return HostClock::ms_to_ns_saturating(now_ms()); }

 private:
  std::shared_ptr<FakeTime> time_;
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::shared_ptr<FakeTime> time, ClockSkew skew = {}, ClockStep step = nullptr,
                     std::shared_ptr<ClockFaults> faults = nullptr)
      : time_(std::move(time)), skew_(skew), step_(std::move(step)), faults_(std::move(faults)) {}

  std::uint64_t now_ms() const override {
    if (const std::uint64_t glitch = take_glitch(); glitch != ClockFaults::kNone) return glitch;
    return read_ms();
  }
  std::uint64_t now_ns() const override {
    if (const std::uint64_t glitch = take_glitch(); glitch != ClockFaults::kNone) {
      return HostClock::ms_to_ns_saturating(glitch);
    }
    return read_ns();
  }
  std::unique_ptr<Clock> witness() const override {
    return std::make_unique<FakeTimeWitness>(time_);
  }
  // A bad reading is bad in both units, as a host clock's is.
  ClockReading reading() const override {
    if (const std::uint64_t glitch = take_glitch(); glitch != ClockFaults::kNone) {
      return HostClock::from_ms(glitch);
    }
    const std::uint64_t ms = read_ms();
    return {ms, read_ns()};
  }

 private:
  std::uint64_t take_glitch() const {
    if (!faults_ || faults_->glitch_ms.load() == ClockFaults::kNone) return ClockFaults::kNone;
    if (faults_->glitch_after.load() > 0) {
      faults_->glitch_after.fetch_sub(1);
      return ClockFaults::kNone;
    }
    if (time_->now_ms.load() >= faults_->glitch_until_ms.load()) {
      faults_->glitch_ms.store(ClockFaults::kNone);
      return ClockFaults::kNone;
    }
    const std::uint64_t glitch = faults_->glitch_ms.load();
    if (faults_->glitch_reads.fetch_sub(1) <= 1) faults_->glitch_ms.store(ClockFaults::kNone);
    return glitch;
  }
  std::uint64_t read_ms() const {
    time_->reads.fetch_add(1);
    const std::uint64_t ms = time_->now_ms.fetch_add(time_->step_per_read.load());
    if (faults_ && step_) step_->fetch_add(faults_->per_read_ms.load());
    if (!skewed() && stepped_by() == 0) return ms;
    return stepped_ns(skewed() ? skewed_ns(ms) : HostClock::ms_to_ns_saturating(ms)) / 1'000'000;
  }
  std::uint64_t read_ns() const {
    const std::uint64_t ms = time_->now_ms.load();
    return stepped_ns(skewed() ? skewed_ns(ms) : HostClock::ms_to_ns_saturating(ms));
  }
  std::int64_t stepped_by() const { return step_ ? step_->load() : 0; }
  // Test times stay far below the 64-bit limits.
  std::uint64_t stepped_ns(std::uint64_t ns) const {
    const std::int64_t by = stepped_by() * 1'000'000;
    if (by < 0 && static_cast<std::uint64_t>(-by) > ns) return 0;
    return ns + static_cast<std::uint64_t>(by);
  }
  bool skewed() const { return skew_.offset_ms != 0 || skew_.rate_ppm != 0; }
  // Test times stay far below the 64-bit limits.
  std::uint64_t skewed_ns(std::uint64_t ms) const {
    const std::int64_t ns = static_cast<std::int64_t>(ms) * 1'000'000;
    return static_cast<std::uint64_t>(ns + static_cast<std::int64_t>(ms) * skew_.rate_ppm) +
           skew_.offset_ms * 1'000'000;
  }

  std::shared_ptr<FakeTime> time_;
  ClockSkew skew_;
  ClockStep step_;
  std::shared_ptr<ClockFaults> faults_;
};

// A fresh shared time and a clock reading it.
inline std::pair<std::shared_ptr<FakeTime>, std::unique_ptr<Clock>> make_fake_clock(
    std::uint64_t start_ms = 0) {
  auto time = std::make_shared<FakeTime>();
  time->set(start_ms);
  return {time, std::make_unique<FakeClock>(time)};
}

}  // namespace vrelmox::testing
