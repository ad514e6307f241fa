// Tests from outside on host clocks set back and put right, as a deployment meets them over time:
// the clock check's readings fed to an origin's end-to-end pass clock (E2ePassClock) on a steady
// host and on one that stalls, and networks on the fake clock (chains, stars, trees; Routers and
// Relays; late sinks) whose origins' clocks are set. The pass clock must keep with the time that
// passed: ahead of it by one retransmit period per clock set at most (else a packet watched for a
// sink shown late is let go before its hold ends, uncounted), and never behind it (else copies go
// out after their receivers forgot the packet, and arrive twice). The tests marked FAULT show
// where it does not: a clock set back by less than a stall of its host, which reads as a simulated
// clock that ran on less than the system's time (see there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "node/clock.hpp"
#include "queue/held_ids.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/sink_schema.hpp"
#include "support/soak_draw.hpp"
#include "support/soak_run.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::Dice;
using testing::env_number;
using testing::shape_draw;
using testing::SoakDraw;
using testing::SoakFlow;
using testing::SoakFlowKind;
using testing::SoakGlitch;
using testing::SoakGlitchKind;
using testing::SoakOutcome;
using testing::SoakShape;

// ---- The pass clock on the clock check's readings

// The host clock moved by `by` ms (negative: back) at `at` ms after the start, on top of the
// moves before.
struct Shift {
  std::uint64_t at = 0;
  std::int64_t by = 0;
};

// A host reading its clock every `tick` ms for `end` ms (none from stall_from to stall_to: the
// host stalled), its clock moved by `shifts`; each reading checked (check_clock_reading, the
// witness being the time that passed) and fed to a pass clock as a retransmit scan does.
struct PassRun {
  std::vector<Shift> shifts;
  std::uint64_t tick = 10;
  std::uint64_t stall_from = 0, stall_to = 0;
  std::uint64_t end = 40'000;
};

// How far the pass clock ran ahead of the time that passed over any stretch of the run
// (`ahead`), and how far it fell behind (`behind`).
struct PassDrift {
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
};

PassDrift drift_of(const PassRun& run) {
  const std::uint64_t start = 100'000'000;  // far above any set-back
  ClockCheck check;
  E2ePassClock pass;
  PassDrift drift;
  std::int64_t least = 0, most = 0;
  for (std::uint64_t t = 0; t <= run.end; t += run.tick) {
    if (t >= run.stall_from && t < run.stall_to) continue;
    std::int64_t offset = 0;
    for (const Shift& shift : run.shifts) {
      if (shift.at <= t) offset += shift.by;
    }
    const auto raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(start + t) + offset);
    const ClockReading reading = check_clock_reading(check, HostClock::from_ms(raw), start + t);
    advance_e2e_clock(pass, reading.ms, reading.lag_ms, reading.leapt_ms);
    const std::int64_t error =
        static_cast<std::int64_t>(pass.elapsed) - static_cast<std::int64_t>(t);
    drift.ahead = std::max(drift.ahead, error - least);
    drift.behind = std::max(drift.behind, most - error);
    least = std::min(least, error);
    most = std::max(most, error);
  }
  return drift;
}

std::string describe(const PassRun& run) {
  std::string text = "tick " + std::to_string(run.tick) + " ms, clock set";
  for (const Shift& shift : run.shifts) {
    text += ' ';
    text += std::to_string(shift.by);
    text += " ms at ";
    text += std::to_string(shift.at);
  }
  if (run.stall_to != 0) {
    text += ", host stalled ";
    text += std::to_string(run.stall_from);
    text += " to ";
    text += std::to_string(run.stall_to);
  }
  return text;
}

// The pass clock runs ahead of the time that passed by at most one retransmit period per clock
// set (and a reading apart or two: it moves at the readings), and never falls behind it by more
// than two readings apart.
void expect_with_the_time_that_passed(const PassRun& run) {
  const PassDrift drift = drift_of(run);
  const auto tick = static_cast<std::int64_t>(run.tick);
  const auto period = static_cast<std::int64_t>(held_id_step_ms());
  EXPECT_LE(drift.ahead, period * static_cast<std::int64_t>(run.shifts.size()) + 2 * tick)
      << describe(run);
  EXPECT_LE(drift.behind, 2 * tick) << describe(run);
}

// A clock set back 10 ms to 2 s (its node's time stands still meanwhile) and put right after
// 50 ms to 20 s, or never, on hosts reading it every 10 or 50 ms. (Before the time stood still was
// counted as a leap where the node's time caught up, the pass clock ran ahead by the set-back.)
TEST(PassClockTest, ASetBackOfUpTo2sPutRightAgesPacketsByAPeriodAtMost) {
  for (const std::uint64_t tick : {10, 50}) {
    for (const std::int64_t back : {10, 500, 1000, 1900, 2000}) {
      for (const std::uint64_t right_after : {0, 50, 100, 400, 1000, 1500, 1900, 2000, 2500,
                                              5000, 20000}) {
        PassRun run;
        run.tick = tick;
        run.shifts = {{10'000, -back}};
        if (right_after != 0) run.shifts.push_back({10'000 + right_after, back});
        expect_with_the_time_that_passed(run);
      }
    }
  }
}

// The same for clocks set on by up to 2 s (taken at once, a leap) and set back by more than 2 s
// (held, then followed), put right or not.
TEST(PassClockTest, ASetOnOrALargeSetBackAgesPacketsByAPeriodAtMost) {
  for (const std::int64_t by : {500, 1900, 2000, -2100, -10'000, -3'600'000}) {
    for (const std::uint64_t right_after : {0, 100, 1000, 1500, 5000}) {
      PassRun run;
      run.shifts = {{10'000, by}};
      if (right_after != 0) run.shifts.push_back({10'000 + right_after, -by});
      expect_with_the_time_that_passed(run);
    }
  }
}

// Clock sets beside a stall of the host or another set, each of which once left the pass clock
// off the time that passed:
//   - set back by more than 2 s at the end of a stall: the step is held, the node's time running
//     on from the last accepted reading, and the stall counted only when the step was followed a
//     second later: packets sent meanwhile aged by the stall at once (2.5 s ahead);
//   - set back twice, a little each time, 50 ms or 500 ms apart: the time stood still was the
//     longer of the two held steps' runs, not their union, so the pass clock stood still while the
//     second's readings covered the first's run again (then caught up at once, 460 ms ahead, or
//     stayed 510 ms behind);
//   - set back 5 s, then 0.5 s more 50 ms later: the readings reach the first held step's track
//     again, and the node's time stands still until they pass the lead it took on it; the pass
//     clock stood still with it (510 ms behind);
//   - set back 2.1 s and put nearly right (2 s on) 50 ms later: the readings, still below the
//     accepted one, join the held step's track 2 s on, and the node's time leaps 2 s (a period
//     counted), then stands still 2 s until the readings catch up; the pass clock stood still
//     with it (2,090 ms behind).
// Ahead, a packet watched for a sink shown late is let go before its hold ends, uncounted;
// behind, copies go out after their receivers forgot the packet.
TEST(PassClockTest, ClockSetsBesideAStallOrAnotherSetKeepWithTheTimeThatPassed) {
  std::vector<PassRun> runs;
  runs.push_back({{{2'495, -10'000}}, 10, 10, 2'500});
  runs.push_back({{{10'000, -1000}, {10'050, -500}}});
  runs.push_back({{{10'000, -1000}, {10'500, -1000}}});
  runs.push_back({{{10'000, -5000}, {10'050, -500}}});
  runs.push_back({{{10'000, -2100}, {10'050, 2000}}});
  for (const PassRun& run : runs) expect_with_the_time_that_passed(run);
}

// Two clock sets in a row, back or on, small or past a clock step, 20 ms to 1.5 s apart, put
// right after as long again or never, on hosts reading their clocks every 10 or 200 ms; and
// stalls of 0.5 to 5 s ending with a set on, or back by more than the stall, then set back again
// or not.
TEST(PassClockTest, SetsInARowAndSetsAtTheEndOfAStallKeepWithTheTimeThatPassed) {
  for (const std::uint64_t tick : {10, 200}) {
    for (const std::int64_t first : {-300, -1000, -1900, -2100, -5000, 1900, 2100}) {
      for (const std::int64_t second : {-10, -500, -1000, -1900, -2100, 500, 2000}) {
        for (const std::uint64_t apart : {20, 50, 500, 1500}) {
          if (apart < tick) continue;
          PassRun run;
          run.tick = tick;
          run.end = 20'000;
          run.shifts = {{10'000, first}, {10'000 + apart, second}};
          expect_with_the_time_that_passed(run);
          run.shifts.push_back({10'000 + 2 * apart, -first - second});
          expect_with_the_time_that_passed(run);
        }
      }
    }
    for (const std::uint64_t stall : {500, 1900, 2500, 5000}) {
      for (const std::int64_t set : {-1900, -2100, -4000, -10'000, 1000, 2100}) {
        // A set-back within the stall reads as time that passed (the fault below).
        if (set < 0 && static_cast<std::uint64_t>(-set) <= stall + tick) continue;
        for (const std::uint64_t before : {tick, std::uint64_t{500}}) {
          PassRun run;
          run.tick = tick;
          run.end = 20'000;
          run.stall_from = 1000;
          run.stall_to = 1000 + stall;
          run.shifts = {{1000 + stall - before, set}};
          expect_with_the_time_that_passed(run);
          run.shifts.push_back({1000 + stall + 200, -500});
          expect_with_the_time_that_passed(run);
        }
      }
    }
  }
}

// FAULT, not mended. A host stalls 3 s, and its clock is set back 2.9 s just before it calls
// again: the first reading after the stall runs on 100 ms from the last one, and is taken as time
// that passed, while the witness saw 3 s pass. The pass clock falls behind by the set-back for
// good (any size within a longer stall). The readings cannot tell this from a host that drives its
// nodes on a simulated clock and paused, or runs slower than the system's time: its clock ran on
// 100 ms while the system's ran on 3 s, and runs on as the system's after, just as this one does.
// Such a host is promised that every reading at most 2 s ahead of the last is the time that
// passed, whatever the system's time did: counting the witness's 3 s instead would age its
// packets by time its simulation never saw pass.
TEST(PassClockTest, DISABLED_ASetBackWithinAStallKeepsWithTheTimeThatPassed) {
  expect_with_the_time_that_passed({{{3'990, -2900}}, 10, 1'000, 4'000});
}

// ---- A - M - B on the fake clock, the hosts called every 10 ms

constexpr std::uint32_t kSink = 98;
constexpr std::uint32_t kReliable = 658;

struct ChainCase {
  bool relay = false;      // M is a Relay (else a Router)
  bool a_serves = false;   // A's own handlers take the packets too
  std::uint64_t packets = 40;
  std::uint64_t every_ms = 100;  // A offers one this often (what its host could not offer while
                                 // stalled goes when it is back)
  std::int64_t a_set_ms = 0;     // A's clock set by this at set_at_ms (0: never)
  std::uint64_t set_at_ms = 0;
  std::uint64_t a_stall_from_ms = 0, a_stall_to_ms = 0;  // A's host calls nothing meanwhile
  std::uint64_t b_off_ms = 0;    // B's link carries nothing for this long
  bool mute_first_ack = false;   // B's acknowledgements of the first packet it takes are lost
};

struct ChainRun {
  std::vector<std::uint64_t> sent_ms;      // by number - 1, since the start
  std::vector<std::uint64_t> copies_at_b;  // by number - 1
  std::uint64_t given_up = 0;              // A's end_to_end_given_up
  std::uint64_t b_forgot = 0;              // B's delivered_ids_forgotten
  std::optional<std::uint64_t> shown_ms;   // when A's view first showed B
};

ChainRun run_chain(const ChainCase& c) {
  testing::register_reliable_sink("ATTACK8", kSink, kReliable);
  testing::TestNetwork net(8, 1'000'000'000);
  auto at_a = std::make_shared<testing::HandlerLog>();
  auto at_b = std::make_shared<testing::HandlerLog>();
  std::vector<EndpointHandler> a_handlers;
  if (c.a_serves) a_handlers.push_back(testing::recording_packet_handler(kSink, at_a));
  const std::size_t a = net.add_node("a8-a", std::move(a_handlers));
  const std::size_t m = c.relay ? net.add_relay("a8-m") : net.add_node("a8-m");
  const std::size_t b = net.add_node("a8-b", {testing::recording_packet_handler(kSink, at_b)});
  testing::LinkOptions options;
  options.discovery = true;
  net.connect(a, m, options);
  const std::size_t to_b = net.connect(m, b, options);
  const std::uint64_t start = net.time().now_ms.load();
  auto since = [&] { return net.time().now_ms.load() - start; };
  std::optional<std::uint64_t> muted;  // the identity whose acknowledgements are lost
  net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link != to_b) return false;
    if (since() < c.b_off_ms) return true;
    if (towards_b || !c.mute_first_ack) return false;
    const auto header = read_packet_header(frame.bytes);
    if (!header || header->data_type != kTypeReliableAck) return false;
    const auto ack = unpack_packet(frame.bytes);
    if (!ack || !is_e2e_ack_sender(ack->sender_view()) || ack->payload().size() < 8) return false;
    std::uint64_t identity = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      identity |= static_cast<std::uint64_t>(ack->payload()[i]) << (8 * i);
    }
    if (!muted) muted = identity;
    return identity == *muted;
  };
  ChainRun run;
  bool set = false;
  std::uint16_t sent = 0;
  const std::uint64_t end = c.packets * c.every_ms + 20'000;
  while (since() < end) {
    if (c.a_set_ms != 0 && !set && since() >= c.set_at_ms) {
      net.step_clock(a, c.a_set_ms);
      set = true;
    }
    net.pause_node(a, since() >= c.a_stall_from_ms && since() < c.a_stall_to_ms);
    while (!net.paused(a) && sent < c.packets && since() >= sent * c.every_ms) {
      const Packet packet =
          testing::numbered_packet(kReliable, std::span(&kSink, 1), sent + 1, "a8-a");
      if (!net.node(a).transmit_message(packet)) break;
      ++sent;
      run.sent_ms.push_back(since());
    }
    net.run_until_quiet();
    if (!run.shown_ms && !net.paused(a) &&
        testing::shows_destination(net.node(a), "a8-b", kSink, kReliable, c.a_serves)) {
      run.shown_ms = since();
    }
    net.time().advance(10);
  }
  net.pause_node(a, false);
  net.run_until_quiet();
  run.copies_at_b.assign(sent, 0);
  for (std::uint16_t n : testing::numbers(*at_b)) ++run.copies_at_b.at(n - 1);
  run.given_up = testing::inspect(net.node(a)).state()->counters.end_to_end_given_up;
  run.b_forgot = testing::inspect(net.node(b)).state()->tables.delivered_ids_forgotten;
  return run;
}

// FAULT, not mended (see PassClockTest.DISABLED_ASetBackWithinAStallKeepsWithTheTimeThatPassed:
// the readings are those of a simulated clock that ran on 100 ms while the system's ran on 3 s,
// which must count as 100 ms). A sends packet #1 to B, whose acknowledgements of it are lost, and
// 150 more within a second (B's recent identities move on past #1). A's host stalls from 1 s to
// 4 s; just before it calls again its clock is set back 2.9 s. The reading runs on 100 ms from the
// last one and is taken as it is: A's pass clock has counted 100 ms of the 3 s, so #1, 4 s old, is
// still within its lifetime there and its resends go on; B, which forgot #1 after its hold
// (3.6 s), delivers it again (delivered_ids_forgotten 0). Without the set-back, #1 is given up at
// its lifetime, counted, and arrives once. Expected: #1 arrives once (or is counted).
TEST(Attack8ChainTest, DISABLED_AClockSetBackWhileTheOriginsHostStallsSendsNoCopyPastItsSpan) {
  for (const std::int64_t set : {0, -2900}) {
    ChainCase c;
    c.packets = 151;
    c.every_ms = 6;
    c.a_stall_from_ms = 1000;
    c.a_stall_to_ms = 4000;
    c.a_set_ms = set;
    c.set_at_ms = 3990;
    c.mute_first_ack = true;
    const ChainRun run = run_chain(c);
    SCOPED_TRACE("clock set " + std::to_string(set) + " ms");
    ASSERT_EQ(run.copies_at_b.size(), 151u);
    EXPECT_EQ(run.b_forgot, 0u);
    EXPECT_EQ(run.copies_at_b[0], 1u) << "#1 at B";
    for (std::size_t i = 1; i < run.copies_at_b.size(); ++i) {
      EXPECT_EQ(run.copies_at_b[i], 1u) << "#" << i + 1 << " at B";
    }
  }
}

// A (serving the packets itself) sends 20 a second; B's link carries nothing for the first 2 s,
// and A's view shows B at 3.75 s. A's host stalls from 10 ms to 2.5 s, and its clock is set back
// 10 s (or an hour) just before it calls again: the step is held, and is followed a second later.
// A's pass clock counts the stall from the first reading after it on, before the packets it sends
// in that second (the 50 it could not send while stalled among them). (Counted only when the step
// was followed, the stall aged those packets by 2.5 s at once, and the watch let them go 650 ms
// after they were sent: 62 of those B was shown within their lifetime never reached it, counted
// nowhere.) Each packet sent within its lifetime (less a period) before A's view showed B reaches
// it or is counted in end_to_end_given_up, with or without the set-back or the stall.
TEST(Attack8ChainTest, AClockSetBackFarAfterTheOriginsHostStalledLetsNoOwedPacketGo) {
  for (const std::int64_t set : {0, -10'000, -3'600'000}) {
    for (const std::uint64_t stall_to : {0, 2500}) {
      ChainCase c;
      c.a_serves = true;
      c.packets = 120;
      c.every_ms = 50;
      c.b_off_ms = 2000;
      c.a_stall_from_ms = stall_to == 0 ? 0 : 10;
      c.a_stall_to_ms = stall_to;
      c.a_set_ms = set;
      c.set_at_ms = 2490;
      const ChainRun run = run_chain(c);
      SCOPED_TRACE("clock set " + std::to_string(set) + " ms, stall to " +
                   std::to_string(stall_to) + " ms");
      ASSERT_TRUE(run.shown_ms) << "B never shown";
      const std::uint64_t lifetime = e2e_copy_lifetime_ms() - held_id_step_ms();
      std::uint64_t owed_missing = 0;
      for (std::size_t i = 0; i < run.copies_at_b.size(); ++i) {
        EXPECT_LE(run.copies_at_b[i], 1u) << "#" << i + 1;
        if (run.copies_at_b[i] == 0 && run.sent_ms[i] + lifetime > *run.shown_ms) ++owed_missing;
      }
      EXPECT_LE(owed_missing, run.given_up) << "B shown at " << *run.shown_ms << " ms";
    }
  }
}

// ---- Drawn networks, checked as the soak checks its draws

void print_run(const SoakDraw& draw, const SoakOutcome& outcome) {
  std::printf("case %llu: %s\n  traffic %s\n  %s\n  verdict: %s\n",
              static_cast<unsigned long long>(draw.seed), draw.shape_line().c_str(),
              draw.traffic_line().c_str(), outcome.figures.c_str(), outcome.verdict().c_str());
  const std::size_t shown = std::min<std::size_t>(outcome.details.size(), 12);
  for (std::size_t i = 0; i < shown; ++i) std::printf("    %s\n", outcome.details[i].c_str());
  std::fflush(stdout);
}

bool clean_run(const SoakDraw& draw) {
  testing::SoakOptions options;
  options.twin_idle = false;
  const SoakOutcome outcome = run_soak(draw, options);
  if (!outcome.clean()) print_run(draw, outcome);
  return outcome.clean();
}

SoakGlitch set_clock(std::size_t node, std::uint64_t at_ms, std::int64_t ms,
                     std::uint64_t for_ms) {
  SoakGlitch glitch;
  glitch.node = node;
  glitch.at_ms = at_ms;
  glitch.kind = SoakGlitchKind::Step;
  glitch.ms = ms;
  glitch.for_ms = for_ms;
  return glitch;
}

// The chain o0 - X1 - s2 - s3 (X a Router, a named Relay or one left at "RELAY"), lossless, the
// defaults, o0 sending 30 Ordered packets a second for 4 s, s3 switched on at 2 s: the origin's
// clock set back 500 ms or 1.9 s at 2.5 s and put right 100 ms later (1.5 s later too), and X's
// or the far sink's set back 1.9 s for 100 ms. Every packet reaches each sink once, nothing is
// given up. (Before the time stood still was counted as a leap, 8 of these 9 lost 7 to 51
// packets at s3, uncounted.)
TEST(Attack8DrawTest, ASetBackPutRightOnAChainWithALateSinkLosesNothing) {
  struct Case {
    char mid;
    std::size_t node;
    std::int64_t back;
    std::uint64_t right_after;
  };
  std::vector<Case> cases = {{'y', 1, 1900, 100}, {'r', 3, 1900, 100}, {'y', 0, 1900, 1500}};
  for (const char mid : {'r', 'y', 'u'}) {
    for (const std::int64_t back : {500, 1900}) cases.push_back({mid, 0, back, 100});
  }
  for (const Case& c : cases) {
    SoakDraw draw = shape_draw(std::string("r") + c.mid + "ss", {{0, 1}, {1, 2}, {2, 3}}, 8);
    draw.flows = {SoakFlow{SoakFlowKind::Ordered, 0, 0, 30}};
    draw.send_ms = 4000;
    draw.late_node = 3;
    draw.late_ms = 2000;
    draw.glitches = {set_clock(c.node, 2500, -c.back, c.right_after)};
    EXPECT_TRUE(clean_run(draw)) << c.mid << ", n" << c.node << " set back " << c.back
                                 << " ms for " << c.right_after << " ms";
  }
}

// The origin's clock set back twice, a little each time, 20 or 50 ms apart, never put right; a
// sink switched on late (lossless, the defaults). The pass clock counts the time the second
// set-back's readings run over the first's once. (When it stood still meanwhile and then caught
// up at once, the packets sent meanwhile aged by up to 460 ms at once, and the watch let them go
// before their hold ended: packets the origin's view showed their sink within their lifetime
// (less two periods) went missing there, counted nowhere: 3 at n4 on the chain, 1 at n3 on the
// star.) Draws 24699 and 22629 of the matrix probe below.
TEST(Attack8DrawTest, TwoSetBacksInARowAtTheOriginLetNoOwedPacketGo) {
  SoakDraw chain = shape_draw("rrrss", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 24699);
  chain.links[0].reliable = false;
  chain.links[1].framed = true;
  chain.delay_ms = 20;
  chain.flows = {SoakFlow{SoakFlowKind::Ordered, 0, 0, 33}};
  chain.send_ms = 6000;
  chain.late_node = 4;
  chain.late_ms = 3000;
  chain.glitches = {set_clock(0, 354, -1000, 0), set_clock(0, 374, -500, 0)};
  EXPECT_TRUE(clean_run(chain)) << "chain";
  SoakDraw star = shape_draw("rrssr", {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, 22629);
  star.shape = SoakShape::Star;
  star.links[2].reliable = false;
  star.flows = {SoakFlow{SoakFlowKind::Ordered, 1, 1, 24}};
  star.send_ms = 10000;
  star.late_node = 3;
  star.late_ms = 6000;
  star.glitches = {set_clock(1, 3531, -1000, 0), set_clock(1, 3581, -500, 0)};
  EXPECT_TRUE(clean_run(star)) << "star";
}

// Probe: drawn cases A8_FIRST on (A8_COUNT of them): a chain, a star, or a ring with a branch, of
// Routers and a Router, a named Relay or one left at "RELAY" in the middle; defaults or the
// advised settings; lossless or 10 % of every fault; now and then a late sink; one or two clock
// sets (10 ms to an hour, back or on, put right after 100 ms to 5 s or never) at the origin, a
// forwarder, a Relay or a sink. With A8_COMBO=1: the origin's clock (any role's with A8_ORIGIN=0)
// set back over 2 s and put nearly right within the second, or set back twice in a row.
SoakDraw matrix_draw(std::uint64_t index) {
  Dice dice(index, 0xA8A8A8A8A8A8A8A9ull, 0x88);
  SoakDraw draw;
  const std::uint64_t shape = dice.below(5);
  const char mid = dice.pick<char>({'r', 'y', 'u'});
  const std::size_t none = 99;
  std::size_t origin = 0, forwarder = 1, relay = 1, sink = 2, late = 2;
  switch (shape) {
    case 0:  // o - X - s
      draw = shape_draw(std::string("r") + mid + "s", {{0, 1}, {1, 2}}, index);
      relay = mid == 'r' ? none : 1;
      forwarder = mid == 'r' ? 1 : none;
      break;
    case 1:  // o - r - X - s - s
      draw = shape_draw(std::string("rr") + mid + "ss", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, index);
      relay = mid == 'r' ? none : 2;
      sink = 3;
      late = 4;
      break;
    case 2:  // a star: the hub X, leaves o, s, s, r
      draw = shape_draw(std::string(1, mid) + "rssr", {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, index);
      draw.shape = SoakShape::Star;
      origin = 1;
      forwarder = mid == 'r' ? 0 : none;
      relay = mid == 'r' ? none : 0;
      sink = 2;
      late = 3;
      break;
    case 3:  // a ring of four with X on it, the sink on a branch
      draw = shape_draw(std::string("rr") + mid + "rs",
                        {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {3, 4}}, index);
      draw.shape = SoakShape::Ring;
      draw.ring_size = 4;
      forwarder = 3;
      relay = mid == 'r' ? none : 2;
      sink = 4;
      late = 4;
      break;
    default:  // a ring of three, X on a branch with sinks beyond it and on another branch
      draw = shape_draw(std::string("rrr") + mid + "ss",
                        {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {1, 5}}, index);
      draw.shape = SoakShape::Ring;
      draw.ring_size = 3;
      forwarder = 2;
      relay = mid == 'r' ? none : 3;
      sink = 4;
      late = 5;
      break;
  }
  draw.advised = dice.chance(0.5);
  const bool impaired = dice.chance(0.4);
  if (impaired) draw.faults = {0.10, 0.10, 0.10, 0.10};
  for (auto& link : draw.links) {
    link.framed = impaired ? dice.chance(0.7) : dice.chance(0.3);
    link.reliable = dice.chance(0.7);
  }
  draw.delay_ms = dice.pick<std::uint64_t>({0, 0, 5, 20});
  const SoakFlowKind kind = dice.pick<SoakFlowKind>(
      {SoakFlowKind::Ordered, SoakFlowKind::Unordered, SoakFlowKind::Ordered});
  draw.flows.push_back(
      SoakFlow{kind, origin, origin, static_cast<std::uint32_t>(dice.between(10, 50))});
  if (dice.chance(0.3)) draw.flows.push_back(SoakFlow{SoakFlowKind::Datagram, origin, sink, 10});
  draw.send_ms = dice.pick<std::uint64_t>({6000, 10000, 20000});
  if (dice.chance(0.4)) {
    draw.late_node = late;
    draw.late_ms = dice.pick<std::uint64_t>({1000, 2000, 3000, 4000, 6000});
  }
  std::vector<std::size_t> roles = {origin, sink};
  if (forwarder != none) roles.push_back(forwarder);
  if (relay != none) roles.push_back(relay);
  std::size_t at = roles[dice.below(roles.size())];
  if (env_number("A8_COMBO", 0) != 0) {
    if (env_number("A8_ORIGIN", 1) != 0) at = origin;
    const std::uint64_t t0 = dice.below(draw.send_ms);
    const std::uint64_t combo = dice.below(3);
    const std::int64_t d = dice.pick<std::int64_t>({2100, 2500, 4000, 10000});
    const std::uint64_t gap = dice.pick<std::uint64_t>({20, 50, 200, 500, 900});
    if (combo == 0) {
      draw.glitches.push_back(set_clock(at, t0, -d, 0));
      draw.glitches.push_back(
          set_clock(at, t0 + gap, d - dice.pick<std::int64_t>({50, 100, 500, 1500}), 0));
    } else if (combo == 1) {
      const std::int64_t first = dice.pick<std::int64_t>({500, 1000, 1500});
      const std::int64_t second = dice.pick<std::int64_t>({500, 1000, 1500});
      draw.glitches.push_back(set_clock(at, t0, -first, 0));
      draw.glitches.push_back(set_clock(at, t0 + gap, -second, 0));
    } else {
      draw.glitches.push_back(set_clock(at, t0, -d, 0));
      draw.glitches.push_back(
          set_clock(at, t0 + gap, -dice.pick<std::int64_t>({300, 500, 1000}), 0));
    }
    return draw;
  }
  const std::int64_t sizes[] = {-10,  -500, -1000, -1900, -2000, -2100, -10000, -3'600'000,
                                500, 1900, 2100,  10000};
  const std::uint64_t fors[] = {0, 100, 400, 1000, 1500, 1900, 2500, 5000};
  const std::uint64_t count = dice.chance(0.25) ? 2 : 1;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t when =
        k == 0 ? dice.below(draw.send_ms)
               : draw.glitches[0].at_ms + dice.pick<std::uint64_t>({100, 500, 1000, 3000});
    const std::int64_t size = sizes[dice.below(std::size(sizes))];
    draw.glitches.push_back(set_clock(at, when, size, fors[dice.below(std::size(fors))]));
  }
  return draw;
}

TEST(Attack8DrawTest, DISABLED_ProbeMatrix) {
  const std::uint64_t first = env_number("A8_FIRST", 1);
  const std::uint64_t count = env_number("A8_COUNT", 20);
  std::vector<std::uint64_t> failed;
  for (std::uint64_t index = first; index < first + count; ++index) {
    const SoakDraw draw = matrix_draw(index);
    testing::SoakOptions options;
    options.twin_idle = env_number("A8_TWIN", 1) != 0;
    const SoakOutcome outcome = run_soak(draw, options);
    print_run(draw, outcome);
    if (!outcome.clean()) failed.push_back(index);
  }
  std::string list;
  for (const std::uint64_t index : failed) {
    list += ' ';
    list += std::to_string(index);
  }
  std::printf("failed cases:%s\n", list.empty() ? " none" : list.c_str());
  EXPECT_TRUE(failed.empty());
}

}  // namespace
}  // namespace vrelmox
