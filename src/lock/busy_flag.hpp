// A busy flag that is claimed without waiting: one compare-and-exchange from 0 to 1. The guard
// releases a flag it claimed on every exit path; a failed claim leaves the flag to its holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vrelmox {

using BusyFlag = std::atomic<std::uint8_t>;

class BusyFlagGuard {
 public:
  explicit BusyFlagGuard(BusyFlag& flag) : flag_(&flag) {
    std::uint8_t expected = 0;
    if (!flag.compare_exchange_strong(expected, 1, std::memory_order_acquire)) flag_ = nullptr;
  }
  BusyFlagGuard(BusyFlagGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  BusyFlagGuard(const BusyFlagGuard&) = delete;
  BusyFlagGuard& operator=(const BusyFlagGuard&) = delete;
  BusyFlagGuard& operator=(BusyFlagGuard&&) = delete;
  ~BusyFlagGuard() { release(); }

  // True when this guard holds the flag.
  bool claimed() const { return flag_ != nullptr; }
  explicit operator bool() const { return claimed(); }

  void release() {
    if (flag_) flag_->store(0, std::memory_order_release);
    flag_ = nullptr;
  }

 private:
  BusyFlag* flag_;
};

inline bool is_busy(const BusyFlag& flag) {
  return flag.load(std::memory_order_acquire) != 0;
}

}  // namespace vrelmox
