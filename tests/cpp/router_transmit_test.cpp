// The transmit path and the per-side send: target lists with failing and busy sides, re-entrant
// callbacks, the origin steps, route checks, hop-by-hop sequencing and history, retries,
// end-to-end retransmissions, reliable resends and forwarding.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "config/tuning.hpp"
#include "link/reliable_transmit.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/compression.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

constexpr std::uint32_t kEndpoint = 88;
constexpr std::uint32_t kPlain = 530;
constexpr std::uint32_t kOrdered = 531;
constexpr std::uint32_t kUnordered = 532;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kEndpoint)) return;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "TX_TEST_ENDPOINT", "", false));
  const std::uint32_t endpoints[] = {kEndpoint};
  for (auto [id, mode] :
       {std::pair{kPlain, ReliableMode::None}, std::pair{kOrdered, ReliableMode::Ordered},
        std::pair{kUnordered, ReliableMode::Unordered}}) {
    ASSERT_TRUE(registry.register_data_type(id, "TX_TEST_" + std::to_string(id), "",
                                            WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                            mode, 30, E2eEncryptionPolicy::PreferOff));
  }
}

Packet make(std::uint32_t type, std::uint8_t tag = 1, std::vector<std::uint64_t> destinations = {},
            std::string sender = "tx-node") {
  const std::uint32_t endpoints[] = {kEndpoint};
  const std::uint8_t payload[] = {tag};
  return Packet::create(type, endpoints, sender, 500 + tag, next_packet_id(), payload, std::nullopt,
                        std::make_shared<const std::vector<std::uint64_t>>(destinations))
      .value();
}

// A side whose callback records frames, can refuse calls, and can run code while it transmits.
struct ScriptedSide {
  std::vector<std::vector<std::uint8_t>> frames;
  int refusals = 0;  // calls still to refuse; -1: refuse every call
  int calls = 0;
  std::function<void()> during;

  SideTx tx() {
    return SideTxPacked{[this](std::span<const std::uint8_t> bytes) -> Status {
      ++calls;
      if (during) during();
      if (refusals != 0) {
        if (refusals > 0) --refusals;
        return fail(CoreError::io("wire cut"));
      }
      frames.emplace_back(bytes.begin(), bytes.end());
      return {};
    }};
  }
  ReliableHeader header(std::size_t i) const {
    auto body = std::span<const std::uint8_t>(frames.at(i)).first(frames.at(i).size() - 4);
    return read_packet_header(body).value().reliable.value();
  }
};

class RouterTransmitTest : public ::testing::Test {
 protected:
  void SetUp() override { register_schema(); }

  void build(std::vector<EndpointHandler> handlers = {}) {
    RouterConfig config = RouterConfig::from_handlers(std::move(handlers));
    config.hostname = make_shared_string("tx-node");
    auto made = testing::make_test_router(std::move(config), 100);
    time = made.time;
    router = made.router;
  }
  std::uint64_t add(ScriptedSide& side, bool reliable = false) {
    return add_side(side.tx(), reliable);
  }
  std::uint64_t add_side(SideTx tx, bool reliable) {
    return testing::keep_announcements_off(
        *router, router->add_side(make_shared_string("s"), std::move(tx),
                                  SideTransportConfig::plain(), reliable));
  }
  Status send(Packet packet, bool internal = false) {
    return router->send_tx_item(TxItem{TxItem::Routed{PacketForm(std::move(packet))}}, internal,
                                false);
  }
  std::uint64_t queued() { return inspect(router).state()->tables.tx_queue.length(); }
  // A neighbour on `side` that serves kEndpoint, as discovery would have learned it.
  void neighbour(std::uint64_t side) {
    testing::learn_neighbour(*router, side, "n" + std::to_string(side), {kEndpoint});
  }

  std::shared_ptr<testing::FakeTime> time;
  std::shared_ptr<Router> router;
};

TEST_F(RouterTransmitTest, AFailingSideDoesNotStopTheOthers) {
  build();
  ScriptedSide s0, s1, s2;
  for (ScriptedSide* side : {&s0, &s1, &s2}) neighbour(add(*side));
  s1.refusals = -1;
  forget_stderr_lines();  // earlier tests' lines would hold this one back
  ::testing::internal::CaptureStderr();
  const Status status = send(make(kPlain));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.error(), CoreError::handler("tx handler failed"));
  EXPECT_EQ(s0.frames.size(), 1u);
  EXPECT_EQ(s1.calls, 3);
  EXPECT_EQ(s2.frames.size(), 1u);
  EXPECT_EQ(printed, "TX Handler failed on device tx-node: Io(\"wire cut\")\n");
}

// A side removed while a packet is on its way to the sides selected for it (here by the callback
// of the side before it; another thread of the host may do the same): the other sides carry the
// packet, the send succeeds and nothing is reported, as for a packet that waited in the queue for
// the side when it was removed.
TEST_F(RouterTransmitTest, ASideRemovedWhileAPacketGoesToItsSidesIsLeftOut) {
  build();
  ScriptedSide s0, s1, s2;
  for (ScriptedSide* side : {&s0, &s1, &s2}) neighbour(add(*side));
  bool removed = false;
  s0.during = [&] {
    if (!std::exchange(removed, true)) {
      ASSERT_TRUE(router->remove_side(1));
    }
  };
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  const Status status = send(make(kPlain));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status) << status.error().debug_text();
  EXPECT_EQ(s0.frames.size(), 1u);
  EXPECT_EQ(s1.calls, 0);
  EXPECT_EQ(s2.frames.size(), 1u);
  EXPECT_EQ(printed, "");
}

TEST_F(RouterTransmitTest, APacketTooLargeToPackIsReportedForWhatFailed) {
  // A packet handed to receive whose payload is larger than a packet may carry: forwarding it
  // cannot pack it, and no transmit callable runs. The report and the caller's error name that
  // cause, not a transmit callable's failure.
  build();
  ScriptedSide s0;
  neighbour(add(s0));
  const std::uint32_t endpoints[] = {kEndpoint};
  const std::vector<std::uint8_t> payload(kMaxWirePayloadBytes + 1, 0);
  const Packet big =
      Packet::create(kPlain, endpoints, "remote", 1, next_packet_id(), payload).value();
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  const Status status = router->receive(big);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.error(), payload_too_large_error());
  EXPECT_EQ(s0.calls, 0);
  EXPECT_EQ(printed,
            "Packet not sent on device tx-node: PacketTooLarge(\"packet payload too large\")\n");
}

TEST_F(RouterTransmitTest, ARetryAfterAFailureIsSentAgain) {
  build();
  ScriptedSide s0;
  add(s0);
  const Packet packet = make(kPlain, 7);
  s0.refusals = -1;
  ::testing::internal::CaptureStderr();
  // The failed attempt leaves no origin record: the host's retry is sent, not swallowed.
  EXPECT_FALSE(send(packet));
  (void)::testing::internal::GetCapturedStderr();
  s0.refusals = 0;
  ASSERT_TRUE(send(packet));
  EXPECT_EQ(s0.frames.size(), 1u);
  // Once sent, the same packet is not sent again.
  ASSERT_TRUE(send(packet));
  EXPECT_EQ(s0.frames.size(), 1u);
}

TEST_F(RouterTransmitTest, ABusyTransmitQueuesEveryRemainingSide) {
  build();
  ScriptedSide s0, s1, s2;
  for (ScriptedSide* side : {&s0, &s1, &s2}) neighbour(add(*side));
  {
    BusyFlagGuard held(inspect(router).side_tx_flag());
    ASSERT_TRUE(send(make(kPlain)));
  }
  {
    auto state = inspect(router).state();
    ASSERT_EQ(state->tables.tx_queue.length(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
      const TxRecord& record = state->tables.tx_queue[i];
      const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value);
      ASSERT_NE(to_side, nullptr);
      EXPECT_EQ(to_side->side, i);
      EXPECT_FALSE(to_side->source.has_value());
      EXPECT_TRUE(record.internal);
    }
  }
  ASSERT_TRUE(router->process_tx_queue(0));
  EXPECT_EQ(s0.frames.size() + s1.frames.size() + s2.frames.size(), 3u);
}

TEST_F(RouterTransmitTest, ReentrantCallbacksQueueTheirWork) {
  auto handled = std::make_shared<testing::HandlerLog>();
  build({testing::recording_packet_handler(kEndpoint, handled)});
  ScriptedSide s0;
  const std::uint64_t side = add(s0);
  neighbour(side);  // which serves the endpoint too
  const std::vector<std::uint8_t> incoming = *pack_packet(make(kPlain, 3, {}, "peer")).value();
  const SharedBytes transmitted = pack_packet(make(kPlain, 4, {}, "tx-node")).value();
  std::vector<Status> inner;
  s0.during = [&] {
    if (!inner.empty()) return;
    const std::uint8_t value[] = {5};
    inner.push_back(router->log_now_u8(kPlain, value, 1));
    inner.push_back(router->transmit_packed_message(transmitted));
    inner.push_back(router->receive_packed_from_side(side, incoming));
  };
  const std::uint8_t first[] = {2};
  ASSERT_TRUE(router->log_now_u8(kPlain, first, 1));
  ASSERT_EQ(inner.size(), 3u);
  for (const Status& status : inner) EXPECT_TRUE(status);
  EXPECT_EQ(s0.frames.size(), 1u);
  EXPECT_EQ(queued(), 2u);
  EXPECT_EQ(inspect(router).state()->tables.rx_queue.length(), 1u);
  EXPECT_EQ(handled->packets.size(), 1u);  // the first log's own local delivery
  ASSERT_TRUE(router->periodic(0));
  EXPECT_EQ(s0.frames.size(), 3u);
  EXPECT_EQ(handled->packets.size(), 4u);
  EXPECT_EQ(queued(), 0u);
}

// Processing the queues from inside a transmit callback cannot send (the side is busy): the
// calls come back at once and leave the queued work for a later pass, never spinning on it.
TEST_F(RouterTransmitTest, QueueProcessingInsideACallbackLeavesTheWorkQueued) {
  build();
  ScriptedSide s0;
  add(s0);
  std::vector<Status> inner;
  std::size_t queued_inside = 0;
  s0.during = [&] {
    if (!inner.empty()) return;
    const std::uint8_t value[] = {7};
    inner.push_back(router->log_queued_u8(kPlain, value, 1));
    inner.push_back(router->process_tx_queue(0));
    inner.push_back(router->process_all_queues(0));
    inner.push_back(router->periodic(0));
    queued_inside = queued();
  };
  const std::uint8_t first[] = {2};
  ASSERT_TRUE(router->log_now_u8(kPlain, first, 1));
  ASSERT_EQ(inner.size(), 4u);
  for (const Status& status : inner) EXPECT_TRUE(status);
  EXPECT_EQ(queued_inside, 1u);
  EXPECT_EQ(s0.frames.size(), 1u);
  ASSERT_TRUE(router->process_all_queues(0));
  EXPECT_EQ(s0.frames.size(), 2u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(RouterTransmitTest, OriginStepsOnlyForTheNodesOwnPackets) {
  auto handled = std::make_shared<testing::HandlerLog>();
  build({testing::recording_packet_handler(kEndpoint, handled)});
  // No side at all: a served packet is delivered locally and the send succeeds.
  ASSERT_TRUE(send(make(kPlain, 1)));
  EXPECT_EQ(handled->packets.size(), 1u);
  // Internal work is neither delivered locally nor recorded.
  ScriptedSide s0;
  add(s0);
  const Packet internal = make(kPlain, 2, {sender_hash("elsewhere")});
  ASSERT_TRUE(send(internal, true));
  ASSERT_TRUE(send(internal, true));
  EXPECT_EQ(handled->packets.size(), 1u);
  EXPECT_EQ(s0.frames.size(), 2u);
}

TEST_F(RouterTransmitTest, OneSideItemsCheckTheRoute) {
  build();
  ScriptedSide s0, s1;
  const std::uint64_t a = add(s0);
  const std::uint64_t b = add(s1);
  auto to_side = [&](std::optional<std::uint64_t> source, Packet packet, std::uint64_t side) {
    return router->send_tx_item(TxItem{TxItem::ToSide{source, PacketForm(std::move(packet)), side}},
                                true, false);
  };
  ASSERT_TRUE(to_side(a, make(kPlain, 1), a));  // never back out on its source side
  inspect(router).state()->routes.route_overrides[{std::nullopt, b}] = false;
  ASSERT_TRUE(to_side(std::nullopt, make(kPlain, 2), b));
  EXPECT_TRUE(s0.frames.empty());
  EXPECT_TRUE(s1.frames.empty());
  // Time sync packets leave a slow side once per hold-off period.
  inspect(router).state()->routes.link_probes[a].last_slow_sample_ms = time->now_ms.load();
  const std::vector<std::uint8_t> sync(16, 0);
  const std::uint32_t ep[] = {kEndpointTimeSync};
  auto request = [&] {
    return Packet::create(kTypeTimeSyncRequest, ep, "tx-node", 1, next_packet_id(), sync).value();
  };
  ASSERT_TRUE(to_side(std::nullopt, request(), a));
  ASSERT_TRUE(to_side(std::nullopt, request(), a));
  EXPECT_EQ(s0.frames.size(), 1u);
  time->advance(30001);
  ASSERT_TRUE(to_side(std::nullopt, request(), a));
  EXPECT_EQ(s0.frames.size(), 2u);
  // A forwarded packet counts as relayed traffic.
  ASSERT_TRUE(to_side(b, make(kPlain, 3, {}, "far"), a));
  EXPECT_EQ(inspect(router).state()->counters.sides.at(a).relayed_tx_packets, 1u);
}

TEST_F(RouterTransmitTest, HopByHopSequencing) {
  build();
  ScriptedSide s0;
  const std::uint64_t side = add(s0, true);
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(send(make(kOrdered, i)));
  ASSERT_TRUE(send(make(kUnordered, 1)));
  ASSERT_EQ(s0.frames.size(), 4u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s0.header(i), (ReliableHeader{i + 1, 0, 0}));
  }
  EXPECT_EQ(s0.header(3), (ReliableHeader{1, 0, kReliableUnordered}));
  {
    auto state = inspect(router).state();
    const ReliableTxState& stream = state->link.reliable_tx[{side, kOrdered}];
    EXPECT_EQ(stream.pending, (std::deque<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(stream.history.size(), 3u);
    EXPECT_EQ(*stream.history.at(2).bytes, s0.frames[1]);
  }
  // An acknowledgement frees the history; after the last number comes 1.
  inspect(router).apply_reliable_ack(side, kOrdered, 2);
  inspect(router).state()->link.reliable_tx[{side, kOrdered}].next_seq = 0xFFFFFFFFu;
  ASSERT_TRUE(send(make(kOrdered, 4)));
  ASSERT_TRUE(send(make(kOrdered, 5)));
  EXPECT_EQ(s0.header(4).seq, 0xFFFFFFFFu);
  EXPECT_EQ(s0.header(5).seq, 1u);
  auto state = inspect(router).state();
  EXPECT_EQ((state->link.reliable_tx[{side, kOrdered}].pending),
            (std::deque<std::uint32_t>{3, 0xFFFFFFFFu, 1}));
}

TEST_F(RouterTransmitTest, OnlyAFrameTheCallbackTookUsesASequenceNumber) {
  build();
  ScriptedSide s0;
  const std::uint64_t side = add(s0, true);
  auto next_seq = [&] {
    auto state = inspect(router).state();
    return state->link.reliable_tx[{side, kOrdered}].next_seq;
  };
  // Busy: the packet waits in the queue without a number.
  {
    BusyFlagGuard held(inspect(router).side_tx_flag());
    EXPECT_EQ(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 1)), false).error(),
              CoreError::io("side tx busy"));
  }
  EXPECT_EQ(next_seq(), 1u);
  // Refused on every attempt: no number, no history.
  s0.refusals = -1;
  EXPECT_EQ(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 2)), false).error(),
            CoreError::io("wire cut"));
  EXPECT_EQ(next_seq(), 1u);
  // Refused twice, then taken: the third attempt carries number 1.
  s0.refusals = 2;
  ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 3)), false));
  EXPECT_EQ(s0.header(0).seq, 1u);
  EXPECT_EQ(next_seq(), 2u);
  {
    auto state = inspect(router).state();
    EXPECT_EQ(state->counters.sides.at(side).tx_retries, 3u + 2u);
    EXPECT_EQ(state->counters.sides.at(side).tx_handler_failures, 1u);
  }
  // A full history refuses further packets of the pair and keeps the number.
  const std::uint64_t limit = runtime_tuning::reliable_max_pending();
  for (std::uint64_t i = 1; i < limit; ++i) {
    ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 4)), false));
  }
  EXPECT_EQ(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 5)), false).error(),
            CoreError::packet_too_large("router reliable history full"));
  EXPECT_EQ(next_seq(), limit + 1);
}

// Released with more frames of one stream queued than its history takes before the next hop
// answers, the Router sends what fits and gives up the rest, counted, instead of taking the
// refused frame off the queue again for ever.
TEST_F(RouterTransmitTest, ReleaseGivesUpTheFramesAFullHistoryHasNoRoomFor) {
  build();
  ScriptedSide s0;
  const std::uint64_t side = add(s0, true);
  const std::uint64_t limit = runtime_tuning::reliable_max_pending();
  for (std::uint64_t i = 0; i < limit + 8; ++i) {
    ASSERT_TRUE(router->enqueue_tx_item(
        TxItem{TxItem::Routed{PacketForm(make(kOrdered, static_cast<std::uint8_t>(i)))}}, false));
  }
  router->drain_tx_queue();
  EXPECT_EQ(s0.frames.size(), limit);
  EXPECT_EQ(queued(), 0u);
  auto state = inspect(router).state();
  EXPECT_EQ(state->counters.sides.at(side).reliable_frames_given_up, 8u);
  EXPECT_TRUE(state->tables.tx_queue.holds_none());
}

// A side removed by its own transmit callback leaves no stream, counters or samples behind: the
// next side, which takes the same id, starts its sequence at 1.
TEST_F(RouterTransmitTest, ASideRemovedDuringItsTransmitLeavesNoState) {
  build();
  ScriptedSide s0, s1;
  const std::uint64_t side = add(s0, true);
  s0.during = [&] { ASSERT_TRUE(router->remove_side(side)); };
  ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 1)), false));
  {
    auto state = inspect(router).state();
    EXPECT_FALSE(state->link.reliable_tx.contains({side, kOrdered}));
    EXPECT_FALSE(state->counters.sides.contains(side));
  }
  ASSERT_EQ(add(s1, true), side);
  ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 2)), false));
  EXPECT_EQ(s1.header(0).seq, 1u);
}

// A side removed by its own transmit callback, with a new side added under its id before the
// callback returns (another thread of the host may do both): nothing of the transmit under way
// lands on the new side, framed or not. The new side counts only what it sent, and its stream
// starts at sequence 1, so its peer never waits for a number another link used.
TEST_F(RouterTransmitTest, ASideThatTakesTheIdOfOneRemovedDuringItsTransmitStartsAfresh) {
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed);
    build();
    const SideTransportConfig settings =
        framed ? SideTransportConfig::for_profile(SideTransportProfile::Template, 0, 0,
                                                  kDefaultMaxSideTransportTemplates)
               : SideTransportConfig::plain();
    auto add_framed = [&](ScriptedSide& side) {
      return testing::keep_announcements_off(
          *router, router->add_side(make_shared_string("s"), side.tx(), settings, true));
    };
    ScriptedSide first, second;
    const std::uint64_t side = add_framed(first);
    first.during = [&] {
      ASSERT_TRUE(router->remove_side(side));
      ASSERT_EQ(add_framed(second), side);
    };
    ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 1)), false));
    ASSERT_EQ(first.frames.size(), 1u);
    ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(make(kOrdered, 2)), false));
    ASSERT_EQ(second.frames.size(), 1u);
    auto state = inspect(router).state();
    const ReliableTxState& stream = state->link.reliable_tx.at({side, kOrdered});
    EXPECT_EQ(stream.next_seq, 2u);
    EXPECT_EQ(stream.pending, (std::deque<std::uint32_t>{1}));
    EXPECT_EQ(state->counters.sides.at(side).tx_packets, 1u);
  }
}

// A callback that removes its own side runs to its end with its captures intact: the transmit
// holds the callback until it returns, on plain and on hop-by-hop sequenced sides.
TEST_F(RouterTransmitTest, ACallbackThatRemovesItsOwnSideRunsToItsEnd) {
  build();
  for (auto [type, reliable] : {std::pair{kPlain, false}, std::pair{kOrdered, true}}) {
    SCOPED_TRACE(type);
    auto log = std::make_shared<testing::SideLog>();
    std::uint64_t side = 0;
    side = add_side(testing::packed_tx_running(
                        [&] { EXPECT_TRUE(router->remove_side(side)); }, log),
                    reliable);
    ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(make(type, 1)), false));
    EXPECT_EQ(log->frames.size(), 1u);
    EXPECT_EQ(inspect(router).state()->sides.find(side), nullptr);
  }
}

TEST_F(RouterTransmitTest, SidesWithoutHopByHopReliability) {
  build();
  ScriptedSide plain, announced;
  const std::uint64_t p = add(plain, false);
  const std::uint64_t a = add(announced, true);
  // A neighbour announced itself on `a`: reliable in its settings, not hop by hop.
  neighbour(p);
  neighbour(a);
  ASSERT_TRUE(send(make(kOrdered, 1)));
  for (ScriptedSide* side : {&plain, &announced}) {
    ASSERT_EQ(side->frames.size(), 1u);
    EXPECT_EQ(side->header(0), (ReliableHeader{0, 0, kReliableUnsequenced}));
  }
  {
    auto state = inspect(router).state();
    EXPECT_TRUE(state->link.reliable_tx.empty());
  }
  // Hop-by-hop control packets stay off the side without the protocol and pass where only an
  // announcer is heard (they answer frames the neighbour numbered); an end-to-end
  // acknowledgement passes on both.
  const std::vector<std::uint8_t> control(8, 0);
  const std::uint32_t ep[] = {kEndpointError};
  for (const char* sender : {"tx-node", "E2EACK:tx-node"}) {
    for (std::uint64_t side : {p, a}) {
      ASSERT_TRUE(inspect(router).send_to_side(
          side,
          PacketForm(
              Packet::create(kTypeReliableAck, ep, sender, 1, next_packet_id(), control).value()),
          false));
    }
  }
  ASSERT_EQ(plain.frames.size(), 2u);
  EXPECT_EQ(unpack_packet(plain.frames[1]).value().sender_view(), "E2EACK:tx-node");
  ASSERT_EQ(announced.frames.size(), 3u);
  EXPECT_EQ(unpack_packet(announced.frames[1]).value().sender_view(), "tx-node");
  EXPECT_EQ(unpack_packet(announced.frames[2]).value().sender_view(), "E2EACK:tx-node");
}

// A node without time sync or a local time takes one clock reading for a logged packet's
// discovery poll, timestamp, end-to-end tracking and first transmit start, and one more after
// each side's transmit: that reading ends the side's link probe sample and starts the next
// side's. The node's own handlers, which take the packet before its sides, let the reading go,
// so the transmit's sample leaves their time out. A queued packet reads once.
TEST_F(RouterTransmitTest, ALoggedPacketReadsTheClockOnceAndOncePerTransmit) {
  struct Case {
    const char* name;
    std::size_t sides;
    bool nodes_known;  // the topology knows a node behind each side: the packet is tracked
    bool own_handler;
    bool queued;
    std::uint64_t reads;
    // Each side's sample, in readings after the first: {start, end}.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
  };
  const Case cases[] = {
      {"one side", 1, false, false, false, 2, {{0, 1}}},
      {"one side, tracked", 1, true, false, false, 2, {{0, 1}}},
      {"two sides", 2, true, false, false, 3, {{0, 1}, {1, 2}}},
      {"own handler first", 1, true, true, false, 3, {{1, 2}}},
      {"queued", 1, false, false, true, 1, {}},
  };
  constexpr std::uint64_t kStep = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delivered = std::make_shared<testing::HandlerLog>();
    std::vector<EndpointHandler> handlers;
    if (c.own_handler) handlers.push_back(testing::recording_packet_handler(kEndpoint, delivered));
    build(std::move(handlers));
    std::vector<ScriptedSide> sides(c.sides);
    std::vector<std::uint64_t> ids;
    for (ScriptedSide& side : sides) ids.push_back(add(side));
    if (c.nodes_known) {
      for (std::uint64_t id : ids) neighbour(id);
    }
    const std::uint8_t value = 7;
    ASSERT_TRUE(router->log_now_u8(kPlain, &value, 1));  // the first also announces the node
    inspect(router).state()->routes.link_probes.clear();
    for (ScriptedSide& side : sides) side.frames.clear();

    const std::uint64_t first = time->now_ms.load();
    const std::uint64_t reads = time->reads.load();
    time->step_per_read = kStep;
    ASSERT_TRUE(c.queued ? router->log_queued_u8(kPlain, &value, 1)
                         : router->log_now_u8(kPlain, &value, 1));
    time->step_per_read = 0;
    EXPECT_EQ(time->reads.load() - reads, c.reads);
    if (c.queued) {
      ASSERT_TRUE(router->process_tx_queue(0));
    }
    for (std::size_t i = 0; i < c.sides; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(sides[i].frames.size(), 1u);
      EXPECT_EQ(unpack_packet(sides[i].frames[0]).value().timestamp(), first);
      if (c.queued) continue;
      const LinkProbe probe = inspect(router).state()->routes.link_probes.at(ids[i]);
      const auto [start, end] = c.samples[i];
      EXPECT_EQ(probe.sample_count, 1u);
      EXPECT_EQ(probe.last_observed_ms, first + end * kStep);
      EXPECT_EQ(probe.estimated_capacity_bps,
                link_probe_rate(sides[i].frames[0].size(), first + start * kStep,
                                first + end * kStep));
    }
  }
}

// A decoded packet is packed for a side that frames nothing into a buffer of the send's own
// (on the stack up to a size, beyond it on the heap): the side gets exactly the packed bytes
// either way, reliable header included, and its byte counter counts them.
TEST_F(RouterTransmitTest, AnUnframedSideGetsThePackedBytesOfEverySize) {
  build();
  ScriptedSide side;
  const std::uint64_t id = add(side);
  std::uint64_t counted = 0;
  for (const std::uint32_t type : {kPlain, kOrdered}) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{400}, std::size_t{520}, std::size_t{3000}}) {
      const std::uint32_t endpoints[] = {kEndpoint};
      const std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(size));
      const Packet packet = Packet::create(type, endpoints, "elsewhere", 7, next_packet_id(),
                                           payload, std::nullopt, nullptr)
                                .value();
      side.frames.clear();
      ASSERT_TRUE(send(packet));
      ASSERT_EQ(side.frames.size(), 1u) << size;
      const SharedBytes expected = pack_packet(packet).value();
      EXPECT_EQ(side.frames[0], std::vector<std::uint8_t>(*expected)) << type << " " << size;
      counted += expected->size();
    }
  }
  EXPECT_EQ(inspect(router).state()->counters.sides.at(id).tx_bytes, counted);
}

TEST_F(RouterTransmitTest, PacketSidesGetDecodedPackets) {
  build();
  auto log = std::make_shared<testing::SideLog>();
  const std::uint64_t side =
      router->add_side(make_shared_string("p"), testing::recording_packet_tx(log),
                       SideTransportConfig::plain(), true);
  const Packet packet = make(kOrdered, 9, {}, "elsewhere");
  const SharedBytes bytes = pack_packet(packet).value();
  ASSERT_TRUE(inspect(router).send_to_side(side, PacketForm(bytes), true));
  ASSERT_EQ(log->packets.size(), 1u);
  EXPECT_EQ(log->packets[0], packet);
  auto state = inspect(router).state();
  EXPECT_EQ(state->counters.sides.at(side).tx_bytes, bytes->size());
  EXPECT_EQ(state->counters.sides.at(side).relayed_tx_bytes, bytes->size());
  EXPECT_TRUE(state->link.reliable_tx.empty());  // packet sides are never sequenced
}

TEST_F(RouterTransmitTest, EndToEndRetransmissions) {
  build();
  ScriptedSide s0, s1;
  add(s0);
  const std::uint64_t b = add(s1);
  const PacketForm form(pack_packet(make(kPlain, 1)).value());
  auto pending = [&](std::map<std::uint64_t, std::uint64_t> destinations, bool had) {
    auto state = inspect(router).state();
    state->link.e2e_pending.entries.insert_or_assign(
        7, E2ePendingEntry{form, E2eQuery{kPlain}, std::move(destinations), 0, 0, had, true});
    state->link.e2e_pending.order.assign({E2eLinePlace{7, 0}});
  };
  auto retransmit = [&] {
    return router->send_tx_item(TxItem{TxItem::E2eRetransmit{7}}, true, false);
  };
  ASSERT_TRUE(retransmit());  // nothing pending
  pending({}, true);          // every destination acknowledged
  ASSERT_TRUE(retransmit());
  EXPECT_TRUE(inspect(router).state()->link.e2e_pending.entries.empty());
  pending({{42, b}}, true);  // one destination still waits, behind side b
  ASSERT_TRUE(retransmit());
  EXPECT_TRUE(s0.frames.empty());
  EXPECT_EQ(s1.frames.size(), 1u);
  {
    auto state = inspect(router).state();
    const E2ePendingEntry& entry = state->link.e2e_pending.entries.at(7);
    EXPECT_FALSE(entry.retransmit_queued);
    EXPECT_EQ(entry.last_send_ms, time->now_ms.load());
  }
  pending({}, false);  // never had destinations: nothing to send it to
  ASSERT_TRUE(retransmit());
  EXPECT_TRUE(s0.frames.empty());
  EXPECT_EQ(s1.frames.size(), 1u);
  EXPECT_TRUE(inspect(router).state()->link.e2e_pending.entries.contains(7));
  // Route permission applies to retransmissions as to every send.
  ASSERT_TRUE(router->set_route(std::nullopt, b, false));
  pending({{42, b}}, true);
  ASSERT_TRUE(retransmit());
  EXPECT_EQ(s1.frames.size(), 1u);
  EXPECT_TRUE(inspect(router).state()->link.e2e_pending.entries.contains(7));
}

TEST_F(RouterTransmitTest, ReliableResends) {
  build();
  ScriptedSide s0;
  const std::uint64_t side = add(s0, true);
  ASSERT_TRUE(send(make(kOrdered, 1)));
  const SharedBytes frame = make_shared_bytes(s0.frames[0]);
  auto entry_of = [&](std::uint32_t seq) -> ReliableHistoryEntry {
    auto state = inspect(router).state();
    return state->link.reliable_tx[{side, kOrdered}].history.at(seq);
  };
  auto entry = [&] { return entry_of(1); };
  auto resend = [&] {
    auto taken = take_history_resend(inspect(router).state()->link, side, kOrdered, 1);
    EXPECT_TRUE(taken);
    return router->send_tx_item(TxItem{TxItem::ReliableResend{frame, side, taken->token}}, true,
                                false);
  };
  time->advance(50);
  ASSERT_TRUE(resend());
  EXPECT_EQ(s0.frames.size(), 2u);
  EXPECT_EQ(s0.frames[1], s0.frames[0]);
  EXPECT_FALSE(entry().resend_pending());
  EXPECT_EQ(entry().sent_ms, time->now_ms.load());
  // A failed resend clears its mark so the retransmit scan tries again.
  s0.refusals = -1;
  EXPECT_EQ(resend().error(), CoreError::io("wire cut"));
  EXPECT_FALSE(entry().resend_pending());
  s0.refusals = 0;
  // Nothing leaves on a side whose egress was switched off since (the switch drops what waits
  // for the side), and the mark is cleared.
  ASSERT_TRUE(router->set_side_egress_enabled(side, false));
  ASSERT_TRUE(resend());
  EXPECT_EQ(s0.frames.size(), 2u);
  EXPECT_FALSE(entry().resend_pending());
  // Acknowledged meanwhile: nothing to send.
  inspect(router).apply_reliable_ack(side, kOrdered, 1);
  ASSERT_TRUE(router->send_tx_item(TxItem{TxItem::ReliableResend{frame, side}}, true, false));
  // Taken before its side was removed, and met by a side that took the id since and sent a frame
  // of the same number: that frame is another link's, and nothing is sent or settled.
  ASSERT_TRUE(router->set_side_egress_enabled(side, true));
  ASSERT_TRUE(send(make(kOrdered, 2)));
  auto taken = take_history_resend(inspect(router).state()->link, side, kOrdered, 2);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(router->remove_side(side));
  ScriptedSide s1;
  ASSERT_EQ(add(s1, true), side);
  ASSERT_TRUE(send(make(kOrdered, 3)));
  ASSERT_TRUE(send(make(kOrdered, 4)));
  ASSERT_EQ(s1.frames.size(), 2u);
  const std::uint64_t sent_ms = entry_of(2).sent_ms;
  time->advance(50);
  ASSERT_TRUE(router->send_tx_item(
      TxItem{TxItem::ReliableResend{taken->frame, side, taken->token}}, true, false));
  EXPECT_EQ(s1.frames.size(), 2u);
  EXPECT_EQ(entry_of(2).sent_ms, sent_ms);
}

TEST_F(RouterTransmitTest, ForwardingRepacksOnlyForAnAddresseeWithoutHandler) {
  build();
  ScriptedSide in, out;
  const std::uint64_t source = add(in);
  add(out);
  // Addressed to this node, which serves none of its endpoints: it travels on to every node.
  const Packet mine = make(kPlain, 1, {sender_hash("tx-node")}, "far");
  ASSERT_TRUE(inspect(router).forward_received(PacketForm(mine), source, false));
  ASSERT_EQ(out.frames.size(), 1u);
  const Packet forwarded = unpack_packet(out.frames[0]).value();
  EXPECT_TRUE(forwarded.sender_hashes().empty());
  EXPECT_EQ(forwarded.payload()[0], 1u);
  // Any other packet goes on in the form it came in.
  const SharedBytes other = pack_packet(make(kPlain, 2, {sender_hash("elsewhere")}, "far")).value();
  ASSERT_TRUE(inspect(router).forward_received(PacketForm(other), source, false));
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1], *other);
  EXPECT_TRUE(in.frames.empty());
  // From the queue loops the copies wait in the transmit queue.
  ASSERT_TRUE(
      inspect(router).forward_received(PacketForm(make(kPlain, 3, {}, "far")), source, true));
  EXPECT_EQ(queued(), 1u);
}

}  // namespace
}  // namespace vrelmox
