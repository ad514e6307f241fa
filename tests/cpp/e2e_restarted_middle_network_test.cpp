// A node restarts while an origin's packets are on their way: A - M - B (and C beside B on M when
// the case has it), M a Router or a Relay, lossless, hop-by-hop off, A logging 20 packets a
// second. A's view shows B serving its packets; then M, B or A stops, and starts again. M's new
// life may hear B for a while without B's description (B's topology packets do not reach it),
// so the board of B it passes on to A lists nothing B serves: that is what M does not know yet,
// not B saying it serves nothing. Every packet A's view showed B for within its lifetime reaches
// B or is counted in A's end_to_end_given_up (A's new life: its first life's packets die with
// it); one B was shown only after that is neither. B gets a packet at most once in each of its
// lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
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

constexpr std::uint32_t kSink = 97;
constexpr std::uint32_t kReliable = 652;

void register_schema() { testing::register_reliable_sink("MIDDLE", kSink, kReliable); }

struct MiddleCase {
  const char* name;
  bool relay;          // M is a Relay (else a Router)
  bool a_serves;       // A's own handlers take the packets too
  bool sink_beside;    // C, another sink, hangs on M beside B
  enum { Middle, Sink, Origin } restarts;  // the node that restarts: M, B or A
  std::uint64_t down_ms;     // the restarted node is down this long
  std::uint64_t hidden_ms;   // B's topology packets do not reach M for this long after it
};

TEST(E2eRestartedMiddleTest, ASinkShownWithinAPacketsLifetimeGetsItOrItIsCountedAcrossARestart) {
  const std::vector<MiddleCase> cases = {
      {"Router between restarts, A serving", false, true, false, MiddleCase::Middle, 400, 5000},
      {"Router between restarts, a sink beside", false, false, true, MiddleCase::Middle, 400,
       5000},
      {"Router between restarts, A serving, a short hide", false, true, false, MiddleCase::Middle,
       50, 1000},
      {"Relay between restarts, A serving", true, true, false, MiddleCase::Middle, 400, 5000},
      {"Relay between restarts, a sink beside", true, false, true, MiddleCase::Middle, 400, 5000},
      {"B restarts behind a Router, A serving", false, true, false, MiddleCase::Sink, 400, 0},
      {"B restarts behind a Relay, a sink beside", true, false, true, MiddleCase::Sink, 1000, 0},
      {"A restarts before a Router, A serving", false, true, false, MiddleCase::Origin, 50, 0},
      {"A restarts before a Relay, a sink beside", true, false, true, MiddleCase::Origin, 400, 0},
  };
  register_schema();
  for (const MiddleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(5);
    auto at_a = std::make_shared<HandlerLog>();
    auto at_b = std::make_shared<HandlerLog>();
    auto at_c = std::make_shared<HandlerLog>();
    std::vector<EndpointHandler> a_handlers;
    if (c.a_serves) a_handlers.push_back(testing::recording_packet_handler(kSink, at_a));
    const std::size_t a = net.add_node("mid-a", std::move(a_handlers));
    const std::size_t m = c.relay ? net.add_relay("mid-m") : net.add_node("mid-m");
    const std::size_t b =
        net.add_node("mid-b", {testing::recording_packet_handler(kSink, at_b)});
    LinkOptions options;
    options.discovery = true;
    net.connect(a, m, options);
    const std::size_t to_b = net.connect(m, b, options);
    if (c.sink_beside) {
      const std::size_t s =
          net.add_node("mid-c", {testing::recording_packet_handler(kSink, at_c)});
      net.connect(m, s, options);
    }
    std::optional<std::uint64_t> hide_until;
    // B's topology packets towards M are lost while the hide lasts.
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      if (link != to_b || towards_b || !hide_until || net.time().now_ms.load() >= *hide_until) {
        return false;
      }
      auto packet = unpack_packet(frame.bytes);
      return packet && packet->data_type() == kTypeDiscoveryTopology;
    };
    net.run_for(2000, 10);
    ASSERT_TRUE(shows_destination(net.node(a), "mid-b", kSink, kReliable, c.a_serves));
    std::vector<std::uint64_t> given_up;
    inspect(net.node(a)).state()->link.e2e_pending.given_up_record = &given_up;

    // 20 packets a second for 3 s; the restarted node stops after the first 200 ms. Every 50 ms
    // the run notes whether A's view shows B serving the packets.
    std::vector<std::uint64_t> sent_ms;
    std::vector<std::uint64_t> shown_ms;
    std::uint64_t elapsed = 0;
    std::optional<std::uint64_t> stopped_at;
    const std::size_t restarted =
        c.restarts == MiddleCase::Sink ? b : c.restarts == MiddleCase::Origin ? a : m;
    std::size_t b_first_life = 0;  // what B got before its restart
    std::size_t a_first_life = 0;  // the packets A's first life sent
    auto sending = [&] { return !net.stopped(a); };
    auto step = [&] {
      net.run_for(50, 10);
      elapsed += 50;
      if (shows_destination(net.node(a), "mid-b", kSink, kReliable, c.a_serves)) {
        shown_ms.push_back(elapsed);
      }
    };
    for (std::uint16_t i = 1; i <= 60; ++i) {
      if (elapsed >= 200 && !stopped_at) {
        net.stop_node(restarted);
        stopped_at = elapsed;
        b_first_life = at_b->packets.size();
        a_first_life = sent_ms.size();
      }
      if (stopped_at && net.stopped(restarted) && elapsed >= *stopped_at + c.down_ms) {
        // A's new life counts into the same record.
        net.restart_node(restarted, [&](std::size_t index) {
          if (index != a) return;
          inspect(net.node(a)).state()->link.e2e_pending.given_up_record = &given_up;
        });
        hide_until = net.time().now_ms.load() + c.hidden_ms;
      }
      const auto number = static_cast<std::uint16_t>(sent_ms.size() + 1);
      const Packet packet =
          testing::numbered_packet(kReliable, std::span(&kSink, 1), number, "mid-a");
      if (sending() && net.node(a).transmit_message(packet)) sent_ms.push_back(elapsed);
      step();
    }
    while (elapsed < 12000) step();
    inspect(net.node(a)).state()->link.e2e_pending.given_up_record = nullptr;

    ASSERT_GE(sent_ms.size(), 50u);
    const std::set<std::uint64_t> counted(given_up.begin(), given_up.end());
    std::vector<std::uint64_t> copies(sent_ms.size(), 0), later_copies(sent_ms.size(), 0);
    const std::vector<std::uint16_t> got = testing::numbers(*at_b);
    for (std::size_t k = 0; k < got.size(); ++k) {
      const bool later = c.restarts == MiddleCase::Sink && k >= b_first_life;
      ++(later ? later_copies : copies).at(got[k] - 1);
    }
    // A packet A's view showed B for within its lifetime reaches B or is counted; B shown only
    // later is neither sent it nor counted.
    const std::uint64_t lifetime = e2e_copy_lifetime_ms();
    std::uint64_t owed_missing = 0;
    for (std::size_t i = 0; i < sent_ms.size(); ++i) {
      EXPECT_LE(copies[i], 1u) << "#" << i + 1;
      EXPECT_LE(later_copies[i], 1u) << "#" << i + 1;
      const bool owed = std::any_of(shown_ms.begin(), shown_ms.end(), [&](std::uint64_t t) {
        return t >= sent_ms[i] && t <= sent_ms[i] + lifetime;
      });
      // What A's first life still held dies with it, uncounted.
      const bool lost_with_a = c.restarts == MiddleCase::Origin && i < a_first_life;
      owed_missing += owed && !lost_with_a && copies[i] + later_copies[i] == 0;
    }
    EXPECT_GT(shown_ms.size(), 0u);
    EXPECT_LE(owed_missing, counted.size()) << "missing at B and uncounted";
  }
}

}  // namespace
}  // namespace vrelmox
