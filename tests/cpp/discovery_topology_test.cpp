// The topology table: recording what announcers say, side summaries, expiry at 30000 ms,
// forgetting a node that leaves, the shared-side test, the table's stamp, and the byte estimate
// and budget eviction of both node kinds over bare tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "discovery/announce.hpp"
#include "discovery/topology_table.hpp"
#include "queue/budget.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

using Ids = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using testing::board;

bool announce(TopologyTable& table, std::uint64_t side, const std::string& name, std::uint64_t now,
              Ids endpoints) {
  return record_announcer(table, side, name, now, [&](TopologyAnnouncer& announcer) {
    return replace_own_endpoints(announcer, name, endpoints);
  });
}

bool topology(TopologyTable& table, std::uint64_t side, const std::string& name, std::uint64_t now,
              std::vector<TopologyBoard> routers) {
  return record_announcer(table, side, name, now, [&](TopologyAnnouncer& announcer) {
    return replace_routers(announcer, routers);
  });
}

TEST(TopologyTableTest, RecordingAnAnnounce) {
  TopologyTable table;
  EXPECT_TRUE(announce(table, 1, "A", 100, {7, 5, 200}));
  const SideTopology& side = table.at(1);
  const TopologyAnnouncer& a = side.announcers.at("A");
  EXPECT_EQ(a.routers, (std::vector{board("A", {5, 7})}));
  EXPECT_EQ(a.reachable_endpoints, (Ids{5, 7}));
  EXPECT_EQ(a.last_seen_ms, 100u);
  EXPECT_EQ(side.reachable_endpoints, (Ids{5, 7}));
  EXPECT_EQ(side.last_seen_ms, 100u);

  // The same list again (200 included) only moves the last-seen times.
  EXPECT_FALSE(announce(table, 1, "A", 150, {5, 7, 200}));
  EXPECT_EQ(table.at(1).announcers.at("A").last_seen_ms, 150u);
  EXPECT_EQ(table.at(1).last_seen_ms, 150u);
  // A new endpoint is a change; an empty announce empties the own board's endpoints.
  EXPECT_TRUE(announce(table, 1, "A", 160, {5, 7, 9}));
  EXPECT_TRUE(announce(table, 1, "A", 170, {}));
  EXPECT_TRUE(table.at(1).reachable_endpoints.empty());
}

TEST(TopologyTableTest, SummariesUniteTheAnnouncers) {
  TopologyTable table;
  announce(table, 2, "A", 100, {5});
  record_announcer(table, 2, "B", 300, [](TopologyAnnouncer& announcer) {
    return replace_address_facts(announcer, "B", {9, 5}, {"clock"}, {41, 40});
  });
  // Recorded only through time sync sources: one own board without endpoints.
  record_announcer(table, 2, "C", 200, [](TopologyAnnouncer& announcer) {
    return replace_own_timesync_sources(announcer, "C", {"gps", "clock", "gps"});
  });
  const SideTopology& side = table.at(2);
  EXPECT_EQ(side.announcers.at("C").routers, (std::vector{board("C", {}, {}, {"clock", "gps"})}));
  EXPECT_EQ(side.reachable_endpoints, (Ids{5, 9}));
  EXPECT_EQ(side.network_variables, (Ids{40, 41}));
  EXPECT_EQ(side.reachable_timesync_sources, (Names{"clock", "gps"}));
  EXPECT_EQ(side.last_seen_ms, 300u);

  // A managed-variable value creates an empty announcer and moves only the times.
  touch_announcer(table, 2, "D", 400);
  EXPECT_EQ(table.at(2).announcers.at("D"), (TopologyAnnouncer{{}, {}, {}, {}, 400}));
  EXPECT_EQ(table.at(2).last_seen_ms, 400u);
}

TEST(TopologyTableTest, ATopologyPacketReplacesTheRouters) {
  TopologyTable table;
  EXPECT_TRUE(topology(table, 0, "A", 10,
                       {board("B", {9}, {"A"}, {"s"}), board("A", {5}, {"B"}), board("A", {1})}));
  const TopologyAnnouncer& a = table.at(0).announcers.at("A");
  EXPECT_EQ(a.routers, (std::vector{board("A", {5}, {"B"}), board("B", {9}, {"A"}, {"s"})}));
  EXPECT_EQ(a.reachable_endpoints, (Ids{5, 9}));
  EXPECT_EQ(a.reachable_timesync_sources, (Names{"s"}));
  // The same payload recorded again is no change; one without boards empties the announcer's
  // lists but keeps the announcer.
  EXPECT_FALSE(topology(table, 0, "A", 20,
                        {board("B", {9}, {"A"}, {"s"}), board("A", {5}, {"B"}), board("A", {1})}));
  EXPECT_TRUE(topology(table, 0, "A", 30, {}));
  EXPECT_EQ(table.at(0).announcers.at("A"),
            (TopologyAnnouncer{.last_seen_ms = 30, .described = true}));
}

// A node that passes traffic on announces everything it reaches (a Relay's ANNOUNCE and TIMESYNC
// _SOURCES) and describes the boards behind it (its TOPOLOGY); what a board it described lists
// stays that board's, so recording its packets in turn, announcement after announcement, settles.
TEST(TopologyTableTest, WhatANodeReachesStaysWithTheBoardsItDescribed) {
  TopologyTable table;
  auto sources = [&](std::uint64_t now, Names names) {
    return record_announcer(table, 0, "R", now, [&](TopologyAnnouncer& announcer) {
      return replace_own_timesync_sources(announcer, "R", names);
    });
  };
  const std::vector<TopologyBoard> behind = {board("R", {}, {"B"}), board("B", {5}, {"R"}, {"s"})};
  EXPECT_TRUE(announce(table, 0, "R", 10, {5}));
  EXPECT_TRUE(sources(10, {"s"}));
  EXPECT_TRUE(topology(table, 0, "R", 10, behind));
  for (std::uint64_t now : {20, 30}) {
    EXPECT_FALSE(announce(table, 0, "R", now, {5})) << now;
    EXPECT_FALSE(sources(now, {"s"})) << now;
    EXPECT_FALSE(topology(table, 0, "R", now, behind)) << now;
  }
  const TopologyAnnouncer& r = table.at(0).announcers.at("R");
  EXPECT_EQ(r.routers, (std::vector{board("B", {5}, {"R"}, {"s"}), board("R", {}, {"B"})}));
  EXPECT_EQ(r.reachable_endpoints, (Ids{5}));
  EXPECT_EQ(r.reachable_timesync_sources, (Names{"s"}));
  // What no board it described lists is R's own.
  EXPECT_TRUE(announce(table, 0, "R", 35, {5, 9}));
  EXPECT_EQ(board_entry(table.edit().at(0).announcers.at("R"), "R").endpoints, (Ids{9}));
  // An endpoint R's own board lists already stays R's too.
  EXPECT_TRUE(topology(table, 0, "R", 40, {board("R", {5}, {"B"}), board("B", {5}, {"R"})}));
  EXPECT_TRUE(announce(table, 0, "R", 50, {5, 9}));
  EXPECT_EQ(board_entry(table.edit().at(0).announcers.at("R"), "R").endpoints, (Ids{5, 9}));
}

// What an announcer says it reaches on a side, once another announcer of that side has
// described the node that serves it behind itself, is that node's: a Relay (or a Router whose
// own description was lost) announces what lies behind it as its own.
TEST(TopologyTableTest, WhatAnotherAnnouncerDescribedStaysWithThatNode) {
  struct Case {
    const char* what;
    std::vector<TopologyBoard> own;  // the announcer "X"'s own description, when one arrived
    Ids announced;
    Ids kept;
  };
  const Case cases[] = {
      {"C lies behind B: X only passes 84 on", {}, {84, 85}, {85}},
      {"X described itself serving 84", {board("X", {84})}, {84}, {84}},
      {"X described itself serving nothing", {board("X")}, {84}, {}},
      {"B's own board is a claim like X's", {}, {70}, {70}},
      {"both described themselves: X only passes 70 on", {board("X")}, {70}, {}},
      {"both described themselves serving 70", {board("X", {70})}, {70}, {70}},
  };
  for (const Case& c : cases) {
    TopologyTable table;
    topology(table, 0, "B", 10, {board("B", {70}, {"C"}), board("C", {84}, {"B"})});
    if (!c.own.empty()) topology(table, 0, "X", 10, c.own);
    Ids endpoints = c.announced;
    leave_to_side_boards(table, 0, "X", endpoints);
    EXPECT_EQ(endpoints, c.kept) << c.what;
    // Another side knows nothing of C.
    Ids elsewhere = c.announced;
    leave_to_side_boards(table, 1, "X", elsewhere);
    EXPECT_EQ(elsewhere, c.announced) << c.what;
  }
}

TEST(TopologyTableTest, ExpiryKeepsThirtySecondsAndNotOneMillisecondMore) {
  TopologyTable table;
  EXPECT_FALSE(expire_topology(table, 0));
  announce(table, 1, "A", 1000, {5});
  announce(table, 1, "B", 2000, {9});
  announce(table, 2, "C", 1000, {});

  const std::uint64_t stamp = table.stamp();
  EXPECT_FALSE(expire_topology(table, 31000));
  EXPECT_EQ(table.stamp(), stamp);  // nothing changed, nothing derived needs redoing

  EXPECT_TRUE(expire_topology(table, 31001));
  EXPECT_EQ(table.size(), 1u);  // side 2 went with its only announcer
  EXPECT_EQ(table.at(1).announcers.size(), 1u);
  EXPECT_EQ(table.at(1).reachable_endpoints, (Ids{9}));
  EXPECT_EQ(table.at(1).last_seen_ms, 2000u);
  EXPECT_NE(table.stamp(), stamp);
  EXPECT_TRUE(expire_topology(table, 32001));
  EXPECT_TRUE(table.empty());
}

TEST(TopologyTableTest, ExpiryMendsSummariesAndEmptySides) {
  TopologyTable table;
  announce(table, 1, "A", 1000, {5});
  table[1].reachable_endpoints.clear();  // a summary its announcers no longer give
  table[4];                              // a side without announcers
  EXPECT_TRUE(expire_topology(table, 1000));
  EXPECT_EQ(table.at(1).reachable_endpoints, (Ids{5}));
  EXPECT_FALSE(table.contains(4));

  // A last-seen time ahead of the clock is age 0: kept until the clock passes it by 30000.
  TopologyTable ahead;
  announce(ahead, 1, "A", 50000, {});
  EXPECT_FALSE(expire_topology(ahead, 10));
  EXPECT_FALSE(expire_topology(ahead, 80000));
  EXPECT_TRUE(expire_topology(ahead, 80001));
}

TEST(TopologyTableTest, AQuietPassStillSeesEveryLaterChange) {
  // A pass that finds nothing to do lets the next ones skip the summaries while the table stays
  // as it was: whatever changes it after that is still mended, and age still expires.
  struct Case {
    const char* name;
    void (*change)(TopologyTable&);
    std::uint64_t now;
    bool expired;
    Ids endpoints;  // side 1's summary after the pass (side 1 gone: none)
    bool side_four;  // side 4 still there
  };
  const Case cases[] = {
      {"nothing", [](TopologyTable&) {}, 2000, false, {5}, false},
      {"a summary cleared", [](TopologyTable& t) { t[1].reachable_endpoints.clear(); }, 2000,
       true, {5}, false},
      {"an announcer's list changed in place",
       [](TopologyTable& t) { t.edit()[1].announcers.at("A").reachable_endpoints = {7}; }, 2000,
       true, {7}, false},
      {"a side without announcers", [](TopologyTable& t) { t[4]; }, 2000, true, {5}, false},
      {"the clock past the live limit", [](TopologyTable&) {}, 31001, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyTable table;
    announce(table, 1, "A", 1000, {5});
    EXPECT_FALSE(expire_topology(table, 1500));
    c.change(table);
    EXPECT_EQ(expire_topology(table, c.now), c.expired);
    if (c.now > 31000) {
      EXPECT_FALSE(table.contains(1));
    } else {
      EXPECT_EQ(table.at(1).reachable_endpoints, c.endpoints);
    }
    EXPECT_EQ(table.contains(4), c.side_four);
  }

  // A neighbour heard between quiet passes moves its announcer's and its side's last-seen times
  // together, to the previous pass: the side lives 30000 ms from there, not a millisecond more.
  TopologyTable table;
  announce(table, 1, "A", 1000, {5});
  EXPECT_FALSE(expire_topology(table, 5000));
  table.hear(1);
  const std::uint64_t stamp = table.stamp();
  EXPECT_FALSE(expire_topology(table, 6000));
  EXPECT_EQ(table.stamp(), stamp);
  EXPECT_EQ(table.at(1).announcers.at("A").last_seen_ms, 5000u);
  EXPECT_EQ(table.at(1).last_seen_ms, 5000u);
  EXPECT_FALSE(expire_topology(table, 35000));
  EXPECT_TRUE(expire_topology(table, 35001));
  EXPECT_TRUE(table.empty());
}

TEST(TopologyTableTest, ALeavingNodeIsForgottenEverywhere) {
  TopologyTable table;
  topology(table, 1, "A", 10, {board("A", {}, {"N", "B"}), board("N", {5}, {"A"}, {"N"})});
  announce(table, 1, "N", 10, {5});
  announce(table, 2, "N", 10, {5});
  topology(table, 3, "C", 10, {board("C", {}, {"N"})});

  EXPECT_TRUE(forget_node(table, "N"));
  EXPECT_FALSE(table.contains(2));  // N was its only announcer
  EXPECT_EQ(table.at(1).announcers.size(), 1u);
  const TopologyAnnouncer& a = table.at(1).announcers.at("A");
  EXPECT_EQ(a.routers, (std::vector{board("A", {}, {"B"})}));
  EXPECT_TRUE(a.reachable_endpoints.empty());
  EXPECT_TRUE(table.at(1).reachable_endpoints.empty());
  EXPECT_EQ(table.at(3).announcers.at("C").routers, (std::vector{board("C")}));

  // A node the table does not hold changes nothing, stamp included.
  const TopologyTable before = table;
  EXPECT_FALSE(forget_node(table, "nobody"));
  EXPECT_EQ(table, before);
  EXPECT_EQ(table.stamp(), before.stamp());
}

TEST(TopologyTableTest, BoardEntryFindsOrAppends) {
  TopologyAnnouncer announcer;
  announcer.routers = {board("B"), board("A", {1}), board("A", {2})};
  EXPECT_EQ(board_entry(announcer, "A").endpoints, (Ids{1}));
  board_entry(announcer, "Z").endpoints = {3};
  EXPECT_EQ(announcer.routers.back(), board("Z", {3}));
  refresh_side_boards(announcer);
  EXPECT_EQ(announcer.routers, (std::vector{board("A", {1}), board("B"), board("Z", {3})}));
  EXPECT_EQ(announcer.reachable_endpoints, (Ids{1, 3}));
}

TEST(TopologyTableTest, SharedSides) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> heard_at;
    bool shared;
  };
  const std::uint64_t now = 100000;
  const std::vector<Case> cases{
      {"one announcer heard 10 ms ago", {now - 10}, false},
      {"a second heard within 30000 ms", {now - 10, now - 30000}, true},
      {"a second heard 30001 ms ago", {now - 10, now - 30001}, false},
      {"no entry", {}, false},
  };
  for (const Case& c : cases) {
    TopologyTable table;
    for (std::size_t i = 0; i < c.heard_at.size(); ++i) {
      announce(table, 7, "N" + std::to_string(i), c.heard_at[i], {});
    }
    EXPECT_EQ(side_is_shared(table, 7, now), c.shared) << c.name;
  }
}

TEST(TopologyTableTest, EveryChangeGivesANewStampAndCopiesKeepIt) {
  TopologyTable table;
  const std::uint64_t fresh = table.stamp();
  EXPECT_NE(TopologyTable().stamp(), fresh);
  table[1];
  const std::uint64_t added = table.stamp();
  EXPECT_NE(added, fresh);
  const TopologyTable copy = table;
  EXPECT_EQ(copy.stamp(), added);
  EXPECT_EQ(table.erase(9), 0u);
  EXPECT_EQ(table.stamp(), added);  // nothing to remove
  EXPECT_EQ(table.erase(1), 1u);
  EXPECT_NE(table.stamp(), added);
  announce(table, 2, "A", 0, {});
  const std::uint64_t recorded = table.stamp();
  retain_nonzero_entries(table);  // no side without announcers: nothing to remove
  EXPECT_EQ(table.stamp(), recorded);
}

// One side whose only announcer "ab" described one board "ab" with endpoints 5 and 6.
template <class Tables>
void record_example(Tables& tables, std::uint64_t side = 1, std::uint64_t now = 0) {
  topology(tables.topology, side, "ab", now, {board("ab", {5, 6})});
}

TEST(TopologyTableTest, ByteEstimateIsTheSameForBothNodeKinds) {
  RouterTables router{MemoryConfig{}};
  RelayTables relay{MemoryConfig{}};
  record_example(router);
  record_example(relay);
  // Both keep the same records: the side (its map node), the announcer "ab" (its map node and
  // name) and its board, each with the 8 bytes of its two endpoint ids.
  const std::uint64_t expected = 32 + sizeof(std::pair<const std::uint64_t, SideTopology>) + 8 +
                                 32 + sizeof(std::string) + sizeof(TopologyAnnouncer) + 8 +
                                 sizeof(TopologyBoard) + 8;
  EXPECT_EQ(estimate_topology_bytes(router), expected);
  EXPECT_EQ(estimate_topology_bytes(relay), expected);
}

TEST(TopologyTableTest, BudgetEvictionTakesTheSideHeardLongestAgo) {
  // The table's room (three quarters of the budget, less the one-id ring and the schema
  // registry's charge of half the budget) holds one example side, not two.
  RelayTables sizing{MemoryConfig{}};
  record_example(sizing);
  const std::uint64_t side = estimate_topology_bytes(sizing);
  const std::uint64_t budget = 4 * (side + 8 + 50);
  ASSERT_GE(SchemaRegistry::global().memory_bytes(), budget / 2);
  RelayTables relay{MemoryConfig{.max_queue_budget = budget,
                                 .max_recent_rx_ids = 1,
                                 .starting_queue_size = 1,
                                 .queue_grow_step = 3.2}};
  ASSERT_GE(topology_room(relay), side);
  ASSERT_LT(topology_room(relay), 2 * side);
  record_example(relay, 1, 500);
  record_example(relay, 0, 500);
  record_example(relay, 2, 900);
  const std::string evicted =
      "vrelmox queue budget warning: topology route evicted because shared queue budget is "
      "full\n";
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  enforce_shared_queue_budget(relay);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), evicted);  // the repeat held back
  // Sides 0 and 1 were heard at the same time; the lower id went first, then side 1.
  ASSERT_EQ(relay.topology.size(), 1u);
  EXPECT_TRUE(relay.topology.contains(2));
}

}  // namespace
}  // namespace vrelmox
