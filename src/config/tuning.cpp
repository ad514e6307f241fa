#include "config/tuning.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace vrelmox {

namespace {

constexpr RuntimeTuningConfig kDefaults{};
constexpr auto kRelaxed = std::memory_order_relaxed;

// Constant-initialised, so they hold their defaults before any code runs.
std::atomic<std::uint64_t> g_payload_compress_threshold{kDefaults.payload_compress_threshold};
std::atomic<std::uint64_t> g_static_string_length{kDefaults.static_string_length};
std::atomic<std::uint64_t> g_static_hex_length{kDefaults.static_hex_length};
std::atomic<std::uint64_t> g_string_precision{kDefaults.string_precision};
std::atomic<std::uint64_t> g_max_handler_retries{kDefaults.max_handler_retries};
std::atomic<std::uint32_t> g_reliable_retransmit_ms{kDefaults.reliable_retransmit_ms};
std::atomic<std::uint32_t> g_reliable_max_retries{kDefaults.reliable_max_retries};
std::atomic<std::uint64_t> g_reliable_max_pending{kDefaults.reliable_max_pending};
std::atomic<std::uint64_t> g_reliable_max_return_routes{kDefaults.reliable_max_return_routes};
std::atomic<std::uint64_t> g_reliable_max_end_to_end_pending{
    kDefaults.reliable_max_end_to_end_pending};
std::atomic<std::uint64_t> g_reliable_max_end_to_end_ack_cache{
    kDefaults.reliable_max_end_to_end_ack_cache};

constexpr const char* kDefaultDeviceIdentifier = "TEST_PLATFORM";

// The identifier behind a read-write lock. The lock is poisoned when a writer fails (throws)
// while holding it; readers then answer the default.
struct DeviceIdentifierState {
  std::shared_mutex lock;
  std::atomic<bool> poisoned{false};
  std::string value = kDefaultDeviceIdentifier;
};

DeviceIdentifierState& device_identifier_state() {
  static DeviceIdentifierState state;  // created once, on first use
  return state;
}

}  // namespace

RuntimeTuningConfig RuntimeTuningConfig::get() {
  RuntimeTuningConfig c;
  c.payload_compress_threshold = g_payload_compress_threshold.load(kRelaxed);
  c.static_string_length = g_static_string_length.load(kRelaxed);
  c.static_hex_length = g_static_hex_length.load(kRelaxed);
  c.string_precision = g_string_precision.load(kRelaxed);
  c.max_handler_retries = g_max_handler_retries.load(kRelaxed);
  c.reliable_retransmit_ms = g_reliable_retransmit_ms.load(kRelaxed);
  c.reliable_max_retries = g_reliable_max_retries.load(kRelaxed);
  c.reliable_max_pending = g_reliable_max_pending.load(kRelaxed);
  c.reliable_max_return_routes = g_reliable_max_return_routes.load(kRelaxed);
  c.reliable_max_end_to_end_pending = g_reliable_max_end_to_end_pending.load(kRelaxed);
  c.reliable_max_end_to_end_ack_cache = g_reliable_max_end_to_end_ack_cache.load(kRelaxed);
  return c;
}

Status RuntimeTuningConfig::set(const RuntimeTuningConfig& c) {
  if (c.static_string_length == 0 || c.static_hex_length == 0 || c.max_handler_retries == 0 ||
      c.reliable_retransmit_ms == 0 || c.reliable_max_retries == 0 || c.reliable_max_pending == 0 ||
      c.reliable_max_return_routes == 0 || c.reliable_max_end_to_end_pending == 0 ||
      c.reliable_max_end_to_end_ack_cache == 0) {
    return fail(CoreError::bad_arg());
  }
  g_payload_compress_threshold.store(c.payload_compress_threshold, kRelaxed);
  g_static_string_length.store(c.static_string_length, kRelaxed);
  g_static_hex_length.store(c.static_hex_length, kRelaxed);
  g_string_precision.store(c.string_precision, kRelaxed);
  g_max_handler_retries.store(c.max_handler_retries, kRelaxed);
  g_reliable_retransmit_ms.store(c.reliable_retransmit_ms, kRelaxed);
  g_reliable_max_retries.store(c.reliable_max_retries, kRelaxed);
  g_reliable_max_pending.store(c.reliable_max_pending, kRelaxed);
  g_reliable_max_return_routes.store(c.reliable_max_return_routes, kRelaxed);
  g_reliable_max_end_to_end_pending.store(c.reliable_max_end_to_end_pending, kRelaxed);
  g_reliable_max_end_to_end_ack_cache.store(c.reliable_max_end_to_end_ack_cache, kRelaxed);
  return {};
}

namespace runtime_tuning {
std::uint64_t payload_compress_threshold() {
  return g_payload_compress_threshold.load(kRelaxed);
}
std::uint64_t static_string_length() {
  return g_static_string_length.load(kRelaxed);
}
std::uint64_t static_hex_length() {
  return g_static_hex_length.load(kRelaxed);
}
std::uint64_t string_precision() {
  return g_string_precision.load(kRelaxed);
}
std::uint64_t max_handler_retries() {
  return g_max_handler_retries.load(kRelaxed);
}
std::uint32_t reliable_retransmit_ms() {
  return g_reliable_retransmit_ms.load(kRelaxed);
}
std::uint32_t reliable_max_retries() {
  return g_reliable_max_retries.load(kRelaxed);
}
std::uint64_t reliable_max_pending() {
  return g_reliable_max_pending.load(kRelaxed);
}
std::uint64_t reliable_max_return_routes() {
  return g_reliable_max_return_routes.load(kRelaxed);
}
std::uint64_t reliable_max_end_to_end_pending() {
  return g_reliable_max_end_to_end_pending.load(kRelaxed);
}
std::uint64_t reliable_max_end_to_end_ack_cache() {
  return g_reliable_max_end_to_end_ack_cache.load(kRelaxed);
}
}  // namespace runtime_tuning

std::string DeviceIdentifier::get() {
  auto& state = device_identifier_state();
  std::shared_lock guard(state.lock);
  if (state.poisoned.load(kRelaxed)) return kDefaultDeviceIdentifier;
  return state.value;
}

Status DeviceIdentifier::set(std::string_view value) {
  if (value.empty()) return fail(CoreError::bad_arg());
  auto& state = device_identifier_state();
  std::unique_lock guard(state.lock);
  if (state.poisoned.load(kRelaxed)) return fail(CoreError::io("device id lock"));
  try {
    state.value.assign(value);
  } catch (...) {
    state.poisoned.store(true, kRelaxed);
    throw;
  }
  return {};
}

}  // namespace vrelmox
