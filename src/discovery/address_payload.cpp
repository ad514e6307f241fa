/*
 * Converts between discovery address packets and AddressRecord. Decoding checks the packet type,
 * then walks the payload field by field in the order the writer lays it down, and the first failed
 * step ends it. Lists are normalised in both directions, on the way in after they are read and on
 * the way out before they are counted. Reader and writer share one fixed field order with no tags,
 * so a change to one side needs the same change in the other.
 */
#include "discovery/address_payload.hpp"

#include "config/registry.hpp"
#include "discovery/boards.hpp"
#include "discovery/payload_io.hpp"

namespace vrelmox {

namespace {

// Shared by the hostname and the sources, so the error text does not tell which of them was too
// long.
constexpr const char* kStringTooLong = "discovery schema string too long";

// An unregistered id fails the whole payload, while a registered discovery type is only skipped.
// With all ids registered, 20, 9, 5, 20 gives 5, 20: 9 is dropped by the range test and the second
// 20 by the sort.
Status read_network_variables(PayloadReader& in, std::vector<std::uint32_t>& ids) {
  std::uint32_t count = 0;
  VRELMOX_READ_INTO(count, in.u32("discovery address network variable count"));
  // The count comes from the packet, so it goes through reservable() and does not size the
  // allocation directly.
  ids.reserve(in.reservable(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t id = 0;
    VRELMOX_READ_INTO(id, in.u32("discovery address network variable"));
    if (!SchemaRegistry::global().data_type_exists(id)) {
      return fail(CoreError::unpack("bad discovery network variable"));
    }
    // Discovery's own types are never network variables.
    if (id < kTypeDiscoveryAnnounce || id > kTypeDiscoveryAddress) ids.push_back(id);
  }
  sort_dedup_ids(ids);
  return {};
}

Status read_link(PayloadReader& in, LinkCapabilities& link) {
  VRELMOX_READ_INTO(link.version, in.u8("discovery address link version"));
  VRELMOX_READ_INTO(link.flags, in.u32("discovery address link flags"));
  VRELMOX_READ_INTO(link.profile, in.u8("discovery address link profile"));
  VRELMOX_READ_INTO(link.max_frame, in.u32("discovery address link max frame"));
  VRELMOX_READ_INTO(link.compact_target, in.u32("discovery address link compact target"));
  VRELMOX_READ_INTO(link.templates, in.u32("discovery address link templates"));
  return {};
}

// Fills `record` as it goes, so after a failure it is partly written and must be discarded. The
// version is not kept in it: a record read as version 1 is encoded again as version 2.
Status read_record(PayloadReader& in, EndpointIdCheck& check, AddressRecord& record) {
  std::uint8_t version = 0;
  VRELMOX_READ_INTO(version, in.u8("discovery address version"));
  if (version != 1 && version != 2) return fail(CoreError::unpack("discovery address version"));
  VRELMOX_READ_INTO(record.address_mode, in.u8("discovery address mode"));
  VRELMOX_READ_INTO(record.state, in.u8("discovery address state"));
  VRELMOX_READ_INTO(record.current_address, in.u32("discovery address current"));
  VRELMOX_READ_INTO(record.requested_address, in.u32("discovery address requested"));
  VRELMOX_READ_INTO(record.birth_ms, in.u64("discovery address birth"));
  VRELMOX_READ_INTO(record.owner_hash, in.u64("discovery address owner"));
  VRELMOX_READ_INTO(record.hostname, in.string("discovery address hostname"));
  VRELMOX_READ_INTO(record.endpoints,
                    read_endpoint_ids(in, check, "discovery address endpoint count",
                                      "discovery address endpoint"));
  sort_dedup_ids(record.endpoints);
  // In version 1 the source count follows the endpoints directly; reading a list here would take
  // that count for its own.
  if (version == 2) {
    if (auto read = read_network_variables(in, record.network_variables); !read) return read;
  }
  VRELMOX_READ_INTO(record.timesync_sources,
                    read_names(in, "discovery address source count", "discovery address source"));
  sort_dedup_names(record.timesync_sources);
  if (auto read = read_link(in, record.link); !read) return read;
  if (!in.at_end()) return fail(CoreError::unpack("discovery address trailing bytes"));
  // Tested last, so a truncated or overlong payload reports that error first. A requested address
  // of 0 is accepted.
  if (record.current_address == 0 || record.hostname.empty()) {
    return fail(CoreError::unpack("bad discovery address"));
  }
  return {};
}

Status write_ids(PayloadWriter& out, const std::vector<std::uint32_t>& ids,
                 const char* count_too_long) {
  if (auto counted = out.count(ids.size(), count_too_long); !counted) return counted;
  for (std::uint32_t id : ids) out.u32(id);
  return {};
}

// Normalises `record` in place before writing, so the counts match what follows them and the order
// of the caller's lists does not affect the bytes.
Status write_record(PayloadWriter& out, AddressRecord& record) {
  std::erase(record.endpoints, kEndpointDiscovery);
  sort_dedup_ids(record.endpoints);
  sort_dedup_ids(record.network_variables);
  sort_dedup_names(record.timesync_sources);

  out.u8(kAddressPayloadVersion);
  out.u8(record.address_mode);
  out.u8(record.state);
  out.u32(record.current_address);
  out.u32(record.requested_address);
  out.u64(record.birth_ms);
  out.u64(record.owner_hash);
  if (auto written = out.string(record.hostname, kStringTooLong); !written) return written;
  if (auto written = write_ids(out, record.endpoints, "discovery address endpoint count");
      !written) {
    return written;
  }
  if (auto written =
          write_ids(out, record.network_variables, "discovery address network variable count");
      !written) {
    return written;
  }
  if (auto counted = out.count(record.timesync_sources.size(), "discovery address source count");
      !counted) {
    return counted;
  }
  for (const std::string& source : record.timesync_sources) {
    if (auto written = out.string(source, kStringTooLong); !written) return written;
  }
  // Goes last: read_record allows nothing after the link.
  write_link_capabilities(out, record.link);
  return {};
}

}  // namespace

Result<AddressRecord> decode_discovery_address(const Packet& packet) {
  if (auto typed = expect_discovery_type(packet, kTypeDiscoveryAddress); !typed) {
    return fail(typed.error());
  }
  PayloadReader in(packet.payload());
  EndpointIdCheck check;
  AddressRecord record;
  // `check` gathers state while the endpoints are read. On a read failure it has a say in which
  // error is returned; on success registered() can still reject the record.
  if (auto read = read_record(in, check, record); !read) return fail(check.before(read.error()));
  if (auto known = check.registered(); !known) return fail(known.error());
  return record;
}

// Takes the record by value because write_record reorders and trims it; the caller's copy stays as
// it was.
Result<Packet> encode_discovery_address(std::string_view sender, std::uint64_t timestamp_ms,
                                        AddressRecord record) {
  PayloadWriter out;
  if (auto written = write_record(out, record); !written) return fail(written.error());
  return make_discovery_packet(kTypeDiscoveryAddress, sender, timestamp_ms, out.take());
}

}  // namespace vrelmox
