// The network time service's configuration and the state it keeps behind a Router's time sync
// lock. Construction sets the state up exactly as a fresh configuration would; the periodic
// tick and the time sync packets work on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vrelmox {

enum class TimeSyncRole : std::uint8_t { Consumer = 0, Source = 1, Standby = 2 };

struct TimeSyncConfig {
  std::uint64_t priority = 100;
  std::uint64_t source_timeout_ms = 5000;
  std::uint64_t announce_interval_ms = 1000;
  std::uint64_t request_interval_ms = 1000;
  std::uint32_t max_slew_ppm = 50000;
  std::uint8_t role = 0;
  bool consumer_promotion_enabled = true;
};

inline constexpr std::uint32_t kMaxSlewPpmLimit = 999999;
inline constexpr std::uint32_t kDefaultSlewPpm = 50000;

// A network time reading: Unix milliseconds and, when known, the civil fields.
struct NetworkTime {
  std::uint64_t unix_time_ms = 0;
  std::optional<std::int32_t> year;
  std::optional<std::uint8_t> month;
  std::optional<std::uint8_t> day;
  std::optional<std::uint8_t> hour;
  std::optional<std::uint8_t> minute;
  std::optional<std::uint8_t> second;
  std::optional<std::uint32_t> nanosecond;
};

// The slew-limited network clock; unset until the first slew or local full date-time.
struct NetworkClock {
  std::uint64_t base_ms = 0;
  std::int64_t pending_offset_ms = 0;
  std::uint64_t base_instant_ns = 0;
  bool set = false;
  std::uint32_t max_slew_ppm = kDefaultSlewPpm;
};

struct TimeSourceEntry {
  std::uint64_t priority = 0;
  std::uint64_t last_seen_ms = 0;
};

// Known time sources and the selection among them.
struct TimeSourceTracker {
  std::string own_source_name;
  std::optional<std::string> selected_source;
  TimeSyncConfig config;
  std::map<std::string, TimeSourceEntry> sources;
};

struct PendingTimeRequest {
  std::string source;
  std::uint64_t sequence = 0;
  std::uint64_t sent_ms = 0;
};

struct TimeEntry {
  std::uint64_t priority = 0;
  std::uint64_t set_ms = 0;
  std::uint64_t set_ns = 0;
  std::uint64_t hold_ms = 0;
  bool expiring = false;
  NetworkTime time;
};

struct TimeSample {
  std::uint64_t priority = 0;
  std::uint64_t received_ms = 0;
  std::uint64_t time_ms = 0;
};

struct TimeSyncState {
  std::optional<TimeSyncConfig> config;
  std::optional<TimeSourceTracker> tracker;
  NetworkClock clock;
  std::optional<PendingTimeRequest> pending_request;
  std::map<std::string, TimeEntry> time_entries;
  std::map<std::string, TimeSample> samples;
  std::uint64_t request_counter = 1;
  std::uint64_t next_announce_ms = 0;
  std::uint64_t next_request_ms = 0;

  // The state of a node built with `config` (absent: no time sync role); `own_source_name` is
  // the device identifier, read by the caller.
  static TimeSyncState initial(const std::optional<TimeSyncConfig>& config,
                               const std::string& own_source_name);
};

}  // namespace vrelmox
