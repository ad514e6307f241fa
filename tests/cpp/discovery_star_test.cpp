// Stars of Routers through Relays on the test network: thirty Routers on one Relay, and on two
// Relays in a chain, settle with the default memory limits (every node knows every other), stay
// settled with nothing evicted and traffic at the announce cadence, and every Relay holds back
// what it passes on (DiscoveryOutbox) instead of queueing a copy for every side at once.
//
// The five-minute runs and the search for the largest star that settles are disabled (they take
// minutes in a sanitizer build); run them with
//   build/test/tests/discovery_star_test --gtest_also_run_disabled_tests
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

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

// `routers` Routers split evenly over `relays` Relays joined in a chain.
struct Star {
  Star(std::size_t routers, std::size_t relays) {
    for (std::size_t i = 0; i < relays; ++i)
      hubs.push_back(net.add_relay("relay" + std::to_string(i)));
    for (std::size_t i = 1; i < relays; ++i) net.connect(hubs[i - 1], hubs[i], discovering());
    for (std::size_t i = 0; i < routers; ++i) {
      leaves.push_back(net.add_node("n" + std::to_string(i)));
      net.connect(hubs[i * relays / routers], leaves.back(), discovering());
    }
  }

  // The Routers that know every node of the network.
  std::size_t knowing_everyone() {
    std::size_t count = 0;
    for (std::size_t leaf : leaves) {
      const TopologySnapshot topology = net.node(leaf).export_topology();
      std::set<std::string> names;
      for (const TopologyBoard& board : topology.routers) names.insert(board.sender_id);
      if (names.size() == net.node_count()) ++count;
    }
    return count;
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
  std::vector<std::size_t> hubs;
  std::vector<std::size_t> leaves;
};

struct StarCase {
  const char* name;
  std::size_t routers;
  std::size_t relays;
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
    Star star(shape.routers, shape.relays);
    testing::DiscoveryMeter meter(star.net);
    std::uint64_t settled_ms = 0;
    while (star.knowing_everyone() != shape.routers && settled_ms < 10000) {
      star.net.run_for(100);
      settled_ms += 100;
    }
    ASSERT_EQ(star.knowing_everyone(), shape.routers) << "not settled after 10 s";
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
    EXPECT_TRUE(star.net.errors.empty());
  }
};

INSTANTIATE_TEST_SUITE_P(Shapes, RelayStarTest,
                         ::testing::Values(StarCase{"star30_one_relay", 30, 1},
                                           StarCase{"star30_two_relays", 30, 2}),
                         [](const ::testing::TestParamInfo<StarCase>& shape) {
                           return std::string(shape.param.name);
                         });

TEST_P(RelayStarTest, ThirtyRoutersSettleAndStaySettled) {
  run_star(1, 30000);
}

TEST_P(RelayStarTest, DISABLED_ThirtyRoutersStaySettledForFiveMinutes) {
  run_star(5, 60000);
}

// The largest star on one Relay whose Routers all know everyone after a minute and still do a
// minute later (printed).
TEST(RelayStarSizeTest, DISABLED_LargestStarThatSettles) {
  std::size_t largest = 0;
  for (std::size_t routers = 30; routers <= 60; routers += 2) {
    Star star(routers, 1);
    star.net.run_for(60000);
    const bool settled = star.knowing_everyone() == routers;
    star.net.run_for(60000);
    const bool stays = star.knowing_everyone() == routers;
    std::printf("star of %zu: %s, %llu queued packets evicted\n", routers,
                settled && stays ? "settled" : "not settled",
                static_cast<unsigned long long>(star.evicted()));
    if (!settled || !stays) break;
    largest = routers;
  }
  std::printf("largest star that settles: %zu Routers\n", largest);
  EXPECT_GE(largest, 30u);
}

}  // namespace
}  // namespace vrelmox
