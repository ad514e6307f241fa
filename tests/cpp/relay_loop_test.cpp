// The Relay's processing calls on a fake clock: what one pass of process_all_queues does and when
// each call ends, the time budgets, the discovery poll that starts them, and what they do while a
// side transmit callback of the same Relay runs (a callback that calls back, or another thread).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "relay/relay.hpp"
#include "support/node_access.hpp"
#include "support/relay_support.hpp"
#include "support/result_printers.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::make_test_packet;
using testing::pack_test_packet;
using testing::register_test_type;
using testing::TestRelay;
using testing::TuningScope;

constexpr std::uint32_t kType = 751;
constexpr std::uint32_t kOrderedType = 752;  // ordered: sent hop by hop numbered on a reliable side

// Two packed sides: what comes in on one may leave only on the other (before the Relay knows
// any topology, a packet leaves where exactly one side may carry it).
struct Pair {
  Pair() {
    register_test_type(kType, 40);
    a = made.add_packed();
    b = made.add_packed();
  }
  Relay& relay() { return *made.relay; }
  auto state() { return inspect(made.relay).state(); }
  void receive(std::uint64_t side, int count = 1) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(relay().rx_packed_from_side(side, *pack_test_packet(make_test_packet(kType))));
    }
  }
  std::size_t rx_len() { return state()->tables.rx_queue.length(); }
  std::size_t tx_len() { return state()->tables.tx_queue.length(); }

  TestRelay made;
  std::uint64_t a = 0, b = 0;
};

TEST(RelayLoopTest, EveryCallPollsDiscoveryFirst) {
  using Call = Status (Relay::*)(std::uint32_t);
  for (Call call : {&Relay::process_all_queues, &Relay::process_rx_queue, &Relay::process_tx_queue,
                    &Relay::periodic}) {
    TestRelay made;
    const std::uint64_t side = made.relay->add_side(
        make_shared_string("s"), testing::recording_packed_tx(std::make_shared<testing::SideLog>()),
        SideTransportConfig::plain(), false);
    ASSERT_TRUE((*made.relay.*call)(0));
    // The announcement went out (the transmit calls) or waits on the transmit queue.
    auto state = inspect(made.relay).state();
    EXPECT_EQ(state->discovery.current_announce_interval_ms, 500u);
    EXPECT_EQ(state->discovery.next_announce_ms, 1250u);
    (void)side;
  }
}

TEST(RelayLoopTest, APassTakesOneReceivedItemThenTheTransmitItemItQueued) {
  Pair pair;
  pair.receive(pair.a, 3);
  ASSERT_TRUE(pair.relay().process_all_queues(0));
  EXPECT_EQ(pair.made.log(pair.b).frames.size(), 3u);
  EXPECT_EQ(pair.rx_len(), 0u);
  EXPECT_EQ(pair.tx_len(), 0u);
  // With nothing queued a call makes one pass and ends.
  EXPECT_TRUE(pair.relay().process_all_queues(0));
}

TEST(RelayLoopTest, APassThatForwardsAPacketSendsWhatWaitedAheadOfItFirst) {
  // Work queued for the outgoing side before the packet came in, by queue priority: a replay
  // item and a higher priority leave first, an equal priority that came first too, a lower one
  // after. One call sends everything, in that order.
  constexpr std::uint32_t kHigh = 753, kLow = 754, kReplayed = 755;
  register_test_type(kHigh, 200);
  register_test_type(kLow, 10);
  register_test_type(kReplayed, 40, ReliableMode::Ordered);
  struct Case {
    std::vector<std::uint32_t> waiting;  // kReplayed goes on the replay queue
    std::vector<std::uint32_t> sent;
  };
  const Case cases[] = {
      {{}, {kType}},
      {{kReplayed}, {kReplayed, kType}},
      {{kHigh}, {kHigh, kType}},
      {{kType}, {kType, kType}},
      {{kLow}, {kType, kLow}},
      {{kLow, kReplayed, kHigh}, {kReplayed, kHigh, kType, kLow}},
  };
  for (const Case& c : cases) {
    Pair pair;
    for (std::uint32_t type : c.waiting) {
      if (type == kReplayed) {
        // A frame kept in the side's history, asked for again.
        const SharedBytes frame =
            pack_plaintext(make_test_packet(type), ReliableHeader{5, 0, 0}).value();
        const ResendToken token = std::make_shared<const bool>(true);
        pair.state()->link.reliable_tx[{pair.b, type}].history[5] =
            ReliableHistoryEntry{frame, 0, 1, token, false};
        ASSERT_TRUE(
            inspect(pair.made.relay).queue_replay(RelayReplayItem{frame, pair.b, 40, token}));
      } else {
        ASSERT_TRUE(inspect(pair.made.relay).queue_tx(
            std::nullopt, pair.b, PacketForm(pack_test_packet(make_test_packet(type)))));
      }
    }
    pair.receive(pair.a);
    ASSERT_TRUE(pair.relay().process_all_queues(0));
    std::vector<std::uint32_t> sent;
    for (const auto& frame : pair.made.log(pair.b).frames) sent.push_back(*packed_data_type(frame));
    EXPECT_EQ(sent, c.sent) << "waiting: " << c.waiting.size();
    EXPECT_EQ(pair.rx_len(), 0u);
    EXPECT_EQ(pair.tx_len(), 0u);
  }
}

TEST(RelayLoopTest, ItemsRoutePermissionKeepsEndOneAllQueuesCallEachButNotTheTransmitCall) {
  Pair pair;
  ASSERT_TRUE(pair.relay().set_route(pair.a, pair.b, false));
  auto queue_three = [&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          inspect(pair.made.relay).queue_tx(pair.a, pair.b, PacketForm(make_test_packet(kType))));
    }
  };
  queue_three();
  // Each pass takes one item that is not transmitted and, with nothing else done, ends the call.
  for (std::size_t left : {2u, 1u, 0u}) {
    ASSERT_TRUE(pair.relay().process_all_queues(0));
    EXPECT_EQ(pair.tx_len(), left);
  }
  queue_three();
  ASSERT_TRUE(pair.relay().process_tx_queue(0));
  EXPECT_EQ(pair.tx_len(), 0u);
  EXPECT_TRUE(pair.made.log(pair.b).frames.empty());
}

TEST(RelayLoopTest, TimeBudgetsEndTheCallsAtTheirChecks) {
  struct Case {
    Status (Relay::*call)(std::uint32_t);
    std::size_t rx_left, tx_left;
  };
  // Every clock reading moves the time on by 10 ms, so a budget of 5 ms is spent at the first
  // check: the receive call and the all-queues call (whose pass checks right after its received
  // item) after one item, the transmit call after one transmitted item.
  const Case cases[] = {
      {&Relay::process_rx_queue, 2, 1},
      {&Relay::process_all_queues, 2, 1},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.receive(pair.a, 3);
    pair.made.time->step_per_read = 10;
    ASSERT_TRUE((pair.relay().*c.call)(5));
    EXPECT_EQ(pair.rx_len(), c.rx_left);
    EXPECT_EQ(pair.tx_len(), c.tx_left);
  }
  Pair pair;
  pair.receive(pair.a, 3);
  ASSERT_TRUE(pair.relay().process_rx_queue(0));
  pair.made.time->step_per_read = 10;
  ASSERT_TRUE(pair.relay().process_tx_queue(5));
  EXPECT_EQ(pair.tx_len(), 2u);
  // Without a budget the calls run until the work is done.
  ASSERT_TRUE(pair.relay().process_all_queues(0));
  EXPECT_EQ(pair.tx_len(), 0u);
  EXPECT_EQ(pair.made.log(pair.b).frames.size(), 3u);
}

TEST(RelayLoopTest, AFailingItemIsDroppedAndCountedAndTheItemsBehindItGoOn) {
  // An item from a side switched off since it was queued fails: it is dropped, counted and
  // reported, and the same call handles the items behind it.
  Pair pair;
  pair.receive(pair.a);
  pair.receive(pair.b);
  pair.receive(pair.a);
  ASSERT_TRUE(pair.relay().set_side_ingress_enabled(pair.b, false));
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  const Status status = pair.relay().process_rx_queue(0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Received packet dropped on device RELAY (side 1): "
            "HandlerError(\"relay: ingress disabled for side id\")\n");
  EXPECT_TRUE(status);
  EXPECT_EQ(pair.rx_len(), 0u);
  EXPECT_EQ(pair.tx_len(), 2u);
  EXPECT_EQ(pair.relay().export_runtime_stats().queues.received_packets_dropped, 1u);
}

TEST(RelayLoopTest, PeriodicWhosePollFailsProcessesAllTheSame) {
  register_test_type(kType, 40);
  // A shared budget with room for a small received packet and none for a discovery packet: the
  // poll's announcement cannot be queued. The schema registry is charged half the budget; the
  // id ring (128 ids) and that room take the other half.
  const std::uint64_t ring = 128 * 8;
  ASSERT_GE(SchemaRegistry::global().memory_bytes(), ring + 100);
  TestRelay made({2 * (ring + 100), 128, 64, 3.2});
  const std::uint64_t side = made.relay->add_side(
      make_shared_string("s"), testing::recording_packed_tx(std::make_shared<testing::SideLog>()),
      SideTransportConfig::plain(), false);
  const std::uint64_t other = made.add_packed();
  ASSERT_TRUE(made.relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, true));
  const std::vector<std::uint8_t> bytes = *pack_test_packet(make_test_packet(kType, {{1}}));
  ASSERT_TRUE(made.relay->rx_packed_from_side(side, bytes));
  // The poll's failure is counted (and reported), not the processing call's; the processing goes
  // on (the announcement took the received packet's room, which the budget reports).
  EXPECT_TRUE(made.relay->periodic(0));
  EXPECT_EQ(inspect(made.relay).state()->counters.discovery_failures, 1u);
  ASSERT_TRUE(made.relay->rx_packed_from_side(side, bytes));
  EXPECT_TRUE(made.relay->periodic(0));
  EXPECT_EQ(made.log(other).frames.size(), 1u);
}

// ---- while a side transmit callback runs -------------------------------------------------------

// A Relay whose side b calls `inside` from within its transmit callback.
struct Reentrant {
  Reentrant() {
    register_test_type(kType, 40);
    a = made.add_packed();
    auto log = std::make_shared<testing::SideLog>();
    b = made.relay->add_side(make_shared_string("b"),
                             SideTxPacked{[this, log](std::span<const std::uint8_t> frame) {
                               log->frames.emplace_back(frame.begin(), frame.end());
                               if (inside) inside();
                               return Status{};
                             }},
                             SideTransportConfig::plain(), false);
    EXPECT_TRUE(made.relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, b, false));
  }
  std::size_t rx_len() { return inspect(made.relay).state()->tables.rx_queue.length(); }
  std::size_t tx_len() { return inspect(made.relay).state()->tables.tx_queue.length(); }

  TestRelay made;
  std::function<void()> inside;
  std::uint64_t a = 0, b = 0;
};

// A callback that removes its own side runs to its end with its captures intact: the transmit
// holds the callback until it returns, on plain and on hop-by-hop sequenced sides.
TEST(RelayLoopTest, ACallbackThatRemovesItsOwnSideRunsToItsEnd) {
  register_test_type(kType, 40);
  register_test_type(kOrderedType, 40, ReliableMode::Ordered);
  for (auto [type, reliable] : {std::pair{kType, false}, std::pair{kOrderedType, true}}) {
    SCOPED_TRACE(type);
    TestRelay made;
    const std::uint64_t a = made.add_packed();
    auto log = std::make_shared<testing::SideLog>();
    std::uint64_t b = 0;
    b = made.relay->add_side(
        make_shared_string("b"),
        testing::packed_tx_running([&] { EXPECT_TRUE(made.relay->remove_side(b)); }, log),
        SideTransportConfig::plain(), reliable);
    ASSERT_TRUE(made.relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, b, false));
    ASSERT_TRUE(made.relay->rx_packed_from_side(a, *pack_test_packet(make_test_packet(type))));
    ASSERT_TRUE(made.relay->process_all_queues(0));
    EXPECT_EQ(log->frames.size(), 1u);
    EXPECT_EQ(inspect(made.relay).state()->sides.find(b), nullptr);
  }
}

// A side removed by its own transmit callback, with a new side added under its id before the
// callback returns (another thread of the host may do both): nothing of the transmit under way
// lands on the new side. It counts only what it sent, and its stream starts at sequence 1, so its
// peer never waits for a number another link used.
TEST(RelayLoopTest, ASideThatTakesTheIdOfOneRemovedDuringItsTransmitStartsAfresh) {
  register_test_type(kOrderedType, 40, ReliableMode::Ordered);
  TestRelay made;
  const std::uint64_t a = made.add_packed();
  auto first = std::make_shared<testing::SideLog>();
  std::uint64_t b = 0;
  std::optional<std::uint64_t> c;
  b = made.relay->add_side(make_shared_string("b"), testing::packed_tx_running(
                                                        [&] {
                                                          if (c) return;
                                                          EXPECT_TRUE(made.relay->remove_side(b));
                                                          c = made.add_packed(true);
                                                        },
                                                        first),
                           SideTransportConfig::plain(), true);
  ASSERT_TRUE(made.relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, b, false));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(made.relay->rx_packed_from_side(
        a, *pack_test_packet(make_test_packet(kOrderedType))));
    ASSERT_TRUE(made.relay->process_all_queues(0));
  }
  ASSERT_EQ(c, b);
  ASSERT_EQ(first->frames.size(), 1u);
  ASSERT_EQ(made.log(b).frames.size(), 1u);
  auto sent = read_checked_packet(made.log(b).frames[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header.reliable.value().seq, 1u);
  auto state = inspect(made.relay).state();
  EXPECT_EQ(state->link.reliable_tx.at({b, kOrderedType}).next_seq, 2u);
  EXPECT_EQ(state->counters.sides.at(b).tx_packets, 1u);
}

TEST(RelayLoopTest, TransmitProcessingCalledFromACallbackReturnsAtOnceAndReceivingGoesOn) {
  Reentrant node;
  Relay& relay = *node.made.relay;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(relay.rx_packed_from_side(node.a, *pack_test_packet(make_test_packet(kType))));
  }
  ASSERT_TRUE(relay.process_rx_queue(0));
  ASSERT_EQ(node.tx_len(), 2u);
  std::vector<std::size_t> seen;
  bool once = false;
  node.inside = [&] {
    if (once) return;
    once = true;
    EXPECT_TRUE(relay.side_tx_in_progress());
    ASSERT_TRUE(relay.rx_packed_from_side(node.a, *pack_test_packet(make_test_packet(kType))));
    EXPECT_TRUE(relay.process_all_queues(0));
    EXPECT_TRUE(relay.process_tx_queue(0));
    EXPECT_TRUE(relay.periodic(0));
    seen.push_back(node.tx_len());  // the second item still waits
    EXPECT_TRUE(relay.process_rx_queue(0));
    seen.push_back(node.rx_len());  // the item received inside was processed...
    seen.push_back(node.tx_len());  // ...and its transmit item queued
  };
  ASSERT_TRUE(relay.process_tx_queue(0));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_FALSE(relay.side_tx_in_progress());
  EXPECT_EQ(node.tx_len(), 0u);
}

// The last transmit of a call is judged with what it left behind: a packet received from inside
// its callback (a host that hands over what the link brought back at once) is taken by the next
// pass of the same call, and forwarded by it.
TEST(RelayLoopTest, APacketReceivedInsideTheLastTransmitIsForwardedByTheSameCall) {
  using Call = Status (Relay::*)(std::uint32_t);
  for (Call call : {&Relay::process_all_queues, &Relay::periodic}) {
    Reentrant node;
    Relay& relay = *node.made.relay;
    ASSERT_TRUE(relay.set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, node.a, false));
    int inside = 0;
    node.inside = [&] {
      if (inside++ == 0) {
        ASSERT_TRUE(relay.rx_packed_from_side(node.a, *pack_test_packet(make_test_packet(kType))));
      }
    };
    ASSERT_TRUE(relay.rx_packed_from_side(node.a, *pack_test_packet(make_test_packet(kType))));
    ASSERT_TRUE((relay.*call)(0));
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(node.rx_len(), 0u);
    EXPECT_EQ(node.tx_len(), 0u);
  }
}

// A call that sends a numbered frame judges, after the callback, whether the retransmit scan has
// work at the reading taken then: an earlier frame that fell due while the callback ran is sent
// again by the same call.
TEST(RelayLoopTest, AFrameDueAfterTheLastTransmitIsSentAgainByTheSameCall) {
  TuningScope tuning([](RuntimeTuningConfig& c) { c.reliable_retransmit_ms = 100; });
  register_test_type(kOrderedType, 40, ReliableMode::Ordered);
  TestRelay made;
  const std::uint64_t a = made.add_packed();
  auto log = std::make_shared<testing::SideLog>();
  std::uint64_t spent_inside = 0;  // what each transmit callback takes, in ms
  const std::uint64_t b =
      made.relay->add_side(make_shared_string("b"),
                           SideTxPacked{[&](std::span<const std::uint8_t> frame) {
                             log->frames.emplace_back(frame.begin(), frame.end());
                             made.time->advance(spent_inside);
                             return Status{};
                           }},
                           SideTransportConfig::plain(), true);
  ASSERT_TRUE(made.relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, b, false));
  auto forward_one = [&] {
    ASSERT_TRUE(made.relay->rx_packed_from_side(a, *pack_test_packet(make_test_packet(kOrderedType))));
    ASSERT_TRUE(made.relay->periodic(0));
  };
  forward_one();  // frame 1, never acknowledged
  ASSERT_EQ(log->frames.size(), 1u);
  made.time->advance(50);
  spent_inside = 60;  // frame 2's callback outlasts frame 1's period
  forward_one();
  ASSERT_EQ(log->frames.size(), 3u);
  std::vector<std::uint32_t> seqs;
  for (const auto& frame : log->frames) {
    auto wire = read_checked_packet(frame);
    ASSERT_TRUE(wire && wire->header.reliable);
    seqs.push_back(wire->header.reliable->seq);
  }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 1}));
}

// A processing call reads its clock once for its poll and its first transmit, and each transmit
// once more after its last frame (where the link probe's sample ends), which serves the steps
// after it: forwarding n packets in one call reads the clock n + 1 times.
TEST(RelayLoopTest, ACallReadsTheClockOnceMorePerForwardedPacket) {
  for (std::uint64_t n : {1u, 4u}) {
    SCOPED_TRACE(n);
    Pair pair;
    // The Relay's own announcements are kept off both sides: the forwarded packets alone leave.
    for (std::uint64_t side : {pair.a, pair.b}) {
      ASSERT_TRUE(pair.relay().set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, false));
    }
    pair.receive(pair.a, static_cast<int>(n));
    const std::uint64_t before = pair.made.time->reads;
    ASSERT_TRUE(pair.relay().periodic(0));
    EXPECT_EQ(pair.made.log(pair.b).frames.size(), n);
    EXPECT_EQ(pair.made.time->reads - before, n + 1);
  }
}

// A clock that runs `hook` at one chosen reading, standing for another thread that claims the
// busy flag while this one is between two steps.
class HookedClock final : public Clock {
 public:
  std::uint64_t now_ms() const override {
    if (++reads == hook_at && hook) hook();
    return 1000;
  }
  std::uint64_t now_ns() const override { return 1'000'000'000; }
  mutable std::uint64_t reads = 0;
  std::uint64_t hook_at = 0;
  std::function<void()> hook;
};

TEST(RelayLoopTest, AnItemThatMeetsABusySideGoesBackOnTheQueue) {
  register_test_type(kType, 40);
  for (bool all_queues : {false, true}) {
    SCOPED_TRACE(all_queues ? "process_all_queues" : "process_tx_queue");
    auto clock = std::make_unique<HookedClock>();
    HookedClock& hooked = *clock;
    auto relay = Relay::create({}, std::move(clock));
    auto log = std::make_shared<testing::SideLog>();
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t side =
          relay->add_side(make_shared_string("s"), testing::recording_packed_tx(log),
                          SideTransportConfig::plain(), false);
      ASSERT_TRUE(relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, false));
    }
    auto relay_inside = inspect(relay);
    const PacketForm low(pack_test_packet(make_test_packet(kType)));
    ASSERT_TRUE(relay_inside.queue_tx(0, 1, low));
    // The flag is taken by "another thread" after the call's own busy check, at its discovery
    // poll's clock reading, and given back when the item has been put back.
    hooked.hook_at = hooked.reads + 1;
    hooked.hook = [&] { relay_inside.side_tx_flag().store(1); };
    ASSERT_TRUE(all_queues ? relay->process_all_queues(0) : relay->process_tx_queue(0));
    relay_inside.side_tx_flag().store(0);
    EXPECT_TRUE(log->frames.empty());
    {
      auto state = relay_inside.state();
      ASSERT_EQ(state->tables.tx_queue.length(), 1u);
      EXPECT_EQ(state->tables.tx_queue[0].priority, 40);
      EXPECT_EQ(state->tables.tx_queue[0].source, SourceSide(0));
    }
    ASSERT_TRUE(relay->process_tx_queue(0));
    EXPECT_EQ(log->frames.size(), 1u);
  }
}

}  // namespace
}  // namespace vrelmox
