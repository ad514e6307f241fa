// A clock the test sets and advances by hand. The Router owns its clock, so the test keeps a
// FakeTime handle to the same shared time and moves it from outside (or from inside a callback).
// `step_per_read` advances the time after every reading, to model work that takes time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "router/clock.hpp"

namespace vrelmox::testing {

struct FakeTime {
  std::atomic<std::uint64_t> now_ms{0};
  std::atomic<std::uint64_t> step_per_read{0};
  std::atomic<std::uint64_t> reads{0};

  void set(std::uint64_t ms) { now_ms.store(ms); }
  void advance(std::uint64_t ms) { now_ms.fetch_add(ms); }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::shared_ptr<FakeTime> time) : time_(std::move(time)) {}

  std::uint64_t now_ms() const override {
    time_->reads.fetch_add(1);
    return time_->now_ms.fetch_add(time_->step_per_read.load());
  }
  std::uint64_t now_ns() const override {
    return HostClock::ms_to_ns_saturating(time_->now_ms.load());
  }

 private:
  std::shared_ptr<FakeTime> time_;
};

// A fresh shared time and a clock reading it.
inline std::pair<std::shared_ptr<FakeTime>, std::unique_ptr<Clock>> make_fake_clock(
    std::uint64_t start_ms = 0) {
  auto time = std::make_shared<FakeTime>();
  time->set(start_ms);
  return {time, std::make_unique<FakeClock>(time)};
}

}  // namespace vrelmox::testing
