// Restarts and clock steps in rings and trees that mix Routers and Relays: boards (Routers) log
// reliable readings, ordered and unordered, to a ground Router, through Relays and through
// Routers that pass packets on; each link has its own sides (plain or template) and its own
// hop-by-hop switch; loss up to 10 %; rates past the defaults; nodes restarted one after another
// (a board, then a Relay, then the ground); clocks stepped back by hours and put right. Each
// reading arrives with its own type and contents, at most once per life of the ground, or is
// counted (given up by the board's life that sent it, or pending in a life that ended); from the
// resend span after each restart on, every board's readings arrive again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "services/p2p_frames.hpp"
#include "wire_format/packet_wire.hpp"
#include "support/restart_harness.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::LinkFaults;
using testing::LinkOptions;
using testing::reading_bytes;
using testing::restart;
using testing::step;
using testing::TestNetwork;
using Event = testing::RestartEvent;

constexpr std::uint32_t kSink = 181;
constexpr std::uint32_t kOrdered = 741;
constexpr std::uint32_t kUnordered = 742;
constexpr testing::ReadingSchema kSchema{"MIXED", kSink, kOrdered, kUnordered};
constexpr std::uint64_t kHourMs = 3'600'000;
// Every clock reads a time of day ten hours in, so that a step back by hours is a clock set back
// that runs on from there (the test clock stops at 0).
constexpr std::uint64_t kStartMs = 10 * kHourMs;

void register_schema() { testing::register_reading_schema(kSchema); }

enum class Kind { Ground, Board, Mid, Relay, UnnamedRelay };
enum class Sides { Plain, Template };

struct LinkSpec {
  std::size_t a, b;
  Sides sides;
  bool reliable;
};

struct MixedCase {
  const char* name;
  std::vector<Kind> nodes;  // node 0 must be the ground
  std::vector<LinkSpec> links;
  LinkFaults faults;
  std::uint32_t per_tick;  // readings each board logs every 20 ms
  std::vector<Event> events;
  std::uint64_t run_ms;
  std::uint64_t seed = 31;
};

std::string name_of(Kind kind, std::size_t index) {
  const char* prefix = kind == Kind::Ground ? "ground"
                       : kind == Kind::Board ? "b"
                       : kind == Kind::Mid   ? "m"
                                             : "r";
  if (kind == Kind::Ground) return prefix;
  char text[32];
  std::snprintf(text, sizeof text, "%s%zu", prefix, index);
  return text;
}

void build(testing::RestartHarness& h, const MixedCase& c) {
  std::size_t boards = 0;
  for (std::size_t i = 0; i < c.nodes.size(); ++i) {
    const std::string name = name_of(c.nodes[i], c.nodes[i] == Kind::Board ? boards : i);
    switch (c.nodes[i]) {
      case Kind::Ground:
        h.add_ground(name);
        break;
      case Kind::Board:
        h.add_board(name);
        ++boards;
        break;
      case Kind::Mid:
        h.add_router(name);
        break;
      case Kind::Relay:
        h.add_relay(name);
        break;
      case Kind::UnnamedRelay:
        h.add_unnamed_relay();
        break;
    }
  }
  for (const LinkSpec& l : c.links) {
    LinkOptions options{.faults = c.faults, .reliable = l.reliable, .discovery = true};
    if (l.sides == Sides::Template) {
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Template, 512, 0, 32);
    }
    h.net().connect(l.a, l.b, options);
  }
}

std::uint64_t frames_sent(TestNetwork& net) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < net.link_count(); ++i) {
    sum += net.link(i).sent_to_a + net.link(i).sent_to_b;
  }
  return sum;
}

// The readings, then the idle network: frames handed to the links in 20 s with nothing offered.
// VRELMOX_MIXED_TAP shows the frames on link 0 (=2: per second while the readings go, by
// direction and type, senders of address packets named); VRELMOX_MIXED_IDLE six more idle
// windows link by link.
void run_case(const MixedCase& c) {
  register_schema();
  testing::TuningScope tuning(+testing::restart_tuning);
  SCOPED_TRACE(c.name);
  testing::RestartHarness h({.schema = kSchema,
                             .seed = c.seed,
                             .start_ms = kStartMs,
                             .queue_budget = 8u << 20,
                             .faults = c.faults,
                             .quiet = testing::QuietWindows::AllDiedOrGivenUp});
  build(h, c);
  TestNetwork& net = h.net();
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> per_second;
  if (const char* tap = std::getenv("VRELMOX_MIXED_TAP"); tap && *tap == '2') {
    net.tap = [&net, &per_second](std::size_t link, bool towards_b,
                                  const testing::LinkFrame& frame) {
      if (link != 0) return;
      auto header = read_packet_header(frame.bytes);
      if (!header) return;
      char key[96];
      int used =
          std::snprintf(key, sizeof key, "%s%u", towards_b ? ">" : "<", header->data_type);
      if (header->data_type == 17 || header->data_type == 2) {
        if (auto packet = unpack_packet(frame.bytes)) {
          const std::string sender(packet->sender_view());
          used += std::snprintf(key + used, sizeof key - used, " %s", sender.c_str());
          if (header->reliable) {
            std::snprintf(key + used, sizeof key - used, " seq %u", header->reliable->seq);
          }
        }
      }
      ++per_second[net.time().now_ms.load() / 1000][key];
    };
  }
  h.run(c.per_tick, c.events, c.run_ms);
  const std::uint64_t before = frames_sent(net);
  net.run_for(20000, 100);
  const std::uint64_t idle_per_s = (frames_sent(net) - before) / 20;
  std::map<std::string, std::uint64_t> tapped;
  if (std::getenv("VRELMOX_MIXED_TAP")) {
    net.tap = [&tapped](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      if (link != 0) return;
      auto header = read_packet_header(frame.bytes);
      char key[96];
      if (!header) {
        std::snprintf(key, sizeof key, "%s unreadable", towards_b ? ">" : "<");
      } else {
        std::snprintf(key, sizeof key, "%s type %u hop flags %d", towards_b ? ">" : "<",
                      header->data_type,
                      header->reliable ? static_cast<int>(header->reliable->flags) : -1);
      }
      ++tapped[key];
    };
  }
  if (std::getenv("VRELMOX_MIXED_IDLE")) {
    for (int w = 0; w < 6; ++w) {
      const std::uint64_t at = frames_sent(net);
      std::vector<std::uint64_t> per_link;
      for (std::size_t i = 0; i < net.link_count(); ++i) {
        per_link.push_back(net.link(i).sent_to_a + net.link(i).sent_to_b);
      }
      net.run_for(20000, 100);
      std::printf("    idle window %d: %llu frames/s;", w,
                  static_cast<unsigned long long>((frames_sent(net) - at) / 20));
      for (std::size_t i = 0; i < net.link_count(); ++i) {
        std::printf(" %zu-%zu:%llu", net.link(i).a.node, net.link(i).b.node,
                    static_cast<unsigned long long>(
                        (net.link(i).sent_to_a + net.link(i).sent_to_b - per_link[i]) / 20));
      }
      std::printf("\n");
      for (const auto& [key, count] : tapped) {
        std::printf("      %s: %llu\n", key.c_str(), static_cast<unsigned long long>(count));
      }
      tapped.clear();
    }
  }
  h.check(c.name);
  std::printf("    idle %llu frames/s\n", static_cast<unsigned long long>(idle_per_s));
  for (const auto& [second, keys] : per_second) {
    std::printf("      s %llu:", static_cast<unsigned long long>(second - kStartMs / 1000));
    for (const auto& [key, count] : keys) {
      if (key.starts_with(">17") || key.starts_with("<17") || key.starts_with(">2") ||
          key.starts_with("<1")) {
        std::printf(" [%s]x%llu", key.c_str(), static_cast<unsigned long long>(count));
      }
    }
    std::printf("\n");
  }
}

// The cases of an exploration, or the one VRELMOX_MIXED names by its number.
void run_cases(const std::vector<MixedCase>& cases) {
  const char* only = std::getenv("VRELMOX_MIXED");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (only && std::strtoul(only, nullptr, 10) != i) continue;
    std::printf("case %zu\n", i);
    run_case(cases[i]);
  }
}

constexpr Sides P = Sides::Plain;
constexpr Sides T = Sides::Template;

// Ring: ground(0) b0(1) b1(2) r2(3) m3(4) r4(5) m5(6): ground-r2, ring r2-m3-r4-m5-r2, b0 on r4,
// b1 on m5.
MixedCase ring(const char* name, Sides s, bool hop, double loss, std::uint32_t per_tick,
               std::vector<Event> events, std::uint64_t run_ms, std::uint64_t seed = 31) {
  return {name,
          {Kind::Ground, Kind::Board, Kind::Board, Kind::Relay, Kind::Mid, Kind::Relay, Kind::Mid},
          {{0, 3, s, hop}, {3, 4, s, hop}, {4, 5, s, hop}, {5, 6, s, hop}, {6, 3, s, hop},
           {5, 1, s, hop}, {6, 2, s, hop}},
          {.drop = loss},
          per_tick,
          std::move(events),
          run_ms,
          seed};
}

// Tree: ground(0) b0(1) b1(2) b2(3) r4(4) m5(5) r6(6): ground-r4, r4-m5, r4-r6, m5-b0, r6-b1,
// r6-b2.
MixedCase tree(const char* name, Sides s, bool hop, double loss, std::uint32_t per_tick,
               std::vector<Event> events, std::uint64_t run_ms, std::uint64_t seed = 31) {
  return {name,
          {Kind::Ground, Kind::Board, Kind::Board, Kind::Board, Kind::Relay, Kind::Mid,
           Kind::Relay},
          {{0, 4, s, hop}, {4, 5, s, hop}, {4, 6, s, hop}, {5, 1, s, hop}, {6, 2, s, hop},
           {6, 3, s, hop}},
          {.drop = loss},
          per_tick,
          std::move(events),
          run_ms,
          seed};
}

// Exploration: a matrix of shapes and settings, chosen by VRELMOX_MIXED (a case number; all
// when unset). Run with --gtest_also_run_disabled_tests.
TEST(RestartMixed, DISABLED_Matrix) {
  std::vector<MixedCase> cases;
  for (Sides s : {P, T}) {
    for (bool hop : {true, false}) {
      for (double loss : {0.0, 0.05, 0.1}) {
        for (std::uint32_t per_tick : {1u, 10u}) {
          char text[128];
          std::snprintf(text, sizeof text, "ring %s hop %s loss %.2f per tick %u",
                        s == P ? "plain" : "template", hop ? "on" : "off", loss, per_tick);
          static std::deque<std::string> names;
          names.push_back(text);
          cases.push_back(ring(names.back().c_str(), s, hop, loss, per_tick,
                               {restart(1, 10000), restart(5, 20000), restart(0, 30000),
                                step(3, 40000, -3 * (std::int64_t)kHourMs),
                                step(1, 41000, -2 * (std::int64_t)kHourMs),
                                step(0, 42000, -5 * (std::int64_t)kHourMs),
                                step(3, 46000, 3 * (std::int64_t)kHourMs),
                                step(1, 47000, 2 * (std::int64_t)kHourMs),
                                step(0, 48000, 5 * (std::int64_t)kHourMs),
                                restart(2, 52000), restart(4, 60000)},
                               72000));
          names.push_back(std::string("tree") + (text + 4));
          cases.push_back(tree(names.back().c_str(), s, hop, loss, per_tick,
                               {restart(2, 10000), restart(6, 20000), restart(0, 30000),
                                step(4, 40000, -3 * (std::int64_t)kHourMs),
                                step(2, 41000, -2 * (std::int64_t)kHourMs),
                                step(0, 42000, -5 * (std::int64_t)kHourMs),
                                step(4, 46000, 3 * (std::int64_t)kHourMs),
                                step(2, 47000, 2 * (std::int64_t)kHourMs),
                                step(0, 48000, 5 * (std::int64_t)kHourMs),
                                restart(1, 52000), restart(5, 60000)},
                               72000));
        }
      }
    }
  }
  run_cases(cases);
}


// Exploration: restarts while clocks are hours off, mixed sides and hop-by-hop switches per link,
// duplication and reordering, quick successions. VRELMOX_MIXED picks one case.
TEST(RestartMixed, DISABLED_Adversarial) {
  const std::int64_t h = static_cast<std::int64_t>(kHourMs);
  auto with_faults = [](MixedCase c, LinkFaults f) {
    c.faults = f;
    return c;
  };
  // Ring with mixed links: ground-r2 template hop, r2-m3 plain hop off, m3-r4 template hop off,
  // r4-m5 plain hop, m5-r2 template hop, r4-b0 template hop off, m5-b1 plain hop.
  auto mixed_ring = [](const char* name, double loss, std::uint32_t per_tick,
                       std::vector<Event> events, std::uint64_t run_ms) {
    MixedCase c = ring(name, P, true, loss, per_tick, std::move(events), run_ms);
    c.links = {{0, 3, T, true},  {3, 4, P, false}, {4, 5, T, false}, {5, 6, P, true},
               {6, 3, T, true},  {5, 1, T, false}, {6, 2, P, true}};
    return c;
  };
  auto mixed_tree = [](const char* name, double loss, std::uint32_t per_tick,
                       std::vector<Event> events, std::uint64_t run_ms) {
    MixedCase c = tree(name, P, true, loss, per_tick, std::move(events), run_ms);
    c.links = {{0, 4, T, false}, {4, 5, P, true}, {4, 6, T, true},
               {5, 1, T, true},  {6, 2, P, false}, {6, 3, T, false}};
    return c;
  };
  const std::vector<MixedCase> cases = {
      // 0: the board restarts while its clock is set back two hours (its new life is born
      // "before" its old one), and is put right later.
      ring("ring plain hop: b0 set back 2 h, restarted, put right", P, true, 0.05, 1,
           {step(1, 5000, -2 * h), restart(1, 10000), step(1, 20000, 2 * h)}, 32000),
      // 1: the same on template sides, hop off.
      ring("ring template hop off: b0 set back 2 h, restarted, put right", T, false, 0.05, 1,
           {step(1, 5000, -2 * h), restart(1, 10000), step(1, 20000, 2 * h)}, 32000),
      // 2: the ground restarts while its clock is set back 3 hours.
      tree("tree plain hop: ground set back 3 h, restarted, put right", P, true, 0.05, 1,
           {step(0, 5000, -3 * h), restart(0, 10000), step(0, 20000, 3 * h)}, 32000),
      // 3: a Relay in the ring restarts while set back 3 hours.
      ring("ring template hop: r5 set back 3 h, restarted, put right", T, true, 0.05, 1,
           {step(5, 5000, -3 * h), restart(5, 10000), step(5, 20000, 3 * h)}, 32000),
      // 4: board, then relay, then ground restarted 500 ms apart; 10 % loss.
      tree("tree template hop: b1, r6, ground 500 ms apart", T, true, 0.1, 1,
           {restart(2, 10000), restart(6, 10500), restart(0, 11000)}, 24000),
      // 5: same, plain, hop off.
      tree("tree plain hop off: b1, r6, ground 500 ms apart", P, false, 0.1, 1,
           {restart(2, 10000), restart(6, 10500), restart(0, 11000)}, 24000),
      // 6: mixed ring, 500/s each board, restarts one after another and hours of steps.
      mixed_ring("mixed ring 500/s: b0, r5, ground; steps", 0.05, 10,
                 {restart(1, 8000), restart(5, 16000), restart(0, 24000),
                  step(5, 30000, -4 * h), step(0, 31000, -1 * h), step(1, 32000, -6 * h),
                  step(5, 36000, 4 * h), step(0, 37000, 1 * h), step(1, 38000, 6 * h),
                  restart(2, 42000), restart(3, 48000)},
                 60000),
      // 7: mixed tree, 500/s.
      mixed_tree("mixed tree 500/s: b1, r6, ground; steps", 0.1, 10,
                 {restart(2, 8000), restart(6, 16000), restart(0, 24000),
                  step(6, 30000, -4 * h), step(0, 31000, -1 * h), step(2, 32000, -6 * h),
                  step(6, 36000, 4 * h), step(0, 37000, 1 * h), step(2, 38000, 6 * h),
                  restart(1, 42000), restart(5, 48000)},
                 60000),
      // 8: duplication and reordering with restarts.
      with_faults(ring("ring template hop: dup, reorder; b0, r5, ground", T, true, 0.05, 2,
                       {restart(1, 8000), restart(5, 16000), restart(0, 24000)}, 36000),
                  {.drop = 0.05, .duplicate = 0.05, .reorder = 0.1}),
      with_faults(tree("tree plain hop off: dup, reorder; b1, r6, ground", P, false, 0.05, 2,
                       {restart(2, 8000), restart(6, 16000), restart(0, 24000)}, 36000),
                  {.drop = 0.05, .duplicate = 0.05, .reorder = 0.1}),
      // 10: a board stepped back 2 h and restarted, then the ground restarted, the board still
      // set back (never put right).
      mixed_ring("mixed ring: b0 set back 2 h and restarted; ground restarted", 0.05, 1,
                 {step(1, 4000, -2 * h), restart(1, 8000), restart(0, 16000)}, 28000),
      // 11: a board's clock stepped AHEAD by hours, restarted, then put right (back).
      ring("ring plain hop: b0 ahead 3 h, restarted, put right (back)", P, true, 0.05, 1,
           {step(1, 4000, 3 * h), restart(1, 8000), step(1, 14000, -3 * h)}, 28000),
      ring("ring template hop off: b0 ahead 3 h, restarted, put right (back)", T, false, 0.05, 1,
           {step(1, 4000, 3 * h), restart(1, 8000), step(1, 14000, -3 * h)}, 28000),
      // 13: the ground stepped ahead and put right, restarted in between.
      tree("tree template hop: ground ahead 3 h, restarted, put right", T, true, 0.05, 1,
           {step(0, 4000, 3 * h), restart(0, 8000), step(0, 14000, -3 * h)}, 28000),
      // 14: relay restarted twice 100 ms apart, 500/s.
      ring("ring template hop: r5 twice 100 ms apart, 500/s", T, true, 0.05, 10,
           {restart(5, 8000), restart(5, 8100)}, 20000),
      // 15: the mid Router next to b1 restarted, while b1 is stepped back.
      ring("ring plain hop off: m6 restarted while b1 set back 1 h", P, false, 0.1, 1,
           {step(2, 4000, -1 * h), restart(6, 8000), step(2, 14000, 1 * h)}, 28000),
  };
  run_cases(cases);
}


// Exploration: clocks left hours off for long runs, rings of unnamed Relays, and the idle traffic
// against a run with no events. VRELMOX_MIXED picks one case.
TEST(RestartMixed, DISABLED_Long) {
  const std::int64_t h = static_cast<std::int64_t>(kHourMs);
  auto unnamed = [](MixedCase c) {
    for (Kind& k : c.nodes) {
      if (k == Kind::Relay) k = Kind::UnnamedRelay;
    }
    return c;
  };
  const std::vector<MixedCase> cases = {
      ring("ring template hop: no events", T, true, 0.05, 1, {}, 20000),
      ring("ring template hop: r5 -3 h, ground -5 h, b0 +2 h for good; b1, r3 restarted", T,
           true, 0.05, 1,
           {step(5, 5000, -3 * h), step(0, 6000, -5 * h), step(1, 7000, 2 * h),
            restart(2, 60000), restart(3, 80000)},
           120000),
      tree("tree plain hop off: r6 -9 h, ground -9 h, b1 -9 h for good; b0, r4 restarted", P,
           false, 0.05, 1,
           {step(6, 5000, -9 * h), step(0, 6000, -9 * h), step(2, 7000, -9 * h),
            restart(1, 60000), restart(4, 80000)},
           120000),
      unnamed(ring("unnamed ring template hop: b0, r5, ground, r3", T, true, 0.05, 1,
                   {restart(1, 8000), restart(5, 16000), restart(0, 24000), restart(3, 32000)},
                   44000)),
      unnamed(tree("unnamed tree plain hop off: b1, r6, ground, r4", P, false, 0.1, 2,
                   {restart(2, 8000), restart(6, 16000), restart(0, 24000), restart(4, 32000)},
                   44000)),
      unnamed(ring("unnamed ring plain hop: r3 -3 h for good; r5 restarted", P, true, 0.05, 1,
                   {step(3, 5000, -3 * h), restart(5, 20000)}, 40000)),
      tree("tree template hop: no events", T, true, 0.05, 1, {}, 20000),
      tree("tree template hop: b1 stepped back 1 h and ahead 1 h ten times", T, true, 0.05, 1,
           {step(2, 4000, -h), step(2, 5000, h), step(2, 6000, -h), step(2, 7000, h),
            step(2, 8000, -h), step(2, 9000, h), step(2, 10000, -h), step(2, 11000, h),
            step(2, 12000, -h), step(2, 13000, h), restart(2, 14000)},
           30000),
      unnamed(ring("unnamed ring template hop: no events", T, true, 0.05, 1, {}, 44000)),
      unnamed(ring("unnamed ring template hop: b0 restarted", T, true, 0.05, 1,
                   {restart(1, 8000)}, 44000)),
      unnamed(ring("unnamed ring template hop: r5 restarted", T, true, 0.05, 1,
                   {restart(5, 8000)}, 44000)),
      unnamed(ring("unnamed ring template hop: ground restarted", T, true, 0.05, 1,
                   {restart(0, 8000)}, 44000)),
      unnamed(ring("unnamed ring template hop: r3 restarted", T, true, 0.05, 1,
                   {restart(3, 8000)}, 44000)),
      unnamed(ring("unnamed ring plain hop: no events", P, true, 0.05, 1, {}, 44000)),
      unnamed(ring("unnamed ring template hop off: no events", T, false, 0.05, 1, {}, 44000)),
      unnamed(ring("unnamed ring template hop lossless: no events", T, true, 0.0, 1, {}, 44000)),
      ring("ring template hop: r5 restarted", T, true, 0.05, 1, {restart(5, 8000)}, 44000),
      unnamed(ring("unnamed ring template hop: b0, r5", T, true, 0.05, 1,
                   {restart(1, 8000), restart(5, 16000)}, 44000)),
      unnamed(ring("unnamed ring template hop: r5, ground", T, true, 0.05, 1,
                   {restart(5, 8000), restart(0, 16000)}, 44000)),
      unnamed(ring("unnamed ring template hop: ground, r3", T, true, 0.05, 1,
                   {restart(0, 8000), restart(3, 16000)}, 44000)),
      unnamed(ring("unnamed ring template hop: r5, r3", T, true, 0.05, 1,
                   {restart(5, 8000), restart(3, 16000)}, 44000)),
      unnamed(ring("unnamed ring template hop: b0, r5, ground", T, true, 0.05, 1,
                   {restart(1, 8000), restart(5, 16000), restart(0, 24000)}, 44000)),
      ring("named ring template hop: b0, r5, ground, r3", T, true, 0.05, 1,
           {restart(1, 8000), restart(5, 16000), restart(0, 24000), restart(3, 32000)}, 44000),
      ring("named ring plain hop: b0, r5, ground, r3", P, true, 0.05, 1,
           {restart(1, 8000), restart(5, 16000), restart(0, 24000), restart(3, 32000)}, 44000),
      ring("named ring plain hop: ground, r3", P, true, 0.05, 1,
           {restart(0, 24000), restart(3, 32000)}, 44000),
      ring("named ring plain hop: r3", P, true, 0.05, 1, {restart(3, 32000)}, 44000),
      ring("named ring plain hop: ground", P, true, 0.05, 1, {restart(0, 32000)}, 44000),
      ring("named ring plain hop lossless: ground, r3", P, true, 0.0, 1,
           {restart(0, 24000), restart(3, 32000)}, 44000),
      ring("named ring plain hop off: ground, r3", P, false, 0.05, 1,
           {restart(0, 24000), restart(3, 32000)}, 44000),
  };
  run_cases(cases);
}


// Hop-by-hop streams (no discovery: the protocol is in force on every link) through two
// restarts in turn: the receiving end of a link restarts and takes its neighbour's stream where
// it stands; later the sending end restarts and numbers its stream from 1 again. Every packet sent
// after the second restart arrives exactly once, and soon.
//
// The receiver's new life may join the stream at a number within the first
// reliable_max_pending: it waits a few periods for the frames before that number, which the
// sender no longer holds, and gives them up. The sender's next life numbers from 1 again, under
// those numbers the receiver never delivered: its first frame shows the new life (a number of the
// old life given up that way never comes again), none is taken for a late copy and dropped.
struct TwoRestartsCase {
  const char* name;
  bool through_relay;       // sender - Relay - sink, else sender - sink
  bool middle_router = false;  // a Router that passes packets on in the Relay's place
  std::size_t first, then;  // 0 the sender, 1 the Relay, 2 the sink
  std::uint32_t before, between, after;
};

TEST(RestartMixedHop, AReceiverThatRestartedFirstTakesTheSendersNextLifeFromItsFirstFrame) {
  register_schema();
  const TwoRestartsCase cases[] = {
      // The sink joins the middle node's stream at its number 6 (or 21), then the middle node
      // restarts: its new life's 1 to 5 (20) come under numbers the sink gave up.
      {"sink restarts at 5, then the Relay next to it", true, false, 2, 1, 5, 5, 100},
      {"sink restarts at 5, then the Router next to it", true, true, 2, 1, 5, 5, 100},
      {"sink restarts at 20, then the Router next to it", true, true, 2, 1, 20, 20, 100},
      // Where the sink joined past the first 32 numbers, or the restarts come the other way
      // round.
      {"sink restarts at 50, then the Relay next to it", true, false, 2, 1, 50, 50, 100},
      {"sink restarts at 5, then its direct sender", false, false, 2, 0, 5, 5, 100},
      {"Relay restarts at 5, then the sender next to it", true, false, 1, 0, 5, 5, 100},
  };

  for (const TwoRestartsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(7, kStartMs);
    auto log = std::make_shared<testing::HandlerLog>();
    const std::size_t sender = net.add_node("sender");
    const std::size_t relay = !c.through_relay ? 0
                              : c.middle_router ? net.add_node("middle")
                                                : net.add_relay("relay");
    const std::size_t sink =
        net.add_node("sink", {testing::recording_packet_handler(kSink, log)});
    const LinkOptions hop{.reliable = true};
    if (c.through_relay) {
      net.connect(sender, relay, hop);
      net.connect(relay, sink, hop);
    } else {
      net.connect(sender, sink, hop);
    }
    const std::size_t nodes[] = {sender, relay, sink};
    std::uint32_t number = 0;
    auto send = [&](std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i, ++number) {
        const Packet packet =
            Packet::create(kOrdered, std::span(&kSink, 1), "sender", net.time().now_ms.load(),
                           next_packet_id(), reading_bytes(number, 0))
                .value();
        ASSERT_TRUE(net.node(sender).transmit_message(packet));
        net.run_until_quiet();
        net.time().advance(10);
      }
      ASSERT_TRUE(net.run_until_settled(60000).has_value());
    };
    send(c.before);
    net.restart_node(nodes[c.first]);
    send(c.between);
    net.restart_node(nodes[c.then]);
    log->packets.clear();
    const std::uint32_t first_after = number;
    const std::uint64_t restarted_ms = net.time().now_ms.load();
    std::optional<std::uint64_t> first_delivery;
    for (std::uint32_t i = 0; i < c.after; ++i, ++number) {
      const Packet packet =
          Packet::create(kOrdered, std::span(&kSink, 1), "sender", net.time().now_ms.load(),
                         next_packet_id(), reading_bytes(number, 0))
              .value();
      ASSERT_TRUE(net.node(sender).transmit_message(packet));
      net.run_until_quiet();
      if (!first_delivery && !log->packets.empty()) {
        first_delivery = net.time().now_ms.load() - restarted_ms;
      }
      net.time().advance(10);
    }
    (void)net.run_until_settled(60000);
    std::map<std::uint32_t, std::size_t> copies;
    for (const Packet& p : log->packets) {
      const auto payload = p.payload();
      ++copies[payload[0] | payload[1] << 8 | payload[2] << 16];
    }
    std::uint64_t missing = 0, twice = 0;
    for (std::uint32_t n = first_after; n < first_after + c.after; ++n) {
      missing += !copies.contains(n);
      twice += copies.contains(n) && copies[n] > 1;
    }
    std::uint64_t given_up = 0, skipped = 0;
    for (std::size_t node : {sender, relay, sink}) {
      if (!c.through_relay && node == relay) continue;
      const RuntimeStats stats = net.is_relay(node) ? net.relay(node).export_runtime_stats()
                                                    : net.node(node).export_runtime_stats();
      given_up += stats.reliable.reliable_frames_given_up + stats.reliable.end_to_end_given_up;
      skipped += stats.reliable.reliable_gaps_skipped;
    }
    std::printf("  %s: %llu of %u missing (lives now: %llu given up, %llu gaps skipped), %llu "
                "twice, first delivered %lld ms after\n",
                c.name, static_cast<unsigned long long>(missing), c.after,
                static_cast<unsigned long long>(given_up), static_cast<unsigned long long>(skipped),
                static_cast<unsigned long long>(twice),
                first_delivery ? static_cast<long long>(*first_delivery) : -1LL);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_TRUE(first_delivery.has_value());
  }
}


// Exploration: rings made of Routers alone (each passes packets on), impaired every way, no
// restarts; VRELMOX_MIXED_SEEDS seeds from VRELMOX_MIXED_SEED.
TEST(RestartMixed, DISABLED_RingsOfRouters) {
  const char* first_text = std::getenv("VRELMOX_MIXED_SEED");
  const char* count_text = std::getenv("VRELMOX_MIXED_SEEDS");
  const std::uint64_t first = first_text ? std::strtoull(first_text, nullptr, 10) : 1;
  const std::uint64_t count = count_text ? std::strtoull(count_text, nullptr, 10) : 10;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    for (Sides s : {T, P}) {
      // ground(0) b0(1) b1(2) m3 m4 m5 m6: ground on m3, ring m3-m4-m5-m6-m3, b0 on m5, b1 on m4.
      MixedCase c{s == T ? "ring of Routers, template" : "ring of Routers, plain",
                  {Kind::Ground, Kind::Board, Kind::Board, Kind::Mid, Kind::Mid, Kind::Mid,
                   Kind::Mid},
                  {{0, 3, s, true}, {3, 4, s, true}, {4, 5, s, true}, {5, 6, s, true},
                   {6, 3, s, true}, {5, 1, s, true}, {4, 2, s, true}},
                  {.drop = 0.1, .duplicate = 0.1, .reorder = 0.1, .corrupt = 0.1},
                  2,
                  {},
                  6000,
                  seed};
      std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
      run_case(c);
    }
  }
}



// Two Routers a and b on one link (discovery on, lossless). b opens a stream to a's port and a
// accepts it; b restarts, and a opens a stream of its own to b meanwhile; a goes on sending on
// both. b's new life numbers its streams from a point of its own, apart from the ids its previous
// life gave, so a's frames for the stream b's previous life opened name no stream of the new life:
// b's new life accepts a's stream once and takes on it only a's frames of that stream. "data": a
// sends on both streams; "accept": b stops before a's accept of its stream reaches it, and a sends
// that accept again to the new life.
TEST(RestartMixedStreams, ARestartedNodeTakesAPeersStreamOnceAndOnlyItsFrames) {
  testing::TuningScope tuning(+testing::restart_tuning);
  for (const bool stop_before_accept : {false, true}) {
    SCOPED_TRACE(stop_before_accept ? "accept" : "data");
    TestNetwork net(3, kStartMs);
    const LinkOptions options{.discovery = true};
    const std::size_t a = net.add_node("a");
    const std::size_t b = net.add_node("b");
    net.connect(a, b, options);
    net.run_for(2000);
    struct Event {
      std::string node;
      StreamEventKind kind;
      std::uint32_t stream, peer_stream;
    };
    std::vector<Event> events;
    auto bind = [&](std::size_t node, const char* name) {
      ASSERT_TRUE(net.node(node).bind_p2p_stream_port(
          7, std::make_shared<const std::function<Status(const P2pStreamEvent&)>>(
                 [&events, name](const P2pStreamEvent& event) {
                   events.push_back({name, event.kind, event.stream_id, event.peer_stream_id});
                   return Status{};
                 })));
    };
    bind(a, "a");
    bind(b, "b");
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    // b's stream to a, accepted there (b stops before the accept comes back, or after).
    const std::uint32_t from_b =
        net.node(b).open_p2p_stream(*net.node(b).resolve_hostname_address("a"), 7, 7).value();
    ASSERT_TRUE(net.node(b).p2p_stream_op(from_b, kP2pStreamData, bytes));
    if (stop_before_accept) {
      net.deliver();
      (void)net.periodic(a);
    } else {
      net.run_until_quiet();
    }
    std::uint32_t accepted_at_a = 0;
    for (const Event& e : events) {
      if (e.node == "a" && e.kind == StreamEventKind::Accepted) accepted_at_a = e.stream;
    }
    ASSERT_NE(accepted_at_a, 0u);
    const NodeIdentity to_b = *net.node(a).resolve_hostname_address("b");
    net.stop_node(b);
    const std::uint32_t from_a = net.node(a).open_p2p_stream(to_b, 7, 7).value();
    net.run_until_quiet();
    net.time().advance(500);
    net.restart_node(b);
    bind(b, "b");
    events.clear();
    for (int i = 0; i < 20; ++i) {
      if (!stop_before_accept) {
        (void)net.node(a).p2p_stream_op(accepted_at_a, kP2pStreamData, bytes);
      }
      (void)net.node(a).p2p_stream_op(from_a, kP2pStreamData, bytes);
      net.run_until_quiet();
      net.time().advance(100);
      (void)net.periodic(a);
      (void)net.periodic(b);
    }
    net.run_for(2000);
    std::uint64_t accepted_at_b = 0, foreign_at_b = 0;
    std::uint32_t stream_at_b = 0;
    for (const Event& e : events) {
      if (e.node != "b") continue;
      if (e.kind == StreamEventKind::Accepted && e.peer_stream == from_a) {
        ++accepted_at_b;
        if (stream_at_b == 0) stream_at_b = e.stream;
      } else if (e.stream == stream_at_b && e.peer_stream != from_a) {
        ++foreign_at_b;
        std::printf("  b: %s on its stream %u from a's stream %u\n",
                    std::string(p2p_stream_event_name(e.kind)).c_str(), e.stream,
                    e.peer_stream);
      }
    }
    EXPECT_EQ(accepted_at_b, 1u);
    EXPECT_EQ(foreign_at_b, 0u);
  }
}

}  // namespace
}  // namespace vrelmox
