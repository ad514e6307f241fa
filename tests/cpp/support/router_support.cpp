/*
 * Builds what Router tests need: registered data types, packets of them, damaged frames, Routers
 * on a fake clock and transmit callbacks that record. Types live in the process-wide registry and
 * packets are shaped from their entries there, so a type must be registered before a packet of it
 * is made. The damaged frames start from packed bytes or a handmade header and get a fresh
 * checksum. The callbacks share a SideLog with the test, which reads it after the Router has sent.
 */
#include "support/router_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/registry.hpp"
#include "discovery/topology_table.hpp"
#include "support/node_access.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::testing {

std::uint32_t register_test_type(std::uint32_t type_id, std::uint8_t priority, ReliableMode mode) {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.endpoint_exists(kTestEndpoint)) {
    auto endpoint = registry.register_endpoint(kTestEndpoint, "ROUTER_TEST_ENDPOINT", "", false);
    EXPECT_TRUE(endpoint) << endpoint.error().debug_text();
  }
  if (!registry.endpoint_exists(kRemoteTestEndpoint)) {
    auto endpoint =
        registry.register_endpoint(kRemoteTestEndpoint, "ROUTER_TEST_REMOTE_ENDPOINT", "", false);
    EXPECT_TRUE(endpoint) << endpoint.error().debug_text();
  }
  // An id that is already registered keeps its first priority and mode, and the arguments given
  // now are ignored. Tests in one process must therefore use different ids for different settings.
  if (!registry.data_type_exists(type_id)) {
    const std::uint32_t endpoints[] = {kTestEndpoint};
    auto type = registry.register_data_type(type_id, "ROUTER_TEST_TYPE_" + std::to_string(type_id),
                                            "", WireShape{}, endpoints, mode, priority,
                                            E2eEncryptionPolicy::PreferOff);
    EXPECT_TRUE(type) << type.error().debug_text();
  }
  return type_id;
}

Packet make_test_packet(std::uint32_t type, std::optional<std::vector<std::uint8_t>> payload,
                        std::string sender) {
  const DataTypeInfo info = SchemaRegistry::global().data_type_info(type);
  if (!payload) {
    payload = info.shape.form == ElementForm::Static
                  ? std::vector<std::uint8_t>(data_type_static_size(type), 0)
                  : std::vector<std::uint8_t>{1, 2, 3, 4};
  }
  std::vector<std::uint32_t> endpoints(info.endpoints->begin(), info.endpoints->end());
  if (endpoints.empty()) endpoints.push_back(kTestEndpoint);
  auto packet = Packet::create(type, endpoints, sender, 1000, next_packet_id(), *payload);
  // Thrown rather than reported as an expectation, because there is no packet to return.
  if (!packet) throw std::runtime_error("test packet: " + packet.error().debug_text());
  return std::move(*packet);
}

Packet make_remote_test_packet(std::uint32_t type, std::optional<std::vector<std::uint8_t>> payload,
                               std::string sender) {
  // The first packet serves only to settle the default payload and the endpoints; the one returned
  // is created anew with its own packet id.
  const Packet base = make_test_packet(type, std::move(payload), std::move(sender));
  std::vector<std::uint32_t> endpoints(base.endpoints().begin(), base.endpoints().end());
  endpoints.push_back(kRemoteTestEndpoint);
  const auto bytes = base.payload();
  auto packet =
      Packet::create(type, endpoints, std::string(base.sender_view()), base.timestamp(),
                     next_packet_id(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!packet) throw std::runtime_error("test packet: " + packet.error().debug_text());
  return std::move(*packet);
}

void learn_neighbour(Router& router, std::uint64_t side, const std::string& name,
                     std::vector<std::uint32_t> endpoints, std::vector<TopologyBoard> behind) {
  const std::uint64_t now = router.clock().now_ms();
  auto state = inspect(router).state();
  // The callback moves out of `behind` and `endpoints`, so it has the full data only the first
  // time it runs.
  record_announcer(state->tables.topology, side, name, now, [&](TopologyAnnouncer& announcer) {
    std::vector<TopologyBoard> boards = std::move(behind);
    TopologyBoard own;
    own.sender_id = name;
    own.endpoints = std::move(endpoints);
    // The node is linked to each board behind it before it joins the list, so it does not list
    // itself. For "A" with B and C behind, A connects to B and C and the list is B, C, A. The
    // connections given for B and C are left as they are.
    for (const TopologyBoard& board : boards) own.connections.push_back(board.sender_id);
    boards.push_back(std::move(own));
    return replace_routers(announcer, std::move(boards));
  });
  // What is learned here is all there is: the view counts as settled.
  state->link.e2e_pending.view_settled = true;
}

SharedBytes pack_test_packet(const Packet& packet) {
  auto bytes = pack_packet(packet);
  if (!bytes) throw std::runtime_error("test packet: " + bytes.error().debug_text());
  return *bytes;
}

namespace {

// `bytes` with their CRC-32 trailer made sound again.
std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> bytes) {
  // The trailer is the last four bytes, low byte first, over all that precede it: 0x11223344 is
  // stored as 44 33 22 11. The input must already have room for it, so at least four bytes.
  const std::size_t body = bytes.size() - 4;
  const std::uint32_t crc = crc32_slice16(0, std::span<const std::uint8_t>(bytes).first(body));
  for (std::size_t i = 0; i < 4; ++i) bytes[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return bytes;
}

}  // namespace

std::vector<MalformedFrame> malformed_frames(std::uint32_t type) {
  std::vector<MalformedFrame> frames;
  std::vector<std::uint8_t> cut = {0x00, 0x01};  // flags, NEP, then the type in LEB128
  // Seven bits a byte, low bits first, with 0x80 set while more follow: type 300 becomes AC 02. A
  // type of 0 still yields one byte.
  for (std::uint32_t rest = type;; rest >>= 7) {
    cut.push_back(static_cast<std::uint8_t>((rest & 0x7F) | (rest > 0x7F ? 0x80 : 0)));
    if (rest <= 0x7F) break;
  }
  // Room for the trailer, which resealed() overwrites.
  cut.resize(cut.size() + 4);
  frames.push_back({"a header cut after its type", resealed(std::move(cut))});
  std::vector<std::uint8_t> count = *pack_test_packet(make_test_packet(type));
  // Only the count is raised and the bitmap stays, so the two disagree while the checksum still
  // holds.
  count[1] += 1;  // NEP
  frames.push_back({"an endpoint count the bitmap does not match", resealed(std::move(count))});
  // A long run of equal bytes, so that packing compresses it and there is a compressed payload to
  // damage.
  std::vector<std::uint8_t> inflate =
      *pack_test_packet(make_test_packet(type, std::vector<std::uint8_t>(4096, 7)));
  const std::array<std::uint8_t, 4> zstd_magic = {0x28, 0xB5, 0x2F, 0xFD};
  auto magic = std::search(inflate.begin(), inflate.end(), zstd_magic.begin(), zstd_magic.end());
  // Without the magic there would be nothing to break and the frame would be valid, so the helper
  // stops here. Flipping its first byte, 0x28 to 0xD7, is enough to make inflating fail.
  if (magic == inflate.end()) throw std::runtime_error("test packet: payload not compressed");
  *magic ^= 0xFF;
  frames.push_back({"a compressed payload that does not inflate", resealed(std::move(inflate))});
  return frames;
}

// The time is returned beside the Router so the test can move the clock the Router reads.
TestRouter make_test_router(RouterConfig config, std::uint64_t start_ms) {
  auto [time, clock] = make_fake_clock(start_ms);
  return TestRouter{time, Router::from_config(std::move(config), std::move(clock))};
}

SideTx recording_packed_tx(std::shared_ptr<SideLog> log) {
  return SideTxPacked{[log](std::span<const std::uint8_t> frame) -> Status {
    // Looked up in the shared log at each call, so a test can set or clear the refusal between
    // sends.
    if (log->refusal) return fail(*log->refusal);
    log->frames.emplace_back(frame.begin(), frame.end());
    return {};
  }};
}

SideTx packed_tx_running(std::function<void()> during, std::shared_ptr<SideLog> log) {
  return SideTxPacked{[during = std::move(during), log](std::span<const std::uint8_t> frame) {
    // Runs before the frame is read and logged, so both the frame's bytes and this callback's
    // captures must outlast it. A refusal set in the log is not looked at here.
    during();
    log->frames.emplace_back(frame.begin(), frame.end());
    return Status{};
  }};
}

SideTx recording_priority_tx(std::shared_ptr<SideLog> log) {
  return SideTxPackedWithPriority{[log](std::span<const std::uint8_t> frame, std::uint8_t p) {
    // One push to each list per call, so frames[i] went out with priorities[i] as long as no other
    // frame callback shares the log.
    log->frames.emplace_back(frame.begin(), frame.end());
    log->priorities.push_back(p);
    return Status{};
  }};
}

SideTx recording_packet_tx(std::shared_ptr<SideLog> log) {
  return SideTxPacket{[log](const Packet& packet) {
    log->packets.push_back(packet);
    return Status{};
  }};
}

// Hands the side id back unchanged, so the call can wrap the expression that adds the side.
std::uint64_t keep_announcements_off(Router& router, std::uint64_t side) {
  EXPECT_TRUE(router.set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, false));
  return side;
}

}  // namespace vrelmox::testing
