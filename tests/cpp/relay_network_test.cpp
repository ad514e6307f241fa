// Relays on the test network: between two Routers a Relay passes discovery on, so each Router
// learns the other behind it, and forwards what they log to the handlers that serve it, over
// packed and packet links alike; over lossy links tracked packets still arrive exactly once; a
// Relay between Relays does the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::SideKind;
using testing::TestNetwork;

constexpr std::uint32_t kPlainType = 731;
constexpr std::uint32_t kOrderedType = 732;

LinkOptions discovering(LinkOptions options = {}) {
  options.discovery = true;
  return options;
}

std::set<std::string> known_routers(const TopologySnapshot& topology) {
  std::set<std::string> names;
  for (const TopologyBoard& board : topology.routers) names.insert(board.sender_id);
  return names;
}

// The announcers the node heard directly on each of its sides.
std::vector<std::set<std::string>> announcers_by_side(const TopologySnapshot& topology) {
  std::vector<std::set<std::string>> sides;
  for (const TopologyRouteView& route : topology.routes) {
    std::set<std::string> names;
    for (const TopologyAnnouncerView& announcer : route.announcers) {
      names.insert(announcer.sender_id);
    }
    sides.push_back(std::move(names));
  }
  return sides;
}

// Router "a" - Relay "relay" - Router "b"; b serves the test endpoint.
struct Line {
  explicit Line(LinkOptions a_side = discovering(), LinkOptions b_side = discovering(),
                std::uint64_t seed = 1)
      : net(seed) {
    testing::register_test_type(kPlainType, 20);
    testing::register_test_type(kOrderedType, 20, ReliableMode::Ordered);
    a = net.add_node("a");
    relay = net.add_relay("relay");
    b = net.add_node("b", {testing::recording_packet_handler(testing::kTestEndpoint, b_log)});
    a_link = net.connect(a, relay, a_side);
    b_link = net.connect(relay, b, b_side);
  }

  TestNetwork net;
  std::shared_ptr<HandlerLog> b_log = std::make_shared<HandlerLog>();
  std::size_t a = 0, relay = 0, b = 0, a_link = 0, b_link = 0;
};

TEST(RelayNetworkTest, TwoRoutersLearnEachOtherBehindTheRelayAndLogsReachTheHandler) {
  for (SideKind kind : {SideKind::Packed, SideKind::Packet}) {
    SCOPED_TRACE(kind == SideKind::Packed ? "packed" : "packet");
    LinkOptions options = discovering();
    options.kind = kind;
    Line line(discovering(), options);
    line.net.run_for(2000);

    // Each Router hears the Relay on its only side and learns the other Router behind it.
    for (auto [self, other] : {std::pair{line.a, "b"}, std::pair{line.b, "a"}}) {
      const TopologySnapshot topology = line.net.node(self).export_topology();
      EXPECT_TRUE(known_routers(topology).contains(other));
      ASSERT_EQ(topology.routes.size(), 1u);
      EXPECT_TRUE(announcers_by_side(topology)[0].contains("relay"));
      bool behind = false;
      for (const TopologyAnnouncerView& announcer : topology.routes[0].announcers) {
        for (const TopologyBoard& board : announcer.routers) behind |= board.sender_id == other;
      }
      EXPECT_TRUE(behind) << "no board of " << other;
    }
    // The Relay heard each Router on its own side.
    const TopologySnapshot relay_view = line.net.relay(line.relay).export_topology();
    EXPECT_EQ(known_routers(relay_view), (std::set<std::string>{"a", "b", "relay"}));
    ASSERT_EQ(relay_view.routes.size(), 2u);
    EXPECT_TRUE(announcers_by_side(relay_view)[0].contains("a"));
    EXPECT_TRUE(announcers_by_side(relay_view)[1].contains("b"));

    constexpr int kPackets = 10;
    for (int i = 0; i < kPackets; ++i) {
      const std::uint8_t value = static_cast<std::uint8_t>(i);
      ASSERT_TRUE(line.net.node(line.a).log_now_u8(kPlainType, &value, 1));
    }
    ASSERT_TRUE(line.net.run_until_quiet());
    ASSERT_EQ(line.b_log->packets.size(), std::size_t{kPackets});
    for (int i = 0; i < kPackets; ++i) {
      EXPECT_EQ(line.b_log->packets[i].payload()[0], i);
      EXPECT_EQ(line.b_log->packets[i].sender_view(), "a");
    }
    EXPECT_TRUE(line.net.errors.empty());
  }
}

TEST(RelayNetworkTest, LossyLinksThroughARelayDeliverEveryTrackedPacketExactlyOnce) {
  LinkOptions lossy = discovering();
  lossy.reliable = true;  // live announcers keep hop-by-hop reliability out of the way
  lossy.faults.drop = 0.1;
  lossy.faults.duplicate = 0.1;
  lossy.faults.reorder = 0.1;
  Line line(lossy, lossy, 7);
  line.net.run_for(3000);
  ASSERT_TRUE(known_routers(line.net.node(line.a).export_topology()).contains("b"));

  constexpr int kPackets = 40;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(line.net.node(line.a).transmit_message(testing::make_test_packet(
        kOrderedType, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}, "a")));
    line.net.run_for(50);
  }
  line.net.run_for(5000);
  std::vector<int> count(kPackets, 0);
  for (const Packet& packet : line.b_log->packets) ++count.at(packet.payload()[0]);
  EXPECT_EQ(count, std::vector<int>(kPackets, 1));
  auto state = inspect(line.net.node(line.a)).state();
  EXPECT_TRUE(state->link.e2e_pending.entries.empty());
  EXPECT_EQ(state->counters.end_to_end_given_up, 0u);
}

// A node in the middle (a Relay, or a Router) with three sides: the sender on one, the node
// serving the endpoint and another node on the others. When the middle node's topology knows the
// receiver the packet reaches it; when its topology has lost the receiver (or knows nobody yet)
// either of the two other sides could lead there, so the packet goes nowhere: it is counted in
// received_packets_without_target, never dropped silently.
TEST(RelayNetworkTest, APacketWithNoTargetSideIsCounted) {
  testing::register_test_type(kPlainType, 20);
  enum class View { Known, ReceiverLost, Empty };
  for (bool relay : {true, false}) {
    for (View view : {View::Known, View::ReceiverLost, View::Empty}) {
      SCOPED_TRACE(std::string(relay ? "Relay" : "Router") + " in the middle, view " +
                   std::to_string(static_cast<int>(view)));
      TestNetwork net(4);
      auto log = std::make_shared<HandlerLog>();
      const std::size_t a = net.add_node("nt-a");
      const std::size_t mid = relay ? net.add_relay("nt-mid") : net.add_node("nt-mid");
      const std::size_t b = net.add_node("nt-b");
      const std::size_t c =
          net.add_node("nt-c", {testing::recording_packet_handler(testing::kTestEndpoint, log)});
      net.connect(a, mid);
      net.connect(mid, b);
      const std::size_t to_c = net.connect(mid, c);
      if (view != View::Empty) net.learn_topology();
      if (view == View::ReceiverLost) {
        const std::uint64_t side = net.link(to_c).a.side;
        if (relay) {
          inspect(net.relay(mid)).state()->tables.topology.erase(side);
        } else {
          inspect(net.node(mid)).state()->tables.topology.erase(side);
        }
      }
      const std::uint8_t value = 7;
      ASSERT_TRUE(net.node(a).log_now_u8(kPlainType, &value, 1));
      ASSERT_TRUE(net.run_until_quiet());
      const RuntimeStats stats =
          relay ? net.relay(mid).export_runtime_stats() : net.node(mid).export_runtime_stats();
      const bool delivered = view == View::Known;
      EXPECT_EQ(log->packets.size(), delivered ? 1u : 0u);
      EXPECT_EQ(stats.queues.received_packets_without_target, delivered ? 0u : 1u);
      EXPECT_TRUE(net.errors.empty());
    }
  }
}

TEST(RelayNetworkTest, RelaysInARowPassDiscoveryAndTrafficOn) {
  testing::register_test_type(kPlainType, 20);
  TestNetwork net;
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("a");
  const std::size_t r1 = net.add_relay("r1");
  const std::size_t r2 = net.add_relay("r2");
  const std::size_t b =
      net.add_node("b", {testing::recording_packet_handler(testing::kTestEndpoint, log)});
  net.connect(a, r1, discovering());
  net.connect(r1, r2, discovering());
  net.connect(r2, b, discovering());
  net.run_for(3000);
  EXPECT_EQ(known_routers(net.node(a).export_topology()),
            (std::set<std::string>{"a", "r1", "r2", "b"}));
  EXPECT_EQ(known_routers(net.node(b).export_topology()),
            (std::set<std::string>{"a", "r1", "r2", "b"}));
  const std::uint8_t value = 42;
  ASSERT_TRUE(net.node(a).log_now_u8(kPlainType, &value, 1));
  ASSERT_TRUE(net.run_until_quiet());
  ASSERT_EQ(log->packets.size(), 1u);
  EXPECT_EQ(log->packets[0].payload()[0], 42);
  EXPECT_TRUE(net.errors.empty());
}

}  // namespace
}  // namespace vrelmox
