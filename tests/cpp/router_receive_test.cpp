// The receive entry points, the hop-by-hop reliable receive and the duplicate filter, on one
// Router whose single side records every frame it is handed (acknowledgements, requests); the
// control packets it receives and the retransmit scan its queue loop runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "config/tuning.hpp"
#include "router/router.hpp"
#include "support/discovery_helpers.hpp"
#include "support/fake_clock.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "timesync/civil_time.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

using testing::HandlerLog;
using testing::SideLog;

constexpr std::uint32_t kEndpoint = 80;
constexpr std::uint32_t kUnserved = 81;  // no handler here takes it
constexpr std::uint32_t kOrdered = 500;
constexpr std::uint32_t kUnordered = 501;
constexpr std::uint32_t kPlain = 502;

void register_types() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kEndpoint)) return;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "RX_TEST_ENDPOINT", "", false));
  ASSERT_TRUE(registry.register_endpoint(kUnserved, "RX_TEST_UNSERVED", "", false));
  const std::uint32_t endpoints[] = {kEndpoint};
  for (auto [id, mode] :
       {std::pair{kOrdered, ReliableMode::Ordered}, std::pair{kUnordered, ReliableMode::Unordered},
        std::pair{kPlain, ReliableMode::None}}) {
    ASSERT_TRUE(registry.register_data_type(id, "RX_TEST_" + std::to_string(id), "",
                                            WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                            mode, 20, E2eEncryptionPolicy::PreferOff));
  }
}

Packet packet_of(std::uint32_t type, std::uint8_t tag, std::string sender = "remote") {
  const std::uint32_t endpoints[] = {kEndpoint};
  const std::uint8_t payload[] = {tag};
  return Packet::create(type, endpoints, sender, 1000 + tag, next_packet_id(), payload).value();
}

// A packed frame of `packet` carrying the hop-by-hop header {seq, 0, flags}.
std::vector<std::uint8_t> frame_of(const Packet& packet, std::uint32_t seq, std::uint8_t flags) {
  return *pack_plaintext(packet, ReliableHeader{seq, 0, flags}).value();
}

// A hop-by-hop control frame the side was handed: its type and the sequence it names.
struct Control {
  std::uint32_t kind;
  std::uint32_t seq;
  friend bool operator==(const Control&, const Control&) = default;
};

class RouterReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_types();
    log = std::make_shared<HandlerLog>();
    RouterConfig config =
        RouterConfig::from_handlers({testing::recording_packet_handler(kEndpoint, log)});
    config.hostname = make_shared_string("rx-node");
    auto made = testing::make_test_router(std::move(config), 1000);
    time = made.time;
    router = made.router;
    sent = std::make_shared<SideLog>();
    side = router->add_side(make_shared_string("peer"), testing::recording_packed_tx(sent),
                            SideTransportConfig::plain(), true);
  }

  Status feed(const std::vector<std::uint8_t>& bytes) {
    return router->receive_packed_from_side(side, bytes);
  }

  // Control frames handed to the side since the last call, and the rest of what it was handed.
  std::vector<Control> controls() {
    std::vector<Control> out;
    for (const auto& bytes : sent->frames) {
      auto packet = unpack_packet(bytes);
      if (!packet || packet->data_type() < 1 || packet->data_type() > 3) continue;
      if (packet->sender_view().starts_with("E2EACK")) continue;  // end to end, not hop by hop
      const auto p = packet->payload();
      out.push_back({packet->data_type(), std::uint32_t{p[4]} | std::uint32_t{p[5]} << 8 |
                                              std::uint32_t{p[6]} << 16 |
                                              std::uint32_t{p[7]} << 24});
    }
    sent->frames.clear();
    return out;
  }

  std::vector<std::uint8_t> delivered_tags() {
    std::vector<std::uint8_t> tags;
    for (const Packet& p : log->packets) tags.push_back(p.payload()[0]);
    return tags;
  }

  // The sequence numbers the history of (side, type) holds, oldest first.
  std::vector<std::uint32_t> history_of(std::uint32_t type) const {
    std::vector<std::uint32_t> seqs;
    auto state = inspect(router).state();
    for (const auto& [seq, entry] : state->link.reliable_tx[{side, type}].history) {
      seqs.push_back(seq);
    }
    return seqs;
  }

  std::shared_ptr<testing::FakeTime> time;
  std::shared_ptr<Router> router;
  std::shared_ptr<HandlerLog> log;
  std::shared_ptr<SideLog> sent;
  std::uint64_t side = 0;
};

constexpr Control ack(std::uint32_t seq) {
  return {kTypeReliableAck, seq};
}
constexpr Control request(std::uint32_t seq) {
  return {kTypeReliablePacketRequest, seq};
}
constexpr Control partial(std::uint32_t seq) {
  return {kTypeReliablePartialAck, seq};
}

TEST_F(RouterReceiveTest, EntryPointsProcessAtOnceOrQueue) {
  struct Case {
    const char* name;
    std::function<Status(Router&, const Packet&)> call;
    bool queued;
  };
  const std::uint64_t s = side;
  const Case cases[] = {
      {"receive", [](Router& r, const Packet& p) { return r.receive(p); }, false},
      {"receive_packet_from_side",
       [s](Router& r, const Packet& p) { return r.receive_packet_from_side(s, p); }, false},
      {"receive_packed",
       [](Router& r, const Packet& p) { return r.receive_packed(*pack_packet(p).value()); }, false},
      {"receive_packed_from_side",
       [s](Router& r, const Packet& p) {
         return r.receive_packed_from_side(s, *pack_packet(p).value());
       },
       false},
      {"rx_packet_to_queue", [](Router& r, const Packet& p) { return r.rx_packet_to_queue(p); },
       true},
      {"rx_packet_to_queue_from_side",
       [s](Router& r, const Packet& p) { return r.rx_packet_to_queue_from_side(s, p); }, true},
      {"rx_packed_packet_to_queue",
       [](Router& r, const Packet& p) {
         return r.rx_packed_packet_to_queue(*pack_packet(p).value());
       },
       true},
      {"rx_packed_packet_to_queue_from_side",
       [s](Router& r, const Packet& p) {
         return r.rx_packed_packet_to_queue_from_side(s, *pack_packet(p).value());
       },
       true},
  };
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->packets.clear();
    ASSERT_TRUE(c.call(*router, packet_of(kPlain, ++tag)));
    EXPECT_EQ(log->packets.size(), c.queued ? 0u : 1u);
    EXPECT_EQ(inspect(router).state()->tables.rx_queue.length(), c.queued ? 1u : 0u);
    ASSERT_TRUE(router->process_rx_queue(0));
    EXPECT_EQ(delivered_tags(), std::vector<std::uint8_t>{tag});
  }
}

TEST_F(RouterReceiveTest, SideChecks) {
  const std::uint64_t closed =
      router->add_side(make_shared_string("closed"), testing::recording_packed_tx(sent),
                       SideTransportConfig::plain(), false);
  ASSERT_TRUE(router->set_side_ingress_enabled(closed, false));
  const std::vector<std::uint8_t> bytes = *pack_packet(packet_of(kPlain, 1)).value();
  const Packet packet = packet_of(kPlain, 2);
  for (auto [id, text] : {std::pair{std::uint64_t{9}, "router: invalid side id"},
                          std::pair{closed, "router: ingress disabled for side id"}}) {
    SCOPED_TRACE(text);
    const Status results[] = {router->receive_packet_from_side(id, packet),
                              router->receive_packed_from_side(id, bytes),
                              router->rx_packet_to_queue_from_side(id, packet),
                              router->rx_packed_packet_to_queue_from_side(id, bytes)};
    for (const Status& status : results) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), CoreError::handler(text));
    }
  }
  EXPECT_EQ(inspect(router).state()->tables.rx_queue.length(), 0u);
  EXPECT_TRUE(log->packets.empty());
}

TEST_F(RouterReceiveTest, AHeldFrameThatCannotBeReadIsDroppedWhenReleasedNotTheCallsError) {
  // A peer's frame that the link takes (its check passes) but whose payload does not inflate
  // waits in the stream behind a gap; the frame that fills the gap releases it. The call that
  // brought the filler succeeds and delivers what it can; the bad frame is counted as dropped.
  const std::uint32_t endpoints[] = {kEndpoint};
  const std::vector<std::uint8_t> bulk(4096, 7);
  const Packet bulky =
      Packet::create(kOrdered, endpoints, "remote", 1003, next_packet_id(), bulk).value();
  std::vector<std::uint8_t> bad = frame_of(bulky, 3, 0);
  const std::array<std::uint8_t, 4> zstd_magic = {0x28, 0xB5, 0x2F, 0xFD};
  auto magic = std::search(bad.begin(), bad.end(), zstd_magic.begin(), zstd_magic.end());
  ASSERT_NE(magic, bad.end());
  *magic ^= 0xFF;
  const std::size_t body = bad.size() - 4;
  const std::uint32_t crc = crc32_slice16(0, std::span<const std::uint8_t>(bad).first(body));
  for (std::size_t i = 0; i < 4; ++i) bad[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));

  ASSERT_TRUE(feed(frame_of(packet_of(kOrdered, 1), 1, 0)));
  ASSERT_TRUE(feed(bad));
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  const Status filled = feed(frame_of(packet_of(kOrdered, 2), 2, 0));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(filled);
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(router->export_runtime_stats().queues.received_packets_dropped, 1u);
  EXPECT_NE(written.find("Received packet dropped on device rx-node"), std::string::npos)
      << written;
}

TEST_F(RouterReceiveTest, OrderedStreamIsDeliveredInOrder) {
  std::vector<Packet> packets;
  for (std::uint8_t i = 1; i <= 4; ++i) packets.push_back(packet_of(kOrdered, i));
  ASSERT_TRUE(feed(frame_of(packets[0], 1, 0)));
  EXPECT_EQ(controls(), (std::vector<Control>{ack(1)}));
  ASSERT_TRUE(feed(frame_of(packets[2], 3, 0)));
  EXPECT_EQ(controls(), (std::vector<Control>{partial(3), request(2)}));
  ASSERT_TRUE(feed(frame_of(packets[3], 4, 0)));
  EXPECT_EQ(controls(), (std::vector<Control>{partial(4), request(2)}));
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(feed(frame_of(packets[1], 2, 0)));
  EXPECT_EQ(controls(), (std::vector<Control>{ack(4)}));
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ((inspect(router).state()->tables.reliable_rx[{side, kOrdered}].expected), 5u);
  // A repeat below the expected sequence is acknowledged again, not delivered.
  ASSERT_TRUE(feed(frame_of(packets[1], 2, 0)));
  EXPECT_EQ(controls(), (std::vector<Control>{ack(4)}));
  EXPECT_EQ(log->packets.size(), 4u);
}

// The Router reads a received frame from the host's buffer while the call runs; what it keeps
// (here the early frames of an ordered stream) is its own copy, so the host may reuse the
// buffer as soon as the call returns.
TEST_F(RouterReceiveTest, HostBufferIsFreeOnceTheCallReturns) {
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t seq : {3u, 2u, 1u}) {
    buffer = frame_of(packet_of(kOrdered, static_cast<std::uint8_t>(seq)), seq, 0);
    ASSERT_TRUE(feed(buffer));
    std::fill(buffer.begin(), buffer.end(), 0xEE);
  }
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A side that refuses every frame: replies cannot be sent. Frames the stream has taken in are
// still delivered (the stream has moved past them), and the reply's failure is returned.
TEST_F(RouterReceiveTest, FramesTakenInAreDeliveredWhenTheirAckCannotBeSent) {
  const std::uint64_t dead = router->add_side(
      make_shared_string("dead"), SideTxPacked{[](std::span<const std::uint8_t>) -> Status {
        return fail(CoreError::io("down"));
      }},
      SideTransportConfig::plain(), true);
  const Packet first = packet_of(kOrdered, 1);
  const Packet second = packet_of(kOrdered, 2);
  const CoreError refused = CoreError::handler("tx handler failed");
  // Frame 2 waits in the buffer; its partial acknowledgement fails.
  EXPECT_EQ(router->receive_packed_from_side(dead, frame_of(second, 2, 0)).error(), refused);
  EXPECT_TRUE(delivered_tags().empty());
  // Frame 1 releases 2: both are delivered although their acknowledgement fails.
  EXPECT_EQ(router->receive_packed_from_side(dead, frame_of(first, 1, 0)).error(), refused);
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ((inspect(router).state()->tables.reliable_rx[{dead, kOrdered}].expected), 3u);
  // A repeat is not delivered again.
  EXPECT_EQ(router->receive_packed_from_side(dead, frame_of(first, 1, 0)).error(), refused);
  EXPECT_EQ(log->packets.size(), 2u);
}

TEST_F(RouterReceiveTest, SingleFramesOnAReliableSide) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint32_t seq;
    std::uint8_t flags;
    std::uint32_t expected_before;
    std::vector<Control> replies;
    bool delivered;
    std::uint32_t expected_after;
  };
  const Case cases[] = {
      {"unordered: its own sequence", kUnordered, 9, kReliableUnordered, 1, {ack(9)}, true, 1},
      {"unsequenced: no reply", kOrdered, 0, kReliableUnsequenced, 1, {}, true, 1},
      {"in order after the last sequence",
       kOrdered,
       0xFFFFFFFFu,
       0,
       0xFFFFFFFFu,
       {ack(0xFFFFFFFFu)},
       true,
       1},
      {"plain type: no reliable receive", kPlain, 0, 0, 1, {}, true, 1},
  };
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->packets.clear();
    {
      // A stream that has been running (it took frames of its sender's present life).
      ReliableRxState& stream = inspect(router).state()->tables.reliable_rx[{side, c.type}];
      stream.expected = c.expected_before;
      stream.started = c.expected_before != 1;
    }
    const Packet packet = packet_of(c.type, ++tag);
    const auto bytes =
        c.type == kPlain ? *pack_packet(packet).value() : frame_of(packet, c.seq, c.flags);
    ASSERT_TRUE(feed(bytes));
    EXPECT_EQ(controls(), c.replies);
    EXPECT_EQ(log->packets.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ((inspect(router).state()->tables.reliable_rx[{side, c.type}].expected),
              c.expected_after);
  }
}

TEST_F(RouterReceiveTest, DamagedFrames) {
  auto damaged = frame_of(packet_of(kOrdered, 1), 7, 0);
  damaged.back() ^= 0x01;  // the CRC no longer matches
  // On the reliable path: a request for min(seq, expected); not an error.
  inspect(router).state()->tables.reliable_rx[{side, kOrdered}].expected = 3;
  ASSERT_TRUE(feed(damaged));
  EXPECT_EQ(controls(), (std::vector<Control>{request(3)}));
  // Queued the same way, and answered when the queue is processed.
  ASSERT_TRUE(router->rx_packed_packet_to_queue_from_side(side, damaged));
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_EQ(controls(), (std::vector<Control>{request(3)}));
  // A side without hop-by-hop reliability drops it without a reply.
  const std::uint64_t plain =
      router->add_side(make_shared_string("plain"), testing::recording_packed_tx(sent),
                       SideTransportConfig::plain(), false);
  const std::uint64_t dropped_before =
      router->export_runtime_stats().queues.received_packets_dropped;
  ASSERT_TRUE(router->receive_packed_from_side(plain, damaged));
  EXPECT_TRUE(controls().empty());
  EXPECT_TRUE(log->packets.empty());
  // ... and counts it: nothing received is lost silently.
  EXPECT_EQ(router->export_runtime_stats().queues.received_packets_dropped, dropped_before + 1);
  // Too short to hold a CRC at all is an error.
  const std::vector<std::uint8_t> stub = {1, 2};
  EXPECT_EQ(router->receive_packed_from_side(side, stub).error(),
            CoreError::unpack("short buffer"));
}

TEST_F(RouterReceiveTest, AQueuedFrameThatFailsIsDroppedAndCountedNeverAProcessingCallsError) {
  // Frames a faulty peer sent, whose trailer is sound, handed to the queueing entry points (from
  // a side, or from none) between two good packets: the queueing call refuses what it can read
  // as bad; what it took in never fails a later processing call, which delivers the good
  // packets and counts and reports the bad frame.
  using Process = Status (Router::*)(std::uint32_t);
  const std::uint64_t plain =
      router->add_side(make_shared_string("plain"), testing::recording_packed_tx(sent),
                       SideTransportConfig::plain(), false);
  std::uint64_t dropped = 0;
  std::uint8_t tag = 0;
  for (Process process :
       {&Router::periodic, &Router::process_all_queues, &Router::process_rx_queue}) {
    for (std::optional<std::uint64_t> from : {std::optional<std::uint64_t>(plain),
                                              std::optional<std::uint64_t>()}) {
      for (const testing::MalformedFrame& frame : testing::malformed_frames(kPlain)) {
        SCOPED_TRACE(std::string(frame.name) + (from ? " from a side" : " from no side"));
        auto queue = [&](const std::vector<std::uint8_t>& bytes) {
          return from ? router->rx_packed_packet_to_queue_from_side(*from, bytes)
                      : router->rx_packed_packet_to_queue(bytes);
        };
        log->packets.clear();
        ASSERT_TRUE(queue(*pack_packet(packet_of(kPlain, ++tag)).value()));
        const bool taken = static_cast<bool>(queue(frame.bytes));
        ASSERT_TRUE(queue(*pack_packet(packet_of(kPlain, ++tag)).value()));
        forget_stderr_lines();
        ::testing::internal::CaptureStderr();
        const Status status = ((*router).*process)(0);
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(status);
        EXPECT_EQ(log->packets.size(), 2u);
        dropped += taken;
        EXPECT_EQ(router->export_runtime_stats().queues.received_packets_dropped, dropped);
        if (taken) {
          EXPECT_EQ(written.rfind("Received packet dropped on device rx-node (", 0), 0u)
              << written;
        }
      }
    }
  }
  EXPECT_GT(dropped, 0u);
}

TEST_F(RouterReceiveTest, AMalformedDiscoveryPacketFromASideIsDroppedAndCountedNeverTheCallsError) {
  // Discovery packets a faulty peer sent, whose frame reads well and whose payload does not, on
  // a side with hop-by-hop reliability and on one without: the direct receive calls (packed or
  // decoded) take them as processing the queue does: each is dropped, counted and reported, and
  // the call succeeds.
  using testing::hex;
  testing::Bytes short_of_one = hex("ffff0000");  // 65,535 boards, 65,534 of them there
  short_of_one.resize(4 + 65534 * 16);             // the smallest board: four empty counts
  struct Case {
    const char* name;
    std::uint32_t type;
    testing::Bytes payload;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a topology of 4,294,967,295 boards", kTypeDiscoveryTopology, hex("ffffffff 00000000"),
       "Unpack(\"discovery topology endpoint count\")"},
      {"a topology of 65,535 boards, one short", kTypeDiscoveryTopology, short_of_one,
       "Unpack(\"discovery topology sender id\")"},
      {"an announce naming an unregistered endpoint", kTypeDiscoveryAnnounce, hex("63000000"),
       "Unpack(\"bad discovery endpoint\")"},
      {"an empty address payload", kTypeDiscoveryAddress, {},
       "Unpack(\"discovery address version\")"},
  };
  const std::uint64_t plain =
      router->add_side(make_shared_string("plain"), testing::recording_packed_tx(sent),
                       SideTransportConfig::plain(), false);
  enum class Call { Packed, Decoded, Queued };
  std::uint64_t dropped = 0;
  for (const Case& c : cases) {
    for (const std::uint64_t from : {side, plain}) {
      for (const Call call : {Call::Packed, Call::Decoded, Call::Queued}) {
        SCOPED_TRACE(std::string(c.name) + " on side " + std::to_string(from) + ", call " +
                     std::to_string(static_cast<int>(call)));
        // A packet of its own each time: a copy would end at the duplicate filter.
        const std::uint32_t endpoint = kEndpointDiscovery;
        const Packet packet =
            Packet::create(c.type, std::span(&endpoint, 1), "peer", 0, next_packet_id(), c.payload,
                           WireShape::make_dynamic(ElementKind::UInt8))
                .value();
        const std::vector<std::uint8_t> bytes = *pack_packet(packet).value();
        forget_stderr_lines();
        ::testing::internal::CaptureStderr();
        Status status;
        switch (call) {
          case Call::Packed:
            status = router->receive_packed_from_side(from, bytes);
            break;
          case Call::Decoded:
            status = router->receive_packet_from_side(from, packet);
            break;
          case Call::Queued:
            status = router->rx_packed_packet_to_queue_from_side(from, bytes);
            if (status) status = router->process_rx_queue(0);
            break;
        }
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(status) << status.error().debug_text();
        EXPECT_EQ(router->export_runtime_stats().queues.received_packets_dropped, ++dropped);
        EXPECT_EQ(written, "Received packet dropped on device rx-node (side " +
                               std::to_string(from) + "): " + c.error + "\n");
        EXPECT_TRUE(inspect(router).state()->tables.topology.empty());
      }
    }
  }
}

TEST_F(RouterReceiveTest, LiveAnnouncerTurnsTheSideUnreliable) {
  {
    auto state = inspect(router).state();
    state->tables.topology[side].announcers["neighbour"].last_seen_ms = time->now_ms.load();
  }
  ASSERT_TRUE(feed(frame_of(packet_of(kOrdered, 1), 0, kReliableUnsequenced)));
  EXPECT_TRUE(controls().empty());
  EXPECT_EQ(log->packets.size(), 1u);  // delivered without ordering
  // A frame its sender still numbered (it had not heard this node yet) is acknowledged.
  ASSERT_TRUE(feed(frame_of(packet_of(kOrdered, 3), 1, 0)));
  EXPECT_EQ(controls(), (std::vector<Control>{ack(1)}));
  EXPECT_EQ(log->packets.size(), 2u);
  // Acknowledgement frames mean nothing there.
  auto control = packet_of(kOrdered, 2);
  ASSERT_TRUE(feed(frame_of(control, 0, kReliableControl)));
  EXPECT_EQ(log->packets.size(), 2u);
}

TEST_F(RouterReceiveTest, ReceiveDuringATransmitIsQueuedWithItsReplies) {
  const auto inner = frame_of(packet_of(kOrdered, 1), 1, 0);
  Status inner_result = fail(CoreError::generic());
  const std::uint64_t loop = router->add_side(
      make_shared_string("loop"), SideTxPacked{[&](std::span<const std::uint8_t>) -> Status {
        if (!inner_result) inner_result = router->receive_packed_from_side(side, inner);
        return {};
      }},
      SideTransportConfig::plain(), false);
  ASSERT_TRUE(router->send_tx_item(
      TxItem{TxItem::ToSide{std::nullopt, PacketForm(packet_of(kPlain, 9, "rx-node")), loop}}, true,
      false));
  ASSERT_TRUE(inner_result);
  EXPECT_TRUE(log->packets.empty());
  ASSERT_TRUE(router->process_rx_queue(0));
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1}));
  // The acknowledgement made while processing the queue waits in the transmit queue.
  EXPECT_TRUE(controls().empty());
  ASSERT_TRUE(router->process_tx_queue(0));
  EXPECT_EQ(controls(), (std::vector<Control>{ack(1)}));
}

// The replies to a frame processed at once (its acknowledgement, the end-to-end acknowledgement
// after its delivery) while another transmit of the Router holds its sides wait in the transmit
// queue and leave with it; where route permission keeps the link layer's packets off the side,
// none leaves at all.
TEST_F(RouterReceiveTest, RepliesWhileTheSidesAreHeldOrClosed) {
  struct Case {
    const char* name;
    bool hold_sides;
    bool refuse_route;
    std::size_t queued;
    std::vector<Control> controls;
    std::size_t e2e_acks;
  };
  const Case cases[] = {
      {"sides held by another transmit", true, false, 2, {ack(1)}, 1},
      {"route refused", false, true, 0, {}, 0},
  };
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t peer =
        router->add_side(make_shared_string(c.name), testing::recording_packed_tx(sent),
                         SideTransportConfig::plain(), true);
    // The packet names no node, so it would also go on to the other side, where other nodes
    // serving its endpoint may be: the route from `peer` keeps it here, and only replies leave.
    ASSERT_TRUE(router->set_route(peer, side, false));
    if (c.refuse_route) {
      ASSERT_TRUE(router->set_route(std::nullopt, peer, false));
    }
    const auto bytes = frame_of(packet_of(kOrdered, ++tag), 1, 0);
    {
      std::optional<BusyFlagGuard> held;
      if (c.hold_sides) held.emplace(inspect(router).side_tx_flag());
      ASSERT_TRUE(inspect(router).process_rx_item(
          RxItem{peer, PacketForm(make_shared_bytes(bytes.data(), bytes.size())), 0}, false));
    }
    EXPECT_EQ(log->packets.size(), 1u);
    log->packets.clear();
    EXPECT_TRUE(sent->frames.empty());
    EXPECT_EQ(inspect(router).state()->tables.tx_queue.length(), c.queued);
    ASSERT_TRUE(router->process_tx_queue(0));
    std::size_t e2e_acks = 0;
    for (const auto& frame : sent->frames) {
      auto p = unpack_packet(frame);
      if (p && p->sender_view() == "E2EACK:rx-node") ++e2e_acks;
    }
    EXPECT_EQ(e2e_acks, c.e2e_acks);
    EXPECT_EQ(controls(), c.controls);
    ASSERT_TRUE(router->remove_side(peer));
  }
}

// An acknowledgement sent at once by a node without network time carries the clock reading its
// transmit starts with (the reading the timestamp would take), so each costs the transmit's two
// readings; with network time it carries the network time.
TEST_F(RouterReceiveTest, AcknowledgementsSentAtOnceAreStampedWhenTheyLeave) {
  constexpr std::uint64_t kMay17 = 1'715'947'200'000;  // 2024-05-17 12:00:00 UTC, Unix ms
  struct Case {
    const char* name;
    bool network_time;
    std::uint64_t reads;
  };
  const Case cases[] = {{"no network time", false, 4}, {"network time", true, 6}};
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.network_time) router->set_local_network_clock(civil_from_unix_ms(kMay17));
    const std::uint64_t peer =
        router->add_side(make_shared_string(c.name), testing::recording_packed_tx(sent),
                         SideTransportConfig::plain(), true);
    ASSERT_TRUE(router->set_route(peer, side, false));  // only replies leave, as above
    sent->frames.clear();
    time->set(5000);
    time->step_per_read = 10;
    time->reads = 0;
    ASSERT_TRUE(router->receive_packed_from_side(peer, frame_of(packet_of(kOrdered, ++tag), 1, 0)));
    time->step_per_read = 0;
    EXPECT_EQ(time->reads.load(), c.reads);
    ASSERT_EQ(sent->frames.size(), 2u);  // the link acknowledgement, then the end-to-end one
    const Packet ack = unpack_packet(sent->frames[0]).value();
    const Packet e2e = unpack_packet(sent->frames[1]).value();
    EXPECT_EQ(ack.sender_view(), "rx-node");
    EXPECT_EQ(e2e.sender_view(), "E2EACK:rx-node");
    if (c.network_time) {
      EXPECT_GE(ack.timestamp(), kMay17);
      EXPECT_GE(e2e.timestamp(), kMay17);
    } else {
      // Readings 5000 and 5010 are the first transmit's, 5020 and 5030 the second's.
      EXPECT_EQ(ack.timestamp(), 5000u);
      EXPECT_EQ(e2e.timestamp(), 5020u);
    }
    log->packets.clear();
    ASSERT_TRUE(router->remove_side(peer));
  }
}

// Receiving starts no timer of its own: a packet that only reaches the handlers here, or a copy
// the duplicate filter drops, reads no clock; one that goes on reads the clock for its transmit
// alone, before it and after it.
TEST_F(RouterReceiveTest, ReceivingReadsTheClockOnlyForWhatItSends) {
  struct Case {
    const char* name;
    bool second_side;
    bool copy;
    std::uint64_t reads;
    std::size_t forwarded;
  };
  const Case cases[] = {
      {"delivered here", false, false, 0, 0},
      {"a copy dropped", false, true, 0, 0},
      {"sent on", true, false, 2, 1},
  };
  auto onward = std::make_shared<SideLog>();
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.second_side) {
      const std::uint64_t id =
          router->add_side(make_shared_string("onward"), testing::recording_packed_tx(onward),
                           SideTransportConfig::plain(), false);
      testing::keep_announcements_off(*router, id);
    }
    const std::uint32_t endpoints[] = {c.second_side ? kUnserved : kEndpoint};
    const std::uint8_t payload[] = {++tag};
    const Packet packet =
        Packet::create(kPlain, endpoints, "remote", 1000, next_packet_id(), payload).value();
    if (c.copy) {
      ASSERT_TRUE(feed(*pack_packet(packet).value()));
    }
    log->packets.clear();
    const std::uint64_t reads = time->reads.load();
    ASSERT_TRUE(feed(*pack_packet(packet).value()));
    EXPECT_EQ(time->reads.load() - reads, c.reads);
    EXPECT_EQ(log->packets.size(), c.copy || c.second_side ? 0u : 1u);
    EXPECT_EQ(onward->frames.size(), c.forwarded);
  }
}

TEST_F(RouterReceiveTest, DuplicatesAreDeliveredOnce) {
  const Packet packet = packet_of(kOrdered, 1);
  // The same packet over two hops with different sequence numbers: one identity.
  ASSERT_TRUE(feed(frame_of(packet, 1, 0)));
  const std::uint64_t other =
      router->add_side(make_shared_string("other"), testing::recording_packed_tx(sent),
                       SideTransportConfig::plain(), true);
  ASSERT_TRUE(router->receive_packed_from_side(other, frame_of(packet, 1, 0)));
  EXPECT_EQ(log->packets.size(), 1u);
  controls();
  // A reliable duplicate from a side, served here, is acknowledged end to end again, on the side
  // it came in on; the same copy handed in without a side is dropped silently.
  ASSERT_TRUE(router->receive_packet_from_side(other, packet));
  auto e2e_acks = [&] {
    std::size_t n = 0;
    for (const auto& bytes : sent->frames) {
      auto p = unpack_packet(bytes);
      if (p && p->data_type() == kTypeReliableAck && p->sender_view() == "E2EACK:rx-node") ++n;
    }
    sent->frames.clear();
    return n;
  };
  EXPECT_EQ(e2e_acks(), 1u);
  ASSERT_TRUE(router->receive(packet));
  EXPECT_EQ(e2e_acks(), 0u);
  EXPECT_EQ(log->packets.size(), 1u);
}

TEST_F(RouterReceiveTest, OwnPacketsComingBackAreDropped) {
  // Served here and elsewhere: delivered locally once, when sent, and sent out.
  const std::uint32_t endpoints[] = {kEndpoint, kUnserved};
  const std::uint8_t value[] = {42};
  ASSERT_TRUE(router->transmit_message(
      Packet::create(kOrdered, endpoints, "rx-node", 1042, next_packet_id(), value).value()));
  EXPECT_EQ(log->packets.size(), 1u);
  ASSERT_EQ(sent->frames.size(), 1u);
  const auto echo = sent->frames[0];
  sent->frames.clear();
  ASSERT_TRUE(feed(echo));
  EXPECT_EQ(log->packets.size(), 1u);
  for (const auto& bytes : sent->frames) {  // no end-to-end acknowledgement of its own packet
    auto p = unpack_packet(bytes);
    EXPECT_FALSE(p && p->sender_view().starts_with("E2EACK"));
  }
}

TEST(DuplicateFilterTest, TheRingForgetsTheOldest) {
  register_types();
  RouterConfig config = RouterConfig::from_handlers({});
  config.max_recent_rx_ids = 4;
  auto router = testing::make_test_router(std::move(config)).router;
  std::vector<PacketForm> forms;
  for (std::uint8_t i = 0; i < 5; ++i) forms.emplace_back(packet_of(kPlain, i));
  for (const PacketForm& form : forms)
    EXPECT_FALSE(inspect(router).check_duplicate_rx(form).value());
  EXPECT_TRUE(inspect(router).check_duplicate_rx(forms[4]).value());
  EXPECT_FALSE(inspect(router).check_duplicate_rx(forms[0]).value());  // dropped by the fifth
  inspect(router).forget_recent_rx_id(forms[4]);
  inspect(router).forget_recent_rx_id(PacketForm(packet_of(kPlain, 99)));  // not held: no change
  EXPECT_FALSE(inspect(router).check_duplicate_rx(forms[4]).value());
  // The packed and decoded forms of one packet share an identity; unreadable bytes are told
  // apart by a hash of all their bytes.
  const Packet packet = packet_of(kPlain, 50);
  EXPECT_EQ(packet_identity(PacketForm(pack_packet(packet).value())),
            packet_identity(PacketForm(packet)));
  std::vector<std::uint8_t> damaged = *pack_packet(packet).value();
  damaged[damaged.size() - 1] ^= 1;
  std::vector<std::uint8_t> damaged_other = *pack_packet(packet).value();
  damaged_other[damaged_other.size() - 2] ^= 1;
  EXPECT_FALSE(inspect(router).check_duplicate_rx(PacketForm(make_shared_bytes(damaged))).value());
  EXPECT_FALSE(
      inspect(router).check_duplicate_rx(PacketForm(make_shared_bytes(damaged_other))).value());
  EXPECT_EQ(raw_bytes_identity({}), 0x9E3779B97F4A7C15ull);
}

// ---- control packets, resends and the retransmit scan -------------------------------------------

// A control packet of `control` naming (type, seq) in its payload, as a peer sends it.
Packet control_of(std::uint32_t control, std::vector<std::uint32_t> values) {
  std::vector<std::uint8_t> payload;
  for (std::uint32_t v : values) {
    for (int shift = 0; shift < 32; shift += 8) payload.push_back(std::uint8_t(v >> shift));
  }
  const std::uint32_t endpoints[] = {kEndpointError};
  // A peer whose schema gives the control types another size says so in its packets.
  std::optional<WireShape> shape;
  if (values.size() != 2) shape = WireShape::make_dynamic(ElementKind::UInt32);
  return Packet::create(control, endpoints, "remote", 1000, next_packet_id(), payload, shape)
      .value();
}

TEST_F(RouterReceiveTest, ReceivedControlPacketsActOnTheHistory) {
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(
        inspect(router).send_to_side(side, PacketForm(packet_of(kOrdered, i, "rx-node")), false));
  }
  const std::vector<std::vector<std::uint8_t>> first = sent->frames;
  sent->frames.clear();
  auto history = [&] { return history_of(kOrdered); };
  auto receive = [&](std::uint32_t control, std::uint32_t seq) {
    return router->receive_packed_from_side(
        side, *pack_packet(control_of(control, {kOrdered, seq})).value());
  };
  // A request resends the frame exactly as it went out; frames never sent are not resent.
  ASSERT_TRUE(receive(kTypeReliablePacketRequest, 2));
  ASSERT_TRUE(receive(kTypeReliablePacketRequest, 7));
  EXPECT_EQ(sent->frames, std::vector<std::vector<std::uint8_t>>{first[1]});
  // A partial acknowledgement marks the frame; a request clears the mark again.
  ASSERT_TRUE(receive(kTypeReliablePartialAck, 3));
  EXPECT_TRUE(
      (inspect(router).state()->link.reliable_tx[{side, kOrdered}].history.at(3).acknowledged));
  ASSERT_TRUE(receive(kTypeReliablePacketRequest, 3));
  EXPECT_FALSE(
      (inspect(router).state()->link.reliable_tx[{side, kOrdered}].history.at(3).acknowledged));
  // Acknowledgements: a forged one beyond what was sent releases nothing, a real one releases
  // everything up to it.
  ASSERT_TRUE(receive(kTypeReliableAck, 9));
  EXPECT_EQ(history(), (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(receive(kTypeReliableAck, 2));
  EXPECT_EQ(history(), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(log->packets.empty());  // consumed, never delivered

  // Bad control packets: each kind naming a type that is not registered. A peer sent them: each
  // is dropped, counted and reported, never the receive call's error.
  const std::uint32_t unregistered = 3999;
  std::uint64_t dropped = router->export_runtime_stats().queues.received_packets_dropped;
  for (std::uint32_t control :
       {kTypeReliableAck, kTypeReliablePacketRequest, kTypeReliablePartialAck}) {
    SCOPED_TRACE(control);
    forget_stderr_lines();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(router->receive_packed_from_side(
        side, *pack_packet(control_of(control, {unregistered, 1})).value()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Received packet dropped on device rx-node (side " + std::to_string(side) +
                  "): InvalidType\n");
    EXPECT_EQ(router->export_runtime_stats().queues.received_packets_dropped, ++dropped);
  }
  EXPECT_EQ(
      inspect(router)
          .handle_reliable_control(control_of(kTypeReliableAck, {kOrdered, 1, 2}), side, false)
          .error(),
      CoreError::unpack("bad reliable control payload"));
  // Handed in by the host without a side: not consumed.
  EXPECT_FALSE(
      inspect(router)
          .handle_reliable_control(control_of(kTypeReliableAck, {kOrdered, 3}), std::nullopt, false)
          .value());
  EXPECT_EQ(history(), (std::vector<std::uint32_t>{3}));
}

// An acknowledgement is judged by the registry as it is when it arrives: a type registered again
// with another reliable mode is acknowledged in that mode, and one removed since is not
// registered (the acknowledgement is dropped and counted), however many acknowledgements of the
// type were read before.
TEST_F(RouterReceiveTest, AcknowledgementsFollowTheRegistryAsItChanges) {
  constexpr std::uint32_t kRemade = 503;
  SchemaRegistry& registry = SchemaRegistry::global();
  const std::uint32_t endpoints[] = {kEndpoint};
  auto register_as = [&](ReliableMode mode) {
    if (registry.data_type_exists(kRemade)) {
      ASSERT_TRUE(registry.remove_data_type(kRemade));
    }
    ASSERT_TRUE(registry.register_data_type(kRemade, "RX_TEST_REMADE", "",
                                            WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                            mode, 20, E2eEncryptionPolicy::PreferOff));
  };
  register_as(ReliableMode::Ordered);
  for (std::uint8_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(
        inspect(router).send_to_side(side, PacketForm(packet_of(kRemade, i, "rx-node")), false));
  }
  auto history = [&] { return history_of(kRemade); };
  auto acknowledge = [&](std::uint32_t seq) {
    return router->receive_packed_from_side(
        side, *pack_packet(control_of(kTypeReliableAck, {kRemade, seq})).value());
  };
  // Ordered: everything up to the number is released.
  ASSERT_TRUE(acknowledge(1));
  EXPECT_EQ(history(), (std::vector<std::uint32_t>{2, 3, 4}));
  // Unordered now: the number alone.
  register_as(ReliableMode::Unordered);
  ASSERT_TRUE(acknowledge(3));
  EXPECT_EQ(history(), (std::vector<std::uint32_t>{2, 4}));
  // Removed: not registered, dropped and counted; the history stays.
  ASSERT_TRUE(registry.remove_data_type(kRemade));
  const std::uint64_t dropped = router->export_runtime_stats().queues.received_packets_dropped;
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(acknowledge(4));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Received packet dropped on device rx-node (side " + std::to_string(side) +
                "): InvalidType\n");
  EXPECT_EQ(router->export_runtime_stats().queues.received_packets_dropped, dropped + 1);
  EXPECT_EQ(history(), (std::vector<std::uint32_t>{2, 4}));
}

// The queue loop runs the scan: a frame never acknowledged goes out again every
// reliable_retransmit_ms, through the transmit queue, up to reliable_max_retries times, and is
// then given up and counted.
TEST_F(RouterReceiveTest, LoopResendsUnacknowledgedFramesThenGivesThemUp) {
  ASSERT_TRUE(
      inspect(router).send_to_side(side, PacketForm(packet_of(kOrdered, 1, "rx-node")), false));
  const std::vector<std::uint8_t> frame = sent->frames.at(0);
  sent->frames.clear();
  const std::uint32_t period = runtime_tuning::reliable_retransmit_ms();
  const std::uint32_t retries = runtime_tuning::reliable_max_retries();
  time->advance(period - 1);
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_TRUE(sent->frames.empty());
  for (std::uint32_t n = 1; n <= retries; ++n) {
    time->advance(1);
    ASSERT_TRUE(router->process_all_queues(0));
    ASSERT_EQ(sent->frames.size(), n);
    EXPECT_EQ(sent->frames.back(), frame);
    time->advance(period - 1);
    ASSERT_TRUE(router->process_all_queues(0));
    EXPECT_EQ(sent->frames.size(), n);
  }
  time->advance(1);
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_EQ(sent->frames.size(), retries);
  auto state = inspect(router).state();
  EXPECT_TRUE((state->link.reliable_tx[{side, kOrdered}].history.empty()));
  EXPECT_EQ(state->counters.sides.at(side).reliable_frames_given_up, 1u);
}

// A gap the sender no longer fills: the loop asks for it once a period, then skips it and
// delivers what follows, in order.
TEST_F(RouterReceiveTest, LoopSkipsAGapThatIsNeverFilled) {
  ASSERT_TRUE(feed(frame_of(packet_of(kOrdered, 1), 1, 0)));
  ASSERT_TRUE(feed(frame_of(packet_of(kOrdered, 3), 3, 0)));
  ASSERT_TRUE(feed(frame_of(packet_of(kOrdered, 4), 4, 0)));
  EXPECT_EQ(controls(),
            (std::vector<Control>{ack(1), partial(3), request(2), partial(4), request(2)}));
  const std::uint32_t period = runtime_tuning::reliable_retransmit_ms();
  const std::uint32_t retries = runtime_tuning::reliable_max_retries();
  // The first scan starts the gap's clock; each later period asks again.
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_TRUE(controls().empty());
  for (std::uint32_t n = 0; n < retries; ++n) {
    time->advance(period);
    ASSERT_TRUE(router->process_all_queues(0));
    EXPECT_EQ(controls(), (std::vector<Control>{request(2)}));
  }
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1}));
  time->advance(period);
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_EQ(controls(), (std::vector<Control>{ack(4)}));
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1, 3, 4}));
  EXPECT_EQ(inspect(router).state()->counters.sides.at(side).reliable_gaps_skipped, 1u);
  // The stream goes on from there.
  ASSERT_TRUE(feed(frame_of(packet_of(kOrdered, 5), 5, 0)));
  EXPECT_EQ(delivered_tags(), (std::vector<std::uint8_t>{1, 3, 4, 5}));
}
}  // namespace
}  // namespace vrelmox
