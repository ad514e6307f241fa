/*
 * Converts between discovery packets and their values for types 7, 8, 9, 13 and 16, and derives a
 * side's link capabilities from its settings. A decoder first checks the packet type, then the
 * width or the fields, refuses leftover bytes, and returns the value or the first error it
 * reports. An encoder fills a PayloadWriter and passes the bytes to make_discovery_packet. Reading
 * and writing functions must keep the same field order, as the payload carries no field names.
 * Time sources and boards are normalized on both paths, so neither side depends on the other's
 * order.
 */
#include "discovery/payloads.hpp"

#include <algorithm>
#include <limits>

#include "config/registry.hpp"
#include "discovery/boards.hpp"
#include "discovery/payload_io.hpp"

namespace vrelmox {

namespace {

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0 and a
// large frame limit would be announced as none.
std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// The order sender, endpoints, time sources, connections is the wire layout and must match
// write_board. Empty time sources and connections are dropped by read_names, but an empty sender
// id is kept. Endpoint ids are gathered in `check`, which is shared by all boards of the payload.
Result<TopologyBoard> read_board(PayloadReader& in, EndpointIdCheck& check) {
  TopologyBoard board;
  VRELMOX_READ_INTO(board.sender_id, in.string("discovery topology sender id"));
  VRELMOX_READ_INTO(board.endpoints,
                    read_endpoint_ids(in, check, "discovery topology endpoint count",
                                      "discovery topology endpoint"));
  VRELMOX_READ_INTO(board.timesync_sources,
                    read_names(in, "discovery topology timesync source count",
                               "discovery topology timesync source"));
  VRELMOX_READ_INTO(board.connections, read_names(in, "discovery topology connection count",
                                                  "discovery topology connection"));
  return board;
}

Result<std::vector<TopologyBoard>> read_boards(PayloadReader& in, EndpointIdCheck& check) {
  std::uint32_t count = 0;
  VRELMOX_READ_INTO(count, in.u32("discovery topology board count"));
  std::vector<TopologyBoard> boards;
  // A board takes at least its four u32 fields.
  boards.reserve(in.reservable(count, 16));
  for (std::uint32_t i = 0; i < count; ++i) {
    TopologyBoard board;
    VRELMOX_READ_INTO(board, read_board(in, check));
    boards.push_back(std::move(board));
  }
  // The boards are the last thing in the payload, so the cursor must now be at the end. A payload
  // with a count of 0 is therefore exactly 4 bytes long.
  if (!in.at_end()) return fail(CoreError::unpack("discovery topology trailing bytes"));
  return boards;
}

// A template so that different containers of names can be written without copying them into one
// kind; it needs size() and items that convert to std::string_view. On failure `out` already holds
// part of the list, so the caller must drop it.
template <class Names>
Status write_names(PayloadWriter& out, const Names& names, const char* count_too_long,
                   const char* name_too_long) {
  if (auto counted = out.count(names.size(), count_too_long); !counted) return counted;
  for (std::string_view name : names) {
    if (auto written = out.string(name, name_too_long); !written) return written;
  }
  return {};
}

// Mirrors read_board field by field; a change to one needs the same change in the other. An error
// can leave a partly written board in `out`, and encode_discovery_topology then returns without
// using those bytes.
Status write_board(PayloadWriter& out, const TopologyBoard& board) {
  if (auto written = out.string(board.sender_id, "discovery topology sender id too long");
      !written) {
    return written;
  }
  if (auto counted = out.count(board.endpoints.size(), "discovery topology endpoint count");
      !counted) {
    return counted;
  }
  for (std::uint32_t id : board.endpoints) out.u32(id);
  if (auto written = write_names(out, board.timesync_sources, "discovery topology source count",
                                 "discovery topology source id too long");
      !written) {
    return written;
  }
  return write_names(out, board.connections, "discovery topology connection count",
                     "discovery topology connection id too long");
}

}  // namespace

LinkCapabilities link_capabilities_for_side(const SideTransportConfig& settings,
                                            bool reliable_enabled) {
  LinkCapabilities link;
  link.flags = kLinkAlwaysSet;
  if (settings.header_template_enabled) link.flags |= kLinkHeaderTemplates;
  if (settings.max_frame_bytes != 0) link.flags |= kLinkMaxFrame;
  if (reliable_enabled) link.flags |= kLinkReliable;
  if (settings.timestamp_omission_enabled) link.flags |= kLinkTimestampOmission;
  // A profile is set when templates or a frame limit are in use; otherwise the default of
  // LinkCapabilities stays. Reliable delivery or timestamp omission alone does not set one. A
  // configured code of 0 is announced as 1, and other codes go out unchanged.
  if (settings.header_template_enabled || settings.max_frame_bytes != 0) {
    const auto code = static_cast<std::uint8_t>(settings.side_transport_profile);
    link.profile = code == 0 ? 1 : code;
  }
  // These three values are filled in whatever the flags say, so a value can be present while its
  // feature flag is clear.
  link.max_frame = saturate_u32(settings.max_frame_bytes);
  link.compact_target = saturate_u32(settings.compact_header_target_bytes);
  link.templates = saturate_u32(settings.max_side_transport_templates);
  return link;
}

// The fields take 1 + 4 + 1 + 4 + 4 + 4 = 18 bytes with no padding. decode_link_capabilities reads
// them in this same order.
void write_link_capabilities(PayloadWriter& out, const LinkCapabilities& link) {
  out.u8(link.version);
  out.u32(link.flags);
  out.u8(link.profile);
  out.u32(link.max_frame);
  out.u32(link.compact_target);
  out.u32(link.templates);
}

// ---- type 7 ------------------------------------------------------------------------------------

Result<std::vector<std::uint32_t>> decode_discovery_announce(const Packet& packet) {
  if (auto typed = expect_discovery_type(packet, kTypeDiscoveryAnnounce); !typed) {
    return fail(typed.error());
  }
  const auto payload = packet.payload();
  // The payload is bare ids with no count, so its size gives their number: 8 bytes hold two ids,
  // and an empty payload is a valid, empty announcement. This test also guarantees that each u32
  // read in the loop succeeds, which is why its result is dereferenced without a check.
  if (payload.size() % 4 != 0) return fail(CoreError::unpack("discovery payload width"));
  PayloadReader in(payload);
  EndpointIdCheck check;
  std::vector<std::uint32_t> ids;
  ids.reserve(payload.size() / 4);
  while (!in.at_end()) {
    const std::uint32_t id = *in.u32("discovery payload width");
    auto keep = check.read(id);
    // There is no need for check.before() here, since an id out of range and an unregistered one
    // give the same error.
    if (!keep) return fail(keep.error());
    if (*keep) ids.push_back(id);
  }
  // This must come before the return on success: until now the ids have been tested for range
  // alone.
  if (auto known = check.registered(); !known) return fail(known.error());
  sort_dedup_ids(ids);
  return ids;
}

// The ids are written as given, in the caller's order. One that is above the wire limit, or
// unknown to the receiver's registry, makes decode_discovery_announce refuse the whole packet.
Result<Packet> encode_discovery_announce(std::string_view sender, std::uint64_t timestamp_ms,
                                         std::span<const std::uint32_t> endpoints) {
  PayloadWriter out;
  for (std::uint32_t id : endpoints) out.u32(id);
  return make_discovery_packet(kTypeDiscoveryAnnounce, sender, timestamp_ms, out.take());
}

// ---- type 8 ------------------------------------------------------------------------------------

Result<std::vector<std::string>> decode_timesync_sources(const Packet& packet) {
  if (auto typed = expect_discovery_type(packet, kTypeDiscoveryTimesyncSources); !typed) {
    return fail(typed.error());
  }
  PayloadReader in(packet.payload());
  auto names = read_names(in, "discovery timesync source count", "discovery timesync source len",
                          "discovery timesync source bytes", "discovery timesync source utf8");
  if (!names) return fail(names.error());
  // Without this test, bytes after the counted names would be ignored and a malformed packet would
  // pass as a good one.
  if (!in.at_end()) return fail(CoreError::unpack("discovery timesync trailing bytes"));
  sort_dedup_names(*names);
  return names;
}

// `sources` is taken by value so that it can be sorted here without changing the caller's list.
// Sorting first also keeps the written count equal to the number of names that follow.
Result<Packet> encode_timesync_sources(std::string_view sender, std::uint64_t timestamp_ms,
                                       std::vector<std::string> sources) {
  sort_dedup_names(sources);
  PayloadWriter out;
  if (auto written =
          write_names(out, sources, "discovery source id too long", "discovery source id too long");
      !written) {
    return fail(written.error());
  }
  return make_discovery_packet(kTypeDiscoveryTimesyncSources, sender, timestamp_ms, out.take());
}

// ---- type 9 ------------------------------------------------------------------------------------

Result<std::vector<TopologyBoard>> decode_discovery_topology(const Packet& packet) {
  if (auto typed = expect_discovery_type(packet, kTypeDiscoveryTopology); !typed) {
    return fail(typed.error());
  }
  PayloadReader in(packet.payload());
  EndpointIdCheck check;
  auto boards = read_boards(in, check);
  // Errors from reading boards, trailing bytes included, pass through before(), so an unregistered
  // id in an earlier board is reported ahead of a later truncated field.
  if (!boards) return fail(check.before(boards.error()));
  // Normalizing waits until the ids are known to be registered, so a refused payload costs no
  // sorting.
  if (auto known = check.registered(); !known) return fail(known.error());
  normalize_topology_boards(*boards);
  return boards;
}

Result<Packet> encode_discovery_topology(std::string_view sender, std::uint64_t timestamp_ms,
                                         std::vector<TopologyBoard> boards) {
  // This has to happen before the count is written: a reader takes exactly that many boards and
  // rejects whatever is left over.
  normalize_topology_boards(boards);
  PayloadWriter out;
  if (auto counted = out.count(boards.size(), "discovery topology board count"); !counted) {
    return fail(counted.error());
  }
  for (const TopologyBoard& board : boards) {
    if (auto written = write_board(out, board); !written) return fail(written.error());
  }
  return make_discovery_packet(kTypeDiscoveryTopology, sender, timestamp_ms, out.take());
}

// ---- type 13 -----------------------------------------------------------------------------------

Result<std::uint32_t> decode_managed_variable_request(const Packet& packet) {
  if (auto typed = expect_discovery_type(packet, kTypeManagedVariableRequest); !typed) {
    return fail(typed.error());
  }
  // The exact width makes the u32 read below certain to succeed and rules out trailing bytes.
  if (packet.payload().size() != 4) {
    return fail(CoreError::unpack("managed variable request width"));
  }
  PayloadReader in(packet.payload());
  const std::uint32_t type_id = *in.u32("managed variable request width");
  // The range test comes first, so an id too large for the wire is refused without a registry
  // lookup. Both cases give the same error.
  if (type_id > kMaxWireDataType || !SchemaRegistry::global().data_type_exists(type_id)) {
    return fail(CoreError::unpack("bad managed variable data type"));
  }
  return type_id;
}

// `type_id` is not checked here; the decoder tests it against the registry on its own side.
Result<Packet> encode_managed_variable_request(std::string_view sender, std::uint64_t timestamp_ms,
                                               std::uint32_t type_id) {
  PayloadWriter out;
  out.u32(type_id);
  return make_discovery_packet(kTypeManagedVariableRequest, sender, timestamp_ms, out.take());
}

// ---- type 16 -----------------------------------------------------------------------------------

Result<LinkCapabilities> decode_link_capabilities(const Packet& packet) {
  if (auto typed = expect_discovery_type(packet, kTypeDiscoveryLinkCapabilities); !typed) {
    return fail(typed.error());
  }
  // The unchecked dereferences below rely on this test, so kLinkCapabilitiesBytes must equal the
  // 18 bytes that the six reads consume. A new field has to change the constant, the writer and
  // this decoder together.
  if (packet.payload().size() != kLinkCapabilitiesBytes) {
    return fail(CoreError::unpack("discovery link capabilities width"));
  }
  PayloadReader in(packet.payload());
  constexpr const char* kWidth = "discovery link capabilities width";
  LinkCapabilities link;
  link.version = *in.u8(kWidth);
  link.flags = *in.u32(kWidth);
  link.profile = *in.u8(kWidth);
  link.max_frame = *in.u32(kWidth);
  link.compact_target = *in.u32(kWidth);
  link.templates = *in.u32(kWidth);
  // The version, flags and profile are returned as received, so a caller must be ready for values
  // it does not know.
  return link;
}

Result<Packet> encode_link_capabilities(std::string_view sender, std::uint64_t timestamp_ms,
                                        const LinkCapabilities& link) {
  PayloadWriter out;
  write_link_capabilities(out, link);
  return make_discovery_packet(kTypeDiscoveryLinkCapabilities, sender, timestamp_ms, out.take());
}

}  // namespace vrelmox
