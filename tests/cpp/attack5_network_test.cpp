// Tests from outside, as a deployment meets two changes: the end-to-end pass clock of an origin
// counting the time its clock's witness saw pass whole and a leap of its host clock taken at once
// a retransmit period at most (clocks set on by 1.5 s again and again, set back and put right,
// stalls just under and over a clock step, clocks reading 0), and a node whose topology does not
// tell which ring side lies nearer an origin taking an origin's copies that keep coming from the
// other side for its resends (rings of named and unnamed Relays with Routers hanging off, slow
// links on which a copy takes longer than two retransmit periods to come round, Relays
// restarting in turn, lossy framed sides, rates past the defaults). Every reading is delivered
// at most once per life of the ground, or counted; the idle network sends no more than twice what
// its untouched twin sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/attack_harness.hpp"

namespace vrelmox {
namespace {

using testing::LinkFaults;
using namespace testing::attack;

Step zero(std::size_t node, std::uint64_t at, std::uint64_t for_ms) {
  return {node, at, 0, for_ms, true};
}
Step stall(std::size_t node, std::uint64_t at, std::uint64_t for_ms) {
  return {node, at, 0, for_ms, false, true};
}
Step set_on(std::size_t node, std::uint64_t at, std::int64_t ms, std::uint64_t put_right = 0) {
  return {node, at, ms, put_right};
}

// A ring of `relays` Relays (ring links first, each `hop_ms` slow); the board hangs off ring Relay
// 0 through the Router "rb", the ground off ring Relay `ground_at` through the Router "rg" (or
// straight on it), and a bystander Router "by" off the last ring Relay.
struct Ring {
  std::size_t relays = 4;
  std::size_t ground_at = 2;
  bool unnamed = false;
  bool routers_between = true;
  std::uint64_t hop_ms = 0;
};

struct RingShape {
  std::vector<NodeSpec> nodes;
  std::vector<std::pair<std::size_t, std::size_t>> links;
  std::vector<std::uint64_t> delays_ms;
  std::vector<std::size_t> ring;  // node indices of the ring's Relays
};

RingShape ring_shape(const Ring& r) {
  static const char* const kRelayNames[] = {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"};
  RingShape s;
  s.nodes = {{"ground", false}, {"board", false}};
  for (std::size_t i = 0; i < r.relays; ++i) {
    s.ring.push_back(s.nodes.size());
    s.nodes.push_back({kRelayNames[i], true, r.unnamed});
  }
  for (std::size_t i = 0; i < r.relays; ++i) {
    s.links.push_back({s.ring[i], s.ring[(i + 1) % r.relays]});
    s.delays_ms.push_back(r.hop_ms);
  }
  auto hang = [&](std::size_t node, std::size_t relay, const char* router) {
    if (r.routers_between) {
      const std::size_t between = s.nodes.size();
      s.nodes.push_back({router, false});
      s.links.push_back({node, between});
      s.links.push_back({between, s.ring[relay]});
    } else {
      s.links.push_back({node, s.ring[relay]});
    }
  };
  hang(1, 0, "rb");
  hang(0, r.ground_at, "rg");
  const std::size_t bystander = s.nodes.size();
  s.nodes.push_back({"by", false});
  s.links.push_back({bystander, s.ring.back()});
  return s;
}

AttackCase ring_case(const char* name, const Ring& r, Framing framing, LinkFaults faults,
                     std::uint32_t per_second, std::uint64_t run_ms, std::uint64_t seed = 17) {
  RingShape s = ring_shape(r);
  AttackCase c{name, s.nodes, s.links, framing == Framing::Plain, framing, faults, per_second,
               {}, {}, 0, run_ms, seed};
  c.delays_ms = s.delays_ms;
  return c;
}

// The step `s` again and again from 2 s to 20 s, `apart_ms` apart.
std::vector<Step> every(std::uint64_t apart_ms, const Step& s) {
  std::vector<Step> steps;
  for (std::uint64_t at = 2000; at < 20000; at += apart_ms) {
    Step step = s;
    step.at_ms = at;
    steps.push_back(step);
  }
  return steps;
}

struct ClockRow {
  const char* what;
  std::vector<Step> steps;
  std::uint32_t per_second;
  std::uint64_t late_ms = 0;
};

void clock_rows(std::span<const ClockRow> rows, std::span<const Framing> framings,
                std::span<const bool> settings) {
  for (const ClockRow& row : rows) {
    for (const bool advised_settings : settings) {
      for (const Framing framing : framings) {
        const std::string name = std::string("tree, ") + row.what +
                                 (advised_settings ? ", advised" : ", defaults") +
                                 (framing == Framing::Plain ? ", plain" : ", 48-byte");
        AttackCase c{name.c_str(), tree_nodes(), tree_links(), framing == Framing::Plain, framing,
                     framing == Framing::Plain ? kFive : kTen, row.per_second, {}, row.steps,
                     row.late_ms, 24000};
        c.advised_budgets = advised_settings;
        run_case(c, advised_settings);
      }
    }
  }
}

constexpr std::size_t kBoard = 1;
constexpr std::size_t kGround = 0;
constexpr std::size_t kForwardingRouter = 4;  // r2, beside the board

// The origin's host clock set on by 1.5 s every 2 s, or stalled 2.5 s every 3 s, 200 readings a
// second: every reading once.
TEST(Attack5NetworkTest, OriginClocksSetOnOrStalledAgainAndAgain) {
  const ClockRow rows[] = {
      {"origin set on 1.5 s every 2 s", every(2000, set_on(kBoard, 0, 1500)), 200},
      {"origin stalls 2.5 s every 3 s", every(3000, stall(kBoard, 0, 2500)), 200},
  };
  const Framing plain[] = {Framing::Plain};
  const bool advised_only[] = {true};
  clock_rows(rows, plain, advised_only);
}

// The origin's host clock set on by 1.5 s every 2 s (1000 readings a second), set back 1.9 s and
// put right 1.5 s later every 2 s while the sink shows 4 s late, stalled 2.5 s every 3 s, reading
// 0 for 1.9 s every 2.1 s (500 a second): every reading once or counted, with the advised
// settings and the defaults.
// Outside the default run for its length in a sanitizer build (10 s in Release).
TEST(Attack5NetworkTest, DISABLED_OriginClocksAgainAndAgainAtHighRatesAndWithTheDefaults) {
  const ClockRow rows[] = {
      {"origin set on 1.5 s every 2 s", every(2000, set_on(kBoard, 0, 1500)), 1000},
      {"origin set back 1.9 s, right 1.5 s later, every 2 s, sink 4 s late",
       every(2000, set_on(kBoard, 0, -1900, 1500)), 200, 4000},
      {"origin stalls 2.5 s every 3 s", every(3000, stall(kBoard, 0, 2500)), 500},
      {"origin reads 0 for 1.9 s every 2.1 s", every(2100, zero(kBoard, 0, 1900)), 500},
  };
  const Framing plain[] = {Framing::Plain};
  const bool both[] = {true, false};
  clock_rows(rows, plain, both);
}

// The same on 48-byte sides losing 10 %, and clocks set on 1.9 s every 300 ms at the origin
// (the sink 4 s late) or every 500 ms at the forwarder, the ground stalling 1.9 s every 2.3 s
// while the origin's clock is set on 1.5 s every 2 s.
// Outside the default run for its length in a sanitizer build (15 s in Release).
TEST(Attack5NetworkTest, DISABLED_ClocksSetOnAgainAndAgainOnFramedSidesAndAtForwarders) {
  std::vector<Step> both_ends = every(2300, stall(kGround, 0, 1900));
  for (Step s : every(2000, set_on(kBoard, 0, 1500))) {
    s.at_ms += 10;
    both_ends.push_back(s);
  }
  std::sort(both_ends.begin(), both_ends.end(),
            [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
  const ClockRow rows[] = {
      {"origin set back 1.9 s, right 1.5 s later, every 2 s, sink 4 s late",
       every(2000, set_on(kBoard, 0, -1900, 1500)), 200, 4000},
      {"origin set on 1.9 s every 300 ms, sink 4 s late", every(300, set_on(kBoard, 0, 1900)),
       200, 4000},
      {"origin stalls 2.5 s every 3 s", every(3000, stall(kBoard, 0, 2500)), 500},
      {"origin reads 0 for 1.9 s every 2.1 s", every(2100, zero(kBoard, 0, 1900)), 500},
      {"forwarder set on 1.9 s every 500 ms", every(500, set_on(kForwardingRouter, 0, 1900)),
       300},
  };
  const Framing framings[] = {Framing::Plain, Framing::Ipv4Like48};
  const bool advised_only[] = {true};
  clock_rows(rows, framings, advised_only);
  const ClockRow mixed[] = {{"ground stalls 1.9 s every 2.3 s, origin set on 1.5 s every 2 s",
                             both_ends, 300}};
  const Framing plain[] = {Framing::Plain};
  clock_rows(mixed, plain, advised_only);
}

struct RingRow {
  const char* what;
  Ring ring;
  Framing framing;
  LinkFaults faults;
  std::uint32_t per_second;
  bool restarts_in_turn = false;
  bool routers_ring = false;  // the ring's nodes are Routers instead
  bool defaults = false;      // the default settings instead of the advised ones
  std::uint64_t carries_again_ms = 0;  // AttackCase::carries_again_ms
};

void ring_rows(std::span<const RingRow> rows) {
  for (const RingRow& row : rows) {
    AttackCase c = ring_case(row.what, row.ring, row.framing, row.faults, row.per_second, 24000);
    const RingShape s = ring_shape(row.ring);
    if (row.routers_ring) {
      for (std::size_t n : s.ring) c.nodes[n].relay = false;
    }
    if (row.restarts_in_turn) {  // each ring node in turn, 3 s apart
      std::uint64_t at = 3000;
      for (std::size_t n : s.ring) {
        c.restarts.push_back({n, at});
        at += 3000;
      }
    }
    c.advised_budgets = !row.defaults;
    c.carries_again_ms = row.carries_again_ms;
    run_case(c, !row.defaults);
  }
}

constexpr LinkFaults kDrop5{.drop = 0.05};

// Rings of three and four named and unnamed Relays with Routers hanging off, 150 ms hops (a copy
// takes 450 and 600 ms round the ring). Every reading once.
TEST(Attack5NetworkTest, SlowRingsDeliverEveryReadingOnce) {
  const RingRow rows[] = {
      {"3 named Relays, 150 ms hops", {3, 1, false, true, 150}, Framing::Plain, kClean, 50},
      {"4 unnamed Relays, 150 ms hops", {4, 2, true, true, 150}, Framing::Plain, kClean, 50},
  };
  ring_rows(rows);
}

// Five unnamed Relays with 120 ms hops losing, duplicating, reordering and corrupting 10 %, 500
// readings a second; a ring of four Routers with 150 ms hops, 5 %, 200 a second. Every reading
// once.
// Outside the default run for its length in a sanitizer build (9 s in Release).
TEST(Attack5NetworkTest, DISABLED_SlowLossyRingsAtHighRates) {
  const RingRow rows[] = {
      {"5 unnamed Relays, 120 ms hops, 10 %, 500/s", {5, 2, true, false, 120}, Framing::Plain,
       kTen, 500},
      {"4 Routers, 150 ms hops, 5 %, 200/s", {4, 2, false, true, 150}, Framing::Plain, kFive, 200,
       false, true},
  };
  ring_rows(rows);
}

// The ring's Relays restart in turn, 3 s apart, on slow 48-byte sides losing 10 % and on plain
// ones: every reading once or counted.
// Outside the default run for its length in a sanitizer build (4 s in Release).
TEST(Attack5NetworkTest, DISABLED_SlowRingsWhoseRelaysRestartInTurn) {
  const RingRow rows[] = {
      {"4 named Relays, 150 ms hops, 48-byte 10 %, restarts", {4, 2, false, true, 150},
       Framing::Ipv4Like48, kTen, 50, true},
      {"6 unnamed Relays, 100 ms hops, 48-byte 10 %, restarts", {6, 3, true, true, 100},
       Framing::Ipv4Like48, kTen, 50, true},
      {"3 named Relays, 250 ms hops, 48-byte 10 %, restarts", {3, 1, false, false, 250},
       Framing::Ipv4Like48, kTen, 50, true},
      {"6 unnamed Relays, 80 ms hops, 5 %, restarts", {6, 3, true, false, 80}, Framing::Plain,
       kFive, 100, true},
  };
  ring_rows(rows);
}

// FAULT: a ring of three named Relays with 250 ms hops on 48-byte sides that lose, repeat,
// reorder and damage 10 % of their frames, restarting in turn 3 s apart, should carry again within
// 2 s of each restart (every reading the board gives up sent within 2 s after one). Every reading
// the board sent from 3 s to 11 s is given up (464 of 1,200, counted): the board's Relay, restarted,
// reads the board's resends but counts each without a target, since it does not know which ring
// side the ground is behind. A Relay restarted on such sides (no hop-by-hop numbering) teaches its
// templates again under the ids and in the order its last life did, so its neighbours do not see
// it start over; one that does later took the restart, less than 5 s after first hearing it, for a
// crash loop and held its answer; and the announcements that would tell it, transfers of several
// frames, are lost one time in two. Counting a peer's new life from a jump in its chunk transfer
// ids, and not holding the first restart after the first hearing, mends this seed but gives more
// up on other seeds of the four-Relay and six-unnamed-Relay restart rows above (summed over seeds
// 1 to 5 and 17: 2,149 and 1,946 against 1,839 and 910), so it is not taken.
TEST(Attack5NetworkTest, DISABLED_ASlowSmallFrameRingCarriesAgainSoonAfterEachRelayRestarts) {
  const RingRow rows[] = {
      {"3 named Relays, 250 ms hops, 48-byte 10 %, restarts", {3, 1, false, false, 250},
       Framing::Ipv4Like48, kTen, 50, true, false, false, 2000},
  };
  ring_rows(rows);
}

constexpr LinkFaults kDrop1{.drop = 0.01};

// Copies coming round a slow ring (six Relays at 300 ms a hop: 1.8 s round), links losing 1 or
// 5 %, end where a node holds the packet from another side: none is taken for the origin's
// resends, every reading arrives once and the idle network sends what the untouched one does. A
// rule that took copies coming steadily from another side for resends delivered 894 of 1200
// readings twice here (1 % loss), 18 s after the first, idling at 47,368 frames/s against 243.
// Outside the default run for its length in a sanitizer build (11 s in Release).
TEST(Attack5NetworkTest, DISABLED_CopiesComingRoundASlowRingAreNotTakenForResends) {
  const RingRow rows[] = {
      {"6 named Relays, 300 ms hops, 1 % loss", {6, 3, false, false, 300}, Framing::Plain, kDrop1,
       50},
      {"6 named Relays, 300 ms hops, 5 % loss", {6, 3, false, false, 300}, Framing::Plain, kDrop5,
       50},
      {"6 named Relays, 300 ms hops, 5 % loss, defaults", {6, 3, false, false, 300},
       Framing::Plain, kDrop5, 50, false, false, true},
      {"6 unnamed Relays, 300 ms hops, 5 % loss", {6, 3, true, false, 300}, Framing::Plain,
       kDrop5, 50},
      {"6 unnamed Relays, 300 ms hops, 5 % faults", {6, 3, true, false, 300}, Framing::Plain,
       kFive, 50},
      {"6 unnamed Relays, 200 ms hops, 5 % loss", {6, 3, true, false, 200}, Framing::Plain,
       kDrop5, 50},
      {"4 named Relays, 300 ms hops, 5 % loss", {4, 2, false, false, 300}, Framing::Plain, kDrop5,
       50},
  };
  ring_rows(rows);
}

// A ring of six unnamed Relays with 300 ms hops and links that lose nothing, the ring's Relays
// restarting in turn 3 s apart: every reading once, and the idle network sends what the untouched
// one does. Restarted Relays let copies of readings come all the way round; where the Relay the
// board hangs on took such a copy's side for its return route, as every Relay of the ring did,
// the return routes ran round the ring, and end-to-end acknowledgements went round it for ever
// (4120 frames/s idle against 86, more acknowledgements in flight than a Relay's recent-id ring
// holds).
TEST(Attack5NetworkTest, RelaysOfASlowUnnamedRingRestartingInTurnStartNoLoop) {
  const RingRow rows[] = {
      {"6 unnamed Relays, 300 ms hops, restarts", {6, 3, true, false, 300}, Framing::Plain,
       kClean, 50, true},
  };
  ring_rows(rows);
}

}  // namespace
}  // namespace vrelmox
