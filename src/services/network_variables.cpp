/*
 * Holds what the node knows of each network variable in tables keyed by data type: the enabled
 * set, permissions, callbacks and latest packet. A packet enters the cache through
 * store_network_variable, which ignores a type that is not enabled, so enabling the type or adding
 * a callback comes first. A read passes the result of cached_network_variable to
 * network_variable_wants_request to learn whether to ask the network.
 */
#include "services/network_variables.hpp"

#include <algorithm>

#include "config/registry.hpp"
#include "services/p2p_ports.hpp"

namespace vrelmox {

namespace {

// Null means no entry, which the callers take as allowed. The pointer leads into the table, so use
// it before the table changes.
const NetworkVariablePermissions* permissions_of(const NetworkVariableState& state,
                                                 std::uint32_t type) {
  const auto found = state.permissions.find(type);
  return found == state.permissions.end() ? nullptr : &found->second;
}

// The same value: every field equal but the packet id, which an answer to a request renews.
bool same_value(const Packet& a, const Packet& b) {
  // The timestamp counts, so the same bytes sent at 100 and again at 200 are two values and the
  // callbacks run twice.
  return a.data_type() == b.data_type() && a.timestamp() == b.timestamp() &&
         a.sender_view() == b.sender_view() && std::ranges::equal(a.endpoints(), b.endpoints()) &&
         std::ranges::equal(a.sender_hashes(), b.sender_hashes()) &&
         a.shape_override() == b.shape_override() && std::ranges::equal(a.payload(), b.payload());
}

}  // namespace

bool network_variable_value_precedes(const Packet& value, const Packet& other) {
  if (value.timestamp() != other.timestamp()) return value.timestamp() < other.timestamp();
  return value.sender_view() < other.sender_view();
}

Status check_network_variable_type(std::uint32_t type) {
  if (is_internal_type(type)) return fail(CoreError::invalid_type());
  return {};
}

bool network_variable_can_read(const NetworkVariableState& state, std::uint32_t type) {
  const NetworkVariablePermissions* permissions = permissions_of(state, type);
  return permissions == nullptr || permissions->can_read;
}

bool network_variable_can_write(const NetworkVariableState& state, std::uint32_t type) {
  const NetworkVariablePermissions* permissions = permissions_of(state, type);
  return permissions == nullptr || permissions->can_write;
}

void enable_network_variable(NetworkVariableState& state, std::uint32_t type, bool can_read,
                             bool can_write) {
  // Enabling a type again leaves its cached packet and callbacks in place.
  state.enabled.insert(type);
  state.permissions[type] = NetworkVariablePermissions{can_read, can_write};
}

void add_network_variable_callback(NetworkVariableState& state, std::uint32_t type,
                                   NetworkVariableUpdateCallback callback) {
  state.enabled.insert(type);
  state.update_callbacks[type].push_back(std::move(callback));
}

void disable_network_variable(NetworkVariableState& state, std::uint32_t type) {
  // With the cache entry gone, the first packet after a new enable counts as a change, however old
  // its timestamp. With the permissions gone, reading and writing are allowed again.
  state.enabled.erase(type);
  state.permissions.erase(type);
  state.cache.erase(type);
  state.update_callbacks.erase(type);
}

std::vector<NetworkVariableUpdateCallback> store_network_variable(NetworkVariableState& state,
                                                                  const Packet& packet, bool notify,
                                                                  std::uint64_t now_ms) {
  const std::uint32_t type = packet.data_type();
  // Only the enabled set is tested here; permissions are left to the caller.
  if (!state.is_enabled(type)) return {};
  const auto cached = state.cache.find(type);
  bool changed = true;
  if (cached != state.cache.end()) {
    const Packet& old = cached->second.packet;
    // A late packet leaves the entry's age alone too.
    if (network_variable_value_precedes(packet, old)) return {};
    // Must come before the assignment below: `old` refers to the packet that it overwrites.
    changed = !same_value(old, packet);
    cached->second = NetworkVariableCacheEntry{packet, now_ms};
  } else {
    state.cache.emplace(type, NetworkVariableCacheEntry{packet, now_ms});
  }
  if (!notify || !changed) return {};
  return callbacks_of(state.update_callbacks, type);
}

std::optional<CachedNetworkVariable> cached_network_variable(const NetworkVariableState& state,
                                                             std::uint32_t type,
                                                             std::uint64_t now_ms) {
  const auto found = state.cache.find(type);
  if (found == state.cache.end()) return std::nullopt;
  const std::uint64_t stored = found->second.stored_ms;
  // The subtraction is unsigned: stored at 5000 and read at 4000, it would wrap to a huge age and
  // make the value look stale.
  return CachedNetworkVariable{found->second.packet, now_ms > stored ? now_ms - stored : 0};
}

bool network_variable_wants_request(const std::optional<CachedNetworkVariable>& cached,
                                    std::optional<std::uint64_t> stale_after_ms) {
  if (!cached) return true;
  // Without a bound a cached value of whatever age will do; with a bound of 0, age 0 passes and
  // age 1 asks.
  return stale_after_ms && cached->age_ms > *stale_after_ms;
}

Result<Packet> network_variable_answer(const Packet& cached) {
  // Keeping sender and timestamp ranks the answer equal to the original, so a holder of a newer
  // value drops it.
  return Packet::create_shared(cached.data_type(), cached.shared_endpoints(), cached.sender(),
                               cached.timestamp(), next_packet_id(), cached.payload_storage(),
                               cached.shape_override(), cached.shared_sender_hashes());
}

}  // namespace vrelmox
