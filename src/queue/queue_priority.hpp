// Queue priorities of packets, the same for both node kinds: built-in types 1 to 17 from a fixed
// table (255 for reliable control and discovery, 254 for time sync and managed variables), every
// other type its schema priority capped at 253, so host traffic never outranks control traffic.
// A Router gives enabled network-variable types 254 on top of this.
#pragma once

#include <cstdint>
#include <optional>

#include "config/error.hpp"
#include "queue/items.hpp"

namespace vrelmox {

// The table's priority of built-in types 1 to 17; absent for every other type.
std::optional<std::uint8_t> builtin_queue_priority(std::uint32_t type);
// Types 1 to 17 from the table, every other type its schema priority capped at 253.
std::uint8_t schema_queue_priority(std::uint32_t type);
// The same for a type whose schema priority the caller read already (with its other facts).
std::uint8_t schema_queue_priority(std::uint32_t type, std::uint8_t schema_priority);
// The queue priority of a received or outgoing packet, by its data type.
Result<std::uint8_t> packet_queue_priority(const PacketForm& packet);
// A stored reliable frame sent again: 255 for the built-in types, else the capped schema
// priority plus 16 (at most 255).
std::uint8_t resend_queue_priority(std::uint32_t type);

}  // namespace vrelmox
