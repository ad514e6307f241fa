// The schema payload (built-in type 10, "VRELMOX_DISCOVERY_SCHEMA"): a node's whole schema,
// every endpoint and data type of its registry, so that a receiver can merge what it lacks
// (SchemaRegistry::apply_schema, under the registry's peer-merge rules). Three versions are
// read: 1 without descriptions and end-to-end policy, 2 with descriptions, 3 with both; the
// writer writes version 3. Both node kinds use the same reader and writer.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/error.hpp"
#include "config/schema.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

// A decoded schema payload: its endpoint and data type records in payload order, ids not
// checked against anything (the registry merge decides what it accepts).
using DiscoverySchema = SchemaSnapshot;

inline constexpr std::uint32_t kSchemaPayloadVersion = 3;

// InvalidType for another type; Unpack with the text of the first failing field otherwise.
Result<DiscoverySchema> decode_discovery_schema(const Packet& packet);

// Version 3 of the snapshot, endpoints and data types by ascending id. Pack("discovery schema
// string too long") for a name or description a u32 cannot measure, and Pack with the field's
// count text for a list or Static element count that a u32 cannot carry.
Result<Packet> encode_discovery_schema(std::string_view sender, std::uint64_t timestamp_ms,
                                       SchemaSnapshot snapshot);

// encode_discovery_schema of the process-wide registry as it is now.
Result<Packet> discovery_schema_payload(std::string_view sender, std::uint64_t timestamp_ms);

}  // namespace vrelmox
