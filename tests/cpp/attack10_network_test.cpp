// Tests from outside on the far node of even rings with Relays on its other sides, beside the
// origin, on chords and in cycles near the ring: chains of named and unnamed Relays behind the
// far node, Relays beside the origin and behind the far node at once, a Relay joining two ring
// nodes (the origin's neighbours, the far node's neighbours, the origin to the far node, a ring
// node to the far node), two rings sharing the far node, Relays in a cycle behind it, odd rings,
// a ladder and a grid with Relays, the origin behind a Relay; under restarts of Routers and
// Relays in turn, clock steps, impaired and framed links, slow links, 500 packets a second, two
// origins and late sinks. Each builds a network in the fake clock and reads what the soak
// checks: nothing delivered twice, nothing missing uncounted, no idle storm, nothing given up on
// lossless links but past the origin's capacity.
//
// Every ring node but the origin is a sink, so that the origin's first packets go both ways
// round before its view shows the sinks behind the far node; 20 ms links; the ring's links made
// in two orders (as listed, and "mixed": the far node takes first the copy of the way the origin
// does not pick). Of the 764 cases of the table (sending 10 s), 108 gave packets up on lossless
// links before the far node read Relays off the ways round as the fewest hops they could mean
// (2 to 440 each); 4 do now, two shapes each named and unnamed: a Relay from the origin's ring
// neighbour to the far node of a ring of 4 (below, disabled). None delivered a packet twice,
// stormed or lost one uncounted. A second test counts the copies the far node passes into its
// branch: with Relays behind it, across its neighbours or beside the origin, each packet enters
// once.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/sink_schema.hpp"
#include "support/ring_cases.hpp"
#include "support/soak_draw.hpp"
#include "support/soak_run.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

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

struct Case {
  std::string name;
  std::string kinds;
  Links links;
  std::size_t ring = 0;  // the nodes 0 .. ring-1 form a ring (0: none)
  std::size_t origin = 0;
  std::uint32_t rate = 100;
  bool unordered = false;
  std::uint64_t delay_ms = 20;
  bool advised = true;
  double drop = 0;
  bool framed = false;
  std::vector<SoakRestart> restarts;
  std::vector<SoakGlitch> glitches;
  std::uint64_t send_ms = 10000;
  bool hop_off = false;
  std::size_t second_origin = SIZE_MAX;
  double duplicate = -1;
  std::size_t late_node = 0;
  std::uint64_t late_ms = 0;
};

// The ring 0 .. n-1 with every node but 0 a sink, then the nodes `more` names joined by `extra`.
Case ring_of_sinks(std::size_t n, const std::string& more = {}, const Links& extra = {}) {
  Case c;
  c.ring = n;
  c.kinds = "r" + std::string(n - 1, 's') + more;
  for (std::size_t i = 0; i < n; ++i) c.links.push_back({i, (i + 1) % n});
  c.links.insert(c.links.end(), extra.begin(), extra.end());
  return c;
}

SoakDraw draw_of(const Case& c) {
  SoakDraw draw = testing::shape_draw(c.kinds, c.links, 93);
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
  draw.send_ms = c.send_ms;
  draw.late_node = c.late_node;
  draw.late_ms = c.late_ms;
  return draw;
}

SoakOutcome run(const Case& c, bool twin) {
  const SoakDraw draw = draw_of(c);
  testing::SoakOptions options;
  options.twin_idle = twin;
  if (const std::uint64_t number = testing::env_number("A10_TRACE", 0); number != 0) {
    options.trace_flow = 0;
    options.trace_number = static_cast<std::uint32_t>(number);
  }
  const SoakOutcome outcome = run_soak(draw, options);
  std::printf("[%s]\n  %s\n  %s\n  %s\n  verdict: %s\n", c.name.c_str(), draw.shape_line().c_str(),
              draw.traffic_line().c_str(), outcome.figures.c_str(), outcome.verdict().c_str());
  for (std::size_t i = 0; i < outcome.details.size() && i < 6; ++i) {
    std::printf("    %s\n", outcome.details[i].c_str());
  }
  std::fflush(stdout);
  return outcome;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  auto add = [&](std::string name, Case c) {
    c.name = std::move(name);
    all.push_back(std::move(c));
  };
  for (const std::size_t n : {4, 6, 8}) {
    const std::size_t far = n / 2;
    const std::size_t x = n;  // the first node past the ring
    const std::string ring = "ring" + std::to_string(n) + " ";
    // Chains of Relays between the far node and a sink behind it.
    for (const std::string chain : {"yy", "uu", "yu", "uy", "yyy"}) {
      Links links = {{far, x}};
      for (std::size_t k = 1; k < chain.size(); ++k) links.push_back({x + k - 1, x + k});
      links.push_back({x + chain.size() - 1, x + chain.size()});
      add(ring + "chain " + chain + " behind far", ring_of_sinks(n, chain + "s", links));
    }
    // Relays beside the origin, with a sink behind them or none, and behind the far node too.
    add(ring + "named relay beside origin", ring_of_sinks(n, "y", {{0, x}}));
    add(ring + "named relay beside origin sink behind",
        ring_of_sinks(n, "ys", {{0, x}, {x, x + 1}}));
    add(ring + "unnamed relay beside origin sink behind",
        ring_of_sinks(n, "us", {{0, x}, {x, x + 1}}));
    for (const std::string pair : {"yy", "yu", "uy"}) {
      add(ring + "relays " + pair + " beside origin and behind far",
          ring_of_sinks(n, pair + "s", {{0, x}, {far, x + 1}, {x + 1, x + 2}}));
    }
    // A Relay joining two ring nodes.
    for (const char relay : {'y', 'u'}) {
      const std::string kind = relay == 'y' ? "named " : "unnamed ";
      const std::string r(1, relay);
      add(ring + kind + "chord across origin's neighbours",
          ring_of_sinks(n, r + "s", {{1, x}, {x, n - 1}, {far, x + 1}}));
      add(ring + kind + "chord across far's neighbours",
          ring_of_sinks(n, r + "s", {{far - 1, x}, {x, far + 1}, {far, x + 1}}));
      add(ring + kind + "chord origin to far",
          ring_of_sinks(n, r + "s", {{0, x}, {x, far}, {far, x + 1}}));
      add(ring + kind + "chord 1 to far",
          ring_of_sinks(n, r + "s", {{1, x}, {x, far}, {far, x + 1}}));
      // A second ring of 4 through the far node: far - R - s - R' - far.
      add(ring + kind + "second ring on far",
          ring_of_sinks(n, r + "s" + r, {{far, x}, {x, x + 1}, {x + 1, x + 2}, {x + 2, far}}));
      // Relays in a triangle with the far node, a sink behind one of them.
      add(ring + kind + "relay triangle behind far",
          ring_of_sinks(n, r + r + "s", {{far, x}, {x, x + 1}, {x + 1, far}, {x + 1, x + 2}}));
      // The origin off the ring behind a Relay.
      Case off = ring_of_sinks(n, r + "r", {{0, x}, {x, x + 1}});
      off.kinds[0] = 's';
      off.origin = x + 1;
      add(ring + kind + "relay before origin", off);
    }
  }
  // A Relay chord across the far node's neighbours and a Relay behind it at once; a chain of
  // Relays from the origin (or from its neighbour) to the far node as long as the ways round, or
  // one hop longer; Relays restarting in turn; 500/s with the far node restarting.
  for (const std::size_t n : {4, 6, 8}) {
    const std::size_t far = n / 2;
    const std::size_t x = n;
    const std::string ring = "ring" + std::to_string(n) + " ";
    for (const std::string pair : {"yy", "yu", "uy", "uu"}) {
      add(ring + "chord " + pair.substr(0, 1) + " across far's neighbours and relay " +
              pair.substr(1) + " behind far",
          ring_of_sinks(n, pair + "s", {{far - 1, x}, {x, far + 1}, {far, x + 1}, {x + 1, x + 2}}));
    }
    for (const char relay : {'y', 'u'}) {
      for (const std::size_t from : {std::size_t{0}, std::size_t{1}}) {
        for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
          // Relays enough that the chain from `from` to the far node is as long as the way round
          // from there (plus `extra`).
          const std::size_t length = far - from + extra;  // hops from `from` to far
          if (length < 2) continue;
          const std::string chain(length - 1, relay);
          Links links = {{from, x}};
          for (std::size_t k = 1; k < chain.size(); ++k) links.push_back({x + k - 1, x + k});
          links.push_back({x + chain.size() - 1, far});
          links.push_back({far, x + chain.size()});
          add(ring + "chain " + chain + " from " + std::to_string(from) + " to far" +
                  (extra != 0 ? " one longer" : ""),
              ring_of_sinks(n, chain + "s", links));
        }
      }
      Case relays = ring_of_sinks(n, std::string(1, relay) + "s" + std::string(1, relay),
                                  {{far, x}, {x, x + 1}, {0, x + 2}});
      relays.restarts = {{x, 1200, 300}, {x + 2, 3000, 300}, {x, 5000, 20}, {x + 2, 6000, 20}};
      add(ring + std::string(relay == 'y' ? "named" : "unnamed") +
              " relays behind far and beside origin restarting",
          relays);
      Case busy = ring_of_sinks(n, std::string(1, relay) + "s", {{far, x}, {x, x + 1}});
      busy.rate = 500;
      busy.unordered = true;
      busy.restarts = {{far, 2000, 300}, {x, 5000, 300}};
      add(ring + std::string(relay == 'y' ? "named" : "unnamed") +
              " relay behind far 500/s far and relay restart",
          busy);
    }
  }
  // Odd rings: two far nodes; a Relay behind one, beside the origin, or both.
  for (const std::size_t n : {5, 7, 9}) {
    const std::size_t far = n / 2;
    const std::size_t x = n;
    const std::string ring = "ring" + std::to_string(n) + " ";
    for (const char relay : {'y', 'u'}) {
      const std::string kind = relay == 'y' ? "named " : "unnamed ";
      const std::string r(1, relay);
      add(ring + kind + "relay behind a far node",
          ring_of_sinks(n, r + "s", {{far, x}, {x, x + 1}}));
      add(ring + kind + "relays beside origin and behind far",
          ring_of_sinks(n, r + r + "s", {{0, x}, {far, x + 1}, {x + 1, x + 2}}));
      add(ring + kind + "chord joining the far nodes",
          ring_of_sinks(n, r + "s", {{far, x}, {x, far + 1}, {far, x + 1}}));
    }
  }
  // Rings of 10 and 12 with a Relay behind the far node.
  for (const std::size_t n : {10, 12}) {
    for (const char relay : {'y', 'u'}) {
      add("ring" + std::to_string(n) + (relay == 'y' ? " named" : " unnamed") + " relay behind far",
          ring_of_sinks(n, std::string(1, relay) + "s", {{n / 2, n}, {n, n + 1}}));
    }
  }
  // A ladder 2x3 and a grid 3x3 of sinks with Relays in them; the origin at a corner.
  const Links ladder = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {0, 3}, {1, 4}, {2, 5}, {5, 6}, {6, 7}};
  const Links grid = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {6, 7}, {7, 8}, {0, 3},
                      {3, 6}, {1, 4}, {4, 7}, {2, 5}, {5, 8}, {8, 9}, {9, 10}};
  for (const char relay : {'y', 'u'}) {
    const std::string kind = relay == 'y' ? " named" : " unnamed";
    Case c;
    c.links = ladder;
    c.kinds = "rsssss" + std::string(1, relay) + "s";
    add("ladder 2x3" + kind + " relay behind far corner", c);
    c.kinds = "rsss" + std::string(1, relay) + "s" + "rs";
    add("ladder 2x3" + kind + " relay mid", c);
    c.links = grid;
    c.kinds = "rssss" + std::string(1, relay) + "sss" + "rs";
    add("grid 3x3" + kind + " relay beside far corner", c);
    c.kinds = "rsssssss" + std::string(1, relay) + "rs";
    add("grid 3x3" + kind + " relay at far corner", c);
    c.kinds = "rssssssss" + std::string(1, relay) + "s";
    add("grid 3x3" + kind + " relay behind far corner", c);
  }
  // Attacks on the shapes that reach the new judgement (a Relay behind the far node, beside
  // the origin, a chord): restarts of Routers and Relays in turn, clock steps, impaired and
  // framed links, slow links, 500/s, hop-by-hop off, two origins, a late sink.
  for (const std::size_t n : {4, 6, 8}) {
    const std::size_t far = n / 2;
    const std::size_t x = n;
    for (const char relay : {'y', 'u'}) {
      const std::string base_name =
          "ring" + std::to_string(n) + (relay == 'y' ? " named" : " unnamed");
      const std::string r(1, relay);
      const std::vector<std::pair<std::string, Case>> bases = {
          {" relay behind far", ring_of_sinks(n, r + "s", {{far, x}, {x, x + 1}})},
          {" relay beside origin", ring_of_sinks(n, r, {{0, x}})},
          {" chord across far's neighbours",
           ring_of_sinks(n, r + "s", {{far - 1, x}, {x, far + 1}, {far, x + 1}})}};
      for (const auto& [shape, base] : bases) {
        const std::string name = base_name + shape;
        auto with = [&](const std::string& what, auto&& change) {
          Case c = base;
          change(c);
          add(name + " " + what, c);
        };
        with("restarts in turn", [&](Case& c) {
          for (std::size_t i = 1; i < c.kinds.size(); ++i) {
            c.restarts.push_back({i, 1500 + 2500 * (i - 1), 300});
          }
          c.send_ms = 2500 * c.kinds.size() + 2000;
        });
        with("origin clock back", [](Case& c) {
          c.glitches = {SoakGlitch{0, 700, SoakGlitchKind::Step, -3000, 0, 2000, 0}};
        });
        with("far clock on", [&](Case& c) {
          c.glitches = {SoakGlitch{far, 600, SoakGlitchKind::Step, 4000, 0, 0, 0}};
        });
        with("10% impaired", [](Case& c) { c.drop = 0.1; });
        with("10% impaired framed", [](Case& c) { c.drop = 0.1; c.framed = true; });
        with("corrupt framed", [](Case& c) { c.framed = true; c.drop = 0.02; });
        with("50ms", [](Case& c) { c.delay_ms = 50; c.rate = 60; });
        with("500/s", [](Case& c) { c.rate = 500; c.unordered = true; });
        with("defaults 300/s", [](Case& c) {
          c.rate = 300;
          c.advised = false;
          c.unordered = true;
        });
        with("hop off dup", [](Case& c) { c.hop_off = true; c.duplicate = 0.1; });
        with("two origins", [&](Case& c) { c.second_origin = far; });
        with("late far", [&](Case& c) { c.late_node = far; c.late_ms = 3000; });
        with("late sink behind", [&](Case& c) {
          c.late_node = c.kinds.size() - 1;
          c.late_ms = 2500;
        });
      }
    }
  }
  // Each ring again with its links in the order that has the far node take the other way's copy
  // first.
  testing::add_mixed_link_orders(all);
  return all;
}

// The case of `cases()` named `name`.
Case named(const std::string& name) { return testing::case_named(cases(), name); }

// Runs each case sending for 1 s (the packets at stake are those sent while the origin's view is
// young), without the idle twin, and expects it clean.
void expect_clean_first_second(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    Case c = named(name);
    if (c.name.empty()) continue;
    c.send_ms = 1000;
    EXPECT_TRUE(run(c, false).clean()) << name;
  }
}

// A chain of Relays between the far node and the sink behind it, one left at "RELAY" and one
// named: the far node reads the origin no nearer behind them than by the ways round, and passes
// the origin's resends by the way it does not hold. (Before, 38 were given up on lossless links.)
TEST(RelaysNearEvenRings, AChainOfRelaysBehindTheFarNodeGivesNothingUp) {
  expect_clean_first_second({"ring4 chain uy behind far mixed"});
}

// A named Relay beside the origin and one left at "RELAY" behind the far node. (Before: 8.)
TEST(RelaysNearEvenRings, RelaysBesideTheOriginAndBehindTheFarNodeGiveNothingUp) {
  expect_clean_first_second({"ring4 relays yu beside origin and behind far mixed"});
}

// A ladder 2x3 with a Relay left at "RELAY" in its middle rung. (Before: 33.)
TEST(RelaysNearEvenRings, ALadderWithARelayGivesNothingUp) {
  expect_clean_first_second({"ladder 2x3 unnamed relay mid"});
}

// More of them, outside the default run for their length under the sanitizer (3 s a case): a
// second ring through the far node made of Relays and a sink, Relays in a triangle with the far
// node, a Relay joining the far node's two ring neighbours (a third way round, one hop longer)
// with a Relay behind the far node or alone on a ring of 6, a grid 3x3 with a Relay behind its
// far corner. (Before: 34, 34, 32, 2 and 84 given up.)
TEST(RelaysNearEvenRings, DISABLED_CyclesAndChordsOfRelaysNearTheFarNodeGiveNothingUp) {
  expect_clean_first_second({"ring4 unnamed second ring on far mixed",
                             "ring4 named relay triangle behind far mixed",
                             "ring4 chord u across far's neighbours and relay y behind far mixed",
                             "ring6 unnamed chord across far's neighbours mixed",
                             "grid 3x3 unnamed relay behind far corner"});
}

// FAULT: a Relay joining the origin's ring neighbour k1 to the far node k2 of a ring of 4 (a third
// way from the origin, one hop longer than the two round), the far node taking first the copy of
// the way the origin does not pick: 2 packets given up on lossless links (4 before the far node
// read Relays off the ways round as the fewest hops they could mean), named Relay or unnamed.
// Traced (packet 6): k2 holds k3's copy of the first send; k1 passes each of the origin's resends
// on both to k2 and through the Relay (which shows it k2 as near). At k2 the resend by k1 finds
// the return route on another side and ends as a twin; the copy through the Relay, one hop
// later, ends as come the long way round and points the return route back at k3's side, the side
// held: so the next resend by k1 ends again, and every one after it. Expected: none given up.
TEST(RelaysNearEvenRings, DISABLED_ARelayFromTheOriginsNeighbourToTheFarNodeLeavesResendsEnded) {
  expect_clean_first_second(
      {"ring4 named chord 1 to far mixed", "ring4 unnamed chord 1 to far mixed"});
}

// ---- copies into the far node's branch -----------------------------------------------------

constexpr std::uint32_t kSink = 98;
constexpr std::uint32_t kReliable = 653;

// An even ring of n Routers, k0 the origin, every other ring node a sink; behind the far node
// k(n/2) a branch of the nodes `branch` names ('r' a Router, 'y' a named Relay, 'u' a Relay
// left at "RELAY") to the sink F. `chord`: a Relay of that letter joining the far node's two
// ring neighbours (0: none); `beside`: one hanging off the origin. `b_first`: the far node's
// link to its neighbour past it (the way the origin does not pick) is made first.
struct BranchShape {
  std::size_t n = 4;
  std::string branch = "r";
  char chord = 0;
  char beside = 0;
  bool b_first = false;
};

struct BranchRun {
  std::uint16_t accepted = 0;
  std::uint64_t missing = 0;  // at every sink
  std::uint64_t copies = 0;   // at every sink
  std::uint64_t given_up = 0;
  std::map<std::uint16_t, std::uint64_t> into_branch;  // copies the far node passed on
  std::uint16_t late_from = 0;  // the first packet sent once the origin's view showed F
};

std::size_t add_kind(testing::TestNetwork& net, char kind, const std::string& name) {
  if (kind == 'y') return net.add_relay(name);
  return kind == 'u' ? net.add_unnamed_relay() : net.add_node(name);
}

BranchRun run_branch(const BranchShape& shape) {
  testing::register_reliable_sink("ATTACK10", kSink, kReliable);
  testing::TestNetwork net(11);
  std::vector<std::shared_ptr<testing::HandlerLog>> logs;
  auto sink = [&](const std::string& name) {
    logs.push_back(std::make_shared<testing::HandlerLog>());
    return net.add_node(
        name, {testing::recording_packet_handler(kSink, logs.back())});
  };
  std::vector<std::size_t> ring;
  ring.push_back(net.add_node("k0"));
  for (std::size_t i = 1; i < shape.n; ++i) ring.push_back(sink("k" + std::to_string(i)));
  const std::size_t far = shape.n / 2;
  std::vector<std::size_t> branch;
  for (std::size_t i = 0; i < shape.branch.size(); ++i) {
    branch.push_back(add_kind(net, shape.branch[i], "t" + std::to_string(i)));
  }
  const std::size_t f = sink("f");
  testing::LinkOptions options;
  options.discovery = true;
  // 20 ms links where the round trip from the origin to F stays under the resend period (else
  // every packet is sent again and enters the branch twice), 5 ms past that.
  const std::size_t hops = far + shape.branch.size() + 1;
  options.delay_ms = hops <= 4 ? 20 : 5;
  if (const char* delay = std::getenv("A10_DELAY"); delay && *delay) {
    options.delay_ms = testing::env_number("A10_DELAY", 0);
  }
  net.connect(ring[0], ring[1], options);
  if (shape.b_first) net.connect(ring[far], ring[far + 1], options);
  for (std::size_t i = 1; i < shape.n; ++i) {
    if (shape.b_first && i == far) continue;
    net.connect(ring[i], ring[(i + 1) % shape.n], options);
  }
  const std::size_t into = net.connect(ring[far], branch.front(), options);
  for (std::size_t i = 1; i < branch.size(); ++i) net.connect(branch[i - 1], branch[i], options);
  net.connect(branch.back(), f, options);
  if (shape.chord != 0) {
    const std::size_t r = add_kind(net, shape.chord, "c");
    net.connect(ring[far - 1], r, options);
    net.connect(r, ring[far + 1], options);
  }
  if (shape.beside != 0) net.connect(ring[0], add_kind(net, shape.beside, "b"), options);
  BranchRun run;
  net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link != into || !towards_b) return false;
    if (const auto packet = unpack_packet(frame.bytes);
        packet && packet->data_type() == kReliable && packet->payload().size() == 2) {
      ++run.into_branch[static_cast<std::uint16_t>(packet->payload()[0] |
                                                   packet->payload()[1] << 8)];
    }
    return false;
  };
  for (int i = 0; i < 80; ++i) {
    const auto number = static_cast<std::uint16_t>(run.accepted + 1);
    if (run.late_from == 0 &&
        testing::shows_destination(net.node(ring[0]), "f", kSink, kReliable, false)) {
      run.late_from = number;
    }
    const Packet packet = testing::numbered_packet(kReliable, std::span(&kSink, 1), number, "k0");
    if (net.node(ring[0]).transmit_message(packet)) ++run.accepted;
    net.run_for(25, 5);
  }
  net.run_for(1000, 5);
  net.run_for(9000, 50);
  for (const auto& log : logs) {
    const testing::Tally tally = testing::tally(*log, run.accepted);
    run.missing += tally.missing;
    run.copies += tally.copies;
  }
  run.given_up = testing::inspect(net.node(ring[0])).state()->counters.end_to_end_given_up;
  (void)f;
  return run;
}

std::string describe(const BranchShape& shape) {
  std::string text = "ring" + std::to_string(shape.n) + " branch " + shape.branch;
  if (shape.chord != 0) text += std::string(" chord ") + shape.chord;
  if (shape.beside != 0) text += std::string(" beside origin ") + shape.beside;
  return text + (shape.b_first ? " far takes B first" : " far takes A first");
}

void expect_each_packet_once(const BranchShape& shape) {
  SCOPED_TRACE(describe(shape));
  const BranchRun run = run_branch(shape);
  std::uint64_t more = 0;
  std::map<std::uint64_t, std::uint64_t> by_copies;
  for (std::uint16_t n = run.late_from; n != 0 && n <= run.accepted; ++n) {
    const auto found = run.into_branch.find(n);
    const std::uint64_t copies = found == run.into_branch.end() ? 0 : found->second;
    if (copies != 1) ++more;
    ++by_copies[copies];
  }
  std::string histogram;
  for (const auto& [copies, packets] : by_copies) {
    histogram += " " + std::to_string(packets) + "x" + std::to_string(copies);
  }
  std::printf("%s: accepted %u, shown from %u, missing %llu, copies %llu, given up %llu, packets "
              "into the branch other than once %llu (packets x copies:%s)\n",
              describe(shape).c_str(), run.accepted, run.late_from,
              static_cast<unsigned long long>(run.missing),
              static_cast<unsigned long long>(run.copies),
              static_cast<unsigned long long>(run.given_up), static_cast<unsigned long long>(more),
              histogram.c_str());
  EXPECT_GE(run.accepted, 70u);
  EXPECT_EQ(run.missing, 0u);
  EXPECT_EQ(run.copies, 0u);
  EXPECT_EQ(run.given_up, 0u);
  ASSERT_GT(run.late_from, 1u);
  ASSERT_LT(run.late_from, run.accepted);
  EXPECT_EQ(more, 0u);
}

// Relays behind the far node, across its ring neighbours and beside the origin, the far node
// taking first the copy of the way the origin does not pick: every packet reaches every sink once,
// none is given up, and each sent once the origin's view shows F enters the far node's branch
// once. (Before, the far node ended the origin's resends by the way it did not hold: 12, 13 and
// 3 given up.)
TEST(RelaysNearEvenRings, EachPacketEntersTheFarNodesBranchOnce) {
  for (const BranchShape& shape : {BranchShape{4, "uy", 0, 0, true},
                                   BranchShape{4, "y", 'y', 0, true},
                                   BranchShape{4, "r", 0, 'u', true}}) {
    expect_each_packet_once(shape);
  }
}

// The same with a named Relay behind the far node of a ring of 6, a chain of two named Relays, a
// Relay left at "RELAY" across the far node's ring neighbours (before: 1, 12 and 2 given up).
// Outside the default run for their length under the sanitizer.
TEST(RelaysNearEvenRings, DISABLED_EachPacketEntersTheFarNodesBranchOnceWithMoreRelays) {
  for (const BranchShape& shape : {BranchShape{6, "y", 0, 0, true},
                                   BranchShape{4, "yy", 0, 0, true},
                                   BranchShape{4, "r", 'u', 0, true}}) {
    expect_each_packet_once(shape);
  }
}

// FAULT: a ring of 4 whose far node has a Relay left at "RELAY" behind it, and another joining
// the far node's two ring neighbours: the origin's view never shows F, nor does any copy enter
// the far node's branch; all 80 packets are missing at F, none counted (the same before the far
// node read Relays off the ways round; the soak files them as missing at a node not shown).
// Expected: F gets each packet once, or its origin counts it given up.
TEST(RelaysNearEvenRings, DISABLED_TwoRelaysLeftUnnamedAroundTheFarNodeHideTheSinkBehindIt) {
  for (const bool b_first : {false, true}) expect_each_packet_once({4, "u", 'u', 0, b_first});
}

TEST(RelaysNearEvenRings, DISABLED_BranchProbe) {
  for (const std::size_t n : {4, 6, 8}) {
    const char* only = std::getenv("A10_BRANCH");
    for (const std::string branch : {"r", "rr", "y", "u", "yy", "uu", "ry", "yr", "uy", "yu"}) {
      if (only && *only && branch != only) continue;
      for (const bool b_first : {false, true}) expect_each_packet_once({n, branch, 0, 0, b_first});
    }
    for (const char relay : {'y', 'u'}) {
      for (const bool b_first : {false, true}) {
        expect_each_packet_once({n, "r", relay, 0, b_first});
        expect_each_packet_once({n, "r", 0, relay, b_first});
        expect_each_packet_once({n, std::string(1, relay), 0, relay, b_first});
        expect_each_packet_once({n, std::string(1, relay), relay, 0, b_first});
      }
    }
  }
}

// Probe: runs the cases whose name holds A10_CASE (all when unset), shard A10_SHARD of
// A10_SHARDS, A10_TWIN=0 without the idle twin, A10_SEND_MS for another sending time,
// A10_TRACE=<number> the way of that packet of the first flow.
TEST(RelaysNearEvenRings, DISABLED_Probe) {
  const char* only = std::getenv("A10_CASE");
  const std::uint64_t shard = testing::env_number("A10_SHARD", 0);
  const std::uint64_t shards = testing::env_number("A10_SHARDS", 1);
  const std::uint64_t send_ms = testing::env_number("A10_SEND_MS", 0);
  std::size_t index = 0;
  for (Case c : cases()) {
    if (only && *only && c.name.find(only) == std::string::npos) continue;
    if (index++ % shards != shard) continue;
    if (send_ms != 0) c.send_ms = send_ms;
    EXPECT_TRUE(run(c, testing::env_number("A10_TWIN", 1) != 0).clean()) << c.name;
  }
}

}  // namespace
}  // namespace vrelmox
