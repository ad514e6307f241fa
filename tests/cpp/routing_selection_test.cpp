// Target selection over bare node tables of both kinds, with the topology recorded straight into
// the table: the discovery flood, end-to-end acknowledgements on their return routes, the
// exactly-one-side rule before anything is learned, the Router's ranked candidates (destinations,
// network variables, time sync sources, endpoint counts, pruning by hop distance, freshness) and
// the Relay's candidate lists with their acknowledgement filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/topology_table.hpp"
#include "link/return_routes.hpp"
#include "node/node_state.hpp"
#include "routing/node_routes.hpp"
#include "routing/target_selection.hpp"
#include "support/bare_tables.hpp"
#include "support/discovery_helpers.hpp"
#include "support/result_printers.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

// Endpoints 70 to 73, 74 link-local; a plain, a reliable, a "HEARTBEAT" and a network-variable
// type on endpoint 70.
constexpr std::uint32_t kE0 = 70, kE1 = 71, kE2 = 72, kE3 = 73, kLinkLocal = 74;
constexpr std::uint32_t kPlain = 590, kReliable = 591, kHeartbeat = 592, kVariable = 593;
constexpr std::uint64_t kNow = 100000;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kE0)) return;
  for (std::uint32_t id : {kE0, kE1, kE2, kE3}) {
    ASSERT_TRUE(registry.register_endpoint(id, "SELECT_EP_" + std::to_string(id), "", false));
  }
  ASSERT_TRUE(registry.register_endpoint(kLinkLocal, "SELECT_EP_LOCAL", "", true));
  const std::uint32_t endpoints[] = {kE0};
  for (auto [id, name, mode] : {std::tuple{kPlain, "SELECT_PLAIN", ReliableMode::None},
                                std::tuple{kReliable, "SELECT_RELIABLE", ReliableMode::Ordered},
                                std::tuple{kHeartbeat, "HEARTBEAT", ReliableMode::None},
                                std::tuple{kVariable, "SELECT_VARIABLE", ReliableMode::None}}) {
    ASSERT_TRUE(registry.register_data_type(id, name, "",
                                            WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                            mode, 10, E2eEncryptionPolicy::PreferOff));
  }
}

using testing::board;

// A query of `type` to `endpoints`, naming `destinations`; it keeps the lists it points at.
struct Query {
  Query(std::uint32_t type, std::vector<std::uint32_t> endpoints,
        std::vector<std::uint64_t> destinations = {})
      : endpoints(std::move(endpoints)), destinations(std::move(destinations)) {
    query.type = type;
  }
  const TargetQuery& get() {
    query.endpoints = endpoints;
    query.destinations = destinations;
    return query;
  }
  std::vector<std::uint32_t> endpoints;
  std::vector<std::uint64_t> destinations;
  TargetQuery query;
};

template <class Kind>
struct Tables : testing::BareTables<Kind> {
  Tables() { register_schema(); }

  // `name` announced itself on `side` `age` ms ago, describing `boards` (its own among them).
  void announce(std::uint64_t side, const std::string& name, std::vector<TopologyBoard> boards,
                std::uint64_t age = 0) {
    testing::BareTables<Kind>::announce(side, name, std::move(boards), kNow - age);
  }
  std::vector<std::uint64_t> select(SourceSide src, Query& query) {
    const RouteTargets sides = select_targets(this->state, src, query.get(), kNow);
    return {sides.begin(), sides.end()};
  }
};

using Sides = std::vector<std::uint64_t>;

template <class Kind>
class BothKinds : public ::testing::Test {};
using Kinds = ::testing::Types<RouterKind, RelayKind>;
TYPED_TEST_SUITE(BothKinds, Kinds);

TYPED_TEST(BothKinds, TheDiscoveryFamilyFloodsUnderTheSourcesMode) {
  Tables<TypeParam> t;
  for (int i = 0; i < 4; ++i) t.add_side();
  Query leave(kTypeDiscoveryLeave, {kEndpointDiscovery});
  // Before any topology is known, to every side route permission allows (never back to the
  // source side).
  EXPECT_EQ(t.select(3, leave), (Sides{0, 1, 2}));
  ASSERT_TRUE(set_route(t.state, SourceSide(3), 1, false, 0));
  EXPECT_EQ(t.select(3, leave), (Sides{0, 2}));
  ASSERT_TRUE(set_source_route_mode(t.state, SourceSide(3), 2, 0));  // Failover: one side
  EXPECT_EQ(t.select(3, leave), (Sides{0}));
  t.announce(0, "n", {board("n", {kE0})});
  EXPECT_EQ(t.select(3, leave), (Sides{0}));
}

TYPED_TEST(BothKinds, BeforeAnyTopologyOnlyASingleEligibleSideCarriesAPacket) {
  Tables<TypeParam> t;
  t.add_side();
  t.add_side();
  Query plain(kPlain, {kE0});
  EXPECT_TRUE(t.select(std::nullopt, plain).empty());
  EXPECT_TRUE(t.select(2, plain).empty());  // no such source: nothing is allowed
  ASSERT_TRUE(set_route(t.state, std::nullopt, 0, false, 0));
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{1}));
  EXPECT_EQ(t.select(0, plain), (Sides{1}));  // forwarded: never back to the source
  plain.query.avoid = 1;
  EXPECT_TRUE(t.select(std::nullopt, plain).empty());
}

TYPED_TEST(BothKinds, AnEndToEndAcknowledgementTakesOnlyTheReturnRoute) {
  Tables<TypeParam> t;
  for (int i = 0; i < 3; ++i) t.add_side();
  t.announce(1, "n", {board("n", {kE0})});
  Query ack(kTypeReliableAck, {kEndpointError});
  ack.query.acked = 77;
  EXPECT_TRUE(t.select(0, ack).empty());  // no return route recorded
  record_return_route(t.state.link.return_routes, 2, 77);
  EXPECT_EQ(t.select(0, ack), (Sides{2}));
  EXPECT_EQ(t.select(std::nullopt, ack), (Sides{2}));
  ASSERT_TRUE(set_route(t.state, SourceSide(0), 2, false, 0));
  EXPECT_TRUE(t.select(0, ack).empty());  // route permission refuses the return route
  EXPECT_TRUE(t.select(2, ack).empty());  // and it never goes back where it came from
}

TYPED_TEST(BothKinds, TopologyEntriesCountWhileFresh) {
  Tables<TypeParam> t;
  t.add_side();
  t.add_side();
  t.add_side();
  Query plain(kPlain, {kE0});
  plain.destinations = {sender_hash("far")};
  t.announce(0, "a", {board("a", {kE1})});
  t.announce(1, "b", {board("b", {kE0})}, 30001);  // silent too long
  t.announce(2, "c", {board("c", {kE0}), board("far", {kE2})}, 30000);
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{2}));
  plain.destinations = {};
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{2}));
  // A destination board counts only through an announcer heard within 30000 ms: side 2's other
  // announcer, heard now, keeps the side fresh.
  t.announce(2, "d", {board("d", {kE3})});
  t.announce(2, "c", {board("c", {kE0}), board("far", {kE2})}, 30001);
  plain.destinations = {sender_hash("far")};
  EXPECT_TRUE(t.select(std::nullopt, plain).empty());
}

TYPED_TEST(BothKinds, WithNothingLearnedForAPacketOnlyARouteOverrideFloods) {
  Tables<TypeParam> t;
  for (int i = 0; i < 3; ++i) t.add_side();
  t.announce(0, "a", {board("a", {kE1})});
  Query plain(kPlain, {kE0});
  EXPECT_TRUE(t.select(std::nullopt, plain).empty());
  ASSERT_TRUE(set_route(t.state, std::nullopt, 2, true, 0));
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{0, 1, 2}));
  ASSERT_TRUE(clear_route(t.state, std::nullopt, 2, 0));
  ASSERT_TRUE(set_typed_route(t.state, std::nullopt, kPlain, 1, true, 0));
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{1}));
}

TYPED_TEST(BothKinds, LinkLocalPacketsOnlyReachLinkLocalSides) {
  Tables<TypeParam> t;
  t.add_side();
  t.add_side();
  t.announce(0, "a", {board("a", {kLinkLocal})});
  t.announce(1, "b", {board("b", {kLinkLocal})});
  Query local(kPlain, {kLinkLocal});
  EXPECT_TRUE(t.select(std::nullopt, local).empty());
  t.state.sides.find(1)->link_local_enabled = true;
  EXPECT_EQ(t.select(std::nullopt, local), (Sides{1}));
}

TYPED_TEST(BothKinds, PruningKeepsTheSidesNearestToAServingBoard) {
  Tables<TypeParam> t;
  t.add_side();
  t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, std::nullopt, 0, 0));  // Fanout: no balancing
  // Endpoint kE0 is served by the announcer of side 0, and two hops behind the announcer of
  // side 1.
  t.announce(0, "near", {board("near", {kE0})});
  t.announce(1, "hop", {board("hop", {}, {"mid"}), board("mid", {}, {"far"}), board("far", {kE0})});
  Query plain(kPlain, {kE0});
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{0}));
  // Without the near board, the far one is the nearest.
  t.announce(0, "near", {board("near", {kE1})});
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{1}));
}

// A destination behind an unnamed Relay ("RELAY") past the announcer of side 1, beside a second
// destination served by the announcer of side 0: the way to the first is looked for past the
// Relay, and both sides are kept (before, the first destination counted on no side, and pruning
// kept side 0 alone).
TYPED_TEST(BothKinds, PruningKeepsASideWhoseDestinationLiesPastAnUnnamedRelay) {
  Tables<TypeParam> t;
  t.add_side();
  t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, std::nullopt, 0, 0));  // Fanout: no balancing
  t.announce(0, "near", {board("near", {kE0})});
  t.announce(1, "hop", {board("hop", {}, {"RELAY"}), board("RELAY", {}, {"far", "hop"}),
                        board("far", {kE0}, {"RELAY"})});
  const std::vector<std::uint64_t> both = {sender_hash("near"), sender_hash("far")};
  const std::vector<std::uint32_t> e0 = {kE0};
  EXPECT_EQ(serving_sides(t.state.tables.topology, std::vector<std::uint64_t>{0, 1}, e0, both,
                          kNow),
            (std::set<std::uint64_t>{0, 1}));
  // Its side alone, for the far one alone.
  const std::vector<std::uint64_t> far = {sender_hash("far")};
  EXPECT_EQ(serving_sides(t.state.tables.topology, std::vector<std::uint64_t>{0, 1}, e0, far,
                          kNow),
            (std::set<std::uint64_t>{1}));
}

TEST(TargetSelectionRouter, DestinationsDecideAloneAndAreNotRankedByEndpoints) {
  Tables<RouterKind> t;
  for (int i = 0; i < 4; ++i) t.add_side();
  t.announce(0, "a", {board("a", {kE0})});
  t.announce(1, "b", {board("b", {kE0, kE1})});
  t.announce(3, "c", {board("c", {}, {"dest"}), board("dest", {})});
  Query named(kPlain, {kE0}, {sender_hash("dest")});
  EXPECT_EQ(t.select(std::nullopt, named), (Sides{3}));
  named.destinations = {sender_hash("nowhere")};
  EXPECT_TRUE(t.select(std::nullopt, named).empty());  // and no endpoint ranking instead
  // Several destinations: each one's nearest side.
  named.destinations = {sender_hash("dest"), sender_hash("a")};
  EXPECT_EQ(t.select(std::nullopt, named), (Sides{0, 3}));
}

TEST(TargetSelectionRouter, ReliablePacketsWithoutDestinationTakeTheBestRankedSides) {
  Tables<RouterKind> t;
  for (int i = 0; i < 3; ++i) t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, std::nullopt, 0, 0));  // Fanout
  t.announce(0, "a", {board("a", {kE0, kE1})});
  t.announce(1, "b", {board("b", {kE0, kE1})});
  t.announce(2, "c", {board("c", {kE0})});
  Query reliable(kReliable, {kE0, kE1});
  EXPECT_EQ(t.select(std::nullopt, reliable), (Sides{0, 1}));
  Query plain(kPlain, {kE0, kE1});
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{0, 1, 2}));
  // An endpoint served here does not count for a reliable packet: kE1 is local, so every side
  // reaching kE0 ranks alike.
  const std::vector<std::uint32_t> served = {kE1};
  reliable.query.served = served;
  EXPECT_EQ(t.select(std::nullopt, reliable), (Sides{0, 1, 2}));
  // And a reliable packet that no side's topology serves goes nowhere, even with a route.
  Query unknown(kReliable, {kE3});
  ASSERT_TRUE(set_route(t.state, std::nullopt, 0, true, 0));
  EXPECT_TRUE(t.select(std::nullopt, unknown).empty());
}

TEST(TargetSelectionRouter, NetworkVariablesGoToEveryListingSide) {
  Tables<RouterKind> t;
  for (int i = 0; i < 3; ++i) t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, std::nullopt, 2, 0));  // Failover
  for (std::uint64_t side : {0, 1, 2}) {
    const std::string name = "n" + std::to_string(side);
    t.announce(side, name, {board(name, {kE0})});
  }
  for (std::uint64_t side : {1, 2}) {
    const std::string name = "n" + std::to_string(side);
    auto& entry = t.state.tables.topology.edit().at(side);
    entry.announcers.at(name).network_variables = {kVariable};
    recompute_side_summary(entry);
  }
  Query variable(kVariable, {kE0});
  // Only the listing sides, all of them whatever the mode, no pruning.
  EXPECT_EQ(t.select(std::nullopt, variable), (Sides{1, 2}));
  // Route permission refuses every listing side (their egress is off): no candidate at all,
  // not side 0 by endpoints.
  for (std::uint64_t side : {1, 2}) {
    ASSERT_TRUE(set_side_switch(t.state, side, &NodeSide::egress_enabled, false, 0));
  }
  EXPECT_TRUE(t.select(std::nullopt, variable).empty());
}

TEST(TargetSelectionRouter, HeartbeatsGoToEveryCandidateWithoutModeOrPruning) {
  Tables<RouterKind> t;
  for (int i = 0; i < 2; ++i) t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, std::nullopt, 2, 0));  // Failover
  t.announce(0, "near", {board("near", {kE0})});
  t.announce(1, "hop", {board("hop", {}, {"far"}), board("far", {kE0})});
  Query heartbeat(kHeartbeat, {kE0});
  EXPECT_EQ(t.select(std::nullopt, heartbeat), (Sides{0, 1}));
  Query plain(kPlain, {kE0});
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{0}));
}

TEST(TargetSelectionRouter, ATimeSyncRequestGoesTowardItsSource) {
  Tables<RouterKind> t;
  for (int i = 0; i < 3; ++i) t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, std::nullopt, 0, 0));  // Fanout
  t.announce(0, "a", {board("a", {kE0})});
  t.announce(1, "b", {board("b", {}, {}, {"clock"})});
  t.announce(2, "c", {board("c", {kE0})});
  Query request(kTypeTimeSyncRequest, {kEndpointTimeSync});
  request.query.timesync_name = "clock";
  EXPECT_EQ(t.select(std::nullopt, request), (Sides{1}));
  // No side reaches the source and none reaches endpoint 200: the table names no side for it,
  // so it spreads as a route override would spread it (here in Fanout mode).
  request.query.timesync_name = "another";
  EXPECT_EQ(t.select(std::nullopt, request), (Sides{0, 1, 2}));
  // A user packet the table names no side for stays.
  Query plain(kPlain, {kE3});
  EXPECT_TRUE(t.select(std::nullopt, plain).empty());
}

TEST(TargetSelectionRouter, BalancingPicksOneSideForPacketsWithoutDestination) {
  Tables<RouterKind> t;
  t.add_side();
  t.add_side();
  t.announce(0, "a", {board("a", {kE0})});
  t.announce(1, "b", {board("b", {kE0})});
  Query plain(kPlain, {kE0});
  // Unmeasured sides in turn, one packet each.
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{0}));
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{1}));
  // A packet with destinations is never balanced.
  plain.destinations = {sender_hash("a"), sender_hash("b")};
  EXPECT_EQ(t.select(std::nullopt, plain), (Sides{0, 1}));
}

TEST(TargetSelectionRelay, SidesWhoseNodesAllAcknowledgedAreLeftOut) {
  Tables<RelayKind> t;
  for (int i = 0; i < 4; ++i) t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, SourceSide(3), 0, 0));  // Fanout
  t.announce(0, "a", {board("a", {kE0})});
  t.announce(1, "b", {board("b", {kE0}), board("RELAY", {kE0})});
  t.announce(2, "E2EACK:x", {board("E2EACK:x", {kE0})});
  const std::set<std::uint64_t> acknowledged = {sender_hash("a"), sender_hash("b")};
  Query reliable(kReliable, {kE0});
  reliable.query.acknowledged = &acknowledged;
  reliable.query.own_sender = "RELAY";
  // Side 0 and 1: every board acknowledged (the Relay's own name does not count); side 2: only
  // acknowledgement senders, which never count; side 3 is the source.
  EXPECT_EQ(t.select(3, reliable), (Sides{2}));
  Query plain(kPlain, {kE0});  // a type without reliable mode is never filtered
  plain.query.acknowledged = &acknowledged;
  EXPECT_EQ(t.select(3, plain), (Sides{0, 1, 2}));
}

TEST(TargetSelectionRelay, ADirectListBeforeTheEndpointList) {
  Tables<RelayKind> t;
  for (int i = 0; i < 3; ++i) t.add_side();
  ASSERT_TRUE(set_source_route_mode(t.state, SourceSide(2), 0, 0));  // Fanout
  t.announce(0, "a", {board("a", {kE0})});
  t.announce(1, "b", {board("b", {kE1}, {}, {"clock"})});
  Query announce(kTypeTimeSyncAnnounce, {kE0});
  announce.query.timesync_name = "clock";
  EXPECT_EQ(t.select(2, announce), (Sides{1}));
  announce.query.timesync_name = std::nullopt;
  EXPECT_EQ(t.select(2, announce), (Sides{0}));
  Query named(kPlain, {kE1}, {sender_hash("a")});
  EXPECT_EQ(t.select(2, named), (Sides{0}));
}

TEST(TargetSelectionRelay, ReliablePacketsTowardASharedSide) {
  Tables<RelayKind> t;
  t.add_side();
  t.announce(0, "a", {board("a", {kE0})});
  const std::vector<std::uint64_t> targets = {0};
  EXPECT_FALSE(forwards_to_shared_side(t.state, kReliable, targets, kNow));
  t.announce(0, "b", {board("b", {kE0})}, 30000);
  EXPECT_TRUE(forwards_to_shared_side(t.state, kReliable, targets, kNow));
  EXPECT_FALSE(forwards_to_shared_side(t.state, kPlain, targets, kNow));
  EXPECT_FALSE(forwards_to_shared_side(t.state, kTypeReliableAck, targets, kNow));
  t.announce(0, "b", {board("b", {kE0})}, 30001);
  EXPECT_FALSE(forwards_to_shared_side(t.state, kReliable, targets, kNow));
}

TEST(ServingBoardDistance, HopsFromTheAnnouncerToTheNearestServingBoard) {
  TopologyAnnouncer announcer;
  announcer.routers = {board("start", {}, {"x"}), board("x", {}, {"y"}), board("y", {kE0}),
                       board("z", {kE1}, {"start"})};
  refresh_side_boards(announcer);
  const std::vector<std::uint32_t> e0 = {kE0}, e1 = {kE1}, e3 = {kE3};
  EXPECT_EQ(serving_board_distance(std::nullopt, e0, "start", announcer), 2u);
  EXPECT_EQ(serving_board_distance(std::nullopt, e1, "start", announcer), 1u);  // linked back
  EXPECT_EQ(serving_board_distance(sender_hash("x"), e3, "start", announcer), 1u);
  EXPECT_EQ(serving_board_distance(sender_hash("w"), e0, "start", announcer), std::nullopt);
  EXPECT_EQ(serving_board_distance(std::nullopt, e3, "start", announcer), std::nullopt);
  EXPECT_EQ(serving_board_distance(std::nullopt, e0, "y", announcer), 0u);
  // A serving board that no link reaches from the start.
  announcer.routers.push_back(board("island", {kE3}));
  EXPECT_EQ(serving_board_distance(std::nullopt, e3, "start", announcer), std::nullopt);
  // A Relay left unnamed past the start is no way through, unless asked to be.
  announcer.routers = {board("start", {}, {"RELAY"}), board("RELAY", {}, {"start", "u"}),
                       board("u", {kE0}, {"RELAY"})};
  refresh_side_boards(announcer);
  EXPECT_EQ(serving_board_distance(std::nullopt, e0, "start", announcer), std::nullopt);
  EXPECT_EQ(serving_board_distance(std::nullopt, e0, "start", announcer, true), 2u);
  EXPECT_EQ(serving_board_distance(std::nullopt, e0, "RELAY", announcer), 1u);
}

TEST(RemoteEndpoints, OnlyThoseServedElsewhereUnlessNoneIs) {
  const std::vector<std::uint32_t> endpoints = {kE0, kE1, kEndpointTimeSync, kEndpointDiscovery};
  const std::vector<std::uint32_t> served = {kE0, kE1, kEndpointTimeSync};
  EXPECT_EQ(remote_endpoints(endpoints, served, false), endpoints);
  EXPECT_EQ(remote_endpoints(endpoints, served, true),
            (std::vector<std::uint32_t>{kEndpointTimeSync, kEndpointDiscovery}));
  const std::vector<std::uint32_t> local = {kE0, kE1};
  EXPECT_EQ(remote_endpoints(local, served, true), local);
}

TEST(SelectionPacket, ReadsBothFormsAndRefusesMalformedAcknowledgements) {
  register_schema();
  const std::uint32_t endpoints[] = {kE1, kE0, kE1};
  const Packet packet =
      Packet::create(
          kPlain, endpoints, "n", 1, 3, std::vector<std::uint8_t>{1}, std::nullopt,
          std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{9}))
          .value();
  for (const PacketForm& form : {PacketForm(packet), PacketForm(pack_packet(packet).value())}) {
    auto read = read_selection_packet(form, true);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, kPlain);
    EXPECT_EQ(read->endpoints, (std::vector<std::uint32_t>{kE0, kE1}));
    EXPECT_EQ(*read->destinations, std::vector<std::uint64_t>{9});
    EXPECT_FALSE(read->acked);
  }
  const std::uint32_t error_endpoint[] = {kEndpointError};
  for (std::size_t size : {7u, 8u}) {
    const Packet ack = Packet::create(kTypeReliableAck, error_endpoint, "E2EACK:n", 1, 3,
                                      std::vector<std::uint8_t>(size, 1),
                                      WireShape::make_dynamic(ElementKind::UInt8))
                           .value();
    auto read = read_selection_packet(PacketForm(ack), false);
    if (size == 7) {
      EXPECT_EQ(read.error(), CoreError::unpack("bad reliable e2e ack payload"));
    } else {
      EXPECT_EQ(read.value().acked, 0x0101010101010101u);
    }
  }
}

}  // namespace
}  // namespace vrelmox
