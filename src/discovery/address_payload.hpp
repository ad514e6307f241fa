// The address payload (built-in type 17, "VRELMOX_DISCOVERY_ADDRESS"): how a Router tells a side
// who it is and what lies behind it: address mode, whether it answers requests, its current and
// requested addresses, the two values that settle identity conflicts, its hostname, the
// endpoints, network-variable types and time sync sources reachable through it on that side,
// and the side's link capabilities. Versions 1 and 2 are read (1 has no network-variable list);
// the writer writes 2. The Relay reads it with the same reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "discovery/payloads.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

inline constexpr std::uint8_t kAddressPayloadVersion = 2;

struct AddressRecord {
  std::uint8_t address_mode = 0;
  // 1 when the sender is the elected request responder.
  std::uint8_t state = 0;
  std::uint32_t current_address = 0;
  std::uint32_t requested_address = 0;
  std::uint64_t birth_ms = 0;
  std::uint64_t owner_hash = 0;
  std::string hostname;
  std::vector<std::uint32_t> endpoints;
  std::vector<std::uint32_t> network_variables;
  std::vector<std::string> timesync_sources;
  LinkCapabilities link;

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

// InvalidType for another type; Unpack with the text of the first failing check otherwise. A
// returned record has a nonzero current address and a non-empty hostname. Endpoints (201
// dropped), network variables (7 to 17 dropped) and sources (empty names dropped) come back
// sorted and unique.
Result<AddressRecord> decode_discovery_address(const Packet& packet);

// Version 2 of the record: endpoints without 201, network variables and sources sorted and
// unique (empty sources are written as they are). Pack("discovery schema string too long") for
// a hostname or source a u32 cannot measure; Pack("discovery address endpoint count"),
// ("... network variable count") or ("... source count") for a list a u32 cannot count.
Result<Packet> encode_discovery_address(std::string_view sender, std::uint64_t timestamp_ms,
                                        AddressRecord record);

}  // namespace vrelmox
