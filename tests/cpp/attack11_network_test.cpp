// Tests from outside on the lifetimes of an origin's end-to-end packets (E2ePassClock) across
// host clocks set back or on once, twice or three times in a row, hosts that stall with a set at
// the stall's end, bad readings between, and hosts driving their nodes on a simulated clock far
// slower or faster than the system's time: the pass clock fed with the clock check's readings as
// the retransmit scans feed it, and A - M - B on the fake clock (a flood after a packet whose
// acknowledgements are lost: a copy past its receivers' memory arrives twice; a sink shown late:
// a packet owed to it and let go early is missing, counted nowhere). The tests marked FAULT show
// where they still fail; each failed the same way before the pass clock counted each stretch of
// time once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/e2e_ack.hpp"
#include "link/e2e_pending.hpp"
#include "node/clock.hpp"
#include "node/host_call.hpp"
#include "queue/budget.hpp"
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

// ---- The pass clock on the clock check's readings

// The host clock moved by `by` ms (negative: back) at `at` ms of the system's time.
struct Shift {
  std::uint64_t at = 0;
  std::int64_t by = 0;
};

// Readings giving `value` (0 or junk) from `at` for `reads` readings.
struct Bad {
  std::uint64_t at = 0;
  std::uint64_t value = 0;
  std::uint64_t reads = 1;
};

// A host reading its clock every `tick` ms of the system's time, `per_tick` times each in a call
// of its own, for `end` ms (none from stall_from to stall_to). Its clock runs `rate_num /
// rate_den` as fast as the system's time (a simulated clock), and is moved by `shifts`.
struct ClockRun {
  std::vector<Shift> shifts;
  std::vector<Bad> bad;
  std::uint64_t tick = 10;
  std::uint64_t rate_num = 1, rate_den = 1;
  std::uint64_t stall_from = 0, stall_to = 0;
  std::uint64_t end = 30'000;
  std::uint64_t per_tick = 1;
  // Each reading in a host call of its own; else outside any host call, as the library used
  // from C++ reads its clock.
  bool calls = true;
};

struct Drift {
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
};

// How far the pass clock ran ahead of the time that passed on the host's clock (its own running,
// not its moves) over any stretch, and how far it fell behind.
Drift drift_of(const ClockRun& run) {
  const std::uint64_t start = 100'000'000;
  ClockCheck check;
  E2ePassClock pass;
  Drift drift;
  std::int64_t least = 0, most = 0;
  std::uint64_t call = 0;
  std::vector<Bad> bad = run.bad;
  for (std::uint64_t t = 0; t <= run.end; t += run.tick) {
    if (t >= run.stall_from && t < run.stall_to) continue;
    for (std::uint64_t k = 0; k < run.per_tick; ++k) {
      std::int64_t offset = 0;
      for (const Shift& shift : run.shifts) {
        if (shift.at <= t) offset += shift.by;
      }
      const std::uint64_t ran = t * run.rate_num / run.rate_den;
      std::uint64_t raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(start + ran) + offset);
      for (Bad& b : bad) {
        if (b.at <= t && b.reads > 0) {
          raw = b.value;
          --b.reads;
          break;
        }
      }
      const ClockReading reading =
          check_clock_reading(check, HostClock::from_ms(raw), start + t,
                              run.calls ? HostCall{1, ++call} : HostCall{});
      advance_e2e_clock(pass, reading.ms, reading.lag_ms, reading.leapt_ms);
      const std::int64_t error =
          static_cast<std::int64_t>(pass.elapsed) - static_cast<std::int64_t>(ran);
      drift.ahead = std::max(drift.ahead, error - least);
      drift.behind = std::max(drift.behind, most - error);
      least = std::min(least, error);
      most = std::max(most, error);
    }
  }
  return drift;
}

std::string describe(const ClockRun& run) {
  std::string text = "tick " + std::to_string(run.tick) + " ms x" + std::to_string(run.per_tick) +
                     ", rate " + std::to_string(run.rate_num) + "/" + std::to_string(run.rate_den) +
                     ", set";
  for (const Shift& shift : run.shifts) {
    text += ' ' + std::to_string(shift.by) + "@" + std::to_string(shift.at);
  }
  for (const Bad& b : run.bad) {
    text += ", bad " + std::to_string(b.value) + "@" + std::to_string(b.at) + "x" +
            std::to_string(b.reads);
  }
  if (run.stall_to != 0) {
    text += ", stall " + std::to_string(run.stall_from) + ".." + std::to_string(run.stall_to);
  }
  if (!run.calls) text += ", outside host calls";
  return text;
}

// Ahead by at most a retransmit period per move (and two readings apart), never behind by more
// than two readings apart.
bool keeps_with_time(const ClockRun& run, Drift* out = nullptr) {
  const Drift drift = drift_of(run);
  if (out) *out = drift;
  const auto step = static_cast<std::int64_t>(run.tick * run.rate_num / run.rate_den);
  const auto period = static_cast<std::int64_t>(held_id_step_ms());
  const auto moves = static_cast<std::int64_t>(run.shifts.size() + run.bad.size());
  return drift.ahead <= period * moves + 2 * step && drift.behind <= 2 * step;
}

ClockRun random_run(std::uint64_t index) {
  Dice dice(index, 0xA11A11A11A11A11Bull, 0x11);
  ClockRun run;
  run.tick = dice.pick<std::uint64_t>({1, 10, 10, 50, 200});
  run.per_tick = dice.pick<std::uint64_t>({1, 1, 2, 3});
  run.end = 20'000;
  const std::int64_t sizes[] = {-10, -100, -500, -1000, -1500, -1900, -2000, -2100, -3000,
                                -10'000, -3'600'000, 10, 500, 1900, 2100, 10'000, 3'600'000};
  const std::uint64_t count = dice.between(1, 3);
  std::uint64_t at = 5000 + dice.below(2000);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::int64_t by = sizes[dice.below(std::size(sizes))];
    run.shifts.push_back({at, by});
    if (dice.chance(0.3)) run.shifts.push_back({at + dice.pick<std::uint64_t>({50, 100, 500, 1500, 3000}), -by});
    at += dice.pick<std::uint64_t>({10, 20, 50, 100, 200, 500});
  }
  std::sort(run.shifts.begin(), run.shifts.end(),
            [](const Shift& a, const Shift& b) { return a.at < b.at; });
  if (dice.chance(0.3)) {
    run.bad.push_back({run.shifts[0].at + dice.pick<std::uint64_t>({0, 10, 50, 500}),
                       dice.pick<std::uint64_t>({0, 1, 10'000'000'000'000}),
                       dice.pick<std::uint64_t>({1, 3, 50})});
  }
  if (dice.chance(0.3)) {
    const std::uint64_t stall = dice.pick<std::uint64_t>({1000, 1900, 2500, 5000, 10'000});
    const std::uint64_t end_at = run.shifts[0].at + dice.pick<std::uint64_t>({0, 5, 10, 50, 500});
    run.stall_from = end_at > stall + run.tick ? end_at - stall : run.tick;
    run.stall_to = end_at;
  }
  return run;
}

// Clock sets in a row (two or three set-backs 10 ms to 1 s apart, put right or not; set-backs
// beyond a far one), and sets at the end of a stall of the host (a set on of 10 s or an hour, then
// set back), on hosts reading their clocks every 1 to 50 ms, once or several times a tick. Each
// left the pass clock 500 ms to 5 s off the time that passed before it counted each stretch of
// time once and the stall before a held step at once; now it runs ahead by a period per set at
// most and never falls behind. (Runs 54, 72, 14, 124, 25, 58, 459, 184, 156 and 414 of the probe
// below.)
TEST(Attack11PassClockTest, SetsInARowAndAtTheEndOfAStallKeepWithTheTimeThatPassed) {
  std::vector<ClockRun> runs;
  auto add = [&](std::uint64_t tick, std::uint64_t per_tick, std::vector<Shift> shifts,
                 std::uint64_t stall_from = 0, std::uint64_t stall_to = 0) {
    ClockRun run;
    run.tick = tick;
    run.per_tick = per_tick;
    run.shifts = std::move(shifts);
    run.stall_from = stall_from;
    run.stall_to = stall_to;
    run.end = 20'000;
    runs.push_back(run);
  };
  add(50, 1, {{5116, 10}, {5136, -500}, {5186, -1000}});
  add(10, 2, {{5319, -3000}, {5329, -1000}});
  add(10, 2, {{6006, -1500}, {6106, -1000}, {6606, -2100}, {7606, 1000}, {9606, 2100}});
  add(50, 3, {{6250, -3000}, {6750, -3'600'000}, {7750, 3000}});
  add(10, 3, {{6446, -100}, {6546, -10}, {6556, -1000}, {8046, 10}});
  add(1, 2, {{6277, 10}, {6297, -1900}, {6397, -500}, {9297, 1900}});
  add(50, 2, {{5649, 1900}, {5749, -1500}, {6249, 3'600'000}, {7149, -1900}, {7749, -3'600'000}});
  add(1, 1, {{6474, 10'000}, {6574, -2100}, {6584, -2000}}, 3974, 6474);
  add(10, 3, {{6724, 10'000}, {6774, -10'000}}, 1729, 6729);
  add(1, 1, {{5197, 3'600'000}}, 207, 5207);
  for (const ClockRun& run : runs) {
    Drift drift;
    EXPECT_TRUE(keeps_with_time(run, &drift))
        << describe(run) << ": ahead " << drift.ahead << ", behind " << drift.behind;
  }
}

// A host driving its node on a simulated clock 100 or 10 times slower than the system's time, as
// fast, or 10 or 100 times faster, moved on by up to 1 s a call, read once or twice a call: the
// node's time lags by nothing, and on clocks no faster than the system's the pass clock keeps
// with the simulated time. (On faster ones it counts at most a period a scan beyond the system's
// time, as the receivers' memories of delivered packets do.)
TEST(Attack11PassClockTest, ASimulatedClockSlowerOrFasterLagsByNothing) {
  struct Rate {
    std::uint64_t num, den;
  };
  for (const Rate rate : {Rate{1, 100}, Rate{1, 10}, Rate{1, 1}, Rate{10, 1}, Rate{100, 1}}) {
    for (const std::uint64_t tick : {1, 10}) {
      for (const std::uint64_t per_tick : {1, 2}) {
        ClockRun run;
        run.tick = rate.den > 1 ? tick * 100 : tick;
        run.per_tick = per_tick;
        run.rate_num = rate.num;
        run.rate_den = rate.den;
        run.end = rate.den > 1 ? 200'000 : 20'000;
        const std::uint64_t start = 100'000'000;
        ClockCheck check;
        std::uint64_t call = 0, most_lag = 0;
        for (std::uint64_t t = 0; t <= run.end; t += run.tick) {
          for (std::uint64_t k = 0; k < per_tick; ++k) {
            const std::uint64_t raw = start + t * rate.num / rate.den;
            const ClockReading reading = check_clock_reading(check, HostClock::from_ms(raw),
                                                             start + t, HostCall{1, ++call});
            most_lag = std::max(most_lag, reading.lag_ms);
          }
        }
        EXPECT_EQ(most_lag, 0u) << describe(run);
        if (rate.num == 1) {
          EXPECT_TRUE(keeps_with_time(run)) << describe(run);
        }
      }
    }
  }
}

// FAULT, not mended (and the same before each stretch was counted once). A clock set back 2 s,
// then 2 s more 500 ms later, the second set-back put right a second after it (hosts reading it
// every 10 or 50 ms): the node's time ran on 450 ms with the second set-back's readings (a step
// back of 4 s, held), then stood still on the first one's track; when that track reached the
// accepted reading again, the time stood still for it (its whole run, 1.5 s, over the stretch the
// second set-back's readings counted already) and the node's time counted together passed the
// time that passed by 900 ms, a leap of which the pass clock counts a period; it then stands
// still until the time that passed catches up: 900 to 980 ms behind over that stretch, 700 to
// 780 ms for good (950 to 990 ms before). Behind by more than the 450 ms between a packet's
// lifetime and its receivers' memory, a copy can go out after they forgot it; the retries of a
// packet whose acknowledgements are lost ran out first in all 18,189 chains tried (two set-backs
// of 0.5 to 2 s, 0.1 to 0.9 s apart, the second put right after 0.5 to 1.5 s, at 0 to 800 ms into
// a flood, and seven patterns of three to five sets in a row at 0 to 2 s), so no copy was seen
// twice. Expected: never behind by more than two readings apart.
TEST(Attack11PassClockTest, DISABLED_TwoSetBacksTheSecondPutRightKeepWithTheTimeThatPassed) {
  for (const std::uint64_t tick : {10, 50}) {
    ClockRun run;
    run.tick = tick;
    run.end = 15'000;
    run.shifts = {{6564, -2000}, {7064, -2000}, {8064, 2000}};
    Drift drift;
    EXPECT_TRUE(keeps_with_time(run, &drift))
        << describe(run) << ": ahead " << drift.ahead << ", behind " << drift.behind;
  }
}

// FAULT, not mended (and the same before). A host that reads its clock outside any host call
// (the library used from C++), twice every 10 ms: its clock set back 1 s, 1 s more 100 ms later,
// 3 s more 20 ms after that and those 3 s put right 50 ms later, then set on by 1 or 2 s 330 to
// 830 ms on. The readings put right run on 3 s from the held far step's latest, so they join its
// track, and the node's time runs on with them as far as a reading would be taken at once (2 s
// and more ahead of the time that passed, a leap the pass clock counts a period of); the set on
// then brings them past the accepted reading, taken at once, where the node's time stands still
// until they catch up with it, and the time it stood still for the first set-backs counts whole
// on top of it. The node's time with that is 2 s and more ahead of the time that passed, and the
// pass clock, never going back, stands still until the time that passed catches up: 2.1 to 3.1 s
// behind it over that stretch, 1.6 to 2.6 s for good. (Read in host calls of their own, the far
// step is followed at once and the pass clock keeps with the time that passed.) The chain test of
// the same name shows a copy delivered twice from it. Expected: never behind by more than two
// readings apart.
TEST(Attack11PassClockTest, DISABLED_SetBacksInARowWithAFarOnePutRightKeepWithTheTimeThatPassed) {
  for (const auto& [at, on] : {std::pair<std::uint64_t, std::int64_t>{1000, 1000},
                               {1500, 1000}, {1500, 2000}}) {
    ClockRun run;
    run.tick = 10;
    run.per_tick = 2;
    run.calls = false;
    run.end = 10'000;
    run.shifts = {{500, -1000}, {600, -1000}, {620, -3000}, {670, 3000}, {at, on}};
    Drift drift;
    EXPECT_TRUE(keeps_with_time(run, &drift))
        << describe(run) << ": ahead " << drift.ahead << ", behind " << drift.behind;
  }
}

// Probe: drawn runs A11_FIRST on (A11_COUNT of them): one to three clock sets 10 ms to an hour,
// back or on, 10 to 500 ms apart, some put right; now and then bad readings (0, 1 or junk, for 1
// to 50 readings) and a stall of 1 to 10 s ending at or just after the first set. Prints those
// off the time that passed. With A11_PURE=1 the bad readings are left out (the pass clock stands
// still through them by design) and so are set-backs by less than a stall within it (taken for a
// simulated clock, as documented). 5,000 pure runs: 47 off now, 1,363 before (all 47 among them):
// 11 a stall whose first reading after it shows a set-back by less than the stall, made of several
// sets (the documented case again), 36 sets in a row behind by up to 1 s (see
// DISABLED_TwoSetBacksTheSecondPutRightKeepWithTheTimeThatPassed).
TEST(Attack11PassClockTest, DISABLED_Probe) {
  const std::uint64_t first = env_number("A11_FIRST", 1);
  const std::uint64_t count = env_number("A11_COUNT", 1000);
  std::uint64_t failed = 0;
  for (std::uint64_t index = first; index < first + count; ++index) {
    ClockRun run = random_run(index);
    if (env_number("A11_PURE", 0) != 0) {
      run.bad.clear();
      // A set-back by less than a stall, at its end, is taken for a simulated clock.
      if (run.stall_to != 0) {
        bool known = false;
        for (const Shift& shift : run.shifts) {
          if (shift.by < 0 && shift.at + run.tick > run.stall_from && shift.at <= run.stall_to &&
              static_cast<std::uint64_t>(-shift.by) <= run.stall_to - run.stall_from + run.tick) {
            known = true;
          }
        }
        if (known) continue;
      }
    }
    Drift drift;
    if (!keeps_with_time(run, &drift)) {
      ++failed;
      std::printf("%llu: %s: ahead %lld behind %lld\n", static_cast<unsigned long long>(index),
                  describe(run).c_str(), static_cast<long long>(drift.ahead),
                  static_cast<long long>(drift.behind));
    }
  }
  std::printf("failed %llu of %llu\n", static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(count));
}

// ---- A - M - B on the fake clock, the hosts called every `tick` ms

constexpr std::uint32_t kSink = 119;
constexpr std::uint32_t kReliable = 719;

// A clock set: node `node` (0 A, 1 M, 2 B) moved by `by` ms at `at` ms after the start.
struct NodeSet {
  std::size_t node = 0;
  std::uint64_t at = 0;
  std::int64_t by = 0;
};

struct ChainCase {
  bool relay = false;             // M is a Relay (else a Router)
  bool a_serves = false;          // A's own handlers take the packets too
  std::uint64_t packets = 40;
  std::uint64_t every_ms = 100;   // A offers one this often
  std::vector<NodeSet> sets;
  std::uint64_t a_stall_from_ms = 0, a_stall_to_ms = 0;
  std::uint64_t b_off_ms = 0;     // B's link carries nothing for this long
  // A's clock gives `bad_value` (0 or junk) for `bad_reads` readings (or for `bad_for_ms` of the
  // system's time) from `bad_at` ms on.
  std::uint64_t bad_at = 0, bad_value = 0, bad_reads = 0, bad_for_ms = 0;
  bool mute_first_ack = false;    // B's acknowledgements of the first packet it takes are lost
  std::uint64_t tail_ms = 20'000;  // how long the run goes on after the last packet is due
  std::uint64_t tick = 10;         // the hosts' clocks run on this much between rounds
  std::uint64_t rate_factor = 0;  // nonzero: every node's clock (a simulated clock) runs this
  bool slow = false;              // many times as fast as the system's time (or as slow)
};

// Set on every node at once (a simulated clock jumped).
constexpr std::size_t kEveryNode = 3;

struct ChainRun {
  std::vector<std::uint64_t> sent_ms;
  std::vector<std::uint64_t> copies_at_b;
  std::uint64_t given_up = 0;
  std::uint64_t b_forgot = 0;
  std::optional<std::uint64_t> shown_ms;
  std::vector<std::uint64_t> first_sent_ms;  // when copies of #1 left A
};

ChainRun run_chain(const ChainCase& c) {
  testing::register_reliable_sink("ATTACK11", kSink, kReliable);
  testing::TestNetwork net(11, 1'000'000'000);
  testing::ClockSkew skew;
  if (c.rate_factor > 1) {
    skew.rate_ppm = c.slow ? -static_cast<std::int64_t>(1'000'000 - 1'000'000 / c.rate_factor)
                           : static_cast<std::int64_t>((c.rate_factor - 1) * 1'000'000);
  }
  auto at_a = std::make_shared<testing::HandlerLog>();
  auto at_b = std::make_shared<testing::HandlerLog>();
  std::vector<EndpointHandler> a_handlers;
  if (c.a_serves) a_handlers.push_back(testing::recording_packet_handler(kSink, at_a));
  const std::size_t a = net.add_node("a11-a", std::move(a_handlers), {}, skew);
  const std::size_t m = c.relay ? net.add_relay("a11-m") : net.add_node("a11-m", {}, {}, skew);
  const std::size_t b =
      net.add_node("a11-b", {testing::recording_packet_handler(kSink, at_b)}, {}, skew);
  testing::LinkOptions options;
  options.discovery = true;
  net.connect(a, m, options);
  const std::size_t to_b = net.connect(m, b, options);
  const std::uint64_t start = net.time().now_ms.load();
  // The time on the hosts' clocks since the start (the system's time scaled by the clocks' rate),
  // and the system's time the hosts' clocks take to run on by a tick.
  const bool scaled = c.rate_factor > 1;
  auto since = [&] {
    const std::uint64_t system = net.time().now_ms.load() - start;
    if (!scaled) return system;
    return c.slow ? system / c.rate_factor : system * c.rate_factor;
  };
  const std::uint64_t system_tick =
      !scaled ? c.tick : c.slow ? c.tick * c.rate_factor : std::max<std::uint64_t>(c.tick / c.rate_factor, 1);
  std::optional<std::uint64_t> muted;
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
  net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link != 0 || !towards_b) return;
    const auto header = read_packet_header(frame.bytes);
    if (!header || header->data_type != kReliable) return;
    const auto packet = unpack_packet(frame.bytes);
    if (packet && packet->payload().size() >= 2 && packet->payload()[0] == 1 &&
        packet->payload()[1] == 0) {
      run.first_sent_ms.push_back(since());
    }
  };
  std::vector<bool> done(c.sets.size(), false);
  bool bad_done = c.bad_reads == 0 && c.bad_for_ms == 0;
  std::uint16_t sent = 0;
  const std::uint64_t end = c.packets * c.every_ms + c.tail_ms;
  const std::size_t nodes[] = {a, m, b};
  while (since() < end) {
    for (std::size_t i = 0; i < c.sets.size(); ++i) {
      if (!done[i] && since() >= c.sets[i].at) {
        for (std::size_t n = 0; n < 3; ++n) {
          if (c.sets[i].node == n || c.sets[i].node == kEveryNode) {
            net.step_clock(nodes[n], c.sets[i].by);
          }
        }
        done[i] = true;
      }
    }
    if (!bad_done && since() >= c.bad_at) {
      if (c.bad_for_ms != 0) {
        net.glitch_clock_for(a, c.bad_value, c.bad_for_ms);
      } else {
        net.glitch_clock(a, c.bad_value, 0, c.bad_reads);
      }
      bad_done = true;
    }
    net.pause_node(a, since() >= c.a_stall_from_ms && since() < c.a_stall_to_ms);
    while (!net.paused(a) && sent < c.packets && since() >= sent * c.every_ms) {
      const Packet packet =
          testing::numbered_packet(kReliable, std::span(&kSink, 1), sent + 1, "a11-a");
      if (!net.node(a).transmit_message(packet)) break;
      ++sent;
      run.sent_ms.push_back(since());
    }
    net.run_until_quiet();
    if (!run.shown_ms && !net.paused(a) &&
        testing::shows_destination(net.node(a), "a11-b", kSink, kReliable, c.a_serves)) {
      run.shown_ms = since();
    }
    net.time().advance(system_tick);
  }
  net.pause_node(a, false);
  net.run_until_quiet();
  run.copies_at_b.assign(sent, 0);
  for (std::uint16_t n : testing::numbers(*at_b)) ++run.copies_at_b.at(n - 1);
  run.given_up = testing::inspect(net.node(a)).state()->counters.end_to_end_given_up;
  run.b_forgot = testing::inspect(net.node(b)).state()->tables.delivered_ids_forgotten;
  return run;
}

std::string describe(const ChainCase& c) {
  std::string text = std::string(c.relay ? "relay" : "router") + " in the middle, sets";
  for (const NodeSet& set : c.sets) {
    text += " n" + std::to_string(set.node) + ":" + std::to_string(set.by) + "@" +
            std::to_string(set.at);
  }
  if (c.a_stall_to_ms != 0) {
    text += ", A stalled " + std::to_string(c.a_stall_from_ms) + ".." + std::to_string(c.a_stall_to_ms);
  }
  if (c.bad_reads != 0) {
    text += ", A's clock reads " + std::to_string(c.bad_value) + " " + std::to_string(c.bad_reads) +
            " times from " + std::to_string(c.bad_at);
  }
  if (c.bad_for_ms != 0) {
    text += ", A's clock reads " + std::to_string(c.bad_value) + " from " +
            std::to_string(c.bad_at) + " for " + std::to_string(c.bad_for_ms) + " ms";
  }
  if (c.rate_factor > 1) text += (c.slow ? ", clocks slower x" : ", clocks faster x") + std::to_string(c.rate_factor);
  return text;
}

// Copies at B beyond one, and packets owed to B (sent within their lifetime, less a period,
// before A's view showed B) that never arrived beyond those A counted as given up.
struct ChainFaults {
  std::uint64_t duplicates = 0;
  std::uint64_t missing_uncounted = 0;
  std::uint64_t first_copies = 0;
};

ChainFaults faults_of(const ChainRun& run, std::uint64_t sets = 1) {
  ChainFaults faults;
  if (!run.copies_at_b.empty()) faults.first_copies = run.copies_at_b[0];
  const std::uint64_t lifetime =
      e2e_copy_lifetime_ms() - held_id_step_ms() * std::max<std::uint64_t>(sets, 1);
  std::uint64_t owed_missing = 0;
  for (std::size_t i = 0; i < run.copies_at_b.size(); ++i) {
    if (run.copies_at_b[i] > 1) faults.duplicates += run.copies_at_b[i] - 1;
    if (run.copies_at_b[i] == 0 && run.shown_ms && run.sent_ms[i] + lifetime > *run.shown_ms) {
      ++owed_missing;
    }
  }
  faults.missing_uncounted = owed_missing > run.given_up ? owed_missing - run.given_up : 0;
  return faults;
}

// A flood after a packet whose acknowledgements are lost, and a sink shown late (its link carries
// nothing for 2 s), on A - M - B (M a Router or a Relay), A's clock set back twice in a row
// (20 to 50 ms apart, the first put right 100 ms on), set far at the end of a stall of its host
// (set on 10 s, set back 10 s, set back 2 and 3 s in a row). Every packet reaches B once or is
// counted as given up. Before the pass clock counted each stretch of time once and the stall
// before a held step at once, the first packet arrived twice in the first, and 32 to 52 packets
// owed to the late sink went missing, counted nowhere, in the others. (Draws 787, 1292, 2218, 208,
// 605, 2082 and 614 of the probe below.)
TEST(Attack11ChainTest, SetsInARowAndAtTheEndOfAStallLoseNothingAndSendNoCopyTwice) {
  struct Case {
    bool relay;
    bool late;
    std::vector<NodeSet> sets;
    std::uint64_t stall_from = 0, stall_to = 0;
  };
  const Case cases[] = {
      {false, false, {{0, 100, -1000}, {0, 120, -1500}, {0, 200, 1000}}},
      {true, false, {{0, 500, -1000}, {0, 520, -1900}, {0, 600, 1000}}},
      {true, false, {{0, 500, -2100}, {0, 550, -2000}, {0, 750, -100}, {0, 1000, 2100},
                     {0, 1050, 2000}}},
      {false, true, {{0, 2000, 10'000}}, 10, 2000},
      {false, true, {{0, 1000, -10'000}}, 10, 1010},
      {false, true, {{0, 1500, -2000}, {0, 1520, -3000}}, 10, 1500},
      {false, true, {{0, 2500, -3000}, {0, 2550, -2100}}, 500, 2510},
  };
  for (const Case& k : cases) {
    ChainCase c;
    c.relay = k.relay;
    if (k.late) {
      c.a_serves = true;
      c.packets = 120;
      c.every_ms = 50;
      c.b_off_ms = 2000;
    } else {
      c.packets = 151;
      c.every_ms = 6;
      c.mute_first_ack = true;
    }
    c.sets = k.sets;
    c.a_stall_from_ms = k.stall_from;
    c.a_stall_to_ms = k.stall_to;
    c.tail_ms = 8000;  // past every packet's lifetime and its receivers' memory
    const ChainRun run = run_chain(c);
    const ChainFaults faults = faults_of(run, c.sets.size());
    SCOPED_TRACE(describe(c));
    ASSERT_EQ(run.copies_at_b.size(), c.packets);
    if (k.late) {
      ASSERT_TRUE(run.shown_ms) << "B never shown";
    }
    EXPECT_EQ(faults.duplicates, 0u);
    EXPECT_EQ(faults.missing_uncounted, 0u) << "given up " << run.given_up;
    EXPECT_EQ(run.b_forgot, 0u);
  }
}

// FAULT, not mended (and the same before). The flood on A - M - B (Routers, their C++ API: no
// host calls), A's clock set back a little, then far and put right within 100 ms, then put right
// further: (a) back 1 s, 1 s more 100 ms later, 3 s more 20 ms after that, those 3 s put right
// 50 ms later, 1 s on at 1.5 s; (b) M a Relay: back 0.5 s, 3 s more 200 ms later, 2.1 s more
// 10 ms after that, put 2.1 s right 100 ms later and 3 s 400 ms after that; (c) A's host stalled
// 100 ms, its clock set back 1 s 10 ms before the stall ends, 0.1 s more, 10 s more 50 ms later
// and put right 100 ms after that, 0.1 s on at 620 ms. A's pass clock stands still for 3 s (as in
// the pass clock test of the same name), 1.9 to 2.6 s behind the
// time that passed, and the first packet, whose acknowledgements are lost, goes out again at 4.1
// to 4.7 s, after B forgot it (3.6 s): B delivers it twice, delivered_ids_forgotten 0. (Draws
// 4270, 7711 and 8434 of the probe below.) Expected: every packet once at B.
TEST(Attack11ChainTest, DISABLED_SetBacksInARowWithAFarOnePutRightSendNoCopyPastItsSpan) {
  struct Case {
    bool relay;
    std::vector<NodeSet> sets;
    std::uint64_t stall_to = 0;
  };
  const Case cases[] = {
      {false, {{0, 500, -1000}, {0, 600, -1000}, {0, 620, -3000}, {0, 670, 3000}, {0, 1500, 1000}}},
      {true,
       {{0, 1000, -500}, {0, 1200, -3000}, {0, 1210, -2100}, {0, 1310, 2100}, {0, 1700, 3000}}},
      {false,
       {{0, 100, -1000}, {0, 120, -100}, {0, 170, -10'000}, {0, 270, 10'000}, {0, 620, 100}},
       110},
  };
  for (const Case& k : cases) {
    ChainCase c;
    c.relay = k.relay;
    c.packets = 151;
    c.every_ms = 6;
    c.mute_first_ack = true;
    c.sets = k.sets;
    if (k.stall_to != 0) {
      c.a_stall_from_ms = 10;
      c.a_stall_to_ms = k.stall_to;
    }
    const ChainRun run = run_chain(c);
    const ChainFaults faults = faults_of(run, c.sets.size());
    SCOPED_TRACE(describe(c));
    ASSERT_EQ(run.copies_at_b.size(), c.packets);
    EXPECT_EQ(faults.duplicates, 0u) << "#1 at B: " << faults.first_copies;
    EXPECT_EQ(run.b_forgot, 0u);
  }
}

// FAULT, not mended (and the same before, to the packet; not clock sets). A sink shown late on
// A - M - B (A serving the packets too, sending 20 a second, B's link carrying nothing for its
// first 2 s), A's clock reading 0 or junk from 0.5 s on for 0.3, 1, 1.9 or 3 s. Nothing moves A's
// pass clock meanwhile, so the packets A sends meanwhile are born at its time before the bad
// readings; once the clock reads right again the pass clock takes the time that passed at once
// (a period of it when that is 2 s or less), and those packets are as old as the bad run was long
// at once: let go of before their lifetime ends, 13, 31 and 53 of those owed to B are missing
// there after a bad run of 1, 1.9 and 3 s, counted nowhere (none after 0.3 s). (With A11_NET_BAD=1
// the probe below draws bad readings too: 54 of 5,000 draws fail now, 130 before, most of them
// long runs of bad readings.) Expected: every packet owed to B reaches it or is counted.
TEST(Attack11ChainTest, DISABLED_BadReadingsAtTheOriginLetNoOwedPacketGo) {
  for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{10'000'000'000'000}}) {
    for (const std::uint64_t bad_ms : {300, 1000, 1900, 3000}) {
      ChainCase c;
      c.a_serves = true;
      c.packets = 120;
      c.every_ms = 50;
      c.b_off_ms = 2000;
      c.bad_at = 500;
      c.bad_value = value;
      c.bad_for_ms = bad_ms;
      const ChainRun run = run_chain(c);
      const ChainFaults faults = faults_of(run);
      SCOPED_TRACE(describe(c));
      ASSERT_TRUE(run.shown_ms) << "B never shown";
      EXPECT_EQ(faults.missing_uncounted, 0u) << "given up " << run.given_up;
      EXPECT_EQ(faults.duplicates, 0u);
    }
  }
}

// FAULT, not mended (and the same before). A host drives A, M and B on a simulated clock 10 or
// 100 times slower than the system's time (10 ms of it a call), and jumps it 3 s (or 10 s) on
// every node at once at 1.5 s, while B's link carries nothing for its first 2 s. The jump is
// held, but the system's time passing lets the accepted lead (2 s beyond what the system saw pass,
// and an eighth of that) grow past it within a few calls, and it is taken at once as time that
// passed, or the step is followed counting the system's time before its first reading (a call
// apart: 10 times the simulated time): either way A's pass clock counts the system's time, a
// second and more beyond the simulated time, and the packets owed to B, shown 0.5 to 2 s of the
// simulated time later, are let go before their lifetime ends there: 17 to 46 of them missing at
// B, counted nowhere. The same host running as fast as the system's time, or faster, loses none.
// Expected: nothing depends on how fast the host runs (every packet owed reaches B or is counted).
TEST(Attack11ChainTest, DISABLED_ASlowSimulatedClockJumpedFarLetsNoOwedPacketGo) {
  for (const std::uint64_t factor : {10, 100}) {
    for (const std::int64_t jump : {3000, 10'000}) {
      ChainCase c;
      c.tick = 10;
      c.rate_factor = factor;
      c.slow = true;
      c.a_serves = true;
      c.packets = 120;
      c.every_ms = 50;
      c.b_off_ms = 2000;
      c.sets = {{kEveryNode, 1500, jump}};
      const ChainRun run = run_chain(c);
      const ChainFaults faults = faults_of(run, c.sets.size());
      SCOPED_TRACE(describe(c));
      ASSERT_TRUE(run.shown_ms) << "B never shown";
      EXPECT_EQ(faults.missing_uncounted, 0u) << "given up " << run.given_up;
      EXPECT_EQ(faults.duplicates, 0u);
    }
  }
}

// ---- The soak

// FAULT, not mended (and the same before; not the clocks: it fails with the clock glitch left
// out, and is clean with the restarts left out). Seed 520356 of the soak: a ring of four (two
// Relays left at "RELAY", two Routers) with Routers and Relays off it, 10 % of every fault, 20 ms
// of delay, the defaults; the Relays n2 and n0 on the ring restart (150 ms, then 2 s down). 6 to
// 10 packets of n7's first Ordered flow (#4 to #12) arrive twice at the sink n1, with
// delivered_ids_forgotten 0 (the count varies from run to run). Expected: clean.
TEST(Attack11SoakTest, DISABLED_RestartedRelaysOnAnImpairedRingDeliverNoCopyTwice) {
  const testing::SoakDraw draw = testing::draw_soak(520356);
  const testing::SoakOutcome outcome = testing::run_soak(draw, testing::SoakOptions{});
  EXPECT_TRUE(outcome.clean()) << outcome.verdict();
}

// Probe: a flood after a first packet whose acknowledgements are lost (duplicates, when the
// origin resends it after B forgot it), or a late B (missing packets), under one to three clock
// sets (10 ms to 10 s, back or on, some put right) at A or now and then at M or B, sometimes at
// the end of a stall of A's host; drawn from A11_NET_FIRST on (A11_NET_COUNT of them). 3,000
// draws: 1 fails now (draw 239, a set-back within a stall, as documented), 32 before (8 floods
// with the first packet twice at B, 24 late sinks missing 2 to 52 packets, counted nowhere).
// Draws 3,001 to 10,000: 6 fail now, 3 of them set-backs within a stall, 3 set-backs in a row
// with a far one put right (DISABLED_SetBacksInARowWithAFarOnePutRightSendNoCopyPastItsSpan).
ChainCase random_chain(std::uint64_t index) {
  Dice dice(index, 0xA11C4A1Full, 0x31);
  ChainCase c;
  c.relay = dice.chance(0.4);
  const bool late = dice.chance(0.5);
  if (late) {
    c.a_serves = true;
    c.packets = 120;
    c.every_ms = 50;
    c.b_off_ms = 2000;
  } else {
    c.packets = 151;
    c.every_ms = 6;
    c.mute_first_ack = true;
  }
  const std::int64_t sizes[] = {-10, -100, -500, -1000, -1500, -1900, -2000, -2100, -3000,
                                -10'000, 500, 1900, 2100, 10'000};
  const std::uint64_t count = dice.between(1, 3);
  std::uint64_t at = dice.pick<std::uint64_t>({100, 500, 1000, 1500, 2000, 2500, 3000});
  const std::size_t node = dice.chance(0.7) ? 0 : dice.below(3);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::int64_t by = sizes[dice.below(std::size(sizes))];
    c.sets.push_back({node, at, by});
    if (dice.chance(0.4)) {
      c.sets.push_back({node, at + dice.pick<std::uint64_t>({50, 100, 500, 1000, 1500}), -by});
    }
    at += dice.pick<std::uint64_t>({10, 20, 50, 100, 200, 500});
  }
  if (dice.chance(0.2)) {
    c.a_stall_from_ms = c.sets[0].at > 2000 ? c.sets[0].at - 2000 : 10;
    c.a_stall_to_ms = c.sets[0].at + dice.pick<std::uint64_t>({0, 10, 100});
  }
  // With A11_NET_BAD=1, bad readings at A near the sets too (drawn last: the draws stay as they
  // are without).
  if (env_number("A11_NET_BAD", 0) != 0) {
    c.bad_at = c.sets[0].at + dice.pick<std::uint64_t>({0, 10, 30, 100, 500});
    c.bad_value = dice.pick<std::uint64_t>({0, 1, 10'000'000'000'000});
    c.bad_reads = dice.pick<std::uint64_t>({1, 3, 50, 500});
  }
  return c;
}

TEST(Attack11ChainTest, DISABLED_Probe) {
  const std::uint64_t first = env_number("A11_NET_FIRST", 1);
  const std::uint64_t count = env_number("A11_NET_COUNT", 50);
  std::uint64_t failed = 0;
  for (std::uint64_t index = first; index < first + count; ++index) {
    const ChainCase c = random_chain(index);
    const ChainRun run = run_chain(c);
    const ChainFaults faults = faults_of(run, c.sets.size());
    if (faults.duplicates != 0 || faults.missing_uncounted != 0 || run.b_forgot != 0) {
      ++failed;
      std::printf("%llu: %s%s: duplicates %llu (first %llu), missing uncounted %llu, forgotten %llu, given up %llu\n",
                  static_cast<unsigned long long>(index), describe(c).c_str(),
                  c.mute_first_ack ? ", flood" : ", late B",
                  static_cast<unsigned long long>(faults.duplicates),
                  static_cast<unsigned long long>(faults.first_copies),
                  static_cast<unsigned long long>(faults.missing_uncounted),
                  static_cast<unsigned long long>(run.b_forgot),
                  static_cast<unsigned long long>(run.given_up));
      std::fflush(stdout);
    }
  }
  std::printf("failed %llu of %llu\n", static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(count));
}


// Probe: hosts driving all three nodes on a simulated clock 10 or 100 times slower or faster
// than the system's time, moved on by up to a second a round, jumped by more than 2 s or not.
TEST(Attack11ChainTest, DISABLED_ProbeSimulated) {
  for (const std::uint64_t factor : {1, 10, 100}) {
    for (const bool slow : {false, true}) {
      if (factor == 1 && slow) continue;
      for (const std::uint64_t tick : {10, 100, 1000}) {
        if (!slow && tick * 1 < factor) continue;
        for (const std::int64_t jump : {0, 2100, 3000, 10'000, 60'000}) {
          for (const bool late : {false, true}) {
            for (const bool relay : {false, true}) {
              ChainCase c;
              c.relay = relay;
              c.tick = tick;
              c.rate_factor = factor;
              c.slow = slow;
              if (late) {
                c.a_serves = true;
                c.packets = 120;
                c.every_ms = 50;
                c.b_off_ms = 2000;
              } else {
                c.packets = 151;
                c.every_ms = 6;
                c.mute_first_ack = true;
              }
              if (jump != 0) c.sets = {{kEveryNode, 1500, jump}};
              const ChainRun run = run_chain(c);
              const ChainFaults faults = faults_of(run, c.sets.size());
              std::printf("%s, tick %llu, %s: duplicates %llu, missing uncounted %llu, "
                          "forgotten %llu, given up %llu, shown at %lld\n",
                          describe(c).c_str(), static_cast<unsigned long long>(tick),
                          late ? "late B" : "flood",
                          static_cast<unsigned long long>(faults.duplicates),
                          static_cast<unsigned long long>(faults.missing_uncounted),
                          static_cast<unsigned long long>(run.b_forgot),
                          static_cast<unsigned long long>(run.given_up),
                          run.shown_ms ? static_cast<long long>(*run.shown_ms) : -1LL);
              std::fflush(stdout);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vrelmox
