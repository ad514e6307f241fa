// Helpers for the discovery tests: payload bytes written as spaced hex, received discovery
// packets carrying them, and the endpoints and data types the payloads name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/registry.hpp"
#include "packet/packet.hpp"

namespace vrelmox::testing {

using Bytes = std::vector<std::uint8_t>;

// "05 00 00 00" and "05000000" alike; anything but hex digits is skipped.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd number of hex digits in " << text;
  return out;
}

// A discovery packet of `type` as a peer sent it. The payload is taken as raw bytes, whatever
// the type's element kind, so malformed payloads can be built.
inline Packet received(std::uint32_t type, const Bytes& payload, std::string sender = "peer") {
  const std::uint32_t endpoint = kEndpointDiscovery;
  auto packet = Packet::create(type, std::span(&endpoint, 1), sender, 0, 1, payload,
                               WireShape::make_dynamic(ElementKind::UInt8));
  EXPECT_TRUE(packet.has_value());
  return *packet;
}

// Endpoints 3, 5 and 9 ("DISCOVERY_TEST_<id>") and the data type 30 on endpoint 5, registered
// once per process; 99 and 4000 stay unregistered.
inline void register_discovery_test_schema() {
  auto& registry = SchemaRegistry::global();
  for (std::uint32_t id : {3u, 5u, 9u}) {
    if (!registry.endpoint_exists(id)) {
      ASSERT_TRUE(
          registry.register_endpoint(id, "DISCOVERY_TEST_" + std::to_string(id), "", false));
    }
  }
  if (!registry.data_type_exists(30)) {
    const std::uint32_t endpoint = 5;
    ASSERT_TRUE(registry.register_data_type(
        30, "DISCOVERY_TEST_TYPE", "", WireShape::make_dynamic(ElementKind::UInt8),
        std::span(&endpoint, 1), ReliableMode::None, 10, E2eEncryptionPolicy::PreferOff));
  }
}

}  // namespace vrelmox::testing
