// End-to-end delivery and target selection on Routers: what a Router's own handlers and name
// change in its selection, which packets it tracks and whose return routes it records, and on
// the test network a tracked packet retransmitted only toward the destination that stays
// silent, duplicates acknowledged again, acknowledgements travelling back across a chain, and
// deliveries given up after their retries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "link/reliable_control.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

// Endpoint numbers. In the hand-taught router and on both test networks, kEB belongs to the
// neighbour on the first side and kEC to the one on the second, except where a test installs its
// own handlers.
constexpr std::uint32_t kEB = 78, kEC = 79;
// Both types are registered with the same endpoints, shape and policy and differ only in the
// reliable mode. A test that loops over the two therefore shows that the behaviour does not hinge
// on that mode.
constexpr std::uint32_t kReliable = 596, kPlain = 597;

// Returns void because ASSERT_TRUE leaves the enclosing function with a bare return. A failed
// registration ends this helper only, and the calling test carries on.
void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  // The registry is shared by the whole process and every fixture calls this function, so only the
  // first call may register. kEB goes in first and stands for the whole set.
  if (registry.endpoint_exists(kEB)) return;
  ASSERT_TRUE(registry.register_endpoint(kEB, "E2E_NET_B", "", false));
  ASSERT_TRUE(registry.register_endpoint(kEC, "E2E_NET_C", "", false));
  const std::uint32_t endpoints[] = {kEB, kEC};
  ASSERT_TRUE(registry.register_data_type(
      kReliable, "E2E_NET_RELIABLE", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Unordered, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(kPlain, "E2E_NET_PLAIN", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::None, 30, E2eEncryptionPolicy::PreferOff));
}

// Builds a one-byte packet whose payload is the tag, so a test can tell afterwards which packet
// arrived. Each call takes a new packet id, so two calls with equal arguments are two packets, not
// two copies of one. Names in `named` are carried as their hashes, and an empty list addresses
// nobody in particular. The default sender matches the originating node of the star network.
Packet make(std::uint32_t type, std::vector<std::uint32_t> endpoints, std::uint8_t tag,
            std::vector<std::string> named = {}, std::string sender = "net-a") {
  std::vector<std::uint64_t> keys;
  for (const std::string& name : named) keys.push_back(sender_hash(name));
  return Packet::create(type, endpoints, sender, 1000 + tag, next_packet_id(),
                        std::vector<std::uint8_t>{tag}, std::nullopt,
                        std::make_shared<const std::vector<std::uint64_t>>(keys))
      .value();
}

// Lists the tags in the order the handler saw them. Comparing the whole list checks identity,
// order and the number of deliveries at once, so a duplicate delivery shows up as a repeated tag.
// It reads the first payload byte unchecked, so it suits only packets with a payload.
std::vector<std::uint8_t> tags(const HandlerLog& log) {
  std::vector<std::uint8_t> out;
  for (const Packet& packet : log.packets) out.push_back(packet.payload()[0]);
  return out;
}

// ---- what a Router's handlers and name change in its selection ---------------------------------

struct Hub {
  // Builds one router with two recorded sides and teaches it its neighbours by hand, without a
  // network. The sides must be added before the neighbours are learned, since the lessons refer to
  // them by number: side 0 leads to "b" with kEB, side 1 to "c" with kEC. The expected selections
  // below are these numbers.
  explicit Hub(std::vector<EndpointHandler> handlers = {}) {
    register_schema();
    RouterConfig config = RouterConfig::from_handlers(std::move(handlers));
    config.hostname = make_shared_string("hub");
    router = testing::make_test_router(std::move(config), 1000).router;
    // Both sides write to the same log, so a frame in it does not tell which side it left by.
    // Tests that care about the side ask the selection instead.
    for (int i = 0; i < 2; ++i) {
      router->add_side(make_shared_string("s"), testing::recording_packed_tx(log),
                       SideTransportConfig::plain(), false);
    }
    testing::learn_neighbour(*router, 0, "b", {kEB});
    testing::learn_neighbour(*router, 1, "c", {kEC});
    EXPECT_TRUE(router->set_source_route_mode(std::nullopt, 0));  // Fanout: no balancing
  }
  // Asks the router which sides it would use, without sending. No source means the packet starts
  // at this node; a number means it came in by that side. A failed selection also returns an empty
  // list, which equals the "goes nowhere" answer, so the expectation inside is what keeps an error
  // from passing as one.
  std::vector<std::uint64_t> select(const Packet& packet, SourceSide source = std::nullopt) {
    auto sides = inspect(router).select_routes(PacketForm(packet), source);
    EXPECT_TRUE(sides) << sides.error().debug_text();
    return sides ? std::vector<std::uint64_t>(sides->begin(), sides->end())
                 : std::vector<std::uint64_t>{};
  }
  // The initialiser runs before the constructor body, which already hands this log to the sides.
  std::shared_ptr<testing::SideLog> log = std::make_shared<testing::SideLog>();
  std::shared_ptr<Router> router;
};

// A handler that accepts the packet and does nothing. Its presence is the point: it makes the
// router a server of the endpoint.
EndpointHandler ignore(std::uint32_t endpoint) {
  return EndpointHandler::for_packets(endpoint, [](const Packet&) { return Status{}; });
}

TEST(RouterSelectionTest, PacketsForTheRoutersOwnHandlersStayUnlessTheyNameAnotherNode) {
  Hub hub({ignore(kEB), ignore(kEC)});
  using Sides = std::vector<std::uint64_t>;
  // Side 1 gets an explicit route for packets starting here, so the empty selections that follow
  // come from the router's own handlers and not from a lack of somewhere to go.
  ASSERT_TRUE(hub.router->set_route(std::nullopt, 1, true));
  EXPECT_EQ(hub.select(make(kPlain, {kEB, kEC}, 1)), Sides{});  // even with a route
  EXPECT_EQ(hub.select(make(kPlain, {kEB, kEC}, 1, {"hub"})), Sides{});
  EXPECT_EQ(hub.select(make(kPlain, {kEB}, 1), 0), Sides{});  // forwarded alike
  // Endpoint 200 always counts as served elsewhere: the packet goes where kEB is served.
  EXPECT_EQ(hub.select(make(kPlain, {kEB, kEndpointTimeSync}, 1)), Sides{0});
  // A packet that names another node goes to it.
  EXPECT_EQ(hub.select(make(kPlain, {kEB, kEC}, 1, {"c"})), Sides{1});
  // The router's own name adds no side: of the two nodes named, only "c" has to be reached over a
  // link.
  EXPECT_EQ(hub.select(make(kPlain, {kEB, kEC}, 1, {"hub", "c"})), Sides{1});
}

TEST(RouterSelectionTest, APacketNamingThisNodeWithoutHandlerIsRoutedByItsEndpoints) {
  Hub hub;
  using Sides = std::vector<std::uint64_t>;
  // The router is named but has no handler for kEC, so the name does not hold the packet here and
  // the endpoint decides: kEC is served by "c" on side 1.
  EXPECT_EQ(hub.select(make(kPlain, {kEC}, 1, {"hub"})), Sides{1});
  // The name outranks the endpoint. By kEC alone the answer would be side 1, but "b" is named and
  // sits on side 0.
  EXPECT_EQ(hub.select(make(kPlain, {kEC}, 1, {"b"})), Sides{0});
  // A malformed end-to-end acknowledgement fails selection itself.
  const std::uint32_t error_endpoint = kEndpointError;
  // Creating this packet succeeds although its seven-byte payload is no valid acknowledgement. The
  // error checked below therefore comes from the selection and not from building the packet.
  const Packet bad =
      Packet::create(kTypeReliableAck, std::span(&error_endpoint, 1), "E2EACK:x", 1, 1,
                     std::vector<std::uint8_t>(7, 0), WireShape::make_dynamic(ElementKind::UInt8))
          .value();
  EXPECT_EQ(inspect(hub.router).select_routes(PacketForm(bad), 0).error(),
            CoreError::unpack("bad reliable e2e ack payload"));
}

TEST(RouterSelectionTest, OnlyTheNodesOwnUserPacketsAreTracked) {
  Hub hub;
  // Reads the pending table afresh on each call, so the same expression serves before and after a
  // send.
  const auto tracked = [&] { return inspect(hub.router).state()->link.e2e_pending.entries.size(); };
  // Internal work, a discovery packet and a forwarded packet are never tracked.
  ASSERT_TRUE(hub.router->send_tx_item(TxItem{TxItem::Routed{PacketForm(make(kPlain, {kEC}, 1))}},
                                       true, false));
  // The internal flag is off this time, so it is the discovery type alone that keeps the packet
  // out of the table.
  ASSERT_TRUE(hub.router->send_tx_item(
      TxItem{TxItem::Routed{PacketForm(make(kTypeDiscoveryLeave, {kEndpointDiscovery}, 2))}}, false,
      false));
  ASSERT_TRUE(hub.router->receive_packet_from_side(0, make(kPlain, {kEC}, 3, {}, "b")));
  EXPECT_EQ(tracked(), 0u);
  // The same unreliable type as in the first and third sends is tracked now, so the mode of the
  // type does not decide. The packet's sender is "net-a" and not "hub"; entering through
  // transmit_message is what makes it the node's own.
  ASSERT_TRUE(hub.router->transmit_message(make(kPlain, {kEC}, 4)));
  EXPECT_EQ(tracked(), 1u);
  // Addressed to the node found: packed with its key.
  const Packet sent = unpack_packet(hub.log->frames.back()).value();
  EXPECT_EQ(std::vector<std::uint64_t>(sent.sender_hashes().begin(), sent.sender_hashes().end()),
            std::vector<std::uint64_t>{sender_hash("c")});
}

// Feeds each packet straight into receive processing and compares the size of the route table with
// a running total, which goes 1, 2, 3 and then stays at 3. A route missing or recorded too many is
// caught at the case that caused it.
TEST(RouterSelectionTest, ReturnRoutesOfThePacketsThisNodeMayAcknowledge) {
  Hub hub;
  const auto routes = [&] { return inspect(hub.router).state()->link.return_routes.routes.size(); };
  struct Case {
    const char* name;
    Packet packet;
    bool from_side;
    bool packed;
    bool recorded;
  };
  const Case cases[] = {
      {"a reliable type from a side", make(kReliable, {kEC}, 1, {}, "x"), true, false, true},
      {"packed", make(kReliable, {kEC}, 2, {}, "x"), true, true, true},
      {"an unreliable type naming its nodes", make(kPlain, {kEC}, 3, {"c"}, "x"), true, true, true},
      {"an unreliable type naming nobody", make(kPlain, {kEC}, 4, {}, "x"), true, false, false},
      {"a built-in type", make(kTypeDiscoveryLeave, {kEndpointDiscovery}, 5, {}, "x"), true, false,
       false},
      {"without a side", make(kReliable, {kEC}, 6, {}, "x"), false, false, false},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same packet can arrive decoded or as packed bytes. Both forms must lead to the same key,
    // since the lookup below always hashes the decoded packet.
    const PacketForm form =
        c.packed ? PacketForm(pack_packet(c.packet).value()) : PacketForm(c.packet);
    ASSERT_TRUE(
        inspect(hub.router)
            .process_rx_item(RxItem{c.from_side ? SourceSide(0) : std::nullopt, form, 0}, false));
    if (c.recorded) {
      ++expected;
      // The key is the packet's dedup hash and the value is the side it came in by, here 0, which
      // is where an acknowledgement would have to go back.
      EXPECT_EQ(
          inspect(hub.router).state()->link.return_routes.routes.at(packet_dedup_hash(c.packet)),
          0u);
    }
    EXPECT_EQ(routes(), expected);
  }
  // Damaged bytes record nothing and the receive goes on (dropped quietly here).
  std::vector<std::uint8_t> damaged = *pack_packet(make(kReliable, {kEC}, 7, {}, "x")).value();
  // Flips one bit of the last byte, so the buffer keeps its length but no longer holds what was
  // packed.
  damaged.back() ^= 1;
  EXPECT_TRUE(hub.router->receive_packed_from_side(0, damaged));
  EXPECT_EQ(routes(), expected);
}

// Routers that take turns on one thread acknowledge under their own names, and under the new
// one from the first packet after a rename.
TEST(RouterSelectionTest, AcknowledgementsNameTheirNodeAsItIsNamedNow) {
  register_schema();
  struct Node {
    // Each node serves kEB, so a reliable packet for it ends here and is answered by this node
    // itself. It has a single side, number 0, and knows no neighbours.
    explicit Node(const char* name) {
      RouterConfig config = RouterConfig::from_handlers({ignore(kEB)});
      config.hostname = make_shared_string(name);
      router = testing::make_test_router(std::move(config), 1000).router;
      router->add_side(make_shared_string("s"), testing::recording_packed_tx(log),
                       SideTransportConfig::plain(), false);
    }
    std::shared_ptr<testing::SideLog> log = std::make_shared<testing::SideLog>();
    std::shared_ptr<Router> router;
  };
  Node b("b"), c("c");
  struct Step {
    Node* node;
    const char* rename;  // before the packet, when set
    const char* acker;
  };
  // The last step gives "c" the name that the other router gave up in the third. A name kept per
  // thread or shared between routers would show up as a wrong acker in one of the alternating
  // steps.
  const Step steps[] = {
      {&b, nullptr, "E2EACK:b"}, {&c, nullptr, "E2EACK:c"}, {&b, "b2", "E2EACK:b2"},
      {&c, nullptr, "E2EACK:c"}, {&b, nullptr, "E2EACK:b2"}, {&c, "b", "E2EACK:b"},
  };
  std::uint8_t tag = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.acker);
    if (step.rename) step.node->router->set_sender_id(step.rename);
    // Emptied before each packet, so the single frame expected below is the acknowledgement of
    // this step.
    step.node->log->frames.clear();
    // A new packet for every step; a repeated one would test the handling of duplicates instead of
    // the name.
    const SharedBytes bytes = pack_packet(make(kReliable, {kEB}, ++tag, {}, "x")).value();
    ASSERT_TRUE(step.node->router->receive_packed_from_side(0, *bytes));
    ASSERT_EQ(step.node->log->frames.size(), 1u);
    const Packet ack = unpack_packet(step.node->log->frames[0]).value();
    EXPECT_EQ(ack.data_type(), kTypeReliableAck);
    EXPECT_EQ(ack.sender_view(), step.acker);
  }
}

// A copy seen in passing, addressed to another node (its originator named a node it took for the
// receiver before discovery settled), does not make the copy later addressed to this node a
// duplicate: that one is delivered once and acknowledged; later copies are acknowledged only.
TEST(RouterSelectionTest, ACopyAddressedElsewhereDoesNotHideTheCopyAddressedHere) {
  register_schema();
  for (std::uint32_t type : {kReliable, kPlain}) {
    SCOPED_TRACE(type);
    auto got = std::make_shared<HandlerLog>();
    RouterConfig config =
        RouterConfig::from_handlers({testing::recording_packet_handler(kEB, got)});
    config.hostname = make_shared_string("c");
    auto router = testing::make_test_router(std::move(config), 1000).router;
    auto log = std::make_shared<testing::SideLog>();
    router->add_side(make_shared_string("s"), testing::recording_packed_tx(log),
                     SideTransportConfig::plain(), false);
    // Drawn once per type and used by every copy. Sender, id and payload stay equal and only the
    // named node changes, which is what makes these copies of one packet.
    const std::uint64_t id = next_packet_id();
    auto copy_naming = [&](const char* name) {
      const std::uint32_t endpoints[] = {kEB};
      return pack_packet(Packet::create(type, endpoints, "a", 1000, id,
                                        std::vector<std::uint8_t>{7}, std::nullopt,
                                        std::make_shared<const std::vector<std::uint64_t>>(
                                            std::vector<std::uint64_t>{sender_hash(name)}))
                             .value())
          .value();
    };
    // The numbers are running totals after each copy. The copy for "r" leaves 0 and 0; the first
    // for "c" is delivered and acknowledged, 1 and 1; the second is only acknowledged, 1 and 2; a
    // late copy for "r" changes nothing.
    const struct {
      const char* named;
      std::size_t delivered;
      std::size_t acknowledgements;
    } copies[] = {{"r", 0, 0}, {"c", 1, 1}, {"c", 1, 2}, {"r", 1, 2}};
    for (const auto& copy : copies) {
      SCOPED_TRACE(copy.named);
      ASSERT_TRUE(router->receive_packed_from_side(0, *copy_naming(copy.named)));
      EXPECT_EQ(got->packets.size(), copy.delivered);
      // Recounted over the whole log, which is never emptied here. Frames of other types are
      // passed over, so forwarding would not disturb the count.
      std::size_t acks = 0;
      for (const auto& frame : log->frames) {
        acks += unpack_packet(frame).value().data_type() == kTypeReliableAck;
      }
      EXPECT_EQ(acks, copy.acknowledgements);
    }
  }
}

// ---- on the test network -----------------------------------------------------------------------

// A with one side to B and one to C; B serves kEB, C serves kEC; everyone knows the topology.
struct Star {
  // Nodes come first, then links, then the topology, as each step uses the indexes or connections
  // made by the one before.
  Star() {
    register_schema();
    a = net.add_node("net-a");
    b = net.add_node("net-b", {testing::recording_packet_handler(kEB, b_log)});
    c = net.add_node("net-c", {testing::recording_packet_handler(kEC, c_log)});
    to_b = net.connect(a, b);
    to_c = net.connect(a, c);
    net.learn_topology();
  }
  Router& node(std::size_t index) { return net.node(index); }
  // A is the first end of both links, so this counts what A sent toward the far node. Frames that
  // the link drops are counted as well, which lets the tests see retransmissions that never
  // arrive.
  std::uint64_t sent_to(std::size_t link) { return net.link(link).sent_to_b; }
  std::size_t pending() { return inspect(node(a)).state()->link.e2e_pending.entries.size(); }
  // Collects the destinations that still owe an acknowledgement, over all tracked packets. A node
  // that has answered is gone from the list while its packet may remain for the others.
  std::vector<std::uint64_t> awaited() {
    auto state = inspect(node(a)).state();
    std::vector<std::uint64_t> nodes;
    for (const auto& [identity, entry] : state->link.e2e_pending.entries) {
      for (const auto& [key, side] : entry.destinations) nodes.push_back(key);
    }
    return nodes;
  }
  // One retransmit period later, until the network is quiet.
  void later(std::uint64_t ms = 200) {
    net.time().advance(ms);
    ASSERT_TRUE(net.run_until_quiet());
  }

  TestNetwork net;
  // Both logs exist before the constructor body runs, where the nodes' handlers take them.
  std::shared_ptr<HandlerLog> b_log = std::make_shared<HandlerLog>();
  std::shared_ptr<HandlerLog> c_log = std::make_shared<HandlerLog>();
  // Indexes into the network: the first three name nodes, the last two links.
  std::size_t a = 0, b = 0, c = 0, to_b = 0, to_c = 0;
};

TEST(E2eNetworkTest, OnlyTheSilentDestinationGetsRetransmissions) {
  for (std::uint32_t type : {kReliable, kPlain}) {
    SCOPED_TRACE(type);
    Star star;
    star.net.link(star.to_c).options.faults.drop = 1.0;  // C hears nothing for now
    // One packet names both nodes, so a single tracked entry has two destinations, and they can be
    // answered at different times.
    ASSERT_TRUE(star.node(star.a).transmit_message(make(type, {kEB, kEC}, 1, {"net-b", "net-c"})));
    ASSERT_TRUE(star.net.run_until_quiet());
    EXPECT_EQ(tags(*star.b_log), std::vector<std::uint8_t>{1});
    EXPECT_EQ(star.awaited(), std::vector<std::uint64_t>{sender_hash("net-c")});
    star.later();
    star.later();
    EXPECT_EQ(star.sent_to(star.to_b), 1u);
    // The first transmission plus one for each of the two periods. B had acknowledged at once and
    // stays at 1.
    EXPECT_EQ(star.sent_to(star.to_c), 3u);
    // C's link recovers: the next retransmission arrives, is acknowledged, and the entry goes.
    star.net.link(star.to_c).options.faults.drop = 0;
    star.later();
    EXPECT_EQ(tags(*star.c_log), std::vector<std::uint8_t>{1});
    EXPECT_EQ(star.pending(), 0u);
    // Five periods pass in one step. With the entry gone, the counts must stay at 1 for B and 4
    // for C.
    star.later(1000);
    EXPECT_EQ(star.sent_to(star.to_b), 1u);
    EXPECT_EQ(star.sent_to(star.to_c), 4u);
    EXPECT_EQ(tags(*star.b_log), std::vector<std::uint8_t>{1});
    EXPECT_TRUE(star.net.errors.empty());
  }
}

TEST(E2eNetworkTest, ACopyWhoseAcknowledgementWasLostIsAcknowledgedAgain) {
  Star star;
  ASSERT_TRUE(star.node(star.a).transmit_message(make(kReliable, {kEC}, 5)));
  EXPECT_EQ(star.sent_to(star.to_c), 1u);
  // Set after the packet is already on its way. Faults apply when a frame is sent, so the packet
  // still arrives while C's answer, sent during the delivery, is dropped. Dropping before the
  // transmit would lose the packet itself.
  star.net.link(star.to_c).options.faults.drop = 1.0;  // C's acknowledgement is lost
  star.net.deliver();
  EXPECT_EQ(tags(*star.c_log), std::vector<std::uint8_t>{5});
  EXPECT_EQ(star.pending(), 1u);
  star.net.link(star.to_c).options.faults.drop = 0;
  star.later();
  // The copy is acknowledged again, and still delivered only once.
  EXPECT_EQ(star.sent_to(star.to_c), 2u);
  EXPECT_EQ(tags(*star.c_log), std::vector<std::uint8_t>{5});
  EXPECT_EQ(star.pending(), 0u);
}

TEST(E2eNetworkTest, AnUnansweredDeliveryIsGivenUpAfterItsRetriesAndCounted) {
  Star star;
  star.net.link(star.to_c).options.faults.drop = 1.0;
  ASSERT_TRUE(star.node(star.a).transmit_message(make(kReliable, {kEC}, 9)));
  // Twelve periods are more than the eight retries need, so the entry has time to be given up and
  // a ninth retry would show in the count.
  for (int i = 0; i < 12; ++i) star.later();
  EXPECT_EQ(star.sent_to(star.to_c), 1u + 8u);  // reliable_max_retries
  EXPECT_EQ(star.pending(), 0u);
  EXPECT_EQ(inspect(star.node(star.a)).state()->counters.end_to_end_given_up, 1u);
}

TEST(E2eNetworkTest, AcknowledgementsForUnknownPacketsOrNodesChangeNothing) {
  Star star;
  // Keeps C silent, so the entry stays open with exactly one destination for the acknowledgements
  // below to act on.
  star.net.link(star.to_c).options.faults.drop = 1.0;
  const Packet packet = make(kReliable, {kEB, kEC}, 3, {"net-b", "net-c"});
  ASSERT_TRUE(star.node(star.a).transmit_message(packet));
  ASSERT_TRUE(star.net.run_until_quiet());
  ASSERT_EQ(star.awaited(), std::vector<std::uint64_t>{sender_hash("net-c")});
  // A's side toward B, although C lies on the other link. The genuine acknowledgement clears the
  // entry even from here, so the match rests on the packet identity and the acker's name and not
  // on the arrival side.
  const std::uint64_t side = star.net.link(star.to_b).a.side;
  auto ack = [](std::uint64_t identity, const char* from) {
    return make_e2e_ack_packet(identity, from, 1).value().packet;
  };
  // Only one packet is being tracked, so the first key is its identity.
  const std::uint64_t identity =
      inspect(star.node(star.a)).state()->link.e2e_pending.entries.begin()->first;
  // Each acknowledgement is wrong in one respect: the first names the right node but an identity
  // with one bit changed, the second the right identity but a node that was never asked. Both are
  // received without an error.
  for (const Packet& forged : {ack(identity ^ 1, "net-c"), ack(identity, "stranger")}) {
    EXPECT_TRUE(star.node(star.a).receive_packet_from_side(side, forged));
    EXPECT_EQ(star.awaited(), std::vector<std::uint64_t>{sender_hash("net-c")});
  }
  // The real one clears it.
  EXPECT_TRUE(star.node(star.a).receive_packet_from_side(side, ack(identity, "net-c")));
  EXPECT_EQ(star.pending(), 0u);
}

// A - B - C: C's acknowledgement of A's packet travels back through B, packed, over sides
// without hop-by-hop reliability, and stops A's retransmissions.
TEST(E2eNetworkTest, AcknowledgementsCrossAChainBackToTheOriginator) {
  for (std::uint32_t type : {kReliable, kPlain}) {
    for (bool queued : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (queued ? " queued" : ""));
      register_schema();
      TestNetwork net;
      auto c_log = std::make_shared<HandlerLog>();
      const std::size_t a = net.add_node("chain-a");
      const std::size_t b = net.add_node("chain-b");
      const std::size_t c =
          net.add_node("chain-c", {testing::recording_packet_handler(kEC, c_log)});
      const std::size_t ab = net.connect(a, b);
      net.connect(b, c);
      net.learn_topology();
      if (queued) {
        // The queued form leaves the sending to the network run below; the direct form transmits
        // in the call. The sender is given because the default belongs to the star network.
        ASSERT_TRUE(net.node(a).transmit_message_queue(make(type, {kEC}, 7, {}, "chain-a")));
      } else {
        ASSERT_TRUE(net.node(a).transmit_message(make(type, {kEC}, 7, {}, "chain-a")));
      }
      ASSERT_TRUE(net.run_until_quiet());
      EXPECT_EQ(tags(*c_log), std::vector<std::uint8_t>{7});
      EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
      // B only passes the packet on, so it must not hold an entry of its own and retransmit beside
      // A.
      EXPECT_TRUE(inspect(net.node(b)).state()->link.e2e_pending.entries.empty());
      // Taken once the network is quiet. Five further periods must not raise it, since any
      // retransmission by A would cross this link.
      const std::uint64_t sent = net.link(ab).sent_to_b;
      for (int i = 0; i < 5; ++i) {
        net.time().advance(200);
        ASSERT_TRUE(net.run_until_quiet());
      }
      EXPECT_EQ(net.link(ab).sent_to_b, sent);
      EXPECT_EQ(tags(*c_log), std::vector<std::uint8_t>{7});
      EXPECT_TRUE(net.errors.empty());
    }
  }
}

}  // namespace
}  // namespace vrelmox
