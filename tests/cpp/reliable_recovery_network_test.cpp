// Hop-by-hop reliable delivery keeps going where it used to stop, on both node kinds of the test
// network (discovery off, so the protocol is in force on every reliable side): a resend whose
// queue item was removed by any path is sent again by the next retransmit scan; a middle node
// whose history toward the next hop is full keeps what it acknowledged until there is room, so a
// sustained stream over lossy links arrives exactly once and in order while the sender is told
// when to offer again; a clock that steps back stops neither acknowledgements nor resends.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/tuning.hpp"
#include "queue/budget.hpp"
#include "support/node_access.hpp"
#include "support/reliable_streams.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::numbers_from;
using testing::TestNetwork;

constexpr std::uint32_t kEndpoint = 91;
constexpr std::uint32_t kElsewhere = 92;
constexpr std::uint32_t kOrdered = 593;
constexpr std::uint32_t kUnordered = 594;

void register_schema() {
  testing::register_stream_types("RECOVERY_TEST", kEndpoint, kElsewhere, kOrdered, kUnordered);
}

// What stands between the sender A and the receiver R.
enum class Middle { None, Router, Relay };

const char* middle_name(Middle middle) {
  if (middle == Middle::None) return "A - R";
  return middle == Middle::Router ? "A - B - R" : "A - Relay - R";
}

// A sender Router, the node under test X and a receiving Router in a line, hop-by-hop on every
// link: A - X - R with X a Router or a Relay, or X - R with X the sender itself (Middle::None).
struct Line {
  explicit Line(Middle middle, std::uint64_t seed = 1, LinkOptions links = {},
                std::uint64_t start_ms = 1000)
      : net(seed, start_ms) {
    register_schema();
    links.reliable = true;
    if (middle == Middle::None) {
      x = net.add_node("line-a");
      a = x;
    } else {
      a = net.add_node("line-a");
      x = middle == Middle::Relay ? net.add_relay("line-x") : net.add_node("line-x");
      net.connect(a, x, links);
    }
    r = net.add_node("line-r", {testing::recording_packet_handler(kEndpoint, log)});
    out_link = net.connect(x, r, links);
  }

  bool relay() const { return net.is_relay(x); }
  std::uint64_t out_side() { return net.link(out_link).a.side; }

  Status log_number(std::uint32_t n) {
    const std::uint32_t values[] = {n, ~n};
    return net.node(a).log_now_u32(kOrdered, values, 2);
  }
  std::vector<std::uint32_t> received() { return numbers_from(*log, kOrdered, "line-a"); }

  // X's history entry of `seq` toward R.
  bool resend_on_its_way(std::uint32_t seq) {
    auto check = [&](auto state) {
      return state->link.reliable_tx.at({out_side(), kOrdered}).history.at(seq).resend_pending();
    };
    return relay() ? check(inspect(net.relay(x)).state()) : check(inspect(net.node(x)).state());
  }
  Status retransmit_due() {
    return relay() ? inspect(net.relay(x)).retransmit_due() : inspect(net.node(x)).retransmit_due();
  }
  std::uint64_t queued_resends() {
    if (relay()) return inspect(net.relay(x)).state()->tables.replay_queue.length();
    return inspect(net.node(x)).state()->tables.tx_queue.length();
  }

  TestNetwork net;
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::size_t a = 0, x = 0, r = 0, out_link = 0;
};

// ---- resends removed from the queue -------------------------------------------------------------

TEST(ReliableRecoveryTest, AResendRemovedFromTheQueueIsSentAgainByTheNextScan) {
  struct Path {
    const char* name;
    std::function<void(Line&)> remove;
  };
  const Path paths[] = {
      {"clear_queues",
       [](Line& l) {
         l.relay() ? l.net.relay(l.x).clear_queues() : l.net.node(l.x).clear_queues();
       }},
      {"clear_tx_queue",
       [](Line& l) {
         l.relay() ? l.net.relay(l.x).clear_tx_queue() : l.net.node(l.x).clear_tx_queue();
       }},
      {"egress off and on",
       [](Line& l) {
         auto toggle = [&](auto& node) {
           ASSERT_TRUE(node.set_side_egress_enabled(l.out_side(), false));
           ASSERT_TRUE(node.set_side_egress_enabled(l.out_side(), true));
         };
         l.relay() ? toggle(l.net.relay(l.x)) : toggle(l.net.node(l.x));
       }},
      {"budget eviction",
       [](Line& l) {
         if (l.relay()) {
           auto state = inspect(l.net.relay(l.x)).state();
           ASSERT_TRUE(evict_for_shared_budget(state->tables, QueueBudgetClass::ReplayQueue));
         } else {
           auto state = inspect(l.net.node(l.x)).state();
           ASSERT_TRUE(evict_for_shared_budget(state->tables, QueueBudgetClass::TxQueue));
         }
       }},
  };
  for (const Middle middle : {Middle::None, Middle::Relay}) {
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(middle_name(middle)) + ": " + path.name);
      Line line(middle);
      // The first transmission toward R is lost.
      line.net.link(line.out_link).options.faults.drop = 1.0;
      ASSERT_TRUE(line.log_number(7));
      ASSERT_TRUE(line.net.run_until_quiet());
      line.net.time().advance(250);
      ASSERT_TRUE(line.retransmit_due());
      ASSERT_EQ(line.queued_resends(), 1u);
      ASSERT_TRUE(line.resend_on_its_way(1));

      path.remove(line);
      EXPECT_EQ(line.queued_resends(), 0u);
      EXPECT_FALSE(line.resend_on_its_way(1));
      line.net.link(line.out_link).options.faults.drop = 0;
      ASSERT_TRUE(line.net.run_until_settled());
      EXPECT_EQ(line.received(), std::vector<std::uint32_t>{7});
      EXPECT_EQ(line.net.errors, std::vector<CoreError>{});
    }
  }
}

// ---- a full history toward the next hop --------------------------------------------------------

TEST(ReliableRecoveryTest, AMiddleNodeWithAFullHistoryKeepsWhatItAcknowledged) {
  const LinkOptions lossy{.faults = {.drop = 0.3}};
  for (const Middle middle : {Middle::Router, Middle::Relay}) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(std::string(middle_name(middle)) + " seed " + std::to_string(seed));
      Line line(middle, seed, lossy);
      // Four packets offered per millisecond: far more than a lossy hop carries, so A's history
      // fills and the middle node's history toward R fills behind it.
      std::vector<testing::Stream> streams = {{line.a, kOrdered, 600}};
      testing::run_streams(line.net, streams, 1, {}, 4);
      testing::expect_exactly_once(streams[0], *line.log, "line-a", true);
      EXPECT_EQ(line.net.errors, std::vector<CoreError>{});
      // The sender was told to offer again, with the reason.
      EXPECT_GT(streams[0].refused, 0u);
      EXPECT_EQ(streams[0].refusal,
                CoreError::packet_too_large("router reliable history full"));
    }
  }
}

TEST(ReliableRecoveryTest, APacketRefusedAtTheOriginIsAClearErrorAndNothingSpins) {
  Line line(Middle::None);
  line.net.link(line.out_link).options.faults.drop = 1.0;  // nothing is acknowledged
  const std::uint64_t limit = runtime_tuning::reliable_max_pending();
  for (std::uint32_t n = 0; n < limit; ++n) ASSERT_TRUE(line.log_number(n));
  EXPECT_EQ(line.log_number(99).error(),
            CoreError::packet_too_large("router reliable history full"));
  // Queued by the host, the packet waits for room instead: the loop ends with it still queued.
  const std::uint32_t values[] = {100, ~100u};
  ASSERT_TRUE(line.net.node(line.a).log_queued_u32(kOrdered, values, 2));
  ASSERT_TRUE(line.net.node(line.a).process_all_queues(0));
  EXPECT_EQ(inspect(line.net.node(line.a)).state()->tables.tx_queue.length(), 1u);
  line.net.link(line.out_link).options.faults.drop = 0;
  ASSERT_TRUE(line.net.run_until_settled());
  std::vector<std::uint32_t> expected;
  for (std::uint32_t n = 0; n < limit; ++n) expected.push_back(n);
  expected.push_back(100);
  EXPECT_EQ(line.received(), expected);
}

// ---- a clock that steps back --------------------------------------------------------------------

TEST(ReliableRecoveryTest, AClockSteppingBackStopsNeitherAcknowledgementsNorResends) {
  const LinkOptions lossy{.faults = {.drop = 0.2, .duplicate = 0.1, .reorder = 0.2}};
  for (const Middle middle : {Middle::Router, Middle::Relay}) {
    SCOPED_TRACE(middle_name(middle));
    Line line(middle, 3, lossy, 1'000'000);
    std::vector<testing::Stream> streams = {{line.a, kOrdered, 300}, {line.a, kUnordered, 100}};
    auto set_drop = [&](double drop) {
      for (std::size_t link : {std::size_t{0}, line.out_link}) {
        line.net.link(link).options.faults.drop = drop;
      }
    };
    testing::run_streams(line.net, streams, 25, [&](std::uint64_t round) {
      // Rounds 30 to 69: nothing gets through while the clock runs backwards (50 ms back per
      // round, 25 forward): no time passes for the timers, so no frame spends its retries (a
      // timer read modulo 2^64 would find every frame due at every scan and give it up).
      if (round == 30) set_drop(1.0);
      if (round >= 30 && round < 70) line.net.time().set(line.net.time().now_ms.load() - 50);
      if (round == 70) set_drop(0.2);
      // Then, every 40 rounds, one step 30 s back.
      if (round >= 80 && round % 40 == 0) {
        line.net.time().set(line.net.time().now_ms.load() - 30'000);
      }
    });
    testing::expect_exactly_once(streams[0], *line.log, "line-a", true);
    testing::expect_exactly_once(streams[1], *line.log, "line-a", false);
    EXPECT_EQ(line.net.errors, std::vector<CoreError>{});
  }
}

// ---- bad clock readings -------------------------------------------------------------------------

// A - R on a lossy link, reliable traffic from the first millisecond, hop by hop (discovery off)
// or end to end (discovery on, so hop-by-hop stands aside). In the middle of the stream A's or
// R's host clock reads bad: 0 (a clock callback that failed), 10^13 (junk years ahead) or half an
// hour ahead; once, whichever of the node's next readings it is (its time sync, discovery,
// receive, transmit, retransmission or expiry step takes it), or for every reading of one round
// (a whole call of each kind), of three rounds, or of a second. The node takes it for no step of
// the clock: A sends no more frames than in the same run without the bad readings (no burst of
// resends), nothing is given up, and every packet arrives exactly once.
TEST(ReliableRecoveryTest, BadClockReadingsSendNoBurstAndGiveNothingUp) {
  const LinkOptions lossy{.faults = {.drop = 0.2, .duplicate = 0.1, .reorder = 0.1}};
  constexpr std::uint64_t kStart = 5'000'000;
  constexpr std::uint64_t kStepMs = 25;
  struct Run {
    std::uint64_t frames = 0;  // frames of the streams' types A handed to its link
    std::uint64_t given_up = 0;
  };
  struct Glitch {
    std::size_t node = 0;  // 0: A, 1: R
    std::uint64_t ms = 0;
    std::uint64_t after = 0;   // good readings before it
    std::uint64_t rounds = 0;  // 0: one reading; else every reading for this many rounds
  };
  auto run = [&](bool end_to_end, std::optional<Glitch> glitch) {
    LinkOptions links = lossy;
    links.discovery = end_to_end;
    Line line(Middle::None, 5, links, kStart);
    Run result;
    line.net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto header = read_packet_header(frame.bytes);
      if (link == line.out_link && towards_b && header &&
          (header->data_type == kOrdered || header->data_type == kUnordered)) {
        ++result.frames;
      }
    };
    std::vector<testing::Stream> streams = {{line.a, kOrdered, 80}, {line.a, kUnordered, 80}};
    testing::run_streams(
        line.net, streams, kStepMs,
        [&](std::uint64_t round) {
          if (!glitch) return;
          if (round != 40) return;
          const std::size_t node = glitch->node == 0 ? line.a : line.r;
          if (glitch->rounds == 0) {
            line.net.glitch_clock(node, glitch->ms, glitch->after);
          } else {
            line.net.glitch_clock_for(node, glitch->ms, glitch->rounds * kStepMs);
          }
        },
        2);
    line.net.run_for(5000);  // end-to-end retransmissions still due
    testing::expect_exactly_once(streams[0], *line.log, "line-a", !end_to_end);
    testing::expect_exactly_once(streams[1], *line.log, "line-a", false);
    EXPECT_EQ(line.net.errors, std::vector<CoreError>{});
    for (std::size_t node : {line.a, line.r}) {
      const ReliableStats stats = line.net.node(node).export_runtime_stats().reliable;
      result.given_up += stats.reliable_frames_given_up + stats.end_to_end_given_up;
    }
    return result;
  };
  const std::vector<Glitch> glitches = [&] {
    std::vector<Glitch> all;
    for (std::size_t node : {0, 1}) {
      for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{10'000'000'000'000}}) {
        for (std::uint64_t after = 0; after < 6; ++after) all.push_back({node, bad, after, 0});
      }
      for (std::uint64_t bad :
           {std::uint64_t{0}, std::uint64_t{10'000'000'000'000}, kStart + 1'800'000}) {
        for (std::uint64_t rounds : {std::uint64_t{1}, std::uint64_t{3}, 1000 / kStepMs}) {
          all.push_back({node, bad, 0, rounds});
        }
      }
    }
    return all;
  }();
  for (bool end_to_end : {false, true}) {
    const Run baseline = run(end_to_end, std::nullopt);
    EXPECT_EQ(baseline.given_up, 0u);
    for (const Glitch& glitch : glitches) {
      SCOPED_TRACE(std::string(end_to_end ? "end to end, " : "hop by hop, ") +
                   (glitch.node == 0 ? "sender" : "receiver") + " reads " +
                   std::to_string(glitch.ms) + " after " + std::to_string(glitch.after) +
                   (glitch.rounds ? " for " + std::to_string(glitch.rounds) + " rounds" : ""));
      const Run glitched = run(end_to_end, glitch);
      // No burst: a held reading may shift a timer by a round, a frame or three at most.
      EXPECT_LE(glitched.frames, baseline.frames + 3) << "baseline " << baseline.frames;
      EXPECT_EQ(glitched.given_up, 0u);
    }
  }
}

}  // namespace
}  // namespace vrelmox
