// Routing over bare node tables of both kinds: the host's route setters and what they reset, route
// permission and flooding by each kind's rule, route choice by selection mode and by adaptive
// balancing, link probe arithmetic, the time sync hold-off and the announce schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/announce.hpp"
#include "discovery/topology.hpp"
#include "node/node_state.hpp"
#include "routing/node_routes.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Sides = std::vector<std::uint64_t>;

// A node's tables with `count` sides (ids 0 up) and an announce schedule that has run up to
// its ceiling, so that a reset shows.
template <class Kind>
std::unique_ptr<NodeState<Kind>> node_with_sides(int count) {
  auto state = std::make_unique<NodeState<Kind>>(MemoryConfig{});
  for (int i = 0; i < count; ++i) {
    NodeSide side;
    side.side_name = make_shared_string("s" + std::to_string(i));
    add_node_side(*state, std::move(side), 0);
  }
  state->discovery.current_announce_interval_ms = 5000;
  state->discovery.next_announce_ms = 99999;
  return state;
}

RouteTargets targets(const Sides& sides) {
  RouteTargets out;
  for (std::uint64_t side : sides) out.push_back(side);
  return out;
}

Sides as_sides(const RouteTargets& list) {
  return Sides(list.begin(), list.end());
}

template <class Kind>
class NodeRoutingTest : public ::testing::Test {};
using NodeKinds = ::testing::Types<RouterKind, RelayKind>;
TYPED_TEST_SUITE(NodeRoutingTest, NodeKinds);

// ---- setters ---------------------------------------------------------------------------------

TYPED_TEST(NodeRoutingTest, SettersCheckSidesEditResetAndKeepOrDropTheCursor) {
  using State = NodeState<TypeParam>;
  struct Case {
    const char* what;
    std::function<Status(State&, SourceSide, std::uint64_t)> call;  // (state, src, dst)
    std::function<bool(const RouteTable&)> edited;                  // for src 0, dst 2
    bool has_destination;
    bool drops_cursor;
  };
  const std::uint64_t now = 4321;
  const Case cases[] = {
      {"set_route",
       [&](State& s, SourceSide src, std::uint64_t dst) {
         return set_route(s, src, dst, false, now);
       },
       [](const RouteTable& r) {
         return r.route_overrides.at({0, 2}) == false;
       },
       true, false},
      {"clear_route",
       [&](State& s, SourceSide src, std::uint64_t dst) { return clear_route(s, src, dst, now); },
       [](const RouteTable& r) {
         return !r.route_overrides.contains({0, 2});
       },
       true, false},
      {"set_typed_route",
       [&](State& s, SourceSide src, std::uint64_t dst) {
         return set_typed_route(s, src, 40, dst, true, now);
       },
       [](const RouteTable& r) {
         return r.typed_route_overrides.at({0, 40, 2});
       },
       true, false},
      {"clear_typed_route",
       [&](State& s, SourceSide src, std::uint64_t dst) {
         return clear_typed_route(s, src, 40, dst, now);
       },
       [](const RouteTable& r) {
         return !r.typed_route_overrides.contains({0, 40, 2});
       },
       true, false},
      {"set_route_weight",
       [&](State& s, SourceSide src, std::uint64_t dst) {
         return set_route_weight(s, src, dst, 0, now);
       },
       [](const RouteTable& r) {
         return r.route_weights.at({0, 2}) == 0;
       },
       true, true},
      {"clear_route_weight",
       [&](State& s, SourceSide src, std::uint64_t dst) {
         return clear_route_weight(s, src, dst, now);
       },
       [](const RouteTable& r) {
         return !r.route_weights.contains({0, 2});
       },
       true, true},
      {"set_route_priority",
       [&](State& s, SourceSide src, std::uint64_t dst) {
         return set_route_priority(s, src, dst, 4294967295u, now);
       },
       [](const RouteTable& r) {
         return r.route_priorities.at({0, 2}) == 4294967295u;
       },
       true, false},
      {"clear_route_priority",
       [&](State& s, SourceSide src, std::uint64_t dst) {
         return clear_route_priority(s, src, dst, now);
       },
       [](const RouteTable& r) {
         return !r.route_priorities.contains({0, 2});
       },
       true, false},
      {"set_source_route_mode",
       [&](State& s, SourceSide src, std::uint64_t) {
         return set_source_route_mode(s, src, 7, now);  // the core stores any code
       },
       [](const RouteTable& r) { return r.route_modes.at(0) == 7; }, false, true},
      {"clear_source_route_mode",
       [&](State& s, SourceSide src, std::uint64_t) {
         return clear_source_route_mode(s, src, now);
       },
       [](const RouteTable& r) { return !r.route_modes.contains(0); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sides 0, 2 and 3 exist; slot 1 is empty; side 3's ingress and egress are off.
    auto state = node_with_sides<TypeParam>(4);
    ASSERT_TRUE(remove_node_side(*state, 1, 0));
    state->sides.find(3)->ingress_enabled = false;
    state->sides.find(3)->egress_enabled = false;
    state->discovery.current_announce_interval_ms = 5000;
    state->discovery.next_announce_ms = 99999;
    state->routes.route_overrides[{0, 2}] = true;
    state->routes.selection_cursors[0] = 5;
    state->routes.selection_cursors[std::nullopt] = 9;

    // Refused sides change nothing, the announce timing included.
    const std::vector<std::pair<SourceSide, std::uint64_t>> refused = [&] {
      std::vector<std::pair<SourceSide, std::uint64_t>> out = {{1, 2}, {9, 2}};
      if (c.has_destination) out.insert(out.end(), {{0, 1}, {0, 4}, {std::nullopt, 9}});
      return out;
    }();
    for (const auto& [src, dst] : refused) {
      EXPECT_EQ(c.call(*state, src, dst), fail(CoreError::bad_arg()));
    }
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 5000u);
    EXPECT_EQ(state->discovery.next_announce_ms, 99999u);
    EXPECT_TRUE(state->routes.route_overrides.at({0, 2}));

    ASSERT_EQ(c.call(*state, 0, 2), Status{});
    EXPECT_TRUE(c.edited(state->routes));
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 250u);
    EXPECT_EQ(state->discovery.next_announce_ms, now);
    EXPECT_EQ(state->routes.selection_cursors.contains(0), !c.drops_cursor);
    EXPECT_EQ(state->routes.selection_cursors.at(std::nullopt), 9u);  // other sources keep theirs

    // Accepted: a source equal to the destination, switched-off sides, the absent source, and
    // a clear of an entry that was never set.
    EXPECT_EQ(c.call(*state, 2, 2), Status{});
    EXPECT_EQ(c.call(*state, 3, 3), Status{});
    EXPECT_EQ(c.call(*state, std::nullopt, 0), Status{});
  }
}

TYPED_TEST(NodeRoutingTest, ModeOfTheAbsentSourceNeedsNoSide) {
  auto state = node_with_sides<TypeParam>(0);
  EXPECT_EQ(set_source_route_mode(*state, std::nullopt, 1, 10), Status{});
  EXPECT_EQ(clear_source_route_mode(*state, std::nullopt, 11), Status{});
  EXPECT_EQ(state->discovery.next_announce_ms, 11u);
  EXPECT_EQ(set_route(*state, std::nullopt, 0, true, 12), fail(CoreError::bad_arg()));
  EXPECT_EQ(set_route_weight(*state, std::nullopt, 0, 1, 12), fail(CoreError::bad_arg()));
}

// A removed side takes its routes, its mode and cursor as a source, its probe and its hold-off
// with it; a side that takes the slot again starts with none. Entries of the absent source stay.
TYPED_TEST(NodeRoutingTest, RemovingASideDropsItsRoutingState) {
  auto state = node_with_sides<TypeParam>(3);
  ASSERT_EQ(set_route(*state, std::nullopt, 2, false, 1), Status{});
  ASSERT_EQ(set_route(*state, 2, 0, true, 1), Status{});
  ASSERT_EQ(set_typed_route(*state, 0, 40, 2, true, 1), Status{});
  ASSERT_EQ(set_route_weight(*state, 1, 2, 3, 1), Status{});
  ASSERT_EQ(set_route_priority(*state, 2, 1, 3, 1), Status{});
  ASSERT_EQ(set_source_route_mode(*state, 2, 1, 1), Status{});
  ASSERT_EQ(set_route_weight(*state, std::nullopt, 0, 4, 1), Status{});
  state->routes.selection_cursors[2] = 4;
  ASSERT_TRUE(note_link_probe_sample(*state, 2, 100, 100, 10));
  ASSERT_TRUE(timesync_forward_allowed(state->routes, 2, 4, 20));  // slow: a hold-off starts
  ASSERT_TRUE(state->routes.timesync_holdoff.contains(2));

  ASSERT_TRUE(remove_node_side(*state, 2, 50));
  NodeSide again;
  again.side_name = make_shared_string("again");
  ASSERT_EQ(add_node_side(*state, std::move(again), 60), 2u);

  const RouteTable& r = state->routes;
  EXPECT_TRUE(r.route_overrides.empty());
  EXPECT_TRUE(r.typed_route_overrides.empty());
  EXPECT_EQ(r.route_weights.size(), 1u);  // the absent source's (None, 0)
  EXPECT_TRUE(r.route_priorities.empty());
  EXPECT_TRUE(r.route_modes.empty());
  EXPECT_FALSE(r.selection_cursors.contains(2));
  EXPECT_TRUE(r.link_probes.empty());
  EXPECT_TRUE(r.timesync_holdoff.empty());
  EXPECT_EQ(set_route(*state, std::nullopt, 2, true, 70), Status{});
}

// ---- permission and flooding -----------------------------------------------------------------

TYPED_TEST(NodeRoutingTest, PermissionAndFloodFollowTheKindsReturnRule) {
  constexpr bool kRouter = std::is_same_v<TypeParam, RouterKind>;
  auto state = node_with_sides<TypeParam>(4);
  // Without overrides a packet from side 1 goes everywhere but back.
  EXPECT_EQ(as_sides(node_flood_targets(*state, 1, 40, false)), (Sides{0, 2, 3}));
  EXPECT_EQ(as_sides(node_flood_targets(*state, std::nullopt, 40, false)), (Sides{0, 1, 2, 3}));
  // An explicit licence sends it back on a Router; a Relay never routes back to the source.
  ASSERT_EQ(set_route(*state, 1, 1, true, 0), Status{});
  EXPECT_EQ(node_route_allowed(*state, 1, 40, 1), kRouter);
  EXPECT_EQ(as_sides(node_flood_targets(*state, 1, 40, false)),
            (kRouter ? Sides{0, 1, 2, 3} : Sides{0, 2, 3}));
  // A veto beats every typed entry; a typed entry turns the type into an allow-list.
  ASSERT_EQ(set_route(*state, 1, 2, false, 0), Status{});
  ASSERT_EQ(set_typed_route(*state, 1, 40, 2, true, 0), Status{});
  ASSERT_EQ(set_typed_route(*state, 1, 40, 3, true, 0), Status{});
  EXPECT_EQ(as_sides(node_flood_targets(*state, 1, 40, false)), (Sides{3}));
  EXPECT_EQ(as_sides(node_flood_targets(*state, 1, 41, false)),
            (kRouter ? Sides{0, 1, 3} : Sides{0, 3}));
  // No side is link-local, so a link-local flood finds none; a node without sides neither.
  EXPECT_TRUE(node_flood_targets(*state, 1, 41, true).empty());
  state->sides.find(0)->link_local_enabled = true;
  EXPECT_EQ(as_sides(node_flood_targets(*state, 1, 41, true)), (Sides{0}));
  EXPECT_TRUE(node_flood_targets(*node_with_sides<TypeParam>(0), std::nullopt, 40, false).empty());
  EXPECT_FALSE(node_has_route_target(*node_with_sides<TypeParam>(1), 0, 40));
  // A node of one side sends a packet from it back on a licence alone (a Router's).
  auto leaf = node_with_sides<TypeParam>(1);
  ASSERT_EQ(set_route(*leaf, 0, 0, true, 0), Status{});
  EXPECT_EQ(node_has_route_target(*leaf, 0, 40), kRouter);
  // The return-route filter.
  const auto policy = return_route_policy<TypeParam>();
  EXPECT_EQ(forward_side_filter(state->sides, state->routes, 1, 41, 3, policy), 3u);
  EXPECT_EQ(forward_side_filter(state->sides, state->routes, 1, 41, 2, policy), std::nullopt);
  EXPECT_EQ(forward_side_filter(state->sides, state->routes, 1, 41, 9, policy), std::nullopt);
  EXPECT_EQ(forward_side_filter(state->sides, state->routes, 1, 41, std::nullopt, policy),
            std::nullopt);
}

TEST(RoutePermissionTest, AllEndpointsLinkLocal) {
  auto& registry = SchemaRegistry::global();
  ASSERT_TRUE(registry.register_endpoint(91, "ROUTING_TEST_LOCAL_A", "", true));
  ASSERT_TRUE(registry.register_endpoint(92, "ROUTING_TEST_LOCAL_B", "", true));
  ASSERT_TRUE(registry.register_endpoint(93, "ROUTING_TEST_WIDE", "", false));
  struct Case {
    std::vector<std::uint32_t> endpoints;
    bool link_local;
  };
  for (const Case& c : {Case{{}, false}, Case{{91}, true}, Case{{91, 92}, true},
                        Case{{91, 93}, false}, Case{{94}, false}, Case{{91, 94}, false}}) {
    EXPECT_EQ(all_endpoints_link_local(c.endpoints), c.link_local)
        << ::testing::PrintToString(c.endpoints);
  }
}

// ---- route choice ----------------------------------------------------------------------------

// `count` successive choices for source 0 over `candidates`, each list flattened in order.
Sides picks(RouteTable& routes, const Sides& candidates, int count,
            std::optional<std::uint64_t> balancing_now = std::nullopt, SourceSide src = 0) {
  Sides out;
  for (int i = 0; i < count; ++i) {
    for (std::uint64_t side : choose_routes(routes, src, targets(candidates), balancing_now)) {
      out.push_back(side);
    }
  }
  return out;
}

TYPED_TEST(NodeRoutingTest, SelectionModes) {
  struct Case {
    const char* what;
    std::function<void(NodeState<TypeParam>&)> setup;  // routes of source 0 over sides 1 to 9
    Sides candidates;
    int count;
    Sides expected;
  };
  using State = NodeState<TypeParam>;
  const auto mode = [](std::uint32_t code) {
    return [code](State& s) { ASSERT_EQ(set_source_route_mode(s, 0, code, 0), Status{}); };
  };
  const auto weighted = [](std::vector<std::pair<std::uint64_t, std::uint32_t>> weights) {
    return [weights](State& s) {
      ASSERT_EQ(set_source_route_mode(s, 0, 1, 0), Status{});
      for (const auto& [side, weight] : weights) {
        ASSERT_EQ(set_route_weight(s, 0, side, weight, 0), Status{});
      }
    };
  };
  const auto failover = [](std::vector<std::pair<std::uint64_t, std::uint32_t>> priorities) {
    return [priorities](State& s) {
      ASSERT_EQ(set_source_route_mode(s, 0, 2, 0), Status{});
      for (const auto& [side, priority] : priorities) {
        ASSERT_EQ(set_route_priority(s, 0, side, priority, 0), Status{});
      }
    };
  };
  const Case cases[] = {
      {"no mode: all, as given", [](State&) {}, {3, 1, 2}, 2, {3, 1, 2, 3, 1, 2}},
      {"fanout keeps the caller's order", mode(0), {3, 1, 2}, 1, {3, 1, 2}},
      {"weighted 2/1", weighted({{1, 2}, {2, 1}}), {1, 2}, 6, {1, 1, 2, 1, 1, 2}},
      {"weighted 3/1 on sides 4/7",
       weighted({{4, 3}, {7, 1}}),
       {7, 4},
       8,
       {4, 4, 4, 7, 4, 4, 4, 7}},
      {"weighted without weights is round robin", weighted({}), {5, 2, 8}, 4, {2, 5, 8, 2}},
      {"weighted: weight 0 is never chosen", weighted({{2, 0}}), {1, 2, 3}, 4, {1, 3, 1, 3}},
      {"weighted: all weights 0 send nothing", weighted({{1, 0}, {2, 0}}), {1, 2}, 3, {}},
      {"single candidate in weighted mode, weight 0", weighted({{1, 0}}), {1}, 2, {1, 1}},
      {"failover without priorities: lowest id", failover({}), {6, 3, 9}, 2, {3, 3}},
      {"failover: an unset priority (0) beats 5", failover({{3, 5}}), {3, 6}, 1, {6}},
      {"failover: priorities 2 and 1", failover({{1, 2}, {3, 1}}), {1, 3}, 1, {3}},
      {"failover ties go to the lower id", failover({{4, 1}, {2, 1}, {1, 7}}), {1, 2, 4}, 1, {2}},
      {"other codes choose as failover", mode(9), {4, 2}, 1, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = node_with_sides<TypeParam>(10);
    c.setup(*state);
    EXPECT_EQ(picks(state->routes, c.candidates, c.count), c.expected);
  }
}

TYPED_TEST(NodeRoutingTest, CursorLifecycle) {
  auto state = node_with_sides<TypeParam>(3);
  RouteTable& routes = state->routes;
  // Fewer than two candidates, Fanout, Failover and no mode read and move no cursor.
  EXPECT_EQ(picks(routes, {1}, 1, 5), (Sides{1}));
  ASSERT_EQ(set_source_route_mode(*state, 0, 2, 0), Status{});
  EXPECT_EQ(picks(routes, {1, 2}, 1, 5), (Sides{1}));
  EXPECT_TRUE(routes.selection_cursors.empty());
  // Weighted: created at 0 by the first pick, one step per pick.
  ASSERT_EQ(set_source_route_mode(*state, 0, 1, 0), Status{});
  EXPECT_EQ(picks(routes, {0, 1, 2}, 2), (Sides{0, 1}));
  EXPECT_EQ(routes.selection_cursors.at(0), 2u);
  // A priority change keeps the cursor; a weight change restarts it.
  ASSERT_EQ(set_route_priority(*state, 0, 2, 1, 0), Status{});
  EXPECT_EQ(picks(routes, {0, 1, 2}, 1), (Sides{2}));
  ASSERT_EQ(clear_route_weight(*state, 0, 2, 0), Status{});
  EXPECT_EQ(picks(routes, {0, 1, 2}, 1), (Sides{0}));
  // The cursor wraps after 2^64 - 1.
  routes.selection_cursors[0] = kMax;
  EXPECT_EQ(picks(routes, {0, 1, 2}, 2), (Sides{0, 0}));  // kMax % 3 == 0, then 0
  EXPECT_EQ(routes.selection_cursors.at(0), 1u);
  // The source's own cursor only: the absent source has its own.
  EXPECT_EQ(picks(routes, {1, 2}, 1, std::nullopt, std::nullopt), (Sides{1, 2}));
  ASSERT_EQ(set_source_route_mode(*state, std::nullopt, 1, 0), Status{});
  EXPECT_EQ(picks(routes, {1, 2}, 3, std::nullopt, std::nullopt), (Sides{1, 2, 1}));
  EXPECT_EQ(routes.selection_cursors.at(0), 1u);
}

TEST(RouteChoiceTest, FailoverRanksManyCandidates) {
  RouteTable routes;
  routes.route_modes[0] = 2;
  Sides many;
  for (std::uint64_t side = 40; side > 0; --side) {
    many.push_back(side);
    routes.route_priorities[{0, side}] = side % 7 == 3 ? 1 : 2;
  }
  EXPECT_EQ(picks(routes, many, 1), (Sides{3}));
  EXPECT_EQ(picks(routes, {17, 10, 3}, 1), (Sides{3}));
  EXPECT_TRUE(route_rank_compare(routes, 0, 10, 4));  // priority 1 before 2
  EXPECT_TRUE(route_rank_compare(routes, 0, 3, 10));  // equal: lower id first
  EXPECT_FALSE(route_rank_compare(routes, 0, 10, 3));
  EXPECT_TRUE(route_rank_compare(routes, 1, 3, 10));  // another source: all priorities 0
}

// A probe with `capacity` bytes/s and no usage window.
LinkProbe probe_of(std::uint64_t capacity) {
  LinkProbe probe;
  probe.estimated_capacity_bps = capacity;
  probe.peak_capacity_bps = capacity;
  probe.sample_count = 1;
  return probe;
}

TYPED_TEST(NodeRoutingTest, AdaptiveBalancing) {
  auto state = node_with_sides<TypeParam>(4);
  RouteTable& routes = state->routes;
  // Unmeasured sides are tried in turn first; measured ones wait.
  routes.link_probes[2] = probe_of(1000);
  EXPECT_EQ(picks(routes, {3, 2, 1}, 4, 0), (Sides{1, 3, 1, 3}));
  // Without a clock reading there is no balancing: all candidates.
  EXPECT_EQ(picks(routes, {3, 2, 1}, 1), (Sides{3, 2, 1}));
  // All measured: runs by effective weight. Side 1 has headroom 3; side 3 carries more than its
  // capacity (usage 2000 against 1000), so weight 1, and is still chosen now and then.
  routes.link_probes[1] = probe_of(3);
  routes.link_probes[3] = probe_of(1000);
  routes.link_probes[3].usage_window_start_ms = 1000;
  routes.link_probes[3].usage_window_bytes = 1000;
  routes.selection_cursors.erase(0);
  EXPECT_EQ(picks(routes, {1, 3}, 8, 1500), (Sides{1, 1, 1, 3, 1, 1, 1, 3}));
  // Weights that add up to exactly 2^64 wrap to 0: the lowest side, cursor untouched.
  routes.link_probes[1] = probe_of(std::uint64_t{1} << 63);
  routes.link_probes[3] = probe_of(std::uint64_t{1} << 63);
  const std::uint64_t cursor = routes.selection_cursors.at(0);
  EXPECT_EQ(picks(routes, {3, 1}, 2, 1500), (Sides{1, 1}));
  EXPECT_EQ(routes.selection_cursors.at(0), cursor);
  // A mode set for the source takes over from balancing.
  ASSERT_EQ(set_source_route_mode(*state, 0, 0, 0), Status{});
  EXPECT_EQ(picks(routes, {3, 1}, 1, 1500), (Sides{3, 1}));
}

// ---- link probes -----------------------------------------------------------------------------

TEST(LinkProbeArithmeticTest, EstimateSlowMarksAndRates) {
  struct Case {
    const char* what;
    std::uint64_t estimate;  // before the sample
    std::uint64_t rate;
    std::uint64_t estimate_after;
    bool slow_mark;
  };
  const Case cases[] = {
      {"rising fast", 1000, 2000, 1625, false},
      {"falling slowly", 1000, 200, 900, true},
      {"equal rate takes the rising formula", 1000, 1000, 1000, false},
      {"zero bytes lower a nonzero estimate by an eighth", 1000, 0, 875, false},
      {"an estimate of 0 is set directly", 0, 513, 513, false},
      {"rate 1 is slow", 0, 1, 1, true},
      {"rate 512 is slow", 0, 512, 512, true},
      {"rate 0 leaves 0", 0, 0, 0, false},
      {"products and sums saturate before the division", kMax, kMax, kMax / 8, false},
  };
  for (const Case& c : cases) {
    RouteTable routes;
    routes.link_probes[1].estimated_capacity_bps = c.estimate;
    apply_link_probe_sample(routes, 1, 0, c.rate, 5000);
    EXPECT_EQ(routes.link_probes[1].estimated_capacity_bps, c.estimate_after) << c.what;
    EXPECT_EQ(routes.link_probes[1].last_slow_sample_ms, c.slow_mark ? 5000u : 0u) << c.what;
  }
  // bytes x 1000 / max(end - start, 1), the product formed without overflow.
  EXPECT_EQ(link_probe_rate(1000, 0, 500), 2000u);
  EXPECT_EQ(link_probe_rate(1000, 700, 500), 1'000'000u);  // ends before it starts: 1 ms
  EXPECT_EQ(link_probe_rate(1000, 5, 5), 1'000'000u);
  EXPECT_EQ(link_probe_rate(kMax / 1000 * 2, 0, 2000), kMax / 1000);
  EXPECT_EQ(link_probe_rate(kMax, 0, 1), kMax);
  // Usage: window bytes x 1000 / elapsed, without overflow; a start after now counts 1 ms.
  LinkProbe window;
  window.usage_window_start_ms = 1000;
  window.usage_window_bytes = std::uint64_t{1} << 62;
  EXPECT_EQ(link_probe_usage(window, 2000), std::uint64_t{1} << 62);
  EXPECT_EQ(link_probe_usage(window, 500), kMax);
  window.usage_window_bytes = 3;
  EXPECT_EQ(link_probe_usage(window, 500), 3000u);
  EXPECT_EQ(link_probe_usage(LinkProbe{}, 500), 0u);
  // Capacity, headroom and effective weight.
  LinkProbe busy = probe_of(1000);
  busy.peak_capacity_bps = 1500;
  busy.usage_window_start_ms = 1000;
  busy.usage_window_bytes = 600;
  EXPECT_EQ(link_probe_capacity(busy), 1500u);
  EXPECT_EQ(link_probe_headroom(busy, 2000), 900u);
  EXPECT_EQ(link_probe_effective_weight(busy, 2000), 900u);
  EXPECT_EQ(link_probe_headroom(busy, 1100), 0u);  // usage 6000
  EXPECT_EQ(link_probe_effective_weight(busy, 1100), 1u);
  EXPECT_EQ(link_probe_capacity(LinkProbe{}), 1u);
}

TEST(LinkProbeArithmeticTest, AWindowOpenedAtTimeZeroIsNoWindow) {
  RouteTable routes;
  apply_link_probe_sample(routes, 1, 100, 100, 0);
  EXPECT_EQ(routes.link_probes[1].usage_window_start_ms, 0u);
  EXPECT_EQ(routes.link_probes[1].peak_usage_bps, 0u);
  apply_link_probe_sample(routes, 1, 50, 100, 10);  // start 0 means no window: a new one opens
  EXPECT_EQ(routes.link_probes[1].usage_window_start_ms, 10u);
  EXPECT_EQ(routes.link_probes[1].usage_window_bytes, 50u);
  EXPECT_EQ(routes.link_probes[1].peak_usage_bps, 50'000u);
}

// A sample raises the peak usage to the window's usage exactly when that usage exceeds it: at,
// just below and just above the peak, and where the window's bytes x 1000 or the bound the peak
// sets would not fit 64 bits.
TEST(LinkProbeArithmeticTest, PeakUsageRisesExactlyWhenTheWindowPassesIt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t peak;
    std::uint64_t window_bytes;  // before the sample's 100 bytes
    std::uint64_t end_ms;        // the window opened at 1000
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"usage equals the peak", 30'000, 200, 1010, 30'000},           // 300 x 1000 / 10
      {"usage one below the peak", 30'001, 200, 1010, 30'001},
      {"usage one above the peak", 29'999, 200, 1010, 30'000},
      {"a remainder below the next unit", 33'333, 900, 1030, 33'333},  // 1000 x 1000 / 30
      {"window of under a millisecond", 0, 0, 1000, 100'000},
      {"bytes x 1000 overflow", 5, kMax / 1000, 2000, kMax / 1000 + 100},
      {"the peak's bound overflows", kMax / 2, 100, 1010, kMax / 2},
      {"the peak is the largest value", kMax, kMax - 200, 1001, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouteTable routes;
    LinkProbe& probe = routes.link_probes[1];
    probe.peak_usage_bps = c.peak;
    probe.usage_window_start_ms = 1000;
    probe.usage_window_bytes = c.window_bytes;
    apply_link_probe_sample(routes, 1, 100, 100, c.end_ms);
    const LinkProbe& after = routes.link_probes[1];
    EXPECT_EQ(after.peak_usage_bps, std::max(c.peak, link_probe_usage(after, c.end_ms)));
    EXPECT_EQ(after.peak_usage_bps, c.expected);
  }
}

// A sample is recorded only for a side that exists when it is taken under the lock.
TYPED_TEST(NodeRoutingTest, SamplesOfRemovedSidesCreateNothing) {
  auto state = node_with_sides<TypeParam>(3);
  // A sample of a present side makes that side's probe alone.
  ASSERT_TRUE(note_link_probe_sample(*state, 2, 1000, link_probe_rate(1000, 0, 500), 500));
  ASSERT_EQ(state->routes.link_probes.size(), 1u);
  EXPECT_EQ(state->routes.link_probes.at(2).estimated_capacity_bps, 2000u);
  EXPECT_EQ(state->routes.link_probes.at(2).usage_window_bytes, 1000u);
  state->routes.link_probes.clear();
  ASSERT_TRUE(remove_node_side(*state, 1, 0));
  EXPECT_FALSE(note_link_probe_sample(*state, 1, 100, 200, 50));
  EXPECT_FALSE(note_link_probe_sample(*state, 7, 100, 200, 50));
  EXPECT_TRUE(state->routes.link_probes.empty());
  NodeSide again;
  again.side_name = make_shared_string("again");
  ASSERT_EQ(add_node_side(*state, std::move(again), 60), 1u);
  EXPECT_FALSE(state->routes.link_probes.contains(1));
}

// ---- time sync hold-off ----------------------------------------------------------------------

TEST(TimesyncHoldoffTest, FilterAsksEverySideAndStartsEachHoldoff) {
  RouteTable routes;
  for (std::uint64_t side : {1, 2, 3}) routes.link_probes[side].estimated_capacity_bps = 300;
  routes.link_probes[4].estimated_capacity_bps = 513;  // fast
  RouteTargets sides = targets({3, 1, 4, 2});
  timesync_filter_targets(routes, 5, 1000, sides);
  EXPECT_EQ(as_sides(sides), (Sides{3, 1, 4, 2}));
  EXPECT_EQ(routes.timesync_holdoff.size(), 3u);  // the slow ones
  sides = targets({3, 1, 4, 2});
  timesync_filter_targets(routes, 6, 30999, sides);
  EXPECT_EQ(as_sides(sides), (Sides{4}));
  sides = targets({3, 1, 4, 2});
  timesync_filter_targets(routes, 40, 31000, sides);  // other types pass and start nothing
  EXPECT_EQ(as_sides(sides), (Sides{3, 1, 4, 2}));
  // A side that stops being slow loses its entry; slow again, its next packet passes at once.
  routes.link_probes[1] = probe_of(10000);
  routes.link_probes[1].last_slow_sample_ms = 2000;
  EXPECT_TRUE(timesync_forward_allowed(routes, 1, 4, 122000));  // 120000 ms: still slow
  EXPECT_EQ(routes.timesync_holdoff.at(1), 152000u);
  EXPECT_TRUE(timesync_forward_allowed(routes, 1, 4, 122001));  // no longer slow
  EXPECT_FALSE(routes.timesync_holdoff.contains(1));
  routes.link_probes[1].last_slow_sample_ms = 122001;
  EXPECT_TRUE(timesync_forward_allowed(routes, 1, 4, 122002));
  EXPECT_EQ(routes.timesync_holdoff.at(1), 152002u);
  // The next allowed time saturates.
  routes.link_probes[1].last_slow_sample_ms = kMax - 10;
  routes.timesync_holdoff.erase(1);
  EXPECT_TRUE(timesync_forward_allowed(routes, 1, 4, kMax - 5));
  EXPECT_EQ(routes.timesync_holdoff.at(1), kMax);
}

// ---- announce schedule -----------------------------------------------------------------------

TEST(AnnounceScheduleTest, CadenceAfterAReset) {
  DiscoveryTiming timing;
  timing.current_announce_interval_ms = 5000;
  const std::uint64_t t = 7000;
  reset_announce_schedule(timing, t);
  Sides announced, intervals;
  for (std::uint64_t now = t; now <= t + 23000; now += 50) {  // a poll every 50 ms
    if (!announce_due(timing, now)) continue;
    announced.push_back(now - t);
    advance_announce_schedule(timing, now);
    intervals.push_back(timing.current_announce_interval_ms);
  }
  EXPECT_EQ(announced, (Sides{0, 250, 750, 1750, 3750, 7750, 12750, 17750, 22750}));
  EXPECT_EQ(intervals, (Sides{500, 1000, 2000, 4000, 5000, 5000, 5000, 5000, 5000}));
  // Near the end of the clock the due time saturates.
  advance_announce_schedule(timing, kMax - 100);
  EXPECT_EQ(timing.next_announce_ms, kMax);
  timing.current_announce_interval_ms = kMax;
  advance_announce_schedule(timing, 0);
  EXPECT_EQ(timing.current_announce_interval_ms, 5000u);
}

// A neighbour's new life on a side is answered at once, whatever the flap damping of the changes
// heard holds, and at most once in 5000 ms per side: one first heard, or a Relay that started
// over, resets the node-wide schedule; another that started over starts a burst on its side
// alone, the node-wide schedule left as it is.
TEST(AnnounceScheduleTest, ANeighboursNewLifeIsAnsweredOnceInAWhile) {
  DiscoveryTiming timing;
  timing.reset_penalty = 20;  // a network's first changes: a change heard would reset nothing
  timing.reset_penalty_ms = 1000;
  SideTransportStates sides;
  TopologyTable topology;
  enum class Answer { None, Reset, Burst };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::uint64_t now;
    Answer answer;
    std::uint64_t side = 0;  // of a burst
  };
  auto lives = [&](std::uint64_t side, std::uint64_t n) {
    return [&sides, side, n] { sides[side].peer_lives = n; };
  };
  const Step steps[] = {
      {"a side whose peer is not heard yet", [&] { sides[0].generation = 1; }, 1000, Answer::None},
      {"its peer first heard", lives(0, 1), 1100, Answer::Reset},
      {"nothing new", [] {}, 1200, Answer::None},
      {"the peer started over within 5000 ms of that", lives(0, 2), 6099, Answer::None},
      {"nothing new once the hold is over", [] {}, 6100, Answer::None},
      {"the peer started over again", lives(0, 3), 6100, Answer::Burst, 0},
      {"another side's peer first heard", lives(1, 1), 6200, Answer::Reset},
      {"side 0 removed", [&] { sides.erase(0); }, 6300, Answer::None},
      {"side 0 added again, its peer heard",
       [&] { sides[0] = SideTransportState{.generation = 2, .peer_lives = 1}; }, 6400,
       Answer::Reset},
      {"the clock set back, side 1's peer started over", lives(1, 2), 2000, Answer::Burst, 1},
      {"side 1's peer, a Relay, started over",
       [&] {
         topology[1].announcers["relay"] = TopologyAnnouncer{.last_seen_ms = 7000, .relay = true};
         sides[1].peer_lives = 3;
       },
       7100, Answer::Reset},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    timing.current_announce_interval_ms = 5000;
    timing.next_announce_ms = 99999;
    for (auto& [side, answered] : timing.peer_lives_answered) answered.burst.reset();
    timing.next_side_burst_ms = kNoSideBurst;
    EXPECT_EQ(answer_new_peer_lives(timing, sides, topology, step.now),
              step.answer != Answer::None);
    const bool reset = step.answer == Answer::Reset;
    EXPECT_EQ(timing.next_announce_ms, reset ? step.now : 99999);
    EXPECT_EQ(timing.current_announce_interval_ms, reset ? 250u : 5000u);
    std::optional<std::uint64_t> bursting;
    for (const auto& [side, answered] : timing.peer_lives_answered) {
      if (!answered.burst) continue;
      EXPECT_FALSE(bursting) << "a second side's burst";
      bursting = side;
      EXPECT_EQ(*answered.burst, (SideBurst{step.now, 250}));
    }
    const bool burst = step.answer == Answer::Burst;
    EXPECT_EQ(bursting, burst ? std::optional(step.side) : std::nullopt);
    EXPECT_EQ(timing.next_side_burst_ms, burst ? step.now : kNoSideBurst);
    EXPECT_EQ(announce_due(timing, step.now), step.answer != Answer::None);
    EXPECT_EQ(timing.reset_penalty, 20);  // neither held back nor counted by the damping
    EXPECT_LE(timing.peer_lives_answered.size(), sides.size());  // only sides the node has
  }
}

// The announcements a node on a steady schedule makes, polled every 50 ms, as one side's peer
// starts over, again within the hold and again after it, and a change heard resets the
// node-wide schedule during the second burst: the side's burst keeps the spacing of a reset
// (at once, then 250, 500, 1000... ms apart) on that side alone, goes with a node-wide
// announcement that falls due with it, ends when its spacing comes to 5000 ms, and ends at once
// when the node-wide schedule is reset (that schedule announces on every side as often).
TEST(AnnounceScheduleTest, ASideBurstGoesToItsSideAloneUntilTheScheduleCatchesUp) {
  DiscoveryTiming timing;
  SideTransportStates sides;
  const TopologyTable topology;  // Routers only (no Relay heard)
  for (std::uint64_t side = 0; side < 3; ++side) sides[side] = {.generation = 1, .peer_lives = 1};
  answer_new_peer_lives(timing, sides, topology, 0);  // every peer first heard long ago
  timing.current_announce_interval_ms = 5000;
  timing.next_announce_ms = 10000;
  std::vector<std::string> announced;
  for (std::uint64_t now = 7000; now <= 25000; now += 50) {
    if (now == 8000) sides[1].peer_lives = 2;   // started over
    if (now == 12000) sides[1].peer_lives = 3;  // again within the hold: nothing
    if (now == 16000) sides[1].peer_lives = 4;  // again after it
    if (now == 16500) reset_announce_schedule(timing, now);  // a change heard
    answer_new_peer_lives(timing, sides, topology, now);
    if (!announce_due(timing, now)) continue;
    const AnnounceSides to = take_announce_sides(timing, now, false);
    std::string text = std::to_string(now) + ":";
    if (to.all) text += "all";
    for (const std::uint64_t side : to.listed) text += std::to_string(side);
    announced.push_back(text);
    EXPECT_TRUE(to.covers(1));
    EXPECT_EQ(to.covers(0), to.all);
  }
  EXPECT_EQ(announced, (std::vector<std::string>{
                           "8000:1", "8250:1", "8750:1", "9750:1", "10000:all", "11750:1",
                           "15000:all", "16000:1", "16250:1", "16500:all", "16750:all",
                           "17250:all", "18250:all", "20250:all", "24250:all"}));
  EXPECT_EQ(timing.next_side_burst_ms, kNoSideBurst);
  // A burst that falls due with the node-wide schedule goes with it and advances.
  sides[2].peer_lives = 2;
  timing.next_announce_ms = 30000;
  answer_new_peer_lives(timing, sides, topology, 30000);
  EXPECT_EQ(take_announce_sides(timing, 30000, false), AnnounceSides::every());
  EXPECT_EQ(timing.peer_lives_answered.at(2).burst, (SideBurst{30250, 500}));
  EXPECT_EQ(timing.next_side_burst_ms, 30250u);
  // The host's announcement goes to every side, due or not; nothing due, none.
  EXPECT_EQ(take_announce_sides(timing, 30100, true), AnnounceSides::every());
  EXPECT_FALSE(take_announce_sides(timing, 30200, false).any());
  EXPECT_EQ(take_announce_sides(timing, 30250, false), (AnnounceSides{false, {2}}));
  // After the node's leave, none.
  leave_discovery(timing);
  EXPECT_FALSE(announce_due(timing, 31000));
  EXPECT_FALSE(take_announce_sides(timing, 31000, true).any());
}

// Another birth in an address record counts a new life of the side's peer (its frame reader
// refreshes its templates), but one passed on by a Relay on the side is not the peer's: the
// schedule takes it as answered. Side 0 holds a live Relay (whose own new life resets the
// schedule), side 1 a Router only, side 2 a Relay last heard over 30 s ago (the side's peer
// gets a burst).
TEST(AnnounceScheduleTest, ABirthPassedOnByARelayIsNotTheSidesNewLife) {
  const std::uint64_t now = 50000;
  TopologyTable topology;
  topology[0].announcers["hub"] = TopologyAnnouncer{.last_seen_ms = now - 100, .relay = true};
  topology[0].announcers["n5"] = TopologyAnnouncer{.last_seen_ms = now - 100};
  topology[1].announcers["n6"] = TopologyAnnouncer{.last_seen_ms = now - 100};
  topology[2].announcers["old"] = TopologyAnnouncer{.last_seen_ms = now - 30001, .relay = true};
  DiscoveryTiming timing;
  SideTransportStates sides;
  for (std::uint64_t side = 0; side < 4; ++side) sides[side] = {.generation = 1, .peer_lives = 1};
  answer_new_peer_lives(timing, sides, topology, 0);  // every peer first heard long ago
  timing.current_announce_interval_ms = 5000;
  timing.next_announce_ms = 99999;
  struct Birth {
    std::uint64_t side;
    const char* name;
    bool passed_on;
    bool reset = false;
  };
  for (const Birth birth : {Birth{0, "n5", true}, Birth{0, "hub", false, true},
                            Birth{1, "n6", false}, Birth{2, "n7", false}, Birth{3, "n8", false}}) {
    SCOPED_TRACE(birth.name);
    ++sides[birth.side].peer_lives;  // the frame reader's count (note_peer_started_over)
    EXPECT_EQ(answer_relayed_birth(timing, sides, topology, birth.side, birth.name, now),
              birth.passed_on);
    EXPECT_EQ(answer_new_peer_lives(timing, sides, topology, now), !birth.passed_on);
    EXPECT_EQ(timing.peer_lives_answered.at(birth.side).burst.has_value(),
              !birth.passed_on && !birth.reset);
    EXPECT_EQ(timing.next_announce_ms, birth.reset ? now : 99999);
    timing.next_announce_ms = 99999;
    timing.peer_lives_answered.at(birth.side) = {.generation = 1,
                                                 .lives = sides[birth.side].peer_lives};
  }
  // The peer itself started over too, before the poll: that life is still answered.
  sides[0].peer_lives += 2;
  EXPECT_TRUE(answer_relayed_birth(timing, sides, topology, 0, "n5", now));
  EXPECT_TRUE(answer_new_peer_lives(timing, sides, topology, now));
  EXPECT_EQ(timing.next_announce_ms, now);
}

}  // namespace
}  // namespace vrelmox
