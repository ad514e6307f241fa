// Long lossy runs of the chain A - Relay - B - C, outside the default test run (the tests are
// disabled). Run them with
//   build/test/tests/delivery_soak_test --gtest_also_run_disabled_tests
// (a Release build runs them in minutes: configure with -DCMAKE_BUILD_TYPE=Release). The packet
// count of each run is VRELMOX_SOAK_PACKETS (default 100000, spread over the two types).
//
// Every link loses, duplicates, reorders and corrupts 10 % of its frames. A sends two reliable
// types to C, one Unordered and one Ordered, at 20 or 100 packets a second each; a packet whose
// send is refused is offered again on the next tick. Every accepted packet must reach C exactly
// once, and the Ordered type in order wherever hop-by-hop delivery carries it. Each run prints
// its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kEndpoint = 84;
constexpr std::uint32_t kUnordered = 601, kOrdered = 602;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kEndpoint)) return;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "SOAK_C", "", false));
  const std::uint32_t endpoints[] = {kEndpoint};
  ASSERT_TRUE(registry.register_data_type(kUnordered, "SOAK_UNORDERED", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::Unordered, 30,
                                          E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(kOrdered, "SOAK_ORDERED", "",
                                          WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                          ReliableMode::Ordered, 30,
                                          E2eEncryptionPolicy::PreferOff));
}

std::uint64_t soak_packets() {
  const char* text = std::getenv("VRELMOX_SOAK_PACKETS");
  return text ? std::strtoull(text, nullptr, 10) : 100000;
}

struct SoakCase {
  const char* name;
  bool framed;     // template sides with 48-byte frames (chunks), else plain sides
  bool discovery;  // discovery and end-to-end; else hop-by-hop only
  std::uint64_t per_second;
};

void run_soak(const SoakCase& c) {
  register_schema();
  // A sender at 100 packets a second per type keeps far more deliveries in flight end to end
  // than the default bound: the README's advice for a fast sender.
  testing::TuningScope tuning(
      [](RuntimeTuningConfig& t) { t.reliable_max_end_to_end_pending = 1024; });
  TestNetwork net(2024);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("soak-a");
  const std::size_t relay = net.add_relay("soak-relay");
  const std::size_t b = net.add_node("soak-b");
  const std::size_t dest = net.add_node("soak-c", {testing::recording_packet_handler(kEndpoint, log)});
  LinkOptions options;
  options.faults = {0.10, 0.10, 0.10, 0.10};
  options.discovery = c.discovery;
  options.reliable = true;
  if (c.framed) options.settings = SideTransportConfig::small_packets(48);
  net.connect(a, relay, options);
  net.connect(relay, b, options);
  net.connect(b, dest, options);
  // With discovery the nodes learn the chain first; without, each hop has its one way on by the
  // exactly-one-side rule.
  net.run_for(3000);

  const std::uint64_t total = soak_packets();
  const std::uint64_t step_ms = 1000 / c.per_second;  // one packet of each type per step
  std::map<std::uint32_t, std::uint32_t> next{{kUnordered, 1}, {kOrdered, 1}};
  std::uint64_t refused = 0;
  const auto wall = std::chrono::steady_clock::now();
  std::uint64_t offered = 0;
  while (offered < total) {
    for (std::uint32_t type : {kUnordered, kOrdered}) {
      const std::uint32_t number = next[type];
      const std::uint32_t endpoint = kEndpoint;
      const Packet packet =
          Packet::create(type, std::span(&endpoint, 1), "soak-a", net.time().now_ms.load(),
                         next_packet_id(),
                         std::vector<std::uint8_t>{static_cast<std::uint8_t>(number),
                                                   static_cast<std::uint8_t>(number >> 8),
                                                   static_cast<std::uint8_t>(number >> 16)})
              .value();
      if (net.node(a).transmit_message(packet)) {
        ++next[type];
        ++offered;
      } else {
        ++refused;  // offered again next tick
      }
    }
    net.run_until_quiet();
    net.time().advance(step_ms);
  }
  net.run_for(30000, 100);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

  std::map<std::uint32_t, std::vector<std::uint32_t>> got;
  for (const Packet& packet : log->packets) {
    const auto p = packet.payload();
    got[packet.data_type()].push_back(p[0] | p[1] << 8 | p[2] << 16);
  }
  std::uint64_t duplicates = 0, missing = 0, out_of_order = 0;
  for (std::uint32_t type : {kUnordered, kOrdered}) {
    const std::vector<std::uint32_t>& arrived = got[type];
    if (type == kOrdered) {
      for (std::size_t i = 1; i < arrived.size(); ++i) out_of_order += arrived[i] < arrived[i - 1];
    }
    std::vector<std::uint32_t> sorted = arrived;
    std::sort(sorted.begin(), sorted.end());
    const auto last = std::unique(sorted.begin(), sorted.end());
    duplicates += static_cast<std::uint64_t>(sorted.end() - last);
    missing += (next[type] - 1) - static_cast<std::uint64_t>(last - sorted.begin());
    if (!c.discovery && type == kOrdered) {
      EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end())) << "ordered type out of order";
    }
  }
  const auto counters = inspect(net.node(a)).state()->counters;
  std::printf(
      "soak %s: %llu accepted, %llu refused and offered again, %llu delivered, %llu missing, "
      "%llu duplicates, %llu of the ordered type out of order, end-to-end given up %llu, "
      "%zu call errors, %.1f s\n",
      c.name, static_cast<unsigned long long>(offered), static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(log->packets.size()),
      static_cast<unsigned long long>(missing), static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(out_of_order),
      static_cast<unsigned long long>(counters.end_to_end_given_up), net.errors.size(), seconds);
  std::map<std::string, std::size_t> kinds;
  for (const CoreError& error : net.errors) ++kinds[error.debug_text()];
  for (const auto& [text, count] : kinds) std::printf("  %zu x %s\n", count, text.c_str());
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(duplicates, 0u);
}

class DeliverySoak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(DeliverySoak, DISABLED_EveryAcceptedPacketOnce) {
  run_soak(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Chain, DeliverySoak,
    ::testing::Values(SoakCase{"plain_e2e_20", false, true, 20},
                      SoakCase{"plain_e2e_100", false, true, 100},
                      SoakCase{"framed_e2e_20", true, true, 20},
                      SoakCase{"framed_e2e_100", true, true, 100},
                      SoakCase{"plain_hop_20", false, false, 20},
                      SoakCase{"plain_hop_100", false, false, 100},
                      SoakCase{"framed_hop_20", true, false, 20},
                      SoakCase{"framed_hop_100", true, false, 100}),
    [](const ::testing::TestParamInfo<SoakCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vrelmox
