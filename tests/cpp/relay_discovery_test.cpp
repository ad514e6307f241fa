// A Relay's discovery: what each received discovery type records in its topology table (nothing
// is answered, everything is passed on), its own announcement and leave (queued, never sent at
// once), and the end-to-end acknowledgement cache that follows the topology.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "config/tuning.hpp"
#include "discovery/address_payload.hpp"
#include "discovery/payloads.hpp"
#include "discovery/schema_payload.hpp"
#include "discovery/topology_table.hpp"
#include "link/e2e_ack_cache.hpp"
#include "queue/budget.hpp"
#include "relay/relay.hpp"
#include "support/discovery_helpers.hpp"
#include "support/node_access.hpp"
#include "support/relay_support.hpp"
#include "support/result_printers.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::board;
using testing::inspect;
using testing::received;
using testing::TestRelay;

using Names = std::set<std::string>;

// A Relay with two packed sides.
struct Listener {
  explicit Listener(const MemoryConfig& memory = {}) : made(memory) {
    testing::register_discovery_test_schema();
    made.add_packed();
    made.add_packed();
  }
  Result<bool> hear(std::uint64_t side, const Packet& packet) {
    return inspect(made.relay).handle_discovery(side, PacketForm(packet));
  }
  Names announcers(std::uint64_t side) {
    auto state = inspect(made.relay).state();
    Names names;
    const auto entry = state->tables.topology.find(side);
    if (entry == state->tables.topology.end()) return names;
    for (const auto& [name, announcer] : entry->second.announcers) names.insert(name);
    return names;
  }
  const DiscoveryTiming timing() { return inspect(made.relay).state()->discovery; }
  void settle_timing() {
    inspect(made.relay).state()->discovery = DiscoveryTiming{5000, 999999, {}, {}};
  }

  TestRelay made;
};

Packet address_packet(const std::string& sender, const std::string& hostname,
                      std::vector<std::string> sources = {}) {
  AddressRecord record;
  record.current_address = 7;
  record.hostname = hostname;
  record.endpoints = {5};
  record.network_variables = {30};
  record.timesync_sources = std::move(sources);
  return encode_discovery_address(sender, 0, record).value();
}

TEST(RelayDiscoveryTest, EveryTypeRecordsItsSenderAndNothingIsAnswered) {
  const std::uint32_t endpoints[] = {5};
  const std::vector<std::string> sources = {"gps"};
  struct Case {
    const char* name;
    Packet packet;
  };
  const Case cases[] = {
      {"announce", encode_discovery_announce("peer", 0, endpoints).value()},
      {"sources", encode_timesync_sources("peer", 0, sources).value()},
      {"topology",
       encode_discovery_topology("peer", 0, {board("peer", {5}), board("x", {3})}).value()},
      {"address", address_packet("peer", "peer")},
      {"topology request", received(kTypeDiscoveryTopologyRequest, {})},
      {"schema request", received(kTypeDiscoverySchemaRequest, {})},
      {"managed variable request", received(kTypeManagedVariableRequest, {30, 0, 0, 0})},
      {"managed variable value", received(kTypeManagedVariableValue, {1})},
  };
  for (const Case& c : cases) {
    Listener relay;
    ASSERT_TRUE(relay.hear(1, c.packet)) << c.name;
    EXPECT_EQ(relay.announcers(1), Names{"peer"}) << c.name;
    // A Relay answers no request: nothing waits to be sent.
    EXPECT_TRUE(inspect(relay.made.relay).state()->tables.tx_queue.empty()) << c.name;
  }
}

// Come back round a cycle, a Relay's own discovery would make it its own neighbour and keep
// what it once said alive for ever: it is neither recorded nor passed on again.
TEST(RelayDiscoveryTest, ARelaysOwnDiscoveryComingBackIsNeitherRecordedNorPassedOn) {
  Listener relay;
  const std::uint32_t endpoints[] = {5};
  const std::string alias = "@addr:" + std::to_string(wire_source_address("RELAY"));
  const Packet own[] = {
      encode_discovery_announce("RELAY", 0, endpoints).value(),
      encode_discovery_topology("RELAY", 0, {board("RELAY", {}, {"x"}), board("x")}).value(),
      encode_discovery_topology(alias, 0, {board("RELAY", {}, {"x"}), board("x")}).value(),
  };
  for (const Packet& packet : own) {
    EXPECT_EQ(relay.hear(0, packet), false);
    EXPECT_TRUE(relay.announcers(0).empty());
  }
  // A packet of another node is recorded and goes on.
  EXPECT_EQ(relay.hear(0, encode_discovery_announce("peer", 0, endpoints).value()), true);
  EXPECT_EQ(relay.announcers(0), Names{"peer"});
}

TEST(RelayDiscoveryTest, ANodeKnownOnlyByItsAddressIsRecordedUnderItsName) {
  Listener relay;
  const std::uint32_t endpoints[] = {5};
  const std::string alias = "@addr:" + std::to_string(wire_source_address("alpha"));
  // First heard by its address only, then named by a board on side 0.
  ASSERT_TRUE(relay.hear(1, encode_discovery_announce(alias, 0, endpoints).value()));
  EXPECT_EQ(relay.announcers(1), Names{alias});
  ASSERT_TRUE(
      relay.hear(0, encode_discovery_topology("beta", 0, {board("beta"), board("alpha")}).value()));
  ASSERT_TRUE(relay.hear(1, encode_discovery_announce(alias, 0, endpoints).value()));
  EXPECT_EQ(relay.announcers(1), Names{"alpha"});
  // A leave by its wire address is alpha's: it goes at once, not 30 s later.
  ASSERT_TRUE(relay.hear(1, received(kTypeDiscoveryLeave, {}, alias)));
  EXPECT_TRUE(relay.announcers(1).empty());
}

TEST(RelayDiscoveryTest, AnAddressRecordGivesEndpointsAndSourcesButNoNetworkVariables) {
  Listener relay;
  ASSERT_TRUE(relay.hear(1, address_packet("peer", "peer", {"gps"})));
  {
    auto state = inspect(relay.made.relay).state();
    const SideTopology& side = state->tables.topology.at(1);
    EXPECT_TRUE(side.network_variables.empty());
    EXPECT_TRUE(side.announcers.at("peer").network_variables.empty());
    EXPECT_EQ(side.reachable_endpoints, std::vector<std::uint32_t>{5});
  }
  // The same record again changes nothing; new time sync sources alone are a change.
  relay.settle_timing();
  relay.made.time->set(2000);
  ASSERT_TRUE(relay.hear(1, address_packet("peer", "peer", {"gps"})));
  EXPECT_EQ(relay.timing().next_announce_ms, 999999u);
  ASSERT_TRUE(relay.hear(1, address_packet("peer", "peer", {"gps", "rtc"})));
  EXPECT_EQ(relay.timing().next_announce_ms, 2000u);
  EXPECT_EQ(relay.timing().current_announce_interval_ms, 250u);
}

// A node of another process is known by its wire address until its name is heard; from its
// address record on, its end-to-end acknowledgements ("E2EACK:" and its name) read back by name
// and are forwarded as such, not taken for hop-by-hop control of an unknown type.
TEST(RelayDiscoveryTest, AnAddressRecordMakesTheNodesAcknowledgementsReadable) {
  Listener relay;
  const std::string far = "far-ground-of-another-process";
  const std::uint32_t ack_address = wire_source_address("E2EACK:" + far);
  EXPECT_EQ(*address_book_lookup(ack_address), "@addr:" + std::to_string(ack_address));
  ASSERT_TRUE(relay.hear(1, address_packet(far, far)));
  EXPECT_EQ(*address_book_lookup(ack_address), "E2EACK:" + far);
}

TEST(RelayDiscoveryTest, ALeaveForgetsTheNodeAndOneFromAStrangerChangesNothing) {
  Listener relay;
  const std::uint32_t endpoints[] = {5};
  ASSERT_TRUE(relay.hear(0, encode_discovery_announce("peer", 0, endpoints).value()));
  relay.settle_timing();
  ASSERT_TRUE(relay.hear(1, received(kTypeDiscoveryLeave, {}, "stranger")));
  EXPECT_EQ(relay.announcers(0), Names{"peer"});
  EXPECT_EQ(relay.timing().next_announce_ms, 999999u);
  relay.made.time->set(3000);
  ASSERT_TRUE(relay.hear(1, received(kTypeDiscoveryLeave, {}, "peer")));
  EXPECT_TRUE(relay.announcers(0).empty());
  EXPECT_EQ(relay.timing().next_announce_ms, 3000u);
  // The expiry runs either way: a node silent for more than 30000 ms goes with any leave.
  ASSERT_TRUE(relay.hear(0, encode_discovery_announce("old", 0, endpoints).value()));
  relay.made.time->advance(30001);
  ASSERT_TRUE(relay.hear(1, received(kTypeDiscoveryLeave, {}, "stranger")));
  EXPECT_TRUE(relay.announcers(0).empty());
}

// Link capabilities are checked for their width; of their content nothing is kept: they show
// their sender is there, as a Relay.
TEST(RelayDiscoveryTest, LinkCapabilitiesAreCheckedForTheirWidthOnly) {
  Listener relay;
  auto status = relay.hear(0, received(kTypeDiscoveryLinkCapabilities, testing::Bytes(17, 0)));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::unpack("discovery link capabilities width"));
  EXPECT_TRUE(relay.announcers(0).empty());
  EXPECT_TRUE(relay.hear(0, received(kTypeDiscoveryLinkCapabilities, testing::Bytes(18, 0))));
  EXPECT_EQ(relay.announcers(0), Names{"peer"});
  EXPECT_TRUE(inspect(relay.made.relay).state()->tables.topology.at(0).announcers.at("peer").relay);
}

TEST(RelayDiscoveryTest, ASchemaIsMergedIntoTheRegistry) {
  Listener relay;
  constexpr std::uint32_t kMerged = 771;
  ASSERT_FALSE(SchemaRegistry::global().data_type_exists(kMerged));
  DiscoverySchema schema;
  DataTypeDefinition merged;
  merged.id = kMerged;
  merged.name = "RELAY_MERGED";
  merged.shape = WireShape::make_dynamic(ElementKind::UInt8);
  merged.endpoints = {5};
  schema.data_types.push_back(merged);
  ASSERT_TRUE(relay.hear(1, encode_discovery_schema("peer", 0, schema).value()));
  EXPECT_TRUE(SchemaRegistry::global().data_type_exists(kMerged));
}

// ---- the Relay's own discovery -----------------------------------------------------------------

// An announcement is held once per distinct packet for all the sides it goes to (only the schema,
// which is no description of the Relay, waits in the transmit queue per side), and each side gets
// its packets in order when the queue is processed, each copy under a packet id of its own.
TEST(RelayDiscoveryTest, AnAnnouncementHoldsLinkCapabilitiesAndWhatTheRelayKnowsForEverySide) {
  testing::register_discovery_test_schema();
  TestRelay made;
  std::vector<std::shared_ptr<testing::SideLog>> logs;
  for (int i = 0; i < 2; ++i) {
    logs.push_back(std::make_shared<testing::SideLog>());
    made.relay->add_side(make_shared_string("s"), testing::recording_packed_tx(logs.back()),
                         SideTransportConfig::plain(), false);
  }
  // The types each side was sent since the last look, and the packet ids seen.
  std::set<std::uint16_t> ids;
  auto types_sent = [&](std::uint64_t side) {
    std::vector<std::uint32_t> types;
    for (const auto& frame : logs[side]->frames) {
      const Packet packet = unpack_packet(frame).value();
      EXPECT_TRUE(ids.insert(packet.packet_id()).second);
      types.push_back(packet.data_type());
    }
    logs[side]->frames.clear();
    return types;
  };
  auto queued = [&] {
    auto state = inspect(made.relay).state();
    std::vector<std::uint32_t> types;
    for (std::uint64_t i = 0; i < state->tables.tx_queue.length(); ++i) {
      types.push_back(state->tables.tx_queue[i].form.packet()->data_type());
    }
    return std::pair(types, state->tables.discovery_outbox.length());
  };
  // Knowing nothing: the link capabilities and the topology of the Relay alone, on each side.
  ASSERT_EQ(made.relay->poll_discovery(), true);
  EXPECT_EQ(queued(), std::pair(std::vector<std::uint32_t>{}, std::uint64_t{2}));
  EXPECT_TRUE(logs[0]->frames.empty());
  ASSERT_TRUE(made.relay->process_tx_queue(0));
  for (std::uint64_t side : {0, 1}) {
    EXPECT_EQ(types_sent(side),
              (std::vector<std::uint32_t>{kTypeDiscoveryLinkCapabilities, kTypeDiscoveryTopology}));
  }
  // Knowing a node with an endpoint and a time source, each side hears all of it (the topology
  // leaves out the board of the node, whose own discovery the Relay passes on to the other side
  // and which would only go back to it on its own: one topology for both sides); the host's
  // announcement adds the schema first.
  ASSERT_TRUE(inspect(made.relay)
                  .handle_discovery(0, PacketForm(encode_discovery_topology(
                                                      "peer", 0, {board("peer", {5}, {}, {"gps"})})
                                                      .value())));
  ASSERT_TRUE(made.relay->announce_discovery(true));
  EXPECT_EQ(queued(),
            std::pair(std::vector<std::uint32_t>{kTypeDiscoverySchema, kTypeDiscoverySchema},
                      std::uint64_t{4}));
  ASSERT_TRUE(made.relay->process_tx_queue(0));
  for (std::uint64_t side : {0, 1}) {
    EXPECT_EQ(types_sent(side),
              (std::vector<std::uint32_t>{kTypeDiscoverySchema, kTypeDiscoveryLinkCapabilities,
                                          kTypeDiscoveryAnnounce, kTypeDiscoveryTimesyncSources,
                                          kTypeDiscoveryTopology}));
  }
}

// While no side may carry the Relay's announcements, polls find nothing to announce; the first
// change of the sides or routes that lets one out makes the next poll announce.
TEST(RelayDiscoveryTest, AnAnnouncementNoSideMayCarryGoesOutOnceAChangeLetsItOut) {
  struct Case {
    const char* name;
    std::function<void(TestRelay&)> keep_in;
    std::function<void(TestRelay&)> let_out;
  };
  auto plain_side = [](TestRelay& made) {
    return made.relay->add_side(make_shared_string("s"),
                                testing::recording_packed_tx(std::make_shared<testing::SideLog>()),
                                SideTransportConfig::plain(), false);
  };
  const Case cases[] = {
      {"a typed route allows it", [](TestRelay& made) { made.add_packed(); },
       [](TestRelay& made) {
         ASSERT_TRUE(made.relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, 0, true));
       }},
      {"a plain route replaces the refusal",
       [&](TestRelay& made) {
         plain_side(made);
         ASSERT_TRUE(made.relay->set_route(std::nullopt, 0, false));
       },
       [](TestRelay& made) { ASSERT_TRUE(made.relay->clear_route(std::nullopt, 0)); }},
      {"a first side is added", [](TestRelay&) {}, [&](TestRelay& made) { plain_side(made); }},
      {"a side's egress comes on",
       [&](TestRelay& made) {
         plain_side(made);
         ASSERT_TRUE(made.relay->set_side_egress_enabled(0, false));
       },
       [](TestRelay& made) { ASSERT_TRUE(made.relay->set_side_egress_enabled(0, true)); }},
  };
  // An announcement waits in the outbox (DiscoveryOutbox) until it is sent.
  auto waiting = [](TestRelay& made) {
    auto state = inspect(made.relay).state();
    return state->tables.tx_queue.length() + state->tables.discovery_outbox.length();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay made;
    c.keep_in(made);
    for (int poll = 0; poll < 2; ++poll) ASSERT_EQ(made.relay->poll_discovery(), false);
    EXPECT_EQ(waiting(made), 0u);
    c.let_out(made);
    EXPECT_EQ(made.relay->poll_discovery(), true);
    EXPECT_GT(waiting(made), 0u);
  }
}

TEST(RelayDiscoveryTest, ALeaveIsQueuedForEverySideUnderTheRelaysNameAndSentWherePermitted) {
  TestRelay made;
  for (int i = 0; i < 3; ++i) made.add_packed();
  ASSERT_TRUE(made.relay->remove_side(1));
  made.add_packed();
  made.relay->set_sender_id("gateway");
  ASSERT_TRUE(made.relay->set_route(std::nullopt, 2, false));
  ASSERT_TRUE(made.relay->announce_leave());
  {
    auto state = inspect(made.relay).state();
    ASSERT_EQ(state->tables.tx_queue.length(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(state->tables.tx_queue[i].destination, i);
      EXPECT_EQ(state->tables.tx_queue[i].priority, 255);
    }
  }
  EXPECT_TRUE(made.log(0).frames.empty());  // nothing is sent at once
  ASSERT_TRUE(made.relay->process_tx_queue(0));
  for (std::uint64_t side : {0, 1}) {
    const std::vector<Packet> sent = made.packets(side);
    ASSERT_EQ(sent.size(), 1u) << side;
    EXPECT_EQ(sent[0].data_type(), kTypeDiscoveryLeave);
    EXPECT_EQ(sent[0].sender_view(), "gateway");
  }
  EXPECT_TRUE(made.log(2).frames.empty());
}

// What the Relay passes on of a node's own description is held once for all its sides and leaves
// one copy at a time; a newer packet of the node takes the older one's place, and the node's leave
// drops what is still held of it.
TEST(RelayDiscoveryTest, DiscoveryPassedOnIsHeldOnceAndANewerPacketOrALeaveReplacesIt) {
  testing::register_discovery_test_schema();
  const std::vector<TopologyBoard> first = {board("a", {}, {"relay"})};
  const std::vector<TopologyBoard> second = {board("a", {5}, {"relay"})};
  struct Case {
    const char* name;
    std::vector<Packet> heard;        // on side 0, in order
    std::vector<std::uint32_t> sent;  // the types each other side gets, in order
  };
  const Case cases[] = {
      {"a newer topology takes the older one's place",
       {address_packet("a", "a"), encode_discovery_topology("a", 1, first).value(),
        encode_discovery_topology("a", 2, second).value()},
       {kTypeDiscoveryAddress, kTypeDiscoveryTopology}},
      {"a leave drops what is held of the node",
       {address_packet("a", "a"), encode_discovery_topology("a", 1, first).value(),
        received(kTypeDiscoveryLeave, {}, "a")},
       {kTypeDiscoveryLeave}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay made;
    for (int i = 0; i < 3; ++i) made.add_packed();
    for (const Packet& packet : c.heard) ASSERT_TRUE(made.relay->rx_packet_from_side(0, packet));
    ASSERT_TRUE(made.relay->process_rx_queue(0));
    {
      auto state = inspect(made.relay).state();
      // Nothing of the node's own description is queued per side before it goes out.
      for (std::uint64_t i = 0; i < state->tables.tx_queue.length(); ++i) {
        EXPECT_EQ(state->tables.tx_queue[i].form.packet()->data_type(), kTypeDiscoveryLeave);
      }
    }
    ASSERT_TRUE(made.relay->process_tx_queue(0));
    EXPECT_TRUE(made.packets(0).empty());
    for (std::uint64_t side : {1, 2}) {
      std::vector<std::uint32_t> types;
      for (const Packet& packet : made.packets(side)) types.push_back(packet.data_type());
      EXPECT_EQ(types, c.sent) << side;
      if (c.sent.size() == 2) {
        EXPECT_EQ(made.packets(side)[1].timestamp(), 2u);  // the newer topology
      }
    }
    EXPECT_TRUE(inspect(made.relay).state()->tables.discovery_outbox.empty());
  }
}

// A node that evicted a side's topology to make room in its shared budget and then hears the
// same again learns it back without resetting its announce schedule (the eviction was its own
// doing, not news); what is new in it still resets the schedule.
TEST(RelayDiscoveryTest, RelearningWhatTheBudgetEvictedDoesNotResetTheSchedule) {
  Listener relay;
  const std::vector<TopologyBoard> boards = {board("peer", {5}, {"RELAY"})};
  ASSERT_TRUE(relay.hear(0, encode_discovery_topology("peer", 0, boards).value()));
  ASSERT_TRUE(relay.hear(0, address_packet("peer", "peer")));
  relay.settle_timing();
  ASSERT_TRUE(evict_topology_route(inspect(relay.made.relay).state()->tables));
  ASSERT_TRUE(relay.announcers(0).empty());
  ASSERT_TRUE(relay.hear(0, address_packet("peer", "peer")));
  ASSERT_TRUE(relay.hear(0, encode_discovery_topology("peer", 0, boards).value()));
  EXPECT_EQ(relay.announcers(0), Names{"peer"});
  EXPECT_EQ(relay.timing().next_announce_ms, 999999u);
  EXPECT_EQ(relay.timing().current_announce_interval_ms, 5000u);
  // A change heard after that is news.
  ASSERT_TRUE(relay.hear(
      0, encode_discovery_topology("peer", 0, {board("peer", {5, 9}, {"RELAY"})}).value()));
  EXPECT_EQ(relay.timing().current_announce_interval_ms, 250u);
  // And a node never evicted is news when first heard.
  relay.settle_timing();
  ASSERT_TRUE(relay.hear(1, encode_discovery_topology("other", 0, boards).value()));
  EXPECT_EQ(relay.timing().current_announce_interval_ms, 250u);
}

// A node whose table has no room for what a packet adds keeps what it holds: a new node is not
// taken, a node it holds keeps its last description (and stays, being heard), and each packet
// that left a node out is counted and the first reported once (a longer description of a node
// it holds leaves no node out, and is not counted). A node it had no room for is learned when it
// is heard again and room allows.
TEST(RelayDiscoveryTest, WhatTheTableHasNoRoomForIsRefusedUntilRoomAllows) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("neighbour-" + std::to_string(i));
  auto topology_of = [&](const std::string& sender, std::size_t connections) {
    const std::vector<std::string> peers(names.begin(), names.begin() + connections);
    return encode_discovery_topology(sender, 0, {board(sender, {5}, peers)}).value();
  };
  // The bytes one peer's entry takes; the table's room (the schema registry charged half the
  // budget, the queues keeping a quarter) holds one and a half of them.
  std::uint64_t entry = 0;
  {
    Listener sizing;
    ASSERT_TRUE(sizing.hear(0, topology_of("a", 12)));
    entry = estimate_topology_bytes(inspect(sizing.made.relay).state()->tables);
  }
  const MemoryConfig tight{.max_queue_budget = 4 * (entry * 3 / 2 + 8),
                           .max_recent_rx_ids = 1,
                           .starting_queue_size = 1,
                           .queue_grow_step = 3.2};
  ASSERT_GE(SchemaRegistry::global().memory_bytes(), tight.max_queue_budget / 2);
  Listener relay(tight);
  auto refused = [&] {
    return relay.made.relay->export_runtime_stats().discovery.topology_refused;
  };
  ASSERT_TRUE(relay.hear(0, topology_of("a", 12)));
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(relay.hear(1, topology_of("b", 12)));
  ASSERT_TRUE(relay.hear(1, topology_of("b", 12)));
  relay.made.time->advance(1000);
  // "a" describes more: no room either; it keeps what it said and is seen now.
  ASSERT_TRUE(relay.hear(0, topology_of("a", 40)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(relay.announcers(0), Names{"a"});
  EXPECT_EQ(relay.announcers(1), Names{});
  EXPECT_EQ(refused(), 2u);
  {
    auto state = inspect(relay.made.relay).state();
    const TopologyAnnouncer& a = state->tables.topology.at(0).announcers.at("a");
    EXPECT_EQ(a.routers.at(0).connections.size(), 12u);
    EXPECT_EQ(a.last_seen_ms, relay.made.time->now_ms.load());
  }
  EXPECT_EQ(err,
            "vrelmox queue budget warning: topology table is full: nodes it has no room for stay "
            "unknown here (raise max_queue_budget; the runtime statistics count them as "
            "topology_refused)\n");
  // "a" leaves: "b", heard again, is taken.
  ASSERT_TRUE(relay.hear(0, received(kTypeDiscoveryLeave, {}, "a")));
  ASSERT_TRUE(relay.hear(1, topology_of("b", 12)));
  EXPECT_EQ(relay.announcers(1), Names{"b"});
  EXPECT_EQ(refused(), 2u);
}

// ---- the end-to-end acknowledgement cache ------------------------------------------------------

class TuningGuard {
 public:
  TuningGuard() : saved_(RuntimeTuningConfig::get()) {}
  ~TuningGuard() { EXPECT_TRUE(RuntimeTuningConfig::set(saved_)); }
  void limits(std::uint64_t identities, std::uint64_t nodes) {
    RuntimeTuningConfig tuning = RuntimeTuningConfig::get();
    tuning.reliable_max_end_to_end_ack_cache = identities;
    tuning.reliable_max_end_to_end_pending = nodes;
    ASSERT_TRUE(RuntimeTuningConfig::set(tuning));
  }

 private:
  RuntimeTuningConfig saved_;
};

TEST(E2eAckCacheTest, TheOldestIdentityLeavesAndAFullSetTakesNoMoreNodes) {
  TuningGuard tuning;
  tuning.limits(2, 2);
  E2eAckCache cache;
  record_e2e_ack(cache, 1, 10);
  record_e2e_ack(cache, 2, 20);
  record_e2e_ack(cache, 1, 11);  // 1 is the newest now
  record_e2e_ack(cache, 3, 30);  // 2 leaves
  EXPECT_EQ(acknowledged_nodes(cache, 2), nullptr);
  EXPECT_EQ(*acknowledged_nodes(cache, 1), (std::set<std::uint64_t>{10, 11}));
  record_e2e_ack(cache, 1, 12);  // full: unchanged, and the newest
  EXPECT_EQ(*acknowledged_nodes(cache, 1), (std::set<std::uint64_t>{10, 11}));
  record_e2e_ack(cache, 4, 40);  // 3 leaves
  EXPECT_EQ(acknowledged_nodes(cache, 3), nullptr);
  EXPECT_NE(acknowledged_nodes(cache, 1), nullptr);
  tuning.limits(1, 1);
  record_e2e_ack(cache, 5, 50);
  EXPECT_EQ(cache.acks.size(), 1u);
}

TEST(E2eAckCacheTest, PruningKeepsOnlyTheNodesTheTopologyStillDescribes) {
  E2eAckCache cache;
  record_e2e_ack(cache, 1, sender_hash("b"));
  record_e2e_ack(cache, 1, sender_hash("gone"));
  record_e2e_ack(cache, 2, sender_hash("RELAY"));
  record_e2e_ack(cache, 3, sender_hash("E2EACK:b"));
  TopologyTable table;
  record_announcer(table, 0, "b", 0, [](TopologyAnnouncer& announcer) {
    return replace_routers(announcer,
                           {board("b"), board("RELAY"), board("E2EACK:b"), board("E2EACK")});
  });
  prune_e2e_ack_cache(cache, table, "RELAY");
  EXPECT_EQ(*acknowledged_nodes(cache, 1), std::set<std::uint64_t>{sender_hash("b")});
  EXPECT_EQ(acknowledged_nodes(cache, 2), nullptr);  // the Relay's own board is no node
  EXPECT_EQ(acknowledged_nodes(cache, 3), nullptr);  // nor an acknowledgement sender's
}

}  // namespace
}  // namespace vrelmox
