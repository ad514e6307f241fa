// Nodes whose host clocks are set back or forward, for good or for a while, as they work on the
// test network: every timer keeps its cadence across a step its node follows (announcements,
// end-to-end resends and expiry), and the network time never steps back and comes back to the
// host clock once the step is undone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/discovery_meter.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "timesync/civil_time.hpp"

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

// ---- the network time -----------------------------------------------------------------------

// One round of the chain: the time moves on 10 ms, what is in flight arrives, every node runs its
// loop.
void round(TestNetwork& net, std::uint64_t step_ms = 10) {
  net.time().advance(step_ms);
  net.deliver();
  for (std::size_t i = 0; i < net.node_count(); ++i) {
    if (Status status = net.node(i).periodic(0); !status) net.errors.push_back(status.error());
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
  TestNetwork net;
  std::size_t source = 0, f1 = 0, f2 = 0;
};

// The source's host clock is set back (or forward), and put right again a while later: no node's
// network time ever steps back; set back and put right, every node ends within 2 s of where it
// would be had the clock never been set; set forward and put right, the network's lead shrinks by
// at most 5 % of the time passing (and by about that), until it is within 2 s.
TEST(ClockStepTimeSyncTest, ANetworkTimeSetBackOrAheadAndPutRightComesBack) {
  struct Case {
    std::int64_t step;
    std::uint64_t for_ms;  // how long the clock stays set
  };
  const Case cases[] = {
      {-kMinute, 1010}, {-kMinute, 10'000}, {-kHour, 10'000}, {-kDay, 5000},
      {kMinute, 1010},  {kMinute, 5000},    {kHour, 2000},    {kDay, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(step_name(c.step) + " for " + std::to_string(c.for_ms) + " ms");
    Chain chain;
    for (std::int64_t lead : chain.leads()) ASSERT_LE(std::abs(lead), 30);
    std::vector<std::int64_t> last(3, -1);
    int steps_back = 0;
    auto watch = [&] {
      const auto now = static_cast<std::int64_t>(chain.net.time().now_ms.load());
      const std::vector<std::int64_t> leads = chain.leads();
      for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t time = now + leads[i];
        if (time < last[i]) ++steps_back;
        last[i] = time;
      }
    };
    chain.net.step_clock(chain.source, c.step);
    for (std::uint64_t t = 0; t < c.for_ms; t += 10) {
      round(chain.net);
      watch();
    }
    chain.net.step_clock(chain.source, -c.step);
    // 20 s to settle; then a minute, in which a lead still shrinks.
    for (int i = 0; i < 2000; ++i) {
      round(chain.net);
      watch();
    }
    const std::vector<std::int64_t> settled = chain.leads();
    for (int i = 0; i < 600; ++i) {
      round(chain.net, 100);
      watch();
    }
    const std::vector<std::int64_t> after = chain.leads();
    EXPECT_EQ(steps_back, 0);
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

}  // namespace
}  // namespace vrelmox
