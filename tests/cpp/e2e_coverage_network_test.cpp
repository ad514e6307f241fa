// Every reliable packet the host was told was accepted is delivered exactly once to each node
// serving its endpoints, or counted as given up, from the first millisecond: a view that loses a
// destination for a moment or a host clock that jumps keeps every pending delivery; a packet sent
// before discovery named its receivers is held pending end to end; only nodes that serve an
// endpoint are waited for; a packet no side takes is refused; and on chains, stars and rings of
// Routers and Relays, plain and framed, on impaired links, nothing is missing uncounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "config/registry.hpp"
#include "discovery/topology_table.hpp"
#include "link/receive_steps.hpp"
#include "queue/held_ids.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/node_key.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::Tally;
using testing::tally;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 91, kOther = 92, kLocalOnly = 400;
constexpr std::uint32_t kReliable = 611, kPlain = 612, kLocalType = 613, kOrdered = 614;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "COVER_SINK", "", false));
  ASSERT_TRUE(registry.register_endpoint(kOther, "COVER_OTHER", "", false));
  ASSERT_TRUE(registry.register_endpoint(kLocalOnly, "COVER_LOCAL", "", false));
  const std::uint32_t endpoints[] = {kSink};
  const std::uint32_t local[] = {kLocalOnly};
  ASSERT_TRUE(registry.register_data_type(
      kReliable, "COVER_RELIABLE", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Unordered, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "COVER_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(kPlain, "COVER_PLAIN", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::None, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(kLocalType, "COVER_LOCAL_TYPE", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), local,
                                          ReliableMode::None, 30, E2eEncryptionPolicy::PreferOff));
}

Packet numbered(std::uint32_t type, std::uint32_t endpoint, std::uint16_t number,
                const std::string& sender) {
  return testing::numbered_packet(type, std::span(&endpoint, 1), number, sender);
}

std::uint64_t given_up(Router& router) {
  return inspect(router).state()->counters.end_to_end_given_up;
}

LinkOptions discovering(LinkOptions options = {}) {
  options.discovery = true;
  return options;
}

// ---- a view that flickers, a clock that jumps ---------------------------------------------------

// A - B - C, C serving the endpoint, the topology learned; every frame toward C is lost for a
// while after each packet, during which A's view of what lies behind B changes for a moment (B
// alone, as A lists it just after B's address and topology packets) or A's host clock jumps a
// minute ahead (its topology expires at once). Every packet still reaches C once, none is given
// up.
TEST(E2eCoverageTest, AFlickeringViewOrAJumpingClockLosesNoPendingDelivery) {
  register_schema();
  enum class Disturbance { Flicker, ClockJump };
  for (Disturbance disturbance : {Disturbance::Flicker, Disturbance::ClockJump}) {
    SCOPED_TRACE(disturbance == Disturbance::Flicker ? "flicker" : "clock jump");
    TestNetwork net(3);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("cov-a");
    const std::size_t b = net.add_node("cov-b");
    const std::size_t c = net.add_node("cov-c", {testing::recording_packet_handler(kSink, log)});
    const std::size_t ab = net.connect(a, b);
    const std::size_t bc = net.connect(b, c);
    net.learn_topology();
    bool blocked = false;
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame&) {
      return blocked && link == bc && towards_b;
    };
    const std::uint64_t a_side = net.link(ab).a.side;
    constexpr std::uint16_t kCount = 10;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      blocked = true;
      ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "cov-a")));
      net.run_until_quiet();
      if (disturbance == Disturbance::Flicker) {
        // B described alone: C drops out of A's view for 20 ms.
        record_announcer(inspect(net.node(a)).state()->tables.topology, a_side, "cov-b",
                         net.time().now_ms.load(), [](TopologyAnnouncer& announcer) {
                           return replace_routers(announcer, {TopologyBoard{"cov-b", {}, {}, {}}});
                         });
        net.run_for(20, 10);
      } else {
        net.step_clock(a, 60000);
        net.run_for(20, 10);
      }
      net.learn_topology();
      net.run_for(100, 10);
      blocked = false;
      net.run_for(1000);
    }
    net.run_for(3000);
    const Tally got = tally(*log, kCount);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.copies, 0u);
    EXPECT_EQ(given_up(net.node(a)), 0u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
  }
}

// A - B, the topology learned, a fifth of the frames lost both ways and every end-to-end
// acknowledgement from B lost for a while: A sends its packets again and again. B's host clock
// is set 5 or 59 minutes on while A still resends (a leap under an hour counts as time that
// passed), and B's recent-id ring, short here, has let the packets go as a busy node's does. B
// still takes each packet exactly once: the copies that come after the leap are copies. Once A
// is done, B lets every identity go within its hold as its passes count it.
TEST(E2eCoverageTest, AReceiverWhoseClockLeapsDeliversNoCopy) {
  register_schema();
  for (const std::int64_t leap : {300'000ll, 3'540'000ll}) {
    SCOPED_TRACE(leap);
    TestNetwork net(3);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("leap-a");
    const std::size_t b =
        net.add_node("leap-b", {testing::recording_packet_handler(kSink, log)},
                     [](RouterConfig& config) { config.max_recent_rx_ids = 2; });
    LinkOptions lossy;
    lossy.faults.drop = 0.2;
    const std::size_t ab = net.connect(a, b, lossy);
    net.learn_topology();
    bool acks_lost = true;
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto packet = unpack_packet(frame.bytes);
      return acks_lost && link == ab && !towards_b && packet &&
             packet->data_type() == kTypeReliableAck;
    };
    constexpr std::uint16_t kCount = 20;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "leap-a")));
      net.run_for(20, 10);
    }
    net.run_for(400, 10);
    // Every packet was delivered before the leap; A goes on sending them again.
    ASSERT_EQ(tally(*log, kCount).missing, 0u);
    ASSERT_FALSE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
    net.step_clock(b, leap);
    net.run_for(500, 10);
    acks_lost = false;
    net.run_for(5000);
    const Tally got = tally(*log, kCount);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.copies, 0u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
    // Nothing is held past the hold (with the share of it by which a run of identities may
    // outlast it) once the passes have counted it.
    net.run_for(delivered_id_hold_ms() + delivered_id_hold_ms() / 32 + held_id_step_ms());
    EXPECT_TRUE(inspect(net.node(b)).state()->tables.delivered_ids.empty());
  }
}

// A pending delivery whose destination never answers again leaves only counted: the view loses
// C for good, and each packet still waiting is counted as given up once its retries run out.
TEST(E2eCoverageTest, ADestinationThatIsGoneIsGivenUpCounted) {
  register_schema();
  TestNetwork net(3);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("gone-a");
  const std::size_t b = net.add_node("gone-b");
  const std::size_t c = net.add_node("gone-c", {testing::recording_packet_handler(kSink, log)});
  net.connect(a, b);
  const std::size_t bc = net.connect(b, c);
  net.learn_topology();
  ASSERT_TRUE(net.cut(bc));
  constexpr std::uint16_t kCount = 5;
  for (std::uint16_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "gone-a")));
  }
  net.learn_topology();  // B alone now
  net.run_for(5000);
  EXPECT_EQ(given_up(net.node(a)), kCount);
  EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
}

// ---- packets sent before the receiver is known
// ---------------------------------------------------

// A chain of Routers (or Routers and a Relay) with discovery, every link losing, duplicating,
// reordering and corrupting 10 % of its frames, framed or plain: the sender logs from the first
// millisecond, long before discovery has told it who serves the endpoint. With retries enough
// for the path every packet arrives exactly once; each one missing would be counted.
TEST(E2eCoverageTest, PacketsSentBeforeDiscoveryAreCarriedEndToEnd) {
  register_schema();
  testing::TuningScope tuning([](RuntimeTuningConfig& t) {
    t.reliable_max_retries = 40;
    t.reliable_max_end_to_end_pending = 256;
  });
  for (bool framed : {false, true}) {
    for (bool relay : {false, true}) {
      SCOPED_TRACE(std::string(framed ? "framed" : "plain") + (relay ? " with a Relay" : ""));
      TestNetwork net(11);
      auto log = std::make_shared<HandlerLog>();
      const std::size_t a = net.add_node("early-a");
      const std::size_t b = relay ? net.add_relay("early-relay") : net.add_node("early-b");
      const std::size_t c = net.add_node("early-c");
      const std::size_t d =
          net.add_node("early-d", {testing::recording_packet_handler(kSink, log)});
      LinkOptions options = discovering();
      options.faults = {0.10, 0.10, 0.10, 0.10};
      options.reliable = true;
      if (framed) options.settings = SideTransportConfig::small_packets(48);
      net.connect(a, b, options);
      net.connect(b, c, options);
      net.connect(c, d, options);
      constexpr std::uint16_t kCount = 40;
      std::uint64_t refused = 0;
      for (std::uint16_t i = 1; i <= kCount; ++i) {
        while (!net.node(a).transmit_message(numbered(kReliable, kSink, i, "early-a"))) {
          ++refused;
          net.run_for(10, 10);
        }
        net.run_for(50, 10);
      }
      net.run_for(20000, 100);
      const Tally got = tally(*log, kCount);
      EXPECT_EQ(got.missing, 0u);
      EXPECT_EQ(got.copies, 0u);
      EXPECT_EQ(given_up(net.node(a)), 0u);
    }
  }
}

// A hub with two sides logs before it has heard anyone: a reliable packet is held pending and
// reaches the node serving it once discovery names it; a plain one, which no side may carry yet,
// is refused, and so is a packet whose only endpoint never leaves the node and that no handler
// here takes.
TEST(E2eCoverageTest, AHubsFirstPacketsAreHeldOrRefused) {
  register_schema();
  TestNetwork net(5);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t hub = net.add_node("first-hub");
  const std::size_t b = net.add_node("first-b", {testing::recording_packet_handler(kSink, log)});
  const std::size_t c = net.add_node("first-c");
  net.connect(hub, b, discovering());
  net.connect(hub, c, discovering());
  ASSERT_TRUE(net.node(hub).transmit_message(numbered(kReliable, kSink, 1, "first-hub")));
  EXPECT_EQ(net.node(hub).transmit_message(numbered(kPlain, kSink, 2, "first-hub")).error(),
            CoreError::handler("router: no route for packet"));
  EXPECT_EQ(
      net.node(hub).transmit_message(numbered(kLocalType, kLocalOnly, 3, "first-hub")).error(),
      CoreError::handler("router: no route for packet"));
  net.run_for(3000);
  const Tally got = tally(*log, 1);
  EXPECT_EQ(got.missing, 0u);
  EXPECT_EQ(got.copies, 0u);
  EXPECT_EQ(given_up(net.node(hub)), 0u);
  EXPECT_TRUE(inspect(net.node(hub)).state()->link.e2e_pending.entries.empty());
  // Once the hub knows B serves the endpoint, the plain packet leaves; the local-only one never.
  ASSERT_TRUE(net.node(hub).transmit_message(numbered(kPlain, kSink, 2, "first-hub")));
  EXPECT_EQ(
      net.node(hub).transmit_message(numbered(kLocalType, kLocalOnly, 3, "first-hub")).error(),
      CoreError::handler("router: no route for packet"));
  net.run_for(500);
  EXPECT_EQ(log->packets.size(), 2u);
}

// A with two sinks serving the endpoint behind a Relay or a Router, every link plain or losing,
// duplicating, reordering and corrupting 10 % of its frames: A logs from the first millisecond
// while discovery has not shown it both sinks yet (each sink's discovery packets are lost for its
// first moments). Before discovery showed either (silent 1.2 s and 2.5 s), or once it had shown
// the first but not yet the second (silent from the start and for 3 s), the first sink
// acknowledges A's packets long before A (or the node in the middle) knows the second. Those
// packets still reach the second sink: each sink gets each packet exactly once, and nothing is
// given up.
TEST(E2eCoverageTest, EverySinkGetsAPacketSentBeforeDiscoveryShowedThemAll) {
  register_schema();
  testing::TuningScope tuning([](RuntimeTuningConfig& t) {
    t.reliable_max_retries = 40;
    t.reliable_max_end_to_end_pending = 256;
  });
  struct Case {
    const char* name;
    std::uint64_t first_silent_ms, second_silent_ms;
    std::uint16_t count;
    std::uint64_t every_ms;
  };
  const Case cases[] = {
      {"before either sink was shown", 1200, 2500, 20, 50},
      {"after the first sink was shown, before the second", 0, 3000, 60, 100},
  };
  for (const Case& c : cases) {
    for (bool relay : {true, false}) {
      for (bool lossy : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (relay ? ", behind a Relay" : ", behind a Router") +
                     (lossy ? ", lossy" : ", lossless"));
        TestNetwork net(13);
        const std::size_t a = net.add_node("two-a");
        const std::size_t mid = relay ? net.add_relay("two-mid") : net.add_node("two-mid");
        std::vector<std::shared_ptr<HandlerLog>> logs;
        LinkOptions options = discovering();
        options.reliable = true;
        if (lossy) options.faults = {0.10, 0.10, 0.10, 0.10};
        net.connect(a, mid, options);
        // Sink link -> the time from which the sink's discovery packets get through.
        std::map<std::size_t, std::uint64_t> heard_from;
        for (const auto& [name, silent_ms] :
             {std::pair{"two-s1", c.first_silent_ms}, std::pair{"two-s2", c.second_silent_ms}}) {
          logs.push_back(std::make_shared<HandlerLog>());
          const std::size_t link = net.connect(
              mid, net.add_node(name, {testing::recording_packet_handler(kSink, logs.back())}),
              options);
          heard_from[link] = net.time().now_ms.load() + silent_ms;
        }
        net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
          auto header = peek_header(frame.bytes);
          const auto silent = heard_from.find(link);
          return silent != heard_from.end() && !towards_b && header &&
                 is_discovery_type(header->data_type) && net.time().now_ms.load() < silent->second;
        };
        // The nodes' first announcements cross (no time passes).
        net.run_until_quiet();
        for (std::uint16_t i = 1; i <= c.count; ++i) {
          ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "two-a")));
          net.run_for(c.every_ms, 10);
        }
        net.run_for(20000, 100);
        for (const auto& log : logs) {
          const Tally got = tally(*log, c.count);
          EXPECT_EQ(got.missing, 0u);
          EXPECT_EQ(got.copies, 0u);
        }
        EXPECT_EQ(given_up(net.node(a)), 0u);
        EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
      }
    }
  }
}

// A, a node in the middle, and two sinks behind it; the second sink's discovery packets are lost
// until some time after A sent its packets, after their retries ran out (the first sink
// acknowledged them at once). A keeps each answered packet sent while its view is young watched
// for the rest of its lifetime (3,150 ms from its first send with the defaults), and sends it to
// the second sink once discovery shows it: it gets each once, and nothing is given up. A node
// shown after that gets none of them, uncounted: it cannot be told from one that joined later;
// nor does one shown once the view has settled.
TEST(E2eCoverageTest, ASinkShownAfterThePacketsRetriesRanOutGetsThemWithinTheirLifetime) {
  register_schema();
  struct Case {
    const char* name;
    std::uint64_t send_at_ms;  // from the first announcements
    // The second sink's discovery packets are lost until then; A's view shows it at its next
    // announcement (1.8 s later here).
    std::uint64_t shown_at_ms;
    bool relay;
    std::uint16_t expect_at_second;
  };
  constexpr std::uint16_t kCount = 10;
  const Case cases[] = {
      {"shown 2.8 s after, behind a Router", 1000, 2000, false, kCount},
      {"shown 2.8 s after, behind a Relay", 1000, 2000, true, kCount},
      {"shown 6 s after", 0, 6000, false, 0},
      {"view settled", 35000, 45000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(17);
    const std::size_t a = net.add_node("late-a");
    const std::size_t mid = c.relay ? net.add_relay("late-mid") : net.add_node("late-mid");
    auto first = std::make_shared<HandlerLog>();
    auto second = std::make_shared<HandlerLog>();
    LinkOptions options = discovering();
    options.reliable = true;
    net.connect(a, mid, options);
    net.connect(mid, net.add_node("late-s1", {testing::recording_packet_handler(kSink, first)}),
                options);
    const std::size_t late = net.connect(
        mid, net.add_node("late-s2", {testing::recording_packet_handler(kSink, second)}), options);
    const std::uint64_t start = net.time().now_ms.load();
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      return link == late && !towards_b && header && is_discovery_type(header->data_type) &&
             net.time().now_ms.load() < start + c.shown_at_ms;
    };
    net.run_until_quiet();  // the first announcements cross (no time passes)
    if (c.send_at_ms) net.run_for(c.send_at_ms, 100);
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "late-a")));
      net.run_for(100, 10);
    }
    net.run_for(c.shown_at_ms - c.send_at_ms + 10000, 100);
    const Tally at_first = tally(*first, kCount);
    EXPECT_EQ(at_first.missing, 0u);
    EXPECT_EQ(at_first.copies, 0u);
    const Tally at_second = tally(*second, kCount);
    EXPECT_EQ(at_second.missing, kCount - c.expect_at_second);
    EXPECT_EQ(at_second.copies, 0u);
    EXPECT_EQ(given_up(net.node(a)), 0u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
  }
}

// A and the sink it knows from discovery: a packet sent while A's view is young (its topology
// has held nodes for less than the 30 s after which discovery forgets a node it no longer hears)
// leaves the pending table at the sink's acknowledgement but stays watched, sending nothing more,
// for the rest of its lifetime, for a node discovery may still show; one sent on a settled view
// is not watched. Either way it crosses once, arrives once, and nothing is given up.
TEST(E2eCoverageTest, AnAnsweredPacketIsWatchedOnlyWhenSentWhileTheViewIsYoung) {
  register_schema();
  struct Case {
    const char* name;
    std::uint64_t send_at_ms;
    std::size_t watched_after_ack;
  };
  for (const Case& c : {Case{"young view", 5000, 1}, Case{"settled view", 31000, 0}}) {
    SCOPED_TRACE(c.name);
    TestNetwork net(7);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("view-a");
    const std::size_t link = net.connect(
        a, net.add_node("view-s", {testing::recording_packet_handler(kSink, log)}), discovering());
    std::uint64_t user_frames = 0;
    net.tap = [&](std::size_t at, bool towards_b, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      user_frames += at == link && towards_b && header && header->data_type == kReliable;
    };
    net.run_for(c.send_at_ms);
    ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, 1, "view-a")));
    net.run_for(100, 10);
    EXPECT_EQ(log->packets.size(), 1u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
    EXPECT_EQ(inspect(net.node(a)).state()->link.e2e_pending.watched.size(), c.watched_after_ack);
    net.run_for(4000);
    EXPECT_EQ(log->packets.size(), 1u);
    EXPECT_EQ(user_frames, 1u);
    EXPECT_EQ(given_up(net.node(a)), 0u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.watched.empty());
  }
}

// A full pending table on a young view: the packets the sink acknowledged give way, uncounted,
// before an older one still waiting for its acknowledgement (its first copy was lost) is pushed
// out; that one is sent again and arrives.
TEST(E2eCoverageTest, AnsweredPacketsGiveWayFirstInAFullTable) {
  register_schema();
  testing::TuningScope tuning(
      [](RuntimeTuningConfig& t) { t.reliable_max_end_to_end_pending = 4; });
  TestNetwork net(7);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("full-a");
  const std::size_t link = net.connect(
      a, net.add_node("full-s", {testing::recording_packet_handler(kSink, log)}), discovering());
  bool lost_one = false;
  net.lose = [&](std::size_t at, bool towards_b, const testing::LinkFrame& frame) {
    auto header = peek_header(frame.bytes);
    if (lost_one || at != link || !towards_b || !header || header->data_type != kReliable) {
      return false;
    }
    return lost_one = true;
  };
  net.run_for(2000);
  constexpr std::uint16_t kCount = 8;
  for (std::uint16_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "full-a")));
    net.run_until_quiet();
  }
  net.run_for(3000);
  const Tally got = tally(*log, kCount);
  EXPECT_EQ(got.missing, 0u);
  EXPECT_EQ(got.copies, 0u);
  EXPECT_EQ(given_up(net.node(a)), 0u);
}

// ---- only serving nodes are destinations
// ----------------------------------------------------------

// A - X - C where X passes C's endpoint on without serving it: a Relay under its own name, or a
// transit Router whose topology packets never reach A (A knows it from its address and announce
// packets alone, which list what it reaches). X is never waited for: each packet leaves A once,
// reaches C once, and none is given up.
TEST(E2eCoverageTest, ANodeThatServesNothingIsNoDestination) {
  register_schema();
  for (bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "Relay named relay-x" : "transit Router known by its address");
    TestNetwork net(9);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("serve-a");
    const std::size_t x = relay ? net.add_relay("relay-x") : net.add_node("transit-x");
    const std::size_t c = net.add_node("serve-c", {testing::recording_packet_handler(kSink, log)});
    const std::size_t ax = net.connect(a, x, discovering());
    net.connect(x, c, discovering());
    std::uint64_t user_frames = 0;
    net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      if (link == ax && towards_b && header && header->data_type == kReliable) ++user_frames;
    };
    if (!relay) {
      net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
        auto header = peek_header(frame.bytes);
        return link == ax && !towards_b && header && header->data_type == kTypeDiscoveryTopology;
      };
    }
    net.run_for(3000);
    constexpr std::uint16_t kCount = 20;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "serve-a")));
      net.run_for(100);
    }
    net.run_for(5000);
    const Tally got = tally(*log, kCount);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.copies, 0u);
    EXPECT_EQ(user_frames, kCount);
    EXPECT_EQ(given_up(net.node(a)), 0u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
  }
}

// ---- shapes
// ----------------------------------------------------------------------------------------

// Chains, stars and rings of Routers and Relays, plain and framed, every link losing, duplicating,
// reordering and corrupting 10 % of its frames, with the default settings: the sender logs from
// the first millisecond to the node serving the endpoint (in the stars another leaf serves
// another endpoint); no packet arrives twice, and every packet that did not arrive is counted as
// given up ("missing and uncounted" is 0).
struct Shape {
  const char* name;
  // Builds the nodes and links on `net` (options given), returns the sender's index; the nodes
  // serving the endpoint record into the logs it adds to `sinks`.
  std::function<std::size_t(TestNetwork&, const LinkOptions&,
                            std::vector<std::shared_ptr<HandlerLog>>&)>
      build;
};

std::size_t sink(TestNetwork& net, const std::string& name,
                 std::vector<std::shared_ptr<HandlerLog>>& sinks) {
  sinks.push_back(std::make_shared<HandlerLog>());
  return net.add_node(name, {testing::recording_packet_handler(kSink, sinks.back())});
}

// A node serving another endpoint than the packets'.
std::size_t other(TestNetwork& net, const std::string& name) {
  return net.add_node(name,
                      {testing::recording_packet_handler(kOther, std::make_shared<HandlerLog>())});
}

TEST(E2eCoverageTest, NothingIsMissingUncountedOnChainsStarsAndRings) {
  register_schema();
  using Sinks = std::vector<std::shared_ptr<HandlerLog>>;
  const Shape shapes[] = {
      {"chain of Routers",
       [](TestNetwork& net, const LinkOptions& o, Sinks& sinks) {
         const std::size_t a = net.add_node("ch-a");
         const std::size_t b = net.add_node("ch-b");
         net.connect(a, b, o);
         net.connect(b, sink(net, "ch-c", sinks), o);
         return a;
       }},
      {"chain through a Relay",
       [](TestNetwork& net, const LinkOptions& o, Sinks& sinks) {
         const std::size_t a = net.add_node("cr-a");
         const std::size_t r = net.add_relay("cr-relay");
         const std::size_t b = net.add_node("cr-b");
         net.connect(a, r, o);
         net.connect(r, b, o);
         net.connect(b, sink(net, "cr-c", sinks), o);
         return a;
       }},
      {"star of Routers round a Router",
       [](TestNetwork& net, const LinkOptions& o, Sinks& sinks) {
         const std::size_t hub = net.add_node("st-hub");
         const std::size_t a = net.add_node("st-a");
         net.connect(a, hub, o);
         net.connect(hub, sink(net, "st-c", sinks), o);
         net.connect(hub, other(net, "st-d"), o);
         net.connect(hub, net.add_node("st-e"), o);
         return a;
       }},
      {"star of Routers round a Relay",
       [](TestNetwork& net, const LinkOptions& o, Sinks& sinks) {
         const std::size_t hub = net.add_relay("sr-hub");
         const std::size_t a = net.add_node("sr-a");
         net.connect(a, hub, o);
         net.connect(hub, sink(net, "sr-c", sinks), o);
         net.connect(hub, other(net, "sr-d"), o);
         net.connect(hub, net.add_node("sr-e"), o);
         return a;
       }},
      {"ring of Routers",
       [](TestNetwork& net, const LinkOptions& o, Sinks& sinks) {
         const std::size_t a = net.add_node("rg-a");
         const std::size_t b = net.add_node("rg-b");
         const std::size_t c = sink(net, "rg-c", sinks);
         const std::size_t d = net.add_node("rg-d");
         net.connect(a, b, o);
         net.connect(b, c, o);
         net.connect(c, d, o);
         net.connect(d, a, o);
         return a;
       }},
      {"ring of Routers and Relays",
       [](TestNetwork& net, const LinkOptions& o, Sinks& sinks) {
         const std::size_t a = net.add_node("rr-a");
         const std::size_t b = net.add_relay("rr-b");
         const std::size_t c = sink(net, "rr-c", sinks);
         const std::size_t d = net.add_relay("rr-d");
         net.connect(a, b, o);
         net.connect(b, c, o);
         net.connect(c, d, o);
         net.connect(d, a, o);
         return a;
       }},
  };
  for (const Shape& shape : shapes) {
    for (bool framed : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (framed ? ", framed" : ", plain"));
      TestNetwork net(21);
      LinkOptions options = discovering();
      options.faults = {0.10, 0.10, 0.10, 0.10};
      options.reliable = true;
      if (framed) options.settings = SideTransportConfig::small_packets(48);
      Sinks sinks;
      const std::size_t a = shape.build(net, options, sinks);
      const std::string sender = net.name(a);
      // The nodes' first announcements cross (no time passes): a packet sent before any
      // neighbour was heard is carried by hop-by-hop reliability on its first hop alone.
      net.run_until_quiet();
      constexpr std::uint16_t kCount = 30;
      std::uint16_t accepted = 0;
      for (std::uint16_t i = 1; i <= kCount; ++i) {
        // A send refused (no route yet, a full history) is offered again on the next tick.
        if (net.node(a).transmit_message(numbered(kReliable, kSink, accepted + 1, sender))) {
          ++accepted;
        }
        net.run_for(50, 10);
      }
      net.run_for(10000, 100);
      ASSERT_GT(accepted, kCount / 2);
      // A packet is missing when a node serving its endpoint did not get it.
      std::vector<bool> missed(accepted + 1, false);
      for (const auto& log : sinks) {
        EXPECT_EQ(tally(*log, accepted).copies, 0u);
        std::vector<bool> got(accepted + 1, false);
        for (const Packet& packet : log->packets) {
          got.at(packet.payload()[0] | packet.payload()[1] << 8) = true;
        }
        for (std::uint16_t i = 1; i <= accepted; ++i) missed[i] = missed[i] || !got[i];
      }
      const auto missing =
          static_cast<std::uint64_t>(std::count(missed.begin(), missed.end(), true));
      EXPECT_LE(missing, given_up(net.node(a))) << "missing and uncounted";
    }
  }
}

// The settings the README advises for lossy paths: 40 retries, 2048 pending deliveries and
// return routes, and a 4 MiB queue budget for each Router.
void advised(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
  t.reliable_max_return_routes = 2048;
}
void advised_budget(RouterConfig& config) {
  config.max_queue_budget = 4u << 20;
}

// Sides of 48-byte frames with hop-by-hop reliability on and discovery, every link losing,
// duplicating, reordering and corrupting 10 % of its frames, taking `delay_ms` to cross.
LinkOptions framed_lossy(std::uint64_t delay_ms) {
  LinkOptions options = discovering();
  options.faults = {0.10, 0.10, 0.10, 0.10};
  options.reliable = true;
  options.settings = SideTransportConfig::small_packets(48);
  options.delay_ms = delay_ms;
  return options;
}

// The chain A - Relay - B - C on sides of 48-byte frames, every link losing, duplicating,
// reordering and corrupting 10 % of its frames, B and C both serving the packets, with the
// settings advised for lossy paths: A logs 50 packets a second from the first millisecond. The
// Relay passes A's discovery on to B and B's to A, so each hears two announcers on its side
// facing the Relay; the Relay alone takes their frames there, and their topology packets are
// acknowledged hop by hop as on a side with one neighbour. A learns that C serves the packets
// within seconds, and every packet reaches both sinks once. (Left unacknowledged there, B's
// topology packet naming what C serves did not cross for a minute under these seeds, and C
// missed nearly every packet, uncounted.)
void run_every_serving_node_behind_a_relay(std::initializer_list<std::uint64_t> seeds) {
  register_schema();
  testing::TuningScope tuning(advised);
  for (std::uint64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestNetwork net(seed);
    auto at_b = std::make_shared<HandlerLog>();
    auto at_c = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("all-a", {}, advised_budget);
    const std::size_t relay = net.add_relay("all-relay");
    const std::size_t b =
        net.add_node("all-b", {testing::recording_packet_handler(kSink, at_b)}, advised_budget);
    const std::size_t c =
        net.add_node("all-c", {testing::recording_packet_handler(kSink, at_c)}, advised_budget);
    const LinkOptions options = framed_lossy(5);
    net.connect(a, relay, options);
    net.connect(relay, b, options);
    net.connect(b, c, options);
    constexpr std::uint16_t kCount = 200;
    std::uint16_t accepted = 0;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      if (net.node(a).transmit_message(numbered(kReliable, kSink, accepted + 1, "all-a"))) {
        ++accepted;
      }
      net.run_for(20, 10);
    }
    net.run_for(20000, 50);
    ASSERT_GT(accepted, kCount / 2);
    for (const auto& log : {at_b, at_c}) {
      const Tally got = tally(*log, accepted);
      EXPECT_EQ(got.missing, 0u);
      EXPECT_EQ(got.copies, 0u);
    }
    EXPECT_EQ(given_up(net.node(a)), 0u);
  }
}

TEST(E2eCoverageTest, EveryServingNodeBehindARelayGetsEachPacketOnce) {
  run_every_serving_node_behind_a_relay({13, 23});
}

// Seed 10 delivered every packet to both sinks once, but A counted one delivery given up after
// its 41 attempts: a node on the way had forgotten the way back of its acknowledgements among
// its 128 return routes (the advised settings now keep 2048).
TEST(E2eCoverageTest, EveryServingNodeBehindARelayAcknowledgesEachPacket) {
  run_every_serving_node_behind_a_relay({10});
}

// What one run of the ring came to.
struct RingRun {
  std::uint16_t accepted = 0;
  std::map<std::string, std::uint64_t> refused;  // by error
  std::uint64_t still_sending = 0;               // packets of the type sent during the last 10 s
  Tally got;
  std::uint64_t given_up = 0;
};

// A ring of four Routers on sides of 48-byte frames, every link losing, duplicating, reordering
// and corrupting 10 % of its frames, with the settings advised for lossy hops: A logs 100 packets
// a second from the first millisecond, long before discovery names the sink C, so its first
// packets name no node and go both ways round the ring, and C passes them on as well. Every
// node remembers what it passed on for as long as a copy may come round again: the ring falls
// quiet soon after the last retransmission, and C gets every packet exactly once.
RingRun run_quiet_ring(std::uint64_t seed) {
  register_schema();
  testing::TuningScope tuning(advised);
  TestNetwork net(seed);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("loop-a", {}, advised_budget);
  const std::size_t b = net.add_node("loop-b", {}, advised_budget);
  const std::size_t c =
      net.add_node("loop-c", {testing::recording_packet_handler(kSink, log)}, advised_budget);
  const std::size_t d = net.add_node("loop-d", {}, advised_budget);
  const LinkOptions options = framed_lossy(20);
  net.connect(a, b, options);
  net.connect(b, c, options);
  net.connect(c, d, options);
  net.connect(d, a, options);
  // The packets of the type all nodes have sent on their sides so far.
  auto sent = [&] {
    std::uint64_t total = 0;
    for (std::size_t node : {a, b, c, d}) {
      for (const auto& [side, counters] : inspect(net.node(node)).state()->counters.sides) {
        const auto type = counters.data_types.find(kReliable);
        if (type != counters.data_types.end()) total += type->second.tx_packets;
      }
    }
    return total;
  };
  constexpr std::uint16_t kCount = 300;
  RingRun run;
  for (std::uint16_t i = 1; i <= kCount; ++i) {
    const Status logged =
        net.node(a).transmit_message(numbered(kReliable, kSink, run.accepted + 1, "loop-a"));
    if (logged) {
      ++run.accepted;
    } else {
      ++run.refused[std::string(logged.error().text())];
    }
    net.run_for(10, 10);
  }
  // The last retransmission leaves 41 periods of 200 ms after the last send at the latest.
  net.run_for(20000, 50);
  const std::uint64_t sent_by_then = sent();
  net.run_for(10000, 100);
  run.still_sending = sent() - sent_by_then;
  run.got = tally(*log, run.accepted);
  run.given_up = given_up(net.node(a));
  return run;
}

TEST(E2eCoverageTest, ARingFallsQuietAndItsSinkGetsEachPacketOnce) {
  const RingRun run = run_quiet_ring(44);
  EXPECT_EQ(run.still_sending, 0u) << "copies still going round";
  ASSERT_GT(run.accepted, 150u);
  EXPECT_EQ(run.got.copies, 0u);
  EXPECT_EQ(run.got.missing, 0u);
  EXPECT_EQ(run.given_up, 0u);
}

// The same ring under forty other seeds, left out of the run for its length (about a minute with
// the sanitizers): every ring falls quiet, no packet arrives twice, and every accepted packet that
// did not arrive is counted as given up. Under some seeds discovery shows A the sink only seconds
// after A first heard its neighbours, and A refuses its packets meanwhile ("router: no route for
// packet"), so fewer are accepted; the figures are printed.
TEST(E2eCoverageTest, DISABLED_ARingFallsQuietUnderManySeeds) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RingRun run = run_quiet_ring(seed);
    std::string refused;
    for (const auto& [error, count] : run.refused) {
      refused += "; " + std::to_string(count) + " refused: " + error;
    }
    std::printf("seed %2llu: %u accepted, %llu missing, %llu given up%s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned>(run.accepted),
                static_cast<unsigned long long>(run.got.missing),
                static_cast<unsigned long long>(run.given_up), refused.c_str());
    EXPECT_EQ(run.still_sending, 0u) << "copies still going round";
    EXPECT_EQ(run.got.copies, 0u);
    EXPECT_LE(run.got.missing, run.given_up) << "missing and uncounted";
  }
}

// A ring of four Routers with discovery, A logging 100 packets a second to C from the first
// millisecond, every node remembering only the last few packets it saw (as a busy node does of
// what passes it). For a second no topology packet reaches A: its packets name no node, so they
// go both ways round the ring, and C passes them on too. A late copy of one (one a link held back)
// comes in at B once A has stopped sending it and every node has moved past it: it goes round once
// at most, ending where it started (A sent it, and sends it again itself when it must), and C,
// which remembers what it delivered, does not take it again.
// A on the ring (A - B - C - D - A), or beside it (A - B, and the ring B - C - D - E - B) with
// B, D and E Routers or Relays.
enum class LateCopyShape { Ring, BesideRouters, BesideRelays };
void run_late_copy(LateCopyShape shape) {
  register_schema();
  testing::TuningScope tuning([](RuntimeTuningConfig& t) { t.reliable_max_return_routes = 8; });
  auto forgetful = [](RouterConfig& config) { config.max_recent_rx_ids = 8; };
  MemoryConfig forgetful_relay;
  forgetful_relay.max_recent_rx_ids = 8;
  TestNetwork net(45);
  auto log = std::make_shared<HandlerLog>();
  auto transit = [&](const std::string& name) {
    return shape == LateCopyShape::BesideRelays ? net.add_relay(name, forgetful_relay)
                                                : net.add_node(name, {}, forgetful);
  };
  const std::size_t a = net.add_node("late-a", {}, forgetful);
  const std::size_t b = transit("late-b");
  const std::size_t c =
      net.add_node("late-c", {testing::recording_packet_handler(kSink, log)}, forgetful);
  const std::size_t d = transit("late-d");
  LinkOptions options = discovering();
  options.delay_ms = 20;
  const std::size_t ab = net.connect(a, b, options);
  net.connect(b, c, options);
  net.connect(c, d, options);
  std::optional<std::size_t> da;
  if (shape == LateCopyShape::Ring) {
    da = net.connect(d, a, options);
  } else {
    const std::size_t e = transit("late-e");
    net.connect(d, e, options);
    net.connect(e, b, options);
  }
  // For its first second A hears what its neighbours are, not what lies behind them.
  const std::uint64_t told_from = net.time().now_ms.load() + 1000;
  net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    auto header = peek_header(frame.bytes);
    return ((link == ab && !towards_b) || (link == da && towards_b)) && header &&
           header->data_type == kTypeDiscoveryTopology && net.time().now_ms.load() < told_from;
  };
  // The first packet A sent naming no node (discovery had not named C yet), where it first
  // crossed a link, and every frame carrying it.
  std::optional<testing::LinkFrame> first;
  std::size_t first_link = 0;
  bool first_towards_b = false;
  std::uint64_t first_number = 0, copies = 0;
  net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    auto header = peek_header(frame.bytes);
    if (!header || header->data_type != kReliable) return;
    auto packet = unpack_packet(frame.bytes);
    if (!packet) return;
    const std::uint64_t number = packet->payload()[0] | packet->payload()[1] << 8;
    if (!first && packet->sender_hashes().empty()) {
      std::tie(first, first_link, first_towards_b, first_number) =
          std::tuple(frame, link, towards_b, number);
    }
    copies += first && number == first_number;
  };
  std::uint16_t number = 0;
  auto log_for = [&](std::uint64_t ms) {
    for (std::uint64_t t = 0; t < ms; t += 10) {
      if (net.node(a).transmit_message(numbered(kReliable, kSink, number + 1, "late-a"))) ++number;
      net.run_for(10, 10);
    }
  };
  // Past the last retransmission of A's unnamed packets (8 retries, 200 ms apart).
  log_for(3000);
  ASSERT_TRUE(first.has_value());
  const std::uint64_t copies_before = copies;
  net.inject(first_link, first_towards_b, *first);
  log_for(1500);
  net.run_for(2000, 50);
  // The late copy, and round the cycle once at most from where it is taken in: on the ring to
  // C, on from C, back to A; beside it, from B round the four links of B - C - D - E back to B
  // (a Relay at B sends a packet that names no node both ways round: once each way).
  const std::uint64_t most = shape == LateCopyShape::Ring           ? 4u
                             : shape == LateCopyShape::BesideRelays ? 9u
                                                                    : 5u;
  EXPECT_LE(copies - copies_before, most);
  const Tally got = tally(*log, number);
  EXPECT_EQ(got.copies, 0u);
  EXPECT_EQ(got.missing, 0u);
}

TEST(E2eCoverageTest, ALateCopyInARingEndsAtItsOrigin) {
  run_late_copy(LateCopyShape::Ring);
}

// The same with A beside the ring: the late copy goes round a cycle its origin is not on. The
// nodes there have forgotten it (recent ids and return routes alike), but B, where A's packets
// enter the cycle, holds the side each one's last copy came in on for as long as its origin may
// send it again: the late copy, come from A's side, passes as A's resend would, and a copy that
// comes back round the cycle on another side ends there.
TEST(E2eCoverageTest, ALateCopyInACycleBesideItsOriginEnds) {
  run_late_copy(LateCopyShape::BesideRouters);
}

TEST(E2eCoverageTest, ALateCopyInACycleOfRelaysBesideItsOriginEnds) {
  run_late_copy(LateCopyShape::BesideRelays);
}

// A beside a ring of Routers (A - B, and the ring B - C - D - B), C serving the endpoint, the
// links hop-by-hop reliable, discovery off, B remembering only the last two packets it saw. The
// first frame of A's packet 1 is lost on its way to B: B holds packet 2 behind the gap until A
// sends 1 again, then passes 2 on round the ring toward C. The link from D back to B is slow, so
// the copy D passes on comes back to B after B's recent ids moved past it: B holds the side
// packet 2 came in on as it does for a packet it passed on at once, and the copy ends there.
// Each packet goes round once, C gets it once, and the ring falls quiet once A is done.
TEST(E2eCoverageTest, APacketReleasedBehindAHopByHopGapEndsWhenItComesRoundTheRing) {
  register_schema();
  auto forgetful = [](RouterConfig& config) { config.max_recent_rx_ids = 2; };
  TestNetwork net(47);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("gap-a", {}, forgetful);
  const std::size_t b = net.add_node("gap-b", {}, forgetful);
  const std::size_t c =
      net.add_node("gap-c", {testing::recording_packet_handler(kSink, log)}, forgetful);
  const std::size_t d = net.add_node("gap-d", {}, forgetful);
  LinkOptions hop;
  hop.reliable = true;
  LinkOptions slow = hop;
  slow.delay_ms = 60;
  const std::size_t ab = net.connect(a, b, hop);
  const std::size_t bc = net.connect(b, c, hop);
  net.connect(c, d, hop);
  const std::size_t db = net.connect(d, b, slow);
  // B passes A's packets on one way round only, toward C.
  ASSERT_TRUE(net.node(b).set_typed_route(net.link(ab).b.side, kOrdered, net.link(bc).a.side,
                                          true));
  ASSERT_TRUE(net.node(b).set_typed_route(net.link(ab).b.side, kOrdered, net.link(db).b.side,
                                          false));
  // A's data frames on the rings' links, counted by the packet's number; packet 1's first frame
  // toward B is lost.
  std::map<std::uint16_t, std::uint64_t> frames;
  bool lost = false;
  auto number_of = [](const testing::LinkFrame& frame) -> std::optional<std::uint16_t> {
    auto packet = unpack_packet(frame.bytes);
    if (!packet || packet->data_type() != kOrdered) return std::nullopt;
    return static_cast<std::uint16_t>(packet->payload()[0] | packet->payload()[1] << 8);
  };
  net.tap = [&](std::size_t link, bool, const testing::LinkFrame& frame) {
    if (auto number = number_of(frame); number && link != ab) ++frames[*number];
  };
  net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (lost || link != ab || !towards_b || number_of(frame) != 1) return false;
    lost = true;
    return true;
  };
  constexpr std::uint16_t kCount = 12;
  for (std::uint16_t i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(net.node(a).transmit_message(numbered(kOrdered, kSink, i, "gap-a")));
    net.run_for(10, 10);
  }
  ASSERT_TRUE(lost);
  // Past A's last retransmission end to end.
  net.run_for(12000, 50);
  const std::map<std::uint16_t, std::uint64_t> by_then = frames;
  net.run_for(3000, 50);
  EXPECT_EQ(frames, by_then) << "copies still going round";
  for (const auto& [number, count] : frames) EXPECT_LE(count, 3u) << "packet " << number;
  const Tally got = tally(*log, kCount);
  EXPECT_EQ(got.copies, 0u);
  EXPECT_EQ(got.missing, 0u);
}

// Once discovery has settled (its view older than the topology's expiry), the node where a
// sender's packets enter a ring beside it keeps holding the sides of what it passes on, a Router
// or a Relay, while a star's hub (a Router or a Relay), which no cycle runs through, holds none.
TEST(E2eCoverageTest, OnlyANodeACycleRunsThroughHoldsWhatItPassedOnOnceSettled) {
  register_schema();
  struct Case {
    const char* what;
    bool relays;
    bool ring;  // A - B and the ring B - C - D - E - B; else B the hub of A, C and D
    bool holds;
  };
  const Case cases[] = {
      {"ring entered at a Router", false, true, true},
      {"ring entered at a Relay", true, true, true},
      {"star round a Router", false, false, false},
      {"star round a Relay", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNetwork net(46);
    auto node = [&](const std::string& name, bool transit) {
      return transit && c.relays ? net.add_relay(name) : net.add_node(name);
    };
    const std::size_t a = node("held-a", false);
    const std::size_t b = node("held-b", true);
    const std::size_t n1 = node("held-c", false);
    const std::size_t n2 = node("held-d", c.ring);
    net.connect(a, b, discovering());
    net.connect(b, n1, discovering());
    if (c.ring) {
      const std::size_t e = node("held-e", true);
      net.connect(n1, n2, discovering());
      net.connect(n2, e, discovering());
      net.connect(e, b, discovering());
    } else {
      net.connect(b, n2, discovering());
    }
    // Whether B holds, and whether its view shows a cycle.
    auto view = [&] {
      auto of = [](auto state) {
        return std::pair(holds_copy_sides(*state), state->link.copy_sides.cycle);
      };
      return c.relays ? of(inspect(net.relay(b)).state()) : of(inspect(net.node(b)).state());
    };
    net.run_for(2000, 50);
    EXPECT_TRUE(view().first) << "young";
    net.run_for(kAnnouncerLiveMs + 5000, 100);
    EXPECT_EQ(view(), std::pair(c.holds, c.holds)) << "settled";
  }
}

// Chains, a ring, a star and a chain through a Relay where the sink lies behind nodes that only
// pass its endpoint on, some of which hold their topology packets back from one side for the
// first 3 s: meanwhile the node beside one of them knows it from its address packets alone
// (what it reaches, the sink's endpoint included) and tells the others of it. A logs from the
// first millisecond, plain and framed, lossless and with 10 % of every link's frames lost,
// duplicated, reordered and corrupted. A node that serves nothing of the packet's is never among
// a pending entry's destinations (A's entries are looked at all along), and no packet is sent
// addressed to one; lossless, every packet arrives once and nothing is given up or left pending;
// lossy, no packet arrives twice and none is missing uncounted.
struct TransitNetwork {
  TestNetwork net{23};
  std::vector<std::shared_ptr<HandlerLog>> sinks;
  std::set<std::size_t> serving;
  // (node, link): that node's end of the link holds its topology packets back at first.
  std::vector<std::pair<std::size_t, std::size_t>> held;

  std::size_t sink(const std::string& name) {
    sinks.push_back(std::make_shared<HandlerLog>());
    const std::size_t index =
        net.add_node(name, {testing::recording_packet_handler(kSink, sinks.back())});
    serving.insert(index);
    return index;
  }
  // Routes type 9 of each held node to every side but the held one's, or clears that again.
  void hold(bool held_back) {
    for (const auto& [node, held_link] : held) {
      for (std::size_t l = 0; l < net.link_count(); ++l) {
        const TestNetwork::Link& link = net.link(l);
        if (link.a.node != node && link.b.node != node) continue;
        const std::uint64_t side = link.a.node == node ? link.a.side : link.b.side;
        Router& router = net.node(node);
        ASSERT_TRUE(
            held_back
                ? router.set_typed_route(std::nullopt, kTypeDiscoveryTopology, side, l != held_link)
                : router.clear_typed_route(std::nullopt, kTypeDiscoveryTopology, side));
      }
    }
  }
};

TEST(E2eCoverageTest, ABoardCopyOfWhatATransitNodeReachesMakesItNoDestination) {
  register_schema();
  const std::vector<
      std::pair<const char*, std::function<std::size_t(TransitNetwork&, const LinkOptions&)>>>
      shapes = {
          {"chain of four Routers",
           [](TransitNetwork& t, const LinkOptions& o) {
             const std::size_t a = t.net.add_node("t4-a");
             const std::size_t b = t.net.add_node("t4-b");
             const std::size_t c = t.net.add_node("t4-c");
             t.net.connect(a, b, o);
             t.held.emplace_back(c, t.net.connect(b, c, o));
             t.net.connect(c, t.sink("t4-d"), o);
             return a;
           }},
          {"chain of five Routers",
           [](TransitNetwork& t, const LinkOptions& o) {
             const std::size_t a = t.net.add_node("t5-a");
             const std::size_t b = t.net.add_node("t5-b");
             const std::size_t c = t.net.add_node("t5-c");
             const std::size_t d = t.net.add_node("t5-d");
             t.net.connect(a, b, o);
             t.held.emplace_back(c, t.net.connect(b, c, o));
             t.held.emplace_back(d, t.net.connect(c, d, o));
             t.net.connect(d, t.sink("t5-e"), o);
             return a;
           }},
          {"ring of five Routers",
           [](TransitNetwork& t, const LinkOptions& o) {
             const std::size_t a = t.net.add_node("t-ring-a");
             const std::size_t b = t.net.add_node("t-ring-b");
             const std::size_t c = t.net.add_node("t-ring-c");
             const std::size_t d = t.sink("t-ring-d");
             const std::size_t e = t.net.add_node("t-ring-e");
             t.net.connect(a, b, o);
             t.held.emplace_back(c, t.net.connect(b, c, o));
             t.net.connect(c, d, o);
             t.net.connect(d, e, o);
             t.net.connect(e, a, o);
             return a;
           }},
          {"star of Routers with arms of two",
           [](TransitNetwork& t, const LinkOptions& o) {
             const std::size_t hub = t.net.add_node("t-star-hub");
             const std::size_t a = t.net.add_node("t-star-a");
             const std::size_t x = t.net.add_node("t-star-x");
             const std::size_t y = t.net.add_node("t-star-y");
             t.net.connect(a, hub, o);
             t.held.emplace_back(x, t.net.connect(hub, x, o));
             t.net.connect(x, t.sink("t-star-s"), o);
             t.net.connect(hub, y, o);
             t.net.connect(y, other(t.net, "t-star-o"), o);
             return a;
           }},
          {"chain through a Relay",
           [](TransitNetwork& t, const LinkOptions& o) {
             const std::size_t a = t.net.add_node("t-mix-a");
             const std::size_t r = t.net.add_relay("t-mix-relay");
             const std::size_t b = t.net.add_node("t-mix-b");
             const std::size_t c = t.net.add_node("t-mix-c");
             t.net.connect(a, r, o);
             t.net.connect(r, b, o);
             t.held.emplace_back(c, t.net.connect(b, c, o));
             t.net.connect(c, t.sink("t-mix-d"), o);
             return a;
           }},
      };
  for (const auto& [shape, build] : shapes) {
    for (bool framed : {false, true}) {
      for (bool lossy : {false, true}) {
        SCOPED_TRACE(std::string(shape) + (framed ? ", framed" : ", plain") +
                     (lossy ? ", lossy" : ", lossless"));
        TransitNetwork t;
        TestNetwork& net = t.net;
        LinkOptions options = discovering();
        options.reliable = true;
        if (lossy) options.faults = {0.10, 0.10, 0.10, 0.10};
        if (framed) options.settings = SideTransportConfig::small_packets(48);
        const std::size_t a = build(t, options);
        const std::string sender = net.name(a);
        std::set<std::uint64_t> transit;
        for (std::size_t i = 0; i < net.node_count(); ++i) {
          if (i != a && !t.serving.contains(i)) transit.insert(sender_hash(net.name(i)));
        }
        t.hold(true);
        std::uint64_t addressed_to_transit = 0;  // seen on plain links
        net.tap = [&](std::size_t, bool, const testing::LinkFrame& frame) {
          auto header = peek_header(frame.bytes);
          if (!header || header->data_type != kReliable) return;
          for (std::uint64_t key : *header->sender_hashes) {
            addressed_to_transit += transit.count(key);
          }
        };
        std::uint64_t transit_destinations = 0;
        const auto look = [&] {
          const auto state = inspect(net.node(a)).state();
          for (const auto& [identity, entry] : state->link.e2e_pending.entries) {
            for (const auto& [key, side] : entry.destinations) {
              transit_destinations += transit.count(key);
            }
          }
        };
        const std::uint64_t release_ms = net.time().now_ms.load() + 3000;
        constexpr std::uint16_t kCount = 40;
        std::uint16_t accepted = 0;
        for (std::uint16_t i = 1; i <= kCount; ++i) {
          // A send refused (a full history) is offered again on the next tick.
          if (net.node(a).transmit_message(numbered(kReliable, kSink, accepted + 1, sender))) {
            ++accepted;
          }
          for (int step = 0; step < 10; ++step) {
            net.run_for(10, 10);
            look();
          }
          if (!t.held.empty() && net.time().now_ms.load() >= release_ms) {
            t.hold(false);
            t.held.clear();
          }
        }
        for (int step = 0; step < 150; ++step) {
          net.run_for(100, 100);
          look();
        }
        ASSERT_GT(accepted, kCount / 2);
        EXPECT_EQ(transit_destinations, 0u);
        std::vector<bool> missed(accepted + 1, false);
        for (const auto& log : t.sinks) {
          EXPECT_EQ(tally(*log, accepted).copies, 0u);
          std::vector<bool> got(accepted + 1, false);
          for (const Packet& packet : log->packets) {
            got.at(packet.payload()[0] | packet.payload()[1] << 8) = true;
          }
          for (std::uint16_t i = 1; i <= accepted; ++i) missed[i] = missed[i] || !got[i];
        }
        const auto missing =
            static_cast<std::uint64_t>(std::count(missed.begin(), missed.end(), true));
        if (lossy) {
          EXPECT_LE(missing, given_up(net.node(a))) << "missing and uncounted";
        } else {
          EXPECT_EQ(accepted, kCount);
          EXPECT_EQ(missing, 0u);
          EXPECT_EQ(given_up(net.node(a)), 0u);
          EXPECT_EQ(addressed_to_transit, 0u);
          EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
        }
      }
    }
  }
}

// A sends through a hub (a Router, then a Relay) before either has heard the node serving the
// endpoint: the hub's discovery never reaches A and C's never reaches the hub for the first 3 s,
// while D, on a third side, is heard at once. A, hearing nobody, leaves its packets to hop-by-hop
// reliability; the hub takes them in and acknowledges them, so it may not drop them for want of a
// route: it passes them on to the side where nothing was heard yet (C's), not to D's, which
// serves another endpoint. Each arrives once.
TEST(E2eCoverageTest, AHubPassesOnWhatItTookBeforeItHeardTheReceiver) {
  register_schema();
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "Relay hub" : "Router hub");
    TestNetwork net(3);
    auto at_c = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("unheard-a");
    const std::size_t hub = relay ? net.add_relay("unheard-hub") : net.add_node("unheard-hub");
    const std::size_t c =
        net.add_node("unheard-c", {testing::recording_packet_handler(kSink, at_c)});
    const std::size_t d = other(net, "unheard-d");
    LinkOptions options = discovering();
    options.reliable = true;
    const std::size_t to_a = net.connect(a, hub, options);
    const std::size_t to_c = net.connect(hub, c, options);
    const std::size_t to_d = net.connect(hub, d, options);
    std::uint64_t toward_d = 0;
    net.tap = [&](std::size_t link, bool, const testing::LinkFrame& frame) {
      auto header = peek_header(frame.bytes);
      toward_d += link == to_d && header && header->data_type == kReliable;
    };
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      if (net.time().now_ms.load() >= 4000) return false;
      auto header = peek_header(frame.bytes);
      const bool silenced = (link == to_a && !towards_b) || (link == to_c && !towards_b);
      return silenced && header && is_discovery_type(header->data_type);
    };
    net.run_until_quiet();  // the first announcements cross: the hub hears D
    constexpr std::uint16_t kCount = 10;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(numbered(kReliable, kSink, i, "unheard-a")));
      net.run_for(50, 10);
    }
    net.run_for(10000, 100);
    const Tally got = tally(*at_c, kCount);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.copies, 0u);
    EXPECT_EQ(given_up(net.node(a)), 0u);
    // Nothing of it went toward D.
    EXPECT_EQ(toward_d, 0u);
  }
}

// ---- a sender that serves the endpoint itself
// ----------------------------------------------------

// B serves the endpoint itself and logs from the first millisecond; C serves it too, next to B or
// behind a Router or a Relay, and its discovery packets are lost for its first 2.5 s, so B's view
// shows C only later. B's handler takes each packet at once, and the packets B logged before
// discovery showed C reach C too: each node gets each packet exactly once, nothing is given up,
// nothing is left pending.
TEST(E2eCoverageTest, ASenderServingItsOwnPacketStillReachesTheOthersShownLater) {
  register_schema();
  testing::TuningScope tuning([](RuntimeTuningConfig& t) {
    t.reliable_max_retries = 40;
    t.reliable_max_end_to_end_pending = 256;
  });
  enum class Between { Nothing, Router, Relay };
  for (Between between : {Between::Nothing, Between::Router, Between::Relay}) {
    for (bool lossy : {false, true}) {
      SCOPED_TRACE(std::string(between == Between::Nothing  ? "C next to B"
                               : between == Between::Router ? "C behind a Router"
                                                            : "C behind a Relay") +
                   (lossy ? ", lossy" : ", lossless"));
      TestNetwork net(17);
      auto at_b = std::make_shared<HandlerLog>();
      auto at_c = std::make_shared<HandlerLog>();
      const std::size_t b =
          net.add_node("self-b", {testing::recording_packet_handler(kSink, at_b)});
      LinkOptions options = discovering();
      options.reliable = true;
      if (lossy) options.faults = {0.10, 0.10, 0.10, 0.10};
      // The node C is connected to: B itself, or the node in the middle.
      std::size_t near_b = b;
      if (between == Between::Router) near_b = other(net, "self-mid");
      if (between == Between::Relay) near_b = net.add_relay("self-mid");
      if (near_b != b) net.connect(b, near_b, options);
      const std::size_t c =
          net.add_node("self-c", {testing::recording_packet_handler(kSink, at_c)});
      const std::size_t to_c = net.connect(near_b, c, options);
      net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
        auto header = peek_header(frame.bytes);
        return link == to_c && !towards_b && header && is_discovery_type(header->data_type) &&
               net.time().now_ms.load() < 3500;
      };
      net.run_until_quiet();  // the first announcements cross (no time passes)
      constexpr std::uint16_t kCount = 50;
      for (std::uint16_t i = 1; i <= kCount; ++i) {
        ASSERT_TRUE(net.node(b).transmit_message(numbered(kReliable, kSink, i, "self-b")));
        net.run_for(100, 10);
      }
      net.run_for(20000, 100);
      for (const auto& log : {at_b, at_c}) {
        const Tally got = tally(*log, kCount);
        EXPECT_EQ(got.missing, 0u);
        EXPECT_EQ(got.copies, 0u);
      }
      EXPECT_EQ(given_up(net.node(b)), 0u);
      EXPECT_TRUE(inspect(net.node(b)).state()->link.e2e_pending.entries.empty());
    }
  }
}

// B serves the endpoint and nobody else does: alone, beside a Router serving another endpoint or
// beside a Relay, with the default settings or a pending table of 4, it logs 40 packets from the
// first millisecond, while its view is young. Its handler takes each once; none leaves B, none is
// given up, and nothing stays pending once the retries ran out.
TEST(E2eCoverageTest, ASenderThatAloneServesItsPacketSendsNothingAndGivesUpNothing) {
  register_schema();
  enum class Beside { Nobody, Router, Relay };
  struct Settings {
    const char* name;
    void (*tune)(RuntimeTuningConfig&);
  };
  const Settings settings[] = {
      {"default settings", [](RuntimeTuningConfig&) {}},
      {"a pending table of 4",
       [](RuntimeTuningConfig& t) { t.reliable_max_end_to_end_pending = 4; }},
  };
  for (const Settings& setting : settings) {
    for (Beside beside : {Beside::Nobody, Beside::Router, Beside::Relay}) {
      SCOPED_TRACE(std::string(beside == Beside::Nobody   ? "alone, "
                               : beside == Beside::Router ? "beside a Router, "
                                                          : "beside a Relay, ") +
                   setting.name);
      testing::TuningScope tuning(setting.tune);
      TestNetwork net(19);
      auto at_b = std::make_shared<HandlerLog>();
      const std::size_t b =
          net.add_node("only-b", {testing::recording_packet_handler(kSink, at_b)});
      LinkOptions options = discovering();
      options.reliable = true;
      if (beside == Beside::Router) net.connect(b, other(net, "only-n"), options);
      if (beside == Beside::Relay) net.connect(b, net.add_relay("only-n"), options);
      std::uint64_t sent = 0;
      net.tap = [&](std::size_t, bool, const testing::LinkFrame& frame) {
        auto header = peek_header(frame.bytes);
        sent += header && header->data_type == kReliable;
      };
      constexpr std::uint16_t kCount = 40;
      for (std::uint16_t i = 1; i <= kCount; ++i) {
        ASSERT_TRUE(net.node(b).transmit_message(numbered(kReliable, kSink, i, "only-b")));
        net.run_for(25, 5);
      }
      net.run_for(5000, 100);
      const Tally got = tally(*at_b, kCount);
      EXPECT_EQ(got.missing, 0u);
      EXPECT_EQ(got.copies, 0u);
      EXPECT_EQ(sent, 0u);
      EXPECT_EQ(given_up(net.node(b)), 0u);
      EXPECT_TRUE(inspect(net.node(b)).state()->link.e2e_pending.entries.empty());
    }
  }
}

}  // namespace
}  // namespace vrelmox
