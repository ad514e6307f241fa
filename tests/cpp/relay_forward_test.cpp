// What a Relay does with one received item and one transmit item: the receive steps (counters,
// frame check, duplicate filter), packet handling (reliable control consumed, end-to-end
// acknowledgements noted and forwarded, discovery handled and forwarded, one transmit item per
// target side) and the plain transmit dispatch (route permission, hop-by-hop reliability taken off,
// framing, the callbacks and their counters).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/payloads.hpp"
#include "discovery/topology_table.hpp"
#include "link/reliable_control.hpp"
#include "queue/packet_paths.hpp"
#include "relay/relay.hpp"
#include "support/node_access.hpp"
#include "support/relay_support.hpp"
#include "support/result_printers.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::kTestEndpoint;
using testing::make_test_packet;
using testing::pack_test_packet;
using testing::register_test_type;
using testing::TestRelay;

constexpr std::uint32_t kPlain = 761;     // no reliable mode, priority 30
constexpr std::uint32_t kOrdered = 762;   // ordered, priority 30
constexpr std::uint32_t kSealed = 763;    // end-to-end protection required
constexpr std::uint32_t kUnknown = 3999;  // never registered

void register_types() {
  register_test_type(kPlain, 30);
  register_test_type(kOrdered, 30, ReliableMode::Ordered);
  SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.data_type_exists(kSealed)) {
    const std::uint32_t endpoints[] = {kTestEndpoint};
    ASSERT_TRUE(registry.register_data_type(kSealed, "RELAY_TEST_SEALED", "", WireShape{},
                                            endpoints, ReliableMode::None, 30,
                                            E2eEncryptionPolicy::RequireOn));
  }
}

SharedBytes sequenced(const Packet& packet, std::uint32_t seq, std::uint8_t flags) {
  return pack_plaintext(packet, ReliableHeader{seq, 0, flags}).value();
}

std::optional<ReliableHeader> reliable_header_of(std::span<const std::uint8_t> bytes) {
  return paths::read_checked_header(bytes).value().reliable;
}

// A packet of a built-in type with its schema endpoints and shape and a payload of raw bytes.
Packet builtin_packet(std::uint32_t type, std::vector<std::uint8_t> payload, std::string sender) {
  const DataTypeInfo info = SchemaRegistry::global().data_type_info(type);
  return Packet::create(type, *info.endpoints, sender, 0, next_packet_id(), payload,
                        WireShape::make_dynamic(ElementKind::UInt8))
      .value();
}

// Reliable control of `control` (1 to 3) carrying the u32 values, as a neighbour sends it.
Packet control_packet(std::uint32_t control, std::vector<std::uint32_t> values) {
  std::vector<std::uint8_t> payload;
  for (std::uint32_t value : values) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return builtin_packet(control, payload, "peer");
}

Packet e2e_ack(std::uint64_t identity, std::string sender) {
  std::vector<std::uint8_t> payload;
  for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(identity >> (8 * i)));
  return builtin_packet(kTypeReliableAck, payload, sender);
}

// A Relay with three packed sides; the topology says the test endpoint is served behind every
// side but `from`, one node per side named "n<side>", and the source side fans out to all.
struct Hub {
  Hub() {
    register_types();
    for (int i = 0; i < 3; ++i) made.add_packed();
  }
  Relay& relay() { return *made.relay; }
  testing::RelayInspector node() { return inspect(made.relay); }
  void learn(std::uint64_t side, std::vector<std::uint32_t> endpoints = {kTestEndpoint}) {
    const std::uint64_t now = made.time->now_ms.load();
    auto state = node().state();
    const std::string name = "n" + std::to_string(side);
    record_announcer(state->tables.topology, side, name, now, [&](TopologyAnnouncer& announcer) {
      return replace_routers(announcer, {TopologyBoard{name, endpoints, {}, {}}});
    });
  }
  Status receive(std::uint64_t side, PacketForm form) {
    const std::uint8_t priority = packet_queue_priority(form).value_or(0);
    return node().process_rx_item(RelayRxItem{std::move(form), side, priority});
  }
  std::vector<RelayTxItem> queued() {
    auto state = node().state();
    std::vector<RelayTxItem> items;
    for (std::uint64_t i = 0; i < state->tables.tx_queue.length(); ++i) {
      items.push_back(state->tables.tx_queue[i]);
    }
    // Then the copies owed of the discovery held back for its sides (DiscoveryOutbox).
    DiscoveryOutbox held = state->tables.discovery_outbox;
    while (std::optional<HeldCopy> copy = held.take_copy()) items.push_back(copy->item);
    return items;
  }
  std::vector<std::uint64_t> destinations() {
    std::vector<std::uint64_t> sides;
    for (const RelayTxItem& item : queued()) sides.push_back(item.destination);
    return sides;
  }
  // One transmit item straight to `side`, from side 0.
  Result<bool> dispatch(std::uint64_t side, PacketForm form, SourceSide source = 0) {
    auto state = node().state();
    const NodeSide* record = state->sides.find(side);
    TxDispatch dispatch{
        source, side, std::move(form), record->tx, record->transport, record->reliable_enabled};
    state.unlock();
    return node().dispatch_tx_item(dispatch);
  }

  TestRelay made;
};

// ---- receive steps -----------------------------------------------------------------------------

TEST(RelayReceiveTest, DamagedAndShortFramesEndTheirItemWithoutAHopToAskAgain) {
  Hub hub;
  std::vector<std::uint8_t> damaged = *pack_test_packet(make_test_packet(kOrdered));
  damaged[damaged.size() / 2] ^= 0x10;
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
    std::uint64_t counted;
  };
  const Case cases[] = {
      {{1, 2, 3}, "short buffer", 0},
      {damaged, "crc32 mismatch", 0},
  };
  for (const Case& c : cases) {
    Status status = hub.receive(0, PacketForm(make_shared_bytes(c.bytes)));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::Unpack);
    EXPECT_EQ(status.error().text(), c.text);
  }
  EXPECT_EQ(hub.node().state()->counters.sides.at(0).rx_packets, 0u);
  EXPECT_TRUE(hub.queued().empty());
}

// A copy of a packet goes on again only as a Router would send it on again: a packet end-to-end
// delivery covers (of a reliable type, or naming its nodes), come again on the side its first copy
// came in on (its origin sending it again for a node that has not acknowledged it). A copy that
// came round a cycle (on another side), a copy of a plain packet that names no node, and every
// copy of a discovery packet end at the Relay.
TEST(RelayReceiveTest, CopiesGoOnAgainOnlyWhereARouterWouldSendThemOn) {
  const auto named = std::make_shared<const std::vector<std::uint64_t>>(
      std::vector<std::uint64_t>{sender_hash("n1")});
  auto packet_of = [&](std::uint32_t type, bool names_nodes) {
    const std::uint32_t endpoints[] = {kTestEndpoint};
    const std::uint8_t payload[] = {1, 2, 3, 4};
    return Packet::create(type, endpoints, "a", 1000, next_packet_id(), payload, std::nullopt,
                          names_nodes ? named : nullptr)
        .value();
  };
  struct Case {
    const char* name;
    Packet packet;
    std::uint64_t again_on;     // the side the second copy comes in on (the first: side 0)
    std::size_t second_queued;  // transmit items the second copy adds
  };
  const Case cases[] = {
      {"a plain packet", packet_of(kPlain, false), 0, 0},
      {"a reliable packet sent again (template frames drop the names)", packet_of(kOrdered, false),
       0, 1},
      {"a retransmission of its origin", packet_of(kOrdered, true), 0, 1},
      {"a plain packet that names its node, sent again", packet_of(kPlain, true), 0, 1},
      {"a copy come round a cycle", packet_of(kOrdered, true), 2, 0},
      {"a discovery packet",
       encode_discovery_topology("a", 1000, {TopologyBoard{"a", {}, {}, {}}}).value(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    hub.learn(1);
    const SharedBytes bytes = pack_test_packet(c.packet);
    ASSERT_TRUE(hub.receive(0, PacketForm(bytes)));
    const std::size_t first = hub.queued().size();
    EXPECT_GE(first, 1u);
    ASSERT_TRUE(hub.receive(c.again_on, PacketForm(bytes)));
    EXPECT_EQ(hub.queued().size() - first, c.second_queued);
    EXPECT_EQ(hub.node().state()->counters.sides.at(c.again_on).rx_packets,
              c.again_on == 0 ? 2u : 1u);
  }
}

TEST(RelayReceiveTest, AHopsSequenceKeysTheDuplicateFilter) {
  Hub hub;
  const Packet packet = make_test_packet(kOrdered);
  struct Step {
    std::uint32_t seq;
    bool duplicate;
  };
  // A retransmission under the same sequence is a copy; the packet sent again under a new one is
  // not.
  for (Step step : {Step{1, false}, Step{1, true}, Step{2, false}}) {
    const RelayRxItem item{PacketForm(sequenced(packet, step.seq, 0)), 0, 30};
    EXPECT_EQ(hub.node().check_duplicate_rx(item), step.duplicate) << step.seq;
  }
}

// ---- packet handling ---------------------------------------------------------------------------

TEST(RelayHandlingTest, HopByHopControlIsAppliedToItsSideAndNeverForwarded) {
  Hub hub;
  {
    auto state = hub.node().state();
    ReliableTxState& stream = state->link.reliable_tx[{0, kOrdered}];
    for (std::uint32_t seq : {4u, 5u, 6u}) {
      stream.pending.push_back(seq);
      stream.history[seq] = ReliableHistoryEntry{pack_test_packet(make_test_packet(kOrdered))};
    }
    stream.next_seq = 7;
  }
  // Acknowledgement of 5 (packed), then a partial acknowledgement of 6 (decoded).
  ASSERT_TRUE(hub.receive(0, PacketForm(pack_packet(control_packet(1, {kOrdered, 5})).value())));
  ASSERT_TRUE(hub.receive(0, PacketForm(control_packet(3, {kOrdered, 6}))));
  // A packet request of 6 puts its frame on the replay queue.
  ASSERT_TRUE(hub.receive(0, PacketForm(control_packet(2, {kOrdered, 6}))));
  auto state = hub.node().state();
  const ReliableTxState& stream = state->link.reliable_tx.at({0, kOrdered});
  EXPECT_EQ(stream.pending, (std::deque<std::uint32_t>{6}));
  ASSERT_TRUE(stream.history.contains(6));
  EXPECT_FALSE(stream.history.at(6).acknowledged);  // asked for again: no longer marked
  EXPECT_TRUE(stream.history.at(6).resend_pending());
  ASSERT_EQ(state->tables.replay_queue.length(), 1u);
  EXPECT_EQ(state->tables.replay_queue[0].destination, 0u);
  EXPECT_EQ(state->tables.replay_queue[0].priority, 30 + 16);
  EXPECT_TRUE(state->tables.tx_queue.empty());
}

TEST(RelayHandlingTest, MalformedControlIsRefused) {
  struct Case {
    Packet packet;
    ErrorKind kind;
  };
  const Case cases[] = {
      {control_packet(2, {kUnknown, 1}), ErrorKind::InvalidType},
      {control_packet(1, {kOrdered, 1, 2}), ErrorKind::Unpack},
      {control_packet(3, {kOrdered}), ErrorKind::Unpack},
  };
  for (const Case& c : cases) {
    Hub hub;
    Status status = hub.receive(0, PacketForm(c.packet));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), c.kind);
    EXPECT_TRUE(hub.queued().empty());
  }
}

TEST(RelayHandlingTest, EndToEndAcknowledgementsAreNotedAndTakeTheReturnRoute) {
  struct Case {
    const char* sender;
    std::optional<std::uint64_t> node;
  };
  const Case cases[] = {
      {"E2EACK:@addr:12", 12},
      {"E2EACK:ground", sender_hash("ground")},
      {"E2EACK", std::nullopt},
  };
  for (const Case& c : cases) {
    Hub hub;
    const std::uint64_t identity = 0x1122334455667788ull;
    hub.node().state()->link.return_routes.routes[identity] = 2;
    hub.node().state()->link.return_routes.order.push_back(identity);
    // Packed, as a neighbour sends it.
    ASSERT_TRUE(hub.receive(0, PacketForm(pack_packet(e2e_ack(identity, c.sender)).value())));
    const std::vector<RelayTxItem> items = hub.queued();
    ASSERT_EQ(items.size(), 1u) << c.sender;
    EXPECT_EQ(items[0].destination, 2u);
    ASSERT_NE(items[0].form.packet(), nullptr);  // it travels on decoded
    EXPECT_EQ(items[0].form.packet()->sender_view(), c.sender);
    auto state = hub.node().state();
    const std::set<std::uint64_t>* nodes = acknowledged_nodes(state->e2e_acks, identity);
    if (c.node) {
      ASSERT_NE(nodes, nullptr);
      EXPECT_EQ(*nodes, std::set<std::uint64_t>{*c.node});
    } else {
      EXPECT_EQ(nodes, nullptr);
    }
  }
}

TEST(RelayHandlingTest, DiscoveryIsRecordedAndPassedToEveryOtherSide) {
  Hub hub;
  const std::uint32_t endpoints[] = {kTestEndpoint};
  ASSERT_TRUE(hub.receive(1, PacketForm(encode_discovery_announce("far", 0, endpoints).value())));
  EXPECT_EQ(hub.destinations(), (std::vector<std::uint64_t>{0, 2}));
  for (const RelayTxItem& item : hub.queued()) {
    EXPECT_EQ(item.source, SourceSide(1));
    EXPECT_EQ(item.priority, 255);
  }
  auto state = hub.node().state();
  EXPECT_TRUE(state->tables.topology.at(1).announcers.contains("far"));
}

TEST(RelayHandlingTest, ADataPacketGetsOneTransmitItemPerTargetSide) {
  Hub hub;
  hub.made.add_packed();
  for (std::uint64_t side : {1, 2, 3}) hub.learn(side);
  ASSERT_TRUE(hub.relay().set_source_route_mode(0, 0));  // Fanout
  const SharedBytes bytes = pack_test_packet(make_test_packet(kPlain));
  ASSERT_TRUE(hub.receive(0, PacketForm(bytes)));
  const std::vector<RelayTxItem> items = hub.queued();
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].destination, i + 1);
    EXPECT_EQ(items[i].source, SourceSide(0));
    EXPECT_EQ(items[i].priority, 30);
    EXPECT_EQ(*items[i].form.packed(), bytes);  // the bytes as received, shared
    EXPECT_EQ(items[i].data_type, kPlain);       // read on arrival, not again when sent
  }
}

TEST(RelayHandlingTest, AcknowledgedSidesAreLeftOutUnlessNoSideIsLeft) {
  Hub hub;
  hub.learn(1);
  hub.learn(2);
  ASSERT_TRUE(hub.relay().set_source_route_mode(0, 0));
  const Packet packet = make_test_packet(kOrdered);
  const std::uint64_t identity = packet_dedup_hash(packet);
  struct Step {
    std::vector<std::string> acknowledged;
    std::vector<std::uint64_t> targets;
  };
  const Step steps[] = {
      {{}, {1, 2}},
      {{"n1"}, {2}},
      // Every node acknowledged: its origin has not heard so, or it would not send it again.
      {{"n1", "n2"}, {1, 2}},
  };
  for (const Step& step : steps) {
    for (const std::string& name : step.acknowledged) {
      record_e2e_ack(hub.node().state()->e2e_acks, identity, sender_hash(name));
    }
    auto targets = hub.node().select_routes(PacketForm(packet), 0);
    ASSERT_TRUE(targets);
    EXPECT_EQ(std::vector<std::uint64_t>(targets->begin(), targets->end()), step.targets);
  }
}

// ---- transmit dispatch -------------------------------------------------------------------------

TEST(RelayDispatchTest, AnItemRoutePermissionRefusesIsDroppedUncounted) {
  Hub hub;
  ASSERT_TRUE(hub.relay().set_route(0, 1, false));
  EXPECT_EQ(hub.dispatch(1, PacketForm(make_test_packet(kPlain))), false);
  // Never back on the side it came in on, whatever the routes say.
  ASSERT_TRUE(hub.relay().set_route(0, 0, true));
  EXPECT_EQ(hub.dispatch(0, PacketForm(make_test_packet(kPlain))), false);
  EXPECT_TRUE(hub.made.log(0).frames.empty());
  EXPECT_TRUE(hub.made.log(1).frames.empty());
  EXPECT_EQ(hub.node().state()->counters.sides.at(1).tx_packets, 0u);
}

// Route permission is what the routes say when the item leaves, not when it was queued: a change
// made in between decides, and a change that leaves the route open lets the item go.
TEST(RelayDispatchTest, ARouteChangeAfterAPacketWasQueuedDecidesWhetherItLeaves) {
  struct Case {
    const char* name;
    std::function<Status(Relay&)> change;
    bool leaves;
  };
  const Case cases[] = {
      {"no change", [](Relay&) { return Status{}; }, true},
      {"route closed", [](Relay& relay) { return relay.set_route(0, 1, false); }, false},
      {"source ingress off",
       [](Relay& relay) { return relay.set_side_ingress_enabled(0, false); }, false},
      {"typed allow-list without the side",
       [](Relay& relay) { return relay.set_typed_route(0, kPlain, 2, true); }, false},
      {"typed allow-list with the side",
       [](Relay& relay) { return relay.set_typed_route(0, kPlain, 1, true); }, true},
      {"weight changed", [](Relay& relay) { return relay.set_route_weight(0, 1, 4); }, true},
      {"closed and opened again",
       [](Relay& relay) -> Status {
         if (Status closed = relay.set_route(0, 1, false); !closed) return closed;
         return relay.clear_route(0, 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    hub.learn(1);
    ASSERT_TRUE(hub.receive(0, PacketForm(pack_test_packet(make_test_packet(kPlain)))));
    ASSERT_EQ(hub.destinations(), std::vector<std::uint64_t>{1});
    ASSERT_TRUE(c.change(hub.relay()));
    const std::optional<TxDispatch> dispatch = hub.node().pop_tx();
    ASSERT_TRUE(dispatch);
    EXPECT_EQ(hub.node().dispatch_tx_item(*dispatch), c.leaves);
    EXPECT_EQ(hub.made.log(1).frames.size(), c.leaves ? 1u : 0u);
    EXPECT_EQ(hub.node().state()->counters.sides.at(1).tx_packets, c.leaves ? 1u : 0u);
  }
}

TEST(RelayDispatchTest, SidesWithoutHopByHopReliabilityGetNoHopSequence) {
  Hub hub;
  const std::uint64_t packet_side = hub.made.add_packet();
  const Packet data = make_test_packet(kOrdered);
  struct Case {
    PacketForm form;
    bool sent;
    std::optional<ReliableHeader> header;  // on the packed side
  };
  const Case cases[] = {
      {PacketForm(sequenced(data, 9, 0)), true, ReliableHeader{9, 0, kReliableUnsequenced}},
      {PacketForm(sequenced(data, 4, kReliableUnsequenced)), true,
       ReliableHeader{4, 0, kReliableUnsequenced}},
      {PacketForm(sequenced(data, 9, kReliableControl)), false, std::nullopt},
      {PacketForm(control_packet(1, {kOrdered, 3})), false, std::nullopt},
      {PacketForm(data), true, ReliableHeader{0, 0, kReliableUnsequenced}},
      // End-to-end acknowledgements carry their own reliability: they pass everywhere.
      {PacketForm(e2e_ack(77, "E2EACK:b")), true, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::size_t frames = hub.made.log(1).frames.size();
    const std::size_t packets = hub.made.log(packet_side).packets.size();
    EXPECT_EQ(hub.dispatch(1, c.form), c.sent);
    EXPECT_EQ(hub.dispatch(packet_side, c.form), c.sent);
    ASSERT_EQ(hub.made.log(1).frames.size(), frames + (c.sent ? 1 : 0));
    ASSERT_EQ(hub.made.log(packet_side).packets.size(), packets + (c.sent ? 1 : 0));
    if (c.sent && c.header) {
      EXPECT_EQ(reliable_header_of(hub.made.log(1).frames.back()), c.header);
    }
    // A packet side is handed the decoded packet.
    if (c.sent) {
      EXPECT_EQ(hub.made.log(packet_side).packets.back().payload().size(),
                c.form.packet() ? c.form.packet()->payload().size() : data.payload().size());
    }
  }
}

TEST(RelayDispatchTest, ASuccessfulSendIsCountedOnceAsRelayedAndSampled) {
  for (bool packet_side : {false, true}) {
    Hub hub;
    const std::uint64_t side = packet_side ? hub.made.add_packet() : 1;
    const SharedBytes bytes = pack_test_packet(make_test_packet(kPlain));
    ASSERT_EQ(hub.dispatch(side, PacketForm(bytes)), true);
    auto state = hub.node().state();
    const SideCounters& counted = state->counters.sides.at(side);
    EXPECT_EQ(counted.tx_packets, 1u);
    EXPECT_EQ(counted.tx_bytes, bytes->size());
    EXPECT_EQ(counted.relayed_tx_packets, 1u);
    EXPECT_EQ(counted.relayed_tx_bytes, bytes->size());
    EXPECT_EQ(counted.tx_retries, 0u);
    EXPECT_EQ(counted.data_types.at(kPlain).relayed_tx_packets, 1u);
    EXPECT_EQ(state->routes.link_probes.at(side).sample_count, 1u);
  }
}

TEST(RelayDispatchTest, ABusySideRefusesEverySendWithoutACall) {
  Hub hub;
  inspect(hub.made.relay).side_tx_flag().store(1);
  auto sent = hub.dispatch(1, PacketForm(make_test_packet(kPlain)));
  inspect(hub.made.relay).side_tx_flag().store(0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::Io);
  EXPECT_EQ(sent.error().text(), "side tx busy");
  EXPECT_TRUE(hub.made.log(1).frames.empty());
  EXPECT_EQ(hub.node().state()->counters.sides.at(1).tx_packets, 0u);
}

TEST(RelayDispatchTest, RefusedCallbacksAreCalledOnceAndOnlyAPacketSidesIsCounted) {
  register_types();
  TestRelay made;
  made.add_packed();
  int calls = 0;
  // A chunking side whose callback refuses the second frame; and a refusing packet side.
  const std::uint64_t chunked = made.relay->add_side(
      make_shared_string("chunked"), SideTxPacked{[&](std::span<const std::uint8_t>) {
        return ++calls == 2 ? Status(fail(CoreError::io("link down"))) : Status{};
      }},
      SideTransportConfig::small_packets(32), false);
  const std::uint64_t packet_side =
      made.relay->add_side(make_shared_string("packets"), SideTxPacket{[](const Packet&) {
                             return Status(fail(CoreError::io("relay packet tx error")));
                           }},
                           SideTransportConfig::plain(), false);
  auto relay = inspect(made.relay);
  const Packet big = make_test_packet(kPlain, std::vector<std::uint8_t>(60, 1));
  for (std::uint64_t side : {chunked, packet_side}) {
    ASSERT_TRUE(relay.queue_tx(0, side, PacketForm(big)));
    Status status = made.relay->process_tx_queue(0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  }
  EXPECT_EQ(calls, 2);  // the first frame went, the second was refused once, the third never
  auto state = relay.state();
  const SideCounters& framed = state->counters.sides.at(chunked);
  EXPECT_EQ(framed.tx_handler_failures, 0u);
  EXPECT_EQ(framed.tx_packets, 0u);
  const SideCounters& packets = state->counters.sides.at(packet_side);
  EXPECT_EQ(packets.tx_handler_failures, 1u);
  EXPECT_EQ(packets.tx_retries, 1u);
  EXPECT_EQ(packets.total_handler_retries, 1u);
  EXPECT_EQ(packets.data_types.at(kPlain).handler_failures, 1u);
  EXPECT_EQ(state->counters.total_handler_failures, 1u);
  EXPECT_EQ(state->counters.total_handler_retries, 1u);
}

TEST(RelayDispatchTest, ASlowSideTakesOneTimeSyncPacketPerHoldOff) {
  Hub hub;
  // Side 1 measured slow: 100 bytes in a second.
  ASSERT_TRUE(hub.relay().note_side_link_probe_sample(1, 100, 0, 1000));
  const Packet announce =
      builtin_packet(kTypeTimeSyncAnnounce, std::vector<std::uint8_t>(16, 0), "clock-source");
  auto relay = inspect(hub.made.relay);
  struct Step {
    std::uint64_t advance_ms;
    std::size_t sent;
  };
  // Through the transmit queue, as the processing loop dispatches them.
  for (Step step : {Step{0, 1}, Step{29999, 1}, Step{1, 2}}) {
    hub.made.time->advance(step.advance_ms);
    ASSERT_TRUE(relay.queue_tx(0, 1, PacketForm(announce)));
    ASSERT_TRUE(hub.relay().process_tx_queue(0));
    EXPECT_EQ(hub.made.log(1).frames.size(), step.sent);
  }
  // Other types are never held off.
  ASSERT_TRUE(relay.queue_tx(0, 1, PacketForm(make_test_packet(kPlain))));
  ASSERT_TRUE(hub.relay().process_tx_queue(0));
  EXPECT_EQ(hub.made.log(1).frames.size(), 3u);
}

TEST(RelayDispatchTest, AReplayItemIsSentWhileItsHistoryEntryWaits) {
  struct Case {
    const char* name;
    bool in_history;
    bool egress;
    bool busy;
    bool sent;
    bool result;
  };
  const Case cases[] = {
      {"kept", true, true, false, true, true},
      {"acknowledged meanwhile", false, true, false, false, false},
      {"egress off: counted as sent", true, false, false, false, true},
      {"busy: put back", true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    const SharedBytes frame = sequenced(make_test_packet(kOrdered), 5, 0);
    const ResendToken token = std::make_shared<const bool>(true);
    {
      auto state = hub.node().state();
      if (c.in_history) {
        state->link.reliable_tx[{1, kOrdered}].history[5] =
            ReliableHistoryEntry{frame, 0, 1, token, false};
      }
      state->sides.find(1)->egress_enabled = c.egress;
    }
    hub.made.time->set(4000);
    ASSERT_TRUE(hub.node().queue_replay(RelayReplayItem{frame, 1, 46, token}));
    hub.node().side_tx_flag().store(c.busy ? 1 : 0);
    EXPECT_EQ(hub.node().transmit_step(), c.result);
    hub.node().side_tx_flag().store(0);
    EXPECT_EQ(hub.made.log(1).frames.size(), c.sent ? 1u : 0u);
    auto state = hub.node().state();
    EXPECT_EQ(state->tables.replay_queue.length(), c.busy ? 1u : 0u);
    if (c.in_history && !c.busy) {
      const ReliableHistoryEntry& entry = state->link.reliable_tx.at({1, kOrdered}).history.at(5);
      EXPECT_EQ(entry.sent_ms, 4000u);  // the timer restarts
      EXPECT_FALSE(entry.resend_pending());
    }
  }
}

TEST(RelayDispatchTest, APacketThatMustBeSealedIsNeverPackedInPlaintext) {
  Hub hub;
  const std::uint64_t packet_side = hub.made.add_packet();
  const Packet secret = make_test_packet(kSealed);
  auto refused = hub.dispatch(1, PacketForm(secret));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::BadArg);
  EXPECT_TRUE(hub.made.log(1).frames.empty());
  EXPECT_EQ(hub.node().state()->counters.sides.at(1).tx_handler_failures, 1u);
  // A packet side takes the packet as it is.
  EXPECT_EQ(hub.dispatch(packet_side, PacketForm(secret)), true);
  EXPECT_EQ(hub.made.log(packet_side).packets.size(), 1u);
}

}  // namespace
}  // namespace vrelmox
