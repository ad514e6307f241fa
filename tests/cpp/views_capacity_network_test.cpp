// Tests: discovery views in shapes and sizes the capacity table and the cycle rules
// speak of: rings and chains of Relays with Routers on them, stars at the table's figures, a
// network whose Routers restart one after another. A settled network stays settled (every node
// lists every node at every look), and topology_refused moves only when a node is left out.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/network_names.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::LinkOptions;
using testing::TestNetwork;

using testing::name_of_length;
using testing::names_known_by;

enum class Shape { Star, Chain, Ring, Tree };

struct ViewCase {
  const char* name;
  Shape shape;
  std::size_t relays;
  std::size_t routers;
  std::size_t name_length;
  std::uint64_t apart_ms;
  std::vector<std::uint64_t> restarts_ms;  // a Router restarts at each (round robin)
  bool restart_relays = false;             // the restarts are of Relays instead
  bool nothing_evicted = false;            // the capacity table's promise: nothing evicted
  bool timesync = false;                   // the Routers keep time sync on, as by default
};

struct Net {
  explicit Net(const ViewCase& c) : net(3) {
    LinkOptions options{.discovery = true};
    if (c.shape == Shape::Tree) {
      hubs.push_back(net.add_relay(name_of_length("backbone", c.name_length)));
    }
    for (std::size_t i = 0; i < c.relays; ++i) {
      hubs.push_back(net.add_relay(name_of_length("relay" + std::to_string(i), c.name_length)));
    }
    const std::size_t first = c.shape == Shape::Tree ? 1 : 0;
    for (std::size_t i = first; i < hubs.size(); ++i) {
      if (c.shape == Shape::Tree) net.connect(hubs[0], hubs[i], options);
      if ((c.shape == Shape::Chain || c.shape == Shape::Ring) && i > 0) {
        net.connect(hubs[i - 1], hubs[i], options);
      }
    }
    if (c.shape == Shape::Ring && hubs.size() > 2) net.connect(hubs.back(), hubs.front(), options);
    const std::size_t leaf_hubs = hubs.size() - first;
    for (std::size_t i = 0; i < c.routers; ++i) {
      if (c.apart_ms != 0 && i != 0) net.run_for(c.apart_ms);
      leaves.push_back(net.add_node(name_of_length("n" + std::to_string(i), c.name_length), {},
                                    [&](RouterConfig& config) {
                                      if (c.timesync) config.timesync = TimeSyncConfig{};
                                    }));
      net.connect(hubs[first + i * leaf_hubs / c.routers], leaves.back(), options);
    }
    for (std::size_t i = 0; i < net.node_count(); ++i) everyone.insert(net.name(i));
  }
  std::size_t incomplete() {
    std::size_t count = 0;
    for (std::size_t i = 0; i < net.node_count(); ++i) count += names_known_by(net, i) != everyone;
    return count;
  }
  std::uint64_t refused() {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < net.node_count(); ++i) {
      total += (net.is_relay(i) ? net.relay(i).export_runtime_stats()
                                : net.node(i).export_runtime_stats())
                   .discovery.topology_refused;
    }
    return total;
  }
  std::uint64_t evicted() {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < net.node_count(); ++i) {
      total += (net.is_relay(i) ? net.relay(i).export_runtime_stats()
                                : net.node(i).export_runtime_stats())
                   .queues.queued_packets_evicted;
    }
    return total;
  }
  TestNetwork net;
  std::vector<std::size_t> hubs, leaves;
  std::set<std::string> everyone;
};

void run_view_case(const ViewCase& c) {
  Net n(c);
  n.net.run_for(30'000);
  std::size_t bad_looks = 0, looks = 0, worst = 0;
  std::size_t next_restart = 0, restarted = 0;
  std::uint64_t elapsed = 0;
  std::vector<std::string> faults;
  std::uint64_t last_restart = 0;
  bool had_restart = false;
  for (int look = 0; look < 36; ++look) {  // 3 minutes, a look each 5 s
    n.net.run_for(5000);
    elapsed += 5000;
    while (next_restart < c.restarts_ms.size() && c.restarts_ms[next_restart] <= elapsed) {
      const std::vector<std::size_t>& pool = c.restart_relays ? n.hubs : n.leaves;
      n.net.restart_node(pool[restarted++ % pool.size()]);
      last_restart = elapsed;
      had_restart = true;
      ++next_restart;
    }
    // A look within 10 s of a restart may still miss the restarted node.
    if (had_restart && elapsed - last_restart < 10'000) continue;
    ++looks;
    const std::size_t missing = n.incomplete();
    worst = std::max(worst, missing);
    if (missing != 0) {
      ++bad_looks;
      if (faults.size() < 6) {
        faults.push_back(std::to_string(missing) + " incomplete views at " +
                         std::to_string(30 + elapsed / 1000) + " s");
      }
    }
  }
  std::printf("  %s: %zu nodes, %zu of %zu looks with incomplete views (worst %zu nodes), "
              "refused %llu, evicted %llu\n",
              c.name, n.net.node_count(), bad_looks, looks, worst,
              static_cast<unsigned long long>(n.refused()),
              static_cast<unsigned long long>(n.evicted()));
  EXPECT_EQ(bad_looks, 0u) << ::testing::PrintToString(faults);
  EXPECT_EQ(n.refused(), 0u);
  if (c.nothing_evicted) {
    EXPECT_EQ(n.evicted(), 0u);
    for (std::size_t i = 0; i < n.net.node_count(); ++i) {
      const std::uint64_t e = (n.net.is_relay(i) ? n.net.relay(i).export_runtime_stats()
                                                 : n.net.node(i).export_runtime_stats())
                                  .queues.queued_packets_evicted;
      if (e != 0) std::printf("    %s evicted %llu\n", n.net.name(i).c_str(),
                              static_cast<unsigned long long>(e));
    }
  }
  EXPECT_TRUE(n.net.errors.empty());
}

// Passes today; outside the default run for its length in a sanitizer build (5 s in Release).
TEST(ViewsCapacityTest, DISABLED_RingsAndChainsOfRelaysStaySettled) {
  const ViewCase cases[] = {
      {"ring of 3 relays, 12 routers", Shape::Ring, 3, 12, 0, 0, {}},
      {"ring of 5 relays, 20 routers", Shape::Ring, 5, 20, 0, 0, {}},
      {"chain of 5 relays, 20 routers", Shape::Chain, 5, 20, 0, 0, {}},
      {"ring of 4 relays, 24 routers, 40-char names", Shape::Ring, 4, 24, 40, 0, {}},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_view_case(c);
  }
}

TEST(ViewsCapacityTest, DISABLED_ViewsComeBackAfterRestartsInTurn) {
  const ViewCase cases[] = {
      {"star of 30, routers restart every 20 s", Shape::Star, 1, 30, 13, 0,
       {20'000, 40'000, 60'000, 80'000, 100'000}},
      {"tree of 30, relays restart every 30 s", Shape::Tree, 3, 30, 13, 0,
       {30'000, 60'000, 90'000, 120'000}, true},
      {"ring of 3 relays, 15 routers, relays restart every 30 s", Shape::Ring, 3, 15, 0, 0,
       {30'000, 60'000, 90'000}, true},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_view_case(c);
  }
}

// The capacity table's figures: stars and trees at the largest sizes it says settle and stay
// settled when started together, Routers with time sync on as by default, with nothing evicted
// anywhere (Release, about 2 minutes). Each size one Router larger makes the hub Relays evict
// discovery ("discovery dropped for want of queue room" on standard error).
TEST(ViewsCapacityTest, DISABLED_TheCapacityTableSizesStaySettled) {
  const ViewCase cases[] = {
      {"star of 89, 40-char names, together", Shape::Star, 1, 89, 40, 0, {}, false, true, true},
      {"star of 108, 13-char names, together", Shape::Star, 1, 108, 13, 0, {}, false, true, true},
      {"tree of 94, 40-char names, together", Shape::Tree, 3, 94, 40, 0, {}, false, true, true},
      {"tree of 117, 13-char names, together", Shape::Tree, 3, 117, 13, 0, {}, false, true, true},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_view_case(c);
  }
}

}  // namespace
}  // namespace vrelmox
