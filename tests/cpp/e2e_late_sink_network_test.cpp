// A sink its origin's view shows late: A - M - B, M a Router or a Relay, A logging from its first
// millisecond, B switched on late (its link carries nothing at first). Every packet sent within
// the hold before A's view showed B (the time a receiver remembers a delivered identity, less a
// margin for the way) reaches B once or is counted in A's end_to_end_given_up; one sent earlier
// is neither sent to B nor counted. Nothing arrives twice. A's clock set back a little and put
// right meanwhile shortens that hold by a retransmit period at most.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/tuning.hpp"
#include "link/e2e_pending.hpp"
#include "queue/held_ids.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/sink_schema.hpp"
#include "support/test_network.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::shows_destination;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 96;
constexpr std::uint32_t kReliable = 651;

void register_schema() { testing::register_reliable_sink("LATE", kSink, kReliable); }

struct LateCase {
  const char* name;
  bool relay;        // M is a Relay (else a Router)
  bool a_serves;     // A's own handlers take the packets too
  bool impaired;     // framed sides, 10 % of every impairment
  std::uint64_t seed;
  std::uint64_t b_off_ms;  // B's link carries nothing for this long
  // A's host clock is set back this much 1 s in, and put right 1.5 s later (0: never).
  std::uint64_t a_set_back_ms = 0;
};

struct LateRun {
  std::uint16_t accepted = 0;
  std::vector<std::uint64_t> sent_ms;     // by number - 1, since the start
  std::vector<std::uint64_t> copies_at_b;  // by number - 1
  std::vector<std::uint64_t> copies_at_a;
  std::set<std::uint64_t> given_up;
  std::optional<std::uint64_t> shown_ms;  // when A's view first showed B serving the packets
};

LateRun run_late_sink(const LateCase& c) {
  register_schema();
  TestNetwork net(c.seed);
  auto at_a = std::make_shared<HandlerLog>();
  auto at_b = std::make_shared<HandlerLog>();
  std::vector<EndpointHandler> a_handlers;
  if (c.a_serves) a_handlers.push_back(testing::recording_packet_handler(kSink, at_a));
  const std::size_t a = net.add_node("late-a", std::move(a_handlers));
  const std::size_t m = c.relay ? net.add_relay("late-m") : net.add_node("late-m");
  const std::size_t b = net.add_node("late-b", {testing::recording_packet_handler(kSink, at_b)});
  LinkOptions options;
  options.discovery = true;
  options.reliable = true;
  if (c.impaired) {
    options.settings = SideTransportConfig::small_packets(48);
    options.faults = {0.10, 0.10, 0.10, 0.10};
  }
  net.connect(a, m, options);
  const std::size_t to_b = net.connect(m, b, options);
  const std::uint64_t start = net.time().now_ms.load();
  net.lose = [&](std::size_t link, bool, const testing::LinkFrame&) {
    return link == to_b && net.time().now_ms.load() - start < c.b_off_ms;
  };
  LateRun run;
  std::vector<std::uint64_t> given_up;
  inspect(net.node(a)).state()->link.e2e_pending.given_up_record = &given_up;
  auto note_view = [&] {
    if (!run.shown_ms &&
        shows_destination(net.node(a), "late-b", kSink, kReliable, c.a_serves)) {
      run.shown_ms = net.time().now_ms.load() - start;
    }
  };
  // 20 packets a second for 3 s, then the network drains.
  for (std::uint16_t i = 1; i <= 60; ++i) {
    const Packet packet =
        testing::numbered_packet(kReliable, std::span(&kSink, 1), run.accepted + 1, "late-a");
    if (net.node(a).transmit_message(packet)) {
      ++run.accepted;
      run.sent_ms.push_back(net.time().now_ms.load() - start);
    }
    for (int step = 0; step < 5; ++step) {
      net.run_for(10, 10);
      note_view();
    }
    if (c.a_set_back_ms != 0 && (i == 20 || i == 50)) {
      const auto by = static_cast<std::int64_t>(c.a_set_back_ms);
      net.step_clock(a, i == 20 ? -by : by);
    }
  }
  for (int step = 0; step < 300; ++step) {
    net.run_for(100, 50);
    note_view();
  }
  inspect(net.node(a)).state()->link.e2e_pending.given_up_record = nullptr;
  run.given_up.insert(given_up.begin(), given_up.end());
  run.copies_at_b.assign(run.accepted, 0);
  run.copies_at_a.assign(run.accepted, 0);
  for (std::uint16_t n : testing::numbers(*at_b)) ++run.copies_at_b.at(n - 1);
  for (std::uint16_t n : testing::numbers(*at_a)) ++run.copies_at_a.at(n - 1);
  return run;
}

// Each packet: never twice at A or B; one sent within its lifetime before A's view showed B is
// delivered to B or counted given up. An identity the origin holds packed (addressed) differs from
// the logged packet's: a packet counted is found by its number among those B misses.
TEST(E2eLateSinkTest, ASinkShownLateGetsEveryPacketOfItsHoldOrItIsCounted) {
  std::vector<LateCase> cases = {
      {"Router between, A serving, lossless", false, true, false, 3, 2000},
      {"Relay between, A serving, lossless", true, true, false, 3, 2000},
      {"Router between, A not serving, lossless", false, false, false, 3, 2000},
      // Set back 2 s, A's node time stands still until the clock is put right, and then
      // catches up at once: the time it stood still for is not counted again on top of that.
      // (Counted again, the packets sent meanwhile were let go uncounted 2 s early, before A's
      // view showed B.)
      {"Router between, A serving, lossless, A's clock set back 2 s for 1.5 s", false, true,
       false, 3, 2500, 2000},
  };
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    cases.push_back(
        {"Router between, A serving, framed and impaired", false, true, true, seed, 2000});
    cases.push_back(
        {"Relay between, A serving, framed and impaired", true, true, true, seed, 2000});
  }
  for (const LateCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
    // A clock set on (here: put right) ages the origin's packets by a retransmit period at most.
    const std::uint64_t lifetime =
        e2e_copy_lifetime_ms() -
        (c.a_set_back_ms != 0 ? std::uint64_t{runtime_tuning::reliable_retransmit_ms()} : 0);
    const LateRun run = run_late_sink(c);
    ASSERT_EQ(run.accepted, 60u);
    ASSERT_TRUE(run.shown_ms) << "B never shown";
    std::uint64_t owed_missing = 0;
    for (std::size_t i = 0; i < run.accepted; ++i) {
      EXPECT_LE(run.copies_at_b[i], 1u) << "#" << i + 1;
      if (c.a_serves) {
        EXPECT_EQ(run.copies_at_a[i], 1u) << "#" << i + 1;
      }
      if (run.copies_at_b[i] == 0 && run.sent_ms[i] + lifetime > *run.shown_ms) ++owed_missing;
    }
    EXPECT_LE(owed_missing, run.given_up.size())
        << "missing at B and uncounted; B shown at " << *run.shown_ms << " ms";
    // Lossless: every packet B was shown within the lifetime of arrives.
    if (!c.impaired) {
      EXPECT_EQ(owed_missing, 0u);
    }
  }
}

}  // namespace
}  // namespace vrelmox
