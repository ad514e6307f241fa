// Tests: host clocks stepped in ways the plain cases leave out: set back and then
// forward by a different amount, stepped to and fro, held steps with bad readings falling often
// between their readings, Relays' and receivers' clocks stepped under reliable traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint64_t kStart = 200'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::uint32_t kSink = 141;
constexpr std::uint32_t kReliable = 681;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "PROBE_CLOCK_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(kReliable, "PROBE_CLOCK_RELIABLE", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::Unordered, 30,
                                          E2eEncryptionPolicy::PreferOff));
}

LinkOptions discovering(double drop) {
  LinkOptions options;
  options.discovery = true;
  options.faults.drop = drop;
  return options;
}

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
  std::vector<std::int64_t> leads() {
    const auto now = static_cast<std::int64_t>(net.time().now_ms.load());
    std::vector<std::int64_t> out;
    out.push_back(static_cast<std::int64_t>(inspect(net.node(source)).stamp_now()) - now);
    for (std::size_t node : {f1, f2}) out.push_back(network_ms(net.node(node)) - now);
    return out;
  }
  TestNetwork net;
  std::size_t source = 0, f1 = 0, f2 = 0;
};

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
    std::int64_t total = 0;
    for (std::int64_t step : c.steps) {
      chain.net.step_clock(chain.source, step);
      total += step;
      for (std::uint64_t t = 0; t < c.hold_ms; t += 10) {
        round(chain.net);
        watch();
      }
    }
    for (int i = 0; i < 2000; ++i) {
      round(chain.net);
      watch();
    }
    const std::vector<std::int64_t> after = chain.leads();
    std::printf("  %s: host clock ends %+lld ms; leads %lld %lld %lld\n", c.name,
                static_cast<long long>(total), static_cast<long long>(after[0]),
                static_cast<long long>(after[1]), static_cast<long long>(after[2]));
    EXPECT_EQ(steps_back, 0);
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

bool knows_announcer(Router& router, const std::string& name) {
  auto state = inspect(router).state();
  for (const auto& [side, topology] : state->tables.topology) {
    if (topology.announcers.contains(name)) return true;
  }
  return false;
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
    net.connect(a, b, discovering(0));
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
    net.connect(a, relay, discovering(0.05));
    net.connect(relay, b, discovering(0.05));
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
