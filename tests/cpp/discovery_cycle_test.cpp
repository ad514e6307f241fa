// Discovery on networks whose links form cycles: of Routers, of Relays, and of both. After any
// change (a node joins, leaves, falls silent, or its leave is lost on the way to one node) every
// node announces itself at the idle cadence again within 10 s and stays there; a node that
// leaves is gone from every topology at once, one that falls silent within 60 s; packets across
// the cycle arrive exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/discovery_meter.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::DiscoveryMeter;
using testing::HandlerLog;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kPlainType = 741;
constexpr std::uint32_t kOrderedType = 742;

LinkOptions discovering() {
  LinkOptions options;
  options.discovery = true;
  return options;
}

// Routers: a triangle of Routers a, b, c, with d behind c. Relays: a ring of Relays r1, r2, r3,
// with a, b and d behind them. Mixed: the ring a - r1 - c - r2 - a, with d behind c.
enum class Shape { Routers, Relays, Mixed };

// A network with a cycle, the Router "a" on or beside it, and the Router "d" hanging off it by
// one link: d is the node that joins, leaves and falls silent; it serves the test endpoint.
struct Cycle {
  explicit Cycle(Shape shape) {
    testing::register_test_type(kPlainType, 20);
    testing::register_test_type(kOrderedType, 20, ReliableMode::Ordered);
    auto router = [&](const std::string& name) { return net.add_node(name); };
    auto connect = [&](std::size_t from, std::size_t to) {
      links.push_back(net.connect(from, to, discovering()));
      return links.back();
    };
    switch (shape) {
      case Shape::Routers: {
        a = router("a");
        const std::size_t b = router("b");
        const std::size_t c = router("c");
        add_d();
        connect(a, b);
        connect(b, c);
        connect(c, a);
        d_link = connect(c, d);
        break;
      }
      case Shape::Relays: {
        const std::size_t r1 = net.add_relay("r1");
        const std::size_t r2 = net.add_relay("r2");
        const std::size_t r3 = net.add_relay("r3");
        a = router("a");
        const std::size_t b = router("b");
        add_d();
        connect(r1, r2);
        connect(r2, r3);
        connect(r3, r1);
        connect(a, r1);
        connect(b, r2);
        d_link = connect(d, r3);
        break;
      }
      case Shape::Mixed: {
        a = router("a");
        const std::size_t r1 = net.add_relay("r1");
        const std::size_t c = router("c");
        const std::size_t r2 = net.add_relay("r2");
        add_d();
        connect(a, r1);
        connect(r1, c);
        connect(c, r2);
        connect(r2, a);
        d_link = connect(c, d);
        break;
      }
    }
  }

  void add_d() {
    d = net.add_node("d", {testing::recording_packet_handler(testing::kTestEndpoint, d_log)});
  }

  // The names in the node's topology export.
  std::set<std::string> known(std::size_t node) {
    const TopologySnapshot topology =
        net.is_relay(node) ? net.relay(node).export_topology() : net.node(node).export_topology();
    std::set<std::string> names;
    for (const TopologyBoard& board : topology.routers) names.insert(board.sender_id);
    return names;
  }
  // The nodes other than d that list d in their topology.
  std::vector<std::string> knowing_d() {
    std::vector<std::string> nodes;
    for (std::size_t node = 0; node < net.node_count(); ++node) {
      if (node != d && known(node).contains("d")) nodes.push_back(net.name(node));
    }
    return nodes;
  }
  std::set<std::string> everyone() const {
    std::set<std::string> names;
    for (std::size_t node = 0; node < net.node_count(); ++node) names.insert(net.name(node));
    return names;
  }

  // Runs the network for `ms` in steps of 50 ms, each step in rounds until quiet; false as soon
  // as the nodes send more discovery frames in one second than an announce storm would leave
  // room for (the run stops there).
  bool run(std::uint64_t ms) {
    std::uint64_t second_start = meter.total().frames;
    for (std::uint64_t done = 0; done <= ms; done += 50) {
      for (int round = 0; round < 200; ++round) {
        net.deliver();
        for (std::size_t node = 0; node < net.node_count(); ++node) {
          if (Status status = net.periodic(node); !status) net.errors.push_back(status.error());
        }
        if (meter.total().frames - second_start > 200 * net.node_count()) {
          ADD_FAILURE() << "announce storm: " << meter.total().frames - second_start
                        << " discovery frames within a second";
          return false;
        }
        if (net.quiet()) break;
      }
      if (done % 1000 == 0) second_start = meter.total().frames;
      if (done < ms) net.time().advance(50);
    }
    return true;
  }

  // After a change: within 10 s every node (but d, once it is cut off) announces at the idle
  // cadence (5000 ms apart) and stays there for the next minute, sending no more than idle
  // announcements take.
  void expect_idle_within_10s(const char* change) {
    SCOPED_TRACE(change);
    if (!run(10000)) return;
    meter.clear();
    if (!run(60000)) return;
    for (std::size_t node = 0; node < net.node_count(); ++node) {
      if (node == d && d_cut_off) continue;
      const std::vector<std::uint64_t> times = meter.announce_times(node);
      ASSERT_GE(times.size(), 11u) << net.name(node);
      for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 5000u) << net.name(node) << " announcement " << i;
      }
      // An announcement is at most a handful of packets per side, and a Relay passes on each
      // of the others' once per other side: 13 announcements a minute cannot take more.
      EXPECT_LE(meter.sent(node).frames, 13u * 5u * net.node_count() * 3u) << net.name(node);
    }
  }

  // True once no node but d itself knows d, within 60 s.
  bool forgets_d_within_a_minute() {
    for (std::uint64_t waited = 0; !knowing_d().empty(); waited += 1000) {
      if (waited >= 60000) {
        ADD_FAILURE() << "d still known after a minute";
        return false;
      }
      if (!run(1000)) return false;
    }
    return true;
  }

  // `a` sends 20 packets of the plain and 20 of the ordered type to d's endpoint: each arrives
  // once (on lossy links a plain one may be lost, but never arrives twice).
  void expect_exactly_once_to_d(bool lossy = false) {
    d_log->packets.clear();
    for (std::uint8_t i = 0; i < 20; ++i) {
      for (std::uint32_t type : {kPlainType, kOrderedType}) {
        ASSERT_TRUE(net.node(a).transmit_message(
            testing::make_test_packet(type, std::vector<std::uint8_t>{i}, "a")));
      }
      net.run_for(100);
    }
    net.run_for(lossy ? 30000 : 3000);
    std::map<std::uint32_t, std::vector<int>> counts;
    for (std::uint32_t type : {kPlainType, kOrderedType}) counts[type].assign(20, 0);
    for (const Packet& packet : d_log->packets) {
      ++counts[packet.data_type()].at(packet.payload()[0]);
    }
    EXPECT_EQ(counts[kOrderedType], std::vector<int>(20, 1));
    for (int copies : counts[kPlainType]) EXPECT_LE(copies, 1);
    if (!lossy) {
      EXPECT_EQ(counts[kPlainType], std::vector<int>(20, 1));
    }
  }

  TestNetwork net;
  DiscoveryMeter meter{net};
  std::shared_ptr<HandlerLog> d_log = std::make_shared<HandlerLog>();
  std::size_t a = 0;
  std::size_t d = 0;
  std::size_t d_link = 0;
  std::vector<std::size_t> links;  // every link, in the order made
  bool d_cut_off = false;  // d's link loses everything: d hears no one
};

class DiscoveryCycleTest : public ::testing::TestWithParam<Shape> {};

INSTANTIATE_TEST_SUITE_P(Shapes, DiscoveryCycleTest,
                         ::testing::Values(Shape::Routers, Shape::Relays, Shape::Mixed),
                         [](const ::testing::TestParamInfo<Shape>& shape) {
                           switch (shape.param) {
                             case Shape::Routers:
                               return "Routers";
                             case Shape::Relays:
                               return "Relays";
                             case Shape::Mixed:
                               return "Mixed";
                           }
                           return "";
                         });

TEST_P(DiscoveryCycleTest, AJoinSettlesToTheIdleCadenceAndPacketsArriveOnce) {
  Cycle cycle(GetParam());
  ASSERT_TRUE(cycle.run(3000));
  for (std::size_t node = 0; node < cycle.net.node_count(); ++node) {
    EXPECT_EQ(cycle.known(node), cycle.everyone()) << cycle.net.name(node);
  }
  cycle.expect_idle_within_10s("join");
  cycle.expect_exactly_once_to_d();
  EXPECT_TRUE(cycle.net.errors.empty());
}

TEST_P(DiscoveryCycleTest, ALeavingNodeIsGoneAtOnceAndTheNetworkSettles) {
  Cycle cycle(GetParam());
  ASSERT_TRUE(cycle.run(20000));
  ASSERT_TRUE(cycle.net.node(cycle.d).announce_leave());
  cycle.net.link(cycle.d_link).options.faults.drop = 1;  // and then it is gone
  cycle.d_cut_off = true;
  ASSERT_TRUE(cycle.net.run_until_quiet());
  EXPECT_EQ(cycle.knowing_d(), std::vector<std::string>{});
  cycle.expect_idle_within_10s("leave");
  EXPECT_EQ(cycle.knowing_d(), std::vector<std::string>{});
}

TEST_P(DiscoveryCycleTest, ASilentNodeIsForgottenWithinAMinuteAndTheNetworkSettles) {
  Cycle cycle(GetParam());
  ASSERT_TRUE(cycle.run(20000));
  cycle.net.link(cycle.d_link).options.faults.drop = 1;
  cycle.d_cut_off = true;
  ASSERT_TRUE(cycle.forgets_d_within_a_minute());
  cycle.expect_idle_within_10s("silence");
  EXPECT_EQ(cycle.knowing_d(), std::vector<std::string>{});
}

TEST_P(DiscoveryCycleTest, ALeaveLostOnTheWayToOneNodeStillSettles) {
  Cycle cycle(GetParam());
  ASSERT_TRUE(cycle.run(20000));
  // No copy of the leave reaches a.
  const std::size_t a = cycle.a;
  cycle.net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    const TestNetwork::Link& carried = cycle.net.link(link);
    if ((towards_b ? carried.b.node : carried.a.node) != a) return false;
    auto packet = unpack_packet(frame.bytes);
    return packet && packet->data_type() == kTypeDiscoveryLeave;
  };
  ASSERT_TRUE(cycle.net.node(cycle.d).announce_leave());
  cycle.net.link(cycle.d_link).options.faults.drop = 1;
  cycle.d_cut_off = true;
  // The others forget d at once; a, which never heard the leave, follows what they say, or
  // where it heard d itself (through Relays) forgets it as a node that fell silent.
  ASSERT_TRUE(cycle.net.run_until_quiet());
  for (std::size_t node = 0; node < cycle.net.node_count(); ++node) {
    if (node != a && node != cycle.d) {
      EXPECT_FALSE(cycle.known(node).contains("d")) << cycle.net.name(node);
    }
  }
  ASSERT_TRUE(cycle.forgets_d_within_a_minute());
  cycle.expect_idle_within_10s("leave lost on the way to a");
  EXPECT_EQ(cycle.knowing_d(), std::vector<std::string>{});
}

TEST_P(DiscoveryCycleTest, ALossyCycleCarriesEachReliablePacketExactlyOnce) {
  Cycle cycle(GetParam());
  ASSERT_TRUE(cycle.run(5000));
  // Every link loses a fifth of its frames, duplicates and reorders some.
  for (std::size_t link : cycle.links) {
    testing::LinkFaults& faults = cycle.net.link(link).options.faults;
    faults.drop = 0.2;
    faults.duplicate = 0.05;
    faults.reorder = 0.05;
  }
  cycle.expect_exactly_once_to_d(true);
}

}  // namespace
}  // namespace vrelmox
