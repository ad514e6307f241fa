// The topology snapshot and export over bare node tables of both kinds, and the request
// responder election with the election kept until the table, the node's name or the live set
// changes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/election.hpp"
#include "discovery/receive.hpp"
#include "discovery/snapshot.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

using Ids = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;
using testing::board;
using Boards = std::vector<TopologyBoard>;

// An announcer heard at `now` that described `routers` (none: it described nothing yet).
void hear(TopologyTable& table, std::uint64_t side, const std::string& name, std::uint64_t now,
          Boards routers = {}, Ids endpoints = {}) {
  record_announcer(table, side, name, now, [&](TopologyAnnouncer& announcer) {
    announcer.routers = routers;
    if (!endpoints.empty()) board_entry(announcer, name).endpoints = endpoints;
    return true;
  });
}

constexpr std::uint32_t kLinkLocal = 11;
constexpr std::uint32_t kPlain = 12;
constexpr std::uint32_t kUnregistered = 77;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& registry = SchemaRegistry::global();
    if (!registry.endpoint_exists(kLinkLocal)) {
      ASSERT_TRUE(registry.register_endpoint(kLinkLocal, "SNAPSHOT_LOCAL", "", true));
      ASSERT_TRUE(registry.register_endpoint(kPlain, "SNAPSHOT_PLAIN", "", false));
    }
  }

  const OwnBoard own_{"me", {kPlain, 202, kPlain}, {}};
};

TEST_F(SnapshotTest, AnEmptyTableGivesTheOwnBoardAlone) {
  const TopologyTable table;
  EXPECT_EQ(topology_snapshot(table, own_, 0, true, std::nullopt), (Boards{board("me", {kPlain})}));
  EXPECT_EQ(reachable_endpoints(table, own_, 0, true, std::nullopt), (Ids{kPlain}));
  EXPECT_TRUE(reachable_timesync_sources(table, own_, 0, std::nullopt).empty());
}

TEST_F(SnapshotTest, AnnouncersAndTheirBoardsJoinTheOwnBoard) {
  TopologyTable table;
  // A described nothing; B described itself and C; D on another side described C too.
  hear(table, 0, "A", 1000);
  hear(table, 0, "B", 1000, {board("B", {6}, {"C"}), board("C", {7}, {"B"}, {"gps"})});
  hear(table, 1, "D", 1000, {board("D", {}, {"C"}), board("C", {8}, {"D"})});
  const Boards routers = topology_snapshot(table, own_, 1000, true, std::nullopt);
  EXPECT_EQ(routers, (Boards{board("A", {}, {"me"}), board("B", {6}, {"C", "me"}),
                             board("C", {7, 8}, {"B", "D"}, {"gps"}), board("D", {}, {"C", "me"}),
                             board("me", {kPlain}, {"A", "B", "D"})}));
  EXPECT_EQ(
      topology_links(routers),
      (std::vector<TopologyLink>{{"A", "me"}, {"B", "C"}, {"B", "me"}, {"C", "D"}, {"D", "me"}}));
  EXPECT_EQ(reachable_endpoints(table, own_, 1000, true, std::nullopt), (Ids{6, 7, 8, kPlain}));
  EXPECT_EQ(reachable_timesync_sources(table, own_, 1000, std::nullopt), (Names{"gps"}));
}

// Behind a Relay (an announcer that sent link capabilities) the other nodes of its side are heard
// through it, and are no neighbours of this node: the own board names the Relay alone there,
// and a node behind it is joined to the network by the Relay's word and its own (or, while its
// topology has not come, as a node behind the Relays of its side). A node no Relay there lists
// is outside the view. A side with no Relay keeps every announcer a neighbour. The boards then
// hold a name per link, not one per pair of nodes of the side.
TEST_F(SnapshotTest, NodesBehindARelayAreJoinedThroughIt) {
  TopologyTable table;
  auto heard = [&](std::uint64_t side, const std::string& name, Boards routers, bool described) {
    hear(table, side, name, 1000, routers);
    table.edit()[side].announcers[name].described = described;
  };
  heard(0, "R", {board("R", {}, {"V", "Y", "Z", "me"})}, true);
  ASSERT_TRUE(note_relay_announcer(table, 0, "R"));
  EXPECT_FALSE(note_relay_announcer(table, 0, "R"));
  heard(0, "Y", {board("Y", {6}, {"R"})}, true);
  heard(0, "Z", {board("Z", {}, {"R", "Y"})}, true);  // lists Y too: Y does not list it
  heard(0, "V", {}, false);                            // described nothing yet
  heard(0, "W", {board("W", {9})}, false);             // its address only, and R lists it not
  heard(1, "A", {board("A", {}, {"me"})}, true);
  heard(1, "B", {}, false);
  const Boards routers = topology_snapshot(table, own_, 1000, true, std::nullopt);
  EXPECT_EQ(routers,
            (Boards{board("A", {}, {"me"}), board("B", {}, {"me"}),
                    board("R", {}, {"V", "Y", "Z", "me"}), board("V", {}, {"R"}),
                    board("Y", {6}, {"R"}), board("Z", {}, {"R", "Y"}),
                    board("me", {kPlain}, {"A", "B", "R"})}));
  EXPECT_EQ(topology_links(routers),
            (std::vector<TopologyLink>{{"A", "me"}, {"B", "me"}, {"R", "V"}, {"R", "Y"},
                                       {"R", "Z"}, {"R", "me"}, {"Y", "Z"}}));
  EXPECT_EQ(announcers_outside_view(table, 1000),
            (std::vector<std::pair<std::uint64_t, std::string>>{{0, "W"}}));
  EXPECT_TRUE(announcer_linked(table, 0, "R", 1000));
  EXPECT_FALSE(announcer_linked(table, 0, "Y", 1000));
  EXPECT_TRUE(announcer_linked(table, 1, "B", 1000));
  // Once R is no longer heard, the nodes of its side are neighbours again.
  hear(table, 0, "Y", 40000, {board("Y", {6}, {"R"})});
  EXPECT_EQ(topology_snapshot(table, own_, 40000, true, std::nullopt),
            (Boards{board("Y", {6}, {"R", "me"}), board("me", {kPlain}, {"Y"})}));
}

// Expiry is news for the network (the node announces it at once) only when an announcer it
// removed took part in the view: a neighbour, or a node behind a Relay that the Relay still
// describes. A node behind a Relay that no longer describes it was out of the view already.
TEST_F(SnapshotTest, ExpiryIsNewsOnlyForANodeOfTheView) {
  struct Case {
    const char* name;
    std::uint64_t side;
    const char* silent;
    Boards routers;
    bool news;
  };
  const Case cases[] = {
      {"behind the Relay, which no longer lists it", 0, "Y", {board("Y", {}, {"R"})}, false},
      {"behind the Relay, which lists it", 0, "Z", {board("Z", {}, {"R"})}, true},
      {"a neighbour on a side of its own", 1, "A", {board("A", {}, {"me"})}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyTable table;
    hear(table, 0, "R", 40000, {board("R", {}, {"Z", "me"})});
    ASSERT_TRUE(note_relay_announcer(table, 0, "R"));
    hear(table, c.side, c.silent, 1000, c.routers);
    table.edit()[c.side].announcers[c.silent].described = true;
    EXPECT_EQ(expire_topology_noting_news(table, 30000).changed, false);
    const TopologyExpiry expiry = expire_topology_noting_news(table, 40000);
    EXPECT_TRUE(expiry.changed);
    EXPECT_EQ(expiry.news, c.news);
    EXPECT_FALSE(table.at(0).announcers.empty());
  }
}

TEST_F(SnapshotTest, LivenessAndTheExcludedSide) {
  TopologyTable table;
  hear(table, 0, "A", 1000, {board("A", {}, {"X"}), board("X", {5}, {"A"})});
  hear(table, 1, "B", 2000);
  // At 31000 A is exactly 30000 ms old and still counts; at 31001 it does not.
  EXPECT_EQ(topology_snapshot(table, own_, 31000, true, std::nullopt).size(), 4u);
  EXPECT_EQ(topology_snapshot(table, own_, 31001, true, std::nullopt),
            (Boards{board("B", {}, {"me"}), board("me", {kPlain}, {"B"})}));
  // Without side 0 the routers learned there are gone; the own board still names A.
  EXPECT_EQ(topology_snapshot(table, own_, 1000, true, 0),
            (Boards{board("B", {}, {"me"}), board("me", {kPlain}, {"A", "B"})}));
  EXPECT_EQ(reachable_endpoints(table, own_, 1000, true, 0), (Ids{kPlain}));
}

// In a network with cycles copies of boards come back round: what this node takes of them.
TEST_F(SnapshotTest, CopiesNeverOutliveTheBoardsTheyCopy) {
  struct Heard {
    std::uint64_t side;
    const char* announcer;
    Boards routers;
  };
  struct Case {
    const char* name;
    std::vector<Heard> heard;
    Boards expected;
  };
  const std::vector<Case> cases{
      {"a node heard directly is taken at its own word, not at the copies others carry",
       {{0, "B", {board("B", {6}, {"me"})}},
        {1, "C", {board("C", {}, {"B", "me"}), board("B", {6, 7}, {"C", "D"})}}},
       {board("B", {6}, {"me"}), board("C", {}, {"B", "me"}), board("me", {kPlain}, {"B", "C"})}},
      {"copies of this node are not taken",
       {{0, "B", {board("B", {}, {"me"}), board("me", {9}, {"B", "Y"})}}},
       {board("B", {}, {"me"}), board("me", {kPlain}, {"B"})}},
      {"of other nodes, the copies that come the shortest way",
       {{0, "A", {board("A", {}, {"X", "me"}), board("X", {5}, {"A"})}},
        {1,
         "B",
         {board("B", {}, {"C", "me"}), board("C", {}, {"B", "X"}), board("X", {5, 9}, {"C"})}}},
       {board("A", {}, {"X", "me"}), board("B", {}, {"C", "me"}), board("C", {}, {"B", "X"}),
        board("X", {5}, {"A"}), board("me", {kPlain}, {"A", "B"})}},
      {"copies that come equally near are united",
       {{0, "A", {board("A", {}, {"X"}), board("X", {5}, {"A", "B"})}},
        {1, "B", {board("B", {}, {"X"}), board("X", {9}, {"B"})}}},
       {board("A", {}, {"X", "me"}), board("B", {}, {"X", "me"}), board("X", {5, 9}, {"A", "B"}),
        board("me", {kPlain}, {"A", "B"})}},
      {"a node its neighbour no longer lists leads nowhere: it goes, and what lies behind it",
       {{0, "C", {board("C", {}, {"me"}), board("D", {}, {"C", "E"}), board("E", {}, {"D"})}}},
       {board("C", {}, {"me"}), board("me", {kPlain}, {"C"})}},
      {"a way to a node through this one is no way to it",
       {{0, "B", {board("B", {}, {"me"}), board("me", {}, {"B", "X"}), board("X", {}, {"me"})}}},
       {board("B", {}, {"me"}), board("me", {kPlain}, {"B"})}},
  };
  for (const Case& c : cases) {
    TopologyTable table;
    for (const Heard& heard : c.heard) {
      hear(table, heard.side, heard.announcer, 1000, heard.routers);
    }
    EXPECT_EQ(topology_snapshot(table, own_, 1000, true, std::nullopt), c.expected) << c.name;
  }
}

TEST_F(SnapshotTest, LinkLocalEndpointsStayOffUnlessIncluded) {
  TopologyTable table;
  hear(table, 0, "A", 0, {board("A", {kLinkLocal, kPlain, kUnregistered})});
  const OwnBoard own{"me", {kLinkLocal}, {}};
  EXPECT_EQ(topology_snapshot(table, own, 0, false, std::nullopt),
            (Boards{board("A", {kPlain, kUnregistered}, {"me"}), board("me", {}, {"A"})}));
  EXPECT_EQ(reachable_endpoints(table, own, 0, true, std::nullopt),
            (Ids{kLinkLocal, kPlain, kUnregistered}));
  EXPECT_EQ(reachable_endpoints(table, own, 0, false, std::nullopt), (Ids{kPlain, kUnregistered}));
}

// Node tables of either kind with sides 0 ("radio") and 1 ("wire").
template <class Kind>
struct Node {
  NodeState<Kind> state{MemoryConfig{}};
  Node() {
    for (const char* name : {"radio", "wire"}) {
      NodeSide side;
      side.side_name = make_shared_string(name);
      add_node_side(state, std::move(side), 0);
    }
  }
};

// A neighbour B as this node heard it (its topology packet, if one came, then its address
// packet listing what it reaches): a snapshot that reaches lists on B's board what B reaches,
// one that is described only what B said it serves itself, and boards B carried of others go
// on unchanged in both.
TEST_F(SnapshotTest, ADescribedSnapshotListsWhatANeighbourSaidItServes) {
  struct Case {
    const char* name;
    std::optional<Boards> topology;  // none: B's topology packet has not come
    Ids reaches;                     // B's address packet
    Boards reached;
    Boards described;
  };
  const std::vector<Case> cases{
      {"known by its address alone",
       std::nullopt,
       {5},
       {board("B", {5}, {"me"}), board("me", {kPlain}, {"B"})},
       {board("B", {}, {"me"}), board("me", {kPlain}, {"B"})}},
      {"serving 6 and reaching 5 behind a node whose description has not come",
       Boards{board("B", {6}, {"C"})},
       {5, 6},
       {board("B", {5, 6}, {"C", "me"}), board("me", {kPlain}, {"B"})},
       {board("B", {6}, {"C", "me"}), board("me", {kPlain}, {"B"})}},
      {"what it carries of the node behind it goes on unchanged",
       Boards{board("B", {}, {"C"}), board("C", {7}, {"B"})},
       {7},
       {board("B", {}, {"C", "me"}), board("C", {7}, {"B"}), board("me", {kPlain}, {"B"})},
       {board("B", {}, {"C", "me"}), board("C", {7}, {"B"}), board("me", {kPlain}, {"B"})}},
      {"its description and its address agree",
       Boards{board("B", {6})},
       {6},
       {board("B", {6}, {"me"}), board("me", {kPlain}, {"B"})},
       {board("B", {6}, {"me"}), board("me", {kPlain}, {"B"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node<RouterKind> node;
    if (c.topology) record_topology_boards(node.state, 0, "B", *c.topology, 1000);
    AddressRecord address;
    address.endpoints = c.reaches;
    record_address_facts(node.state, 0, "B", "B", address, 1000, true);
    const TopologyTable& table = node.state.tables.topology;
    EXPECT_EQ(topology_snapshot(table, own_, 1000, true, std::nullopt), c.reached);
    EXPECT_EQ(topology_snapshot(table, own_, 1000, true, std::nullopt, BoardEndpoints::Described),
              c.described);
    EXPECT_EQ(own_boards_reach_further(table, own_, 1000, std::nullopt), c.reached != c.described);
    // A side left out is not looked at.
    EXPECT_FALSE(own_boards_reach_further(table, own_, 1000, 0));
  }
}

TEST_F(SnapshotTest, ExportOfANodeWithNothingLearned) {
  Node<RouterKind> node;
  node.state.discovery.current_announce_interval_ms = 4000;
  node.state.discovery.next_announce_ms = 9000;
  const auto result = export_node_topology(node.state, own_, 5000);
  EXPECT_FALSE(result.expired);
  EXPECT_EQ(result.snapshot,
            (TopologySnapshot{{kPlain}, {}, {board("me", {kPlain})}, {}, {}, 4000, 9000}));
}

TEST_F(SnapshotTest, ExportExpiresFirstAndViewsEverySide) {
  Node<RelayKind> node;
  TopologyTable& table = node.state.tables.topology;
  hear(table, 0, "A", 1000, {}, {5});
  hear(table, 1, "B", 40000, {board("B", {}, {"C"})});  // heard "ahead" of the clock
  hear(table, 1, "C", 20000);
  hear(table, 7, "Z", 20000);  // side 7 names no side: no view
  node.state.discovery.current_announce_interval_ms = 5000;

  const auto result = export_node_topology(node.state, OwnBoard{"relay", {}, {}}, 31001);
  EXPECT_TRUE(result.expired);  // A was 30001 ms old
  EXPECT_FALSE(table.contains(0));
  const TopologySnapshot& snapshot = result.snapshot;
  EXPECT_EQ(snapshot.current_announce_interval_ms, 250u);
  EXPECT_EQ(snapshot.next_announce_ms, 31001u);
  ASSERT_EQ(snapshot.routes.size(), 1u);
  const TopologyRouteView& wire = snapshot.routes[0];
  EXPECT_EQ(wire.side_id, 1u);
  EXPECT_EQ(wire.side_name, "wire");
  EXPECT_EQ(wire.last_seen_ms, 40000u);
  EXPECT_EQ(wire.age_ms, 0u);
  ASSERT_EQ(wire.announcers.size(), 2u);
  EXPECT_EQ(wire.announcers[0],
            (TopologyAnnouncerView{"B", {}, {}, {board("B", {}, {"C"})}, 40000, 0}));
  EXPECT_EQ(wire.announcers[1].sender_id, "C");
  EXPECT_EQ(wire.announcers[1].age_ms, 11001u);
  EXPECT_EQ(snapshot.routers,
            (Boards{board("B", {}, {"C", "relay"}), board("C", {}, {"relay"}),
                    board("Z", {}, {"relay"}), board("relay", {}, {"B", "C", "Z"})}));
  EXPECT_EQ(snapshot.links, (std::vector<TopologyLink>{
                                {"B", "C"}, {"B", "relay"}, {"C", "relay"}, {"Z", "relay"}}));
}

// ---- the election ------------------------------------------------------------------------------

TEST(ElectionTest, TheMostCentralNodeWinsTiesByName) {
  struct Case {
    const char* name;
    Boards routers;
    const char* own;
    const char* elected;
  };
  const std::vector<Case> cases{
      {"alone", {}, "solo", "solo"},
      {"two nodes: the smaller name", {board("B", {}, {"A"})}, "B", "A"},
      {"a chain: the middle", {board("A", {}, {"B"}), board("B", {}, {"C"})}, "C", "B"},
      {"a star: the centre, whatever its name", {board("Z", {}, {"A", "B", "C"})}, "A", "Z"},
      {"an isolated node loses to a connected group",
       {board("A"), board("M", {}, {"N"}), board("N", {}, {"O"})},
       "A",
       "N"},
      {"a connection without a board is a candidate", {board("me", {}, {"hub"})}, "me", "hub"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elect_request_responder(c.routers, c.own), c.elected) << c.name;
  }
}

TEST(ElectionTest, AnswersOnlyWhenElectedAndNeverItsOwnRequest) {
  TopologyTable table;
  hear(table, 0, "A", 0);
  hear(table, 1, "C", 0);
  ResponderElection kept;
  // A - B - C from B's side: B answers A's request, not its own.
  EXPECT_TRUE(should_answer_request(kept, table, "B", "A", 0));
  EXPECT_FALSE(should_answer_request(kept, table, "B", "B", 0));
  // Another node hearing the same two announcers is in the middle too, whatever its name.
  ResponderElection other;
  EXPECT_TRUE(should_answer_request(other, table, "Z", "A", 0));
}

TEST(ElectionTest, TheElectionIsKeptUntilSomethingItDependsOnChanges) {
  TopologyTable table;
  hear(table, 0, "A", 1000);
  hear(table, 1, "C", 5000);
  ResponderElection kept;
  EXPECT_EQ(elected_responder(kept, table, "B", 1000), "B");
  EXPECT_EQ(kept.valid_from_ms, 0u);
  EXPECT_EQ(kept.valid_until_ms, 31000u);

  // Within the same table, name and live set the kept result is answered without a new
  // election (a marker shows it).
  kept.elected = "kept";
  EXPECT_EQ(elected_responder(kept, table, "B", 31000), "kept");
  // A is no longer live at 31001: B and C alone score alike, and B is the smaller name.
  EXPECT_EQ(elected_responder(kept, table, "B", 31001), "B");
  EXPECT_EQ(kept.valid_from_ms, 31001u);
  EXPECT_EQ(kept.valid_until_ms, 35000u);

  kept.elected = "kept";
  EXPECT_EQ(elected_responder(kept, table, "Bee", 31001), "Bee");  // another own name
  kept.elected = "kept";
  hear(table, 1, "C", 31001);  // any change of the table
  EXPECT_EQ(elected_responder(kept, table, "Bee", 31001), "Bee");
  kept.elected = "kept";
  EXPECT_EQ(elected_responder(kept, table, "Bee", 500), "Bee");  // a clock that went back
}

}  // namespace
}  // namespace vrelmox
