// Tests from outside on even rings of Routers and the shapes around them, where two shortest ways
// from a packet's origin meet at a node: rings of 4 to 10 Routers with sinks at the far node and
// behind it, origins on the ring and off it, ladders and a grid of even rings sharing edges, the
// complete graph of four, Relays on or beside a ring, restarts of ring nodes in turn, clock steps
// at the origin, impaired and framed links, slow links, both settings. Each builds a network in the
// fake clock and reads what the soak checks: nothing delivered twice, nothing missing uncounted,
// no idle storm, nothing given up on lossless links but past the origin's capacity.
//
// The shapes that reach the far node's judging of copies by the way it does not hold have a sink
// on every ring node but the origin (so that the origin's first packets go both ways round before
// its view shows the sink behind the far node) and 20 or 50 ms links; on rings, links made so the
// far node takes first the copy of the way the origin does not pick ("mixed"). Before the far
// node let the origin's resends by that way go on, each of them gave packets up on lossless
// links (6 to 190 a run); they give none up now, nor with a Relay behind the far node or beside
// the origin. With a Relay left at "RELAY" on the ring, or two of them (beside the origin and
// behind the far node), they still do (below, disabled).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/ring_cases.hpp"
#include "support/soak_draw.hpp"
#include "support/soak_run.hpp"

namespace vrelmox {
namespace {

using testing::SoakDraw;
using testing::SoakFlow;
using testing::SoakFlowKind;
using testing::SoakGlitch;
using testing::SoakGlitchKind;
using testing::SoakOutcome;
using testing::SoakRestart;
using testing::SoakShape;

using Links = std::vector<std::pair<std::size_t, std::size_t>>;

// The ring 0 .. n-1 of `kinds`' first n nodes, with `more` links past it.
Links ring_links(std::size_t n, const Links& more = {}) {
  Links links;
  for (std::size_t i = 0; i < n; ++i) links.push_back({i, (i + 1) % n});
  links.insert(links.end(), more.begin(), more.end());
  return links;
}

struct Case {
  std::string name;
  std::string kinds;
  Links links;
  std::size_t ring = 0;  // ring size (0: drawn as a tree)
  std::size_t origin = 0;
  std::uint32_t rate = 100;
  bool unordered = false;
  std::uint64_t delay_ms = 0;
  bool advised = false;
  double drop = 0;
  bool framed = false;
  std::vector<SoakRestart> restarts;
  std::vector<SoakGlitch> glitches;
  std::uint64_t start_after_ms = 0;
  std::uint64_t send_ms = 10000;
  bool hop_off = false;        // hop-by-hop reliability off on every link
  std::size_t second_origin = SIZE_MAX;  // a second origin sending as the first does
  double duplicate = -1;       // the duplicates drawn (else half the drops)
};

SoakDraw draw_of(const Case& c) {
  SoakDraw draw = testing::shape_draw(c.kinds, c.links, 91);
  if (c.ring != 0) {
    draw.shape = SoakShape::Ring;
    draw.ring_size = c.ring;
  }
  const SoakFlowKind kind = c.unordered ? SoakFlowKind::Unordered : SoakFlowKind::Ordered;
  draw.flows = {SoakFlow{kind, c.origin, c.origin, c.rate}};
  if (c.second_origin != SIZE_MAX) {
    draw.flows.push_back(SoakFlow{kind, c.second_origin, c.second_origin, c.rate});
  }
  draw.delay_ms = c.delay_ms;
  draw.advised = c.advised;
  draw.faults.drop = c.drop;
  draw.faults.duplicate = c.duplicate >= 0 ? c.duplicate : c.drop / 2;
  draw.faults.reorder = c.drop / 2;
  for (auto& link : draw.links) {
    link.framed = c.framed;
    link.reliable = !c.hop_off;
  }
  draw.restarts = c.restarts;
  draw.glitches = c.glitches;
  draw.start_after_ms = c.start_after_ms;
  draw.send_ms = c.send_ms;
  return draw;
}

SoakOutcome run(const Case& c, bool twin = true) {
  const SoakDraw draw = draw_of(c);
  testing::SoakOptions options;
  options.twin_idle = twin;
  const SoakOutcome outcome = run_soak(draw, options);
  std::printf("[%s]\n  %s\n  %s\n  %s\n  verdict: %s\n", c.name.c_str(), draw.shape_line().c_str(),
              draw.traffic_line().c_str(), outcome.figures.c_str(), outcome.verdict().c_str());
  for (std::size_t i = 0; i < outcome.details.size() && i < 6; ++i) {
    std::printf("    %s\n", outcome.details[i].c_str());
  }
  std::fflush(stdout);
  return outcome;
}

// Restarts of the ring nodes 1 .. n-1 in turn, 3 s apart from `from_ms`, each down `down_ms`.
std::vector<SoakRestart> in_turn(std::size_t n, std::uint64_t from_ms, std::uint64_t down_ms) {
  std::vector<SoakRestart> restarts;
  for (std::size_t i = 1; i < n; ++i) restarts.push_back({i, from_ms + 3000 * (i - 1), down_ms});
  return restarts;
}

const Links kLadder23 = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {0, 3}, {1, 4}, {2, 5}};
const Links kGrid33 = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {6, 7}, {7, 8},
                       {0, 3}, {3, 6}, {1, 4}, {4, 7}, {2, 5}, {5, 8}};
const Links kComplete4 = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

std::vector<Case> cases() {
  std::vector<Case> all;
  // Even rings of Routers, the sink at the far node and behind it on a branch (far - r - s).
  all.push_back({"ring4", "rrsrrs", ring_links(4, {{2, 4}, {4, 5}}), 4});
  all.push_back({"ring6", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6});
  all.push_back({"ring8", "rrrrsrrrrs", ring_links(8, {{4, 8}, {8, 9}}), 8});
  all.push_back({"ring10", "rrrrrsrrrrrs", ring_links(10, {{5, 10}, {10, 11}}), 10});
  all.push_back({"ring6 500/s", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6, 0, 500, true});
  all.push_back({"ring6 500/s advised", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6, 0, 500,
                 true, 0, true});
  // The origin off the ring (o - r0).
  all.push_back({"ring4 origin off", "rrsrrsr", ring_links(4, {{2, 4}, {4, 5}, {0, 6}}), 4, 6});
  all.push_back({"ring6 origin off", "rrrsrrrsr", ring_links(6, {{3, 6}, {6, 7}, {0, 8}}), 6, 8});
  all.push_back({"ring8 origin off, far off", "rrrrrrrrrsr",
                 ring_links(8, {{4, 8}, {8, 9}, {0, 10}}), 8, 10});
  // Slow links.
  all.push_back({"ring6 20ms", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6, 0, 200, false, 20});
  all.push_back(
      {"ring8 50ms", "rrrrsrrrrs", ring_links(8, {{4, 8}, {8, 9}}), 8, 0, 200, false, 50});
  all.push_back({"ring8 50ms advised", "rrrrsrrrrs", ring_links(8, {{4, 8}, {8, 9}}), 8, 0, 200,
                 false, 50, true});
  // Impaired and framed links.
  all.push_back({"ring6 10% impaired", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6, 0, 100,
                 false, 20, true, 0.1});
  all.push_back({"ring6 framed", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6, 0, 100, false,
                 20, false, 0, true});
  all.push_back({"ring4 framed 10% impaired", "rrsrrs", ring_links(4, {{2, 4}, {4, 5}}), 4, 0,
                 100, false, 20, true, 0.1, true});
  // Two even rings sharing an edge, a grid, the complete graph of four.
  all.push_back({"ladder 2x3", "rrrrrs", kLadder23, 0});
  all.push_back({"ladder 2x3 sinks", "rrsrss", kLadder23, 0, 0, 300, true, 20});
  all.push_back({"grid 3x3", "rrrrsrrrs", kGrid33, 0});
  all.push_back({"grid 3x3 origin mid", "srsrrrsrs", kGrid33, 0, 4, 300, true, 20});
  all.push_back({"complete 4", "rsssrs", Links{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3},
                                               {3, 4}, {4, 5}}, 0});
  // Relays on or beside the ring.
  all.push_back({"ring6 named relay on", "rysrrrrs", ring_links(6, {{2, 6}, {6, 7}}), 6});
  all.push_back({"ring6 unnamed relay on", "rusrrrrs", ring_links(6, {{2, 6}, {6, 7}}), 6});
  all.push_back({"ring4 named relay on far", "rryrrs", ring_links(4, {{2, 4}, {4, 5}}), 4});
  all.push_back({"ring4 unnamed relay on far", "rrurrs", ring_links(4, {{2, 4}, {4, 5}}), 4});
  all.push_back({"ring4 named relay beside far", "rrsrys", ring_links(4, {{2, 4}, {4, 5}}), 4});
  all.push_back({"ring4 unnamed relay beside far", "rrsrus", ring_links(4, {{2, 4}, {4, 5}}), 4});
  all.push_back({"ring4 unnamed relay beside origin", "rrsrrsu",
                 ring_links(4, {{2, 4}, {4, 5}, {0, 6}}), 4});
  // Restarts of ring nodes in turn.
  Case restarts{"ring6 restarts in turn", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6};
  restarts.restarts = in_turn(6, 8000, 500);
  restarts.send_ms = 30000;
  all.push_back(restarts);
  Case restarts4{"ring4 restarts in turn 20ms", "rrsrrs", ring_links(4, {{2, 4}, {4, 5}}), 4};
  restarts4.restarts = in_turn(4, 6000, 20);
  restarts4.delay_ms = 20;
  restarts4.send_ms = 20000;
  all.push_back(restarts4);
  // Clocks stepped at the origin.
  for (const std::int64_t ms : {-5000, 5000}) {
    Case step{ms < 0 ? "ring6 origin clock back" : "ring6 origin clock on", "rrrsrrrs",
              ring_links(6, {{3, 6}, {6, 7}}), 6};
    step.glitches = {SoakGlitch{0, 4000, SoakGlitchKind::Step, ms, 0, 3000, 0}};
    step.delay_ms = 20;
    all.push_back(step);
  }
  auto with = [&](Case c, auto&& change) {
    change(c);
    all.push_back(c);
  };
  const Case ring6{"ring6", "rrrsrrrs", ring_links(6, {{3, 6}, {6, 7}}), 6};
  with(ring6, [](Case& c) {
    c.name = "ring6 hop off dup 10%";
    c.hop_off = true;
    c.duplicate = 0.1;
  });
  with(ring6, [](Case& c) { c.name = "ring6 hop off dup 10% 20ms advised"; c.hop_off = true;
                            c.duplicate = 0.1; c.delay_ms = 20; c.advised = true; });
  with(ring6, [](Case& c) { c.name = "ring6 hop off 10% impaired"; c.hop_off = true; c.drop = 0.1;
                            c.advised = true; });
  with(ring6, [](Case& c) { c.name = "ring6 two origins"; c.second_origin = 7; c.rate = 200; });
  with(ring6, [](Case& c) { c.name = "ring6 all sinks"; c.kinds = "sssssssr"; c.origin = 7;
                            c.rate = 100; c.delay_ms = 20; c.advised = true; });
  with(ring6, [](Case& c) { c.name = "ring6 far restart"; c.delay_ms = 20; c.advised = true;
                            c.send_ms = 20000; c.restarts = {SoakRestart{3, 6000, 500}}; });
  with(ring6, [](Case& c) { c.name = "ring6 origin restart"; c.delay_ms = 20; c.advised = true;
                            c.send_ms = 20000; c.restarts = {SoakRestart{0, 6000, 500}}; });
  with(ring6, [](Case& c) { c.name = "ring6 far clock back"; c.delay_ms = 20;
      c.glitches = {SoakGlitch{3, 3000, SoakGlitchKind::Step, -4000, 0, 0, 0}}; });
  with(ring6, [](Case& c) { c.name = "ring6 origin clock back for good late start";
      c.delay_ms = 30; c.advised = true; c.start_after_ms = 5000;
      c.glitches = {SoakGlitch{0, 8000, SoakGlitchKind::Step, -6000, 0, 0, 500}}; });
  // Hops shown through Relays: an odd ring of 7 with a named Relay on the longer way (the hops
  // shown both ways as many), even rings of 8 with named Relays on both ways.
  all.push_back({"ring7 named relay on long way", "rrrsryrs", ring_links(7, {{3, 7}}), 7});
  all.push_back({"ring8 named relays both ways", "rryrsryrs", ring_links(8, {{4, 8}}), 8});
  all.push_back({"ring8 named relays both ways 20ms", "rryrsryrs", ring_links(8, {{4, 8}}), 8, 0,
                 100, false, 20, true});
  all.push_back({"ring8 unnamed relays both ways", "rrurrrurs", ring_links(8, {{4, 8}}), 8});
  all.push_back({"ring6 unnamed relay opposite far", "rrrrruss", ring_links(6, {{3, 6}, {6, 7}}),
                 6});
  // Several sinks behind the far node, each on a branch of its own: the origin may pick a
  // different way round for each.
  all.push_back({"ring4 two sinks behind far", "rrrrss", ring_links(4, {{2, 4}, {2, 5}}), 4});
  all.push_back({"ring4 three sinks behind far", "rrrrsss", ring_links(4, {{2, 4}, {2, 5}, {2, 6}}),
                 4});
  all.push_back({"ring4 three far branches", "rrrrrrrsss",
                 ring_links(4, {{2, 4}, {2, 5}, {2, 6}, {4, 7}, {5, 8}, {6, 9}}), 4});
  all.push_back({"ring6 three sinks behind far", "rrrrrrsss",
                 ring_links(6, {{3, 6}, {3, 7}, {3, 8}}), 6});
  all.push_back({"ring6 three sinks behind far 20ms", "rrrrrrsss",
                 ring_links(6, {{3, 6}, {3, 7}, {3, 8}}), 6, 0, 100, false, 20, true});
  all.push_back({"ring4 three sinks behind far late start", "rrrrsss",
                 ring_links(4, {{2, 4}, {2, 5}, {2, 6}}), 4, 0, 100, false, 0, false, 0, false, {},
                 {}, 5000});
  all.push_back({"grid 3x3 sinks behind far corner", "rrrrrrrrrsss",
                 [] {
                   Links l = kGrid33;
                   l.insert(l.end(), {{8, 9}, {8, 10}, {8, 11}});
                   return l;
                 }(),
                 0});
  // Every ring node but the origin a sink, and a sink two hops behind the far node: the origin's
  // first packets go both ways round to the ring's sinks before its view shows the far one.
  for (const std::size_t n : {4, 6, 8, 10}) {
    for (const std::uint64_t delay : {0, 20, 50}) {
      for (const bool framed : {false, true}) {
        Case c;
        c.name = "ring" + std::to_string(n) + " sinks " + std::to_string(delay) + "ms" +
                 (framed ? " framed" : "");
        c.kinds = n == 4 ? "rsssrs" : n == 6 ? "rsssssrs" : n == 8 ? "rsssssssrs" : "rsssssssssrs";
        c.links = ring_links(n, {{n / 2, n}, {n, n + 1}});
        c.ring = n;
        c.delay_ms = delay;
        c.framed = framed;
        c.advised = delay != 0;
        c.rate = delay == 50 ? 60 : 100;
        all.push_back(c);
      }
    }
  }
  // The same rings of sinks, 20 ms links made in the order that takes the far node's copies
  // first by the way the origin does not pick (below), attacked: restarts of the ring nodes in
  // turn, the origin's clock stepped, impaired links, Relays on and beside the ring, the
  // defaults at higher rates, hop-by-hop off with duplicates, the origin off the ring, two
  // origins facing each other.
  for (const std::size_t n : {4, 6, 8, 10}) {
    Case base;
    base.kinds = n == 4 ? "rsssrs" : n == 6 ? "rsssssrs" : n == 8 ? "rsssssssrs" : "rsssssssssrs";
    base.links = ring_links(n, {{n / 2, n}, {n, n + 1}});
    base.ring = n;
    base.delay_ms = 20;
    base.advised = true;
    const std::string ring = "ring" + std::to_string(n) + " sinks 20ms ";
    auto add = [&](const std::string& what, auto&& change) {
      Case c = base;
      c.name = ring + what;
      change(c);
      all.push_back(c);
    };
    add("restarts in turn", [&](Case& c) {
      c.restarts = in_turn(n, 1500, 300);
      c.send_ms = 20000;
    });
    add("far restart early", [&](Case& c) { c.restarts = {SoakRestart{n / 2, 800, 200}}; });
    add("origin clock back", [](Case& c) {
      c.glitches = {SoakGlitch{0, 700, SoakGlitchKind::Step, -3000, 0, 2000, 0}};
    });
    add("origin clock on", [](Case& c) {
      c.glitches = {SoakGlitch{0, 700, SoakGlitchKind::Step, 3000, 0, 0, 0}};
    });
    add("far clock back", [&](Case& c) {
      c.glitches = {SoakGlitch{n / 2, 500, SoakGlitchKind::Step, -3000, 0, 0, 200}};
    });
    add("10% impaired", [](Case& c) { c.drop = 0.1; });
    add("10% impaired framed", [](Case& c) { c.drop = 0.1; c.framed = true; });
    add("hop off dup", [](Case& c) { c.hop_off = true; c.duplicate = 0.1; });
    add("hop off lossless", [](Case& c) { c.hop_off = true; });
    add("defaults 300/s", [](Case& c) { c.advised = false; c.rate = 300; c.unordered = true; });
    add("advised 500/s", [](Case& c) { c.rate = 500; c.unordered = true; });
    add("named relay at 1", [](Case& c) { c.kinds[1] = 'y'; });
    add("unnamed relay at 1", [](Case& c) { c.kinds[1] = 'u'; });
    add("named relay behind far", [](Case& c) { c.kinds[c.kinds.size() - 2] = 'y'; });
    add("unnamed relay behind far", [](Case& c) { c.kinds[c.kinds.size() - 2] = 'u'; });
    add("unnamed relay beside origin", [&](Case& c) {
      c.kinds += "u";
      c.links.push_back({0, n + 2});
    });
    add("origin off", [&](Case& c) {
      c.kinds[0] = 's';
      c.kinds += "r";
      c.links.push_back({0, n + 2});
      c.origin = n + 2;
    });
    add("two origins", [&](Case& c) { c.second_origin = n + 1; });
    add("50ms 60/s origin restart", [](Case& c) {
      c.delay_ms = 50; c.rate = 60; c.restarts = {SoakRestart{0, 1500, 300}}; c.send_ms = 15000;
    });
  }
  // Even rings sharing edges, all sinks but the origin, a branch behind the far corner, 20 ms
  // links made in the order given and reversed.
  for (const bool reversed : {false, true}) {
    auto shape = [&](std::string name, std::string kinds, Links links, std::size_t origin) {
      Case c;
      if (reversed) {
        links = Links(links.rbegin(), links.rend());
        name += " reversed";
      }
      c.name = std::move(name);
      c.kinds = std::move(kinds);
      c.links = std::move(links);
      c.origin = origin;
      c.delay_ms = 20;
      c.advised = true;
      all.push_back(c);
    };
    const auto plus = [](Links l, const Links& more) {
      l.insert(l.end(), more.begin(), more.end());
      return l;
    };
    shape("ladder 2x3 all sinks 20ms", "rssssssrs", plus(kLadder23, {{5, 6}, {6, 7}, {7, 8}}), 0);
    shape("ladder 2x3 all sinks mid origin 20ms", "srssssrs", plus(kLadder23, {{4, 6}, {6, 7}}), 1);
    shape("grid 3x3 all sinks 20ms", "rssssssssrs", plus(kGrid33, {{8, 9}, {9, 10}}), 0);
    shape("grid 3x3 all sinks edge origin 20ms", "srssssssssrs",
          plus(kGrid33, {{7, 9}, {9, 10}}), 1);
    shape("complete 4 all sinks 20ms", "rsssrs", plus(kComplete4, {{3, 4}, {4, 5}}), 0);
    shape("complete 4 origin off 20ms", "ssssrsr", plus(kComplete4, {{3, 4}, {4, 5}, {0, 6}}), 6);
    shape("two rings of 4 on a node 20ms", "rsssssssrs",
          Links{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {2, 4}, {4, 5}, {5, 6}, {6, 2}, {5, 7}, {7, 8},
                {8, 9}},
          0);
  }
  // Even rings of sinks with Relays on a third side of the far node: behind it on the sink's
  // branch under restarts, impairment and duplicates; beside the origin as well (two Relays left
  // at "RELAY", which a description cannot tell apart); a Relay joining the far node to its ring
  // neighbour (a way from the origin as short as the ring's, through that neighbour); a cycle
  // behind the far node through a Relay (copies come back to it by a third side).
  for (const std::size_t n : {4, 6, 8}) {
    Case base;
    base.kinds = n == 4 ? "rsssrs" : n == 6 ? "rsssssrs" : "rsssssssrs";
    base.links = ring_links(n, {{n / 2, n}, {n, n + 1}});
    base.ring = n;
    base.delay_ms = 20;
    base.advised = true;
    const std::size_t far = n / 2;
    const std::string ring = "ring" + std::to_string(n) + " sinks 20ms ";
    auto add = [&](const std::string& what, auto&& change) {
      Case c = base;
      c.name = ring + what;
      change(c);
      all.push_back(c);
    };
    add("unnamed relay behind far restarts in turn", [&](Case& c) {
      c.kinds[n] = 'u';
      c.restarts = in_turn(n, 1500, 300);
      c.restarts.push_back({n, 1500 + 3000 * (n - 1), 300});
      c.send_ms = 3000 * n + 2000;
    });
    add("named relay behind far restarts", [&](Case& c) {
      c.kinds[n] = 'y';
      c.restarts = {SoakRestart{n, 1200, 300}, SoakRestart{far, 4000, 300}};
    });
    add("unnamed relay behind far 10% impaired", [&](Case& c) { c.kinds[n] = 'u'; c.drop = 0.1; });
    add("named relay behind far hop off dup", [&](Case& c) {
      c.kinds[n] = 'y';
      c.hop_off = true;
      c.duplicate = 0.1;
    });
    add("unnamed relays beside origin and behind far", [&](Case& c) {
      c.kinds[n] = 'u';
      c.kinds += "u";
      c.links.push_back({0, n + 2});
    });
    for (const char relay : {'y', 'u'}) {
      const std::string kind = relay == 'y' ? "named" : "unnamed";
      add(kind + " relay from far to its neighbour", [&](Case& c) {
        c.kinds += relay;
        c.links.push_back({far, n + 2});
        c.links.push_back({n + 2, far + 1});
      });
      add(kind + " relay in a cycle behind far", [&](Case& c) {
        c.kinds += std::string(1, relay) + "s";
        c.links.push_back({far, n + 2});
        c.links.push_back({n + 2, n + 3});
        c.links.push_back({n + 3, far});
      });
    }
  }
  // Each ring again with its links in the order that has the far node take the other way's copy
  // first.
  testing::add_mixed_link_orders(all);
  return all;
}

// The case of `cases()` named `name`.
Case named(const std::string& name) { return testing::case_named(cases(), name); }

void expect_clean(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const Case c = named(name);
    if (c.name.empty()) continue;
    EXPECT_TRUE(run(c, false).clean()) << name;
  }
}

// Even rings of sinks: the origin's resends for the sink behind the far node, by the way the far
// node does not hold, get past it, with the origin's or the far node's clock stepped, hop-by-hop
// off, 500 packets a second, a named Relay on the ring, a second origin. (Before, 6 to 190 were
// given up in each on lossless links.)
TEST(EvenRings, ResendsByTheWayNotHeldPassTheFarNodeOfARingOfSinks) {
  expect_clean({"ring4 sinks 20ms mixed", "ring10 sinks 20ms mixed", "ring6 sinks 50ms mixed",
                "ring4 sinks 20ms framed mixed"});
}

TEST(EvenRings, ResendsByTheWayNotHeldPassTheFarNodeUnderClockStepsAndLoad) {
  expect_clean({"ring6 sinks 20ms origin clock back mixed", "ring6 sinks 20ms far clock back mixed",
                "ring4 sinks 20ms advised 500/s mixed", "ring6 sinks 20ms hop off lossless mixed",
                "ring6 sinks 20ms named relay at 1 mixed", "ring6 sinks 20ms two origins mixed"});
}

// Restarts of ring nodes in turn, and the far node restarting while the origin's view is young
// (before, ring10's gave 99 up on lossless links outside the restart's excuse).
TEST(EvenRings, RestartsOfRingNodesCostNoMoreThanTheyAreExcused) {
  expect_clean({"ring6 sinks 20ms restarts in turn mixed",
                "ring10 sinks 20ms far restart early mixed",
                "ring4 sinks 20ms 50ms 60/s origin restart mixed"});
}

// Two even rings sharing an edge (a ladder 2x3), and the grid 3x3, all sinks but the origin at a
// corner: before, 25 to 34 were given up on lossless links.
TEST(EvenRings, LaddersAndGridsOfSinksGiveNothingUp) {
  expect_clean({"ladder 2x3 all sinks 20ms", "ladder 2x3 all sinks 20ms reversed",
                "grid 3x3 all sinks 20ms", "grid 3x3 all sinks 20ms reversed"});
}

// The same even rings of sinks with a Relay on a side of the far node other than the two ways
// round, or beside the origin, sending for 1 s: the packets at stake are those sent while the
// origin's view is young. Before, the far node ended the origin's resends by the way it did not
// hold: 6 or 8 given up on lossless links in each (sending 10 s on rings of 4 to 10: 6 to 188).
void expect_clean_first_second(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Case c = named(name);
    if (c.name.empty()) continue;
    c.send_ms = 1000;
    EXPECT_TRUE(run(c, false).clean()) << name;
  }
}

// A Relay left at "RELAY" between the far node and the sink behind it (the far node reads the
// origin behind it by the fewest hops "RELAY" could mean), and one beside the origin (the ways
// round read as many whatever "RELAY" stands for).
TEST(EvenRings, ARelayOffTheTwoWaysRoundLetsResendsByTheWayNotHeldPass) {
  expect_clean_first_second({"ring4 sinks 20ms unnamed relay behind far mixed",
                             "ring4 sinks 20ms unnamed relay beside origin mixed"});
}

// A named Relay between the far node and the sink behind it, a Relay joining the far node to
// its ring neighbour (the origin as near behind it as by the ways round), a Relay in a cycle
// behind the far node (copies come back to it by a third side). Outside the default run for its
// length in a sanitizer build (3 s a case).
TEST(EvenRings, DISABLED_MoreRelaysOffTheTwoWaysRoundLetResendsByTheWayNotHeldPass) {
  expect_clean_first_second({"ring4 sinks 20ms named relay behind far mixed",
                             "ring4 sinks 20ms unnamed relay from far to its neighbour mixed",
                             "ring4 sinks 20ms named relay in a cycle behind far mixed",
                             "ring6 sinks 20ms unnamed relay from far to its neighbour mixed",
                             "ring6 sinks 20ms named relay in a cycle behind far mixed"});
}

// FAULT: where the hops the far node is shown to the origin by one way round pass a Relay left at
// "RELAY", they are not told: every Relay of that name is one "RELAY" in what nodes describe, so
// the same view stands for one such Relay or a chain of them, and for Relays beside the origin and
// behind the far node that are one or two. Given up on lossless links:
//   ring6, the ring node n1 a Relay left at "RELAY": 6 before and after (ring10: 36). The
//   origin picks the way through it for the sink behind the far node (the nodes heard through a
//   Relay are counted as on its side, so that way reads shorter); the far node, which cannot pass
//   "RELAY" counting from the node beyond it, reads that way longer, and ends every resend by it as
//   a copy come the long way round.
//   ring6, Relays left at "RELAY" beside the origin and behind the far node: 37 before, 35 after
//   (ring8: 88, 86). The far node reads the origin one Relay away behind its third side, for all
//   it can tell.
// Expected: none given up. Mending them needs hops that count the Relays passed.
TEST(EvenRings, DISABLED_ARelayLeftUnnamedNearTheRingLeavesResendsEnded) {
  expect_clean({"ring6 sinks 20ms unnamed relay at 1",
                "ring6 sinks 20ms unnamed relays beside origin and behind far mixed"});
}

// Probe: runs the cases whose name holds A9_CASE (all when unset), A9_TWIN=0 without the idle
// twin.
TEST(EvenRings, DISABLED_Probe) {
  const char* only = std::getenv("A9_CASE");
  for (const Case& c : cases()) {
    if (only && *only && c.name.find(only) == std::string::npos) continue;
    const SoakOutcome outcome = run(c, testing::env_number("A9_TWIN", 1) != 0);
    EXPECT_TRUE(outcome.clean()) << c.name;
  }
}

}  // namespace
}  // namespace vrelmox
