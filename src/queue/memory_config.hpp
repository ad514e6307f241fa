// The four memory limits a Router or Relay is built with, and the byte limit of its recent-id
// ring derived from them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vrelmox {

// Text the front ends report when a MemoryConfig breaks the validity rule (Python follows it
// with ": " and the broken part of the rule).
inline constexpr const char* kBadMemoryLimits = "bad memory limits";

struct MemoryConfig {
  // Byte limit of each packet queue and of the node-wide shared queue budget.
  std::uint64_t max_queue_budget = 102400;
  // Number of packet identities the duplicate filter remembers.
  std::uint64_t max_recent_rx_ids = 128;
  // Bytes of item slots allocated for each packet queue at construction.
  std::uint64_t starting_queue_size = 128;
  // Growth multiplier of the queues; exactly 1.0 means the queues never grow.
  double queue_grow_step = 3.2;

  // The rule every front end applies before it builds a node: max_recent_rx_ids at least 1,
  // starting_queue_size from 1 to max_queue_budget, queue_grow_step finite and at least 1.0,
  // and max_recent_rx_ids x 8 below max_queue_budget. A node built only from valid limits can
  // never reach the queue constructors' fatal checks. The recent-id ring is charged its ids x 8
  // bytes to the shared budget before any packet: limits where that takes the whole budget would
  // refuse every receive, so they are refused here.
  bool valid() const { return !broken_rule(); }

  // Which part of the rule the limits break, in words naming the setting and its value (the
  // first broken part, in the order above); none for valid limits.
  std::optional<std::string> broken_rule() const {
    if (max_recent_rx_ids == 0) return "max_recent_rx_ids must be at least 1";
    if (starting_queue_size == 0) return "starting_queue_size must be at least 1";
    if (starting_queue_size > max_queue_budget) {
      return "starting_queue_size (" + std::to_string(starting_queue_size) +
             ") must not exceed max_queue_budget (" + std::to_string(max_queue_budget) + ")";
    }
    if (!std::isfinite(queue_grow_step) || queue_grow_step < 1.0) {
      char step[32];
      std::snprintf(step, sizeof step, "%g", queue_grow_step);
      return std::string("queue_grow_step (") + step +
             ") must be a finite number of at least 1.0";
    }
    std::uint64_t ring_bytes = 0;
    if (__builtin_mul_overflow(max_recent_rx_ids, std::uint64_t{8}, &ring_bytes) ||
        ring_bytes >= max_queue_budget) {
      return "max_recent_rx_ids (" + std::to_string(max_recent_rx_ids) +
             ") x 8 bytes must be below max_queue_budget (" + std::to_string(max_queue_budget) +
             ")";
    }
    return std::nullopt;
  }

  // Byte limit (and starting bytes) of the recent-id ring: max(min(ids x 8, budget), 1), and the
  // whole budget when ids x 8 does not fit in 64 bits.
  std::uint64_t recent_rx_ids_bytes() const {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(max_recent_rx_ids, std::uint64_t{8}, &bytes)) {
      return max_queue_budget;
    }
    if (bytes > max_queue_budget) bytes = max_queue_budget;
    return bytes == 0 ? 1 : bytes;
  }

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

}  // namespace vrelmox
