// Tests: restarts in turn in shapes other than one star: a ring of Relays, a chain
// of Relays, a board behind a Router; hop-by-hop on and off, plain and template sides, lossless
// and at 5 % loss; a board restarted twice in quick succession. The board logs a reliable reading
// every 20 ms to the ground. Every reading is delivered at most once (per life of the ground) and
// delivered or counted (given up by the board's life that sent it, or pending in a life that
// ended); from the resend span after each restart on, every reading arrives.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "support/restart_harness.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::LinkOptions;
using testing::RestartEvent;
using testing::restart;
using testing::TestNetwork;

constexpr testing::ReadingSchema kSchema{"PROBE_SHAPES", 151, 691};

enum class Shape { RingOfRelays, ChainOfRelays, BehindARouter };

struct ShapeCase {
  const char* name;
  Shape shape;
  bool reliable;
  bool framed;
  double loss;
  std::vector<RestartEvent> restarts;  // nodes by their index in the network's order (see build)
  std::uint64_t run_ms;
};

// Ring: ground(0) board(1) r0(2) r1(3) r2(4); ground on r0, board on r2, ring r0-r1-r2-r0.
// Chain: ground(0) board(1) r0(2) r1(3) r2(4); ground - r0 - r1 - r2 - board.
// Behind a Router: ground(0) board(1) relay(2) mid(3): ground - relay - mid - board (mid a
// Router that passes packets on).
void build(testing::RestartHarness& h, const ShapeCase& c) {
  TestNetwork& net = h.net();
  const std::size_t ground = h.add_ground();
  const std::size_t board = h.add_board("board");
  LinkOptions options{.faults = {.drop = c.loss}, .reliable = c.reliable, .discovery = true};
  if (c.framed) {
    options.settings =
        SideTransportConfig::for_profile(SideTransportProfile::Template, 1200, 0, 64);
  }
  if (c.shape == Shape::BehindARouter) {
    const std::size_t relay = h.add_relay("relay");
    const std::size_t mid = h.add_router("mid");
    net.connect(ground, relay, options);
    net.connect(relay, mid, options);
    net.connect(mid, board, options);
  } else {
    const std::size_t r0 = h.add_relay("r0");
    const std::size_t r1 = h.add_relay("r1");
    const std::size_t r2 = h.add_relay("r2");
    net.connect(ground, r0, options);
    net.connect(r0, r1, options);
    net.connect(r1, r2, options);
    if (c.shape == Shape::RingOfRelays) net.connect(r2, r0, options);
    net.connect(r2, board, options);
  }
}

// The board's readings carry their number alone, from 1; every window after a restart is
// checked, and what its watch held when the board restarted must still arrive or be counted.
void run_cases(std::span<const ShapeCase> cases) {
  testing::register_reading_schema(kSchema);
  testing::TuningScope tuning(+testing::restart_tuning);
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RestartHarness h({.schema = kSchema,
                               .seed = 17,
                               .queue_budget = 4u << 20,
                               .faults = {.drop = c.loss},
                               .tagged = false,
                               .first_number = 1,
                               .watched_die = false,
                               .quiet = testing::QuietWindows::None});
    build(h, c);
    h.run(1, c.restarts, c.run_ms);
    h.check(c.name);
  }
}

TEST(RestartShapesTest, RestartsInTurnInRingsChainsAndBehindRouters) {
  const ShapeCase cases[] = {
      {"ring: r1, r0, board, ground, r2; hop, framed", Shape::RingOfRelays, true, true, 0.0,
       {restart(3, 10000), restart(2, 20000), restart(1, 30000), restart(0, 40000),
        restart(4, 50000)},
       62000},
      {"ring: r1, r0, board, ground, r2; hop, framed, 5 %", Shape::RingOfRelays, true, true, 0.05,
       {restart(3, 10000), restart(2, 20000), restart(1, 30000), restart(0, 40000),
        restart(4, 50000)},
       62000},
      {"chain: board, r1, ground, r0; hop off, plain, 5 %", Shape::ChainOfRelays, false, false,
       0.05, {restart(1, 10000), restart(3, 20000), restart(0, 30000), restart(2, 40000)}, 52000},
      {"chain: board, r2, r1; hop, plain", Shape::ChainOfRelays, true, false, 0.0,
       {restart(1, 10000), restart(4, 20000), restart(3, 30000)}, 42000},
      {"behind a router: board, mid, relay, ground; hop, framed", Shape::BehindARouter, true,
       true, 0.0, {restart(1, 10000), restart(3, 20000), restart(2, 30000), restart(0, 40000)},
       52000},
      {"behind a router: mid, board; hop off, framed, 5 %", Shape::BehindARouter, false, true,
       0.05, {restart(3, 10000), restart(1, 20000)}, 32000},
  };
  run_cases(cases);
}

// The board restarts twice in quick succession (its second life lives 300 ms or 1 s), and the
// ground likewise.
TEST(RestartShapesTest, QuickSuccessiveRestarts) {
  const ShapeCase cases[] = {
      {"board twice 300 ms apart; hop, framed", Shape::ChainOfRelays, true, true, 0.0,
       {restart(1, 10000), restart(1, 10300)}, 22000},
      {"board twice 1 s apart; hop, plain, 5 %", Shape::ChainOfRelays, true, false, 0.05,
       {restart(1, 10000), restart(1, 11000)}, 22000},
      {"ground twice 300 ms apart; hop, framed", Shape::ChainOfRelays, true, true, 0.0,
       {restart(0, 10000), restart(0, 10300)}, 22000},
      {"relay next to board twice 300 ms apart; hop, framed", Shape::ChainOfRelays, true, true,
       0.0, {restart(4, 10000), restart(4, 10300)}, 22000},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace vrelmox
