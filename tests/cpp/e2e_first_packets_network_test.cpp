// Packets a node sends before it has heard anyone: hop-by-hop reliability carries them to the
// next node, which passes them on only toward the nodes it already knows serve them. The sender
// watches each one, and every node its discovery then shows serving it gets it (addressed to it,
// unless it acknowledged it already), or it is counted as given up.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/sink_schema.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::Tally;
using testing::tally;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 94;
constexpr std::uint32_t kReliable = 631;

void register_schema() { testing::register_reliable_sink("FIRST", kSink, kReliable); }

std::uint64_t given_up(Router& router) {
  return inspect(router).state()->counters.end_to_end_given_up;
}

// The star A - H - {S1, S2}, H a Router or a Relay, both sinks serving the packets, every link
// lossless with hop-by-hop reliability on and discovery. A sends its packets before it has heard
// anyone: H's discovery toward A is lost for A's first `a_deaf_ms`, and S2's toward H for its
// first `s2_silent_ms` (H forwards A's first packets to S1 alone). Each sink gets each packet
// exactly once, and nothing is given up.
TEST(E2eFirstPacketsTest, APacketSentBeforeItsOriginHeardAnyoneReachesEveryServingNode) {
  register_schema();
  struct Case {
    const char* name;
    bool relay_hub;
    std::uint64_t a_deaf_ms;
    std::uint64_t s2_silent_ms;
    std::uint16_t count;
  };
  const Case cases[] = {
      {"every node started together, Router hub", false, 0, 0, 3},
      {"every node started together, Relay hub", true, 0, 0, 3},
      {"S2 heard 300 ms later, Router hub", false, 300, 300, 20},
      {"S2 heard 300 ms later, Relay hub", true, 300, 300, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(7);
    const std::size_t a = net.add_node("first-a");
    const std::size_t hub = c.relay_hub ? net.add_relay("first-hub") : net.add_node("first-hub");
    auto at_s1 = std::make_shared<HandlerLog>();
    auto at_s2 = std::make_shared<HandlerLog>();
    const std::size_t s1 =
        net.add_node("first-s1", {testing::recording_packet_handler(kSink, at_s1)});
    const std::size_t s2 =
        net.add_node("first-s2", {testing::recording_packet_handler(kSink, at_s2)});
    LinkOptions options;
    options.discovery = true;
    options.reliable = true;
    // The links hand over their frames in this order: H hears S1 before A's first packet, and
    // S2 only after it.
    net.connect(hub, s1, options);
    const std::size_t to_a = net.connect(hub, a, options);
    const std::size_t to_s2 = net.connect(hub, s2, options);
    const std::uint64_t start = net.time().now_ms.load();
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      if (!header || !is_discovery_type(header->data_type)) return false;
      const std::uint64_t since = net.time().now_ms.load() - start;
      return (link == to_a && towards_b && since < c.a_deaf_ms) ||
             (link == to_s2 && !towards_b && since < c.s2_silent_ms);
    };
    // Every node announces itself, and A's packets go before anything was delivered: A's
    // topology is empty.
    for (std::size_t node = 0; node < net.node_count(); ++node) ASSERT_TRUE(net.periodic(node));
    for (std::uint16_t i = 1; i <= c.count; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(
          testing::numbered_packet(kReliable, std::span(&kSink, 1), i, "first-a")));
      if (c.a_deaf_ms != 0) net.run_for(10, 10);
    }
    net.run_for(10000, 50);
    for (const auto& log : {at_s1, at_s2}) {
      const Tally got = tally(*log, c.count);
      EXPECT_EQ(got.missing, 0u);
      EXPECT_EQ(got.copies, 0u);
    }
    EXPECT_EQ(given_up(net.node(a)), 0u);
  }
}

// A Router H with a sink S and Relays on leaf links: each leaf Relay describes back to H the
// nodes it learned from H, S among them. H's packets for S, sent from its first millisecond, are
// sent again the short way, straight to S, never into a leaf Relay, which leads back to H: S
// gets each once and H gives up none.
TEST(E2eFirstPacketsTest, ResendsTakeTheShortWayNotBackThroughALeafRelay) {
  register_schema();
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named leaf Relays" : "unnamed leaf Relays");
    TestNetwork net(11);
    auto at_s = std::make_shared<HandlerLog>();
    const std::size_t hub = net.add_node("leaf-hub");
    const std::size_t s = net.add_node("leaf-s", {testing::recording_packet_handler(kSink, at_s)});
    LinkOptions options;
    options.discovery = true;
    options.reliable = true;
    options.settings = SideTransportConfig::small_packets(48);
    net.connect(hub, s, options);
    for (int i = 0; i < 3; ++i) {
      const std::size_t leaf = named ? net.add_relay("leaf-r" + std::to_string(i))
                                     : net.add_unnamed_relay();
      net.connect(hub, leaf, options);
    }
    constexpr std::uint16_t kCount = 100;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(hub).transmit_message(
          testing::numbered_packet(kReliable, std::span(&kSink, 1), i, "leaf-hub")));
      net.run_for(20, 10);
    }
    net.run_for(10000, 50);
    const Tally got = tally(*at_s, kCount);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.copies, 0u);
    EXPECT_EQ(given_up(net.node(hub)), 0u);
  }
}

}  // namespace
}  // namespace vrelmox
