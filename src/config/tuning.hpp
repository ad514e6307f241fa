// Process-wide runtime tuning settings and the device identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace vrelmox {

// The eleven tuning settings, in the order of the C record and the Python dictionary. The
// process-wide values are individual relaxed atomics: a reader racing a set() may see a mix of
// old and new values, never a torn one. Each reader reads the current value at each use.
struct RuntimeTuningConfig {
  std::uint64_t payload_compress_threshold = 128;  // may be 0
  std::uint64_t static_string_length = 1024;
  std::uint64_t static_hex_length = 1024;
  std::uint64_t string_precision = 8;  // may be 0
  std::uint64_t max_handler_retries = 3;
  std::uint32_t reliable_retransmit_ms = 200;
  std::uint32_t reliable_max_retries = 8;
  std::uint64_t reliable_max_pending = 32;
  std::uint64_t reliable_max_return_routes = 128;
  std::uint64_t reliable_max_end_to_end_pending = 32;
  std::uint64_t reliable_max_end_to_end_ack_cache = 128;

  // The current eleven values.
  static RuntimeTuningConfig get();
  // Replaces all eleven values; BadArg (nothing changed) when any field other than
  // payload_compress_threshold and string_precision is 0.
  static Status set(const RuntimeTuningConfig& config);

  friend bool operator==(const RuntimeTuningConfig&, const RuntimeTuningConfig&) = default;
};

// Single-value reads of the current settings, for hot paths.
namespace runtime_tuning {
std::uint64_t payload_compress_threshold();
std::uint64_t static_string_length();
std::uint64_t static_hex_length();
std::uint64_t string_precision();
std::uint64_t max_handler_retries();
std::uint32_t reliable_retransmit_ms();
std::uint32_t reliable_max_retries();
std::uint64_t reliable_max_pending();
std::uint64_t reliable_max_return_routes();
std::uint64_t reliable_max_end_to_end_pending();
std::uint64_t reliable_max_end_to_end_ack_cache();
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
