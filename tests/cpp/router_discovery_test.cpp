// A Router's discovery loop: the poll and the announce step with their schedule, the per-side
// packets of the send step (slow links thinned), the leave, and what each received discovery
// packet changes, on a Router whose sides record what they are handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "discovery/address_payload.hpp"
#include "discovery/payloads.hpp"
#include "discovery/schema_payload.hpp"
#include "support/discovery_helpers.hpp"
#include "support/node_access.hpp"
#include "support/relay_support.hpp"
#include "support/router_support.hpp"
#include "wire_format/address_book.hpp"

namespace vrelmox {
namespace {

using testing::board;
using testing::Bytes;
using testing::inspect;
using testing::received;
using testing::SideLog;

constexpr std::uint32_t kServed = 5;      // the Router's handler endpoint
constexpr std::uint32_t kLinkLocal = 66;  // a link-local endpoint the Router also serves
constexpr std::uint64_t kStart = 1000;

void register_schema() {
  testing::register_discovery_test_schema();
  auto& registry = SchemaRegistry::global();
  if (!registry.endpoint_exists(kLinkLocal)) {
    ASSERT_TRUE(registry.register_endpoint(kLinkLocal, "DISCOVERY_LINK_LOCAL", "", true));
  }
}

EndpointHandler ignoring(std::uint32_t endpoint) {
  return EndpointHandler::for_packets(endpoint, [](const Packet&) { return Status{}; });
}

// A Router named "node" with handlers for kServed and kLinkLocal and `sides` recording sides.
struct Rig {
  explicit Rig(int sides = 2, std::function<void(RouterConfig&)> adjust = {}) {
    register_schema();
    RouterConfig config = RouterConfig::from_handlers({ignoring(kServed), ignoring(kLinkLocal)});
    config.hostname = make_shared_string("node");
    if (adjust) adjust(config);
    auto made = testing::make_test_router(std::move(config), kStart);
    time = made.time;
    router = made.router;
    for (int i = 0; i < sides; ++i) {
      logs.push_back(std::make_shared<SideLog>());
      router->add_side(make_shared_string("s" + std::to_string(i)),
                       testing::recording_packed_tx(logs.back()), SideTransportConfig::plain(),
                       i == 1);
    }
  }

  // The packets side `side` was handed since the last look.
  std::vector<Packet> taken(std::size_t side) {
    std::vector<Packet> packets;
    for (const auto& frame : logs.at(side)->frames) packets.push_back(unpack_packet(frame).value());
    logs.at(side)->frames.clear();
    return packets;
  }
  std::vector<std::uint32_t> types(std::size_t side) {
    std::vector<std::uint32_t> out;
    for (const Packet& packet : taken(side)) out.push_back(packet.data_type());
    return out;
  }
  DiscoveryTiming timing() { return inspect(router).state()->discovery; }
  Result<bool> receive(const Packet& packet, SourceSide side = 0, bool queued = false) {
    return inspect(router).handle_discovery(packet, side, queued);
  }
  const TopologyAnnouncer* announcer(std::uint64_t side, const std::string& name) {
    auto state = inspect(router).state();
    auto entry = state->tables.topology.find(side);
    if (entry == state->tables.topology.end()) return nullptr;
    auto found = entry->second.announcers.find(name);
    return found == entry->second.announcers.end() ? nullptr : &found->second;
  }

  std::shared_ptr<testing::FakeTime> time;
  std::shared_ptr<Router> router;
  std::vector<std::shared_ptr<SideLog>> logs;
};

AddressRecord address_of(const Packet& packet) {
  auto record = decode_discovery_address(packet);
  EXPECT_TRUE(record.has_value());
  return record.value_or(AddressRecord{});
}

// ---- poll and announce -------------------------------------------------------------------------

TEST(DiscoveryPollTest, AFreshNodeAnnouncesAtItsFirstPollThenBacksOff) {
  Rig rig(1);
  EXPECT_EQ(rig.router->poll_discovery(), Result<bool>(true));
  EXPECT_EQ(rig.timing().next_announce_ms, kStart + 250);
  EXPECT_EQ(rig.timing().current_announce_interval_ms, 500u);
  rig.time->advance(100);
  EXPECT_EQ(rig.router->poll_discovery(), Result<bool>(false));
  // Queued, not sent: the packets leave with the next transmit processing.
  EXPECT_TRUE(rig.logs[0]->frames.empty());
  EXPECT_EQ(inspect(rig.router).state()->tables.tx_queue.length(), 2u);

  // The cadence after a reset: gaps of 250, 500, 1000, 2000, 4000, then 5000 ms.
  std::vector<std::uint64_t> announced_at;
  for (std::uint64_t t = kStart; t <= kStart + 20000; t += 50) {
    rig.time->set(t);
    if (rig.router->poll_discovery().value()) announced_at.push_back(t - kStart);
  }
  EXPECT_EQ(announced_at, (std::vector<std::uint64_t>{250, 750, 1750, 3750, 7750, 12750, 17750}));
  EXPECT_EQ(rig.timing().current_announce_interval_ms, 5000u);
}

TEST(DiscoveryPollTest, NoSideOrNoPermittedSideAnnouncesNothing) {
  Rig bare(0);
  EXPECT_EQ(bare.router->poll_discovery(), Result<bool>(false));
  EXPECT_TRUE(bare.router->announce_discovery(true));
  EXPECT_EQ(bare.timing().current_announce_interval_ms, 250u);
  EXPECT_EQ(bare.timing().next_announce_ms, 0u);

  Rig refused(2);
  for (std::uint64_t side : {0u, 1u}) {
    ASSERT_TRUE(refused.router->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, false));
  }
  EXPECT_EQ(refused.router->poll_discovery(), Result<bool>(false));
  // The host's own announce advances the schedule and sends nothing.
  EXPECT_TRUE(refused.router->announce_discovery(true));
  EXPECT_EQ(refused.timing().next_announce_ms, kStart + 250);
  EXPECT_TRUE(refused.router->process_tx_queue(0));
  EXPECT_TRUE(refused.logs[0]->frames.empty() && refused.logs[1]->frames.empty());
}

TEST(DiscoveryPollTest, TheLogAndTransmitCallsPollFirst) {
  Rig rig(1);
  testing::register_test_type(701, 5);
  ASSERT_TRUE(rig.router->transmit_message(testing::make_test_packet(701)));
  EXPECT_EQ(rig.timing().next_announce_ms, kStart + 250);
  // The poll's packets wait at the discovery priority, ahead of the host's queued ones.
  ASSERT_TRUE(rig.router->transmit_message_queue(testing::make_test_packet(701)));
  auto state = inspect(rig.router).state();
  ASSERT_EQ(state->tables.tx_queue.length(), 3u);
  EXPECT_EQ(state->tables.tx_queue[0].priority, 255);
  EXPECT_EQ(state->tables.tx_queue[1].priority, 255);
}

// Each host call that logs or transmits polls, whichever way it goes: sent at once (the
// poll rides in the send's first lock section), queued (in the push's), delivered to the node's
// own handlers first, or refused before it reaches a lock section.
TEST(DiscoveryPollTest, EveryWayALogOrTransmitGoesPolls) {
  register_schema();
  testing::register_test_type(701, 5);
  const std::uint32_t served_endpoints[] = {kServed};
  if (!SchemaRegistry::global().data_type_exists(702)) {
    ASSERT_TRUE(SchemaRegistry::global().register_data_type(
        702, "POLL_SERVED_STATIC", "", WireShape::make_static(ElementKind::UInt8, 4),
        served_endpoints, ReliableMode::None, 5, E2eEncryptionPolicy::PreferOff));
  }
  const std::uint8_t reading[] = {1, 2, 3, 4};
  struct Case {
    const char* call;
    std::function<Status(Router&)> run;
    bool succeeds;
    std::size_t queued_packets;  // the host's own, behind the two announcements
  };
  const Case cases[] = {
      {"log now", [&](Router& r) { return r.log_now_u8(701, reading, 4); }, true, 0},
      {"log queued", [&](Router& r) { return r.log_queued_u8(701, reading, 4); }, true, 1},
      {"log to own handler", [&](Router& r) { return r.log_now_u8(702, reading, 4); }, true, 0},
      {"log refused", [&](Router& r) { return r.log_now_u8(702, reading, 3); }, false, 0},
      {"transmit", [](Router& r) { return r.transmit_message(testing::make_test_packet(701)); },
       true, 0},
      {"transmit packed",
       [](Router& r) {
         return r.transmit_packed_message(
             testing::pack_test_packet(testing::make_test_packet(701)));
       },
       true, 0},
      {"transmit queued",
       [](Router& r) { return r.transmit_message_queue(testing::make_test_packet(701)); }, true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Rig rig(1);
    EXPECT_EQ(c.run(*rig.router).has_value(), c.succeeds);
    EXPECT_EQ(rig.timing().next_announce_ms, kStart + 250);
    auto state = inspect(rig.router).state();
    const auto& queue = state->tables.tx_queue;
    ASSERT_EQ(queue.length(), 2 + c.queued_packets);
    // The announcements, at the discovery priority, ahead of the host's packet.
    for (std::size_t i = 0; i < queue.length(); ++i) EXPECT_EQ(queue[i].priority, i < 2 ? 255 : 5);
  }
}

// A poll that fails inside a host call (here: the node's memory budget has no room for its own
// announcement) is counted and reported, and the call does its own work all the same.
TEST(DiscoveryPollTest, APollThatFailsNeverFailsTheHostCallItRunsIn) {
  register_schema();
  testing::register_test_type(701, 5);
  // Room for the one-id ring and a little more: no announcement fits. The schema registry is
  // charged half the budget.
  const std::uint64_t tight = 2 * (8 + 40);
  auto no_room = [&](RouterConfig& config) {
    config.max_queue_budget = tight;
    config.max_recent_rx_ids = 1;
    config.starting_queue_size = tight;
  };
  Rig rig(1, no_room);
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  const std::uint8_t reading[] = {1, 2, 3, 4};
  const Status logged = rig.router->log_now_u8(701, reading, 4);
  EXPECT_TRUE(logged) << logged.error().debug_text();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("Discovery failed on device node: "), std::string::npos) << reported;
  EXPECT_EQ(rig.types(0), std::vector<std::uint32_t>{701});
  EXPECT_EQ(rig.router->export_runtime_stats().discovery.poll_failures, 1u);
  // The host's own poll tells it.
  rig.time->advance(1000);
  EXPECT_FALSE(rig.router->poll_discovery());

  // A Relay's processing goes on likewise.
  testing::TestRelay relay(MemoryConfig{tight, 1, 1, 3.2});
  const std::uint64_t side = relay.add_packed();
  ASSERT_TRUE(relay.relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, true));
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(relay.relay->periodic(0));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Discovery failed on device RELAY: "),
            std::string::npos);
  EXPECT_EQ(relay.relay->export_runtime_stats().discovery.poll_failures, 1u);
}

// ---- the send step -----------------------------------------------------------------------------

TEST(DiscoverySendTest, EachSideGetsItsAddressThenTheTopology) {
  Rig rig(2);
  ASSERT_TRUE(inspect(rig.router).send_discovery(false, false));
  EXPECT_EQ(rig.types(0),
            (std::vector<std::uint32_t>{kTypeDiscoveryAddress, kTypeDiscoveryTopology}));
  EXPECT_EQ(rig.types(1),
            (std::vector<std::uint32_t>{kTypeDiscoveryAddress, kTypeDiscoveryTopology}));
  ASSERT_TRUE(inspect(rig.router).send_discovery(false, true));
  EXPECT_EQ(rig.types(0), (std::vector<std::uint32_t>{kTypeDiscoverySchema, kTypeDiscoveryAddress,
                                                      kTypeDiscoveryTopology}));

  // Permission: a side refusing type 9 gets the address alone, one refusing 7 nothing (a typed
  // route makes its type an allow-list of the sides it names true).
  ASSERT_TRUE(rig.router->set_typed_route(std::nullopt, kTypeDiscoveryTopology, 1, true));
  ASSERT_TRUE(rig.router->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, 0, true));
  rig.types(1);
  ASSERT_TRUE(inspect(rig.router).send_discovery(false, false));
  EXPECT_EQ(rig.types(0), (std::vector<std::uint32_t>{kTypeDiscoveryAddress}));
  EXPECT_TRUE(rig.types(1).empty());
}

TEST(DiscoverySendTest, TheAddressPacketDescribesTheNodeAndWhatLiesBehindOtherSides) {
  Rig rig(2, [](RouterConfig& config) {
    config.address_mode = 2;
    config.requested_address = 4242;
  });
  testing::learn_neighbour(*rig.router, 1, "imu", {9});
  ASSERT_TRUE(inspect(rig.router).send_discovery(false, false));
  const NodeIdentity identity = rig.router->identity();
  const std::vector<Packet> side0 = rig.taken(0);
  const std::vector<Packet> side1 = rig.taken(1);
  ASSERT_EQ(side0.size(), 2u);
  ASSERT_EQ(side1.size(), 2u);
  const AddressRecord a0 = address_of(side0[0]);
  const AddressRecord a1 = address_of(side1[0]);
  EXPECT_EQ(side0[0].sender_view(), "node");
  EXPECT_EQ(a0.hostname, "node");
  EXPECT_EQ(a0.address_mode, 2);
  EXPECT_EQ(a0.current_address, 4242u);
  EXPECT_EQ(a0.requested_address, 4242u);
  EXPECT_EQ(a0.birth_ms, identity.birth_ms);
  EXPECT_EQ(a0.owner_hash, identity.owner_hash);
  // What was heard on side 1 is told on side 0 only; the link-local endpoint on neither.
  EXPECT_EQ(a0.endpoints, (std::vector<std::uint32_t>{kServed, 9}));
  EXPECT_EQ(a1.endpoints, (std::vector<std::uint32_t>{kServed}));
  // The link block: a plain side has flags 0x18, a reliable one 0x1C.
  EXPECT_EQ(a0.link, (LinkCapabilities{1, 0x18, 0, 0, 0, 64}));
  EXPECT_EQ(a1.link, (LinkCapabilities{1, 0x1C, 0, 0, 0, 64}));
  // "imu" wins the election by name over "node" (both score alike): state 0 on every side.
  EXPECT_EQ(a0.state, 0);
  EXPECT_EQ(a1.state, 0);
  auto boards0 = decode_discovery_topology(side0[1]).value();
  auto boards1 = decode_discovery_topology(side1[1]).value();
  EXPECT_EQ(boards0, (std::vector<TopologyBoard>{board("imu", {9}, {"node"}),
                                                 board("node", {kServed}, {"imu"})}));
  EXPECT_EQ(boards1, (std::vector<TopologyBoard>{board("node", {kServed}, {"imu"})}));

  // Alone, the node elects itself: state 1 on every side.
  Rig alone(2);
  ASSERT_TRUE(inspect(alone.router).send_discovery(false, false));
  EXPECT_EQ(address_of(alone.taken(0)[0]).state, 1);
  EXPECT_EQ(address_of(alone.taken(1)[0]).state, 1);
}

TEST(DiscoverySendTest, SlowSidesGetLightAnnouncementsBetweenFullOnes) {
  Rig rig(1);
  struct Step {
    std::uint64_t at;  // after kStart
    std::vector<std::uint32_t> types;
  };
  const std::vector<std::uint32_t> full = {kTypeDiscoveryAddress, kTypeDiscoveryTopology};
  const std::vector<std::uint32_t> light = {kTypeDiscoveryAnnounce};
  for (const Step& step : std::vector<Step>{{0, full},
                                            {5000, {}},
                                            {14999, {}},
                                            {15000, light},
                                            {20000, {}},
                                            {30000, light},
                                            {119999, light},
                                            {120000, full},
                                            {121000, {}}}) {
    rig.time->set(kStart + step.at);
    // 100 bytes in one second: 100 B/s, a slow link (the announcements' own transmits, which
    // take no time on the fake clock, would make it look fast).
    ASSERT_TRUE(
        rig.router->note_side_link_probe_sample(0, 100, kStart + step.at - 1000, kStart + step.at));
    ASSERT_TRUE(inspect(rig.router).send_discovery(false, false));
    const std::vector<Packet> sent = rig.taken(0);
    std::vector<std::uint32_t> types;
    for (const Packet& packet : sent) types.push_back(packet.data_type());
    EXPECT_EQ(types, step.types) << "at " << step.at;
    if (types == light) {
      EXPECT_TRUE(sent[0].payload().empty());
    }
  }
}

TEST(DiscoverySendTest, QueuedPacketsWaitAtTheDiscoveryPriority) {
  Rig rig(2);
  ASSERT_TRUE(rig.router->announce_discovery(true));
  EXPECT_TRUE(rig.logs[0]->frames.empty() && rig.logs[1]->frames.empty());
  {
    auto state = inspect(rig.router).state();
    ASSERT_EQ(state->tables.tx_queue.length(), 6u);
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(state->tables.tx_queue[i].priority, 255);
  }
  ASSERT_TRUE(rig.router->process_tx_queue(0));
  EXPECT_EQ(rig.types(1), (std::vector<std::uint32_t>{kTypeDiscoverySchema, kTypeDiscoveryAddress,
                                                      kTypeDiscoveryTopology}));
}

// ---- leave -------------------------------------------------------------------------------------

TEST(DiscoveryLeaveTest, ALeaveReachesEverySideAtOnceAndKeepsTheSchedule) {
  Rig rig(3);
  for (std::uint64_t side : {0u, 1u}) {
    ASSERT_TRUE(rig.router->set_typed_route(std::nullopt, kTypeDiscoveryLeave, side, true));
  }
  ASSERT_EQ(rig.router->poll_discovery(), Result<bool>(true));
  const DiscoveryTiming before = rig.timing();
  ASSERT_TRUE(rig.router->announce_leave());
  for (std::size_t side : {0u, 1u}) {
    const std::vector<Packet> sent = rig.taken(side);
    ASSERT_EQ(sent.size(), 1u) << side;
    EXPECT_EQ(sent[0].data_type(), kTypeDiscoveryLeave);
    EXPECT_TRUE(sent[0].payload().empty());
    EXPECT_EQ(std::vector<std::uint32_t>(sent[0].endpoints().begin(), sent[0].endpoints().end()),
              std::vector<std::uint32_t>{kEndpointDiscovery});
    EXPECT_EQ(sent[0].sender_view(), "node");
  }
  EXPECT_TRUE(rig.taken(2).empty());  // the leave's typed routes leave it out
  EXPECT_EQ(rig.timing().next_announce_ms, before.next_announce_ms);
  EXPECT_EQ(rig.timing().current_announce_interval_ms, before.current_announce_interval_ms);
}

// ---- receive -----------------------------------------------------------------------------------

Packet announce(std::vector<std::uint32_t> endpoints, std::string sender = "peer") {
  return encode_discovery_announce(sender, 0, endpoints).value();
}
Packet topology(std::vector<TopologyBoard> boards, std::string sender = "peer") {
  return encode_discovery_topology(sender, 0, std::move(boards)).value();
}
Packet leave(std::string sender) {
  return received(kTypeDiscoveryLeave, {}, std::move(sender));
}

// One received packet and what the Router makes of it.
struct ReceiveCase {
  const char* name;
  std::vector<Packet> before;  // received on side 0 first
  Packet packet;
  SourceSide source;
  Result<bool> result;
  std::function<void(Rig&)> check;
};

TEST(DiscoveryReceiveTest, WhatEachPacketChanges) {
  register_schema();
  const std::string own_wire = "@addr:" + std::to_string(wire_source_address("node"));
  auto endpoints_of = [](Rig& rig, const char* name) {
    const TopologyAnnouncer* found = rig.announcer(0, name);
    return found ? found->reachable_endpoints : std::vector<std::uint32_t>{99999};
  };
  std::vector<ReceiveCase> cases = {
      {"an announce records the sender's endpoints and resets the schedule",
       {},
       announce({3, 5}),
       0,
       true,
       [&](Rig& rig) {
         EXPECT_EQ(endpoints_of(rig, "peer"), (std::vector<std::uint32_t>{3, 5}));
         EXPECT_EQ(rig.timing().current_announce_interval_ms, 250u);
       }},
      {"a light announce shows the sender is there and keeps its endpoints",
       {announce({3, 5})},
       announce({}),
       0,
       true,
       [&](Rig& rig) {
         EXPECT_EQ(endpoints_of(rig, "peer"), (std::vector<std::uint32_t>{3, 5}));
         EXPECT_EQ(rig.announcer(0, "peer")->last_seen_ms, rig.time->now_ms.load());
         EXPECT_EQ(rig.timing().current_announce_interval_ms, 5000u);
       }},
      {"an announce that repeats what is stored refreshes and does not reset",
       {announce({3, 5})},
       announce({5, 3}),
       0,
       true,
       [&](Rig& rig) {
         EXPECT_EQ(rig.timing().current_announce_interval_ms, 5000u);
         EXPECT_EQ(rig.announcer(0, "peer")->last_seen_ms, rig.time->now_ms.load());
       }},
      {"link-local endpoints are not recorded on a side that is not link-local",
       {},
       announce({3, kLinkLocal}),
       0,
       true,
       [&](Rig& rig) { EXPECT_EQ(endpoints_of(rig, "peer"), (std::vector<std::uint32_t>{3})); }},
      {"a packet from no side changes nothing",
       {},
       announce({3}),
       std::nullopt,
       true,
       [&](Rig& rig) { EXPECT_EQ(rig.announcer(0, "peer"), nullptr); }},
      {"a time sync type is not discovery", {}, received(6, Bytes(16, 0)), 0, false, {}},
      {"the node's own announce coming back",
       {},
       announce({3}, "node"),
       0,
       true,
       [&](Rig& rig) { EXPECT_EQ(rig.announcer(0, "node"), nullptr); }},
      {"its own topology coming back from its wire address",
       {},
       topology({board("node", {5})}, own_wire),
       0,
       true,
       [&](Rig& rig) { EXPECT_TRUE(inspect(rig.router).state()->tables.topology.empty()); }},
      {"a malformed announce changes nothing",
       {},
       received(kTypeDiscoveryAnnounce, Bytes(6, 0)),
       0,
       fail(CoreError::unpack("discovery payload width")),
       [&](Rig& rig) { EXPECT_EQ(rig.announcer(0, "peer"), nullptr); }},
      {"time sync sources go to the sender's own board",
       {},
       encode_timesync_sources("peer", 0, {"gps"}).value(),
       0,
       true,
       [&](Rig& rig) {
         EXPECT_EQ(rig.announcer(0, "peer")->reachable_timesync_sources,
                   (std::vector<std::string>{"gps"}));
       }},
      {"a topology replaces the sender's boards",
       {announce({3})},
       topology({board("peer", {5}, {"far"}), board("far", {9})}),
       0,
       true,
       [&](Rig& rig) {
         EXPECT_EQ(rig.announcer(0, "peer")->routers,
                   (std::vector<TopologyBoard>{board("far", {9}), board("peer", {5}, {"far"})}));
       }},
      {"a managed-variable value from an unknown node creates its announcer",
       {},
       received(kTypeManagedVariableValue, {1, 2}, "stranger"),
       0,
       true,
       [&](Rig& rig) {
         ASSERT_NE(rig.announcer(0, "stranger"), nullptr);
         EXPECT_TRUE(rig.announcer(0, "stranger")->routers.empty());
       }},
      {"a managed-variable request with no cached value is data",
       {},
       received(kTypeManagedVariableRequest, {30, 0, 0, 0}),
       0,
       false,
       {}},
      {"a link capabilities packet of 17 bytes is refused",
       {},
       received(kTypeDiscoveryLinkCapabilities, Bytes(17, 0)),
       0,
       fail(CoreError::unpack("discovery link capabilities width")),
       {}},
      {"one of 19 bytes too",
       {},
       received(kTypeDiscoveryLinkCapabilities, Bytes(19, 0)),
       0,
       fail(CoreError::unpack("discovery link capabilities width")),
       {}},
      {"one of 18 bytes shows its sender there, as a Relay: a change",
       {},
       received(kTypeDiscoveryLinkCapabilities, Bytes(18, 0)),
       0,
       true,
       [&](Rig& rig) {
         ASSERT_NE(rig.announcer(0, "peer"), nullptr);
         EXPECT_TRUE(rig.announcer(0, "peer")->relay);
         EXPECT_TRUE(rig.announcer(0, "peer")->routers.empty());
         EXPECT_EQ(rig.timing().current_announce_interval_ms, 250u);
       }},
      {"a leave from an unknown node resets nothing",
       {},
       leave("stranger"),
       0,
       true,
       [&](Rig& rig) { EXPECT_EQ(rig.timing().current_announce_interval_ms, 5000u); }},
  };
  for (ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(2);
    for (const Packet& packet : c.before) ASSERT_TRUE(rig.receive(packet));
    rig.time->advance(10);
    inspect(rig.router).state()->discovery.current_announce_interval_ms = 5000;
    EXPECT_EQ(rig.receive(c.packet, c.source), c.result);
    if (c.check) c.check(rig);
  }
}

TEST(DiscoveryReceiveTest, ALeaveForgetsTheNodeOnEverySide) {
  Rig rig(2);
  ASSERT_TRUE(rig.receive(topology({board("a", {3}, {"gone"}), board("gone", {5})}, "a"), 0));
  ASSERT_TRUE(rig.receive(topology({board("b", {3}, {"gone"}), board("gone", {5})}, "b"), 1));
  ASSERT_TRUE(rig.receive(announce({9}, "gone"), 1));
  inspect(rig.router).state()->discovery.current_announce_interval_ms = 5000;
  ASSERT_TRUE(rig.receive(leave("gone"), 0));
  EXPECT_EQ(rig.timing().current_announce_interval_ms, 250u);
  EXPECT_EQ(rig.announcer(1, "gone"), nullptr);
  EXPECT_EQ(rig.announcer(0, "a")->routers, (std::vector<TopologyBoard>{board("a", {3})}));
  EXPECT_EQ(rig.announcer(1, "b")->routers, (std::vector<TopologyBoard>{board("b", {3})}));
  // A side left without announcers disappears.
  ASSERT_TRUE(rig.receive(leave("a"), 1));
  EXPECT_FALSE(inspect(rig.router).state()->tables.topology.contains(0));
}

TEST(DiscoveryReceiveTest, TopologyNamesKnownByAddressAreResolved) {
  Rig rig(2);
  AddressRecord record;
  record.hostname = "imu";
  record.current_address = 777;
  record.birth_ms = 1;
  record.owner_hash = 1;
  ASSERT_TRUE(rig.receive(encode_discovery_address("imu", 0, record).value(), 1));
  ASSERT_TRUE(
      rig.receive(topology({board("peer", {3}, {"@addr:777"}), board("@addr:777", {5})}), 0));
  EXPECT_EQ(rig.announcer(0, "peer")->routers,
            (std::vector<TopologyBoard>{board("imu", {5}), board("peer", {3}, {"imu"})}));
}

TEST(DiscoveryReceiveTest, OnlyTheElectedResponderAnswersRequests) {
  Rig rig(2);
  const Packet request = received(kTypeDiscoveryTopologyRequest, {1, 2, 3}, "peer");
  // Alone, the node is elected: it answers on every side, without the schema.
  ASSERT_EQ(rig.receive(request, 0), Result<bool>(true));
  EXPECT_EQ(rig.types(0),
            (std::vector<std::uint32_t>{kTypeDiscoveryAddress, kTypeDiscoveryTopology}));
  EXPECT_EQ(rig.types(1),
            (std::vector<std::uint32_t>{kTypeDiscoveryAddress, kTypeDiscoveryTopology}));
  // A schema request's answer carries the schema first.
  ASSERT_TRUE(rig.receive(received(kTypeDiscoverySchemaRequest, {}, "peer"), 0));
  EXPECT_EQ(rig.types(0).front(), kTypeDiscoverySchema);
  EXPECT_EQ(rig.types(1).front(), kTypeDiscoverySchema);
  // Queued when the request came through the queue.
  ASSERT_TRUE(rig.receive(request, 0, true));
  EXPECT_TRUE(rig.logs[0]->frames.empty());
  EXPECT_EQ(inspect(rig.router).state()->tables.tx_queue.length(), 4u);
  inspect(rig.router).state()->tables.tx_queue.clear();
  // Its own request is never answered.
  ASSERT_TRUE(rig.receive(received(kTypeDiscoveryTopologyRequest, {}, "node"), 0));
  EXPECT_TRUE(rig.types(0).empty());
  // Once "aaa" is heard it wins the election (it sorts first): the node stays silent.
  testing::learn_neighbour(*rig.router, 1, "aaa", {});
  ASSERT_TRUE(rig.receive(request, 0));
  EXPECT_TRUE(rig.types(0).empty() && rig.types(1).empty());
}

TEST(DiscoveryReceiveTest, ManagedVariableRequestsAreAnsweredFromTheCacheOnTheirSide) {
  Rig rig(2);
  const Packet cached = testing::make_test_packet(testing::register_test_type(703, 5), {{7}}, "x");
  const Packet request = received(kTypeManagedVariableRequest, {703 & 0xFF, 703 >> 8, 0, 0});
  {
    auto state = inspect(rig.router).state();
    state->network_variables.cache.insert_or_assign(703, NetworkVariableCacheEntry{cached, 0});
    state->network_variables.permissions[703].can_write = false;
  }
  EXPECT_EQ(rig.receive(request, 1), Result<bool>(false));
  inspect(rig.router).state()->network_variables.permissions.clear();
  EXPECT_EQ(rig.receive(request, 1), Result<bool>(true));
  const std::vector<Packet> answered = rig.taken(1);
  ASSERT_EQ(answered.size(), 1u);
  // The cached value, under a packet id of its own.
  EXPECT_EQ(answered[0].sender_view(), "x");
  EXPECT_EQ(answered[0].timestamp(), cached.timestamp());
  EXPECT_TRUE(std::ranges::equal(answered[0].payload(), cached.payload()));
  EXPECT_NE(answered[0].packet_id(), cached.packet_id());
  EXPECT_TRUE(rig.taken(0).empty());
}

TEST(DiscoveryReceiveTest, ASchemaBeyondTheBudgetIsRefusedBeforeTheRegistry) {
  Rig rig(1, [](RouterConfig& config) {
    config.max_queue_budget = 200;
    config.starting_queue_size = 100;
  });
  SchemaSnapshot schema;
  schema.endpoints.push_back({250, std::string(300, 'e'), "", false});
  const Packet packet = encode_discovery_schema("peer", 0, schema).value();
  EXPECT_EQ(
      rig.receive(packet),
      Result<bool>(fail(CoreError::packet_too_large("Item exceeds maximum shared queue budget"))));
  EXPECT_FALSE(SchemaRegistry::global().endpoint_exists(250));
}

TEST(DiscoveryReceiveTest, AnAddressFromANumberedSenderMovesItsAnnouncerToItsName) {
  Rig rig(1);
  ASSERT_TRUE(rig.receive(announce({3}, "@addr:31"), 0));
  ASSERT_NE(rig.announcer(0, "@addr:31"), nullptr);
  AddressRecord record;
  record.hostname = "imu";
  record.current_address = 31;
  record.birth_ms = 1;
  record.owner_hash = 1;
  record.endpoints = {3, kLinkLocal};
  record.timesync_sources = {"gps"};
  ASSERT_TRUE(rig.receive(encode_discovery_address("@addr:31", 0, record).value(), 0));
  EXPECT_EQ(rig.announcer(0, "@addr:31"), nullptr);
  ASSERT_NE(rig.announcer(0, "imu"), nullptr);
  EXPECT_EQ(rig.announcer(0, "imu")->reachable_endpoints, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(rig.announcer(0, "imu")->reachable_timesync_sources, (std::vector<std::string>{"gps"}));
  auto state = inspect(rig.router).state();
  EXPECT_EQ(state->books.addresses.at(31), "imu");
  EXPECT_EQ(state->books.hostnames.at("imu").birth_ms, 1u);
}

TEST(DiscoveryReceiveTest, ANodesOwnAddressPacketNamesItsPacketsInThisProcess) {
  // A node of another process is known here by the wire address its packets carry ("@addr:"
  // and a number) until its own address packet names it: from then on its packets read as sent
  // by its name, whichever node kind heard the address packet. An address packet under another
  // node's address names nobody.
  register_schema();
  testing::register_discovery_test_schema();
  struct Case {
    const char* name;
    bool relay;
    std::string hostname;
    std::string sent_by;  // the node whose wire address the address packet carries
  };
  const std::vector<Case> cases = {
      {"a Router hears a node's own", false, "far-imu-r", "far-imu-r"},
      {"a Relay hears a node's own", true, "far-imu-q", "far-imu-q"},
      {"a Router hears one of another node", false, "far-imu-s", "far-gps-s"},
      {"a Relay hears one of another node", true, "far-imu-t", "far-gps-t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto numbered = [](const std::string& name) {
      return "@addr:" + std::to_string(wire_source_address(name));
    };
    // A packet of the named node as another process packs it.
    const std::vector<std::uint8_t> reading =
        *pack_packet(received(kTypeDiscoveryAnnounce, {}, numbered(c.hostname))).value();
    ASSERT_EQ(unpack_packet(reading)->sender_view(), numbered(c.hostname));
    AddressRecord record;
    record.hostname = c.hostname;
    record.current_address = 31;
    record.birth_ms = 1;
    record.owner_hash = 1;
    const Packet address = encode_discovery_address(numbered(c.sent_by), 0, record).value();
    if (c.relay) {
      testing::TestRelay relay;
      const std::uint64_t side = relay.add_packed();
      ASSERT_TRUE(inspect(relay.relay).handle_discovery(side, PacketForm(address)));
    } else {
      Rig rig(1);
      ASSERT_TRUE(rig.receive(address, 0));
    }
    const bool learnt = c.hostname == c.sent_by;
    EXPECT_EQ(unpack_packet(reading)->sender_view(),
              learnt ? c.hostname : numbered(c.hostname));
    EXPECT_EQ(*address_book_lookup(wire_source_address(c.hostname)),
              learnt ? c.hostname : numbered(c.hostname));
  }
}

TEST(DiscoveryReceiveTest, TheNodesOwnAddressComingBackIsNotANeighbour) {
  Rig rig(1);
  ASSERT_TRUE(inspect(rig.router).send_discovery(false, false));
  const Packet own = rig.taken(0)[0];
  ASSERT_EQ(rig.receive(own, 0), Result<bool>(true));
  EXPECT_TRUE(inspect(rig.router).state()->tables.topology.empty());
  EXPECT_EQ(*rig.router->sender_id(), "node");
}

TEST(DiscoveryReceiveTest, ANameClashRenamesTheYoungerNodeAndTellsTheCallbacks) {
  std::vector<IdentityChange> changes;
  bool refuse = false;
  Rig rig(1, [&](RouterConfig& config) {
    config.identity_callbacks = std::make_shared<const std::vector<IdentityCallback>>(
        std::vector<IdentityCallback>{[&](const IdentityChange& change) -> Status {
          changes.push_back(change);
          if (refuse) return fail(CoreError::io("callback refused"));
          return {};
        }});
  });
  const NodeIdentity own = rig.router->identity();
  AddressRecord older;
  older.hostname = "node";
  older.current_address = 31;
  older.birth_ms = own.birth_ms - 1;
  older.owner_hash = 42;
  refuse = true;
  EXPECT_EQ(rig.receive(encode_discovery_address("node", 0, older).value(), 0),
            Result<bool>(fail(CoreError::io("callback refused"))));
  char expected[32];
  std::snprintf(expected, sizeof expected, "node-%08llx",
                static_cast<unsigned long long>(own.owner_hash));
  EXPECT_EQ(*rig.router->sender_id(), expected);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].reason, 4);
  EXPECT_EQ(*changes[0].old_hostname, "node");
  // The change and the filing stand; the topology is not updated for that packet.
  EXPECT_EQ(inspect(rig.router).state()->books.hostnames.at("node").owner_hash, 42u);
  EXPECT_EQ(rig.announcer(0, "node"), nullptr);
  EXPECT_EQ(rig.timing().current_announce_interval_ms, 250u);
}

TEST(DiscoveryReceiveTest, TheWinnerOfANameClashFilesTheLoserUnderItsNewNameNotItsOwn) {
  Rig rig(1);
  const NodeIdentity own = rig.router->identity();
  AddressRecord younger;
  younger.hostname = "node";
  younger.current_address = 31;
  younger.birth_ms = own.birth_ms + 1;
  younger.owner_hash = 42;
  younger.endpoints = {3};
  ASSERT_TRUE(rig.receive(encode_discovery_address("node", 0, younger).value(), 0));
  // Its other packets, under the name it has not given up yet, are not recorded either.
  ASSERT_TRUE(rig.receive(announce({9}, "node"), 0));
  EXPECT_EQ(*rig.router->sender_id(), "node");
  EXPECT_EQ(rig.announcer(0, "node"), nullptr);
  const TopologyAnnouncer* loser = rig.announcer(0, "node-0000002a");
  ASSERT_NE(loser, nullptr);
  EXPECT_EQ(loser->reachable_endpoints, (std::vector<std::uint32_t>{3}));
  // What the winner reaches is its own: the loser's endpoint is not claimed.
  const TopologySnapshot topology = rig.router->export_topology();
  for (const TopologyBoard& board : topology.routers) {
    if (board.sender_id == "node") {
      EXPECT_EQ(board.endpoints, (std::vector<std::uint32_t>{kServed, kLinkLocal}));
    }
  }
}

// A node of another process is known by its wire address ("@addr:" and a number) until its name
// is heard: the name comes from the identity books, the announcers and the boards described.
TEST(DiscoveryReceiveTest, ANodeKnownByItsWireAddressIsNamedFromEverythingHeard) {
  const std::string alpha = "@addr:" + std::to_string(wire_source_address("alpha"));
  Rig rig(2);
  ASSERT_TRUE(rig.receive(announce({3}, alpha), 0));
  ASSERT_NE(rig.announcer(0, alpha), nullptr);
  // "beta" describes alpha on the other side: from then on alpha is named, on every side.
  ASSERT_TRUE(rig.receive(
      topology({board("beta", {}, {"alpha"}), board("alpha", {}, {"beta"})}, "beta"), 1));
  ASSERT_TRUE(rig.receive(announce({3}, alpha), 0));
  EXPECT_EQ(rig.announcer(0, alpha), nullptr);
  ASSERT_NE(rig.announcer(0, "alpha"), nullptr);
  // A leave by its wire address is alpha's.
  ASSERT_TRUE(rig.receive(leave(alpha), 0));
  EXPECT_EQ(rig.announcer(0, "alpha"), nullptr);
  EXPECT_EQ(rig.announcer(1, "beta")->routers, (std::vector<TopologyBoard>{board("beta")}));
}

// A Relay in another process is known by its wire address until its topology names it: its link
// capabilities, heard first, are recorded under that address. The Relay it is stays a Relay
// under its name, so that a node heard through it is a node behind it from the start (joined
// to the view once the Relay describes it), never a neighbour that leaves the view again when
// the Relay's next link capabilities come in. Both node kinds, as the nodes of another process
// pack these packets; no node once in the view leaves it on the way.
TEST(DiscoveryReceiveTest, ARelayKnownByItsWireAddressStaysARelayOnceNamed) {
  register_schema();
  struct Case {
    const char* name;
    bool relay;  // the node hearing them is a Relay
    std::string far_relay;
    std::string sensor;
  };
  const std::vector<Case> cases = {
      {"a Router hears them", false, "far-relay-r", "far-sensor-r"},
      {"a Relay hears them", true, "far-relay-q", "far-sensor-q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto numbered = [](const std::string& name) {
      return "@addr:" + std::to_string(wire_source_address(name));
    };
    const std::string relay_sender = numbered(c.far_relay);
    const std::string sensor_sender = numbered(c.sensor);
    AddressRecord record;
    record.hostname = c.sensor;
    record.current_address = 41;
    record.birth_ms = 1;
    record.owner_hash = 7;
    const Packet capabilities =
        encode_link_capabilities(relay_sender, 0, LinkCapabilities{1, 0x18, 0, 0, 0, 64}).value();
    // In the order the node hears them: the Relay's first announcement, which describes only the
    // node itself behind it; the sensor's own packets the Relay passed on; the Relay's next
    // link capabilities; its topology that describes the sensor.
    const std::vector<Packet> heard = {
        capabilities,
        topology({board(c.far_relay, {}, {"node"})}, relay_sender),
        encode_discovery_address(sensor_sender, 0, record).value(),
        topology({board(c.sensor, {}, {c.far_relay})}, sensor_sender),
        capabilities,
        topology({board(c.far_relay, {}, {"node", c.sensor}), board(c.sensor, {}, {c.far_relay})},
                 relay_sender),
    };
    Rig rig(1);
    testing::TestRelay relay;
    relay.add_packed();
    ASSERT_TRUE(relay.relay->set_sender_id("node"));
    const auto hear = [&](const Packet& packet) {
      return c.relay ? inspect(relay.relay).handle_discovery(0, PacketForm(packet))
                     : rig.receive(packet, 0);
    };
    const auto exported = [&] {
      const TopologySnapshot snapshot =
          c.relay ? relay.relay->export_topology() : rig.router->export_topology();
      std::set<std::string> names;
      // A node listed under its wire address until it was named is the same node renamed.
      for (const TopologyBoard& listed : snapshot.routers) {
        if (!unnamed_wire_address(listed.sender_id)) names.insert(listed.sender_id);
      }
      return names;
    };
    const auto taken_for_relay = [&](const std::string& name) {
      const auto marked = [&](const TopologyTable& table) {
        const auto entry = table.find(0);
        if (entry == table.end()) return false;
        const auto announcer = entry->second.announcers.find(name);
        return announcer != entry->second.announcers.end() && announcer->second.relay;
      };
      return c.relay ? marked(inspect(relay.relay).state()->tables.topology)
                     : marked(inspect(rig.router).state()->tables.topology);
    };
    std::set<std::string> listed;
    for (std::size_t step = 0; step < heard.size(); ++step) {
      SCOPED_TRACE("packet " + std::to_string(step));
      ASSERT_TRUE(hear(heard[step]));
      if (step >= 1) {
        EXPECT_TRUE(taken_for_relay(c.far_relay));
      }
      const std::set<std::string> now = exported();
      EXPECT_TRUE(std::ranges::includes(now, listed)) << ::testing::PrintToString(now);
      listed = now;
    }
    EXPECT_EQ(listed, (std::set<std::string>{"node", c.far_relay, c.sensor}));
  }
}

// Whatever makes a neighbour's table flip (a peer that describes the network one way, then the
// other), the announce schedule is not held at its shortest interval: after a first burst the
// changes wait for the announcements the schedule already has, which back off to 5000 ms.
TEST(DiscoveryReceiveTest, ATableThatKeepsChangingCannotHoldTheIntervalAtItsMinimum) {
  Rig rig(1);
  const Packet flip[] = {topology({board("peer", {3})}), topology({board("peer", {5})})};
  std::vector<std::uint64_t> announced_at;
  for (int step = 0; step < 400; ++step) {  // a change every 300 ms for two minutes
    ASSERT_TRUE(rig.receive(flip[step % 2], 0));
    for (int poll = 0; poll < 6; ++poll) {
      if (rig.router->poll_discovery().value()) announced_at.push_back(rig.time->now_ms.load());
      rig.time->advance(50);
    }
  }
  const std::uint64_t last_minute = rig.time->now_ms.load() - 60000;
  const auto late = std::count_if(announced_at.begin(), announced_at.end(),
                                  [&](std::uint64_t t) { return t >= last_minute; });
  EXPECT_LE(late, 13);
  EXPECT_EQ(rig.timing().current_announce_interval_ms, 5000u);
}

// Churn at 100 changes a second for a minute and a half, of joins and of leaves: a node that
// announces itself and leaves again, over and over, is damped like nodes that keep joining.
TEST(DiscoveryReceiveTest, ChurnOfLeavesIsDampedLikeChurnOfJoins) {
  struct Churn {
    const char* name;
    std::function<std::vector<Packet>(int step)> heard;
  };
  const std::vector<Churn> churns = {
      {"joins",
       [](int step) { return std::vector{announce({3}, "joiner-" + std::to_string(step))}; }},
      {"announce-and-leave pairs",
       [](int) {
         return std::vector{announce({3}, "flapper"), leave("flapper")};
       }},
  };
  for (const Churn& churn : churns) {
    SCOPED_TRACE(churn.name);
    Rig rig(1);
    std::vector<std::uint64_t> announced_at;
    for (int step = 0; step < 9000; ++step) {  // a change every 10 ms
      for (const Packet& packet : churn.heard(step)) ASSERT_TRUE(rig.receive(packet, 0));
      if (rig.router->poll_discovery().value()) announced_at.push_back(rig.time->now_ms.load());
      rig.time->advance(10);
    }
    const std::uint64_t last_minute = rig.time->now_ms.load() - 60000;
    const auto late = std::count_if(announced_at.begin(), announced_at.end(),
                                    [&](std::uint64_t t) { return t >= last_minute; });
    EXPECT_LE(late, 13);
  }
}

// Boards named "board-0000" and on, each joined to the next, as a peer describes them.
std::vector<TopologyBoard> many_boards(std::size_t count) {
  std::vector<TopologyBoard> boards;
  auto name = [](std::size_t i) {
    char text[16];
    std::snprintf(text, sizeof text, "board-%04zu", i);
    return std::string(text);
  };
  for (std::size_t i = 0; i < count; ++i) {
    boards.push_back(board(name(i), {3}, {name((i + 1) % count)}));
  }
  return boards;
}

// What the topology table holds of a peer's payload is charged at least what the payload takes,
// so a table too large for the node's budget is never kept (nor repeated in the node's own
// announcements), and nothing a peer sends makes the host's calls fail.
TEST(DiscoveryReceiveTest, NoTopologyAPeerSendsMakesAHostCallFail) {
  testing::register_test_type(701, 5);
  {
    Rig rig(1);
    const Packet kept = topology(many_boards(300));
    ASSERT_TRUE(rig.receive(kept, 0));
    auto state = inspect(rig.router).state();
    ASSERT_TRUE(state->tables.topology.contains(0));
    EXPECT_GE(estimate_topology_bytes(state->tables), kept.payload().size());
  }
  Rig rig(1);
  const Packet large = topology(many_boards(4000));
  ASSERT_GT(large.payload().size(), MemoryConfig{}.max_queue_budget);
  ASSERT_TRUE(rig.receive(large, 0));
  const std::uint8_t reading[] = {1, 2, 3, 4};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(rig.router->log_now_u8(701, reading, 4)) << i;
    rig.time->advance(100);
  }
  const std::vector<std::uint32_t> sent = rig.types(0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 701u), 40);
  EXPECT_EQ(rig.router->export_runtime_stats().discovery.poll_failures, 0u);
}

TEST(DiscoveryReceiveTest, AnAddressLeavesToTheDescribedRoutersWhatTheyServe) {
  Rig rig(1);
  // "relay" described itself (serving 3) and "far" behind it (serving 9).
  ASSERT_TRUE(rig.receive(topology({board("relay", {3}, {"far"}), board("far", {9})}, "relay")));
  AddressRecord record;
  record.hostname = "relay";
  record.current_address = 31;
  record.birth_ms = 1;
  record.owner_hash = 1;
  record.endpoints = {3, 5, 9};  // what it reaches: its own, one more, and far's
  ASSERT_TRUE(rig.receive(encode_discovery_address("relay", 0, record).value()));
  EXPECT_EQ(rig.announcer(0, "relay")->routers,
            (std::vector<TopologyBoard>{board("far", {9}), board("relay", {3, 5}, {"far"})}));
}

TEST(DiscoveryReceiveTest, AMergedSchemaRegistersThePeersTypesAndResetsTheSchedule) {
  Rig rig(1);
  SchemaSnapshot schema;
  schema.endpoints.push_back({244, "DISCOVERY_PEER_EP", "from a peer", false});
  DataTypeDefinition type;
  type.id = 3001;
  type.name = "DISCOVERY_PEER_TYPE";
  type.shape = WireShape::make_dynamic(ElementKind::UInt8);
  type.endpoints = {244};
  type.priority = 7;
  schema.data_types.push_back(type);
  inspect(rig.router).state()->discovery.current_announce_interval_ms = 5000;
  ASSERT_EQ(rig.receive(encode_discovery_schema("peer", 0, schema).value()), Result<bool>(true));
  EXPECT_TRUE(SchemaRegistry::global().endpoint_exists(244));
  EXPECT_TRUE(SchemaRegistry::global().data_type_exists(3001));
  EXPECT_EQ(rig.timing().current_announce_interval_ms, 250u);
}

TEST(DiscoveryReceiveTest, NamesHeardMakeTheirAcknowledgementsReadable) {
  // A node in another process is known here by its wire address only until its name is heard;
  // then its end-to-end acknowledgements ("E2EACK:" and its name) read back by name.
  Rig rig(1);
  const std::string far = "far-node-of-another-process";
  const std::uint32_t ack_address = wire_source_address("E2EACK:" + far);
  EXPECT_EQ(*address_book_lookup(ack_address), "@addr:" + std::to_string(ack_address));
  ASSERT_TRUE(rig.receive(topology({board("peer", {3}, {far}), board(far, {5})})));
  EXPECT_EQ(*address_book_lookup(ack_address), "E2EACK:" + far);
}

TEST(DiscoveryAddressTest, ConfigureAddressByMode) {
  Rig rig(0);
  const std::uint32_t by_name = node_address_from_sender_id("node");
  struct Case {
    std::uint32_t mode, requested, address, requested_after;
  };
  for (const Case& c :
       {Case{0, 77, by_name, 0}, Case{1, 77, 77, 77}, Case{2, 0, 1, 0}, Case{2, 9, 9, 9}}) {
    auto change = rig.router->configure_address(c.mode, c.requested);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->reason, 0);
    EXPECT_EQ(rig.router->current_address(), c.address) << c.mode;
    EXPECT_EQ(rig.router->identity().requested_address, c.requested_after) << c.mode;
    EXPECT_EQ(inspect(rig.router).state()->books.addresses.at(c.address), "node");
  }
}

}  // namespace
}  // namespace vrelmox
