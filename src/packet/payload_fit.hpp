// The fit of a host's payload to a Static data type's fixed size, shared by the front ends'
// logging and packet-building calls: shorter data is padded with zero bytes, longer data cut.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vrelmox {

// The fixed payload size of a Static data type; none for a Dynamic or unregistered type. String
// and Binary elements count the tuning settings as they are now.
std::optional<std::uint64_t> expected_payload_size(std::uint32_t type_id);

// The size a payload of `length` bytes is fitted to: the type's fixed size when the type is
// Static and its size differs from `length`; none when the payload stays as it is (Dynamic,
// unregistered, already the right size). A fixed size that no packet can carry (above
// kMaxWirePayloadBytes) is not padded to: the packet's own size check then reports it
// (SizeMismatch) instead of a buffer of that size being made.
std::optional<std::uint64_t> payload_fit_size(std::uint32_t type_id, std::uint64_t length);
// The same rule for a type whose fixed size (none: Dynamic) the caller has looked up already.
std::optional<std::uint64_t> payload_fit_size_for(std::optional<std::uint64_t> fixed_size,
                                                  std::uint64_t length);

// Makes `payload` the size payload_fit_size gives (zero-extended or cut), when it gives one.
void fit_payload_to_type(std::uint32_t type_id, std::vector<std::uint8_t>& payload);

}  // namespace vrelmox
