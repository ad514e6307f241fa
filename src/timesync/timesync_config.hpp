// The time sync configuration of a Router. An absent configuration means the node runs no time
// sync role.
#pragma once

#include <cstdint>

namespace vrelmox {

// How a node chooses between following a remote time source and being one itself. Any other
// value behaves as Standby.
enum class TimeSyncRole : std::uint8_t {
  Consumer = 0,  // follows the best remote source; alone, its own source only with promotion
  Source = 1,    // its own source whenever its (priority, name) beats the best remote source
  Standby = 2,   // follows the best remote source; alone, its own source when it has a time
};

struct TimeSyncConfig {
  std::uint64_t priority = 100;  // as a time source; the lower value wins
  // A remote source, a sample or a time entry not refreshed for longer than this is dropped.
  std::uint64_t source_timeout_ms = 5000;
  std::uint64_t announce_interval_ms = 1000;  // minimum spacing of this node's announcements
  std::uint64_t request_interval_ms = 1000;   // minimum spacing of requests; a request's life
  std::uint32_t max_slew_ppm = 50000;         // kept as given; the clock uses at most 999999
  std::uint8_t role = 0;                      // a TimeSyncRole code
  bool consumer_promotion_enabled = true;

  friend bool operator==(const TimeSyncConfig&, const TimeSyncConfig&) = default;
};

}  // namespace vrelmox
