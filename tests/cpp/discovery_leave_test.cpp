// A node that announced its leave stays forgotten by every node while its host keeps calling it
// (its neighbours' reaction to the leave changes its table, which must not set off an
// announcement), with and without loss, through a Router hub and through a Relay; and its host
// brings it back by an explicit announcement, a side added, a new sender id or a new address.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/discovery_helpers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::LinkOptions;
using testing::TestNetwork;

LinkOptions discovering(double drop) {
  LinkOptions options;
  options.discovery = true;
  options.faults.drop = drop;
  return options;
}

std::set<std::string> known(TestNetwork& net, std::size_t node) {
  const TopologySnapshot topology =
      net.is_relay(node) ? net.relay(node).export_topology() : net.node(node).export_topology();
  std::set<std::string> names;
  for (const TopologyBoard& board : topology.routers) names.insert(board.sender_id);
  return names;
}

// a - hub - c, the hub a Router or a Relay; c is the node that leaves.
struct Line {
  Line(bool relay_hub, double drop) : relay_hub(relay_hub) {
    a = net.add_node("a");
    hub = relay_hub ? net.add_relay("hub") : net.add_node("hub");
    c = net.add_node("c");
    net.connect(a, hub, discovering(drop));
    net.connect(hub, c, discovering(drop));
  }
  // The nodes other than c that list c.
  std::vector<std::string> knowing_c() {
    std::vector<std::string> knowing;
    for (std::size_t node : {a, hub}) {
      if (known(net, node).contains("c")) knowing.push_back(net.name(node));
    }
    return knowing;
  }

  TestNetwork net;
  bool relay_hub;
  std::size_t a = 0, hub = 0, c = 0;
};

struct LeaveCase {
  const char* name;
  bool relay_hub;
  double drop;
};

class DiscoveryLeaveTest : public ::testing::TestWithParam<LeaveCase> {};

INSTANTIATE_TEST_SUITE_P(Shapes, DiscoveryLeaveTest,
                         ::testing::Values(LeaveCase{"RouterHub", false, 0},
                                           LeaveCase{"RelayHub", true, 0},
                                           LeaveCase{"LossyRouterHub", false, 0.2},
                                           LeaveCase{"LossyRelayHub", true, 0.2}),
                         [](const auto& shape) { return std::string(shape.param.name); });

TEST_P(DiscoveryLeaveTest, ALeaverWhoseHostKeepsCallingItStaysForgottenUntilItAnnounces) {
  const LeaveCase& param = GetParam();
  Line line(param.relay_hub, param.drop);
  line.net.run_for(10000);
  const std::set<std::string> everyone = {"a", "c", "hub"};
  for (std::size_t node : {line.a, line.hub, line.c}) {
    ASSERT_EQ(known(line.net, node), everyone) << line.net.name(node);
  }
  // The leave is sent on a lossless moment; afterwards every link keeps its loss, and the host
  // keeps calling c (the test network polls and processes every node) for a minute, twice the
  // time in which a silent node is forgotten.
  ASSERT_TRUE(line.net.node(line.c).announce_leave());
  const bool lossy = param.drop > 0;
  for (std::uint64_t second = 1; second <= 60; ++second) {
    line.net.run_for(1000);
    // Without loss the leave is heard at once; a copy lost on a lossy link leaves c to the
    // 30 s expiry of a node that says nothing of itself.
    if (!lossy || second > 31) {
      EXPECT_EQ(line.knowing_c(), std::vector<std::string>{}) << second << " s after the leave";
    }
  }
  EXPECT_TRUE(line.net.errors.empty());
  // Its host brings it back.
  ASSERT_TRUE(line.net.node(line.c).announce_discovery(false));
  line.net.run_for(10000);
  EXPECT_EQ(line.knowing_c(), (std::vector<std::string>{"a", "hub"}));
}

// What brings a node that left back (each on its own pair of nodes, a - c).
struct RejoinCase {
  const char* name;
  std::function<void(Router&)> act;
  const char* known_as;
};

TEST(DiscoveryRejoinTest, EachDocumentedHostActionBringsALeaverBack) {
  testing::register_discovery_test_schema();
  const std::vector<RejoinCase> cases = {
      {"an announcement", [](Router& c) { ASSERT_TRUE(c.announce_discovery(true)); }, "c"},
      {"a side added",
       [](Router& c) {
         c.add_side(make_shared_string("spare"),
                    testing::recording_packed_tx(std::make_shared<testing::SideLog>()),
                    SideTransportConfig::plain(), false);
       },
       "c"},
      {"a new sender id", [](Router& c) { c.set_sender_id("c2"); }, "c2"},
      {"a new address", [](Router& c) { ASSERT_TRUE(c.configure_address(1, 4242)); }, "c"},
  };
  for (const RejoinCase& rejoin : cases) {
    SCOPED_TRACE(rejoin.name);
    TestNetwork net;
    const std::size_t a = net.add_node("a");
    const std::size_t c = net.add_node("c");
    net.connect(a, c, discovering(0));
    net.run_for(3000);
    ASSERT_TRUE(known(net, a).contains("c"));
    ASSERT_TRUE(net.node(c).announce_leave());
    net.run_for(40000);
    ASSERT_FALSE(known(net, a).contains("c"));
    ASSERT_FALSE(known(net, a).contains(rejoin.known_as));
    rejoin.act(net.node(c));
    net.run_for(3000);
    EXPECT_TRUE(known(net, a).contains(rejoin.known_as));
    EXPECT_TRUE(net.errors.empty());
  }
}

}  // namespace
}  // namespace vrelmox
