// Long lossy runs of the chain A - Relay - B - C, outside the default test run (the tests are
// disabled; short runs of the start are in it). Run them with
//   build/test/tests/delivery_soak_test --gtest_also_run_disabled_tests
// (a Release build runs them in seconds: configure with -DCMAKE_BUILD_TYPE=Release). The packet
// count of each run is VRELMOX_SOAK_PACKETS (default 100000, spread over the two types).
//
// Every link loses, duplicates, reorders and corrupts 10 % of its frames. A sends two reliable
// types to C, one Unordered and one Ordered, at 20 or 100 packets a second each, from the first
// millisecond (no warm-up: what A sends before discovery has named C is held pending end to
// end); a packet whose send is refused is offered again on the next tick. Each run prints its
// figures; a run repeats exactly (the test network's seed fixes the faults and the packet ids).
//
// With the settings advised for such a chain every accepted packet must reach C exactly once, as
// A sent it, and the Ordered type in order wherever hop-by-hop delivery carries it. A frame
// crosses one of its links whole with probability 0.9 x 0.9 (neither lost nor corrupted). End to
// end, an attempt reaches C over three such links: about one attempt in two on plain sides; on
// sides of 48-byte frames a retransmission travels as a Full frame cut into three chunks, each of
// which must cross, and an attempt gets through about one time in three. 41 attempts (40
// retries) then leave a packet undelivered about once in 10^7. The pending table and the queue
// budget are sized for 200 packets a second kept for those 41 retransmit periods.
//
// With the default settings packets are lost, but none uncounted: no packet arrives twice, and
// every one missing is one whose delivery A gave up (counted in its end_to_end_given_up), which
// each run checks packet by packet and prints any missing packet A never gave up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/node_key.hpp"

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
  ASSERT_TRUE(registry.register_data_type(
      kUnordered, "SOAK_UNORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Unordered, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "SOAK_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
}

std::uint64_t soak_packets() {
  const char* text = std::getenv("VRELMOX_SOAK_PACKETS");
  return text ? std::strtoull(text, nullptr, 10) : 100000;
}

std::uint32_t number_of(const Packet& packet) {
  const auto p = packet.payload();
  return p.size() == 3 ? p[0] | p[1] << 8 | p[2] << 16 : 0;
}

// The fields C must see as A sent them, and the nodes the packet names.
bool arrived_as_sent(const Packet& got, const Packet& sent,
                     const std::vector<std::uint64_t>& named) {
  return got.data_type() == sent.data_type() && got.packet_id() == sent.packet_id() &&
         got.timestamp() == sent.timestamp() && got.sender_view() == sent.sender_view() &&
         std::ranges::equal(got.endpoints(), sent.endpoints()) &&
         std::ranges::equal(got.payload(), sent.payload()) &&
         std::ranges::equal(got.sender_hashes(), named);
}

struct SoakCase {
  const char* name;
  bool framed;     // template sides with 48-byte frames (chunks), else plain sides
  bool discovery;  // discovery and end-to-end; else hop-by-hop only
  std::uint64_t per_second;
  bool advised = true;        // the settings advised for the chain; else the defaults
  std::uint64_t packets = 0;  // 0: VRELMOX_SOAK_PACKETS
};

void run_soak(const SoakCase& c) {
  register_schema();
  auto advised = [](RuntimeTuningConfig& t) {
    t.reliable_max_retries = 40;
    t.reliable_max_end_to_end_pending = 2048;
    t.reliable_max_return_routes = 2048;
  };
  testing::TuningScope tuning(c.advised ? +advised : +[](RuntimeTuningConfig&) {});
  TestNetwork net(2024);
  auto log = std::make_shared<HandlerLog>();
  const std::uint64_t budget_bytes = c.advised ? 4u << 20 : MemoryConfig{}.max_queue_budget;
  auto budget = [&](RouterConfig& config) { config.max_queue_budget = budget_bytes; };
  const std::size_t a = net.add_node("soak-a", {}, budget);
  const std::size_t relay =
      net.add_relay("soak-relay", MemoryConfig{.max_queue_budget = budget_bytes});
  const std::size_t b = net.add_node("soak-b", {}, budget);
  const std::size_t dest =
      net.add_node("soak-c", {testing::recording_packet_handler(kEndpoint, log)}, budget);
  LinkOptions options;
  options.faults = {0.10, 0.10, 0.10, 0.10};
  options.discovery = c.discovery;
  options.reliable = true;
  if (c.framed) options.settings = SideTransportConfig::small_packets(48);
  net.connect(a, relay, options);
  net.connect(relay, b, options);
  net.connect(b, dest, options);
  // The identities of the deliveries A gives up, as it gives them up.
  std::vector<std::uint64_t> given_up;
  inspect(net.node(a)).state()->link.e2e_pending.given_up_record = &given_up;
  const std::uint64_t total = c.packets ? c.packets : soak_packets();
  const std::uint64_t step_ms = 1000 / c.per_second;  // one packet of each type per step
  std::map<std::uint32_t, std::uint32_t> next{{kUnordered, 1}, {kOrdered, 1}};
  std::map<std::pair<std::uint32_t, std::uint32_t>, Packet> sent;
  std::uint64_t refused = 0;
  std::size_t most_pending = 0;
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
        sent.emplace(std::pair{type, number}, packet);
        ++next[type];
        ++offered;
      } else {
        ++refused;  // offered again next tick
      }
    }
    net.run_until_quiet();
    net.time().advance(step_ms);
    most_pending =
        std::max(most_pending, inspect(net.node(a)).state()->link.e2e_pending.entries.size());
  }
  net.run_for(30000, 100);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

  // With discovery A addresses every packet sent once it knows C to C; hop by hop, and before
  // discovery named C, it names nobody.
  const std::vector<std::uint64_t> named_c{sender_hash("soak-c")};
  const std::vector<std::uint64_t> nobody;
  std::map<std::uint32_t, std::vector<std::uint32_t>> got;
  std::uint64_t altered = 0;
  for (const Packet& packet : log->packets) {
    const std::uint32_t number = number_of(packet);
    got[packet.data_type()].push_back(number);
    const auto original = sent.find({packet.data_type(), number});
    altered += original == sent.end() ||
               !(arrived_as_sent(packet, original->second, nobody) ||
                 (c.discovery && arrived_as_sent(packet, original->second, named_c)));
  }
  std::uint64_t duplicates = 0, missing = 0, out_of_order = 0;
  // Every packet missing must be one whose delivery A gave up.
  std::uint64_t uncounted = 0;
  {
    std::set<std::pair<std::uint32_t, std::uint32_t>> arrived;
    for (const Packet& packet : log->packets)
      arrived.emplace(packet.data_type(), number_of(packet));
    const std::set<std::uint64_t> gave_up(given_up.begin(), given_up.end());
    for (const auto& [key, packet] : sent) {
      const bool lost =
          !arrived.contains(key) && !gave_up.contains(packet_identity(PacketForm(packet)));
      if (lost && uncounted < 10) {
        std::printf("  missing and uncounted: type %u number %u sent at %llu ms\n", key.first,
                    key.second, static_cast<unsigned long long>(packet.timestamp()));
      }
      uncounted += lost;
    }
  }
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
  std::uint64_t corrupted = 0;
  for (std::size_t link = 0; link < 3; ++link) corrupted += net.link(link).corrupted;
  std::printf(
      "soak %s: %llu accepted, %llu refused and offered again, %llu delivered, %llu missing, "
      "%llu of them uncounted, %llu duplicates, %llu altered, %llu of the ordered type out of "
      "order, end-to-end given "
      "up %llu, at most %zu pending, %llu frame copies corrupted, %zu call errors, %.1f s\n",
      c.name, static_cast<unsigned long long>(offered), static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(log->packets.size()),
      static_cast<unsigned long long>(missing), static_cast<unsigned long long>(uncounted),
      static_cast<unsigned long long>(duplicates), static_cast<unsigned long long>(altered),
      static_cast<unsigned long long>(out_of_order),
      static_cast<unsigned long long>(counters.end_to_end_given_up), most_pending,
      static_cast<unsigned long long>(corrupted), net.errors.size(), seconds);
  std::map<std::string, std::size_t> kinds;
  std::uint64_t crc_errors = 0;
  for (const CoreError& error : net.errors) {
    ++kinds[error.debug_text()];
    crc_errors += error.text().find("crc32 mismatch") != std::string_view::npos;
  }
  for (const auto& [text, count] : kinds) std::printf("  %zu x %s\n", count, text.c_str());
  if (c.advised) {
    EXPECT_EQ(missing, 0u);
  } else {
    EXPECT_LE(missing, counters.end_to_end_given_up) << "missing and uncounted";
  }
  EXPECT_EQ(uncounted, 0u) << "missing packets whose delivery A never gave up";
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(altered, 0u);
  // The only errors are the checksums of frames the links corrupted, and at most one each.
  EXPECT_EQ(crc_errors, net.errors.size());
  EXPECT_LE(crc_errors, corrupted);
}

class DeliverySoak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(DeliverySoak, DISABLED_EveryAcceptedPacketOnce) {
  run_soak(GetParam());
}

// The start of such a run, in the default run: the first packets leave before discovery has
// named C (while it is settling, a Relay's description may still list C's endpoints under B, so
// that A names B or the Relay for a while), and each must still arrive once.
class DeliveryStart : public ::testing::TestWithParam<SoakCase> {};

TEST_P(DeliveryStart, EveryAcceptedPacketOnce) {
  run_soak(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Chain, DeliveryStart,
                         ::testing::Values(SoakCase{"plain_e2e_20", false, true, 20, true, 400},
                                           SoakCase{"framed_e2e_20", true, true, 20, true, 400},
                                           SoakCase{"framed_e2e_100", true, true, 100, true, 2000}),
                         [](const ::testing::TestParamInfo<SoakCase>& param) {
                           return std::string(param.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Chain, DeliverySoak,
    ::testing::Values(
        SoakCase{"plain_e2e_20", false, true, 20}, SoakCase{"plain_e2e_100", false, true, 100},
        SoakCase{"framed_e2e_20", true, true, 20}, SoakCase{"framed_e2e_100", true, true, 100},
        SoakCase{"plain_hop_20", false, false, 20}, SoakCase{"plain_hop_100", false, false, 100},
        SoakCase{"framed_hop_20", true, false, 20}, SoakCase{"framed_hop_100", true, false, 100},
        SoakCase{"plain_e2e_20_defaults", false, true, 20, false},
        SoakCase{"plain_e2e_100_defaults", false, true, 100, false},
        SoakCase{"framed_e2e_20_defaults", true, true, 20, false},
        SoakCase{"framed_e2e_100_defaults", true, true, 100, false}),
    [](const ::testing::TestParamInfo<SoakCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vrelmox
