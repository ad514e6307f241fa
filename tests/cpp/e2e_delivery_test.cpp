// End-to-end delivery over bare node tables: acknowledgement senders and identities, return
// routes and their bound, the destinations the topology gives a packet, the pending table with
// its bound, acknowledgements, the retransmit scan, and how destinations follow the topology.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "discovery/topology_table.hpp"
#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "link/reliable_control.hpp"
#include "link/return_route_map.hpp"
#include "link/return_routes.hpp"
#include "node/node_state.hpp"
#include "routing/node_routes.hpp"
#include "support/bare_tables.hpp"
#include "support/discovery_helpers.hpp"
#include "support/result_printers.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kE0 = 75, kE1 = 76, kLocal = 77;
constexpr std::uint32_t kPlain = 594, kReliable = 595;
constexpr std::uint64_t kNow = 200000;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kE0)) return;
  ASSERT_TRUE(registry.register_endpoint(kE0, "E2E_EP_0", "", false));
  ASSERT_TRUE(registry.register_endpoint(kE1, "E2E_EP_1", "", false));
  ASSERT_TRUE(registry.register_endpoint(kLocal, "E2E_EP_LOCAL", "", true));
  const std::uint32_t endpoints[] = {kE0};
  ASSERT_TRUE(registry.register_data_type(kPlain, "E2E_PLAIN", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::None, 10, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kReliable, "E2E_RELIABLE", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Unordered, 10, E2eEncryptionPolicy::PreferOff));
}

// Restores the tuning settings a test changes.
class TuningGuard {
 public:
  TuningGuard() : saved_(RuntimeTuningConfig::get()) {}
  ~TuningGuard() { EXPECT_TRUE(RuntimeTuningConfig::set(saved_)); }
  template <class Change>
  void set(Change change) {
    RuntimeTuningConfig tuning = RuntimeTuningConfig::get();
    change(tuning);
    ASSERT_TRUE(RuntimeTuningConfig::set(tuning));
  }
  // Pending entries retransmitted every 100 ms, `retries` times at most.
  void retransmit_every_100ms(std::uint32_t retries) {
    set([retries](RuntimeTuningConfig& c) {
      c.reliable_retransmit_ms = 100;
      c.reliable_max_retries = retries;
    });
  }

 private:
  RuntimeTuningConfig saved_;
};

// Copies that live 350 ms: retransmitted every 100 ms, retried once, with at most two owed
// deliveries pending.
void short_lifetime(TuningGuard& tuning) {
  tuning.set([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 1;
    c.reliable_max_end_to_end_pending = 2;
  });
  ASSERT_EQ(e2e_copy_lifetime_ms(), 350u);
}

using testing::board;

std::uint64_t key(const char* name) {
  return sender_hash(name);
}

struct Tables : testing::BareTables<RouterKind> {
  Tables() { register_schema(); }

  void announce(std::uint64_t side, const std::string& name, std::vector<TopologyBoard> boards,
                std::uint64_t age = 0) {
    BareTables::announce(side, name, std::move(boards), kNow - age);
  }
  E2eDestinations destinations(std::uint32_t type, std::vector<std::uint32_t> endpoints,
                               std::vector<std::uint64_t> named = {},
                               std::vector<std::uint32_t> served = {}) {
    E2eDestinations found =
        e2e_destinations(state, make_e2e_query(type, endpoints, named, served, key("me")), kNow);
    retain_eligible_sides(state, type, found, kNow);
    return found;
  }
  // A pending entry for `identity`, recorded at `at` for `destinations`; `served_here`: the
  // node's own handlers took it.
  void record(std::uint64_t identity, E2eDestinations destinations, std::uint64_t at = kNow,
              bool served_here = false, bool young = false) {
    const std::uint32_t endpoint = kE0;
    const Packet packet =
        Packet::create(kPlain, std::span(&endpoint, 1), "me", 1, 1, std::vector<std::uint8_t>{1})
            .value();
    record_e2e_pending(state.link, state.counters, identity, PacketForm(packet),
                       make_e2e_query(kPlain, std::vector<std::uint32_t>{kE0}, {}, {}, key("me")),
                       std::move(destinations), at, young, served_here);
  }
  const E2ePending& pending() const { return state.link.e2e_pending; }
};

// An open entry (one a node answered) for a packet of this node's to `endpoint`, first sent at
// `born`.
E2ePendingEntry open_entry(std::uint32_t endpoint, std::uint64_t born) {
  E2ePendingEntry entry{
      PacketForm(Packet::create(kPlain, std::span(&endpoint, 1), "me", 1, 1,
                                std::vector<std::uint8_t>{1})
                     .value()),
      make_e2e_query(kPlain, std::vector<std::uint32_t>{endpoint}, {}, {}, key("me"))};
  entry.open = true;
  entry.born = born;
  return entry;
}

// ---- acknowledgement packets -------------------------------------------------------------------

TEST(E2eAckTest, SendersAndTheirKeys) {
  struct Case {
    const char* sender;
    bool is_ack;
    std::optional<std::uint64_t> key;
  };
  const Case cases[] = {
      {"E2EACK", true, std::nullopt},
      {"E2EACK:", true, std::nullopt},
      {"E2EAC", false, std::nullopt},
      {"E2EACKS:node", false, std::nullopt},
      {"e2eack:node", false, std::nullopt},
      {"", false, std::nullopt},
      {":E2EACK", false, std::nullopt},
      {"node:E2EACK", false, std::nullopt},
      {"E2EACK:@addr:7", true, 7},
      {"E2EACK:node-a", true, sender_hash("node-a")},
      {"E2EACK:a:b", true, sender_hash("a:b")},
  };
  // A shared text gives the same key, asked again (the thread's kept answer) or after another.
  const SharedString first = make_shared_string(cases[0].sender);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(is_e2e_ack_sender(c.sender), c.is_ack);
    EXPECT_EQ(e2e_ack_sender_address(c.sender), c.key);
    const SharedString shared = make_shared_string(c.sender);
    EXPECT_EQ(e2e_ack_sender_address(shared), c.key);
    EXPECT_EQ(e2e_ack_sender_address(first), std::nullopt);
    EXPECT_EQ(e2e_ack_sender_address(shared), c.key);
  }
  EXPECT_EQ(e2e_ack_sender_address(SharedString()), std::nullopt);
}

TEST(E2eAckTest, TheAcknowledgementOfAPacketAndItsRecognition) {
  register_schema();
  const std::uint32_t endpoint = kE0;
  const Packet data = Packet::create(kReliable, std::span(&endpoint, 1), "origin", 5, 9,
                                     std::vector<std::uint8_t>{1})
                          .value();
  const std::uint64_t identity = packet_dedup_hash(data);
  const Packet ack = make_e2e_ack_packet(identity, "node-a", 1234).value().packet;
  EXPECT_EQ(ack.data_type(), kTypeReliableAck);
  EXPECT_EQ(ack.sender_view(), "E2EACK:node-a");
  EXPECT_EQ(std::vector<std::uint32_t>(ack.endpoints().begin(), ack.endpoints().end()),
            std::vector<std::uint32_t>{kEndpointError});
  EXPECT_EQ(ack.timestamp(), 1234u);
  EXPECT_EQ(e2e_ack_identity(ack), identity);
  EXPECT_EQ(parse_e2e_ack(PacketForm(ack)).value(), identity);
  EXPECT_EQ(parse_e2e_ack(PacketForm(pack_packet(ack).value())).value(), identity);
  // Not acknowledgements: a data packet, a hop-by-hop acknowledgement, a packed hop-by-hop
  // acknowledgement frame.
  EXPECT_EQ(parse_e2e_ack(PacketForm(data)).value(), std::nullopt);
  const Packet hop = make_reliable_control_packet({kTypeReliableAck, kReliable, 3},
                                                  make_shared_string("node-a"), 1)
                         .value()
                         .packet;
  EXPECT_EQ(parse_e2e_ack(PacketForm(hop)).value(), std::nullopt);
  EXPECT_EQ(e2e_ack_identity(hop), std::nullopt);
  const SharedBytes frame = pack_plaintext(data, ReliableHeader{0, 4, kReliableControl}).value();
  EXPECT_EQ(parse_e2e_ack(PacketForm(frame)).value(), std::nullopt);
  // An acknowledgement sender with a payload other than 8 bytes.
  const std::uint32_t error_endpoint = kEndpointError;
  const Packet nine =
      Packet::create(kTypeReliableAck, std::span(&error_endpoint, 1), "E2EACK:node-a", 1, 1,
                     std::vector<std::uint8_t>(9, 0), WireShape::make_dynamic(ElementKind::UInt8))
          .value();
  EXPECT_EQ(parse_e2e_ack(PacketForm(nine)).error(),
            CoreError::unpack("bad reliable e2e ack payload"));
  EXPECT_EQ(parse_e2e_ack(PacketForm(pack_packet(nine).value())).error(),
            CoreError::unpack("bad reliable e2e ack payload"));
  EXPECT_EQ(e2e_ack_identity(nine), std::nullopt);
}

// ---- return routes -----------------------------------------------------------------------------

TEST(ReturnRoutesTest, NewestFirstWithinTheBound) {
  TuningGuard tuning;
  ReturnRoutes routes;
  tuning.set([](RuntimeTuningConfig& c) { c.reliable_max_return_routes = 2; });
  record_return_route(routes, 1, 100);  // A
  record_return_route(routes, 1, 200);  // B
  record_return_route(routes, 1, 300);  // C pushes A out
  EXPECT_EQ(return_route(routes, 100), std::nullopt);
  EXPECT_EQ(return_route(routes, 200), 1u);
  // B again, on side 3: it moves there and becomes the newest, so D pushes C out.
  record_return_route(routes, 3, 200);
  record_return_route(routes, 1, 400);
  EXPECT_EQ(return_route(routes, 200), 3u);
  EXPECT_EQ(return_route(routes, 300), std::nullopt);
  EXPECT_EQ(routes.routes.size(), 2u);
  EXPECT_EQ(routes.order.size(), 2u);
  // With the setting's least value, one entry: the last packet recorded.
  tuning.set([](RuntimeTuningConfig& c) { c.reliable_max_return_routes = 1; });
  record_return_route(routes, 2, 500);
  EXPECT_EQ(routes.routes.size(), 1u);
  EXPECT_EQ(return_route(routes, 500), 2u);
}

TEST(ReturnRoutesTest, ARemovedSideTakesItsRoutesAndLeavesNoStaleSlots) {
  TuningGuard tuning;
  tuning.set([](RuntimeTuningConfig& c) { c.reliable_max_return_routes = 3; });
  Tables t;
  const std::uint64_t a = t.add_side();
  const std::uint64_t b = t.add_side();
  ReturnRoutes& routes = t.state.link.return_routes;
  record_return_route(routes, a, 1);
  record_return_route(routes, b, 2);
  record_return_route(routes, a, 3);
  ASSERT_TRUE(remove_node_side(t.state, a, 0));
  EXPECT_EQ(return_route(routes, 1), std::nullopt);
  EXPECT_EQ(return_route(routes, 2), b);
  // The freed slots count again: two more fit beside identity 2.
  record_return_route(routes, b, 4);
  record_return_route(routes, b, 5);
  EXPECT_EQ(return_route(routes, 2), b);
  EXPECT_EQ(routes.order.size(), 3u);
}

// The route index against an ordered map, through inserts, updates, removals and removals by
// side, with identities drawn from a small set so that probe runs collide, wrap round the end of
// the slots and are closed up again by removals. Every answer must match the map's. An insert at
// the spot a look-up noted stays right through the removals made between them.
TEST(ReturnRoutesTest, TheIndexAnswersAsAMapDoes) {
  std::mt19937_64 random(20261215);
  std::vector<std::uint64_t> identities;
  for (int i = 0; i < 48; ++i) identities.push_back(random());
  identities.push_back(0);  // identity 0 is an identity like any other
  ReturnRouteMap index;
  std::map<std::uint64_t, std::uint64_t> oracle;
  auto pick = [&] { return identities[random() % identities.size()]; };
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t identity = pick();
    switch (random() % 4) {
      case 0:
      case 1:
        index[identity] = step % 5;
        oracle[identity] = step % 5;
        break;
      case 2:
        EXPECT_EQ(index.erase(identity), oracle.erase(identity) == 1);
        break;
      case 3:
        if (step % 3 == 0 && step % 97 != 0) {
          ReturnRouteMap::Spot spot;
          if (index.find(identity, spot)) break;
          for (std::uint64_t removals = random() % 4; removals != 0; --removals) {
            const std::uint64_t other = pick();
            if (other == identity) continue;
            EXPECT_EQ(index.erase(other, spot), oracle.erase(other) == 1);
          }
          index.insert(identity, step % 5, spot);
          oracle[identity] = step % 5;
          break;
        }
        [[fallthrough]];
      default:
        if (step % 97 == 0) {
          const std::uint64_t side = step % 5;
          const std::size_t removed = std::erase_if(oracle, [&](const auto& entry) {
            return entry.second == side;
          });
          EXPECT_EQ(index.erase_if([&](std::uint64_t, std::uint64_t s) { return s == side; }),
                    removed);
        }
        break;
    }
    ASSERT_EQ(index.size(), oracle.size()) << "step " << step;
    for (std::uint64_t probe : identities) {
      const auto found = oracle.find(probe);
      const std::uint64_t* side = index.find(probe);
      ASSERT_EQ(side != nullptr, found != oracle.end()) << "step " << step;
      if (side) {
        ASSERT_EQ(*side, found->second) << "step " << step;
      }
    }
  }
  EXPECT_THROW((void)ReturnRouteMap{}.at(7), std::out_of_range);
}

// The route order against a deque through appends, removals from the front, removals of an
// identity and removals by a test, so that the ring wraps round and grows while wrapped.
TEST(ReturnRoutesTest, TheOrderKeepsItsIdentitiesAsADequeDoes) {
  std::mt19937_64 random(20261217);
  RouteOrder order;
  std::deque<std::uint64_t> oracle;
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t identity = random() % 64;
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        order.push_back(identity);
        oracle.push_back(identity);
        break;
      case 3:
      case 4:
        if (!oracle.empty()) {
          ASSERT_EQ(order.front(), oracle.front()) << "step " << step;
          order.pop_front();
          oracle.pop_front();
        }
        break;
      case 5: {
        const auto at = std::find(oracle.begin(), oracle.end(), identity);
        EXPECT_EQ(order.erase(identity), at != oracle.end());
        if (at != oracle.end()) oracle.erase(at);
        break;
      }
      default:
        if (step % 50 == 0) {
          const auto odd = [&](std::uint64_t id) { return id % 7 == identity % 7; };
          order.erase_if(odd);
          std::erase_if(oracle, odd);
        }
        break;
    }
    ASSERT_EQ(order.size(), oracle.size()) << "step " << step;
  }
  while (!oracle.empty()) {
    ASSERT_EQ(order.front(), oracle.front());
    order.pop_front();
    oracle.pop_front();
  }
  EXPECT_TRUE(order.empty());
}

// ---- destinations ------------------------------------------------------------------------------

// The node's view settles once its topology has held nodes for the topology's live time. A node
// it showed that is gone from it (a node on the way to it restarted and describes nothing behind
// it yet, or it fell silent) makes it young again until the node is shown again, or for the live
// time after the loss if it never is: a node shown again within a packet's lifetime gets the
// packets sent meanwhile. Nodes shown anew, or a topology that changes and shows the same nodes,
// leave it settled.
TEST(E2eViewTest, ASettledViewIsYoungWhileANodeItShowedIsMissing) {
  Tables t;
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
  E2ePending& pending = t.state.link.e2e_pending;
  const TopologyTable& topology = t.state.tables.topology;
  const auto young_at = [&](std::uint64_t at) { return note_e2e_view(pending, topology, at); };
  const auto with_b = [&] { t.announce(s0, "a", {board("a", {kE0}, {"b"}), board("b", {kE0}, {"a"})}); };
  const auto without_b = [&] { t.announce(s0, "a", {board("a", {kE0})}); };
  with_b();
  EXPECT_TRUE(young_at(kNow));
  const std::uint64_t settled = kNow + kAnnouncerLiveMs;
  EXPECT_FALSE(young_at(settled));
  struct Step {
    const char* what;
    std::function<void()> make;
    std::uint64_t at;
    bool young;
  };
  const Step steps[] = {
      {"a node shown anew", [&] { t.announce(s1, "c", {board("c", {kE1})}); }, settled, false},
      {"the same nodes again", [&] { t.announce(s1, "c", {board("c", {kE1})}); }, settled, false},
      {"b no longer described", without_b, settled + 10, true},
      {"still missing", [] {}, settled + 20, true},
      {"b shown again", with_b, settled + 30, false},
      {"b gone again", without_b, settled + 40, true},
      {"b gone for the live time", [] {}, settled + 40 + kAnnouncerLiveMs - 1, true},
      {"b gone for longer", [] {}, settled + 40 + kAnnouncerLiveMs, false},
      {"b shown again as a node that joined", with_b, settled + 50 + kAnnouncerLiveMs, false},
  };
  for (const Step& step : steps) {
    step.make();
    EXPECT_EQ(young_at(step.at), step.young) << step.what;
  }
}

// A neighbour that describes other nodes at every turn makes the view lose nodes without end:
// the nodes it keeps as missing stay within their bound, and the view stays young.
TEST(E2eViewTest, TheMissingNodesOfAViewStayWithinTheirBound) {
  Tables t;
  const std::uint64_t s0 = t.add_side();
  E2ePending& pending = t.state.link.e2e_pending;
  pending.view_settled = true;
  for (int turn = 0; turn < 300; ++turn) {
    std::vector<TopologyBoard> boards{board("a", {kE0})};
    for (int i = 0; i < 8; ++i) {
      boards.push_back(board("n" + std::to_string(turn) + "_" + std::to_string(i), {kE0}));
    }
    t.announce(s0, "a", std::move(boards));
    EXPECT_TRUE(note_e2e_view(pending, t.state.tables.topology, kNow + turn) || turn == 0);
  }
  EXPECT_EQ(pending.view_missing.size(), kMostMissingViewNodes);
}

TEST(E2eDestinationsTest, EveryBoardServingTheRemoteEndpoints) {
  Tables t;
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
  t.announce(s0, "a", {board("a", {kE0, kE1}), board("b", {kE0, kE1})});
  t.announce(s1, "c", {board("c", {kE1})});
  // c serves fewer of the endpoints than a and b, and is waited for all the same: it delivers
  // the packet only when the packet names it.
  const E2eDestinations all{{key("a"), s0}, {key("b"), s0}, {key("c"), s1}};
  EXPECT_EQ(t.destinations(kReliable, {kE0, kE1}), all);
  EXPECT_EQ(t.destinations(kPlain, {kE0, kE1}), all);
  // Endpoints served here do not count for a reliable type: only kE1 is left, which all three
  // serve; nor does a board that serves only those.
  EXPECT_EQ(t.destinations(kReliable, {kE0, kE1}, {}, {kE0}), all);
  EXPECT_EQ(t.destinations(kReliable, {kE0, kE1}, {}, {kE1}),
            (E2eDestinations{{key("a"), s0}, {key("b"), s0}}));
  // A packet that names its nodes gets those the topology knows, whatever they serve.
  EXPECT_EQ(t.destinations(kReliable, {kE0}, {key("c"), key("nowhere")}),
            (E2eDestinations{{key("c"), s1}}));
}

// Where the network has a loop, the node's own board comes back to it from a neighbour: it is
// never its own destination, whatever it serves.
TEST(E2eDestinationsTest, TheNodeItselfNeverBecomesADestination) {
  Tables t;
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
  t.announce(s0, "a", {board("a", {kE0}), board("me", {kE0}), board("d", {kE0})});
  t.announce(s1, "c", {board("c", {}), board("me", {kE0}), board("d", {kE0})});
  // (d is as far behind either side: it keeps the first side found.)
  const E2eDestinations expected{{key("a"), s0}, {key("d"), s0}};
  EXPECT_EQ(t.destinations(kPlain, {kE0}), expected);
  EXPECT_EQ(t.destinations(kReliable, {kE0}, {}, {kE0}), expected);
  EXPECT_EQ(t.destinations(kReliable, {kE0}, {key("me"), key("d")}, {kE0}),
            (E2eDestinations{{key("d"), s0}}));
}

TEST(E2eDestinationsTest, BoardsThatNeverBecomeDestinations) {
  struct Case {
    const char* name;
    void (*setup)(Tables&, std::uint64_t side);
    std::uint32_t type;
    bool found;
  };
  const Case cases[] = {
      {"a fresh board", [](Tables&, std::uint64_t) {}, kPlain, true},
      {"RELAY",
       [](Tables& t, std::uint64_t side) { t.announce(side, "n", {board("RELAY", {kE0})}); },
       kPlain, false},
      {"an acknowledgement sender",
       [](Tables& t, std::uint64_t side) { t.announce(side, "n", {board("E2EACK:x", {kE0})}); },
       kPlain, false},
      {"a side silent for 30001 ms",
       [](Tables& t, std::uint64_t side) { t.announce(side, "n", {board("n", {kE0})}, 30001); },
       kPlain, false},
      {"a side that takes packets",
       [](Tables& t, std::uint64_t) {
         const std::uint64_t packets = t.add_side(true);
         t.state.sides.remove(0);
         t.announce(packets, "n", {board("n", {kE0})});
       },
       kPlain, false},
      {"a side route permission refuses",
       [](Tables& t, std::uint64_t side) {
         ASSERT_TRUE(set_route(t.state, std::nullopt, side, false, 0));
       },
       kPlain, false},
      {"a shared side, unreliable type",
       [](Tables& t, std::uint64_t side) { t.announce(side, "m", {board("m", {kE1})}); }, kPlain,
       false},
      {"a shared side, reliable type",
       [](Tables& t, std::uint64_t side) { t.announce(side, "m", {board("m", {kE1})}); }, kReliable,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t;
    const std::uint64_t side = t.add_side();
    t.announce(side, "n", {board("n", {kE0})});
    c.setup(t, side);
    EXPECT_EQ(!t.destinations(c.type, {kE0}).empty(), c.found);
  }
}

TEST(E2eDestinationsTest, LinkLocalPacketsOnlyBehindLinkLocalSides) {
  Tables t;
  const std::uint64_t side = t.add_side();
  t.announce(side, "n", {board("n", {kLocal})});
  EXPECT_TRUE(t.destinations(kPlain, {kLocal}).empty());
  t.state.sides.find(side)->link_local_enabled = true;
  EXPECT_EQ(t.destinations(kPlain, {kLocal}), (E2eDestinations{{key("n"), side}}));
}

TEST(E2eDestinationsTest, AtMostTheBoundAndTheLaterSideWins) {
  TuningGuard tuning;
  Tables t;
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
  std::vector<TopologyBoard> five;
  for (const char* name : {"n1", "n2", "n3", "n4", "n5"}) five.push_back(board(name, {kE0}));
  t.announce(s0, "n1", five);
  t.announce(s1, "n5", {board("n5", {kE0})});
  EXPECT_EQ(t.destinations(kReliable, {kE0}).size(), 5u);
  EXPECT_EQ(t.destinations(kReliable, {kE0}).at(key("n5")), s1);
  tuning.set([](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_pending = 1; });
  EXPECT_EQ(t.destinations(kReliable, {kE0}).size(), 1u);
  EXPECT_EQ(t.destinations(kPlain, {kE0}).size(), 1u);
}

// ---- the pending table -------------------------------------------------------------------------

TEST(E2ePendingTest, TheBoundPushesTheOldestOut) {
  TuningGuard tuning;
  tuning.set([](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_pending = 2; });
  Tables t;
  for (std::uint64_t id : {1, 2, 3}) t.record(id, {{key("a"), 0}});
  EXPECT_FALSE(t.pending().entries.contains(1));
  EXPECT_TRUE(t.pending().entries.contains(3));
  // Recording an identity again makes it the newest; entries that left free their place.
  t.record(2, {{key("a"), 0}});
  t.record(4, {{key("a"), 0}});
  EXPECT_EQ(t.pending().entries.size(), 2u);
  EXPECT_TRUE(t.pending().entries.contains(2));
  ASSERT_TRUE(apply_e2e_ack(t.state.link, t.state.counters, 2, key("a")));
  for (std::uint64_t id : {5, 6, 7, 8}) t.record(id, {{key("a"), 0}});
  EXPECT_EQ(t.pending().entries.size(), 2u);
  EXPECT_LE(t.pending().order.size(), 2u);
  tuning.set([](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_pending = 1; });
  t.record(9, {{key("a"), 0}});
  EXPECT_EQ(t.pending().entries.size(), 1u);
}

TEST(E2ePendingTest, AcknowledgementsRemoveTheirNode) {
  struct Case {
    const char* name;
    std::uint64_t identity;
    std::optional<std::uint64_t> from;
    bool consumed;
    std::vector<std::uint64_t> left;  // destinations left; empty: the entry is gone
  };
  const Case cases[] = {
      {"one of two", 1, key("a"), true, {key("b")}},
      {"a node it was not waiting for", 1, key("z"), true, {key("a"), key("b")}},
      {"a sender without a key: every destination", 1, std::nullopt, true, {}},
      {"a packet this node never sent", 2, key("a"), false, {key("a"), key("b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t;
    t.record(1, {{key("a"), 0}, {key("b"), 1}});
    EXPECT_EQ(apply_e2e_ack(t.state.link, t.state.counters, c.identity, c.from), c.consumed);
    std::vector<std::uint64_t> left;
    if (auto entry = t.pending().entries.find(1); entry != t.pending().entries.end()) {
      for (const auto& [node, side] : entry->second.destinations) left.push_back(node);
    }
    std::sort(left.begin(), left.end());
    std::vector<std::uint64_t> expected = c.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
  // The last destination's acknowledgement removes the entry.
  Tables t;
  t.record(1, {{7, 0}});
  EXPECT_TRUE(apply_e2e_ack(t.state.link, t.state.counters, 1,
                            e2e_ack_sender_address("E2EACK:@addr:7")));
  EXPECT_TRUE(t.pending().entries.empty());
}

TEST(E2ePendingTest, TheScanRetriesThenGivesUpAndCountsIt) {
  TuningGuard tuning;
  tuning.retransmit_every_100ms(2);
  Tables t;
  t.announce(t.add_side(), "a", {board("a", {kE0})});  // heard "later" than now: fresh
  t.record(1, {{key("a"), 0}}, 0);
  t.record(2, {{key("a"), 0}}, 50);
  EXPECT_TRUE(scan_e2e_pending(t.state, 99).empty());
  EXPECT_EQ(scan_e2e_pending(t.state, 100), std::vector<std::uint64_t>{1});
  EXPECT_EQ(scan_e2e_pending(t.state, 160), (std::vector<std::uint64_t>{1, 2}));
  // A queued entry is passed over until its retransmission is taken.
  ASSERT_TRUE(mark_e2e_queued(t.state.link, 1));
  EXPECT_FALSE(mark_e2e_queued(t.state.link, 1));
  EXPECT_EQ(scan_e2e_pending(t.state, 300), std::vector<std::uint64_t>{2});
  auto resend = take_e2e_resend(t.state, 1, 300);
  ASSERT_TRUE(resend);
  EXPECT_EQ(std::vector<std::uint64_t>(resend->targets.begin(), resend->targets.end()),
            std::vector<std::uint64_t>{0});
  // At its third due time after two retries an entry is given up, and counted: entry 2 (whose
  // retransmissions were never taken, so it counts as sent at 50), then entry 1 (sent at 300).
  // (Both within their lifetime: the scans' clock counts the time between them whole.)
  EXPECT_TRUE(scan_e2e_pending(t.state, 399).empty());
  EXPECT_FALSE(t.pending().entries.contains(2));
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 1u);
  EXPECT_TRUE(scan_e2e_pending(t.state, 400).empty());
  EXPECT_TRUE(t.pending().entries.empty());
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 2u);
}

// A packet the node's own handlers took, with no other node shown serving it, owes nothing: it is
// sent nowhere, is not pending (it is watched for the nodes discovery shows later), pushes out no
// delivery that is owed, and leaves uncounted, while an owed one beside it is counted.
TEST(E2ePendingTest, APacketServedHereOwesNothingToNodesNotShown) {
  TuningGuard tuning;
  ASSERT_NO_FATAL_FAILURE(short_lifetime(tuning));
  Tables t;
  t.record(1, {}, 0, true);
  EXPECT_FALSE(t.pending().entries.contains(1));
  EXPECT_TRUE(t.pending().watched.entries.contains(1));
  EXPECT_FALSE(take_e2e_resend(t.state, 1, 0));
  t.record(2, {{key("a"), 0}}, 0);
  t.record(3, {{key("a"), 0}}, 0);
  t.record(4, {}, 0, true);  // the table is full of owed deliveries: it pushes none out
  EXPECT_TRUE(t.pending().entries.contains(2) && t.pending().entries.contains(3));
  EXPECT_TRUE(t.pending().watched.entries.contains(4));
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 0u);
  ASSERT_TRUE(apply_e2e_ack(t.state.link, t.state.counters, 3, key("a")));
  EXPECT_EQ(scan_e2e_pending(t.state, 100), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(scan_e2e_pending(t.state, 200).empty());
  EXPECT_TRUE(t.pending().entries.empty());
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 1u);  // entry 2 alone
}

// An open entry every node shown acknowledged leaves the table at the last acknowledgement and
// is watched for the rest of its lifetime (the hold a receiver remembers it for, less an eighth:
// 350 ms here, on the scans' clock from the first one): a node discovery shows serving it within that
// time brings it back, addressed to that node with its retries anew and due at once, but no copy
// goes out once the lifetime is over (the entry, still owed to the node, is counted given up). A
// watched entry whose lifetime ends unanswered by a node shown leaves uncounted; the watch holds
// the table's bound for each retransmit period of the lifetime (2 x 4 here), and one let go for
// room is counted; an entry waiting to come back waits for room in the table, pushing no owed
// delivery out.
TEST(E2ePendingTest, AnAnsweredEntryIsWatchedForTheRestOfItsLifetime) {
  TuningGuard tuning;
  ASSERT_NO_FATAL_FAILURE(short_lifetime(tuning));
  Tables t;
  t.state.link.e2e_pending.watched.room = 0;  // the tuning alone bounds the watch here
  ASSERT_EQ(e2e_watch_limit(t.state.link.e2e_pending), 8u);
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side(), s2 = t.add_side();
  t.announce(s0, "a", {board("a", {kE0})});
  (void)scan_e2e_pending(t.state, kNow);  // the scans' clock starts
  t.record(1, {{key("a"), s0}}, kNow, false, true);
  ASSERT_TRUE(apply_e2e_ack(t.state.link, t.state.counters, 1, key("a")));
  EXPECT_TRUE(t.pending().entries.empty());
  ASSERT_EQ(t.pending().watched.size(), 1u);
  (void)scan_e2e_pending(t.state, kNow + 100);
  (void)scan_e2e_pending(t.state, kNow + 200);
  ASSERT_EQ(t.pending().watched.size(), 1u);
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 0u);

  // b is shown serving it: it comes back for b alone (a acknowledged it) and is due at once.
  t.announce(s1, "b", {board("b", {kE0})});
  EXPECT_EQ(scan_e2e_pending(t.state, kNow + 300), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(t.pending().watched.empty());
  ASSERT_TRUE(t.pending().entries.contains(1));
  EXPECT_EQ(t.pending().entries.at(1).destinations, (E2eDestinations{{key("b"), s1}}));
  // Its lifetime ends at 350: no copy goes out, and b's delivery is given up.
  ASSERT_TRUE(mark_e2e_queued(t.state.link, 1));
  EXPECT_FALSE(take_e2e_resend(t.state, 1, kNow + 350));
  EXPECT_TRUE(scan_e2e_pending(t.state, kNow + 450).empty());
  EXPECT_TRUE(t.pending().entries.empty());
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 1u);

  // A watched entry whose lifetime ends with no node shown leaves uncounted; one let go for room
  // is counted.
  E2ePending& pending = t.state.link.e2e_pending;
  const std::uint64_t now = pending.clock.elapsed;  // 450
  watch_e2e_entry(pending, t.state.counters, 10, open_entry(kE1, now - 300));
  for (std::uint64_t id = 11; id <= 18; ++id) {
    watch_e2e_entry(pending, t.state.counters, id, open_entry(kE1, now - 100));
  }
  EXPECT_EQ(pending.watched.size(), 8u);
  EXPECT_FALSE(pending.watched.entries.contains(10));  // first sent longest ago
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 2u);
  // Its lifetime is over.
  watch_e2e_entry(pending, t.state.counters, 19, open_entry(kE1, now - 350));
  EXPECT_FALSE(pending.watched.entries.contains(19));
  // 300 more (a scan counts at most one retransmit period): every lifetime is over.
  for (std::uint64_t at : {550, 650, 750}) (void)scan_e2e_pending(t.state, kNow + at);
  EXPECT_TRUE(pending.watched.empty());
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 2u);

  // The table holds two owed deliveries: an entry c is shown for waits in the watch, and comes
  // back once an acknowledgement made room.
  t.record(2, {{key("a"), s0}}, kNow + 750);
  t.record(3, {{key("a"), s0}}, kNow + 750);
  watch_e2e_entry(pending, t.state.counters, 4, open_entry(kE1, pending.clock.elapsed));
  t.announce(s2, "c", {board("c", {kE1})});
  (void)scan_e2e_pending(t.state, kNow + 800);
  EXPECT_TRUE(pending.watched.entries.contains(4));
  EXPECT_FALSE(pending.entries.contains(4));
  ASSERT_TRUE(apply_e2e_ack(t.state.link, t.state.counters, 2, std::nullopt));
  EXPECT_EQ(scan_e2e_pending(t.state, kNow + 810), std::vector<std::uint64_t>{4});
  EXPECT_EQ(pending.entries.at(4).destinations, (E2eDestinations{{key("c"), s2}}));
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 2u);
}

// A packet's lifetime starts when it is sent, not at the scan before: one sent between two scans
// is still watched for a node shown just before its lifetime ends, whether it was recorded and
// answered, or sent before the node heard anyone and carried by the hops.
TEST(E2ePendingTest, ALifetimeStartsWhenThePacketIsSent) {
  TuningGuard tuning;
  ASSERT_NO_FATAL_FAILURE(short_lifetime(tuning));
  for (const bool carried : {false, true}) {
    SCOPED_TRACE(carried ? "carried by the hops" : "recorded and answered");
    Tables t;
    const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
    (void)scan_e2e_pending(t.state, kNow);  // the scans' clock starts
    if (carried) {
      const std::uint32_t endpoint = kE0;
      const Packet packet = Packet::create(kPlain, std::span(&endpoint, 1), "me", 1, 1,
                                           std::vector<std::uint8_t>{1})
                                .value();
      const E2eQuerySource source{kPlain, std::span(&endpoint, 1), {}, {}, key("me")};
      watch_carried_e2e(t.state.link.e2e_pending, t.state.counters, 1, PacketForm(packet),
                        source, false, kNow + 50);
    } else {
      t.announce(s0, "a", {board("a", {kE0})});
      t.record(1, {{key("a"), s0}}, kNow + 50, false, true);
      ASSERT_TRUE(apply_e2e_ack(t.state.link, t.state.counters, 1, key("a")));
    }
    ASSERT_EQ(t.pending().watched.size(), 1u);
    for (std::uint64_t at : {100, 200, 300}) (void)scan_e2e_pending(t.state, kNow + at);
    // b is shown 340 ms after the packet was sent: it comes back for b.
    t.announce(s1, "b", {board("b", {kE0})});
    EXPECT_EQ(scan_e2e_pending(t.state, kNow + 390), std::vector<std::uint64_t>{1});
    ASSERT_TRUE(t.pending().entries.contains(1));
    EXPECT_EQ(t.pending().entries.at(1).destinations, (E2eDestinations{{key("b"), s1}}));
  }
}

// The pass clock counts the whole of a scan's gap that the clock's witness saw pass, however long
// (a host clock that read 0 for 1.9 s and then right again, a host that stalled): the receivers'
// clocks ran on through it. Of a leap of the node's time beyond it (`leapt_ms`, a host clock set on
// and taken at once) it counts one retransmit period at most, as the receivers' expiry passes
// count it; only the leap since the scan before counts. A clock that went back counts nothing,
// but the time the node's time lags the time that passed by (`lag_ms`: it stood still, or a step
// was held) counts as time moving on.
TEST(E2ePassClockTest, ScansCountWitnessedTimeWholeAndAPeriodAtMostOfALeap) {
  const std::uint64_t period = held_id_step_ms();
  struct Case {
    const char* name;
    std::uint64_t next_ms;  // the second scan's reading, the first read kNow
    std::uint64_t lag_ms;
    std::uint64_t leapt_ms;  // with the second scan's reading
    std::uint64_t counted;
    std::uint64_t first_leapt_ms = 0;  // with the first scan's reading
  };
  const Case cases[] = {
      {"a period", kNow + period, 0, 0, period},
      {"less than a period", kNow + period / 2, 0, 0, period / 2},
      {"1.9 s witnessed: all of it", kNow + 1900, 0, 0, 1900},
      {"a clock step witnessed: all of it", kNow + kClockStepMs, 0, 0, kClockStepMs},
      {"past a clock step: all of it", kNow + kClockStepMs + 1, 0, 0, kClockStepMs + 1},
      {"48 s witnessed", kNow + 48000, 0, 0, 48000},
      {"a leap of a clock step: a period", kNow + kClockStepMs, 0, kClockStepMs, period},
      {"a leap of 1.5 s in 1.9 s: the rest and a period", kNow + 1900, 0, 1500, 400 + period},
      {"a leap shorter than a period: all of it", kNow + period / 2, 0, period / 2, period / 2},
      {"a leap before the first scan counts nothing", kNow + 1900, 0, 5000, 1900, 5000},
      {"a leap since the first scan counts a period", kNow + 1900, 0, 6500, 400 + period, 5000},
      {"back", kNow - 5000, 0, 0, 0},
      {"back with a leap", kNow - 5000, 0, 3000, 0},
      {"stood still for 300 ms", kNow, 300, 0, 300},
      {"stood still past a clock step", kNow, kClockStepMs + 500, 0, kClockStepMs + 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E2ePassClock clock;
    advance_e2e_clock(clock, kNow, 0, c.first_leapt_ms);
    EXPECT_EQ(clock.elapsed, 0u);  // the first scan starts the clock
    advance_e2e_clock(clock, c.next_ms, c.lag_ms, c.leapt_ms);
    EXPECT_EQ(clock.elapsed, c.counted);
  }
}

// The watch lets go of the entry first sent longest ago for room, and of entries first sent at
// the same time of the one watched first (it was sent first), whatever their identities; an entry
// that left early (acknowledged without a key, or withdrawn) is passed over. Each one let go is a
// delivery given up, and those whose lifetime ends leave uncounted. Enough entries come and go
// for the watch to take back the room of those that left.
TEST(E2ePendingTest, TheWatchLetsGoOfTheEntryFirstSentLongestAgo) {
  TuningGuard tuning;
  ASSERT_NO_FATAL_FAILURE(short_lifetime(tuning));
  Tables t;
  E2ePending& pending = t.state.link.e2e_pending;
  pending.watched.room = 40;
  ASSERT_EQ(e2e_watch_limit(pending), 40u);
  std::vector<std::uint64_t> pushed_out;
  pending.pushed_out_record = &pushed_out;
  for (std::uint64_t at : {0, 100, 200}) (void)scan_e2e_pending(t.state, kNow + at);
  const std::uint64_t now = pending.clock.elapsed;  // 200
  auto watch = [&](std::uint64_t identity, std::uint64_t born) {
    watch_e2e_entry(pending, t.state.counters, identity, open_entry(kE0, born));
  };
  // 40 entries first sent now, the larger identities watched first; then one first sent earlier.
  for (std::uint64_t identity = 1040; identity > 1000; --identity) watch(identity, now);
  EXPECT_EQ(pushed_out, std::vector<std::uint64_t>{});
  watch(7, now - 100);  // the watch is full: 1040 is let go
  // Two leave early: the first acknowledged without a key, the second withdrawn.
  ASSERT_TRUE(apply_e2e_ack(t.state.link, t.state.counters, 1039, std::nullopt));
  withdraw_e2e_pending(t.state.link, 1038);
  EXPECT_EQ(pending.watched.size(), 38u);
  for (std::uint64_t identity = 2000; identity < 2010; ++identity) watch(identity, now);
  // Room for two came free; then 7 (first sent earliest), then 1037 down to 1031 were let go.
  std::vector<std::uint64_t> expected{1040, 7};
  for (std::uint64_t identity = 1037; identity > 1030; --identity) expected.push_back(identity);
  EXPECT_EQ(pushed_out, expected);
  EXPECT_EQ(t.state.counters.end_to_end_given_up, expected.size());
  EXPECT_EQ(pending.watched.size(), 40u);
  EXPECT_TRUE(pending.watched.entries.contains(1030) && pending.watched.entries.contains(2009));
  EXPECT_FALSE(pending.watched.entries.contains(1039) || pending.watched.entries.contains(1038));
  // Their lifetime ends 350 after their first send: every one leaves, uncounted.
  for (std::uint64_t at : {300, 400, 500}) (void)scan_e2e_pending(t.state, kNow + at);
  EXPECT_EQ(pending.watched.size(), 40u);
  (void)scan_e2e_pending(t.state, kNow + 600);
  EXPECT_TRUE(pending.watched.empty());
  EXPECT_EQ(t.state.counters.end_to_end_given_up, expected.size());
  // The watch is taken up again from empty.
  watch(3000, pending.clock.elapsed);
  EXPECT_TRUE(pending.watched.entries.contains(3000));
  pending.pushed_out_record = nullptr;
}

// The watch's bound follows the settings and the room the node's memory gives it as they change,
// for packets carried by the hops as for any: a larger one lets it grow, a smaller one makes it
// let go of the entries first sent longest ago (each counted) before the next one is watched.
// Each packet watched in the place of one let go is found under its identity, and the one let go
// no longer is; the same whether the entries let go are recorded or not.
TEST(E2ePendingTest, TheWatchBoundFollowsTheSettingsAndTheRoom) {
  TuningGuard tuning;
  ASSERT_NO_FATAL_FAILURE(short_lifetime(tuning));
  const std::uint32_t endpoint = kE0;
  const Packet packet =
      Packet::create(kPlain, std::span(&endpoint, 1), "me", 1, 1, std::vector<std::uint8_t>{1})
          .value();
  const E2eQuerySource source{kPlain, std::span(&endpoint, 1), {}, {}, key("me")};
  struct Step {
    const char* name;
    std::uint64_t room;
    std::uint64_t max_pending;  // reliable_max_end_to_end_pending: the bound is 4 times it
    int carried;
    std::uint64_t first_kept;  // the entries kept are first_kept .. the last one carried
  };
  const Step steps[] = {
      {"the settings' bound", 0, 2, 10, 3},
      {"more room", 12, 2, 6, 5},
      {"a larger setting", 12, 4, 4, 5},
      {"the setting back: the room bounds it", 12, 2, 1, 10},
  };
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    Tables t;
    E2ePending& pending = t.state.link.e2e_pending;
    std::vector<std::uint64_t> pushed_out;
    if (recorded) pending.pushed_out_record = &pushed_out;
    std::uint64_t next = 1;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      pending.watched.room = step.room;
      tuning.set(
          [&](RuntimeTuningConfig& c) { c.reliable_max_end_to_end_pending = step.max_pending; });
      for (int i = 0; i < step.carried; ++i) {
        watch_carried_e2e(pending, t.state.counters, next++, PacketForm(packet), source, false,
                          kNow);
      }
      EXPECT_EQ(pending.watched.size(), next - step.first_kept);
      for (std::uint64_t identity = 1; identity < next; ++identity) {
        EXPECT_EQ(pending.watched.entries.contains(identity), identity >= step.first_kept)
            << identity;
      }
      EXPECT_EQ(t.state.counters.end_to_end_given_up, step.first_kept - 1);
      if (recorded) {
        std::vector<std::uint64_t> expected;
        for (std::uint64_t identity = 1; identity < step.first_kept; ++identity) {
          expected.push_back(identity);
        }
        EXPECT_EQ(pushed_out, expected);
      }
    }
    pending.pushed_out_record = nullptr;
  }
}

// A node discovery shows serving a pending packet late, when most of its retries are spent, gets
// as many attempts as the first destinations: its joining starts the retries anew, once per node
// (a node that leaves and is shown again does not start them a second time).
TEST(E2ePendingTest, ANodeShownLateGetsEveryAttempt) {
  TuningGuard tuning;
  tuning.retransmit_every_100ms(3);
  Tables t;
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
  t.announce(s0, "a", {board("a", {kE0})});
  t.record(1, {{key("a"), s0}}, kNow);
  for (std::uint64_t at : {100, 200}) (void)scan_e2e_pending(t.state, kNow + at);
  EXPECT_EQ(t.pending().entries.at(1).retries, 2u);
  // b is shown serving it: b joins, the retries start again, and the same scan sends it at once
  // (no retransmission is taken here, so the entry counts as last sent at kNow: every scan from
  // now on finds it due).
  t.announce(s1, "b", {board("b", {kE0})});
  (void)scan_e2e_pending(t.state, kNow + 250);
  EXPECT_EQ(t.pending().entries.at(1).destinations,
            (E2eDestinations{{key("a"), s0}, {key("b"), s1}}));
  EXPECT_EQ(t.pending().entries.at(1).retries, 1u);
  // b says it no longer serves it (it leaves), then serves it again: no new start.
  t.announce(s1, "b", {board("b", {kE1})});
  (void)scan_e2e_pending(t.state, kNow + 260);
  EXPECT_FALSE(t.pending().entries.at(1).destinations.contains(key("b")));
  t.announce(s1, "b", {board("b", {kE0})});
  (void)scan_e2e_pending(t.state, kNow + 270);
  EXPECT_TRUE(t.pending().entries.at(1).destinations.contains(key("b")));
  EXPECT_EQ(t.pending().entries.at(1).retries, 3u);
  // The next due time gives it up, counted: neither node acknowledged it.
  (void)scan_e2e_pending(t.state, kNow + 280);
  EXPECT_TRUE(t.pending().entries.empty());
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 1u);
}

TEST(E2ePendingTest, AClockSteppedBackRestartsTheRetransmitPeriod) {
  TuningGuard tuning;
  tuning.retransmit_every_100ms(2);
  Tables t;
  t.announce(t.add_side(), "a", {board("a", {kE0})});
  t.record(1, {{key("a"), 0}}, 10000);
  // The clock now reads 5 s earlier than the send: the period starts again from there, instead
  // of every retry falling due at once and the delivery being given up within three scans.
  for (int scan = 0; scan < 3; ++scan) EXPECT_TRUE(scan_e2e_pending(t.state, 5000).empty());
  EXPECT_TRUE(scan_e2e_pending(t.state, 5099).empty());
  EXPECT_EQ(scan_e2e_pending(t.state, 5100), std::vector<std::uint64_t>{1});
  EXPECT_EQ(t.pending().entries.at(1).retries, 1u);
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 0u);
}

TEST(E2ePendingTest, DestinationsFollowTheTopology) {
  Tables t;
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
  t.announce(s0, "a", {board("a", {kE0}), board("b", {kE0})});
  t.record(1, t.destinations(kPlain, {kE0}));
  t.record(2, {{key("a"), s0}});
  ASSERT_EQ(t.pending().entries.at(1).destinations.size(), 2u);
  // b is now heard behind side 1 only, and a is out of view: the first entry waits for b there
  // and for a where it was last found; the second still waits for a (a view that loses a node
  // for a moment loses no pending delivery), and for b, now found serving the packet.
  t.announce(s0, "a", {board("a", {kE1})}, 30001);
  t.announce(s1, "b", {board("b", {kE0})});
  EXPECT_TRUE(scan_e2e_pending(t.state, kNow).empty());
  EXPECT_EQ(t.pending().entries.at(1).destinations,
            (E2eDestinations{{key("a"), s0}, {key("b"), s1}}));
  EXPECT_EQ(t.pending().entries.at(2).destinations,
            (E2eDestinations{{key("a"), s0}, {key("b"), s1}}));
  // A node still heard but described as no longer serving the packet only passed it on: it
  // leaves, and the entry waits for discovery to name a node serving it.
  t.record(3, {{key("b"), s0}});
  t.announce(s1, "b", {board("b", {kE1})});
  EXPECT_TRUE(scan_e2e_pending(t.state, kNow).empty());
  EXPECT_TRUE(t.pending().entries.at(3).destinations.empty());
  EXPECT_FALSE(t.pending().entries.at(3).had_destinations);
  EXPECT_EQ(t.state.counters.end_to_end_given_up, 0u);
}

TEST(E2ePendingTest, ARetransmissionGoesOnlyWhereRoutesAllow) {
  Tables t;
  const std::uint64_t s0 = t.add_side(), s1 = t.add_side();
  t.record(1, {{key("a"), s1}, {key("b"), s0}, {key("c"), s1}});
  auto resend = take_e2e_resend(t.state, 1, kNow);
  ASSERT_TRUE(resend);
  EXPECT_EQ(std::vector<std::uint64_t>(resend->targets.begin(), resend->targets.end()),
            (std::vector<std::uint64_t>{s0, s1}));
  ASSERT_TRUE(set_route(t.state, std::nullopt, s0, false, 0));
  resend = take_e2e_resend(t.state, 1, kNow);
  ASSERT_TRUE(resend);
  EXPECT_EQ(std::vector<std::uint64_t>(resend->targets.begin(), resend->targets.end()),
            std::vector<std::uint64_t>{s1});
  EXPECT_FALSE(take_e2e_resend(t.state, 99, kNow));  // no such entry
}

}  // namespace
}  // namespace vrelmox
