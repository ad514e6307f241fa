// The send step's decisions over bare node tables of either kind: the slow-link gate's
// thresholds, the per-side entries of a Router and of a Relay, the poll's answer, and the
// packets a Relay's entry turns into.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "discovery/receive.hpp"
#include "discovery/send.hpp"
#include "support/bare_tables.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

using testing::BareTables;
using testing::board;

TEST(SlowLinkGateTest, WhatCountsAsSlow) {
  struct Case {
    const char* name;
    std::uint64_t estimate;
    std::uint64_t last_slow_ms;
    std::uint64_t samples;
    SideAnnouncement first;  // the gate's first answer: Full either way, a timer only when slow
    bool timer;
  };
  constexpr std::uint64_t kNow = 200000;
  for (const Case& c : {
           Case{"512 B/s", 512, 0, 1, SideAnnouncement::Full, true},
           Case{"513 B/s, no slow sample", 513, 0, 1, SideAnnouncement::Full, false},
           Case{"a slow sample 120000 ms old", 5000, kNow - 120000, 1, SideAnnouncement::Full,
                true},
           Case{"a slow sample 120001 ms old", 5000, kNow - 120001, 1, SideAnnouncement::Full,
                false},
           Case{"no samples", 100, kNow, 0, SideAnnouncement::Full, false},
       }) {
    SCOPED_TRACE(c.name);
    RouteTable routes;
    LinkProbe& probe = routes.link_probes[3];
    probe.estimated_capacity_bps = c.estimate;
    probe.last_slow_sample_ms = c.last_slow_ms;
    probe.sample_count = c.samples;
    std::map<std::uint64_t, SlowLinkAnnounceTimer> timers;
    EXPECT_EQ(slow_link_gate(timers, routes, 3, kNow), c.first);
    EXPECT_EQ(timers.contains(3), c.timer);
    if (c.timer) {
      EXPECT_EQ(timers.at(3), (SlowLinkAnnounceTimer{kNow + 15000, kNow + 120000}));
      EXPECT_EQ(slow_link_gate(timers, routes, 3, kNow), SideAnnouncement::None);
    }
  }
  // A side found fast again loses its timer.
  RouteTable routes;
  std::map<std::uint64_t, SlowLinkAnnounceTimer> timers{{3, {}}};
  EXPECT_EQ(slow_link_gate(timers, routes, 3, kNow), SideAnnouncement::Full);
  EXPECT_TRUE(timers.empty());
}

class DiscoveryPlanTest : public testing::DiscoverySchemaTest {};

TEST_F(DiscoveryPlanTest, ARouterTellsEachSideWhatLiesBehindTheOthersARelayTellsAll) {
  const OwnBoard router_own{"node", {5}, {}};
  const OwnBoard relay_own{"RELAY", {}, {}};
  BareTables<RouterKind> router;
  BareTables<RelayKind> relay;
  router.add_side();
  router.add_side();
  relay.add_side();
  relay.add_side();
  router.announce(1, "imu", {board("imu", {9})}, 1000);
  relay.announce(1, "imu", {board("imu", {9})}, 1000);
  router.state.tables.topology[1].network_variables = {30};
  const std::vector<std::uint32_t> own_variables = {40};

  auto routers = plan_discovery_send(router.state, router_own, own_variables, true, 1000);
  ASSERT_EQ(routers.size(), 2u);
  EXPECT_EQ(routers[0].endpoints, (std::vector<std::uint32_t>{5, 9}));
  EXPECT_EQ(routers[1].endpoints, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(routers[0].network_variables, (std::vector<std::uint32_t>{30, 40}));
  EXPECT_EQ(routers[1].network_variables, (std::vector<std::uint32_t>{40}));
  EXPECT_TRUE(routers[0].responder && routers[1].responder);

  auto relays = plan_discovery_send(relay.state, relay_own, {}, true, 1000);
  ASSERT_EQ(relays.size(), 2u);
  for (const DiscoverySideEntry& entry : relays) {
    EXPECT_EQ(entry.endpoints, (std::vector<std::uint32_t>{9}));
    EXPECT_TRUE(entry.network_variables.empty());
    EXPECT_FALSE(entry.responder);
  }
  // Neither side is told imu's board: side 0 hears imu's own discovery, which the Relay passes
  // on there, and imu, alone on side 1, would only get its own back.
  EXPECT_EQ(relays[0].boards, (std::vector<TopologyBoard>{board("RELAY", {}, {"imu"})}));
  EXPECT_EQ(relays[1].boards, (std::vector<TopologyBoard>{board("RELAY", {}, {"imu"})}));
  // A side the Relay may not pass imu's topology on to is told the Relay's copy of it.
  relay.state.routes.typed_route_overrides[{1, kTypeDiscoveryTopology, 0}] = false;
  EXPECT_EQ(plan_discovery_send(relay.state, relay_own, {}, false, 1000)[0].boards,
            (std::vector<TopologyBoard>{board("RELAY", {}, {"imu"}),
                                        board("imu", {9}, {"RELAY"})}));
  relay.state.routes.typed_route_overrides.clear();
  // A Relay does not ask permission for its topology; a Router does.
  router.state.routes.typed_route_overrides[{std::nullopt, kTypeDiscoveryTopology, 0}] = true;
  relay.state.routes.typed_route_overrides[{std::nullopt, kTypeDiscoveryTopology, 0}] = true;
  EXPECT_TRUE(plan_discovery_send(router.state, router_own, {}, false, 1000)[1].boards.empty());
  EXPECT_FALSE(plan_discovery_send(relay.state, relay_own, {}, false, 1000)[1].boards.empty());
}

// A transit node on side 1, heard by its address packet alone (what it reaches: 9, served by a
// node behind it), then by its own topology too: the entry for side 0 says the node reaches 9
// either way, and its boards never list 9 on the transit node's board; once the transit node
// described itself, the sink's board it carried goes on as it was.
// Boards in the order a snapshot gives them: by sender id.
std::vector<TopologyBoard> by_name(std::vector<TopologyBoard> boards) {
  std::sort(boards.begin(), boards.end(),
            [](const auto& a, const auto& b) { return a.sender_id < b.sender_id; });
  return boards;
}

template <class Kind>
void check_transit_neighbour(const OwnBoard& own) {
  BareTables<Kind> node;
  node.add_side();
  node.add_side();
  AddressRecord address;
  address.endpoints = {9};
  record_address_facts(node.state, 1, "transit", "transit", address, 1000, true);
  auto entries = plan_discovery_send(node.state, own, {}, false, 1000);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].endpoints, (std::vector<std::uint32_t>{9}));
  // A Relay leaves out the board of a node whose discovery it passes on.
  if constexpr (std::is_same_v<Kind, RouterKind>) {
    EXPECT_EQ(entries[0].boards, by_name({board("transit", {}, {own.sender_id}),
                                          board(own.sender_id, {}, {"transit"})}));
  } else {
    EXPECT_EQ(entries[0].boards, by_name({board(own.sender_id, {}, {"transit"})}));
  }
  record_topology_boards(node.state, 1, "transit",
                         {board("transit", {}, {"sink", "x"}), board("sink", {9}, {"transit"})},
                         1000);
  record_address_facts(node.state, 1, "transit", "transit", address, 1000, true);
  entries = plan_discovery_send(node.state, own, {}, false, 1000);
  EXPECT_EQ(entries[0].endpoints, (std::vector<std::uint32_t>{9}));
  std::vector<TopologyBoard> boards{board(own.sender_id, {}, {"transit"}),
                                    board("sink", {9}, {"transit"})};
  // A Relay leaves out the board of a node whose discovery it passes on.
  if constexpr (std::is_same_v<Kind, RouterKind>) {
    boards.push_back(board("transit", {}, {own.sender_id, "sink", "x"}));
  }
  EXPECT_EQ(entries[0].boards, by_name(boards));
}

TEST_F(DiscoveryPlanTest, ANeighboursBoardListsWhatItDescribedNotWhatItReaches) {
  check_transit_neighbour<RouterKind>(OwnBoard{"node", {}, {}});
  check_transit_neighbour<RelayKind>(OwnBoard{"RELAY", {}, {}});
}

TEST_F(DiscoveryPlanTest, ThePollAnswersForBothKinds) {
  BareTables<RelayKind> relay;
  EXPECT_FALSE(discovery_poll_due(relay.state, 0));  // no side
  EXPECT_FALSE(begin_discovery_announce(relay.state, 0, true).any());
  relay.add_side();
  EXPECT_TRUE(discovery_poll_due(relay.state, 0));
  EXPECT_EQ(begin_discovery_announce(relay.state, 0, false), AnnounceSides::every());
  EXPECT_FALSE(discovery_poll_due(relay.state, 249));
  EXPECT_TRUE(discovery_poll_due(relay.state, 250));
  // An expiry that changes the table resets the schedule.
  relay.announce(0, "imu", {board("imu")}, 100);
  relay.state.discovery.next_announce_ms = 90000;
  EXPECT_TRUE(discovery_poll_due(relay.state, 30101));
  EXPECT_TRUE(relay.state.tables.topology.empty());
  EXPECT_EQ(relay.state.discovery.next_announce_ms, 30101u);
}

TEST_F(DiscoveryPlanTest, ARelaysEntryBecomesSeparatePackets) {
  DiscoverySideEntry entry;
  entry.link = LinkCapabilities{1, 0x18, 0, 0, 0, 64};
  auto types_of = [](const DiscoverySideEntry& e, bool schema) {
    std::vector<std::uint32_t> types;
    EXPECT_TRUE(emit_relay_discovery(e, "RELAY", 5, schema, [&](Packet packet) -> Status {
      types.push_back(packet.data_type());
      return {};
    }));
    return types;
  };
  EXPECT_EQ(types_of(entry, false), (std::vector<std::uint32_t>{kTypeDiscoveryLinkCapabilities}));
  entry.endpoints = {5};
  entry.timesync_sources = {"gps"};
  entry.boards = {board("RELAY")};
  EXPECT_EQ(types_of(entry, true),
            (std::vector<std::uint32_t>{kTypeDiscoverySchema, kTypeDiscoveryLinkCapabilities,
                                        kTypeDiscoveryAnnounce, kTypeDiscoveryTimesyncSources,
                                        kTypeDiscoveryTopology}));
  entry.full = false;
  EXPECT_EQ(types_of(entry, true), (std::vector<std::uint32_t>{kTypeDiscoveryAnnounce}));
  // The first failure ends it.
  int emitted = 0;
  entry.full = true;
  EXPECT_EQ(emit_relay_discovery(entry, "RELAY", 5, false,
                                 [&](Packet) -> Status {
                                   ++emitted;
                                   return fail(CoreError::io("queue full"));
                                 }),
            Status(fail(CoreError::io("queue full"))));
  EXPECT_EQ(emitted, 1);
}

}  // namespace
}  // namespace vrelmox
