/*
 * Converts a node's schema between its in-memory records and the payload of a discovery packet.
 * Decoding checks the packet type, reads the version and hands it to the per-record readers, which
 * use it to tell which fields are present; the first failure ends the whole decode. Encoding sorts
 * a snapshot and streams it through the per-record writers, which know one layout only. Readers
 * and writers share no table of fields, so the order of their calls has to be kept equal by hand.
 */
#include "discovery/schema_payload.hpp"

#include <algorithm>

#include "config/registry.hpp"
#include "discovery/payload_io.hpp"

namespace vrelmox {

namespace {

// The fewest bytes an entry of each kind can take (version 1), for reserving by a count.
constexpr std::size_t kMinEndpointEntryBytes = 4 + 1 + 4;
// In order: id, name length, form, element count, kind, class, reliable mode, priority, endpoint
// count, 21 bytes in all. Later versions only add fields, so this stays a lower bound for them.
constexpr std::size_t kMinTypeEntryBytes = 4 + 4 + 1 + 4 + 1 + 1 + 1 + 1 + 4;
constexpr const char* kStringTooLong = "discovery schema string too long";

// Version 1 entries go straight from the name to the next record, so reading a description there
// would swallow the following id. The description then stays as default-constructed.
Result<EndpointDefinition> read_endpoint(PayloadReader& in, std::uint32_t version) {
  EndpointDefinition endpoint;
  std::uint8_t flags = 0;
  VRELMOX_READ_INTO(endpoint.id, in.u32("discovery schema endpoint id"));
  VRELMOX_READ_INTO(flags, in.u8("discovery schema endpoint flags"));
  VRELMOX_READ_INTO(endpoint.name, in.string("discovery schema endpoint name"));
  if (version >= 2) {
    VRELMOX_READ_INTO(endpoint.description, in.string("discovery schema endpoint description"));
  }
  // Any non-zero byte counts as link-local, so 2 reads like 1, though write_endpoint only produces
  // 0 or 1.
  endpoint.link_local_only = flags != 0;
  return endpoint;
}

// A u8 code below `limit`; Unpack(message) when the byte is missing or the code is too large.
Result<std::uint8_t> read_code(PayloadReader& in, std::uint8_t limit, const char* message) {
  std::uint8_t code = 0;
  VRELMOX_READ_INTO(code, in.u8(message));
  // The limit is exclusive: with 3, codes 0, 1 and 2 pass and 3 fails. The casts in read_data_type
  // rely on this.
  if (code >= limit) return fail(CoreError::unpack(message));
  return code;
}

Result<DataTypeDefinition> read_data_type(PayloadReader& in, std::uint32_t version) {
  DataTypeDefinition type;
  VRELMOX_READ_INTO(type.id, in.u32("discovery schema type id"));
  VRELMOX_READ_INTO(type.name, in.string("discovery schema type name"));
  if (version >= 2) {
    VRELMOX_READ_INTO(type.description, in.string("discovery schema type description"));
  }
  // policy keeps this 0 when the version is below 3, so older payloads give the policy whose code
  // is 0.
  std::uint8_t form = 0, kind = 0, message_class = 0, reliable = 0, policy = 0;
  std::uint32_t count = 0;
  VRELMOX_READ_INTO(form, in.u8("discovery schema element kind"));
  // The count is present for both forms and must be consumed for both; a dynamic type's value is
  // dropped when the shape is built.
  VRELMOX_READ_INTO(count, in.u32("discovery schema element count"));
  VRELMOX_READ_INTO(kind, read_code(in, ElementKind::kCount, "discovery schema data type"));
  VRELMOX_READ_INTO(message_class, read_code(in, 3, "discovery schema class"));
  // The form is judged after the class, so a bad form behind a bad class reports the class.
  if (form > 1) return fail(CoreError::unpack("discovery schema element kind"));
  VRELMOX_READ_INTO(reliable, read_code(in, 3, "discovery schema reliable"));
  VRELMOX_READ_INTO(type.priority, in.u8("discovery schema priority"));
  if (version >= 3) {
    VRELMOX_READ_INTO(policy, read_code(in, 3, "discovery schema e2e cryptography"));
  }
  std::uint32_t endpoint_count = 0;
  VRELMOX_READ_INTO(endpoint_count, in.u32("discovery schema type endpoint count"));
  // The list keeps payload order and any repeated ids; nothing here checks that an id belongs to
  // an endpoint of the same payload.
  type.endpoints.reserve(in.reservable(endpoint_count));
  for (std::uint32_t i = 0; i < endpoint_count; ++i) {
    std::uint32_t endpoint = 0;
    VRELMOX_READ_INTO(endpoint, in.u32("discovery schema type endpoint"));
    type.endpoints.push_back(endpoint);
  }

  // Dereferenced without a test because read_code has already refused kinds from kCount upwards.
  const ElementKind element_kind = *ElementKind::from_code(kind);
  const auto cls = static_cast<MessageClass>(message_class);
  type.shape = form == 0 ? WireShape::make_static(element_kind, count, cls)
                         : WireShape::make_dynamic(element_kind, cls);
  type.reliable_mode = static_cast<ReliableMode>(reliable);
  type.e2e_policy = static_cast<E2eEncryptionPolicy>(policy);
  return type;
}

// Follows the field order of read_endpoint for version 2 and up. An endpoint named "ab" without a
// description takes 4 + 1 + (4 + 2) + 4 = 15 bytes.
Status write_endpoint(PayloadWriter& out, const EndpointDefinition& endpoint) {
  out.u32(endpoint.id);
  out.u8(endpoint.link_local_only ? 1 : 0);
  if (auto written = out.string(endpoint.name, kStringTooLong); !written) return written;
  return out.string(endpoint.description, kStringTooLong);
}

// Mirrors read_data_type at version 3, policy included. A field added or moved here needs the same
// change there, or every later field is read from the wrong offset.
Status write_data_type(PayloadWriter& out, const DataTypeDefinition& type) {
  out.u32(type.id);
  if (auto written = out.string(type.name, kStringTooLong); !written) return written;
  if (auto written = out.string(type.description, kStringTooLong); !written) return written;
  if (type.shape.is_static()) {
    out.u8(0);
    if (auto counted = out.count(type.shape.count, "discovery schema element count"); !counted) {
      return counted;
    }
  } else {
    out.u8(1);
    // Fills the count slot that the reader takes for either form; without it the kind byte would
    // be read as part of the count.
    out.u32(0);
  }
  out.u8(type.shape.kind.code());
  out.u8(static_cast<std::uint8_t>(type.shape.message_class));
  out.u8(static_cast<std::uint8_t>(type.reliable_mode));
  out.u8(type.priority);
  out.u8(static_cast<std::uint8_t>(type.e2e_policy));
  if (auto counted = out.count(type.endpoints.size(), "discovery schema type endpoint count");
      !counted) {
    return counted;
  }
  for (std::uint32_t id : type.endpoints) out.u32(id);
  return {};
}

// std::sort is not stable, so records sharing an id may come out in either order.
template <class Record>
void sort_by_id(std::vector<Record>& records) {
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.id < b.id; });
}

}  // namespace

Result<DiscoverySchema> decode_discovery_schema(const Packet& packet) {
  if (auto typed = expect_discovery_type(packet, kTypeDiscoverySchema); !typed) {
    return fail(typed.error());
  }
  PayloadReader in(packet.payload());
  std::uint32_t version = 0;
  VRELMOX_READ_INTO(version, in.u32("discovery schema version"));
  // Checked before any record is read, since the version decides the layout of each one.
  if (version < 1 || version > 3) return fail(CoreError::unpack("discovery schema version"));

  DiscoverySchema schema;
  std::uint32_t endpoint_count = 0;
  VRELMOX_READ_INTO(endpoint_count, in.u32("discovery schema endpoint count"));
  schema.endpoints.reserve(in.reservable(endpoint_count, kMinEndpointEntryBytes));
  for (std::uint32_t i = 0; i < endpoint_count; ++i) {
    EndpointDefinition endpoint;
    VRELMOX_READ_INTO(endpoint, read_endpoint(in, version));
    schema.endpoints.push_back(std::move(endpoint));
  }
  std::uint32_t type_count = 0;
  VRELMOX_READ_INTO(type_count, in.u32("discovery schema type count"));
  schema.data_types.reserve(in.reservable(type_count, kMinTypeEntryBytes));
  for (std::uint32_t i = 0; i < type_count; ++i) {
    DataTypeDefinition type;
    VRELMOX_READ_INTO(type, read_data_type(in, version));
    schema.data_types.push_back(std::move(type));
  }
  // Leftover bytes fail the decode, so a field cannot be appended to an existing version without
  // its readers refusing the payload.
  if (!in.at_end()) return fail(CoreError::unpack("discovery schema trailing bytes"));
  return schema;
}

Result<Packet> encode_discovery_schema(std::string_view sender, std::uint64_t timestamp_ms,
                                       SchemaSnapshot snapshot) {
  // The snapshot was taken by value, so sorting leaves the caller's records in their order. Each
  // type's own endpoint list is not sorted.
  sort_by_id(snapshot.endpoints);
  sort_by_id(snapshot.data_types);
  PayloadWriter out;
  // The writers take no version, so this constant must change together with them and with the
  // range the decoder accepts.
  out.u32(kSchemaPayloadVersion);
  if (auto counted = out.count(snapshot.endpoints.size(), "discovery schema endpoint count");
      !counted) {
    return fail(counted.error());
  }
  for (const EndpointDefinition& endpoint : snapshot.endpoints) {
    if (auto written = write_endpoint(out, endpoint); !written) return fail(written.error());
  }
  if (auto counted = out.count(snapshot.data_types.size(), "discovery schema type count");
      !counted) {
    return fail(counted.error());
  }
  for (const DataTypeDefinition& type : snapshot.data_types) {
    if (auto written = write_data_type(out, type); !written) return fail(written.error());
  }
  return make_discovery_packet(kTypeDiscoverySchema, sender, timestamp_ms, out.take());
}

Result<Packet> discovery_schema_payload(std::string_view sender, std::uint64_t timestamp_ms) {
  // The snapshot is complete before encoding starts, so the encoder works on that one state of the
  // registry.
  return encode_discovery_schema(sender, timestamp_ms, SchemaRegistry::global().snapshot());
}

}  // namespace vrelmox
