// Tests from outside, as a deployment meets the network over a long time: larger shapes (trees
// and rings with branches of 10 to 30 nodes, Routers and Relays, named and unnamed), origins that
// also serve the endpoint, many restarts of random nodes in turn (Relays, senders, sinks) and
// clock steps at origins, middles and sinks over simulated minutes, framed sides with impairment,
// the advised settings and the defaults. Each network is checked as the soak checks its draws:
// every tracked packet reaches each sink once per life of it, or its origin counts it; nothing is
// given up on lossless links; the idle network stays within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/attack_harness.hpp"
#include "support/soak_draw.hpp"
#include "support/soak_run.hpp"

namespace vrelmox {
namespace {

using testing::LinkFaults;
using testing::SoakDraw;
using testing::SoakFlow;
using testing::SoakFlowKind;
using testing::SoakGlitch;
using testing::SoakGlitchKind;
using testing::SoakLink;
using testing::SoakNode;
using testing::SoakOutcome;
using testing::SoakRestart;
using testing::SoakShape;

using testing::Dice;
using testing::env_number;
using testing::shape_draw;

// What a long-run network is drawn within.
struct LongLimits {
  std::size_t min_nodes = 10, max_nodes = 30;
  std::uint64_t min_send_ms = 20'000, max_send_ms = 60'000;
  std::uint64_t restart_every_ms = 4000;  // about one restart this often
  bool glitches = true;
  bool framed = true;
  bool faults = true;
  bool relay_restarts_only = false;
  bool late_sinks = false;     // now and then a sink that originates nothing is switched on late
  bool expiry_steps = false;   // clock steps of 45 s too, past discovery's expiry
  bool heavy_faults = false;   // 5 to 15 % of each fault on every link
  std::uint32_t max_rate = 0;   // 0: 60 a second with the advised settings, 30 with the defaults
};

// A network of 10 to 30 nodes: a tree, or a ring of 3 to 8 with branches; a third to a half of
// the nodes Relays, named or left at "RELAY"; 1 to 4 sinks, some of them origins too; flows of
// typed reliable packets and datagrams; restarts of the nodes the traffic depends on, one after
// another all through the traffic; clock steps at origins, middles and sinks.
SoakDraw long_draw(std::uint64_t seed, const LongLimits& limits) {
  Dice dice(seed, 0xD1B54A32D192ED03ull, 0x6A77);
  SoakDraw draw;
  draw.seed = seed;
  const std::size_t n = dice.between(limits.min_nodes, limits.max_nodes);
  draw.nodes.resize(n);
  const bool ring = dice.chance(0.5);
  draw.shape = ring ? SoakShape::Ring : SoakShape::Tree;
  if (ring) {
    draw.ring_size = dice.between(3, std::min<std::size_t>(8, n));
    for (std::size_t i = 0; i < draw.ring_size; ++i) {
      draw.links.push_back(SoakLink{i, (i + 1) % draw.ring_size});
    }
    for (std::size_t i = draw.ring_size; i < n; ++i) draw.links.push_back(SoakLink{dice.below(i), i});
  } else {
    for (std::size_t i = 1; i < n; ++i) draw.links.push_back(SoakLink{dice.below(i), i});
  }
  const double relay_share = dice.chance(0.5) ? 0.3 : 0.5;
  const std::uint64_t naming = dice.below(3);
  for (std::size_t i = 0; i < n; ++i) {
    SoakNode& node = draw.nodes[i];
    node.relay = dice.chance(relay_share);
    node.named = naming == 0 || (naming == 2 && dice.chance(0.5));
  }
  // Leaves that are Relays serve nobody: the last nodes become Routers until four are.
  std::vector<std::size_t> routers;
  for (std::size_t i = n; i-- > 0;) {
    if (std::count_if(draw.nodes.begin(), draw.nodes.end(),
                      [](const SoakNode& x) { return !x.relay; }) >= 4) {
      break;
    }
    draw.nodes[i].relay = false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    SoakNode& node = draw.nodes[i];
    if (!node.relay) {
      node.named = true;
      routers.push_back(i);
    }
    node.name = "L" + std::to_string(seed) + (node.relay ? "y" : "r") + std::to_string(i);
  }
  for (std::size_t i = routers.size(); i > 1; --i) std::swap(routers[i - 1], routers[dice.below(i)]);
  const std::size_t sinks = dice.between(1, std::min<std::size_t>(4, routers.size() - 1));
  for (std::size_t k = 0; k < sinks; ++k) draw.nodes[routers[k]].sink = true;
  for (std::size_t k = sinks; k < routers.size(); ++k) draw.nodes[routers[k]].other = dice.chance(0.3);

  const std::uint64_t framing = limits.framed ? dice.below(3) : 0;  // plain, framed, either
  const std::uint64_t reliability = dice.below(4);
  for (SoakLink& link : draw.links) {
    link.framed = framing == 1 || (framing == 2 && dice.chance(0.5));
    link.reliable = reliability <= 1 || (reliability == 3 && dice.chance(0.5));
  }
  const std::uint64_t impairment = limits.faults ? dice.below(3) : 0;
  const double light[] = {0.0, 0.02, 0.05};
  const double heavy[] = {0.05, 0.10, 0.15};
  const double level = limits.heavy_faults ? heavy[impairment] : light[impairment];
  draw.faults = LinkFaults{level, level, level, level};
  draw.delay_ms = std::vector<std::uint64_t>{0, 0, 5, 20}[dice.below(4)];
  draw.advised = dice.chance(0.6);

  // Origins: one or two of the sinks (an origin that also serves the endpoint), and one or two
  // of the other Routers.
  std::vector<std::size_t> origins;
  origins.push_back(routers[0]);
  if (sinks > 1 && dice.chance(0.5)) origins.push_back(routers[1]);
  origins.push_back(routers[sinks]);
  if (routers.size() > sinks + 1 && dice.chance(0.5)) origins.push_back(routers[sinks + 1]);
  for (std::size_t origin : origins) {
    SoakFlow flow;
    flow.origin = origin;
    const std::uint64_t kind = dice.below(4);
    flow.kind = kind == 0   ? SoakFlowKind::Unordered
                : kind == 3 ? SoakFlowKind::Datagram
                            : SoakFlowKind::Ordered;
    const std::uint64_t top = limits.max_rate != 0 ? limits.max_rate : draw.advised ? 60 : 30;
    flow.per_second = static_cast<std::uint32_t>(dice.between(5, top));
    flow.to = routers[dice.below(routers.size())];
    if (flow.to == origin) flow.to = routers[(dice.below(routers.size() - 1) + 1) % routers.size()];
    if (flow.to == origin) flow.kind = SoakFlowKind::Ordered;
    draw.flows.push_back(flow);
  }
  draw.start_after_ms = dice.chance(0.5) ? 0 : 5000;
  draw.send_ms = dice.between(limits.min_send_ms, limits.max_send_ms);

  if (limits.glitches) {
    const std::uint64_t count = dice.between(0, 4);
    for (std::uint64_t k = 0; k < count; ++k) {
      SoakGlitch glitch;
      glitch.node = dice.below(n);
      glitch.at_ms = draw.start_after_ms + dice.below(draw.send_ms);
      glitch.kind = SoakGlitchKind::Step;
      const std::int64_t steps[] = {2000,  5000,   3'600'000, -2000,
                                    -5000, -3'600'000, 45'000, -45'000};
      glitch.ms = steps[dice.below(limits.expiry_steps ? 8 : 6)];
      const std::uint64_t fors[] = {0, 1500, 5000, 20'000};
      glitch.for_ms = fors[dice.below(4)];
      draw.glitches.push_back(glitch);
    }
  }

  if (limits.late_sinks && draw.start_after_ms == 0 && dice.chance(0.5)) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool origin = std::any_of(draw.flows.begin(), draw.flows.end(),
                                      [&](const SoakFlow& f) { return f.origin == i; });
      if (draw.nodes[i].sink && !origin) {
        draw.late_node = i;
        draw.late_ms = std::vector<std::uint64_t>{1000, 2000, 4000, 8000}[dice.below(4)];
        break;
      }
    }
  }

  // Restarts one after another, all through the traffic.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string role = draw.restart_role(SoakRestart{i});
    if (role != "" && (!limits.relay_restarts_only || role == "relay")) candidates.push_back(i);
  }
  if (limits.restart_every_ms != 0 && !candidates.empty()) {
    std::uint64_t at = draw.start_after_ms + dice.between(500, limits.restart_every_ms);
    const std::uint64_t end = draw.start_after_ms + draw.send_ms;
    const std::uint64_t downs[] = {20, 150, 400, 1000, 2000, 3500};
    while (at < end) {
      SoakRestart restart;
      restart.node = candidates[dice.below(candidates.size())];
      restart.at_ms = at;
      restart.down_ms = downs[dice.below(6)];
      draw.restarts.push_back(restart);
      at += restart.down_ms + dice.between(limits.restart_every_ms / 2, limits.restart_every_ms * 3 / 2);
    }
  }
  return draw;
}

void print_run(const SoakDraw& draw, const SoakOutcome& outcome, bool verbose) {
  std::printf("seed %llu: %s\n  traffic %s\n  %s\n  verdict: %s\n",
              static_cast<unsigned long long>(draw.seed), draw.shape_line().c_str(),
              draw.traffic_line().c_str(), outcome.figures.c_str(), outcome.verdict().c_str());
  const std::size_t shown =
      verbose ? outcome.details.size() : std::min<std::size_t>(outcome.details.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) std::printf("    %s\n", outcome.details[i].c_str());
  std::fflush(stdout);
}

// Keeps only the restarts, glitches and flows listed (A6_KEEP_RESTARTS, A6_KEEP_GLITCHES,
// A6_KEEP_FLOWS: comma-separated indices; "-" keeps none), to narrow a failing draw down.
template <class T>
void keep_listed(std::vector<T>& items, const char* env) {
  const char* text = std::getenv(env);
  if (!text || !*text) return;
  std::vector<T> kept;
  std::string list(text);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = list.find(',', at);
    const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!item.empty() && item != "-") kept.push_back(items.at(std::stoul(item)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  items = kept;
}

// Drops the listed nodes (A6_DROP_NODES), their links, flows, glitches and restarts; the other
// nodes keep their order (and names).
void drop_nodes(SoakDraw& draw) {
  std::vector<std::size_t> all(draw.nodes.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<std::size_t> kept = all;
  keep_listed(kept, "A6_KEEP_NODES");
  if (kept.size() == all.size()) return;
  std::vector<long> to(all.size(), -1);
  for (std::size_t k = 0; k < kept.size(); ++k) to[kept[k]] = static_cast<long>(k);
  SoakDraw out = draw;
  out.nodes.clear();
  for (std::size_t i : kept) out.nodes.push_back(draw.nodes[i]);
  out.links.clear();
  std::size_t ring = 0;
  for (const SoakLink& link : draw.links) {
    if (to[link.a] < 0 || to[link.b] < 0) continue;
    SoakLink l = link;
    l.a = static_cast<std::size_t>(to[link.a]);
    l.b = static_cast<std::size_t>(to[link.b]);
    out.links.push_back(l);
  }
  for (std::size_t i = 0; i < draw.ring_size; ++i) ring += to[i] >= 0;
  out.ring_size = ring;
  out.flows.clear();
  for (SoakFlow f : draw.flows) {
    if (f.kind != SoakFlowKind::Datagram && f.kind != SoakFlowKind::Stream) f.to = f.origin;
    if (to[f.origin] < 0 || to[f.to] < 0) continue;
    f.origin = static_cast<std::size_t>(to[f.origin]);
    f.to = static_cast<std::size_t>(to[f.to]);
    out.flows.push_back(f);
  }
  out.glitches.clear();
  for (SoakGlitch g : draw.glitches) {
    if (to[g.node] < 0) continue;
    g.node = static_cast<std::size_t>(to[g.node]);
    out.glitches.push_back(g);
  }
  out.restarts.clear();
  for (SoakRestart r : draw.restarts) {
    if (to[r.node] < 0) continue;
    r.node = static_cast<std::size_t>(to[r.node]);
    out.restarts.push_back(r);
  }
  draw = out;
}

void reduce(SoakDraw& draw) {
  keep_listed(draw.restarts, "A6_KEEP_RESTARTS");
  keep_listed(draw.glitches, "A6_KEEP_GLITCHES");
  keep_listed(draw.flows, "A6_KEEP_FLOWS");
  drop_nodes(draw);
}

LongLimits env_limits() {
  LongLimits limits;
  limits.min_nodes = env_number("A6_MIN_NODES", limits.min_nodes);
  limits.max_nodes = env_number("A6_MAX_NODES", limits.max_nodes);
  limits.min_send_ms = env_number("A6_MIN_SEND_MS", limits.min_send_ms);
  limits.max_send_ms = env_number("A6_MAX_SEND_MS", limits.max_send_ms);
  limits.restart_every_ms = env_number("A6_RESTART_EVERY_MS", limits.restart_every_ms);
  limits.glitches = env_number("A6_GLITCHES", 1) != 0;
  limits.framed = env_number("A6_FRAMED", 1) != 0;
  limits.faults = env_number("A6_FAULTS", 1) != 0;
  limits.relay_restarts_only = env_number("A6_RELAY_RESTARTS_ONLY", 0) != 0;
  limits.late_sinks = env_number("A6_LATE_SINKS", 0) != 0;
  limits.expiry_steps = env_number("A6_EXPIRY_STEPS", 0) != 0;
  limits.heavy_faults = env_number("A6_HEAVY", 0) != 0;
  limits.max_rate = static_cast<std::uint32_t>(env_number("A6_MAX_RATE", 0));
  return limits;
}

// Many long networks, outside the default run: A6_SEED, A6_SEEDS and the limits above.
TEST(LongRun, DISABLED_ManySeeds) {
  const std::uint64_t first = env_number("A6_SEED", 1);
  const std::uint64_t count = env_number("A6_SEEDS", 10);
  const bool twin = env_number("A6_TWIN", 1) != 0;
  const LongLimits limits = env_limits();
  std::vector<std::uint64_t> failed;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    SoakDraw draw = long_draw(seed, limits);
    reduce(draw);
    testing::SoakOptions options;
    options.twin_idle = twin;
    if (const char* trace = std::getenv("A6_TRACE"); trace && *trace) {
      char* rest = nullptr;
      options.trace_flow = std::strtoull(trace, &rest, 10);
      options.trace_number = static_cast<std::uint32_t>(*rest == ':' ? std::strtoul(rest + 1, nullptr, 10) : 1);
    }
    const SoakOutcome outcome = run_soak(draw, options);
    print_run(draw, outcome, env_number("A6_VERBOSE", 0) != 0);
    if (!outcome.clean()) failed.push_back(seed);
  }
  std::string seeds;
  for (std::uint64_t seed : failed) seeds += " " + std::to_string(seed);
  std::printf("failed seeds:%s\n", seeds.empty() ? " none" : seeds.c_str());
  EXPECT_TRUE(failed.empty());
}

// ---- a sink behind a restarted node, once the origin's view has settled

// A chain of `kinds` ('r' a Router, 's' a Router serving the sink endpoint, 'y' a named Relay,
// 'u' a Relay left at "RELAY"), lossless, hop-by-hop on, plain sides, the advised settings; node
// 0 sends 40 Unordered packets a second from 5 s on for 50 s; node `restarted` stops at `at` for
// `down_ms`, then a fresh one takes its place.
SoakDraw chain_draw(const std::string& kinds, std::size_t restarted, std::uint64_t at,
                    std::uint64_t down_ms) {
  std::vector<std::pair<std::size_t, std::size_t>> links;
  for (std::size_t i = 1; i < kinds.size(); ++i) links.push_back({i - 1, i});
  SoakDraw draw = shape_draw(kinds, links, 61);
  draw.shape = SoakShape::Chain;
  draw.advised = true;
  draw.flows = {SoakFlow{SoakFlowKind::Unordered, 0, 0, 40}};
  draw.start_after_ms = 5000;
  draw.send_ms = 50000;
  draw.restarts = {SoakRestart{restarted, at, down_ms}};
  return draw;
}

// A ring of six, y0 - y1 - s2 - q3 - m4 - q5 - y0: y0 and y1 Relays left at "RELAY" (or named),
// q3 and q5 named Relays, s2 a Router serving the sink endpoint, m4 a Router (serving it too, or
// not); the origin o6 (serving it too, or not) hangs off m4 by a link of 48-byte frames and sends
// 47 Unordered packets a second from 5 s on for 50 s. Lossless links, hop-by-hop on, the advised
// settings. m4 stops at `restart_at` for `down_ms`, then a fresh Router takes its place.
struct RingOfSix {
  bool unnamed = true;
  bool middle_sink = true;
  bool origin_sink = false;
  std::uint64_t restart_at = 45000;
  std::uint64_t down_ms = 20;
};

SoakDraw ring_of_six(const RingOfSix& r) {
  SoakDraw draw;
  draw.seed = 6;
  draw.shape = SoakShape::Ring;
  draw.ring_size = 6;
  draw.nodes = {{"y0", true, !r.unnamed}, {"y1", true, !r.unnamed},
                {"s2", false, true, true}, {"q3", true, true},
                {"m4", false, true, r.middle_sink}, {"q5", true, true},
                {"o6", false, true, r.origin_sink}};
  for (std::size_t i = 0; i < 6; ++i) draw.links.push_back(SoakLink{i, (i + 1) % 6, false, true});
  draw.links.push_back(SoakLink{4, 6, true, true});
  draw.advised = true;
  draw.flows = {SoakFlow{SoakFlowKind::Unordered, 6, 6, 47}};
  draw.start_after_ms = 5000;
  draw.send_ms = 50000;
  draw.restarts = {SoakRestart{4, r.restart_at, r.down_ms}};
  return draw;
}

bool clean_run(const SoakDraw& draw, const std::string& what) {
  testing::SoakOptions options;
  options.twin_idle = false;
  const SoakOutcome outcome = run_soak(draw, options);
  if (!outcome.clean()) {
    std::printf("%s\n", what.c_str());
    print_run(draw, outcome, false);
  }
  return outcome.clean();
}

// The chain r0 - s1 - X2 - s3: the origin r0 sends to the sinks s1 and s3. Once its view has
// settled (45 s in), the node X2 next to the far sink restarts for 20 ms or 2 s (a Router, a
// Router serving the endpoint, a named Relay or one left at "RELAY"). Its new life's first
// description shows nothing behind it, and the origin's view drops s3 for about 800 ms, though s3
// never left: the packets the origin sends meanwhile are addressed to s1 alone. They are watched
// while s3 is missing from the view, and reach s3 once it is shown again (before, 32 of the 2,000
// were missing at s3, counted nowhere), as they do when the restart comes while the view is young
// (below).
TEST(LongRun, ANodeRestartedBeforeAFarSinkOnASettledViewLosesNothingUncounted) {
  for (const char* kinds : {"rsrs", "rsss", "rsys", "rsus"}) {
    for (const std::uint64_t down_ms : {20, 2000}) {
      EXPECT_TRUE(clean_run(chain_draw(kinds, 2, 45000, down_ms), kinds))
          << kinds << ", down " << down_ms << " ms";
    }
  }
}

// The same on a ring: the Router m4 between the origin o6 and the ring restarts for 20 ms or 2 s,
// 45 s in. The origin's view loses the far sink s2 and shows it again only 4.55 s later; what it
// sends meanwhile goes to m4 alone (m4 serving the endpoint) or to its own handler alone (the
// origin serving it), and is watched for s2, which gets it (before, 214 of the 2,350 were missing
// at s2, uncounted).
TEST(LongRun, ASinkBehindARestartedRingEntryGetsItsPacketsOrTheyCount) {
  RingOfSix r;
  EXPECT_TRUE(clean_run(ring_of_six(r), "m4 serving"));
  r.unnamed = false;
  EXPECT_TRUE(clean_run(ring_of_six(r), "m4 serving, named Relays"));
  r.unnamed = true;
  r.middle_sink = false;
  r.origin_sink = true;
  EXPECT_TRUE(clean_run(ring_of_six(r), "the origin serving"));
  r.down_ms = 2000;
  EXPECT_TRUE(clean_run(ring_of_six(r), "the origin serving, m4 down 2 s"));
}

// Beside those: a Relay's restart while the origin's view is young (15 s in),
// and on a settled view (33 s in) a Relay restarting next to the origin, or the ring entry
// restarting when the origin has no other destination (it keeps its packets pending without
// destinations until the view shows s2 again).
TEST(LongRun, ASinkBehindARestartedNodeGetsItsPacketsWhereTheOriginHoldsThem) {
  SoakDraw young = chain_draw("rsys", 2, 15000, 20);
  young.send_ms = 15000;
  EXPECT_TRUE(clean_run(young, "rsys, young")) << "rsys, young";
  SoakDraw beside = chain_draw("sys", 1, 33000, 20);
  beside.send_ms = 32000;
  EXPECT_TRUE(clean_run(beside, "sys")) << "a Relay beside the origin";
  RingOfSix r;
  r.restart_at = 33000;
  r.middle_sink = false;
  SoakDraw ring = ring_of_six(r);
  ring.send_ms = 32000;
  EXPECT_TRUE(clean_run(ring, "ring, no other destination")) << "ring, no other destination";
}

// ---- Relays left at "RELAY"

// The tree o0 - m1 - X3 - r4 - X5 - r6 - X7 - s8 with a leaf Router r2 on m1 (X a Relay, named or
// left at "RELAY"): `origin` sends 20 Ordered packets a second to s8 from the first millisecond
// for 20 s, lossless, the defaults.
SoakDraw fork_draw(const std::string& relays, std::size_t origin) {
  const std::string kinds = std::string("rrr") + relays[0] + "r" + relays[1] + "r" + relays[2] + "s";
  SoakDraw draw = shape_draw(
      kinds, {{0, 1}, {1, 2}, {1, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}, 61);
  draw.flows = {SoakFlow{SoakFlowKind::Ordered, origin, origin, 20}};
  draw.send_ms = 20000;
  return draw;
}

// FAULT. In the tree above, with the two Relays nearest the sink left at "RELAY" (X5, X7; X3
// named or not), the leaves o0 and r2 behind the fork m1 never see s8 in their view on these
// lossless links: every packet they send for it is given up, 400 of 400, counted in
// end_to_end_given_up. r4 describes the unnamed Relay next to it (X5) alone under the name
// "RELAY"; r6's copy of X7, further off and the only one that links s8, gives way to it, and s8
// leaves every description past r4. Uniting every copy of "RELAY" mends this one but keeps gone
// nodes in view on rings (attack7_network_test.cpp): it was taken back. Expected: discovery
// shows s8 to every node, and nothing is given up on lossless links.
TEST(LongRun, DISABLED_LeavesBeyondAForkLearnASinkBehindRelaysLeftAtTheirDefaultName) {
  for (const char* relays : {"uuu", "yuu"}) {
    for (const std::size_t origin : {0, 2}) {
      EXPECT_TRUE(clean_run(fork_draw(relays, origin), relays))
          << relays << ", origin o" << origin;
    }
  }
}

// The same tree with the Relay nearest the sink named, or sending from the
// fork itself.
TEST(LongRun, ASinkBehindRelaysLeftAtTheirDefaultNameIsLearntFromTheFork) {
  for (const auto& [relays, origin] : {std::pair{"uuy", 0}, std::pair{"uuu", 1}}) {
    SoakDraw draw = fork_draw(relays, origin);
    draw.send_ms = 8000;
    EXPECT_TRUE(clean_run(draw, relays)) << relays << " from " << origin;
  }
}

// The ring r0 - r1 - r2 of Routers with the branch r2 - r3 - X4 - s5 (X a Relay, named or left at
// "RELAY") and, when `near_sink`, a second sink s6 on r2: r1 sends 20 Ordered packets a second
// from the first millisecond for 20 s, lossless.
SoakDraw ring_branch_draw(char relay, bool near_sink, bool advised) {
  std::string kinds = std::string("rrrr") + relay + "s";
  std::vector<std::pair<std::size_t, std::size_t>> links = {{0, 1}, {1, 2}, {2, 0},
                                                            {2, 3}, {3, 4}, {4, 5}};
  if (near_sink) {
    kinds += 's';
    links.push_back({2, 6});
  }
  SoakDraw draw = shape_draw(kinds, links, 61);
  draw.shape = SoakShape::Ring;
  draw.ring_size = 3;
  draw.advised = advised;
  draw.flows = {SoakFlow{SoakFlowKind::Ordered, 1, 1, 20}};
  draw.send_ms = 20000;
  return draw;
}

// In that ring with the Relay left at "RELAY" and the second sink s6 (the defaults and the
// advised settings): r2 passes each packet on to r3 as well as to s6, and s5 gets all 400. (Before,
// r2 found no way to s5 past the unnamed Relay and passed each first copy to s6 alone; the
// origin's resends came round through r0 and were ended there, and all 400 were given up.)
TEST(LongRun, ARingForwardsToASinkBehindARelayLeftAtItsDefaultName) {
  for (const bool advised : {false, true}) {
    EXPECT_TRUE(clean_run(ring_branch_draw('u', true, advised), "ring branch"))
        << (advised ? "advised" : "defaults");
  }
}

// The same ring with the Relay named, or without the second sink.
TEST(LongRun, ARingForwardsToASinkBehindARelay) {
  for (const auto& [relay, near_sink] : {std::pair{'y', true}, std::pair{'u', false}}) {
    SoakDraw draw = ring_branch_draw(relay, near_sink, false);
    draw.send_ms = 8000;
    EXPECT_TRUE(clean_run(draw, "ring branch")) << relay << (near_sink ? " with s6" : "");
  }
}

// A seed of the soak (as scripts/soak.sh draws them), 95611: a ring of four Routers alone with
// trees off it, the advised settings, lossless. n3's first packets reached the ring node n1 by
// both sides before n1 knew the sink n7 behind n4; n1 passed one copy on and held its side, and
// the resends for n7 came by the other side, as near n3: n1 ended them all as copies that came
// round, and 4 packets were given up. Nothing is given up now.
TEST(LongRun, ASoakRingOfRoutersGivesNothingUpOnLosslessLinks) {
  const SoakDraw draw = testing::draw_soak(95611);
  EXPECT_TRUE(clean_run(draw, "soak seed 95611"));
}

// FAULT, seeds of the soak past those run clean: rings of Routers and Relays on lossless links
// give packets up, counted in end_to_end_given_up. 90172: a ring of eight with named Relays, the
// defaults; n2's Ordered packets #8 and #9 went first the short way round to n7 (which passed
// them on away from the sink n9 behind it), and the origin's resends, sent the long way once its
// view showed n9 nearer there, were ended at n7 as copies that came round. The Routers beside the
// ring's chain of Relays describe every Relay they hear through it as a link (r2: y3 y4 y5; r6:
// y3 y4 y5 y7 y8), so the hops shown through the chain are fewer than the real ones: n9 seems
// nearer n2 behind y3 than behind r1, and n2 as near n7 behind r6 as behind r0 (two hops each,
// where the way by r6 has four). 90172 gives nothing up now: y7 reads the origin no nearer
// behind y8, its fourth side, than by r0 or r6, and judges the copies by those two as the far
// node of an even ring does; the resends by r6, the way the origin picked, pass. 91355: a ring
// of five
// with Relays left at "RELAY", the advised settings, 99 packets of n1's Unordered flow given up:
// n4 heard n1 through the Relays n3 and n2 as if next to it, held the side of n3's copy as the
// nearer, and ended the resends that came by r0 as copies from a farther side.
TEST(LongRun, DISABLED_SoakRingsGiveNothingUpOnLosslessLinks) {
  for (const std::uint64_t seed : {90172, 91355}) {
    const SoakDraw draw = testing::draw_soak(seed);
    EXPECT_TRUE(clean_run(draw, "soak seed " + std::to_string(seed))) << seed;
  }
}

// Probe: a star of A6_LEAVES leaves on a hub A6_HUB ('r', 's', 'y', 'u'); leaves 1.. 4 serve
// the endpoint; leaves A6_ORIGINS (count) from the end send A6_RATE Ordered packets a second each
// from the first millisecond for 20 s; leaf restarts every A6_EVERY ms (0: none) in turn.
TEST(LongRun, DISABLED_ProbeStar) {
  const std::size_t leaves = env_number("A6_LEAVES", 30);
  std::string kinds = std::getenv("A6_HUB") ? std::getenv("A6_HUB") : "r";
  std::vector<std::pair<std::size_t, std::size_t>> links;
  for (std::size_t i = 1; i <= leaves; ++i) {
    kinds += i <= 4 ? 's' : 'r';
    links.push_back({0, i});
  }
  SoakDraw draw = shape_draw(kinds, links, 61);
  draw.shape = SoakShape::Star;
  draw.advised = env_number("A6_ADVISED", 0) != 0;
  const std::size_t origins = env_number("A6_ORIGINS", 3);
  for (std::size_t k = 0; k < origins; ++k) {
    const std::size_t o = leaves - k;
    draw.flows.push_back(SoakFlow{SoakFlowKind::Ordered, o, o,
                                  static_cast<std::uint32_t>(env_number("A6_RATE", 30))});
  }
  draw.send_ms = env_number("A6_SEND", 20000);
  draw.start_after_ms = env_number("A6_START", 0);
  const std::uint64_t every = env_number("A6_EVERY", 0);
  std::size_t k = 0;
  for (std::uint64_t at = 1000; every != 0 && at < draw.send_ms; at += every) {
    draw.restarts.push_back(SoakRestart{1 + (k++ * 7) % leaves, at, 400});
  }
  testing::SoakOptions options;
  options.twin_idle = env_number("A6_TWIN", 1) != 0;
  const SoakOutcome outcome = run_soak(draw, options);
  print_run(draw, outcome, false);
  EXPECT_TRUE(outcome.clean());
}

// Probe: A6_KINDS, A6_LINKS ("a-b,a-b,..."), origin A6_ORIGIN sending from A6_START (0) for
// A6_SEND (20 s) at 20/s, the defaults (A6_ADVISED=1: the advised settings); A6_RESTART: a node
// stopping at A6_AT for A6_DOWN ms; A6_UNRELIABLE=1: hop-by-hop off.
TEST(LongRun, DISABLED_ProbeShape) {
  std::vector<std::pair<std::size_t, std::size_t>> links;
  std::string text = std::getenv("A6_LINKS") ? std::getenv("A6_LINKS") : "0-1";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const std::size_t dash = item.find('-');
    links.push_back({std::stoul(item.substr(0, dash)), std::stoul(item.substr(dash + 1))});
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  SoakDraw draw = shape_draw(std::getenv("A6_KINDS") ? std::getenv("A6_KINDS") : "rs", links, 61);
  draw.advised = env_number("A6_ADVISED", 0) != 0;
  draw.flows = {SoakFlow{SoakFlowKind::Ordered, env_number("A6_ORIGIN", 0), 0, 20}};
  draw.flows[0].to = draw.flows[0].origin;
  draw.send_ms = env_number("A6_SEND", 20000);
  draw.start_after_ms = env_number("A6_START", 0);
  draw.delay_ms = env_number("A6_DELAY", 0);
  if (const char* node = std::getenv("A6_RESTART"); node && *node) {
    draw.restarts = {SoakRestart{std::stoul(node), env_number("A6_AT", 45000),
                                 env_number("A6_DOWN", 20)}};
  }
  if (env_number("A6_UNRELIABLE", 0)) {
    for (SoakLink& link : draw.links) link.reliable = false;
  }
  testing::SoakOptions options;
  options.twin_idle = false;
  if (env_number("A6_TRACE", 0)) {
    options.trace_flow = 0;
    options.trace_number = static_cast<std::uint32_t>(env_number("A6_TRACE", 0));
  }
  const SoakOutcome outcome = run_soak(draw, options);
  print_run(draw, outcome, false);
  EXPECT_TRUE(outcome.clean());
}

// Probe: the mixed tree of the attack harness (ground - g1 - r1 - b0 - r2 - board), restarts of
// the nodes in turn every A6_EVERY ms from 3 s for A6_RUN ms (board, Relays, middle Router,
// ground), framing A6_FRAMING (0 plain, 1 template, 2 ipv4_like 48), A6_FAULTS percent of each
// fault, A6_RATE readings a second.
TEST(LongRun, DISABLED_ProbeTreeInTurn) {
  using namespace testing::attack;
  const std::uint64_t run = env_number("A6_RUN", 120000);
  const std::uint64_t every = env_number("A6_EVERY", 7000);
  const std::size_t order[] = {1, 3, 2, 5, 0, 4};
  std::vector<std::pair<std::size_t, std::uint64_t>> restarts;
  std::size_t k = 0;
  for (std::uint64_t at = 3000; at + 10000 < run; at += every) restarts.push_back({order[k++ % 6], at});
  const double f = static_cast<double>(env_number("A6_FAULTS", 10)) / 100.0;
  const std::uint64_t fr = env_number("A6_FRAMING", 2);
  std::vector<Step> steps;
  if (env_number("A6_STEPS", 0)) {
    for (std::uint64_t at = 5000; at + 10000 < run; at += 11000) {
      steps.push_back({(at / 11000) % 6, at, (at / 11000) % 2 ? -3'600'000 : 2000, 4000});
    }
  }
  AttackCase c{"tree in turn", tree_nodes(), tree_links(), env_number("A6_RELIABLE", 1) != 0,
               fr == 0 ? Framing::Plain : fr == 1 ? Framing::Template : Framing::Ipv4Like48,
               LinkFaults{f, f, f, f}, static_cast<std::uint32_t>(env_number("A6_RATE", 50)),
               restarts, steps, 0, run, env_number("A6_SEED", 17)};
  run_case(c, env_number("A6_ADVISED", 1) != 0);
}

}  // namespace
}  // namespace vrelmox
