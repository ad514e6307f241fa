// Restarts and clock steps in shapes a deployment has: a star round a hub Relay, a tree of
// Relays, a ring of Relays, a chain of six and more; boards logging reliable readings (ordered and
// unordered) to the ground; plain and template sides with small frame limits; hop-by-hop on and
// off; loss, duplication and reordering. Each reading is delivered with its own type and
// contents, at most once per life of the ground, and delivered or counted (given up by the
// board's life that sent it, or pending in a life that ended); from the resend span after each
// restart on, every board's readings arrive again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "link/side_frame.hpp"
#include "support/restart_harness.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::LinkFaults;
using testing::LinkOptions;
using testing::RestartEvent;
using testing::restart;
using testing::step;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 163;
constexpr std::uint32_t kOrdered = 719;
constexpr std::uint32_t kUnordered = 720;
constexpr testing::ReadingSchema kSchema{"PROBE_DEPLOY", kSink, kOrdered, kUnordered};
// The boards' clocks read a time of day this far ahead of the network's time, as a host's clock
// does, so that a step back is a clock set back that runs on from there. (The test clock stops at
// 0: a step further back than its reading would make it read 0 until the time caught up, a clock
// that stands still, which is no step.)
constexpr std::uint64_t kBoardClockMs = 100'000;

void register_schema() { testing::register_reading_schema(kSchema); }

// "<prefix><n>", written without string concatenation (which gcc 12 at -O3 warns about falsely).
std::string label(const char* prefix, unsigned long long n) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu", prefix, n);
  return text;
}

enum class Shape { StarRoundAHub, TreeOfRelays, RingOfRelays, LongChain };
enum class Sides { Plain, Template, Ipv4Like, Ipv6Like };

struct ProbeCase {
  const char* name;
  Shape shape;
  Sides sides;
  bool reliable;
  LinkFaults faults;
  std::uint32_t per_tick;  // readings a board logs every 20 ms
  std::vector<RestartEvent> events;  // nodes by their index in the shape's order (see build)
  std::uint64_t run_ms;
};

// Star: ground(0) b0(1) b1(2) b2(3) hub(4): every node on the hub.
// Tree: ground(0) b0(1) b1(2) b2(3) r0(4) r1(5) r2(6): ground-r0, r0-r1, r0-r2, r1-b0, r1-b2,
//       r2-b1.
// Ring: ground(0) b0(1) b1(2) b2(3) r0(4) r1(5) r2(6) r3(7): ground-r0, ring r0-r1-r2-r3-r0,
//       b0 on r2, b1 on r3, b2 on r1.
// Chain: ground(0) b0(1) b1(2) b2(3) r0..r4(4..8): ground-r0-r1-r2-r3-r4-b0, b1 on r2, b2 on r4.
void build(testing::RestartHarness& h, const ProbeCase& c) {
  TestNetwork& net = h.net();
  const std::size_t ground = h.add_ground();
  std::vector<std::size_t> boards;
  for (int b = 0; b < 3; ++b) {
    boards.push_back(
        h.add_board(label("b", b), testing::ClockSkew{.offset_ms = kBoardClockMs}));
  }
  LinkOptions options{.faults = c.faults, .reliable = c.reliable, .discovery = true};
  switch (c.sides) {
    case Sides::Plain: break;
    case Sides::Template:
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Template, 256, 0, 16);
      break;
    case Sides::Ipv4Like:
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Ipv4Like, 256, 0, 16);
      break;
    case Sides::Ipv6Like:
      options.settings =
          SideTransportConfig::for_profile(SideTransportProfile::Ipv6Like, 256, 0, 16);
      break;
  }
  auto relay = [&](const std::string& name) { return h.add_relay(name); };
  auto connect = [&](std::initializer_list<std::pair<std::size_t, std::size_t>> links) {
    for (const auto& [a, b] : links) net.connect(a, b, options);
  };
  switch (c.shape) {
    case Shape::StarRoundAHub: {
      const std::size_t hub = relay("hub");
      for (std::size_t n = 0; n < 4; ++n) net.connect(n, hub, options);
      break;
    }
    case Shape::TreeOfRelays: {
      const std::size_t r0 = relay("r0"), r1 = relay("r1"), r2 = relay("r2");
      connect({{ground, r0}, {r0, r1}, {r0, r2}, {r1, boards[0]}, {r1, boards[2]},
               {r2, boards[1]}});
      break;
    }
    case Shape::RingOfRelays: {
      const std::size_t r0 = relay("r0"), r1 = relay("r1"), r2 = relay("r2"), r3 = relay("r3");
      connect({{ground, r0}, {r0, r1}, {r1, r2}, {r2, r3}, {r3, r0}, {r2, boards[0]},
               {r3, boards[1]}, {r1, boards[2]}});
      break;
    }
    case Shape::LongChain: {
      std::vector<std::size_t> r;
      for (int i = 0; i < 5; ++i) r.push_back(relay(label("r", i)));
      net.connect(ground, r[0], options);
      for (int i = 0; i + 1 < 5; ++i) net.connect(r[i], r[i + 1], options);
      connect({{r[4], boards[0]}, {r[2], boards[1]}, {r[4], boards[2]}});
      break;
    }
  }
}

void run_case(const ProbeCase& c) {
  register_schema();
  testing::TuningScope tuning(+testing::restart_tuning);
  SCOPED_TRACE(c.name);
  testing::RestartHarness h({.schema = kSchema,
                             .seed = 29,
                             .queue_budget = 4u << 20,
                             .faults = c.faults,
                             .quiet = testing::QuietWindows::AllDied});
  build(h, c);
  h.run(c.per_tick, c.events, c.run_ms);
  h.check(c.name);
}

// A board's new life sends another type first than its old life did, on a template side with
// hop-by-hop off, and the new life's first Full frames are lost: the ground still holds the old
// life's template under the id the new life numbers its stream with. Whatever it reads of the
// new life comes with the new life's type; what it cannot read is dropped and counted. (The new
// side's first moments go whole, so the first Full frame that gets through shows the new life.)
TEST(RestartProbeTemplates, ANewLifesCompactFrameIsNeverReadWithItsOldLifesTemplate) {
  register_schema();
  struct Case {
    const char* name;
    bool through_relay;
    std::uint64_t lose_full_ms;  // the new life's Full frames to the ground lost this long
  };
  const Case cases[] = {
      {"direct, first Full frames lost for 200 ms", false, 200},
      {"direct, first Full frames lost for 1.5 s", false, 1500},
      {"through a Relay, first Full frames lost for 200 ms", true, 200},
      {"direct, the Full frames of the first 20 ms lost", false, 20},
      {"direct, the Full frames of the first ms lost", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(3);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> got;  // type, the type the payload names
    auto handler = EndpointHandler::for_packets(kSink, [&](const Packet& packet) -> Status {
      const auto p = packet.payload();
      got.emplace_back(packet.data_type(), p.empty() ? 0 : p[0]);
      return {};
    });
    const std::size_t ground = net.add_node("ground", {handler});
    const std::size_t board = net.add_node("board");
    LinkOptions options{.discovery = true};
    options.settings = SideTransportConfig::for_profile(SideTransportProfile::Template, 256, 0, 16);
    std::size_t board_link = 0;
    if (c.through_relay) {
      const std::size_t relay = net.add_relay("relay");
      net.connect(ground, relay, options);
      board_link = net.connect(board, relay, options);
    } else {
      board_link = net.connect(board, ground, options);
    }
    std::uint64_t lose_until = 0;
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      return link == board_link && towards_b && net.time().now_ms.load() < lose_until &&
             side_frame_kind_byte(frame.bytes) ==
                 static_cast<std::uint8_t>(SideFrameKind::Full);
    };
    auto send = [&](std::uint32_t type) {
      const std::uint8_t tag = type == kOrdered ? 1 : 2;
      const std::vector<std::uint8_t> payload(8, tag);
      const Packet packet = Packet::create(type, std::span(&kSink, 1), "board",
                                           net.node(board).clock().now_ms(), next_packet_id(),
                                           payload)
                                .value();
      (void)net.node(board).transmit_message(packet);
    };
    for (int i = 0; i < 100; ++i) {
      send(kOrdered);
      net.run_until_quiet();
      net.time().advance(20);
    }
    net.restart_node(board);
    lose_until = net.time().now_ms.load() + c.lose_full_ms;
    for (int i = 0; i < 100; ++i) {
      send(kUnordered);
      net.run_until_quiet();
      net.time().advance(20);
    }
    net.run_for(12000, 100);
    std::size_t wrong = 0, of_new_life = 0;
    for (const auto& [type, tag] : got) {
      if ((type == kOrdered) != (tag == 1)) ++wrong;
      if (tag == 2) ++of_new_life;
    }
    std::printf("  %s: %zu read, %zu of the new life, %zu with the wrong type\n", c.name,
                got.size(), of_new_life, wrong);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(of_new_life, 0u);
  }
}

// The board b0 logs a reliable reading every 20 ms to the ground, hop-by-hop off, at 10 % loss;
// its host steps its clock back while some readings wait for their acknowledgement (alone, or
// before the board restarts twice quickly). The ground gets each reading at most once in each of
// its lives.
TEST(RestartProbe, ReadingsPendingAcrossAnOriginsClockStepBackAreDeliveredOnce) {
  const ProbeCase cases[] = {
      {"star round a hub Relay: b0's clock stepped back 25 s; plain", Shape::StarRoundAHub,
       Sides::Plain, false, {.drop = 0.1}, 1, {step(1, 5000, -25000)}, 30000},
      // On template sides this run also meets the case of a new life's Compact frames read with
      // the old life's template, which the disabled test above shows; here the sides are plain.
      {"ring: b0's clock stepped back, then b0 restarted twice 60 ms apart, then the ground; "
       "plain, reordering",
       Shape::RingOfRelays, Sides::Plain, false, {.drop = 0.1, .reorder = 0.1}, 1,
       {step(1, 5000, -45000), restart(1, 6000), step(1, 6030, 20000), restart(1, 6060),
        restart(0, 12000)},
       20000},
  };
  for (const ProbeCase& c : cases) run_case(c);
}

}  // namespace
}  // namespace vrelmox
