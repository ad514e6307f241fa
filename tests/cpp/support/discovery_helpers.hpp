// Helpers for the discovery tests: payload bytes written as spaced hex, received discovery
// packets carrying them, and the endpoints and data types the payloads name.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "discovery/topology.hpp"
#include "packet/packet.hpp"

namespace vrelmox {

// Boards print as name[endpoints](connections){sources} in failed expectations.
inline void PrintTo(const TopologyBoard& board, std::ostream* os) {
  *os << board.sender_id << ::testing::PrintToString(board.endpoints)
      << ::testing::PrintToString(board.connections);
  if (!board.timesync_sources.empty()) *os << ::testing::PrintToString(board.timesync_sources);
}

}  // namespace vrelmox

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

// Tests whose payloads name the endpoints and the type above.
class DiscoverySchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { register_discovery_test_schema(); }
};

// A board written in the order tests think of it: name, endpoints, connections, sources.
inline TopologyBoard board(std::string name, std::vector<std::uint32_t> endpoints = {},
                           std::vector<std::string> connections = {},
                           std::vector<std::string> sources = {}) {
  return {std::move(name), std::move(endpoints), std::move(sources), std::move(connections)};
}

// A reader's error for each prefix of `whole` cut at `length`.
struct Cut {
  std::size_t length;
  const char* error;
};
template <class Decode>
void expect_cut_errors(std::uint32_t type, const Bytes& whole, const std::vector<Cut>& cuts,
                       Decode decode) {
  for (const Cut& cut : cuts) {
    ASSERT_LE(cut.length, whole.size());
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.length));
    const auto result = decode(received(type, prefix));
    ASSERT_FALSE(result.has_value()) << "cut at " << cut.length;
    EXPECT_EQ(result.error(), CoreError::unpack(cut.error)) << "cut at " << cut.length;
  }
}

// A reader's error for `whole` with some bytes replaced (and one byte appended when asked);
// null: the payload is accepted.
struct Patch {
  const char* name;
  std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
  const char* error;
  bool extra_byte = false;
};
template <class Decode>
void expect_patch_errors(std::uint32_t type, const Bytes& whole, const std::vector<Patch>& patches,
                         Decode decode) {
  for (const Patch& patch : patches) {
    Bytes bytes = whole;
    for (auto [at, value] : patch.bytes) bytes.at(at) = value;
    if (patch.extra_byte) bytes.push_back(0);
    const auto result = decode(received(type, bytes));
    if (patch.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << patch.name;
    } else {
      ASSERT_FALSE(result.has_value()) << patch.name;
      EXPECT_EQ(result.error(), CoreError::unpack(patch.error)) << patch.name;
    }
  }
}

}  // namespace vrelmox::testing
