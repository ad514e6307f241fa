// Nodes whose host clocks are set back or forward, for good or for a while, as they work on the
// test network: every timer keeps its cadence across a step its node follows (announcements,
// end-to-end resends and expiry), and the network time never steps back and comes back to the
// host clock once the step is undone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "queue/held_ids.hpp"
#include "support/discovery_meter.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "timesync/civil_time.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint64_t kStart = 200'000'000;  // the host clocks' reading at the start
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::uint32_t kSink = 86;
constexpr std::uint32_t kReliable = 593;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "CLOCK_STEP_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(kReliable, "CLOCK_STEP_RELIABLE", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::Unordered, 30,
                                          E2eEncryptionPolicy::PreferOff));
}

LinkOptions lossy_discovering(double drop) {
  LinkOptions options;
  options.discovery = true;
  options.faults.drop = drop;
  return options;
}

bool knows_announcer(Router& router, const std::string& name) {
  auto state = inspect(router).state();
  for (const auto& [side, topology] : state->tables.topology) {
    if (topology.announcers.contains(name)) return true;
  }
  return false;
}

std::string step_name(std::int64_t step) {
  return (step < 0 ? "back " : "forward ") + std::to_string(std::abs(step)) + " ms";
}

// ---- end-to-end resends ---------------------------------------------------------------------

// A sends 400 reliable packets to B at 100 a second, on plain sides with discovery, 5 % of the
// frames lost each way, from the first millisecond; at packet 200 A's host clock is set back (or
// forward). Within the resend span after the last packet (8 resends 200 ms apart, and a second
// more) every packet has arrived exactly once, nothing was given up and A holds nothing pending:
// A resends across the step as it would without it.
TEST(ClockStepDeliveryTest, AnOriginWhoseClockIsSetResendsOnItsCadence) {
  register_schema();
  struct Case {
    std::int64_t step;
    bool through_relay;
  };
  const Case cases[] = {
      {-5 * kMinute, false}, {-5 * kMinute, true}, {5 * kMinute, false},
      {-kHour, true},        {-3000, false},       {-kDay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(step_name(c.step) + (c.through_relay ? " through a Relay" : ""));
    TestNetwork net(7, kStart);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("a");
    const std::size_t b = net.add_node("b", {testing::recording_packet_handler(kSink, log)});
    if (c.through_relay) {
      const std::size_t relay = net.add_relay("r");
      net.connect(a, relay, lossy_discovering(0.05));
      net.connect(relay, b, lossy_discovering(0.05));
    } else {
      net.connect(a, b, lossy_discovering(0.05));
    }
    constexpr std::uint16_t kCount = 400;
    for (std::uint16_t n = 1; n <= kCount; ++n) {
      if (n == 201) net.step_clock(a, c.step);
      ASSERT_TRUE(net.node(a).transmit_message(
          testing::numbered_packet(kReliable, std::vector<std::uint32_t>{kSink}, n, "a")))
          << n;
      net.run_for(10, 10);
    }
    net.run_for(2600, 10);
    const testing::Tally tally = testing::tally(*log, kCount);
    EXPECT_EQ(tally.missing, 0u);
    EXPECT_EQ(tally.copies, 0u);
    auto state = inspect(net.node(a)).state();
    EXPECT_EQ(state->counters.end_to_end_given_up, 0u);
    EXPECT_TRUE(state->link.e2e_pending.entries.empty());
    EXPECT_TRUE(net.errors.empty());
  }
}

// A sends one reliable packet to B, whose acknowledgements are all lost, so that A resends it on
// its cadence. Half its lifetime on, A's host clock is set back 2 s (or less), for good: A's time
// stands still until its clock catches up, and so do its resends, but the packet's lifetime counts
// the time A's clock ran on meanwhile, as B's memory of the packet does. No copy leaves A once
// the lifetime has passed since the send (B would deliver one that reached it after its memory
// ran out), and B has the packet once.
TEST(ClockStepDeliveryTest, AnOriginWhoseClockIsSetBackALittleSendsNoCopyPastItsLifetime) {
  register_schema();
  for (const std::int64_t step : {-2000, -1500, -600}) {
    SCOPED_TRACE(step_name(step));
    TestNetwork net(5, kStart);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("a");
    const std::size_t b = net.add_node("b", {testing::recording_packet_handler(kSink, log)});
    const std::size_t ab = net.connect(a, b);
    net.learn_topology();
    const std::uint64_t sent = net.time().now_ms.load();
    std::uint64_t last_copy = sent;
    net.lose = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      if (link != ab) return false;
      if (!towards_b) return true;
      if (auto packet = unpack_packet(frame.bytes); packet && packet->data_type() == kReliable) {
        last_copy = net.time().now_ms.load();
      }
      return false;
    };
    ASSERT_TRUE(net.node(a).transmit_message(
        testing::numbered_packet(kReliable, std::vector<std::uint32_t>{kSink}, 1, "a")));
    net.run_for(e2e_copy_lifetime_ms() / 2, 10);
    net.step_clock(a, step);
    net.run_for(2 * delivered_id_hold_ms(), 10);
    EXPECT_GT(last_copy, sent + 1000);  // resent all along
    EXPECT_LT(last_copy, sent + e2e_copy_lifetime_ms());
    EXPECT_EQ(testing::numbers(*log), std::vector<std::uint16_t>{1});
    EXPECT_TRUE(net.errors.empty());
  }
}

// ---- discovery's announcements ------------------------------------------------------------------

// A – B with discovery, in step for 10 s; then A's host clock is set back (or forward) for good.
// Over the next 80 s A announces on its cadence (never more than the 5 s between two
// announcements of a settled network) and B never loses A from its view; with time sync on as well (A a source) the same holds.
TEST(ClockStepDiscoveryTest, ANodeWhoseClockIsSetAnnouncesOnItsCadence) {
  for (bool timesync : {false, true}) {
    for (std::int64_t step : {-kMinute, -kHour, -kDay, kHour}) {
      SCOPED_TRACE(step_name(step) + (timesync ? ", time sync on" : ""));
      TestNetwork net(3, kStart);
      auto with_timesync = [timesync](RouterConfig& config) {
        if (!timesync) return;
        config.timesync = TimeSyncConfig{};
        config.timesync->role = 1;
      };
      const std::size_t a = net.add_node("a", {}, with_timesync);
      const std::size_t b = net.add_node("b");
      net.connect(a, b, lossy_discovering(0));
      net.run_for(10'000);
      ASSERT_TRUE(knows_announcer(net.node(b), "a"));
      testing::DiscoveryMeter meter(net);
      net.step_clock(a, step);
      bool lost = false;
      for (int second = 0; second < 80; ++second) {
        net.run_for(1000);
        lost = lost || !knows_announcer(net.node(b), "a");
      }
      const std::vector<std::uint64_t> times = meter.announce_times(a);
      ASSERT_FALSE(times.empty());
      std::uint64_t longest = times.front() - (kStart + 10'000);
      for (std::size_t i = 1; i < times.size(); ++i) {
        longest = std::max(longest, times[i] - times[i - 1]);
      }
      longest = std::max(longest, net.time().now_ms.load() - times.back());
      EXPECT_LE(longest, 5000u);
      EXPECT_FALSE(lost);
      EXPECT_TRUE(net.errors.empty());
    }
  }
}

// ---- the other timers ----------------------------------------------------------------------------

// The instants at which a node's timers fell due in one run of a scenario, in the network's time.
struct TimerInstants {
  std::uint64_t view_settled = 0;   // A's view of the network stopped being young
  std::uint64_t forgot_b = 0;       // A forgot B, silent towards it since the cut
  std::uint64_t memory_empty = 0;   // B let go of the identity it delivered last
  std::uint64_t longest_request_gap = 0;  // between A's time requests, after the step
};

// A – B with discovery, time sync on (B the source, A a follower), reliable packets from A to B;
// at 5 s A's host clock is set by `step_a` and B's by `step_b`, as B delivers A's packet; at 10 s
// B falls silent towards A (what it sends A is lost from then on). Each timer's instant is the
// first round it shows.
TimerInstants run_timers(std::int64_t step_a, std::int64_t step_b) {
  register_schema();
  TestNetwork net(11, kStart);
  auto role = [](std::uint8_t r) {
    return [r](RouterConfig& config) {
      config.timesync = TimeSyncConfig{};
      config.timesync->role = r;
    };
  };
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("a", {}, role(0));
  const std::size_t b =
      net.add_node("b", {testing::recording_packet_handler(kSink, log)}, role(1));
  net.connect(a, b, lossy_discovering(0));
  TimerInstants at;
  std::vector<std::uint64_t> requests;
  bool silent = false;
  net.tap = [&](std::size_t, bool towards_b, const testing::LinkFrame& frame) {
    if (!towards_b) return;
    auto packet = unpack_packet(frame.bytes);
    if (packet && packet->data_type() == kTypeTimeSyncRequest) {
      requests.push_back(net.time().now_ms.load());
    }
  };
  net.lose = [&](std::size_t, bool towards_b, const testing::LinkFrame&) {
    return silent && !towards_b;
  };
  const std::uint64_t start = net.time().now_ms.load();
  std::uint16_t number = 0;
  while (net.time().now_ms.load() - start < 45'000) {
    const std::uint64_t now = net.time().now_ms.load();
    const std::uint64_t since = now - start;
    if (since == 5000) {
      EXPECT_TRUE(net.node(a).transmit_message(
          testing::numbered_packet(kReliable, std::vector<std::uint32_t>{kSink}, ++number, "a")));
      net.step_clock(a, step_a);
      net.step_clock(b, step_b);
      requests.clear();
    }
    if (since == 10'000) silent = true;
    net.run_for(10, 10);
    if (!at.view_settled && inspect(net.node(a)).state()->link.e2e_pending.view_settled) {
      at.view_settled = since;
    }
    if (silent && !at.forgot_b && !knows_announcer(net.node(a), "b")) at.forgot_b = since;
    if (since > 5000 && !at.memory_empty && log->count() > 0 &&
        inspect(net.node(b)).state()->tables.delivered_ids.size() == 0) {
      at.memory_empty = since;
    }
  }
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Until B falls silent: A then stops hearing its source.
    if (requests[i] - start > 10'000) break;
    at.longest_request_gap = std::max(at.longest_request_gap, requests[i] - requests[i - 1]);
  }
  EXPECT_EQ(log->count(), 1u);
  EXPECT_TRUE(net.errors.empty());
  return at;
}

// A node whose host clock is set, back or forward, keeps every timer on the cadence it had: its
// view of the network settles, a silent neighbour is forgotten, its time requests go out, and the
// identities it delivered are let go of at the rounds they would be without the step (within the
// round or two a held reading may shift one by).
TEST(ClockStepTimersTest, WatchExpiryDeliveredMemoryAndTimeSyncKeepTheirCadence) {
  const TimerInstants unset = run_timers(0, 0);
  ASSERT_GT(unset.view_settled, 0u);
  ASSERT_GT(unset.forgot_b, 10'000u);
  ASSERT_GT(unset.memory_empty, 5000u);
  ASSERT_GT(unset.longest_request_gap, 0u);
  for (std::int64_t step : {-kMinute, -kDay, kMinute, kHour}) {
    SCOPED_TRACE(step_name(step));
    const TimerInstants set = run_timers(step, step);
    auto near = [](std::uint64_t actual, std::uint64_t expected) {
      return actual + 20 >= expected && actual <= expected + 20;
    };
    EXPECT_PRED2(near, set.view_settled, unset.view_settled);
    EXPECT_PRED2(near, set.forgot_b, unset.forgot_b);
    EXPECT_PRED2(near, set.memory_empty, unset.memory_empty);
    EXPECT_LE(set.longest_request_gap, unset.longest_request_gap + 20);
  }
}

// ---- the network time -----------------------------------------------------------------------

// One round of the chain: the time moves on 10 ms, what is in flight arrives, every node runs its
// loop.
void round(TestNetwork& net, std::uint64_t step_ms = 10) {
  net.time().advance(step_ms);
  net.deliver();
  for (std::size_t i = 0; i < net.node_count(); ++i) {
    if (Status status = net.periodic(i); !status) net.errors.push_back(status.error());
  }
}

std::int64_t network_ms(Router& node) {
  const std::optional<NetworkTime> time = node.network_time();
  if (!time || !time->unix_time_ms) return -1;
  return static_cast<std::int64_t>(*time->unix_time_ms);
}

// A chain source – f1 – f2 with time sync, the source keeping no time of its own but its host
// clock's (which reads kStart at the start, as a board's does), in step after 20 s. What each
// node shows as the network time: the followers' network time, and the time the source stamps
// and announces (its own packets carry it).
struct Chain {
  Chain() : net(5, kStart) {
    auto role = [](std::uint8_t r) {
      return [r](RouterConfig& config) {
        config.timesync = TimeSyncConfig{};
        config.timesync->role = r;
      };
    };
    source = net.add_node("source", {}, role(1));
    f1 = net.add_node("f1", {}, role(0));
    f2 = net.add_node("f2", {}, role(0));
    net.connect(source, f1);
    net.connect(f1, f2);
    for (int i = 0; i < 2000; ++i) round(net);
  }
  // The network time at each node less the host clock's time had it never been set: the
  // network's lead.
  std::vector<std::int64_t> leads() {
    const auto now = static_cast<std::int64_t>(net.time().now_ms.load());
    std::vector<std::int64_t> out;
    out.push_back(static_cast<std::int64_t>(testing::inspect(net.node(source)).stamp_now()) - now);
    for (std::size_t node : {f1, f2}) out.push_back(network_ms(net.node(node)) - now);
    return out;
  }
  // Notes each node's network time: a time below the one noted before is a step back.
  void watch() {
    const auto now = static_cast<std::int64_t>(net.time().now_ms.load());
    const std::vector<std::int64_t> now_leads = leads();
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int64_t time = now + now_leads[i];
      if (time < last[i]) ++steps_back;
      last[i] = time;
    }
  }
  TestNetwork net;
  std::size_t source = 0, f1 = 0, f2 = 0;
  std::vector<std::int64_t> last = std::vector<std::int64_t>(3, -1);
  int steps_back = 0;  // steps back watch() saw, at any node
};

// A node's host clock is set back (or forward), and put right again a while later: no node's
// network time ever steps back; set back and put right, every node ends within 2 s of where it
// would be had the clock never been set; set forward and put right, the network's lead shrinks by
// at most 5 % of the time passing (and by about that), until it is within 2 s. The same with one
// reading of 0 every 500 ms between the set clock's readings (a callback that fails now and then),
// and for a follower's clock, which moves no network time at all.
TEST(ClockStepTimeSyncTest, ANetworkTimeSetBackOrAheadAndPutRightComesBack) {
  enum Node { kSource, kFollower };
  struct Case {
    std::int64_t step;
    std::uint64_t for_ms;  // how long the clock stays set
    Node node = kSource;
    std::uint64_t bad_every_ms = 0;  // one reading of 0 this often meanwhile (0: none)
  };
  const Case cases[] = {
      {-kHour, 500},  // put right before the step is followed
      {-kMinute, 1010},
      {-kMinute, 10'000},
      {-kHour, 10'000},
      {-kDay, 5000},
      {kMinute, 1010},
      {kMinute, 5000},
      {kHour, 2000},
      {kDay, 5000},
      // Longer set than its step: the source ran 5 % slow meanwhile, 6 s behind when put right.
      {-kMinute, 120'000},
      {-kHour, 10'000, kSource, 500},
      {kHour, 5000, kSource, 500},
      {-kHour, 10'000, kFollower},
      {kHour, 10'000, kFollower},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(step_name(c.step) + " for " + std::to_string(c.for_ms) + " ms" +
                 (c.node == kFollower ? " at a follower" : "") +
                 (c.bad_every_ms ? ", a 0 read every " + std::to_string(c.bad_every_ms) + " ms" : ""));
    Chain chain;
    for (std::int64_t lead : chain.leads()) ASSERT_LE(std::abs(lead), 30);
    const std::size_t set = c.node == kSource ? chain.source : chain.f1;
    chain.net.step_clock(set, c.step);
    // Rounds of 100 ms through a long while (every reading still taken as time passing).
    const std::uint64_t round_ms = c.for_ms > 60'000 ? 100 : 10;
    for (std::uint64_t t = 0; t < c.for_ms; t += round_ms) {
      if (c.bad_every_ms != 0 && t % c.bad_every_ms == c.bad_every_ms / 2) {
        chain.net.glitch_clock(set, 0);
      }
      round(chain.net, round_ms);
      chain.watch();
    }
    chain.net.step_clock(set, -c.step);
    // 20 s to settle; then a minute, in which a lead still shrinks.
    for (int i = 0; i < 2000; ++i) {
      round(chain.net);
      chain.watch();
    }
    const std::vector<std::int64_t> settled = chain.leads();
    for (int i = 0; i < 600; ++i) {
      round(chain.net, 100);
      chain.watch();
    }
    const std::vector<std::int64_t> after = chain.leads();
    EXPECT_EQ(chain.steps_back, 0);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("node " + std::to_string(i));
      if (c.step < 0 || settled[i] <= 2000) {
        EXPECT_LE(std::abs(after[i]), 2000);
      } else {
        // 60 s passed: the lead shrank by about 5 % of it, and never by more.
        EXPECT_GE(settled[i] - after[i], 2700);
        EXPECT_LE(settled[i] - after[i], 3000 + 60);
        EXPECT_GE(after[i], -2000);
      }
    }
    EXPECT_TRUE(chain.net.errors.empty());
  }
}

// The source's host clock takes a series of steps (each held `hold_ms`); at the end the host
// clock stands `expected_lead` from where it would be had it never been set. The network time
// never steps back at any node, and ends within 2 s of the host clock (a clock that ends ahead
// of undisturbed time is followed at once; one that ends behind is met by slewing, so only the
// never-back rule is checked there).
TEST(ClockStepsInTurnTest, SourceSteppedBackAndForwardByDifferentAmounts) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> steps;
    std::uint64_t hold_ms;
  };
  const Case cases[] = {
      {"back 1 h, then forward 2 h", {-kHour, 2 * kHour}, 5000},
      {"back 1 min, then forward 2 min", {-kMinute, 2 * kMinute}, 5000},
      {"back 1 day, then forward 1 day + 1 h", {-kDay, kDay + kHour}, 5000},
      {"back 1 h, forward 1 h, back 1 h, forward 1 h", {-kHour, kHour, -kHour, kHour}, 3000},
      {"back 10 s five times, then forward 50 s", {-10000, -10000, -10000, -10000, -10000, 50000},
       3000},
      {"back 30 s, forward 10 s, forward 20 s", {-30000, 10000, 20000}, 3000},
      {"forward 1 h, back 1 h, forward 1 h", {kHour, -kHour, kHour}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    std::int64_t total = 0;
    for (std::int64_t step : c.steps) {
      chain.net.step_clock(chain.source, step);
      total += step;
      for (std::uint64_t t = 0; t < c.hold_ms; t += 10) {
        round(chain.net);
        chain.watch();
      }
    }
    for (int i = 0; i < 2000; ++i) {
      round(chain.net);
      chain.watch();
    }
    const std::vector<std::int64_t> after = chain.leads();
    std::printf("  %s: host clock ends %+lld ms; leads %lld %lld %lld\n", c.name,
                static_cast<long long>(total), static_cast<long long>(after[0]),
                static_cast<long long>(after[1]), static_cast<long long>(after[2]));
    EXPECT_EQ(chain.steps_back, 0);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("node " + std::to_string(i));
      EXPECT_LE(std::abs(after[i] - total), 2000);
    }
    EXPECT_TRUE(chain.net.errors.empty());
  }
}

// A follower's host clock is stepped: its network time runs on as time passes, whatever its
// host clock does (no step back, no jump).
TEST(ClockStepsInTurnTest, AFollowerSteppedKeepsTheNetworkTime) {
  for (std::int64_t step : {-kDay, -kHour, -kMinute, kMinute, kHour, kDay}) {
    SCOPED_TRACE(step);
    Chain chain;
    chain.net.step_clock(chain.f1, step);
    std::int64_t worst = 0;
    for (int i = 0; i < 3000; ++i) {
      round(chain.net);
      for (std::int64_t lead : chain.leads()) worst = std::max(worst, std::abs(lead));
    }
    chain.net.step_clock(chain.f1, -step);
    for (int i = 0; i < 3000; ++i) {
      round(chain.net);
      for (std::int64_t lead : chain.leads()) worst = std::max(worst, std::abs(lead));
    }
    EXPECT_LE(worst, 100);
  }
}

// A's host clock is set for good while bad readings (0) fall between its readings every
// `bad_every_ms` (`bad_reads` in a row): the step is followed about a second later, so A keeps
// announcing on its cadence and B never loses it.
TEST(ClockStepsInTurnTest, AHeldStepIsFollowedThroughFrequentBadReadings) {
  struct Case {
    std::int64_t step;
    std::uint64_t bad_every_ms;
    std::uint64_t bad_reads;
  };
  const Case cases[] = {
      {-kMinute, 500, 1}, {-kMinute, 300, 1}, {-kMinute, 200, 1}, {-kMinute, 100, 1},
      {-kMinute, 500, 2}, {-kMinute, 500, 3}, {kHour, 300, 1},   {-kDay, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.step) + " bad every " + std::to_string(c.bad_every_ms) +
                 " x" + std::to_string(c.bad_reads));
    TestNetwork net(3, kStart);
    const std::size_t a = net.add_node("a");
    const std::size_t b = net.add_node("b");
    net.connect(a, b, lossy_discovering(0));
    net.run_for(10'000);
    ASSERT_TRUE(knows_announcer(net.node(b), "a"));
    testing::DiscoveryMeter meter(net);
    net.step_clock(a, c.step);
    bool lost = false;
    for (std::uint64_t t = 0; t < 80'000; t += 10) {
      if (t % c.bad_every_ms == 0) net.glitch_clock(a, 0, 0, c.bad_reads);
      round(net);
      if (t % 1000 == 0) lost = lost || !knows_announcer(net.node(b), "a");
    }
    const std::vector<std::uint64_t> times = meter.announce_times(a);
    std::uint64_t longest = times.empty() ? 80'000 : times.front() - (kStart + 10'000);
    for (std::size_t i = 1; i < times.size(); ++i) {
      longest = std::max(longest, times[i] - times[i - 1]);
    }
    if (!times.empty()) longest = std::max(longest, net.time().now_ms.load() - times.back());
    std::printf("  step %lld, bad every %llu ms x%llu: %zu announcements, longest gap %llu ms, "
                "lost %d\n",
                static_cast<long long>(c.step), static_cast<unsigned long long>(c.bad_every_ms),
                static_cast<unsigned long long>(c.bad_reads), times.size(),
                static_cast<unsigned long long>(longest), lost);
    EXPECT_LE(longest, 5000u);
    EXPECT_FALSE(lost);
  }
}

// Reliable traffic a → relay → b, 5 % loss, while the Relay's or the receiver's clock is set
// (for good, or for a while and put right): every packet arrives exactly once, nothing given up.
TEST(ClockStepsInTurnTest, ARelayOrReceiverSteppedUnderReliableTraffic) {
  register_schema();
  struct Case {
    const char* name;
    int who;  // 1 relay, 2 receiver, 0 origin
    std::int64_t step;
    std::uint64_t for_ms;  // 0: for good
  };
  const Case cases[] = {
      {"relay back 1 day", 1, -kDay, 0},
      {"relay forward 1 day", 1, kDay, 0},
      {"relay back 1 h for 10 s", 1, -kHour, 10'000},
      {"receiver back 1 day", 2, -kDay, 0},
      {"receiver forward 1 day", 2, kDay, 0},
      {"receiver forward 1 h for 3 s", 2, kHour, 3000},
      {"origin back 1 h for 1.5 s", 0, -kHour, 1500},
      {"origin forward 1 day for 1.5 s", 0, kDay, 1500},
      {"origin back 5 min for 10 s", 0, -5 * kMinute, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(7, kStart);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("a");
    const std::size_t relay = net.add_relay("r");
    const std::size_t b = net.add_node("b", {testing::recording_packet_handler(kSink, log)});
    net.connect(a, relay, lossy_discovering(0.05));
    net.connect(relay, b, lossy_discovering(0.05));
    const std::size_t who[] = {a, relay, b};
    constexpr std::uint16_t kCount = 600;
    std::uint64_t since_step = 0;
    bool stepped = false, put_right = false;
    for (std::uint16_t n = 1; n <= kCount; ++n) {
      if (n == 201) {
        net.step_clock(who[c.who], c.step);
        stepped = true;
      }
      if (stepped && !put_right && c.for_ms > 0 && since_step >= c.for_ms) {
        net.step_clock(who[c.who], -c.step);
        put_right = true;
      }
      ASSERT_TRUE(net.node(a).transmit_message(
          testing::numbered_packet(kReliable, std::vector<std::uint32_t>{kSink}, n, "a")))
          << n;
      net.run_for(10, 10);
      if (stepped) since_step += 10;
    }
    net.run_for(5000, 10);
    const testing::Tally tally = testing::tally(*log, kCount);
    const RuntimeStats stats = net.node(a).export_runtime_stats();
    std::printf("  %s: missing %llu, copies %llu, given up %llu\n", c.name,
                static_cast<unsigned long long>(tally.missing),
                static_cast<unsigned long long>(tally.copies),
                static_cast<unsigned long long>(stats.reliable.end_to_end_given_up));
    EXPECT_EQ(tally.missing, 0u);
    EXPECT_EQ(tally.copies, 0u);
    EXPECT_EQ(stats.reliable.end_to_end_given_up, 0u);
    EXPECT_TRUE(net.errors.empty());
  }
}

}  // namespace
}  // namespace vrelmox
