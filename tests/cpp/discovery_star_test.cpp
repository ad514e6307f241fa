// Stars of Routers through Relays on the test network: thirty Routers on one Relay, and on two
// Relays in a chain, forty started together on one Relay (or joined 500 ms apart), and thirty on
// a tree of Relays (a backbone Relay and three Relays of ten Routers each) settle with the
// default memory limits (every node, Relays included, knows every other), stay settled with
// nothing evicted and traffic at the announce cadence, and every Relay holds back what it passes
// on (DiscoveryOutbox) instead of queueing a copy for every side at once.
//
// The five-minute runs and the search for the largest star and tree that settle are disabled
// (they take minutes in a sanitizer build); run them with
//   build/test/tests/discovery_star_test --gtest_also_run_disabled_tests
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/stderr_lines.hpp"
#include "support/discovery_meter.hpp"
#include "support/node_access.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

LinkOptions discovering() {
  LinkOptions options;
  options.discovery = true;
  return options;
}

enum class Hubs { Chain, Tree };

// The names a node knows (its own among them).
std::set<std::string> names_known_by(TestNetwork& net, std::size_t node) {
  const TopologySnapshot topology =
      net.is_relay(node) ? net.relay(node).export_topology() : net.node(node).export_topology();
  std::set<std::string> names;
  for (const TopologyBoard& board : topology.routers) names.insert(board.sender_id);
  return names;
}

// `routers` Routers split evenly over `relays` Relays, joined in a chain or each to a backbone
// Relay of their own (a tree); the Routers all join at once, or `apart_ms` after each other.
struct Star {
  Star(std::size_t routers, std::size_t relays, Hubs shape = Hubs::Chain,
       std::uint64_t apart_ms = 0) {
    if (shape == Hubs::Tree) backbone = net.add_relay("backbone");
    for (std::size_t i = 0; i < relays; ++i)
      hubs.push_back(net.add_relay("relay" + std::to_string(i)));
    for (std::size_t i = 0; i < relays; ++i) {
      if (shape == Hubs::Tree) {
        net.connect(*backbone, hubs[i], discovering());
      } else if (i > 0) {
        net.connect(hubs[i - 1], hubs[i], discovering());
      }
    }
    for (std::size_t i = 0; i < routers; ++i) {
      if (apart_ms != 0 && i != 0) net.run_for(apart_ms);
      leaves.push_back(net.add_node("n" + std::to_string(i)));
      net.connect(hubs[i * relays / routers], leaves.back(), discovering());
    }
  }

  std::set<std::string> known_by(std::size_t node) { return names_known_by(net, node); }
  // The Routers that know every node of the network.
  std::size_t knowing_everyone() {
    std::size_t count = 0;
    for (std::size_t leaf : leaves) count += known_by(leaf).size() == net.node_count() ? 1 : 0;
    return count;
  }
  // The Relays that know every node of the network: each has heard every Router (it passes a
  // Router's traffic on only toward the sides it heard the Router's destinations on).
  std::size_t relays_knowing_everyone() {
    std::size_t count = 0;
    for (std::size_t node = 0; node < net.node_count(); ++node) {
      if (net.is_relay(node) && known_by(node).size() == net.node_count()) ++count;
    }
    return count;
  }
  std::size_t relay_count() const { return hubs.size() + (backbone ? 1 : 0); }
  bool settled(std::size_t routers) {
    return knowing_everyone() == routers && relays_knowing_everyone() == relay_count();
  }

  // Queued packets every node evicted to make room, and topology entries its budget evicted.
  std::uint64_t evicted() {
    std::uint64_t total = 0;
    for (std::size_t node = 0; node < net.node_count(); ++node) {
      const RuntimeStats stats = net.is_relay(node) ? net.relay(node).export_runtime_stats()
                                                    : net.node(node).export_runtime_stats();
      total += stats.queues.queued_packets_evicted;
    }
    return total;
  }
  // Discovery packets the nodes had no room to record.
  std::uint64_t refused() {
    std::uint64_t total = 0;
    for (std::size_t node = 0; node < net.node_count(); ++node) {
      const RuntimeStats stats = net.is_relay(node) ? net.relay(node).export_runtime_stats()
                                                    : net.node(node).export_runtime_stats();
      total += stats.discovery.topology_refused;
    }
    return total;
  }
  bool topology_evicted() {
    for (std::size_t node = 0; node < net.node_count(); ++node) {
      const bool evicted =
          net.is_relay(node) ? !inspect(net.relay(node)).state()->tables.evicted_announcers.empty()
                             : !inspect(net.node(node)).state()->tables.evicted_announcers.empty();
      if (evicted) return true;
    }
    return false;
  }

  TestNetwork net;
  std::optional<std::size_t> backbone;
  std::vector<std::size_t> hubs;
  std::vector<std::size_t> leaves;
};

struct StarCase {
  const char* name;
  std::size_t routers;
  std::size_t relays;
  Hubs shape = Hubs::Chain;
  std::uint64_t apart_ms = 0;
};

class RelayStarTest : public ::testing::TestWithParam<StarCase> {
 protected:
  // Joins the star, checks it settles within 10 s, then for `windows` spans of `window_ms` that
  // every Router keeps knowing everyone (looked at every 10 s) and that no node evicts anything,
  // with each span's discovery frames at the first Relay and the first Router within the announce
  // cadence: one announcement every 5000 ms, at which a Router sends its address and topology
  // packets, and a Relay at most 3 packets of its own on each side and, on each of its other
  // sides, the 2 of every node. The figures are printed per minute.
  void run_star(std::uint64_t windows, std::uint64_t window_ms) {
    const StarCase& shape = GetParam();
    Star star(shape.routers, shape.relays, shape.shape, shape.apart_ms);
    testing::DiscoveryMeter meter(star.net);
    std::uint64_t settled_ms = 0;
    while (!star.settled(shape.routers) && settled_ms < 10000) {
      star.net.run_for(100);
      settled_ms += 100;
    }
    ASSERT_EQ(star.knowing_everyone(), shape.routers) << "not settled after 10 s";
    ASSERT_EQ(star.relays_knowing_everyone(), star.relay_count()) << "not settled after 10 s";
    star.net.run_for(15000);  // the announcements back off to their 5000 ms cadence
    const std::size_t relay = star.hubs[0];
    const std::size_t router = star.leaves[0];
    const std::uint64_t announcements = window_ms / 5000 + 1;
    const std::uint64_t relay_sides = inspect(star.net.relay(relay)).state()->sides.size();
    const std::uint64_t relay_cadence =
        announcements * relay_sides * (3 + 2 * star.net.node_count());
    for (std::uint64_t window = 1; window <= windows; ++window) {
      meter.clear();
      for (std::uint64_t ms = 0; ms < window_ms; ms += 10000) {
        star.net.run_for(10000);
        ASSERT_EQ(star.knowing_everyone(), shape.routers) << "span " << window;
        ASSERT_EQ(star.relays_knowing_everyone(), star.relay_count()) << "span " << window;
      }
      const std::uint64_t relay_frames = meter.sent(relay).frames;
      const std::uint64_t router_frames = meter.sent(router).frames;
      const std::uint64_t per_minute = 60000 / window_ms;
      std::printf(
          "%s span %llu: relay %llu frames/min, router %llu frames/min (settled in %llu ms)\n",
          shape.name, static_cast<unsigned long long>(window),
          static_cast<unsigned long long>(relay_frames * per_minute),
          static_cast<unsigned long long>(router_frames * per_minute),
          static_cast<unsigned long long>(settled_ms));
      RecordProperty(std::string(shape.name) + "_relay_frames_per_minute",
                     static_cast<int>(relay_frames * per_minute));
      RecordProperty(std::string(shape.name) + "_router_frames_per_minute",
                     static_cast<int>(router_frames * per_minute));
      EXPECT_LE(router_frames, 2 * announcements) << "span " << window;
      EXPECT_LE(relay_frames, relay_cadence) << "span " << window;
    }
    EXPECT_EQ(star.evicted(), 0u);
    EXPECT_FALSE(star.topology_evicted());
    EXPECT_EQ(star.refused(), 0u);
    EXPECT_TRUE(star.net.errors.empty());
  }
};

std::string shape_name(const ::testing::TestParamInfo<StarCase>& shape) {
  return std::string(shape.param.name);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelayStarTest,
                         ::testing::Values(StarCase{"star30_one_relay", 30, 1},
                                           StarCase{"star30_two_relays", 30, 2},
                                           StarCase{"tree30_three_relays", 30, 3, Hubs::Tree}),
                         shape_name);

// Larger shapes, run with the disabled tests (minutes each in a sanitizer build): forty Routers
// on one Relay started together, or joined 500 ms apart.
class LargeRelayStarTest : public RelayStarTest {};
INSTANTIATE_TEST_SUITE_P(Shapes, LargeRelayStarTest,
                         ::testing::Values(StarCase{"star40_one_relay_together", 40, 1},
                                           StarCase{"star40_one_relay_apart", 40, 1, Hubs::Chain,
                                                    500}),
                         shape_name);

TEST_P(RelayStarTest, RoutersSettleAndStaySettled) {
  run_star(1, 30000);
}

TEST_P(RelayStarTest, DISABLED_RoutersStaySettledForFiveMinutes) {
  run_star(5, 60000);
}

TEST_P(LargeRelayStarTest, DISABLED_RoutersSettleAndStaySettled) {
  run_star(1, 30000);
}

TEST_P(LargeRelayStarTest, DISABLED_RoutersStaySettledForFiveMinutes) {
  run_star(5, 60000);
}

// Forty Routers started together on one Relay: the burst of their first announcements does not
// cost the Relay its view (it held part of them for good), and every node, the Relay included,
// knows every other within 10 s and goes on knowing it, with nothing refused.
TEST(RelayStarBurstTest, FortyRoutersStartedTogetherOnOneRelaySettle) {
  Star star(40, 1);
  std::uint64_t settled_ms = 0;
  while (!star.settled(40) && settled_ms < 10000) {
    star.net.run_for(100);
    settled_ms += 100;
  }
  ASSERT_EQ(star.knowing_everyone(), 40u) << "not settled after 10 s";
  ASSERT_EQ(star.relays_knowing_everyone(), 1u) << "not settled after 10 s";
  for (int look = 0; look < 3; ++look) {
    star.net.run_for(5000);
    ASSERT_TRUE(star.settled(40)) << "look " << look;
  }
  EXPECT_FALSE(star.topology_evicted());
  EXPECT_EQ(star.refused(), 0u);
  EXPECT_TRUE(star.net.errors.empty());
}

// The largest network of a shape, started all at once, whose every node knows every other
// after 30 s and at every look (each 5 s) for a minute after that, with nothing refused or
// evicted (printed, with the figures of each size tried).
std::size_t largest_that_settles(const char* what, std::size_t relays, Hubs shape,
                                 std::size_t from, std::size_t step) {
  std::size_t largest = 0;
  for (std::size_t routers = from;; routers += step) {
    Star star(routers, relays, shape);
    star.net.run_for(30000);
    bool settled = true;
    for (int look = 0; look < 12 && settled; ++look) {
      star.net.run_for(5000);
      settled = star.settled(routers);
    }
    const bool clean = settled && star.evicted() == 0 && star.refused() == 0;
    std::printf("%s of %zu Routers: %s, %llu queued packets evicted, %llu discovery packets "
                "refused\n",
                what, routers, clean ? "settled" : "not settled",
                static_cast<unsigned long long>(star.evicted()),
                static_cast<unsigned long long>(star.refused()));
    if (!clean) break;
    largest = routers;
  }
  std::printf("largest %s that settles: %zu Routers\n", what, largest);
  return largest;
}

TEST(RelayStarSizeTest, DISABLED_LargestStarThatSettles) {
  EXPECT_GE(largest_that_settles("star on one Relay", 1, Hubs::Chain, 40, 2), 40u);
}

TEST(RelayStarSizeTest, DISABLED_LargestTreeThatSettles) {
  EXPECT_GE(largest_that_settles("tree of three Relays", 3, Hubs::Tree, 30, 3), 30u);
}

// A node whose budget cannot hold the whole network (sixteen Routers joining one Relay 500 ms
// apart, the Relay or one Router given a budget of a few kilobytes) keeps the view it has: after
// the first half minute no node's view changes for two minutes (no node appears and vanishes),
// the node counts the discovery packets it had no room for (topology_refused, rising as the
// others go on announcing), says so once on standard error, and evicts nothing from its table.
// The parameter: the Relay is given the small budget, or one of the Routers.
class BudgetTooSmallTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Nodes, BudgetTooSmallTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& small_relay) {
                           return std::string(small_relay.param ? "relay" : "router");
                         });

TEST_P(BudgetTooSmallTest, AViewThatCannotHoldTheNetworkHoldsStillAndCountsWhatItRefused) {
  const MemoryConfig small{.max_queue_budget = 12 * 1024};
  const bool small_relay = GetParam();
  forget_stderr_lines();  // earlier lines would hold these back
  ::testing::internal::CaptureStderr();
  TestNetwork net;
  const std::size_t relay = net.add_relay("relay", small_relay ? small : MemoryConfig{});
  std::vector<std::size_t> routers;
  for (std::size_t i = 0; i < 16; ++i) {
    net.run_for(500);
    const bool tight = !small_relay && i == 0;
    routers.push_back(net.add_node("n" + std::to_string(i), {}, [&](RouterConfig& config) {
      if (tight) config.set_memory(small);
    }));
    net.connect(relay, routers.back(), discovering());
  }
  const std::size_t tight = small_relay ? relay : routers[0];
  auto view = [&](std::size_t node) { return names_known_by(net, node); };
  auto refused = [&] {
    return net.is_relay(tight) ? net.relay(tight).export_runtime_stats().discovery.topology_refused
                               : net.node(tight).export_runtime_stats().discovery.topology_refused;
  };
  net.run_for(30000);
  std::vector<std::set<std::string>> settled;
  for (std::size_t node = 0; node < net.node_count(); ++node) settled.push_back(view(node));
  const std::uint64_t refused_at_30s = refused();
  for (int look = 0; look < 24; ++look) {
    net.run_for(5000);
    for (std::size_t node = 0; node < net.node_count(); ++node) {
      ASSERT_EQ(view(node), settled[node]) << net.name(node) << " at look " << look;
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The node holds part of the network, within its room, and counts the rest as it comes.
  EXPECT_LT(settled[tight].size(), net.node_count());
  EXPECT_GT(settled[tight].size(), 1u);
  EXPECT_GT(refused(), refused_at_30s);
  // Said once; nothing evicted from any table.
  const std::string full = "topology table is full";
  const std::size_t first = err.find(full);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(full, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("topology route evicted"), std::string::npos) << err;
  EXPECT_TRUE(net.errors.empty());
}

}  // namespace
}  // namespace vrelmox
