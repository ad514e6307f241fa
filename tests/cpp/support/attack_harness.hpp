// The harness of the network tests from outside (the attack tests): a board logs numbered
// Ordered readings to the ground across a network of Routers and Relays on the fake-clock test
// network, with restarts, clock steps, clocks reading 0, hosts that stop calling and sinks
// switched on late. Every reading is delivered at most once in each life of the ground (while the
// ground forgot none early), and delivered or counted (given up by the board's life that sent it,
// or pending in a life that ended). Once traffic ends the network must fall quiet: no more than
// twice what the same network sends untouched (its twin), and a frame a second on each link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "config/tuning.hpp"
#include "support/test_network.hpp"

namespace vrelmox::testing::attack {

// The network's clock starts a day in, as a host's clock reads: a clock set back a minute then
// reads a minute earlier, where one that started near 0 would read 0 (a failed clock) instead.
inline constexpr std::uint64_t kNetworkStartMs = 86'400'000;

// The settings the README advises for lossy multi-hop paths, and the defaults.
void advised(RuntimeTuningConfig& t);
void defaults(RuntimeTuningConfig& t);

enum class Framing { Plain, Template, Ipv4Like48 };

struct NodeSpec {
  const char* name;
  bool relay;
  bool unnamed = false;  // a Relay left at its default sender id, as a host that never names it
};

struct Step {
  std::size_t node;
  std::uint64_t at_ms;
  std::int64_t ms;       // the step (negative: back)
  std::uint64_t for_ms;  // put right this much later (0: for good)
  bool reads_zero = false;  // instead of a step, the clock reads 0 for `for_ms`, then right again
  bool pause = false;       // instead of a step, the host calls the node not at all for `for_ms`
};

struct AttackCase {
  const char* name;
  std::vector<NodeSpec> nodes;  // node 0 is the ground, node 1 the board
  std::vector<std::pair<std::size_t, std::size_t>> links;
  bool reliable;
  Framing framing;
  LinkFaults faults;
  std::uint32_t per_second;
  std::vector<std::pair<std::size_t, std::uint64_t>> restarts;  // node, at
  std::vector<Step> steps;
  std::uint64_t late_ms;  // the ground's links carry nothing this long
  std::uint64_t run_ms;
  std::uint64_t seed = 17;
  std::uint64_t idle_after_ms = 0;  // more time before the idle window
  bool advised_budgets = true;      // 4 MiB queue budgets (false: the defaults)
  // How long a frame takes to cross each link, by link index (missing or 0: no delay).
  std::vector<std::uint64_t> delays_ms = {};
  // When set, the network carries again this long after each restart: a reading the board gives
  // up was sent within it after a restart, never before the first or later than this after one.
  std::uint64_t carries_again_ms = 0;
};

// Runs the case and its untouched twin (no traffic, restart, step or late sink) and checks the
// case: every reading once or counted, and the idle network no louder than twice its twin.
void run_case(const AttackCase& c, bool advised_settings = true);

inline constexpr LinkFaults kClean{};
inline constexpr LinkFaults kFive{.drop = 0.05, .duplicate = 0.05, .reorder = 0.05, .corrupt = 0.05};
inline constexpr LinkFaults kTen{.drop = 0.1, .duplicate = 0.1, .reorder = 0.1, .corrupt = 0.1};

// ground(0) board(1): a mixed tree, backbone Relay b0 with Relay r1 (ground behind Router g1)
// and Router r2 (board).
std::vector<NodeSpec> tree_nodes();
std::vector<std::pair<std::size_t, std::size_t>> tree_links();

}  // namespace vrelmox::testing::attack
