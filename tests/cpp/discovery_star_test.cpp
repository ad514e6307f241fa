// Stars of Routers through Relays on the test network: thirty Routers on one Relay, and on two
// Relays in a chain, forty started together on one Relay (or joined 500 ms apart), and thirty on
// a tree of Relays (a backbone Relay and three Relays of ten Routers each) settle with the
// default memory limits (every node, Relays included, knows every other), stay settled with
// nothing evicted and traffic at the announce cadence, and every Relay holds back what it passes
// on (DiscoveryOutbox) instead of queueing a copy for every side at once. Networks on a budget
// that holds them stay settled with nothing refused, evicted or warned of, also started all at
// once; networks on a budget that cannot hold them keep the views they have, and count and report
// what they leave out.
//
// The five-minute runs and the search for the largest star and tree that settle are disabled
// (they take minutes in a sanitizer build); run them with
//   build/test/tests/discovery_star_test --gtest_also_run_disabled_tests
// (the search for the sizes, in a Release build: build/release/tests/discovery_star_test
// --gtest_also_run_disabled_tests --gtest_filter='*LargestThatSettles*').
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/stderr_lines.hpp"
#include "support/discovery_meter.hpp"
#include "support/network_names.hpp"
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

using testing::name_of_length;
using testing::names_known_by;

// `routers` Routers split evenly over `relays` Relays, joined in a chain or each to a backbone
// Relay of their own (a tree); the Routers all join at once, or `apart_ms` after each other.
// Every node has names of at least `name_length` characters and the memory limits `memory`; the
// Routers keep time sync on when `timesync` (as a host's Router built with the defaults does).
struct Star {
  Star(std::size_t routers, std::size_t relays, Hubs shape = Hubs::Chain,
       std::uint64_t apart_ms = 0, std::size_t name_length = 0, MemoryConfig memory = {},
       bool timesync = false) {
    auto named = [&](const std::string& base) { return name_of_length(base, name_length); };
    if (shape == Hubs::Tree) backbone = net.add_relay(named("backbone"), memory);
    for (std::size_t i = 0; i < relays; ++i)
      hubs.push_back(net.add_relay(named("relay" + std::to_string(i)), memory));
    for (std::size_t i = 0; i < relays; ++i) {
      if (shape == Hubs::Tree) {
        net.connect(*backbone, hubs[i], discovering());
      } else if (i > 0) {
        net.connect(hubs[i - 1], hubs[i], discovering());
      }
    }
    for (std::size_t i = 0; i < routers; ++i) {
      if (apart_ms != 0 && i != 0) net.run_for(apart_ms);
      leaves.push_back(net.add_node(named("n" + std::to_string(i)), {}, [&](RouterConfig& config) {
        config.set_memory(memory);
        if (timesync) config.timesync = TimeSyncConfig{};
      }));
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

// A network: its shape, how its Routers start (together, or `apart_ms` after each other), the
// length of its names and every node's max_queue_budget (0: the default). Its Routers keep the
// default settings of a host's Router, time sync on.
struct NetworkCase {
  const char* name;
  std::size_t routers;
  std::size_t relays = 1;
  Hubs shape = Hubs::Chain;
  std::size_t name_length = 0;
  std::uint64_t budget = 0;
  std::uint64_t apart_ms = 0;
};

void PrintTo(const NetworkCase& network, std::ostream* out) { *out << network.name; }

std::string network_name(const ::testing::TestParamInfo<NetworkCase>& network) {
  return std::string(network.param.name);
}

MemoryConfig budget_of(const NetworkCase& network) {
  MemoryConfig memory;
  if (network.budget != 0) memory.max_queue_budget = network.budget;
  return memory;
}

Star make_network(const NetworkCase& network) {
  return Star(network.routers, network.relays, network.shape, network.apart_ms,
              network.name_length, budget_of(network), true);
}

// Every node's view, by node.
std::vector<std::set<std::string>> views_of(Star& star) {
  std::vector<std::set<std::string>> views;
  for (std::size_t node = 0; node < star.net.node_count(); ++node) {
    views.push_back(star.known_by(node));
  }
  return views;
}

// What standard error said from its making until text() (once); released also when a failed
// assertion ends the test first.
class StderrCapture {
 public:
  StderrCapture() {
    forget_stderr_lines();  // earlier lines would hold these back
    ::testing::internal::CaptureStderr();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

constexpr const char* kTableFull = "topology table is full";
constexpr const char* kRouteEvicted = "topology route evicted";
constexpr const char* kDiscoveryDropped = "discovery dropped for want of queue room";

// ---- a network its budget cannot hold --------------------------------------------------------

// Every node given a budget that cannot hold the whole network, started together: after its
// first 30 s no node drops a node it lists while the network does not change (in a star as in a
// tree, also while the hub's queues cannot hold a round of announcements; a view may still
// grow), the nodes left out are counted (topology_refused rises as they go on
// announcing), standard error says the table is full, and no node gives up a node it lists.
class ShortBudgetTest : public ::testing::TestWithParam<NetworkCase> {};

INSTANTIATE_TEST_SUITE_P(Networks, ShortBudgetTest,
                         ::testing::Values(NetworkCase{"star16", 16, 1, Hubs::Chain, 0, 12000},
                                           NetworkCase{"tree15", 15, 3, Hubs::Tree, 0, 12000}),
                         network_name);

// The five-minute runs of the stars that did not hold still (disabled: minutes in a sanitizer
// build): 40 Routers with 40-character names on a 30,000-byte budget, whose hub cannot hold a
// round of their announcements either.
class LongShortBudgetTest : public ShortBudgetTest {};
INSTANTIATE_TEST_SUITE_P(
    Networks, LongShortBudgetTest,
    ::testing::Values(NetworkCase{"star40_long_names", 40, 1, Hubs::Chain, 40, 30000},
                      NetworkCase{"tree40", 40, 3, Hubs::Tree, 0, 24000}),
    network_name);

void check_short_budget_holds_still(const NetworkCase& network, std::uint64_t looks) {
  StderrCapture captured;
  Star star = make_network(network);
  star.net.run_for(30000);
  std::vector<std::set<std::string>> listed = views_of(star);
  const std::uint64_t refused_at_30s = star.refused();
  for (std::uint64_t look = 0; look < looks; ++look) {
    star.net.run_for(5000);
    std::vector<std::set<std::string>> views = views_of(star);
    for (std::size_t node = 0; node < views.size(); ++node) {
      ASSERT_TRUE(std::ranges::includes(views[node], listed[node]))
          << star.net.name(node) << " lost a node at look " << look;
    }
    listed = std::move(views);
  }
  const std::string err = captured.text();
  std::size_t partial = 0;
  for (const auto& view : listed) partial += view.size() < star.net.node_count() ? 1 : 0;
  EXPECT_GT(partial, 0u) << "the budget holds the network: no case";
  EXPECT_GT(star.refused(), refused_at_30s);
  EXPECT_NE(err.find(kTableFull), std::string::npos) << err;
  // A hub that had to give up discovery for want of queue room said so too.
  if (star.evicted() != 0) {
    EXPECT_NE(err.find(kDiscoveryDropped), std::string::npos) << err;
  }
  EXPECT_EQ(err.find(kRouteEvicted), std::string::npos) << err;
  EXPECT_TRUE(star.net.errors.empty());
}

TEST_P(ShortBudgetTest, ViewsHoldStillAndWhatIsLeftOutIsCounted) {
  check_short_budget_holds_still(GetParam(), 18);
}

TEST_P(LongShortBudgetTest, DISABLED_ViewsHoldStillForFiveMinutes) {
  check_short_budget_holds_still(GetParam(), 54);
}

// One node whose budget cannot hold the whole network (sixteen Routers joining one Relay 500 ms
// apart, the Relay or one Router given a budget of a few kilobytes) keeps the view it has: after
// the first half minute no node's view changes for two minutes, the node counts the nodes it had
// no room for (topology_refused, rising as they go on announcing), says so once on standard
// error, and evicts nothing from its table.
// The parameter: the Relay is given the small budget, or one of the Routers.
class BudgetTooSmallTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Nodes, BudgetTooSmallTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& small_relay) {
                           return std::string(small_relay.param ? "relay" : "router");
                         });

TEST_P(BudgetTooSmallTest, AViewThatCannotHoldTheNetworkHoldsStillAndCountsWhatItRefused) {
  const MemoryConfig small{.max_queue_budget = 8 * 1024};
  const bool small_relay = GetParam();
  StderrCapture captured;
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
  const std::string err = captured.text();
  // The node holds part of the network, within its room, and counts the rest as it comes.
  EXPECT_LT(settled[tight].size(), net.node_count());
  EXPECT_GT(settled[tight].size(), 1u);
  EXPECT_GT(refused(), refused_at_30s);
  // Said once; nothing evicted from any table.
  const std::size_t first = err.find(kTableFull);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(kTableFull, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find(kRouteEvicted), std::string::npos) << err;
  EXPECT_TRUE(net.errors.empty());
}

// ---- networks their budget holds ---------------------------------------------------------------

// Routers started together on one Relay, on a budget that holds them: every node knows every
// other within 10 s and at every look (each 5 s) for a minute and a half after the first 30 s;
// the hub never gives up discovery for want of queue room (its announcements and the ones it
// passes on, a round of every node's at once), and no node refuses or evicts anything or warns.
// A star of N nodes costs each of them room in proportion to N (a node heard through the Relay
// is joined to the Relay, not to every node of the star), so the hub's round of announcements
// and every table fit where they did not.
class SettledNetworkTest : public ::testing::TestWithParam<NetworkCase> {};

// star19_40_chars is the largest star of 40-character names started together whose hub's
// queues hold a round of announcements on a 24,000-byte budget (queue room, not table room, is
// the limit there, as with the default budget): one Router more is QueueRoomTest's case.
INSTANTIATE_TEST_SUITE_P(
    Networks, SettledNetworkTest,
    ::testing::Values(NetworkCase{"star16_14_chars", 16, 1, Hubs::Chain, 14, 24000},
                      NetworkCase{"star19_40_chars", 19, 1, Hubs::Chain, 40, 24000},
                      NetworkCase{"tree9", 9, 3, Hubs::Tree, 0, 16000}),
    network_name);

// The largest sizes the README's capacity table states for networks started together, with the
// default budget, for five minutes (disabled: an hour in a sanitizer build, minutes in Release).
class LongSettledNetworkTest : public SettledNetworkTest {};
INSTANTIATE_TEST_SUITE_P(
    Networks, LongSettledNetworkTest,
    ::testing::Values(NetworkCase{"star108_13_chars", 108, 1, Hubs::Chain, 13},
                      NetworkCase{"star89_40_chars", 89, 1, Hubs::Chain, 40},
                      NetworkCase{"tree117_13_chars", 117, 3, Hubs::Tree, 13},
                      NetworkCase{"tree94_40_chars", 94, 3, Hubs::Tree, 40}),
    network_name);

void check_network_stays_settled(const NetworkCase& network, std::uint64_t looks) {
  StderrCapture captured;
  Star star = make_network(network);
  std::uint64_t settled_ms = 0;
  while (!star.settled(network.routers) && settled_ms < 10000) {
    star.net.run_for(100);
    settled_ms += 100;
  }
  ASSERT_TRUE(star.settled(network.routers)) << "not settled after 10 s";
  star.net.run_for(30000 - settled_ms);
  for (std::uint64_t look = 0; look < looks; ++look) {
    star.net.run_for(5000);
    ASSERT_EQ(star.knowing_everyone(), network.routers) << "look " << look;
    ASSERT_EQ(star.relays_knowing_everyone(), star.relay_count()) << "look " << look;
  }
  const std::string err = captured.text();
  EXPECT_EQ(star.evicted(), 0u);
  EXPECT_EQ(star.refused(), 0u);
  EXPECT_FALSE(star.topology_evicted());
  EXPECT_EQ(err.find(kTableFull), std::string::npos) << err;
  EXPECT_EQ(err.find(kRouteEvicted), std::string::npos) << err;
  EXPECT_EQ(err.find(kDiscoveryDropped), std::string::npos) << err;
  EXPECT_TRUE(star.net.errors.empty());
}

TEST_P(SettledNetworkTest, StaysSettledWithNothingRefusedOrEvicted) {
  check_network_stays_settled(GetParam(), 18);
}

TEST_P(LongSettledNetworkTest, DISABLED_StaysSettledForFiveMinutes) {
  check_network_stays_settled(GetParam(), 54);
}

// One Router more than the hub's queues hold a round of announcements for, all started together
// (20 Routers with 40-character names on 24,000-byte budgets, whose tables have room for every
// node): the hub gives up some of the discovery it passes on, round after round, counted in its
// queued_packets_evicted (at no other node), and standard error says so once. No node is left out
// for want of table room, so topology_refused stays 0 and nothing says the table is full.
TEST(QueueRoomTest, OneRouterPastTheHubsQueueRoomIsCountedAtTheHubAndSaidOnce) {
  StderrCapture captured;
  Star star = make_network(NetworkCase{"star20_40_chars", 20, 1, Hubs::Chain, 40, 24000});
  star.net.run_for(30000);
  const std::uint64_t evicted_at_30s = star.evicted();
  star.net.run_for(10000);  // two more rounds of announcements
  const std::string err = captured.text();
  const std::size_t hub = star.hubs[0];
  EXPECT_GT(star.net.relay(hub).export_runtime_stats().queues.queued_packets_evicted, 0u);
  EXPECT_GT(star.evicted(), evicted_at_30s) << "given up once, not round after round";
  for (std::size_t leaf : star.leaves) {
    EXPECT_EQ(star.net.node(leaf).export_runtime_stats().queues.queued_packets_evicted, 0u);
  }
  EXPECT_EQ(star.refused(), 0u);
  const std::size_t first = err.find(kDiscoveryDropped);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(kDiscoveryDropped, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find(kTableFull), std::string::npos) << err;
  EXPECT_TRUE(star.net.errors.empty());
}

// ---- the largest networks that settle ---------------------------------------------------------

// Whether a network of `routers` settles within 30 s and stays settled at every look (each 5 s)
// for three minutes after, with nothing evicted or refused anywhere; printed with its figures.
bool settles(NetworkCase network, std::size_t routers) {
  network.routers = routers;
  Star star = make_network(network);
  star.net.run_for(30000);
  bool settled = star.settled(routers);
  for (int look = 0; look < 36 && settled; ++look) {
    star.net.run_for(5000);
    settled = star.settled(routers);
  }
  const bool clean = settled && star.evicted() == 0 && star.refused() == 0;
  std::size_t least = star.net.node_count();
  for (const auto& view : views_of(star)) least = std::min(least, view.size());
  std::printf("%s of %zu Routers: %s; least known %zu of %zu, %llu queued packets evicted, %llu "
              "discovery packets refused\n",
              network.name, routers, clean ? "settled" : "not settled", least,
              star.net.node_count(), static_cast<unsigned long long>(star.evicted()),
              static_cast<unsigned long long>(star.refused()));
  std::fflush(stdout);
  return clean;
}

// The largest network of the case's shape that settles: sizes `step` apart from `from`, then
// narrowed to one Router.
std::size_t largest_that_settles(const NetworkCase& network, std::size_t from, std::size_t step) {
  std::size_t good = 0, bad = 0;
  for (std::size_t routers = from;; routers += step) {
    if (!settles(network, routers)) {
      bad = routers;
      break;
    }
    good = routers;
  }
  while (bad - good > 1) {
    const std::size_t middle = good + (bad - good) / 2;
    (settles(network, middle) ? good : bad) = middle;
  }
  std::printf("largest %s that settles: %zu Routers\n", network.name, good);
  return good;
}

// The largest star and tree on the test network (disabled: minutes to hours in a sanitizer build;
// run in a Release build), started together and joined 200 ms apart, with names of 13 and 40
// characters, on the default budget, Routers with time sync on: a check of the sizes
// bench/capacity.py measures for the README's capacity table, on a network whose links hand
// frames over within the same moment as its do.
struct SizeCase {
  NetworkCase network;
  std::size_t from;
  std::size_t step;
};
void PrintTo(const SizeCase& size, std::ostream* out) { *out << size.network.name; }
class NetworkSizeTest : public ::testing::TestWithParam<SizeCase> {};
INSTANTIATE_TEST_SUITE_P(
    Shapes, NetworkSizeTest,
    ::testing::Values(
        SizeCase{{"star_together_13_chars", 0, 1, Hubs::Chain, 13}, 100, 10},
        SizeCase{{"star_together_40_chars", 0, 1, Hubs::Chain, 40}, 80, 10},
        SizeCase{{"star_apart_13_chars", 0, 1, Hubs::Chain, 13, 0, 200}, 130, 10},
        SizeCase{{"star_apart_40_chars", 0, 1, Hubs::Chain, 40, 0, 200}, 110, 10},
        SizeCase{{"tree_together_13_chars", 0, 3, Hubs::Tree, 13}, 110, 10},
        SizeCase{{"tree_together_40_chars", 0, 3, Hubs::Tree, 40}, 90, 10},
        SizeCase{{"tree_apart_13_chars", 0, 3, Hubs::Tree, 13, 0, 200}, 140, 10},
        SizeCase{{"tree_apart_40_chars", 0, 3, Hubs::Tree, 40, 0, 200}, 100, 10}),
    [](const ::testing::TestParamInfo<SizeCase>& size) {
      return std::string(size.param.network.name);
    });

TEST_P(NetworkSizeTest, DISABLED_LargestThatSettles) {
  const SizeCase& size = GetParam();
  EXPECT_GE(largest_that_settles(size.network, size.from, size.step), size.from);
}

}  // namespace
}  // namespace vrelmox
