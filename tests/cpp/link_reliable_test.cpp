// Hop-by-hop reliable delivery over bare node tables of both kinds: acknowledgements and partial
// acknowledgements applied to the history (forged and out-of-range ones release nothing), resends
// taken out of the history, the retransmit scan (resends, give-ups, partially acknowledged entries
// released), the ordered receive and its gap skip, and a removed side's streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "link/e2e_ack.hpp"
#include "link/receive_steps.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_receive.hpp"
#include "link/reliable_retransmit.hpp"
#include "link/reliable_transmit.hpp"
#include "node/node_state.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::make_test_packet;
using testing::register_test_type;
using testing::TuningScope;

constexpr std::uint32_t kOrdered = 530;
constexpr std::uint32_t kUnordered = 531;
constexpr std::uint32_t kDropped = 532;  // registered, then removed

using Pending = std::deque<std::uint32_t>;
using Replies = std::vector<std::vector<std::uint32_t>>;

// The frame of a type's packet numbered `seq`: the same bytes every time it is asked for again, as
// a copy of a frame is (a node tells its neighbour's new life by a different frame under a number
// it took already).
SharedBytes frame_of(std::uint32_t type, std::uint32_t seq, std::uint8_t flags = 0) {
  static std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, SharedBytes> made;
  if (auto found = made.find({type, seq, flags}); found != made.end()) return found->second;
  const Packet packet = make_test_packet(type, std::vector<std::uint8_t>{std::uint8_t(seq)});
  auto bytes = pack_packet_wire(packet, ReliableHeader{seq, 0, flags}, packet.shape_override(),
                                packet.sender_hashes(), std::nullopt);
  EXPECT_TRUE(bytes);
  made.emplace(std::tuple{type, seq, flags}, *bytes);
  return *bytes;
}

std::uint32_t seq_of(const SharedBytes& frame) {
  return read_checked_packet(*frame).value().header.reliable->seq;
}

std::vector<std::uint32_t> seqs_of(const std::vector<SharedBytes>& frames) {
  std::vector<std::uint32_t> out;
  for (const SharedBytes& frame : frames) out.push_back(seq_of(frame));
  return out;
}

Replies replies_of(const std::vector<ReliableControl>& controls) {
  Replies out;
  for (const ReliableControl& c : controls) out.push_back({c.control_type, c.seq});
  return out;
}

template <class Kind>
class LinkReliableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_type(kOrdered, 40, ReliableMode::Ordered);
    register_test_type(kUnordered, 40, ReliableMode::Unordered);
    side = add_side();
  }

  std::uint64_t add_side() {
    NodeSide record;
    record.tx = share_side_tx(SideTxPacked{[](std::span<const std::uint8_t>) { return Status{}; }});
    record.transport = std::make_shared<const SideTransportConfig>(SideTransportConfig::plain());
    record.reliable_enabled = true;
    record.side_name = make_shared_string("hop");
    return add_node_side(state, std::move(record), 0);
  }

  // `count` frames of `type` sent on the side at `sent_ms`, numbered as the send path numbers
  // them.
  void sent(std::uint32_t type, int count, std::uint64_t sent_ms = 0) {
    for (int i = 0; i < count; ++i) {
      const std::uint32_t seq = reserve_sequence(state, side, type).value();
      commit_sequence(state, side, *state.sides.find(side)->tx, type, seq, frame_of(type, seq),
                      sent_ms);
    }
  }
  ReliableTxState& tx(std::uint32_t type = kOrdered) {
    return state.link.reliable_tx[{side, type}];
  }
  ReliableRxState& rx(std::uint32_t type = kOrdered) {
    return state.tables.reliable_rx[{side, type}];
  }
  ReliableRxOutcome receive(std::uint32_t seq) {
    const SharedBytes frame = frame_of(kOrdered, seq);
    auto outcome =
        reliable_receive(state, side, frame, read_checked_packet(*frame), ReliableMode::Ordered);
    EXPECT_TRUE(outcome) << outcome.error().debug_text();
    return std::move(*outcome);
  }
  const SideCounters& counters() { return state.counters.sides[side]; }

  NodeState<Kind> state{MemoryConfig{}};
  std::uint64_t side = 0;
};

using NodeKinds = ::testing::Types<RouterKind, RelayKind>;
TYPED_TEST_SUITE(LinkReliableTest, NodeKinds);

// ---- acknowledgements
// ----------------------------------------------------------------------------

TYPED_TEST(LinkReliableTest, AcknowledgementsReleaseOnlyWhatWasSent) {
  struct Case {
    const char* name;
    std::uint32_t type;
    Pending pending;  // after frames 1..6 were sent and 1, 2 and 5 acknowledged
    std::uint32_t ack;
    Pending left;
  };
  const Case cases[] = {
      {"ordered ack is cumulative", kOrdered, {3, 4, 6}, 5, {6}},
      {"unordered ack releases its own frame", kUnordered, {3, 4, 6}, 4, {3, 6}},
      {"unordered ack of a frame not kept", kUnordered, {3, 4, 6}, 5, {3, 4, 6}},
      {"ack of 0 releases nothing", kOrdered, {3, 4, 6}, 0, {3, 4, 6}},
      {"ack of the last frame sent", kOrdered, {3, 4, 6}, 6, {}},
      {"ack beyond the last frame sent", kOrdered, {3, 4, 6}, 7, {3, 4, 6}},
      {"forged ack far ahead", kOrdered, {3, 4, 6}, 0xFFFFFFFFu, {3, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->state.link.reliable_tx.clear();
    this->sent(c.type, 6);
    for (std::uint32_t done : {1u, 2u, 5u}) {
      apply_reliable_ack(this->state.link, this->side, c.type, done, ReliableMode::Unordered);
    }
    ASSERT_EQ(this->tx(c.type).pending, c.pending);
    apply_reliable_ack(this->state.link, this->side, c.type, c.ack,
                       data_type_reliable_mode(c.type));
    EXPECT_EQ(this->tx(c.type).pending, c.left);
    EXPECT_EQ(this->tx(c.type).history.size(), c.left.size());
  }
  // A stream that wrapped around has handed out every number: any acknowledgement is in range.
  this->state.link.reliable_tx.clear();
  this->tx().next_seq = 0xFFFFFFFFu;
  this->sent(kOrdered, 1);
  EXPECT_EQ(this->tx().next_seq, 1u);
  apply_reliable_ack(this->state.link, this->side, kOrdered, 0xFFFFFFFFu, ReliableMode::Ordered);
  EXPECT_TRUE(this->tx().history.empty());
  // Across the wrap the numbers wait in the order they were handed out, and an ordered
  // acknowledgement releases every kept number up to its own, wherever it waits.
  this->state.link.reliable_tx.clear();
  this->tx().next_seq = 0xFFFFFFFEu;
  this->sent(kOrdered, 4);
  ASSERT_EQ(this->tx().pending, (Pending{0xFFFFFFFEu, 0xFFFFFFFFu, 1, 2}));
  apply_reliable_ack(this->state.link, this->side, kOrdered, 1, ReliableMode::Ordered);
  EXPECT_EQ(this->tx().pending, (Pending{0xFFFFFFFEu, 0xFFFFFFFFu, 2}));
  EXPECT_EQ(this->tx().history.size(), 3u);
  // A stream nothing was sent on stays as it was.
  apply_reliable_ack(this->state.link, this->side + 5, kOrdered, 3, ReliableMode::Ordered);
  EXPECT_FALSE(this->state.link.reliable_tx.contains({this->side + 5, kOrdered}));
}

TYPED_TEST(LinkReliableTest, PartialAcksAndResendsTakenOutOfTheHistory) {
  this->sent(kOrdered, 3);
  mark_reliable_acked(this->state.link, this->side, kOrdered, 9);  // not kept: nothing happens
  mark_reliable_acked(this->state.link, this->side, kOrdered, 2);
  EXPECT_TRUE(this->tx().history.at(2).acknowledged);
  EXPECT_EQ(this->tx().pending, (Pending{1, 2, 3}));

  // A resend shares the frame out, clears the partial acknowledgement and is taken only once
  // while on its way.
  auto taken = take_history_resend(this->state.link, this->side, kOrdered, 2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(seq_of(taken->frame), 2u);
  EXPECT_EQ(taken->frame.get(), this->tx().history.at(2).bytes.get());
  EXPECT_FALSE(this->tx().history.at(2).acknowledged);
  EXPECT_FALSE(take_history_resend(this->state.link, this->side, kOrdered, 2));
  // Sent: the timer restarts and it may be taken again.
  settle_history_resend(this->state.link, this->side, kOrdered, 2, taken->token, true, 700);
  EXPECT_EQ(this->tx().history.at(2).sent_ms, 700u);
  auto again = take_history_resend(this->state.link, this->side, kOrdered, 2);
  ASSERT_TRUE(again);
  // An earlier resend's outcome settles nothing of the one on its way now.
  settle_history_resend(this->state.link, this->side, kOrdered, 2, taken->token, true, 800);
  EXPECT_EQ(this->tx().history.at(2).sent_ms, 700u);
  EXPECT_TRUE(this->tx().history.at(2).resend_pending());
  // Not sent: the timer stays, and it may be taken again too.
  settle_history_resend(this->state.link, this->side, kOrdered, 2, again->token, false, 900);
  EXPECT_EQ(this->tx().history.at(2).sent_ms, 700u);
  EXPECT_FALSE(this->tx().history.at(2).resend_pending());
  // Requests for frames never sent, on streams or sides never used, take nothing.
  EXPECT_FALSE(take_history_resend(this->state.link, this->side, kOrdered, 4));
  EXPECT_FALSE(take_history_resend(this->state.link, this->side, kUnordered, 1));
  EXPECT_FALSE(take_history_resend(this->state.link, this->side + 1, kOrdered, 1));
  EXPECT_FALSE(this->state.link.reliable_tx.contains({this->side + 1, kOrdered}));
}

// ---- retransmit scan
// -----------------------------------------------------------------------------

TYPED_TEST(LinkReliableTest, ScanResendsDueFramesAndGivesUpAfterTheRetries) {
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 2;
  });
  this->sent(kOrdered, 3, 1000);
  auto scan_at = [&](std::uint64_t now) {
    std::vector<std::uint32_t> out;
    for (const HistoryResend& r : scan_reliable_streams(this->state, now).resends) {
      EXPECT_EQ(r.side, this->side);
      EXPECT_EQ(r.type, kOrdered);
      out.push_back(r.seq);
    }
    return out;
  };
  using Seqs = std::vector<std::uint32_t>;
  EXPECT_EQ(scan_at(1099), Seqs{});  // not due yet
  // Frame 1 is on its way already, frame 2 was partially acknowledged: only 3 is resent.
  auto on_its_way = take_history_resend(this->state.link, this->side, kOrdered, 1);
  ASSERT_TRUE(on_its_way);
  mark_reliable_acked(this->state.link, this->side, kOrdered, 2);
  EXPECT_EQ(scan_at(1100), Seqs{3});
  EXPECT_EQ(this->tx().history.at(3).retries, 1u);
  EXPECT_EQ(this->tx().history.at(2).retries, 1u);  // its period counted all the same
  EXPECT_EQ(this->tx().history.at(1).retries, 0u);
  // The timers run from the last successful transmit: a resend that never went out (3) is due
  // again at once; frame 2's timer restarted with its period.
  EXPECT_EQ(scan_at(1150), Seqs{3});
  EXPECT_EQ(scan_at(1200), Seqs{});
  // Out of retries: 3 and 2 are released; only 3, never acknowledged, counts as given up.
  EXPECT_EQ(scan_at(1300), Seqs{});
  EXPECT_EQ(this->tx().pending, (Pending{1}));
  EXPECT_EQ(this->tx().history.size(), 1u);
  EXPECT_EQ(this->counters().reliable_frames_given_up, 1u);
  EXPECT_EQ(this->counters().data_types.at(kOrdered).reliable_frames_given_up, 1u);
  // A clock that stepped back restarts the frame's timer: not due at once, nor waiting for the
  // clock to come back to the last transmit; due one period after the step.
  on_its_way.reset();
  EXPECT_EQ(scan_at(999), Seqs{});
  EXPECT_EQ(this->tx().history.at(1).sent_ms, 999u);
  EXPECT_EQ(scan_at(1098), Seqs{});
  EXPECT_EQ(scan_at(1099), Seqs{1});
}

TYPED_TEST(LinkReliableTest, ScanLeavesStreamsOfRemovedTypesAlone) {
  SchemaRegistry& registry = SchemaRegistry::global();
  register_test_type(kDropped, 40, ReliableMode::Ordered);
  this->sent(kDropped, 2, 0);
  ASSERT_TRUE(registry.remove_data_type(kDropped));
  const RetransmitScan scan = scan_reliable_streams(this->state, 1000000);
  EXPECT_TRUE(scan.empty());
  EXPECT_EQ(this->tx(kDropped).history.at(1).retries, 0u);
  EXPECT_EQ(this->tx(kDropped).pending, (Pending{1, 2}));
}

// ---- ordered receive and its gaps
// ----------------------------------------------------------------

TYPED_TEST(LinkReliableTest, OrderedReceiveBuffersReleasesAndAcknowledges) {
  struct Step {
    std::uint32_t seq;
    bool deliver;
    std::vector<std::uint32_t> released;
    Replies replies;
    std::uint32_t expected_after;
  };
  const Step steps[] = {
      {1, true, {}, {{kTypeReliableAck, 1}}, 2},
      {3, false, {}, {{kTypeReliablePartialAck, 3}, {kTypeReliablePacketRequest, 2}}, 2},
      // A second early copy keeps the buffer and is answered all the same.
      {3, false, {}, {{kTypeReliablePartialAck, 3}, {kTypeReliablePacketRequest, 2}}, 2},
      {4, false, {}, {{kTypeReliablePartialAck, 4}, {kTypeReliablePacketRequest, 2}}, 2},
      {2, true, {3, 4}, {{kTypeReliableAck, 4}}, 5},
      {2, false, {}, {{kTypeReliableAck, 4}}, 5},  // a copy of something delivered
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seq);
    ReliableRxOutcome outcome = this->receive(step.seq);
    EXPECT_EQ(outcome.deliver, step.deliver);
    EXPECT_EQ(seqs_of(outcome.successors), step.released);
    EXPECT_EQ(replies_of({outcome.replies.begin(), outcome.replies.end()}), step.replies);
    EXPECT_EQ(this->rx().expected, step.expected_after);
  }
  EXPECT_TRUE(this->rx().buffered.empty());
  // The stream steps from 4294967295 to 1.
  this->rx().expected = 0xFFFFFFFFu;
  EXPECT_TRUE(this->receive(0xFFFFFFFFu).deliver);
  EXPECT_EQ(this->rx().expected, 1u);
}

TYPED_TEST(LinkReliableTest, UnorderedReceiveDeliversEachSequenceOnce) {
  // A window of reliable_max_pending * (reliable_max_retries + 1) = 4 sequences.
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_max_pending = 2;
    c.reliable_max_retries = 1;
  });
  auto receive = [&](std::uint32_t seq) {
    const SharedBytes frame = frame_of(kUnordered, seq, kReliableUnordered);
    auto outcome = reliable_receive(this->state, this->side, frame, read_checked_packet(*frame),
                                    ReliableMode::Unordered);
    EXPECT_TRUE(outcome);
    EXPECT_EQ(replies_of({outcome->replies.begin(), outcome->replies.end()}),
              (Replies{{kTypeReliableAck, seq}}));  // acknowledged every time
    EXPECT_TRUE(outcome->successors.empty());
    return outcome->deliver;
  };
  struct Step {
    std::uint32_t seq;
    bool deliver;
    std::uint32_t expected_after;
  };
  // Copies are refused however late they come, below `expected` or above it.
  const Step steps[] = {{2, true, 1},  {1, true, 3}, {2, false, 3}, {1, false, 3}, {5, true, 3},
                        {5, false, 3}, {4, true, 3}, {3, true, 6},  {4, false, 6}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seq);
    EXPECT_EQ(receive(step.seq), step.deliver);
    EXPECT_EQ(this->rx(kUnordered).expected, step.expected_after);
  }
  EXPECT_TRUE(this->rx(kUnordered).delivered.empty());
  // A gap that stays open while the window fills above it is skipped.
  for (std::uint32_t seq : {7u, 8u, 10u}) EXPECT_TRUE(receive(seq));
  EXPECT_EQ(this->counters().reliable_gaps_skipped, 0u);
  EXPECT_TRUE(receive(11));
  EXPECT_EQ(this->rx(kUnordered).expected, 9u);
  EXPECT_EQ(this->counters().reliable_gaps_skipped, 1u);
  EXPECT_FALSE(receive(6));  // given up at the sender's retry limit; now a copy
}

TYPED_TEST(LinkReliableTest, GapAskedForTooLongIsSkipped) {
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 2;
  });
  ASSERT_TRUE(this->receive(1).deliver);
  // 2 is lost for good; 3, 4 and 6 arrive, each with a request for 2. The gap's clock starts
  // with the first scan that sees it.
  for (std::uint32_t seq : {3u, 4u, 6u}) this->receive(seq);
  EXPECT_EQ(this->rx().gap_requests, 1u);
  EXPECT_FALSE(this->rx().gap_request_ms);
  auto scan_at = [&](std::uint64_t now) {
    RetransmitScan scan = scan_reliable_streams(this->state, now);
    EXPECT_TRUE(scan.resends.empty());
    EXPECT_LE(scan.gaps.size(), 1u);
    return scan.gaps.empty() ? GapWork{} : std::move(scan.gaps[0]);
  };
  EXPECT_TRUE(scan_at(1003).replies.empty());
  EXPECT_EQ(this->rx().gap_request_ms, 1003u);
  EXPECT_TRUE(scan_at(1102).replies.empty());
  // Asked again once a period, max_retries times beyond the first request.
  for (std::uint64_t now : {1103u, 1203u}) {
    GapWork again = scan_at(now);
    EXPECT_EQ(again.side, this->side);
    EXPECT_EQ(replies_of(again.replies), (Replies{{kTypeReliablePacketRequest, 2}}));
    EXPECT_TRUE(again.released.empty());
  }
  EXPECT_EQ(this->counters().reliable_gaps_skipped, 0u);
  // Unanswered through more than max_retries periods: 2 is skipped, 3 and 4 are released and
  // acknowledged, and the next gap (5) is asked for at once.
  GapWork skipped = scan_at(1303);
  EXPECT_EQ(seqs_of(skipped.released), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(replies_of(skipped.replies),
            (Replies{{kTypeReliableAck, 4}, {kTypeReliablePacketRequest, 5}}));
  EXPECT_EQ(skipped.side_generation, this->state.sides.find(this->side)->generation);
  EXPECT_EQ(this->rx().expected, 5u);
  EXPECT_EQ(this->counters().reliable_gaps_skipped, 1u);
  EXPECT_EQ(this->counters().data_types.at(kOrdered).reliable_gaps_skipped, 1u);
  // The frame that fills the new gap arrives: the stream is whole again and nothing is asked.
  EXPECT_EQ(seqs_of(this->receive(5).successors), std::vector<std::uint32_t>{6});
  EXPECT_EQ(this->rx().gap_requests, 0u);
  EXPECT_TRUE(scan_at(5000).replies.empty());
}

TYPED_TEST(LinkReliableTest, NumbersAStreamJoinedMidwayGaveUpAreTheSendersNextLife) {
  // A stream that began at its sender's number 6 (this node restarted) waits a few periods for
  // 1 to 5, which the sender no longer holds, and gives them up. A frame that comes later under
  // one of those numbers is the sender's next life, numbering from 1 again; a copy of a frame the
  // stream delivered stays a copy, as does a late copy of a frame a young stream's sender gave up.
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 5;
  });
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint32_t> before;  // the present life's frames, in the order they come
    std::uint32_t late;                 // then a frame under this number
    bool deliver;
    Replies replies;
  };
  const Case cases[] = {
      {"joined at 6, the next life's 1", kOrdered, {6, 7}, 1, true, {{kTypeReliableAck, 1}}},
      {"joined at 6, the next life's 2 (1 lost)",
       kOrdered,
       {6, 7},
       2,
       false,
       {{kTypeReliablePartialAck, 2}, {kTypeReliablePacketRequest, 1}}},
      {"joined at 6, a copy of 6", kOrdered, {6, 7}, 6, false, {{kTypeReliableAck, 7}}},
      {"unordered, joined at 6, the next life's 1",
       kUnordered,
       {6, 7},
       1,
       true,
       {{kTypeReliableAck, 1}}},
      {"unordered, joined at 6, a copy of 7", kUnordered, {6, 7}, 7, false,
       {{kTypeReliableAck, 7}}},
      {"from 1, 3 given up, a late copy of 3", kOrdered, {1, 2, 4}, 3, false,
       {{kTypeReliableAck, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->state.tables.reliable_rx.clear();
    const std::uint8_t flags = c.type == kUnordered ? kReliableUnordered : 0;
    auto receive = [&](std::uint32_t seq) {
      const SharedBytes frame = frame_of(c.type, seq, flags);
      auto outcome = reliable_receive(this->state, this->side, frame, read_checked_packet(*frame),
                                      data_type_reliable_mode(c.type));
      EXPECT_TRUE(outcome);
      return std::move(*outcome);
    };
    for (std::uint32_t seq : c.before) receive(seq);
    // The gap is asked for period after period until it is skipped.
    for (std::uint64_t now = 1000; now < 3000; now += 100) {
      (void)scan_reliable_streams(this->state, now);
    }
    ASSERT_TRUE(this->rx(c.type).buffered.empty());
    ASSERT_TRUE(this->rx(c.type).delivered.empty());
    ASSERT_EQ(this->rx(c.type).expected, c.before.back() + 1);
    ReliableRxOutcome late = receive(c.late);
    EXPECT_EQ(late.deliver, c.deliver);
    EXPECT_EQ(replies_of({late.replies.begin(), late.replies.end()}), c.replies);
  }
}

TYPED_TEST(LinkReliableTest, FullReceiveBufferSkipsTheGapAtOnce) {
  TuningScope tuning([](RuntimeTuningConfig& c) { c.reliable_max_pending = 3; });
  // 1 never comes; 2 and 3 wait; 5 fills the buffer to the sender's own bound.
  for (std::uint32_t seq : {2u, 3u}) EXPECT_TRUE(this->receive(seq).successors.empty());
  ReliableRxOutcome full = this->receive(5);
  EXPECT_FALSE(full.deliver);
  EXPECT_EQ(seqs_of(full.successors), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(replies_of({full.replies.begin(), full.replies.end()}),
            (Replies{{kTypeReliableAck, 3}, {kTypeReliablePacketRequest, 4}}));
  EXPECT_EQ(this->rx().expected, 4u);
  EXPECT_EQ(this->rx().buffered.size(), 1u);
  EXPECT_EQ(this->counters().reliable_gaps_skipped, 1u);
  // The buffer never holds more than reliable_max_pending frames.
  for (std::uint32_t seq = 10; seq < 40; ++seq) {
    this->receive(seq);
    EXPECT_LT(this->rx().buffered.size(), 3u);
  }
}

// ---- sides
// ---------------------------------------------------------------------------------------

TYPED_TEST(LinkReliableTest, RemovedSideTakesItsStreamsAlong) {
  this->sent(kOrdered, 4);
  this->receive(1);
  this->receive(3);
  ASSERT_TRUE(remove_node_side(this->state, this->side, 0));
  EXPECT_TRUE(this->state.link.reliable_tx.empty());
  EXPECT_TRUE(this->state.tables.reliable_rx.empty());
  // A frame that was on its way when the side went is dropped, and nothing is kept for it.
  const SharedBytes late = frame_of(kOrdered, 2);
  auto outcome = reliable_receive(this->state, this->side, late, read_checked_packet(*late),
                                  ReliableMode::Ordered);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->deliver);
  EXPECT_TRUE(this->state.tables.reliable_rx.empty());
  // A new side under the same id starts both streams at 1.
  ASSERT_EQ(this->add_side(), this->side);
  EXPECT_EQ(reserve_sequence(this->state, this->side, kOrdered).value(), 1u);
  EXPECT_TRUE(this->receive(1).deliver);
}

// ---- what the scan and the replies need
// ----------------------------------------------------------

// The scan reads the clock only while some stream waits: a frame kept for acknowledgement, or a
// received stream holding frames past a gap.
TYPED_TEST(LinkReliableTest, StreamsWaitWhileFramesAwaitAcknowledgementOrAGap) {
  EXPECT_FALSE(reliable_streams_waiting(this->state));
  this->sent(kOrdered, 1);
  EXPECT_TRUE(reliable_streams_waiting(this->state));
  apply_reliable_ack(this->state.link, this->side, kOrdered, 1, ReliableMode::Ordered);
  EXPECT_FALSE(reliable_streams_waiting(this->state));  // the stream stays, empty
  this->receive(2);
  EXPECT_TRUE(reliable_streams_waiting(this->state));
  this->receive(1);
  EXPECT_FALSE(reliable_streams_waiting(this->state));
}

// A scan has work only where it would resend, ask, give up or (re)start a timer. Where it has
// none, a scan at that reading finds nothing and leaves every timer as it was, so a processing
// call may end without running one.
TYPED_TEST(LinkReliableTest, ScanHasWorkOnlyWhereItWouldActOrStartATimer) {
  TuningScope tuning([](RuntimeTuningConfig& c) { c.reliable_retransmit_ms = 100; });
  struct Case {
    const char* name;
    std::uint64_t now;
    bool work;
  };
  auto timers = [&] {
    std::vector<std::uint64_t> kept;
    for (const auto& [seq, entry] : this->tx().history) kept.push_back(entry.sent_ms);
    kept.push_back(this->rx().gap_request_ms.value_or(0));
    kept.push_back(this->rx().gap_requests);
    return kept;
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(reliable_scan_has_work(this->state, c.now), c.work);
      if (c.work) continue;
      const std::vector<std::uint64_t> before = timers();
      EXPECT_TRUE(scan_reliable_streams(this->state, c.now).empty());
      EXPECT_EQ(timers(), before);
    }
  };
  check({{"no stream", 5000, false}});
  this->sent(kOrdered, 1, 1000);
  check({{"frame just sent", 1000, false},
         {"frame within its period", 1099, false},
         {"frame due", 1100, true},
         {"clock behind the frame's send", 999, true}});
  apply_reliable_ack(this->state.link, this->side, kOrdered, 1, ReliableMode::Ordered);
  this->receive(3);  // 1 and 2 missing
  check({{"gap not yet timed", 2000, true}});
  ASSERT_TRUE(scan_reliable_streams(this->state, 2000).empty());  // starts the gap's clock
  check({{"gap asked for within the period", 2099, false},
         {"gap request due", 2100, true},
         {"clock behind the gap's request", 1999, true}});
}

// A scan may skip its walk of the streams where their timers are quiet: that must never hide
// work the walk would find. After each change to the streams, at readings on both sides of every
// timer, quiet timers agree with the walk; and where a walk found nothing and nothing changed
// since, they are quiet (the skip does happen).
TYPED_TEST(LinkReliableTest, QuietTimersNeverHideWorkTheWalkWouldFind) {
  TuningScope tuning([](RuntimeTuningConfig& c) {
    c.reliable_retransmit_ms = 100;
    c.reliable_max_retries = 1;
  });
  LinkTables& link = this->state.link;
  // The scan with its resends sent at `now`, as a node acts on it.
  const auto scan = [&](std::uint64_t now) {
    for (const HistoryResend& r : scan_reliable_streams(this->state, now).resends) {
      auto taken = take_history_resend(link, r.side, r.type, r.seq);
      ASSERT_TRUE(taken);
      settle_history_resend(link, r.side, r.type, r.seq, taken->token, true, now);
    }
  };
  const auto receive_unordered = [&](std::uint32_t seq) {
    const SharedBytes frame = frame_of(kUnordered, seq, kReliableUnordered);
    ASSERT_TRUE(reliable_receive(this->state, this->side, frame, read_checked_packet(*frame),
                                 ReliableMode::Unordered));
  };
  // What a scan at `now` would find by walking every stream, whatever the timers say.
  const auto walk_finds_work = [&](std::uint64_t now) {
    const ReliableTimerSpan kept = link.reliable_timers;
    link.reliable_timers.unknown = true;
    const bool work = reliable_scan_has_work(this->state, now);
    link.reliable_timers = kept;
    return work;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::uint64_t now;  // the reading checked
    bool quiet;         // whether the timers are quiet there
    bool work;          // whether the walk finds work there
  };
  const auto ack_first = [&] {
    apply_reliable_ack(link, this->side, kOrdered, 1, ReliableMode::Ordered);
  };
  const auto remove_side = [&] {
    ASSERT_TRUE(remove_node_side(this->state, this->side, 1450));
  };
  const Step steps[] = {
      {"nothing sent yet", [] {}, 1000, true, false},
      {"frames sent", [&] { this->sent(kOrdered, 2, 1000); }, 1050, true, false},
      {"a later frame sent", [&] { this->sent(kOrdered, 1, 1060); }, 1099, true, false},
      {"frames due", [] {}, 1100, false, true},
      {"frames retried", [&] { scan(1100); }, 1160, false, true},  // the third is due
      // The walk ran before the resend restarted the third frame's timer: the timers are quiet
      // again once a walk has seen the resends.
      {"third frame retried", [&] { scan(1160); }, 1170, false, false},
      {"walked after the resends", [&] { scan(1170); }, 1199, true, false},
      {"first frame acknowledged", ack_first, 1199, true, false},
      {"clock gone back", [] {}, 1099, false, true},
      {"timers restarted by the walk", [&] { scan(1099); }, 1150, true, false},
      {"frames given up", [&] { scan(1260); }, 1260, true, false},
      {"gap opened", [&] { this->receive(2); }, 1260, false, true},  // not yet timed
      {"gap timed", [&] { scan(1270); }, 1300, true, false},
      {"gap asked for again", [&] { scan(1370); }, 1400, true, false},
      {"gap closed", [&] { this->receive(1); }, 1400, true, false},
      {"unordered gap opened", [&] { receive_unordered(2); }, 1400, false, true},
      {"unordered gap timed", [&] { scan(1400); }, 1450, true, false},
      {"frame sent ahead of the clock", [&] { this->sent(kOrdered, 1, 1500); }, 1450, false, true},
      {"side removed", remove_side, 1450, false, false},
      {"walked with no side", [&] { scan(1450); }, 1450, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(reliable_timers_quiet(link, step.now), step.quiet);
    EXPECT_EQ(walk_finds_work(step.now), step.work);
    for (std::uint64_t now = 950; now <= 1650; now += 10) {
      for (std::uint64_t reading : {now - 1, now}) {
        if (reliable_timers_quiet(link, reading)) {
          EXPECT_FALSE(walk_finds_work(reading)) << "at " << reading;
        }
      }
    }
  }
}

// A control packed straight from its fields is the packet the builder makes, packed.
TEST(ReliableControlTest, PackedFromItsFieldsAsTheBuiltPacketPacks) {
  const SharedString sender = make_shared_string("relay-7");
  for (std::uint32_t control :
       {kTypeReliableAck, kTypeReliablePacketRequest, kTypeReliablePartialAck}) {
    SCOPED_TRACE(control);
    const ReliableControl fields{control, 4242, 0xFFFFFFF0u};
    const PackedControl packed = pack_reliable_control(fields, sender, 123456789).value();
    const ControlPacket built = make_reliable_control_packet(fields, sender, 123456789).value();
    EXPECT_EQ(packed.priority, built.priority);
    const Packet unpacked = unpack_packet(*packed.bytes).value();
    EXPECT_EQ(unpacked.data_type(), control);
    EXPECT_EQ(unpacked.sender_view(), "relay-7");
    EXPECT_EQ(unpacked.timestamp(), 123456789u);
    EXPECT_TRUE(std::ranges::equal(unpacked.endpoints(), built.packet.endpoints()));
    EXPECT_TRUE(std::ranges::equal(unpacked.payload(), built.packet.payload()));
    EXPECT_EQ(read_reliable_control(unpacked).value().seq, 0xFFFFFFF0u);
    // The bytes differ only where the packet id does.
    const SharedBytes repacked =
        pack_packet(Packet::create(control, built.packet.endpoints(), "relay-7", 123456789,
                                   unpacked.packet_id(), built.packet.payload())
                        .value())
            .value();
    EXPECT_EQ(*repacked, *packed.bytes);
  }
}

// ---- control packets packed from their fields
// --------------------------------------------------------

// A node sends its acknowledgements, partial acknowledgements, packet requests and end-to-end
// acknowledgements packed straight from their fields: the bytes are exactly those of the Packet
// they stand for, and read back as that Packet.
TEST(ControlPacketFields, PackLikeThePacketTheyStandFor) {
  const std::string long_name(300, 'n');
  struct Case {
    const char* what;
    ControlFields fields;
  };
  const std::uint64_t identity = 0xF00DFACE01234567ull;
  const Case cases[] = {
      {"ack", reliable_control_fields({kTypeReliableAck, kOrdered, 1}, make_shared_string("a"), 0)},
      {"request, 2-byte timestamp",
       reliable_control_fields({kTypeReliablePacketRequest, kOrdered, 0xFFFFFFFFu},
                               make_shared_string("node-b"), 128)},
      {"partial ack, long sender",
       reliable_control_fields({kTypeReliablePartialAck, 4095, 77}, make_shared_string(long_name),
                               1'700'000'000'123ull)},
      {"ack, widest timestamp",
       reliable_control_fields({kTypeReliableAck, kUnordered, 2}, make_shared_string("@addr:7"),
                               ~std::uint64_t{0})},
      {"end-to-end ack",
       e2e_ack_fields(identity, e2e_ack_sender_of(make_shared_string("node-a")), 5000)},
      {"end-to-end ack, empty sender id",
       e2e_ack_fields(0, e2e_ack_sender_of(make_shared_string("")), 1)},
  };
  // Also where the compression threshold offers the 8 payload bytes to compression.
  for (const std::uint64_t threshold : {std::uint64_t{128}, std::uint64_t{8}, std::uint64_t{0}}) {
    const TuningScope tuning(threshold);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", threshold " + std::to_string(threshold));
      ASSERT_TRUE(control_fields_valid(c.fields));
      const Packet packet = make_control_packet(c.fields).value().packet;
      std::array<std::uint8_t, kMaxControlPackedBytes> out;
      auto packed = pack_control_fields(c.fields, out);
      ASSERT_TRUE(packed) << packed.error().debug_text();
      const SharedBytes expected = pack_packet(packet).value();
      EXPECT_EQ(std::vector<std::uint8_t>(packed->begin(), packed->end()),
                std::vector<std::uint8_t>(expected->begin(), expected->end()));
      EXPECT_EQ(unpack_packet(*packed).value(), packet);
    }
  }
  // The end-to-end acknowledgement names its sender and carries the identity.
  const Packet ack = make_control_packet(cases[4].fields).value().packet;
  EXPECT_EQ(ack.sender_view(), "E2EACK:node-a");
  EXPECT_EQ(e2e_ack_identity(ack), identity);
  EXPECT_EQ(make_control_packet(cases[5].fields).value().packet.sender_view(), "E2EACK:");
}

// Fields the schema gives no endpoints (or a shape the payload does not fit) are not packed: the
// Packet they stand for cannot be built, and building it gives the error.
TEST(ControlPacketFields, InvalidFieldsAreLeftToThePacket) {
  ControlFields fields =
      reliable_control_fields({kTypeReliableAck, kOrdered, 1}, make_shared_string("a"), 0);
  fields.endpoints = std::make_shared<const std::vector<std::uint32_t>>();
  EXPECT_FALSE(control_fields_valid(fields));
  EXPECT_EQ(make_control_packet(fields).error(), CoreError::empty_endpoints());
  fields = reliable_control_fields({kTypeReliableAck, kOrdered, 1}, make_shared_string("a"), 0);
  fields.shape = WireShape::make_static(ElementKind::UInt32, 3);
  EXPECT_FALSE(control_fields_valid(fields));
  EXPECT_FALSE(make_control_packet(fields));
}

// A packed end-to-end acknowledgement is read straight from its bytes only when unpacking would
// give the same acknowledgement; anything else is left to the general reading.
TEST(ControlPacketFields, PackedEndToEndAcknowledgementsReadFromTheirBytes) {
  const std::uint32_t ack_endpoints[] = {kEndpointError};
  const std::uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* what;
    Packet packet;
    bool read;
  };
  const Case cases[] = {
      {"an end-to-end acknowledgement",
       make_control_packet(e2e_ack_fields(0x0102030405060708ull,
                                          e2e_ack_sender_of(make_shared_string("node-a")), 9))
           .value()
           .packet,
       true},
      {"a hop-by-hop acknowledgement",
       make_control_packet(reliable_control_fields({kTypeReliableAck, kOrdered, 3},
                                                   make_shared_string("node-a"), 9))
           .value()
           .packet,
       false},
      {"nine payload bytes",
       Packet::create(kTypeReliableAck, ack_endpoints, "E2EACK:node-a", 9, 5, nine,
                      WireShape::make_dynamic(ElementKind::UInt8))
           .value(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedBytes bytes = pack_packet(c.packet).value();
    const auto ack = read_packed_e2e_ack(*bytes, read_checked_packet(*bytes).value());
    ASSERT_EQ(ack.has_value(), c.read);
    if (!ack) continue;
    EXPECT_EQ(ack->identity, parse_e2e_ack(PacketForm(bytes)).value());
    EXPECT_EQ(ack->sender, "E2EACK:node-a");
  }
}

// The sender of a link packet is judged by the name the wire address book keeps for it, whether
// or not the reading thread's cache of the book holds that name: a fresh thread's cache holds
// nothing yet.
TEST(ControlPacketFields, SmallLinkPacketJudgesItsSenderPastTheCache) {
  const SharedString acker = e2e_ack_sender_of(make_shared_string("node-cache"));
  const SharedBytes e2e =
      pack_packet(make_control_packet(e2e_ack_fields(77, acker, 300)).value().packet).value();
  const std::uint32_t address = wire_source_address(*acker);
  ASSERT_NE(address_book_kept_name(address), nullptr);
  std::optional<SmallLinkPacket> link;
  bool kept_before = true;
  std::thread reader([&] {
    kept_before = address_book_kept_name(address) != nullptr;
    link = read_small_link_packet(*e2e);
  });
  reader.join();
  EXPECT_FALSE(kept_before);
  ASSERT_TRUE(link && link->e2e_ack);
  EXPECT_EQ(*link->e2e_ack, 77u);
  EXPECT_EQ(link->acker, sender_hash("node-cache"));
}

// A reader that read a link packet before judges the next one by the name the book gives its
// address now: once the book let the address go and recorded it under another name, the same
// bytes are a hop-by-hop control of that sender, no longer an end-to-end acknowledgement.
TEST(ControlPacketFields, SmallLinkPacketJudgesItsSenderByTheBookAsItIsNow) {
  const SharedString acker = e2e_ack_sender_of(make_shared_string("node-renamed"));
  const SharedBytes e2e =
      pack_packet(make_control_packet(e2e_ack_fields(78, acker, 300)).value().packet).value();
  const std::uint32_t address = wire_source_address(*acker);
  const auto before = read_small_link_packet(*e2e);
  ASSERT_TRUE(before && before->e2e_ack);
  EXPECT_EQ(before->acker, sender_hash("node-renamed"));
  // Every entry recorded earlier leaves the book; the address then takes another name.
  for (std::uint32_t i = 0; i < kWireAddressBookCapacity; ++i) {
    address_book_record(0x70000000u + i, "filler");
  }
  address_book_record(address, "node-other");
  ASSERT_EQ(*address_book_lookup(address), "node-other");
  const auto after = read_small_link_packet(*e2e);
  ASSERT_TRUE(after && after->control);
  EXPECT_FALSE(after->e2e_ack);
  EXPECT_FALSE(after->acker);
}

// The link layer's packets read from their bytes alone give what the general reading gives: the
// same control, or the same acknowledged identity, sender and packet identity. Bytes in any
// other shape, or damaged ones, are left to the general reading.
TEST(ControlPacketFields, SmallLinkPacketsReadFromTheirBytes) {
  const std::uint32_t ack_endpoints[] = {kEndpointError};
  const std::uint32_t other_endpoints[] = {kEndpointError, kEndpointDiscovery};
  const std::uint8_t eight[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  auto packed = [](const Packet& packet) {
    const SharedBytes bytes = pack_packet(packet).value();
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  };
  auto control = [&](std::uint32_t kind) {
    return packed(make_control_packet(reliable_control_fields({kind, kOrdered, 0x01020304},
                                                              make_shared_string("node-a"), 300))
                      .value()
                      .packet);
  };
  const std::vector<std::uint8_t> e2e = packed(
      make_control_packet(e2e_ack_fields(0xAABBCCDDEEFF0011ull,
                                         e2e_ack_sender_of(make_shared_string("node-a")), 300))
          .value()
          .packet);
  std::vector<std::uint8_t> damaged = e2e;
  damaged[damaged.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool read;
  };
  const Case cases[] = {
      {"acknowledgement", control(kTypeReliableAck), true},
      {"packet request", control(kTypeReliablePacketRequest), true},
      {"partial acknowledgement", control(kTypeReliablePartialAck), true},
      {"end-to-end acknowledgement", e2e, true},
      {"damaged", damaged, false},
      {"other endpoints (a bitmap)",
       packed(Packet::create(kTypeReliableAck, other_endpoints, "node-a", 1, 3, eight).value()),
       false},
      {"a data type", packed(make_test_packet(kOrdered, std::vector<std::uint8_t>{1})), false},
      {"no packet id",
       packed(Packet::create(kTypeReliableAck, ack_endpoints, "node-a", 1, 0, eight).value()),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto link = read_small_link_packet(c.bytes);
    ASSERT_EQ(link.has_value(), c.read);
    if (!link) continue;
    const CheckedPacket checked = read_checked_packet(c.bytes).value();
    if (const auto hop = read_packed_hop_control(c.bytes, checked)) {
      ASSERT_TRUE(link->control);
      EXPECT_FALSE(link->acker);
      EXPECT_EQ(link->control->control_type, hop->control_type);
      EXPECT_EQ(link->control->data_type, hop->data_type);
      EXPECT_EQ(link->control->seq, hop->seq);
    } else {
      const auto ack = read_packed_e2e_ack(c.bytes, checked);
      ASSERT_TRUE(ack && link->e2e_ack);
      EXPECT_EQ(*link->e2e_ack, ack->identity);
      EXPECT_EQ(link->acker, e2e_ack_sender_address(ack->sender));
      EXPECT_EQ(link->acker, sender_hash("node-a"));
      const SmallPlainPacket& p = link->packet;
      EXPECT_EQ(dedup_hash_fields(p.source_address, p.data_type, p.endpoints, p.timestamp,
                                  p.packet_id, p.payload.size(), p.payload),
                packed_dedup_hash(c.bytes).value());
      // The start of the fold this thread keeps for the sender gives the same identity, read
      // after read (the second finds it kept).
      for (int read = 0; read < 2; ++read) {
        SmallPlainPacket plain;
        SmallLinkFacts facts;
        ASSERT_TRUE(read_small_link_packet_into(c.bytes, false, plain, facts));
        ASSERT_NE(facts.identity_prefix, nullptr);
        EXPECT_EQ(dedup_hash_rest(*facts.identity_prefix, plain.timestamp, plain.packet_id,
                                  plain.payload.size(), plain.payload),
                  packed_dedup_hash(c.bytes).value());
      }
    }
  }
}

// The small reader reads each header integer as the general reading does, whatever its encoded
// length (one byte, a few, past eight), and a header whose integer runs past the body is left to
// the general reading, which refuses it.
TEST(ControlPacketFields, SmallPacketHeaderIntegersOfEveryLength) {
  const std::uint32_t ack_endpoints[] = {kEndpointError};
  const std::uint8_t eight[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    const char* sender;
    std::uint64_t timestamp;
    std::uint16_t packet_id;
  };
  const Case cases[] = {
      {"@addr:2", 0, 1},                         // every integer one byte
      {"@addr:300", 127, 0x7F},                  // two-byte address
      {"node-a", 128, 0x80},                     // a hashed address, up to five bytes
      {"node-a", 1ull << 35, 0xFFFF},            // six bytes; the largest packet id
      {"node-b", (1ull << 56) - 1, 0x3FFF},      // eight bytes
      {"node-b", 1ull << 56, 0x4000},            // nine bytes
      {"node-c", ~std::uint64_t{0}, 0x1234},     // ten bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    const SharedBytes bytes =
        pack_packet(Packet::create(kTypeReliableAck, ack_endpoints, c.sender, c.timestamp,
                                   c.packet_id, eight)
                        .value())
            .value();
    const auto small = read_small_plain_packet(*bytes);
    ASSERT_TRUE(small);
    const WireHeader header = read_checked_packet(*bytes).value().header;
    EXPECT_EQ(small->timestamp, header.timestamp);
    EXPECT_EQ(small->timestamp, c.timestamp);
    EXPECT_EQ(small->packet_id, c.packet_id);
    EXPECT_EQ(small->source_address, wire_source_address(c.sender));
    EXPECT_TRUE(std::ranges::equal(small->payload, eight));
    // The link layer's reader reads the same packet.
    const auto link = read_small_link_packet(*bytes);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->packet.timestamp, c.timestamp);
    EXPECT_EQ(link->packet.packet_id, c.packet_id);
    EXPECT_EQ(link->packet.source_address, small->source_address);
    EXPECT_TRUE(std::ranges::equal(link->packet.endpoints, small->endpoints));
    EXPECT_TRUE(std::ranges::equal(link->packet.payload, eight));
  }
  // Flags 0x08, one endpoint, type 1, eight payload bytes, then a timestamp whose bytes all
  // continue to the end of the body; the trailer is not looked at.
  for (std::size_t body = 5; body <= 14; ++body) {
    SCOPED_TRACE(body);
    std::vector<std::uint8_t> bytes = {kWireFlagPacketId, 1, kTypeReliableAck, 8};
    bytes.resize(body, 0x80);
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    EXPECT_FALSE(read_small_plain_packet(bytes, true));
    EXPECT_FALSE(read_small_link_packet(bytes, true));
    EXPECT_FALSE(read_packet_checked_before(bytes));
  }
}

// ---- received frames ---------------------------------------------------------------------------

// A received packet has one identity whatever form it came in: the duplicate filter's and the
// return route's, asked for in either order and again, are its packed bytes' identity, decoded
// or not. A packet end-to-end delivery does not cover by its type gets no return route.
TEST(ReceivedFrameTest, OneIdentityWhateverTheForm) {
  constexpr std::uint32_t kWithoutMode = 533;
  register_test_type(kOrdered, 40, ReliableMode::Ordered);
  register_test_type(kWithoutMode, 40);
  for (const std::uint32_t type : {kOrdered, kWithoutMode}) {
    SCOPED_TRACE(type);
    const Packet packet = make_test_packet(type);
    const SharedBytes bytes = pack_packet(packet).value();
    const std::uint64_t expected = packed_dedup_hash(*bytes).value();
    const bool routed = type == kOrdered;
    for (const PacketForm& form : {PacketForm(packet), PacketForm(bytes)}) {
      ReceivedFrame identity_first(form, true, true);
      EXPECT_EQ(identity_first.identity(), expected);
      EXPECT_EQ(identity_first.return_route_identity(), routed ? std::optional(expected)
                                                                : std::nullopt);
      ReceivedFrame route_first(form, true, true);
      EXPECT_EQ(route_first.return_route_identity(), routed ? std::optional(expected)
                                                             : std::nullopt);
      EXPECT_EQ(route_first.identity(), expected);
      EXPECT_EQ(route_first.identity(), expected);
    }
  }
}

}  // namespace
}  // namespace vrelmox
