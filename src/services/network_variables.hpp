// Network variables over the locked tables: a network variable is a data type whose latest value
// the node caches from every packet of it that it sends or receives, reports to its update
// callbacks when the value changes, publishes, and asks the network for. The Router reads the
// clock before it locks, and sends and calls the callbacks these functions return after it
// unlocks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config/error.hpp"
#include "packet/packet.hpp"
#include "services/service_tables.hpp"

namespace vrelmox {

// The built-in types 1 to 18 (the nodes' own traffic) are never network variables; type 0 and
// every id from 19 up may be. InvalidType for a reserved id.
Status check_network_variable_type(std::uint32_t type);

// The type's permissions; a type without an entry may be read and written.
bool network_variable_can_read(const NetworkVariableState& state, std::uint32_t type);
bool network_variable_can_write(const NetworkVariableState& state, std::uint32_t type);

// Adds the type to the enabled set and sets its permissions, replacing earlier ones.
void enable_network_variable(NetworkVariableState& state, std::uint32_t type, bool can_read,
                             bool can_write);

// Enables the type (its permissions left as they are) and appends an update callback.
void add_network_variable_callback(NetworkVariableState& state, std::uint32_t type,
                                   NetworkVariableUpdateCallback callback);

// Removes the type from all four tables; nothing for a type in none of them.
void disable_network_variable(NetworkVariableState& state, std::uint32_t type);

// The order of two values of one network variable, the same at every node so that two writers
// leave one value everywhere whatever order their packets arrive in: the earlier timestamp
// precedes, and of two with one timestamp the lesser sender id (bytewise). One sender's values of
// one timestamp do not precede each other.
bool network_variable_value_precedes(const Packet& value, const Packet& other);

// The cache update for a packet of an enabled type, at `now_ms`. A packet whose value precedes
// the cached one (network_variable_value_precedes) is dropped; any other is stored, which
// restarts the entry's age even when it equals the cached packet. The callbacks to call (a copy
// of the type's list) when `notify` and the value changed (a first value, or one that differs
// from the cached packet in any field but the packet id, which answers to requests renew); none
// otherwise.
std::vector<NetworkVariableUpdateCallback> store_network_variable(NetworkVariableState& state,
                                                                  const Packet& packet, bool notify,
                                                                  std::uint64_t now_ms);

// The cached packet of a type and its age at `now_ms` (0 when the clock reads less than the time
// it was stored).
struct CachedNetworkVariable {
  Packet packet;
  std::uint64_t age_ms = 0;
};
std::optional<CachedNetworkVariable> cached_network_variable(const NetworkVariableState& state,
                                                             std::uint32_t type,
                                                             std::uint64_t now_ms);

// The answer to a request for the cached value: the cached packet (its sender, timestamp,
// endpoints and payload) under a fresh packet id, so that the nodes between the holder and the
// requester, which passed the value on when it was sent, pass the answer on too.
Result<Packet> network_variable_answer(const Packet& cached);

// A read asks the network for a fresher value when nothing is cached, or when a bound is given
// and the value is older than it (strictly).
bool network_variable_wants_request(const std::optional<CachedNetworkVariable>& cached,
                                    std::optional<std::uint64_t> stale_after_ms);

}  // namespace vrelmox
