// Tests from outside, as a deployment runs the library: shapes and node kinds the other network
// tests do not build (rings of Routers, long chains, a star on a Relay hub, mixed trees), with
// restarts in turn, clocks stepped back and put right, rates past the defaults, lossy links and
// small-frame sides. A board logs numbered Ordered readings to the ground. Every reading is
// delivered at most once in each life of the ground (while the ground forgot none early), and
// delivered or counted (given up by the board's life that sent it, or pending in a life that
// ended). Once traffic ends the network must fall quiet: no more frames than its announcements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"
#include "support/attack_harness.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::inspect;
using testing::LinkFaults;
using testing::LinkOptions;
using testing::TestNetwork;
using namespace testing::attack;

// ground(0) board(1) then the rest.
std::vector<NodeSpec> ring_of_routers() {
  return {{"ground", false}, {"board", false}, {"ra", false}, {"rb", false}, {"rc", false}};
}
// ground - ra - rb - rc - ground; board on rb.
std::vector<std::pair<std::size_t, std::size_t>> ring_links() {
  return {{0, 2}, {2, 3}, {3, 4}, {4, 0}, {3, 1}};
}
std::vector<NodeSpec> ring_of_relays() {
  return {{"ground", false}, {"board", false}, {"ra", true}, {"rb", true}, {"rc", true}};
}
std::vector<std::pair<std::size_t, std::size_t>> ring_relay_links() {
  return {{0, 2}, {2, 3}, {3, 4}, {4, 2}, {4, 1}};
}
// A chain of `n` nodes ground - m2 - ... - board, alternately Relays and Routers.
std::vector<NodeSpec> chain_nodes(std::size_t n) {
  static const char* names[] = {"m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11"};
  std::vector<NodeSpec> nodes{{"ground", false}, {"board", false}};
  for (std::size_t i = 2; i < n; ++i) nodes.push_back({names[i - 2], i % 2 == 0});
  return nodes;
}
std::vector<std::pair<std::size_t, std::size_t>> chain_links(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> links{{0, 2}};
  for (std::size_t i = 2; i + 1 < n; ++i) links.push_back({i, i + 1});
  links.push_back({n - 1, 1});
  return links;
}
// A Relay hub with ground, board and four idle Routers.
std::vector<NodeSpec> star_nodes() {
  return {{"ground", false}, {"board", false}, {"hub", true}, {"s1", false},
          {"s2", false},     {"s3", false},    {"s4", false}};
}
std::vector<std::pair<std::size_t, std::size_t>> star_links() {
  return {{0, 2}, {1, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}};
}

TEST(Attack3NetworkTest, RingOfRouters) {
  run_case({"ring of routers, restarts board/ra/board, 5 % all, ipv4 48", ring_of_routers(),
            ring_links(), true, Framing::Ipv4Like48, kFive, 50,
            {{1, 4000}, {2, 8000}, {1, 12000}}, {}, 0, 16000});
}

TEST(Attack3NetworkTest, RingOfRelays) {
  run_case({"ring of relays, restarts board/rb/board, 5 % all, template", ring_of_relays(),
            ring_relay_links(), true, Framing::Template, kFive, 50,
            {{1, 4000}, {3, 8000}, {1, 12000}}, {}, 0, 16000});
}

TEST(Attack3NetworkTest, LongChains) {
  run_case({"chain of 10, 10 % all, plain", chain_nodes(10), chain_links(10), false,
            Framing::Plain, kTen, 50, {}, {}, 0, 8000});
  run_case({"chain of 12, restarts board/m6/board, 5 %, ipv4 48", chain_nodes(12),
            chain_links(12), true, Framing::Ipv4Like48, kFive, 50,
            {{1, 4000}, {6, 8000}, {1, 12000}}, {}, 0, 16000});
}

TEST(Attack3NetworkTest, StarOnARelayHub) {
  run_case({"star, hub restarts, 300/s, 5 %", star_nodes(), star_links(), true, Framing::Plain,
            kFive, 300, {{1, 3000}, {2, 6000}, {1, 9000}}, {}, 0, 12000});
  run_case({"star, 1000/s lossless, template", star_nodes(), star_links(), false,
            Framing::Template, kClean, 1000, {}, {}, 0, 6000});
}

TEST(Attack3NetworkTest, ClockSteps) {
  run_case({"tree, board, hub and ground clocks back 1/2/3 s and 2 h, put right", tree_nodes(),
            tree_links(), true, Framing::Plain, kFive, 50, {},
            {{1, 2000, -1000, 1500},
             {2, 4000, -2000, 1500},
             {0, 6000, -3000, 1500},
             {1, 8000, -7200000, 2000},
             {3, 11000, -7200000, 2000}},
            0, 16000});
  run_case({"tree, board and a relay on 2 h for good", tree_nodes(), tree_links(), true,
            Framing::Plain, kFive, 50, {}, {{1, 6000, 7200000, 0}, {3, 11000, 7200000, 0}}, 0,
            16000});
}

// The board's clock set back a minute for good (as a host's clock corrected by a minute is)
// while it has deliveries pending on links losing 5 %: the node's time runs on across the step,
// so its deliveries go on being resent within their span and none goes out after it, in the
// smallest shape too (ground - m2 - board, 10 %, back 45 s at 1 s).
TEST(Attack3NetworkTest, SenderClockSetBackForGoodKeepsResendingWithinTheSpan) {
  AttackCase c{"tree, board back 60 s for good, 5 %", tree_nodes(), tree_links(), true,
               Framing::Plain, kFive, 50, {}, {{1, 11000, -60000, 0}}, 0, 16000};
  run_case(c);
  c.idle_after_ms = 60000;
  run_case(c);
  const std::vector<NodeSpec> three{{"ground", false}, {"board", false}, {"m2", false}};
  run_case({"chain of 3 routers, board back 45 s at 1 s, 10 %", three, chain_links(3), true,
            Framing::Plain, kTen, 50, {}, {{1, 1000, -45000, 0}}, 0, 4000});
}

// The board's host clock reads 0 for 48 s, then right again: the node's time stands still, then
// takes the 48 s at once (its witness saw them pass), and the receivers, whose clocks ran on,
// forgot the readings sent before. Those still pending are given up (counted), none is sent
// again after its span: a copy sent then would be delivered a second time.
TEST(Attack3NetworkTest, SenderClockReadingZeroForAWhileSendsNoCopyPastTheSpan) {
  AttackCase c{"tree, board clock reads 0 for 48 s, 5 %", tree_nodes(), tree_links(), true,
               Framing::Plain, kFive, 50, {}, {{1, 11000, 0, 48000, true}}, 0, 16000};
  c.idle_after_ms = 60000;
  run_case(c);
}

// A Relay (or a Router passing packets on) whose clock is set back a minute or two hours for
// good leaves the idle network as quiet as it is untouched.
TEST(Attack3NetworkTest, ForwarderClockSetBackForGoodLeavesTheIdleNetworkQuiet) {
  run_case({"tree, relay r1 back 60 s for good", tree_nodes(), tree_links(), true,
            Framing::Plain, kFive, 50, {}, {{3, 11000, -60000, 0}}, 0, 16000});
  run_case({"tree, router r2 back 2 h for good", tree_nodes(), tree_links(), true,
            Framing::Plain, kFive, 50, {}, {{4, 11000, -7200000, 0}}, 0, 16000});
}

TEST(Attack3NetworkTest, LateSink) {
  run_case({"tree, ground late by 3 s, 10 % all, ipv4 48", tree_nodes(), tree_links(), true,
            Framing::Ipv4Like48, kTen, 50, {}, {}, 3000, 12000});
  run_case({"ring of routers, ground late 4 s, 300/s clean", ring_of_routers(), ring_links(),
            false, Framing::Plain, kClean, 300, {}, {}, 4000, 10000});
}

}  // namespace
}  // namespace vrelmox
