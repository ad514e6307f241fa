// A Router's network time service: the tick's ANNOUNCE and REQUEST packets, the handling of
// received time sync packets (answers, passing on, payload errors, built with or without time
// sync), the slow-link hold-off on forwarded time sync packets, the time sync peer a packet is
// about, the node's own time source line in its topology and the network time reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "config/tuning.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "timesync/civil_time.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::SideLog;
using Values = std::vector<std::uint64_t>;

constexpr std::uint64_t kStart = 10'000;             // the node's clock at construction
constexpr std::uint64_t kMay17 = 1'715'947'200'000;  // 2024-05-17 12:00:00 UTC, Unix ms

// A time sync packet of `type` from `sender` carrying `values`; any count of values is allowed
// (the packet carries its own shape), so malformed payloads can be built.
Packet timesync_packet(std::uint32_t type, Values values, std::string sender,
                       std::uint64_t timestamp = 1) {
  std::vector<std::uint8_t> payload;
  for (std::uint64_t v : values) {
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  const std::uint32_t endpoint = kEndpointTimeSync;
  return Packet::create(type, std::span(&endpoint, 1), sender, timestamp, next_packet_id(), payload,
                        WireShape::make_dynamic(ElementKind::UInt64))
      .value();
}

Values values_of(const Packet& packet) {
  return packet.data_as_u64().value();
}

CivilDateTime may17() {
  return civil_from_unix_ms(kMay17);
}

// One Router named "node" on a fake clock with `sides` packet sides that record what they are
// handed.
struct Node {
  explicit Node(std::optional<TimeSyncConfig> timesync = TimeSyncConfig{}, int sides = 1,
                std::string name = "node") {
    RouterConfig config = RouterConfig::from_handlers({});
    config.hostname = make_shared_string(name);
    config.timesync = timesync;
    auto made = testing::make_test_router(std::move(config), kStart);
    time = made.time;
    router = made.router;
    for (int i = 0; i < sides; ++i) {
      logs.push_back(std::make_shared<SideLog>());
      // The sides carry the time sync traffic alone: the node's own announcements stay off.
      testing::keep_announcements_off(*router,
                                      router->add_side(make_shared_string("s" + std::to_string(i)),
                                                       testing::recording_packet_tx(logs.back()),
                                                       SideTransportConfig::plain(), false));
    }
  }

  // The packets side `side` was handed since the last call.
  std::vector<Packet> sent(std::size_t side = 0) {
    std::vector<Packet> out;
    out.swap(logs.at(side)->packets);
    return out;
  }
  std::uint64_t now() const { return time->now_ms.load(); }

  std::shared_ptr<testing::FakeTime> time;
  std::shared_ptr<Router> router;
  std::vector<std::shared_ptr<SideLog>> logs;
};

TimeSyncConfig role(std::uint8_t code, std::uint64_t priority = 100) {
  TimeSyncConfig config;
  config.role = code;
  config.priority = priority;
  return config;
}

// ---- the tick ----------------------------------------------------------------------------------

TEST(TimeSyncRouterTest, AnOwnSourceQueuesAnAnnounceOfItsTime) {
  Node node;
  EXPECT_EQ(node.router->poll_timesync(), false);  // a consumer without a time of its own
  node.router->set_local_network_clock(may17());
  EXPECT_EQ(node.router->poll_timesync(), true);
  EXPECT_TRUE(node.sent().empty());  // queued, not sent
  EXPECT_EQ(node.router->poll_timesync(), false);
  ASSERT_TRUE(node.router->process_all_queues(0));
  const std::vector<Packet> sent = node.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data_type(), kTypeTimeSyncAnnounce);
  EXPECT_EQ(sent[0].sender_view(), "node");
  EXPECT_EQ(values_of(sent[0]), (Values{100, kMay17}));
  EXPECT_EQ(sent[0].timestamp(), kMay17);
  // The next one after the announce interval, with the time moved on.
  node.time->advance(1000);
  ASSERT_TRUE(node.router->periodic(0));
  const std::vector<Packet> next = node.sent();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(values_of(next[0]), (Values{100, kMay17 + 1000}));
}

TEST(TimeSyncRouterTest, AConsumerRequestsAndSteersToTheResponse) {
  Node node;
  // An ANNOUNCE of source S: followed at once, its time taken as is, and a REQUEST queued by
  // the tick the announcement runs.
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {10, 50'000}, "S")));
  EXPECT_EQ(node.router->network_time()->unix_time_ms, 50'000u);
  ASSERT_TRUE(node.router->process_all_queues(0));
  std::vector<Packet> sent = node.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data_type(), kTypeTimeSyncRequest);
  EXPECT_EQ(values_of(sent[0]), (Values{1, kStart}));  // its own clock's time of deciding
  EXPECT_EQ(sent[0].timestamp(), 50'000u);             // stamped with the network time
  EXPECT_EQ(inspect(node.router).timesync()->pending_request->source, "S");

  // 40 ms later the RESPONSE: S held the request 10 ms, so the delay one way is 15 ms.
  node.time->advance(40);
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncResponse, {1, kStart, 50'100, 50'110}, "S")));
  {
    auto timesync = inspect(node.router).timesync();
    EXPECT_FALSE(timesync->pending_request);
    EXPECT_EQ(timesync->samples.at("S").time_ms, 50'125u);
  }
  // The clock ran 40 ms from 50000 and is now steered 85 ms ahead, at most 5% of the time that
  // passes.
  EXPECT_EQ(node.router->network_time()->unix_time_ms, 50'040u);
  node.time->advance(1000);
  EXPECT_EQ(node.router->network_time()->unix_time_ms, 51'090u);
  node.time->advance(1000);
  EXPECT_EQ(node.router->network_time()->unix_time_ms, 52'125u);
}

// ---- received packets --------------------------------------------------------------------------

TEST(TimeSyncRouterTest, AnOwnSourceAnswersEveryRequest) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "at once");
    Node node(role(1), 2);
    node.router->set_local_network_clock(may17());
    const Packet request = timesync_packet(kTypeTimeSyncRequest, {7, 123}, "C");
    if (queued) {
      ASSERT_TRUE(node.router->rx_packet_to_queue_from_side(1, request));
      ASSERT_TRUE(node.router->process_rx_queue(0));
      EXPECT_TRUE(node.sent(1).empty());  // the answer waits on the transmit queue
      ASSERT_TRUE(node.router->process_tx_queue(0));
    } else {
      ASSERT_TRUE(node.router->receive_packet_from_side(1, request));
    }
    const std::vector<Packet> answers = node.sent(1);
    ASSERT_EQ(answers.size(), 1u);  // back on the side the request came in on, and only there
    EXPECT_EQ(answers[0].data_type(), kTypeTimeSyncResponse);
    EXPECT_EQ(answers[0].sender_view(), "node");
    EXPECT_EQ(values_of(answers[0]), (Values{7, 123, kMay17, kMay17}));
    EXPECT_EQ(answers[0].timestamp(), kMay17);
    // The request itself travels on: the other side is the only one it may take.
    const std::vector<Packet> onward = node.sent(0);
    ASSERT_EQ(onward.size(), 1u);
    EXPECT_EQ(onward[0], request);
  }
}

TEST(TimeSyncRouterTest, AFollowerPassesRequestsOnWithoutAnswering) {
  Node node(TimeSyncConfig{}, 2);
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {10, 50'000}, "S")));
  node.sent(1);
  const Packet request = timesync_packet(kTypeTimeSyncRequest, {7, 123}, "C");
  ASSERT_TRUE(node.router->receive_packet_from_side(1, request));
  EXPECT_TRUE(node.sent(1).empty());
  EXPECT_EQ(node.sent(0), std::vector<Packet>{request});
}

TEST(TimeSyncRouterTest, PayloadsOfTheWrongSize) {
  struct Case {
    const char* name;
    std::uint32_t type;
    Values values;
    std::uint64_t expected, got;
  };
  const Case cases[] = {
      {"announce of three", kTypeTimeSyncAnnounce, {1, 2, 3}, 16, 24},
      {"empty announce", kTypeTimeSyncAnnounce, {}, 16, 0},
      {"request of one", kTypeTimeSyncRequest, {1}, 16, 8},
      {"response of two", kTypeTimeSyncResponse, {1, 2}, 32, 16},
      {"response of five", kTypeTimeSyncResponse, {1, 2, 3, 4, 5}, 32, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(role(1), 2);  // a source: it reads requests too
    // A peer's packet: dropped, counted and reported with the reader's error; never the call's.
    forget_stderr_lines();
    ::testing::internal::CaptureStderr();
    const Status status =
        node.router->receive_packet_from_side(0, timesync_packet(c.type, c.values, "peer"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Received packet dropped on device node (side 0): " +
                  CoreError::size_mismatch(c.expected, c.got).debug_text() + "\n");
    EXPECT_TRUE(status);
    EXPECT_EQ(node.router->export_runtime_stats().queues.received_packets_dropped, 1u);
    EXPECT_TRUE(node.sent(0).empty() && node.sent(1).empty());  // neither answered nor passed on
    EXPECT_TRUE(inspect(node.router).timesync()->tracker->sources.empty());
  }
  // A payload of another element kind fails in the element reader.
  Node node(role(1));
  const std::uint32_t endpoint = kEndpointTimeSync;
  const std::vector<std::uint8_t> bytes(16, 1);
  const Packet packet = Packet::create(kTypeTimeSyncAnnounce, std::span(&endpoint, 1), "peer", 1, 1,
                                       bytes, WireShape::make_dynamic(ElementKind::UInt8))
                            .value();
  EXPECT_EQ(inspect(node.router).handle_time_sync(packet, 0, false),
            fail(CoreError::type_mismatch(8, 1)));
}

TEST(TimeSyncRouterTest, BuiltWithoutTimeSyncItRelaysWhateverItIsConfiguredWithSince) {
  Node node(std::nullopt, 2);
  node.router->configure_timesync(role(1, 5));
  node.router->set_local_network_clock(may17());
  for (std::uint32_t type : {kTypeTimeSyncAnnounce, kTypeTimeSyncRequest}) {
    const Packet packet = timesync_packet(type, {1, 2}, "peer");
    ASSERT_TRUE(node.router->receive_packet_from_side(0, packet));
    EXPECT_EQ(node.sent(1), std::vector<Packet>{packet});  // untouched
    EXPECT_TRUE(node.sent(0).empty());                     // a request is not answered
  }
  EXPECT_TRUE(inspect(node.router).timesync()->tracker->sources.empty());
  // Its own tick announces all the same.
  EXPECT_EQ(node.router->poll_timesync(), true);
}

TEST(TimeSyncRouterTest, BuiltWithTimeSyncThenDisabledItConsumes) {
  Node node(TimeSyncConfig{}, 2);
  node.router->configure_timesync(std::nullopt);
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {1, 50'000}, "peer")));
  EXPECT_TRUE(node.sent(1).empty());
  EXPECT_TRUE(inspect(node.router).timesync()->samples.empty());
  EXPECT_FALSE(node.router->network_time());
  EXPECT_EQ(node.router->poll_timesync(), false);
}

TEST(TimeSyncRouterTest, ANodeKnowsItselfByItsSenderId) {
  // Unnamed, a node's sender id is the device identifier; a named node in the same process
  // must still follow it, and must not take its own announcements for a source's.
  const std::string device = DeviceIdentifier::get();
  Node node(role(2), 1, "named");
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {10, 50'000}, device)));
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {1, 60'000}, "named")));
  auto timesync = inspect(node.router).timesync();
  EXPECT_EQ(timesync->tracker->selected_source, device);
  EXPECT_FALSE(timesync->tracker->sources.contains("named"));
  EXPECT_EQ(timesync->tracker->own_source_name, "named");
}

// The known gap of forwarding: selection asks the slow-link hold-off for each side it chooses,
// and the forwarded item must not ask again, or no time sync packet would ever cross a slow
// side.
TEST(TimeSyncRouterTest, ForwardedTimeSyncPacketsCrossASlowSideOncePer30Seconds) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "at once");
    Node node(std::nullopt, 2);  // a pure relay of time sync
    const std::uint64_t now = node.now();
    ASSERT_TRUE(node.router->note_side_link_probe_sample(1, 100, now - 1000, now));  // slow
    auto relay = [&](std::uint64_t time) {
      const Packet packet = timesync_packet(kTypeTimeSyncAnnounce, {1, time}, "S");
      if (queued) {
        ASSERT_TRUE(node.router->rx_packet_to_queue_from_side(0, packet));
        ASSERT_TRUE(node.router->process_all_queues(0));
      } else {
        ASSERT_TRUE(node.router->receive_packet_from_side(0, packet));
      }
    };
    relay(1);
    EXPECT_EQ(node.sent(1).size(), 1u);
    node.time->advance(29'999);
    relay(2);
    EXPECT_TRUE(node.sent(1).empty());
    node.time->advance(1);
    relay(3);
    EXPECT_EQ(node.sent(1).size(), 1u);
  }
}

TEST(TimeSyncRouterTest, AbsurdTimesNeverJumpASetClock) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  Node node;
  node.router->set_local_network_clock(may17());
  // The largest priority and time from a node now followed: the clock is steered, not stepped,
  // and runs at most 5% fast.
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {kMax, kMax}, "S")));
  EXPECT_EQ(node.router->network_time()->unix_time_ms, kMay17);
  node.time->advance(1000);
  EXPECT_EQ(node.router->network_time()->unix_time_ms, kMay17 + 1050);
  // A response whose times are as far apart as they can be: no wrap either.
  ASSERT_TRUE(node.router->process_all_queues(0));
  node.time->advance(1000);
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncResponse, {1, kStart, 0, kMax}, "S")));
  EXPECT_EQ(inspect(node.router).timesync()->samples.at("S").time_ms, kMax);
  EXPECT_EQ(node.router->network_time()->unix_time_ms, kMay17 + 2100);
}

// ---- what selection and discovery read -------------------------------------------------------

TEST(TimeSyncRouterTest, ThePeerATimeSyncPacketIsAbout) {
  Node node;
  auto peer = [&](const Packet& packet, bool packed) {
    const PacketForm form = packed ? PacketForm(pack_packet(packet).value()) : PacketForm(packet);
    return inspect(node.router).timesync_peer_name(form, packet.data_type()).value();
  };
  const Packet own_request = timesync_packet(kTypeTimeSyncRequest, {1, 2}, "node");
  EXPECT_EQ(peer(own_request, false), std::nullopt);  // nothing selected yet
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {10, 50'000}, "S")));
  for (bool packed : {false, true}) {
    EXPECT_EQ(peer(own_request, packed), "S");
    EXPECT_EQ(peer(timesync_packet(kTypeTimeSyncRequest, {1, 2}, "C"), packed), std::nullopt);
    EXPECT_EQ(peer(timesync_packet(kTypeTimeSyncAnnounce, {1, 2}, "N"), packed), "N");
    EXPECT_EQ(peer(timesync_packet(kTypeTimeSyncResponse, {1, 2, 3, 4}, "S"), packed), "S");
  }
  EXPECT_EQ(peer(testing::make_test_packet(kTypeDiscoveryAnnounce), false), std::nullopt);
  // Bytes that do not decode are the decoder's error.
  const std::vector<std::uint8_t> junk(20, 0xAB);
  EXPECT_FALSE(inspect(node.router)
                   .timesync_peer_name(PacketForm(make_shared_bytes(junk.data(), junk.size())),
                                       kTypeTimeSyncAnnounce));
}

TEST(TimeSyncRouterTest, TheTopologyListsTheNodeWhileItIsItsOwnSource) {
  Node node;
  EXPECT_TRUE(node.router->export_topology().advertised_timesync_sources.empty());
  node.router->set_local_network_clock(may17());  // a consumer promoted by its own time
  const TopologySnapshot own = node.router->export_topology();
  EXPECT_EQ(own.advertised_timesync_sources, std::vector<std::string>{"node"});
  ASSERT_EQ(own.routers.size(), 1u);
  EXPECT_EQ(own.routers[0].timesync_sources, std::vector<std::string>{"node"});
  // Following a remote source, it lists none.
  ASSERT_TRUE(node.router->receive_packet_from_side(
      0, timesync_packet(kTypeTimeSyncAnnounce, {10, 50'000}, "S")));
  EXPECT_TRUE(node.router->export_topology().advertised_timesync_sources.empty());
  // Without time sync, none.
  node.router->configure_timesync(std::nullopt);
  node.router->set_local_network_clock(may17());
  EXPECT_TRUE(inspect(node.router).own_timesync_sources().empty());
}

// ---- reads -------------------------------------------------------------------------------------

TEST(TimeSyncRouterTest, NetworkTimeReads) {
  Node node(std::nullopt);
  EXPECT_FALSE(node.router->network_time());
  CivilDateTime hm;
  hm.hour = 10;
  hm.minute = 30;
  node.router->set_local_network_clock(hm);
  const std::optional<NetworkTime> partial = node.router->network_time();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->unix_time_ms);
  EXPECT_EQ(partial->civil, hm);
  node.router->set_local_network_clock(may17());
  node.time->advance(1500);
  const std::optional<NetworkTime> full = node.router->network_time();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->unix_time_ms, kMay17 + 1500);
  EXPECT_EQ(full->civil, civil_from_unix_ms(kMay17 + 1500));
  EXPECT_EQ(full->civil.nanosecond, 500'000'000u);
  // Logged packets carry the network time.
  const std::uint64_t value = 7;
  testing::register_test_type(640, 10);
  ASSERT_TRUE(node.router->log_now_u64(640, &value, 1));
  ASSERT_EQ(node.logs[0]->packets.size(), 1u);
  EXPECT_EQ(node.logs[0]->packets[0].timestamp(), kMay17 + 1500);
  // Configuring afresh forgets the local time and the clock.
  node.router->configure_timesync(TimeSyncConfig{});
  EXPECT_FALSE(node.router->network_time());
}

}  // namespace
}  // namespace vrelmox
