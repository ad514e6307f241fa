// The payloads of the built-in discovery types that describe a node and its neighbours: 7
// ANNOUNCE (endpoint ids), 8 TIMESYNC_SOURCES (names), 9 TOPOLOGY (boards), 13
// MANAGED_VARIABLE_REQUEST (one data type id) and 16 LINK_CAPABILITIES (how a side frames
// traffic). The schema (10) and address (17) payloads have headers of their own. Types 11, 12
// and 15 carry nothing that is read.
//
// The readers define what a node accepts: they check the packet's type (InvalidType), then the
// payload field by field in reading order, each failure an Unpack with a fixed text; nothing is
// returned from a payload that fails. Counts are never trusted for memory. Strings must be
// UTF-8 (RFC 3629). The same readers and writers serve both node kinds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "discovery/topology.hpp"
#include "link/side_transport.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

class PayloadReader;
class PayloadWriter;

// How a node frames traffic on one of its sides: the whole payload of type 16 and the last 18
// bytes of the address payload.
struct LinkCapabilities {
  std::uint8_t version = 1;
  std::uint32_t flags = 0;
  std::uint8_t profile = 0;
  std::uint32_t max_frame = 0;
  std::uint32_t compact_target = 0;
  std::uint32_t templates = 0;

  friend bool operator==(const LinkCapabilities&, const LinkCapabilities&) = default;
};

inline constexpr std::size_t kLinkCapabilitiesBytes = 18;

// Flag bits of LinkCapabilities::flags.
inline constexpr std::uint32_t kLinkHeaderTemplates = 0x01;
inline constexpr std::uint32_t kLinkMaxFrame = 0x02;
inline constexpr std::uint32_t kLinkReliable = 0x04;
inline constexpr std::uint32_t kLinkAlwaysSet = 0x08 | 0x10;
inline constexpr std::uint32_t kLinkTimestampOmission = 0x20;

// The capabilities a node announces for a side from its framing settings and its reliable
// switch: version 1; profile 0 when the side uses neither templates nor a frame limit, else the
// profile's code with "canonical" sent as 1; sizes saturated to 32 bits.
LinkCapabilities link_capabilities_for_side(const SideTransportConfig& settings,
                                            bool reliable_enabled);

// The 18 bytes in field order.
void write_link_capabilities(PayloadWriter& out, const LinkCapabilities& link);

// Type 7: the payload is the ids, 4 bytes each, no count. The reader refuses a length that is
// not a multiple of 4 ("discovery payload width") and an id above 255 or not registered ("bad
// discovery endpoint"); it drops 201 and returns the rest ascending and unique. The writer
// writes the ids as given.
Result<std::vector<std::uint32_t>> decode_discovery_announce(const Packet& packet);
Result<Packet> encode_discovery_announce(std::string_view sender, std::uint64_t timestamp_ms,
                                         std::span<const std::uint32_t> endpoints);

// Type 8: a count and that many names. The reader drops empty names and returns the rest
// sorted and unique; the writer sorts and de-duplicates the names it is given.
Result<std::vector<std::string>> decode_timesync_sources(const Packet& packet);
Result<Packet> encode_timesync_sources(std::string_view sender, std::uint64_t timestamp_ms,
                                       std::vector<std::string> sources);

// Type 9: a count and that many boards (sender id, endpoint ids, time sync sources,
// connections). Both sides normalise the boards; the writer works on a copy.
Result<std::vector<TopologyBoard>> decode_discovery_topology(const Packet& packet);
Result<Packet> encode_discovery_topology(std::string_view sender, std::uint64_t timestamp_ms,
                                         std::vector<TopologyBoard> boards);

// Type 13: exactly the requested data type id as a u32; the id must be a registered type no
// larger than 4095.
Result<std::uint32_t> decode_managed_variable_request(const Packet& packet);
Result<Packet> encode_managed_variable_request(std::string_view sender, std::uint64_t timestamp_ms,
                                               std::uint32_t type_id);

// Type 16: exactly 18 bytes, any values.
Result<LinkCapabilities> decode_link_capabilities(const Packet& packet);
Result<Packet> encode_link_capabilities(std::string_view sender, std::uint64_t timestamp_ms,
                                        const LinkCapabilities& link);

}  // namespace vrelmox
