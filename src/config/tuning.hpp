// Process-wide runtime tuning settings and the device identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace vrelmox {

// The one table of the eleven tuning settings, in the order of the C record and the Python
// dictionary: X(name, type, default, zero_allowed). The struct, the process-wide values, the
// single-value reads, the C record copies and the Python dictionary and keywords are all
// generated from it, so a setting is added or renamed in one place.
#define VRELMOX_RUNTIME_TUNING_FIELDS(X)                       \
  X(payload_compress_threshold, std::uint64_t, 128, true)      \
  X(static_string_length, std::uint64_t, 1024, false)          \
  X(static_hex_length, std::uint64_t, 1024, false)             \
  X(string_precision, std::uint64_t, 8, true)                  \
  X(max_handler_retries, std::uint64_t, 3, false)              \
  X(reliable_retransmit_ms, std::uint32_t, 200, false)         \
  X(reliable_max_retries, std::uint32_t, 8, false)             \
  X(reliable_max_pending, std::uint64_t, 32, false)            \
  X(reliable_max_return_routes, std::uint64_t, 128, false)     \
  X(reliable_max_end_to_end_pending, std::uint64_t, 32, false) \
  X(reliable_max_end_to_end_ack_cache, std::uint64_t, 128, false)

// The eleven tuning settings. The process-wide values are individual relaxed atomics: a reader
// racing a set() may see a mix of old and new values, never a torn one. Each reader reads the
// current value at each use.
struct RuntimeTuningConfig {
#define VRELMOX_TUNING_MEMBER(name, type, fallback, zero_allowed) type name = fallback;
  VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_MEMBER)
#undef VRELMOX_TUNING_MEMBER

  // The current eleven values.
  static RuntimeTuningConfig get();
  // Replaces all eleven values; BadArg (nothing changed) when any field other than
  // payload_compress_threshold and string_precision is 0.
  static Status set(const RuntimeTuningConfig& config);

  friend bool operator==(const RuntimeTuningConfig&, const RuntimeTuningConfig&) = default;
};

// Single-value reads of the current settings, for hot paths.
namespace runtime_tuning {
#define VRELMOX_TUNING_READER(name, type, fallback, zero_allowed) type name();
VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_READER)
#undef VRELMOX_TUNING_READER
// How many times the settings were set (RuntimeTuningConfig::set): a figure worked out from them
// holds while the count stays the one read before it was worked out. Raised after the values are
// stored, so values read after the count are never older than it.
std::uint64_t changes();
}  // namespace runtime_tuning

// The text that names this device when a node has no hostname; "TEST_PLATFORM" until set.
class DeviceIdentifier {
 public:
  // A copy of the current identifier ("TEST_PLATFORM" when the lock is poisoned).
  static std::string get();
  // BadArg for an empty value; Io("device id lock") when the lock is poisoned.
  static Status set(std::string_view value);
};

}  // namespace vrelmox
