/*
 * Keeps the tuning settings in one atomic per field and the device identifier in a string behind a
 * read-write lock. The atomics, the full copy, the zero check, the stores and the single-value
 * readers all expand from the same field table, so they cover the same fields. A set checks the
 * whole candidate first, then stores field by field, and raises the change count last.
 */
#include "config/tuning.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace vrelmox {

namespace {

constexpr RuntimeTuningConfig kDefaults{};
constexpr auto kRelaxed = std::memory_order_relaxed;

// Constant-initialised, so they hold their defaults before any code runs.
#define VRELMOX_TUNING_ATOMIC(name, type, fallback, zero_allowed) \
  std::atomic<type> g_##name{kDefaults.name};
VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_ATOMIC)
#undef VRELMOX_TUNING_ATOMIC
std::atomic<std::uint64_t> g_changes{0};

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
#define VRELMOX_TUNING_LOAD(name, type, fallback, zero_allowed) c.name = g_##name.load(kRelaxed);
  VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_LOAD)
#undef VRELMOX_TUNING_LOAD
  return c;
}

Status RuntimeTuningConfig::set(const RuntimeTuningConfig& c) {
  bool zero = false;
// Folds all fields into one flag before anything is stored, so a refused config leaves the old
// values whole. With static_hex_length 0 the flag turns true; string_precision 0 passes because
// its zero_allowed is true.
#define VRELMOX_TUNING_CHECK(name, type, fallback, zero_allowed) \
  zero = zero || (!(zero_allowed) && c.name == 0);
  VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_CHECK)
#undef VRELMOX_TUNING_CHECK
  if (zero) return fail(CoreError::bad_arg());
// These relaxed stores must stay ahead of the release increment below: it pairs with the acquire
// load in changes(), which is what makes them visible to a reader that sees the new count.
#define VRELMOX_TUNING_STORE(name, type, fallback, zero_allowed) g_##name.store(c.name, kRelaxed);
  VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_STORE)
#undef VRELMOX_TUNING_STORE
  g_changes.fetch_add(1, std::memory_order_release);
  return {};
}

namespace runtime_tuning {
#define VRELMOX_TUNING_READER(name, type, fallback, zero_allowed) \
  type name() {                                                   \
    return g_##name.load(kRelaxed);                               \
  }
VRELMOX_RUNTIME_TUNING_FIELDS(VRELMOX_TUNING_READER)
#undef VRELMOX_TUNING_READER
std::uint64_t changes() { return g_changes.load(std::memory_order_acquire); }
}  // namespace runtime_tuning

std::string DeviceIdentifier::get() {
  auto& state = device_identifier_state();
  std::shared_lock guard(state.lock);
  // Relaxed is enough because the flag is written only under the exclusive lock, which already
  // orders it against this shared one.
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
    // Nothing resets this flag, so after one failed assignment every later set fails and get keeps
    // answering the default.
    state.poisoned.store(true, kRelaxed);
    throw;
  }
  return {};
}

}  // namespace vrelmox
