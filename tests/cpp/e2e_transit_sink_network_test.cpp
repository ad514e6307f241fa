// A node that serves a packet's endpoint and also passes it on: a sink in the middle of a chain.
// A packet sent before discovery named anyone reaches the first sink, which delivers and
// acknowledges it; the sinks behind it must get it all the same, exactly once, or the sender
// counts it as given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 93;
constexpr std::uint32_t kReliable = 614;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "TRANSIT_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(
      kReliable, "TRANSIT_RELIABLE", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
}

Packet numbered(std::uint16_t number, const std::string& sender) {
  const std::uint32_t endpoint = kSink;
  return Packet::create(kReliable, std::span(&endpoint, 1), sender, 1000 + number, next_packet_id(),
                        std::vector<std::uint8_t>{static_cast<std::uint8_t>(number & 0xFF),
                                                  static_cast<std::uint8_t>(number >> 8)})
      .value();
}

// The numbers a log got, in the order they came.
std::vector<std::uint16_t> numbers(const HandlerLog& log) {
  std::vector<std::uint16_t> got;
  for (const Packet& packet : log.packets) {
    got.push_back(static_cast<std::uint16_t>(packet.payload()[0] | packet.payload()[1] << 8));
  }
  return got;
}

// A - M - B - C (M a Relay or a Router serving nothing), B and C serving the endpoint, links
// lossless or losing, duplicating, reordering and corrupting 10 % of their frames, plain or framed:
// A logs from the first millisecond, before discovery has named any node. Every packet reaches B
// and C exactly once, and nothing is given up.
TEST(E2eTransitSinkTest, ASinkBehindASinkGetsWhatWasSentBeforeDiscovery) {
  register_schema();
  testing::TuningScope tuning([](RuntimeTuningConfig& t) {
    t.reliable_max_retries = 40;
    t.reliable_max_end_to_end_pending = 256;
  });
  struct Case {
    const char* name;
    bool relay;
    bool lossy;
    bool framed;
  };
  const Case cases[] = {{"router, lossless", false, false, false},
                        {"relay, lossless", true, false, false},
                        {"relay, lossy", true, true, false},
                        {"router, lossy, framed", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNetwork net(44);
    auto b_log = std::make_shared<HandlerLog>();
    auto c_log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("transit-a");
    const std::size_t m = c.relay ? net.add_relay("transit-m") : net.add_node("transit-m");
    const std::size_t b =
        net.add_node("transit-b", {testing::recording_packet_handler(kSink, b_log)});
    const std::size_t dest =
        net.add_node("transit-c", {testing::recording_packet_handler(kSink, c_log)});
    LinkOptions options;
    options.discovery = true;
    options.reliable = true;
    if (c.lossy) options.faults = {0.10, 0.10, 0.10, 0.10};
    if (c.framed) options.settings = SideTransportConfig::small_packets(48);
    net.connect(a, m, options);
    net.connect(m, b, options);
    net.connect(b, dest, options);
    constexpr std::uint16_t kCount = 20;
    for (std::uint16_t i = 1; i <= kCount; ++i) {
      ASSERT_TRUE(net.node(a).transmit_message(numbered(i, "transit-a")));
      net.run_for(50, 10);
    }
    net.run_for(20000, 100);
    for (const auto& log : {b_log, c_log}) {
      std::vector<std::uint16_t> got = numbers(*log);
      std::sort(got.begin(), got.end());
      std::vector<std::uint16_t> all(kCount);
      for (std::uint16_t i = 0; i < kCount; ++i) all[i] = i + 1;
      EXPECT_EQ(got, all) << (log == b_log ? "at B" : "at C");
    }
    EXPECT_EQ(inspect(net.node(a)).state()->counters.end_to_end_given_up, 0u);
    EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
  }
}

}  // namespace
}  // namespace vrelmox
