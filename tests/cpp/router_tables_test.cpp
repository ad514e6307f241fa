// The tables a node keeps for routing, discovery and statistics, and the rules over them.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "discovery/announce.hpp"
#include "link/side_table.hpp"
#include "routing/route_table.hpp"
#include "stats/counters.hpp"

namespace vrelmox {
namespace {

// The largest counter value, used to check that rates and counts stop there instead of wrapping
// round to small numbers.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Gives sides with ids from 0 to count - 1 and both directions switched on, so a test changes only
// the setting it is about.
SideTable sides_with(int count) {
  SideTable sides;
  for (int i = 0; i < count; ++i)
    sides.add(NodeSide{share_side_tx(SideTxPacked{}), {}, false, false, true, true,
                       make_shared_string("s")});
  return sides;
}

// The side count follows the sides present, not the slots: a removed side in the middle leaves
// its slot, and a removal that names no side changes nothing.
TEST(SideTableTest, CountsTheSidesPresent) {
  SideTable sides = sides_with(3);
  EXPECT_EQ(sides.count(), 3u);
  EXPECT_TRUE(sides.remove(1));
  // A second removal of the same id finds an empty slot, and 7 lies outside the table; neither may
  // lower the count again.
  EXPECT_FALSE(sides.remove(1));
  EXPECT_FALSE(sides.remove(7));
  EXPECT_EQ(sides.count(), 2u);
  EXPECT_EQ(sides.size(), 3u);
  // Removing the last side also drops the hole left at slot 1, so the size falls from 3 to 1 while
  // the count falls by one.
  EXPECT_TRUE(sides.remove(2));
  EXPECT_EQ(sides.count(), 1u);
  EXPECT_EQ(sides.size(), 1u);
  sides.add(NodeSide{});
  EXPECT_EQ(sides.count(), 2u);
}

TEST(RoutePermissionTest, Rules) {
  // Each case asks one question twice: router is the answer under the default return policy, relay
  // the answer under NeverReturn. They differ only where a packet may go back to the side it came
  // from.
  struct Case {
    const char* what;
    std::function<void(SideTable&, RouteTable&)> setup;
    SourceSide src;
    std::uint32_t type;
    std::uint64_t dst;
    bool router;
    bool relay;
  };
  const auto none = [](SideTable&, RouteTable&) {};
  // The cases with the setup none show the defaults: traffic may go to another side that is
  // present, but not back to its source, and an unknown id at either end is refused.
  const Case cases[] = {
      {"own packet", none, std::nullopt, 40, 1, true, true},
      {"no return", none, 1, 40, 1, false, false},
      {"other side", none, 1, 40, 2, true, true},
      {"unknown destination", none, 1, 40, 9, false, false},
      {"unknown source", none, 9, 40, 1, false, false},
      {"removed destination", [](SideTable& s, RouteTable&) { s.remove(2); }, 1, 40, 2, false,
       false},
      {"egress off", [](SideTable& s, RouteTable&) { s.find(2)->egress_enabled = false; }, 1, 40, 2,
       false, false},
      {"ingress off", [](SideTable& s, RouteTable&) { s.find(1)->ingress_enabled = false; }, 1, 40,
       2, false, false},
      {"return licensed",
       [](SideTable&, RouteTable& r) {
         // A plain override from a side to itself permits the return, but only under the default
         // policy; NeverReturn outranks it.
         r.route_overrides[{1, 1}] = true;
       },
       1, 40, 1, true, false},
      {"veto",
       [](SideTable&, RouteTable& r) {
         // A plain false entry closes a route that would be open by default.
         r.route_overrides[{1, 2}] = false;
       },
       1, 40, 2, false, false},
      {"typed allow-list hit",
       [](SideTable&, RouteTable& r) {
         r.typed_route_overrides[{1, 40, 2}] = true;
       },
       1, 40, 2, true, true},
      {"typed allow-list miss",
       [](SideTable&, RouteTable& r) {
         // One true entry turns the routes for this source and type into an allow-list, so side 3
         // is refused although no entry names it.
         r.typed_route_overrides[{1, 40, 2}] = true;
       },
       1, 40, 3, false, false},
      {"typed other type",
       [](SideTable&, RouteTable& r) {
         // The list covers type 40 only; type 41 from the same source keeps the defaults.
         r.typed_route_overrides[{1, 40, 2}] = true;
       },
       1, 41, 3, true, true},
      {"typed false empties the list",
       [](SideTable&, RouteTable& r) {
         // A false entry admits nothing, so side 2 is refused even without a plain override
         // against it.
         r.typed_route_overrides[{1, 40, 2}] = false;
       },
       1, 40, 2, false, false},
      {"plain licence does not beat the typed list",
       [](SideTable&, RouteTable& r) {
         // With a typed list present, a plain true entry can't add side 3 to it.
         r.route_overrides[{1, 3}] = true;
         r.typed_route_overrides[{1, 40, 2}] = true;
       },
       1, 40, 3, false, false},
      {"typed entries of another source",
       [](SideTable&, RouteTable& r) {
         // Lists belong to one source. This one is for the node's own packets, so traffic from
         // side 1 isn't bound by it; the next case shows the packets it does bind.
         r.typed_route_overrides[{std::nullopt, 40, 2}] = true;
       },
       1, 40, 3, true, true},
      {"own packets follow the absent source's typed list",
       [](SideTable&, RouteTable& r) {
         r.typed_route_overrides[{std::nullopt, 40, 2}] = true;
       },
       std::nullopt, 40, 3, false, false},
  };
  for (const Case& c : cases) {
    // Both tables are built anew for each case, so no setup leaks into the next.
    SideTable sides = sides_with(4);
    RouteTable routes;
    c.setup(sides, routes);
    EXPECT_EQ(route_allowed(sides, routes, c.src, c.type, c.dst), c.router) << c.what;
    EXPECT_EQ(route_allowed(sides, routes, c.src, c.type, c.dst, ReturnRoutePolicy::NeverReturn),
              c.relay)
        << c.what;
  }
  EXPECT_TRUE(flood_targets(SideTable{}, RouteTable{}, std::nullopt, 40, false).empty());
  SideTable sides = sides_with(4);
  sides.find(2)->egress_enabled = false;
  // Of sides 0 to 3, side 1 is the source and side 2 has egress off, which leaves 0 and 3.
  EXPECT_EQ(flood_targets(sides, RouteTable{}, 1, 40, false), (std::vector<std::uint64_t>{0, 3}));
}

TEST(LinkProbeTest, Samples) {
  RouteTable routes;
  // Feeds one transfer through the rate calculation and into the probe of side 4, with its end as
  // the time of observation. It returns a copy, so p stays as it was when the next sample is
  // applied.
  const auto sample = [&](std::uint64_t bytes, std::uint64_t start, std::uint64_t end) {
    apply_link_probe_sample(routes, 4, bytes, link_probe_rate(bytes, start, end), end);
    return routes.link_probes.at(4);
  };
  // 1000 bytes in 500 ms make 2000 bytes per second, and the first sample is taken over as it
  // stands. The usage window opens at the sample's end, 500, so no time has passed in it yet;
  // counted as 1 ms, that gives the peak of 1,000,000.
  LinkProbe p = sample(1000, 0, 500);
  EXPECT_EQ(p.estimated_capacity_bps, 2000u);
  EXPECT_EQ(p.peak_capacity_bps, 2000u);
  EXPECT_EQ(p.sample_count, 1u);
  EXPECT_EQ(p.last_observed_ms, 500u);
  EXPECT_EQ(p.last_slow_sample_ms, 0u);
  EXPECT_EQ(p.usage_window_start_ms, 500u);
  EXPECT_EQ(p.peak_usage_bps, 1'000'000u);
  p = sample(1000, 700, 900);  // rate 5000 rises quickly: (3 x 2000 + 5 x 5000) / 8
  EXPECT_EQ(p.estimated_capacity_bps, 3875u);
  // The window now holds 2000 bytes over the 400 ms from 500 to 900, which is 5000 per second.
  EXPECT_EQ(link_probe_usage(p, 900), 5000u);
  EXPECT_EQ(p.peak_usage_bps, 1'000'000u);
  p = sample(100, 1000, 1500);  // joins the window (1000 ms after it opened)
  // 1000 + 1000 + 100 bytes: a sample exactly 1000 ms after the window opened still counts towards
  // it, while the next one, at 1001 ms, starts a new window.
  EXPECT_EQ(p.usage_window_bytes, 2100u);
  EXPECT_EQ(p.last_slow_sample_ms, 1500u);  // rate 200 is slow
  p = sample(1, 1600, 1501);                // ends before it starts: one millisecond; a new window
  EXPECT_EQ(p.usage_window_start_ms, 1501u);
  EXPECT_EQ(p.usage_window_bytes, 1u);
  // A span of zero must not divide by zero, and the scaled byte count must not overflow; the rate
  // stops at the maximum.
  EXPECT_EQ(link_probe_rate(kMax, 0, 0), kMax);
  EXPECT_EQ(link_probe_rate(0, 0, 10), 0u);
}

TEST(TimesyncHoldoffTest, SlowSidesPassOnePacketPerPeriod) {
  RouteTable routes;
  // An estimate of 300 makes side 1 slow, which puts the hold-off into effect.
  routes.link_probes[1].estimated_capacity_bps = 300;
  struct Step {
    std::uint32_t type;
    std::uint64_t now;
    bool allowed;
  };
  // Types 4 to 7 share one hold-off of 30000 ms. After the pass at 1000 the next is at 31000, and
  // 30999 is just too early. The refusal at 20000 doesn't push that time back.
  const Step steps[] = {
      {4, 1000, true},   {5, 20000, false}, {6, 30999, false},  {4, 31000, true},
      {5, 60999, false}, {7, 61000, true},  {200, 61000, true},  // other types always pass
  };
  for (const Step& step : steps) {
    EXPECT_EQ(timesync_forward_allowed(routes, 1, step.type, step.now), step.allowed)
        << step.type << " at " << step.now;
  }
  // Unsampled and fast sides pass freely and keep no hold-off.
  EXPECT_TRUE(timesync_forward_allowed(routes, 2, 4, 5));
  // The estimate is fast now, but the last slow sample was at 5000, and a recent slow sample is
  // enough to keep the side slow.
  routes.link_probes[1] = LinkProbe{10000, 10000, 0, 5000, 1, 0, 0, 0};
  EXPECT_FALSE(timesync_forward_allowed(routes, 1, 4, 60000));  // slow sample 55 s ago
  EXPECT_TRUE(timesync_forward_allowed(routes, 1, 4, 125001));  // 120001 ms: no longer slow
  // Once the side is no longer slow, its hold-off entry is removed, so an old pass can't delay
  // packets if the side slows down again.
  EXPECT_FALSE(routes.timesync_holdoff.contains(1));
  EXPECT_FALSE(link_probe_is_slow(LinkProbe{}, 0));  // estimate 0 is not slow
}

TEST(DiscoveryTimingTest, LiveAnnouncers) {
  TopologyTable topology;
  // An announcer counts as live up to and including 30000 ms after it was last seen: 40000 passes
  // and 40001 doesn't.
  topology[1].announcers["near"].last_seen_ms = 10000;
  // Lies ahead of the 50000 it is checked at. The age must not wrap round to a huge number, so the
  // side counts as live.
  topology[2].announcers["future"].last_seen_ms = 90000;
  struct Case {
    std::uint64_t side, now;
    bool live;
  };
  for (const Case& c :
       {Case{1, 40000, true}, Case{1, 40001, false}, Case{2, 50000, true}, Case{3, 0, false}}) {
    EXPECT_EQ(side_has_live_announcer(topology, c.side, c.now), c.live) << c.side << " " << c.now;
  }
  DiscoveryTiming timing;
  timing.current_announce_interval_ms = 16000;
  // Drops the interval from 16000 back to 250 and makes the next announcement due at once, at 77.
  reset_announce_schedule(timing, 77);
  EXPECT_EQ(timing.current_announce_interval_ms, 250u);
  EXPECT_EQ(timing.next_announce_ms, 77u);
}

TEST(CountersTest, EventsAndSaturation) {
  NodeCounters counters;
  count_side_rx(counters, 3, 40, 100);
  count_local_delivery(counters, 3, 40);
  // The last argument is the number of attempts, and retries are one fewer: 1 attempt gives 0, and
  // 4 give 3. The 0 attempts below must also give 0 and not wrap.
  count_side_tx(counters, 3, 40, 50, false, 1);
  count_side_tx(counters, 3, 40, 60, true, 4);
  count_side_tx(counters, 3, 41, 10, false, 0);
  count_side_tx_failure(counters, 3, 40, 3);
  count_handler_failure(counters, 3, 40, 3);
  const SideCounters& s = counters.sides.at(3);
  const DataTypeCounters& t = s.data_types.at(40);
  EXPECT_EQ(s.rx_packets, 1u);
  EXPECT_EQ(s.relayed_rx_packets, 1u);
  EXPECT_EQ(s.local_delivery_packets, 1u);
  EXPECT_EQ(t.rx_packets, 2u);  // receipt and delivery
  EXPECT_EQ(t.rx_bytes, 100u);
  EXPECT_EQ(s.tx_packets, 3u);
  // 50 + 60 + 10: the side's total spans both types, while the record for type 40 leaves out the
  // last 10.
  EXPECT_EQ(s.tx_bytes, 120u);
  EXPECT_EQ(s.relayed_tx_packets, 1u);
  EXPECT_EQ(s.relayed_tx_bytes, 60u);
  EXPECT_EQ(s.tx_retries, 6u);  // 3 from four attempts, 3 from the failure
  // Three retries each from the four attempts, the failed send and the failed handler.
  EXPECT_EQ(s.total_handler_retries, 9u);
  EXPECT_EQ(s.tx_handler_failures, 1u);
  EXPECT_EQ(s.local_handler_failures, 1u);
  EXPECT_EQ(t.tx_retries, 6u);
  EXPECT_EQ(t.handler_failures, 2u);
  // The node totals are narrower than the type record, which counts both failures.
  EXPECT_EQ(counters.total_handler_failures, 1u);
  EXPECT_EQ(counters.total_handler_retries, 3u);
  counters.sides[5].rx_bytes = kMax - 1;
  // Adding 10 to one below the maximum stops at the maximum, and the packet itself is still
  // counted.
  count_side_rx(counters, 5, 40, 10);
  EXPECT_EQ(counters.sides.at(5).rx_bytes, kMax);
  EXPECT_EQ(counters.sides.at(5).rx_packets, 1u);  // a record is made on first use
}

// Counts go to their own (side, type) records whatever was counted before: across more pairs
// than a node keeps at hand, after a side's records were removed or replaced, and in a copy of
// the counters, which is independent of the original.
TEST(CountersTest, EachCountReachesItsOwnRecords) {
  struct Pair {
    std::uint64_t side;
    std::uint32_t type;
  };
  // Sides and types overlap on purpose, so a lookup that compared only one half of the pair would
  // hit the wrong record.
  const std::vector<Pair> pairs = {{0, 7}, {1, 7}, {0, 8}, {1, 8}, {2, 7}, {0, 9}};
  NodeCounters counters;
  for (int round = 1; round <= 3; ++round) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Each pair has its own byte size, so a misplaced count shows in the sums: the pair at index
      // 2 must reach 3 x 3 = 9 bytes.
      count_side_rx(counters, pairs[i].side, pairs[i].type, i + 1);
    }
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const DataTypeCounters& t = counters.sides.at(pairs[i].side).data_types.at(pairs[i].type);
    EXPECT_EQ(t.rx_packets, 3u) << i;
    EXPECT_EQ(t.rx_bytes, 3 * (i + 1)) << i;
  }
  // Side 0 appears in three pairs over three rounds.
  EXPECT_EQ(counters.sides.at(0).rx_packets, 9u);

  remove_side_counters(counters, 0);
  EXPECT_FALSE(counters.sides.contains(0));
  // The pair (0, 7) was counted before the removal, so this fails if a count still went to the
  // removed record.
  count_side_rx(counters, 0, 7, 5);  // made again, from zero
  EXPECT_EQ(counters.sides.at(0).rx_packets, 1u);
  EXPECT_EQ(counters.sides.at(0).data_types.size(), 1u);
  EXPECT_EQ(counters.sides.at(0).data_types.at(7).rx_bytes, 5u);

  // Counts the pair just before the reset, so that it is the one most recently used. Afterwards
  // the bytes must be 6, not 10.
  count_side_tx(counters, 1, 8, 4, false, 1);
  reset_side_counters(counters, 1);
  count_side_tx(counters, 1, 8, 6, false, 1);
  EXPECT_EQ(counters.sides.at(1).tx_packets, 1u);
  EXPECT_EQ(counters.sides.at(1).data_types.at(8).tx_bytes, 6u);
  EXPECT_FALSE(counters.sides.at(1).data_types.contains(7));

  NodeCounters copy = counters;
  count_local_delivery(copy, 2, 7);
  count_local_delivery(counters, 2, 7);
  count_local_delivery(counters, 2, 7);
  EXPECT_EQ(copy.sides.at(2).local_delivery_packets, 1u);
  EXPECT_EQ(counters.sides.at(2).local_delivery_packets, 2u);
  // Replacing the copy must leave the original counting on from 2 to 3, with nothing appearing in
  // the emptied copy.
  copy = NodeCounters{};
  count_local_delivery(counters, 2, 7);
  EXPECT_EQ(counters.sides.at(2).local_delivery_packets, 3u);
  EXPECT_TRUE(copy.sides.empty());
}

}  // namespace
}  // namespace vrelmox
