// Tests from outside on rings with Relays left at "RELAY": a sink gone for good leaves every view
// within the topology's expiry, and packets go the short way to a sink behind such a Relay. Both
// broke when every copy of "RELAY" was united in a node's description whatever its distance (the
// copies passed round a ring kept a gone sink's link alive, and put sinks as near on both ways
// round); that uniting was taken back. A far sink behind such a Relay off a ring is still not
// learned (below, disabled). Each builds a network in the fake clock and reads the figures the
// soak checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/soak_draw.hpp"
#include "support/soak_run.hpp"

namespace vrelmox {
namespace {

using testing::SoakDraw;
using testing::SoakFlow;
using testing::SoakFlowKind;
using testing::SoakLink;
using testing::SoakNode;
using testing::SoakOutcome;
using testing::SoakRestart;
using testing::SoakShape;

using testing::env_number;

// Nodes of `kinds` joined by `links` (testing::shape_draw).
SoakDraw shape(std::string_view kinds,
               const std::vector<std::pair<std::size_t, std::size_t>>& links) {
  return testing::shape_draw(kinds, links, 71);
}

// The ring of the draw's first three nodes, with r1 sending 20 Ordered packets a second for 20 s,
// run with the way of its packet 300 (sent 15 s in) traced: the outcome, and the trace, which is
// printed too.
std::pair<SoakOutcome, std::string> traced_ring(SoakDraw draw) {
  draw.shape = SoakShape::Ring;
  draw.ring_size = 3;
  draw.flows = {SoakFlow{SoakFlowKind::Ordered, 1, 1, 20}};
  draw.send_ms = 20000;
  testing::SoakOptions options;
  options.twin_idle = false;
  options.trace_flow = 0;
  options.trace_number = 300;
  ::testing::internal::CaptureStdout();
  SoakOutcome outcome = run_soak(draw, options);
  std::string trace = ::testing::internal::GetCapturedStdout();
  std::printf("%s", trace.c_str());
  return {std::move(outcome), std::move(trace)};
}

// The figure `name` ("e2e given up", ...) of an outcome's figures line.
std::uint64_t figure(const SoakOutcome& outcome, const std::string& name) {
  const std::size_t at = outcome.figures.find(name + " ");
  if (at == std::string::npos) return UINT64_MAX;
  return std::strtoull(outcome.figures.c_str() + at + name.size() + 1, nullptr, 10);
}

SoakOutcome run(const SoakDraw& draw, bool twin = false) {
  testing::SoakOptions options;
  options.twin_idle = twin;
  if (const std::uint64_t number = env_number("A7_TRACE", 0); number != 0) {
    options.trace_flow = 0;
    options.trace_number = static_cast<std::uint32_t>(number);
  }
  const SoakOutcome outcome = run_soak(draw, options);
  std::printf("%s\n  %s\n  %s\n  verdict: %s\n", draw.shape_line().c_str(),
              draw.traffic_line().c_str(), outcome.figures.c_str(), outcome.verdict().c_str());
  for (std::size_t i = 0; i < outcome.details.size() && i < 8; ++i) {
    std::printf("    %s\n", outcome.details[i].c_str());
  }
  std::fflush(stdout);
  return outcome;
}

// A star on the Relay y0: the origin r1, the sink s2 and the Router z3, which serves nothing;
// r1 sends A7_RATE (default 1600) Unordered packets a second from 35 s on for 20 s, the
// defaults. z3 stops at 40 s for A7_DOWN ms (default 3500) then comes back.
SoakDraw busy_star(std::uint32_t rate, std::uint64_t down_ms, bool restart) {
  SoakDraw draw = shape("yrsr", {{0, 1}, {0, 2}, {0, 3}});
  draw.shape = SoakShape::Star;
  draw.flows = {SoakFlow{SoakFlowKind::Unordered, 1, 1, rate}};
  draw.start_after_ms = 35000;
  draw.send_ms = 20000;
  if (restart) draw.restarts = {SoakRestart{env_number("A7_NODE", 3), 40000, down_ms}};
  draw.start_after_ms = env_number("A7_START", draw.start_after_ms);
  draw.nodes[3].other = env_number("A7_OTHER", 1) != 0;
  return draw;
}

// The ring of Routers r0 - r1 - r2 with a sink behind a Relay left at "RELAY" on each of two of
// them (r0 - u3 - s4, r2 - u5 - s6); r1 sends 20 Ordered packets a second to both sinks for
// `send_ms`, the defaults, lossless. s4 stops 10 s in for good. Every node forgets s4 within the
// topology's expiry (30 s), and r1 stops owing it packets: it gives up 555, those of the ~28 s
// until its view forgot s4. (With every copy of "RELAY" united, the copies r0 and r2 passed each
// other round the ring kept s4 joined to the board "RELAY" for good, and r1 gave up every packet
// it sent after s4 left: 1,400 of 1,600 in 80 s.)
SoakDraw ghost_ring(std::uint64_t send_ms) {
  SoakDraw draw = shape("rrrusus", {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {3, 4}, {2, 5}, {5, 6}});
  draw.shape = SoakShape::Ring;
  draw.ring_size = 3;
  draw.flows = {SoakFlow{SoakFlowKind::Ordered, 1, 1, 20}};
  draw.send_ms = send_ms;
  draw.restarts = {SoakRestart{4, 10000, 10 * send_ms}};
  return draw;
}

TEST(Mends, ASinkGoneForGoodBehindAnUnnamedRelayLeavesTheViewOfARing) {
  const SoakOutcome outcome = run(ghost_ring(80000));
  // What r1 sent in the 30 s after s4 left, and a little more.
  EXPECT_LE(figure(outcome, "e2e given up"), 620u);
}

// The ring of Routers r0 - r1 - r2 with the sink s4 behind a Relay left at "RELAY" on r0 (r0 - u3
// - s4) and a Router r6 behind another one on r2 (r2 - u5 - r6); r1 sends 20 Ordered packets a
// second for 20 s, the defaults, lossless. The way to s4 is r1 - r0 - u3 - s4, and r1 sends each
// packet that way alone (3 hops: n1 -> n0 -> n3 -> n4). (With every copy of "RELAY" united, s4 lay
// two hops from r2 as from r0, and every packet went both ways round the ring.)
TEST(Mends, ARingSendsToASinkBehindAnUnnamedRelayTheShortWayOnly) {
  const auto [outcome, trace] =
      traced_ring(shape("rrrusur", {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {3, 4}, {2, 5}, {5, 6}}));
  EXPECT_TRUE(outcome.clean()) << outcome.verdict();
  EXPECT_NE(trace.find("delivered at n4"), std::string::npos);
  EXPECT_EQ(trace.find("n1 -> n2 type"), std::string::npos);
  EXPECT_EQ(trace.find("n2 -> n0 type"), std::string::npos);
}

// FAULT, the same with the sink further off on r0's side: r0 - r3 - r4 - u5 - s6, and r2 - u7 -
// r8. The way is r1 - r0 - r3 - r4 - u5 - s6 (5 hops), but r1 knows no way to s6 and refuses
// every packet ("no route"): r4 describes the unnamed Relay next to it alone, and s6, linked
// only by u5's own copy of that name further off, leaves the descriptions past r4 (as in
// attack6's fork of unnamed Relays). Uniting every copy of "RELAY" found the way but sent the
// packets round the ring the long way first (8 hops a packet), and kept gone nodes in view
// (above). Expected: every packet the short way to s6.
TEST(Mends, DISABLED_ARingSendsToAFarSinkBehindAnUnnamedRelayTowardIt) {
  const auto [outcome, trace] = traced_ring(shape(
      "rrrrrusur", {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {3, 4}, {4, 5}, {5, 6}, {2, 7}, {7, 8}}));
  EXPECT_TRUE(outcome.clean()) << outcome.verdict();
  EXPECT_NE(trace.find("delivered at n6"), std::string::npos);
  EXPECT_NE(trace.find("n1 -> n0 type"), std::string::npos);
  EXPECT_EQ(trace.find("n1 -> n2 type"), std::string::npos);
  EXPECT_EQ(trace.find("n0 -> n1 type"), std::string::npos);
}

// Probe of the star above: A7_RATE, A7_DOWN, A7_RESTART (1).
TEST(Mends, DISABLED_ProbeBusyStar) {
  const SoakOutcome outcome =
      run(busy_star(static_cast<std::uint32_t>(env_number("A7_RATE", 1600)),
                    env_number("A7_DOWN", 3500), env_number("A7_RESTART", 1) != 0));
  EXPECT_EQ(figure(outcome, "e2e given up"), 0u);
}

// Probe: A7_KINDS, A7_LINKS ("a-b,..."), A7_RING (ring size, 0: a tree), origin A7_ORIGIN
// sending A7_RATE (20) Ordered packets a second from A7_START for A7_SEND ms, the defaults
// (A7_ADVISED=1: advised); A7_RESTART a node stopping at A7_AT for A7_DOWN ms; with the idle
// twin (A7_TWIN=1).
TEST(Mends, DISABLED_ProbeShape) {
  std::vector<std::pair<std::size_t, std::size_t>> links;
  const std::string text = std::getenv("A7_LINKS") ? std::getenv("A7_LINKS") : "0-1";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string item =
        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const std::size_t dash = item.find('-');
    links.push_back({std::stoul(item.substr(0, dash)), std::stoul(item.substr(dash + 1))});
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  SoakDraw draw = shape(std::getenv("A7_KINDS") ? std::getenv("A7_KINDS") : "rs", links);
  draw.ring_size = env_number("A7_RING", 0);
  if (draw.ring_size != 0) draw.shape = SoakShape::Ring;
  draw.advised = env_number("A7_ADVISED", 0) != 0;
  const std::size_t origin = env_number("A7_ORIGIN", 0);
  draw.flows = {SoakFlow{SoakFlowKind::Ordered, origin, origin,
                         static_cast<std::uint32_t>(env_number("A7_RATE", 20))}};
  draw.send_ms = env_number("A7_SEND", 20000);
  draw.start_after_ms = env_number("A7_START", 0);
  if (const char* node = std::getenv("A7_RESTART"); node && *node) {
    draw.restarts = {SoakRestart{std::stoul(node), env_number("A7_AT", 45000),
                                 env_number("A7_DOWN", 20)}};
  }
  const SoakOutcome outcome = run(draw, env_number("A7_TWIN", 1) != 0);
  EXPECT_TRUE(outcome.clean());
}

}  // namespace
}  // namespace vrelmox
