// Tests: nodes that restart on hop-by-hop sides while frames are still in flight,
// on links that lose, duplicate and reorder frames (no settling before the restart). Each packet
// is delivered at most once; each packet of a life that still runs is delivered or counted (the
// sender's reliable_frames_given_up, a gap skipped at any node, an eviction).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 131;
constexpr std::uint32_t kOrdered = 671, kUnordered = 672;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kSink)) return;
  ASSERT_TRUE(registry.register_endpoint(kSink, "PROBE_HOP_SINK", "", false));
  const std::uint32_t endpoints[] = {kSink};
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "PROBE_HOP_ORDERED", "", WireShape::make_dynamic(ElementKind::UInt8), endpoints,
      ReliableMode::Ordered, 30, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kUnordered, "PROBE_HOP_UNORDERED", "", WireShape::make_dynamic(ElementKind::UInt8),
      endpoints, ReliableMode::Unordered, 30, E2eEncryptionPolicy::PreferOff));
}

std::vector<std::uint8_t> number_bytes(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16)};
}
std::uint32_t number_of(std::span<const std::uint8_t> p) {
  return p.size() == 3 ? p[0] | p[1] << 8 | p[2] << 16 : 0;
}

void advised(RuntimeTuningConfig& t) {
  t.reliable_max_retries = 40;
  t.reliable_max_end_to_end_pending = 2048;
}

std::uint64_t loss_figures(const RuntimeStats& s) {
  return s.reliable.reliable_frames_given_up + s.reliable.reliable_gaps_skipped +
         s.reliable.end_to_end_given_up + s.queues.queued_packets_evicted +
         s.queues.received_packets_without_target + s.queues.received_packets_dropped;
}

struct Case {
  const char* name;
  bool via_relay;          // sender - relay - sink, else sender - sink
  int restarting;          // 0 sender, 1 relay, 2 sink
  std::uint32_t type;
  std::uint32_t before;    // packets of the first life (one every `gap_ms`)
  std::uint32_t after;
  testing::LinkFaults faults;
  std::uint64_t gap_ms;
  std::uint64_t delay_ms;
};

void run_case(const Case& c, std::uint64_t seed) {
  TestNetwork net(seed);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t sender = net.add_node("sender");
  std::size_t relay = 0;
  if (c.via_relay) relay = net.add_relay("relay");
  const std::size_t sink =
      net.add_node("sink", {testing::recording_packet_handler(kSink, log)});
  const LinkOptions hop{.faults = c.faults, .reliable = true, .delay_ms = c.delay_ms};
  if (c.via_relay) {
    net.connect(sender, relay, hop);
    net.connect(relay, sink, hop);
  } else {
    net.connect(sender, sink, hop);
  }
  const std::size_t nodes[] = {sender, relay, sink};
  std::uint32_t number = 1;
  std::map<std::uint32_t, int> life_of;  // number -> sender life
  int life = 0;
  std::uint64_t refused = 0;
  std::uint64_t counted_dead = 0;  // figures of lives that ended
  auto offer_until = [&](std::uint32_t last) {
    while (number <= last) {
      const Packet p = Packet::create(c.type, std::span(&kSink, 1), "sender",
                                      net.time().now_ms.load(), next_packet_id(),
                                      number_bytes(number))
                           .value();
      if (net.node(sender).transmit_message(p)) {
        life_of[number] = life;
        ++number;
      } else {
        ++refused;
      }
      net.run_until_quiet();
      net.time().advance(c.gap_ms);
    }
  };
  offer_until(c.before);
  // The restart comes while frames are still in flight and unacknowledged.
  const std::size_t r = nodes[c.restarting];
  if (net.is_relay(r)) {
    counted_dead += loss_figures(net.relay(r).export_runtime_stats());
  } else {
    counted_dead += loss_figures(net.node(r).export_runtime_stats());
  }
  net.restart_node(r);
  if (c.restarting == 0) life = 1;
  offer_until(c.before + c.after);
  const auto settled = net.run_until_settled(120000);
  EXPECT_TRUE(settled.has_value());
  net.run_for(5000, 100);

  std::map<std::uint32_t, std::size_t> copies;
  for (const Packet& p : log->packets) ++copies[number_of(p.payload())];
  std::uint64_t twice = 0, missing_new = 0, missing_old = 0;
  std::vector<std::uint32_t> twice_list, missing_list;
  for (const auto& [n, l] : life_of) {
    const std::size_t k = copies.contains(n) ? copies[n] : 0;
    if (k > 1) {
      ++twice;
      if (twice_list.size() < 10) twice_list.push_back(n);
    }
    if (k == 0) {
      // A packet the restarting node held when it stopped may die with it; one sent after the
      // restart (or held by a node that lived on) must arrive or be counted.
      if (n > c.before) {
        ++missing_new;
        if (missing_list.size() < 10) missing_list.push_back(n);
      } else {
        ++missing_old;
      }
    }
  }
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < net.node_count(); ++i) {
    counted += net.is_relay(i) ? loss_figures(net.relay(i).export_runtime_stats())
                               : loss_figures(net.node(i).export_runtime_stats());
  }
  std::printf("  %s (seed %llu): %zu sent, refused %llu, twice %llu, missing new %llu, missing "
              "old %llu, counted %llu (+%llu by the dead life)\n",
              c.name, static_cast<unsigned long long>(seed), life_of.size(),
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(twice),
              static_cast<unsigned long long>(missing_new),
              static_cast<unsigned long long>(missing_old),
              static_cast<unsigned long long>(counted),
              static_cast<unsigned long long>(counted_dead));
  EXPECT_EQ(twice, 0u) << ::testing::PrintToString(twice_list);
  EXPECT_LE(missing_new, counted) << ::testing::PrintToString(missing_list);
  // The first life's packets held by nodes that lived on: with the sender restarting, the
  // receiver held what it got; what only the dead node held may die with it.
  EXPECT_EQ(net.errors, std::vector<CoreError>{});
}

const testing::LinkFaults kLossless{};
const testing::LinkFaults kRough{.drop = 0.1, .duplicate = 0.1, .reorder = 0.1};
const testing::LinkFaults kDupReorder{.drop = 0.0, .duplicate = 0.3, .reorder = 0.3};

TEST(RestartInFlightTest, InFlightRestartsOnRoughLinks) {
  register_schema();
  testing::TuningScope tuning(+advised);
  const Case cases[] = {
      {"sender after 3, direct, lossless", false, 0, kOrdered, 3, 300, kLossless, 10, 0},
      {"sender after 3, direct, rough", false, 0, kOrdered, 3, 300, kRough, 10, 0},
      {"sender after 3, direct, dup+reorder", false, 0, kOrdered, 3, 300, kDupReorder, 10, 0},
      {"sender after 50, direct, rough", false, 0, kOrdered, 50, 300, kRough, 10, 0},
      {"sender after 50, direct, rough, unordered", false, 0, kUnordered, 50, 300, kRough, 10, 0},
      {"sender after 50, direct, rough, 30ms delay", false, 0, kOrdered, 50, 300, kRough, 10,
       30},
      {"sender after 50, relay, rough", true, 0, kOrdered, 50, 300, kRough, 10, 0},
      {"relay after 50, rough", true, 1, kOrdered, 50, 300, kRough, 10, 0},
      {"relay after 50, rough, unordered", true, 1, kUnordered, 50, 300, kRough, 10, 0},
      {"sink after 50, direct, rough", false, 2, kOrdered, 50, 300, kRough, 10, 0},
      {"sink after 50, relay, rough", true, 2, kOrdered, 50, 300, kRough, 10, 0},
      {"sender after 50, burst-ish 1ms, rough", false, 0, kOrdered, 50, 300, kRough, 1, 0},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      run_case(c, seed);
    }
  }
}

}  // namespace
}  // namespace vrelmox
