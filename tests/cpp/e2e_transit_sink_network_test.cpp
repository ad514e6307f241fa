// Packets sent before discovery named their receivers. A node that serves a packet's endpoint and
// also passes it on (a sink in the middle of a chain) delivers it and passes it on: the sinks
// behind it get it all the same, exactly once, or the sender counts it as given up. An
// acknowledgement from a node whose name the sender has not learnt yet (in its own process it
// knows the acknowledging node only by a wire address) is taken as one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "link/e2e_ack.hpp"
#include "link/reliable_control.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/result_printers.hpp"
#include "support/sink_schema.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::numbers;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 93;
constexpr std::uint32_t kReliable = 614;

void register_schema() { testing::register_reliable_sink("TRANSIT", kSink, kReliable); }

Packet numbered(std::uint16_t number, const std::string& sender) {
  const std::uint32_t endpoint = kSink;
  return testing::numbered_packet(kReliable, std::span(&endpoint, 1), number, sender);
}

// A - M - B - C (M a Relay or a Router serving nothing), B and C serving the endpoint, links
// lossless or losing, duplicating, reordering and corrupting 10 % of their frames, plain or framed:
// A logs from the first millisecond, before discovery has named any node. Every packet reaches B
// and C exactly once, and nothing is given up.
TEST(E2eTransitSinkTest, ASinkBehindASinkGetsWhatWasSentBeforeDiscovery) {
  register_schema();
  testing::TuningScope tuning([](RuntimeTuningConfig& t) {
    t.reliable_max_retries = 40;
    t.reliable_max_end_to_end_pending = 256;
  });
  struct Case {
    const char* name;
    bool relay;
    bool lossy;
    bool framed;
  };
  const Case cases[] = {{"router, lossless", false, false, false},
                        {"relay, lossless", true, false, false},
                        {"relay, lossy", true, true, false},
                        {"router, lossy, framed", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(44);
    auto b_log = std::make_shared<HandlerLog>();
    auto c_log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("transit-a");
    const std::size_t m = c.relay ? net.add_relay("transit-m") : net.add_node("transit-m");
    const std::size_t b =
        net.add_node("transit-b", {testing::recording_packet_handler(kSink, b_log)});
    const std::size_t dest =
        net.add_node("transit-c", {testing::recording_packet_handler(kSink, c_log)});
    LinkOptions options;
    options.discovery = true;
    options.reliable = true;
    if (c.lossy) options.faults = {0.10, 0.10, 0.10, 0.10};
    if (c.framed) options.settings = SideTransportConfig::small_packets(48);
    net.connect(a, m, options);
    net.connect(m, b, options);
    net.connect(b, dest, options);
    constexpr std::uint16_t kCount = 20;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(numbered(i, "transit-a")));
      net.run_for(50, 10);
    }
    net.run_for(20000, 100);
    for (const auto& log : {b_log, c_log}) {
      std::vector<std::uint16_t> got = numbers(*log);
      std::sort(got.begin(), got.end());
      std::vector<std::uint16_t> all(kCount);
      for (std::uint16_t i = 0; i < kCount; ++i) all[i] = i + 1;
      EXPECT_EQ(got, all) << (log == b_log ? "at B" : "at C");
    }
    EXPECT_EQ(inspect(net.node(a)).state()->counters.end_to_end_given_up, 0u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
  }
}

// A hub holds a packet it sent before hearing anyone pending end to end. The node serving it,
// which the hub has never heard of, acknowledges it: the hub's process has never learnt the name
// behind the acknowledgement's wire address, as a process running only the hub would not, so the
// sender reads "@addr:" and a number. The receive succeeds, and the packet counts as acknowledged:
// it leaves the pending table, watched uncounted for the rest of its lifetime. A hop-by-hop
// control of an unnamed neighbour (its payload names a known data type) is still read as one.
TEST(E2eTransitSinkTest, AnAcknowledgementFromANodeKnownOnlyByItsAddressIsTakenAsOne) {
  register_schema();
  TestNetwork net(45);
  const std::size_t hub = net.add_node("unnamed-hub");
  const std::size_t x = net.add_node("unnamed-x");
  const std::size_t y = net.add_node("unnamed-y");
  const std::size_t to_x = net.connect(hub, x);
  net.connect(hub, y);
  ASSERT_TRUE(net.node(hub).transmit_message(numbered(1, "unnamed-hub")));
  std::uint64_t identity = 0;
  {
    auto state = inspect(net.node(hub)).state();
    ASSERT_EQ(state->link.e2e_pending.entries.size(), 1u);
    identity = state->link.e2e_pending.entries.begin()->first;
  }
  // The acknowledgement as the serving node's process packs it: its sender is the wire address
  // of "E2EACK:" and a name nobody in this process ever packed.
  const Packet named = make_e2e_ack_packet(identity, "unnamed-never-packed", 1).value().packet;
  const std::uint32_t address = wire_source_address("E2EACK:unnamed-never-packed");
  const std::string unnamed = "@addr:" + std::to_string(address);
  const Packet ack = Packet::create(kTypeReliableAck, named.endpoints(), unnamed, named.timestamp(),
                                    named.packet_id(), named.payload())
                         .value();
  const auto bytes = pack_packet(ack).value();
  EXPECT_EQ(unpack_packet(*bytes).value().sender_view(), unnamed);
  const std::uint64_t side = net.link(to_x).a.side;
  EXPECT_TRUE(net.node(hub).receive_packed_from_side(side, *bytes));
  {
    auto state = inspect(net.node(hub)).state();
    EXPECT_TRUE(state->link.e2e_pending.entries.empty());
    ASSERT_EQ(state->link.e2e_pending.watched.size(), 1u);
    EXPECT_EQ(state->link.e2e_pending.watched.entries.begin()->second.acked,
              std::vector<std::uint64_t>{address});
  }
  net.run_for(4000, 100);
  EXPECT_TRUE(inspect(net.node(hub)).state()->link.e2e_pending.entries.empty());
  EXPECT_TRUE(inspect(net.node(hub)).state()->link.e2e_pending.watched.empty());
  EXPECT_EQ(inspect(net.node(hub)).state()->counters.end_to_end_given_up, 0u);

  // A neighbour's hop-by-hop acknowledgement of a frame of a known type, from an unnamed sender,
  // is no end-to-end acknowledgement.
  const std::uint8_t control[] = {
      static_cast<std::uint8_t>(kReliable), kReliable >> 8, 0, 0, 1, 0, 0, 0};
  const Packet hop =
      Packet::create(kTypeReliableAck, named.endpoints(), unnamed, 1, 1, control).value();
  EXPECT_FALSE(e2e_ack_identity(hop).has_value());
}

}  // namespace
}  // namespace vrelmox
