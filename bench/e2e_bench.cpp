// The end-to-end retransmit scan that runs before every transmit round: 256 pending deliveries,
// each awaiting two nodes heard on four sides, none of them due. The target is under 5 us.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "discovery/topology_table.hpp"
#include "link/e2e_pending.hpp"
#include "node/node_state.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {
namespace {

constexpr std::uint64_t kPending = 256;
constexpr std::uint64_t kSides = 4;
constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint32_t kEndpoint = 90;
constexpr std::uint32_t kType = 900;

void BM_E2eScanNothingDue(benchmark::State& state) {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.endpoint_exists(kEndpoint)) {
    (void)registry.register_endpoint(kEndpoint, "BENCH_E2E_EP", "", false);
    const std::uint32_t endpoints[] = {kEndpoint};
    (void)registry.register_data_type(kType, "BENCH_E2E_TYPE", "",
                                      WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                      ReliableMode::Ordered, 10, E2eEncryptionPolicy::PreferOff);
  }
  RuntimeTuningConfig tuning = RuntimeTuningConfig::get();
  tuning.reliable_max_end_to_end_pending = kPending;
  (void)RuntimeTuningConfig::set(tuning);

  RouterNodeState tables{MemoryConfig{}};
  for (std::uint64_t i = 0; i < kSides; ++i) {
    NodeSide side;
    side.tx = share_side_tx(SideTxPacked{});
    side.transport = std::make_shared<const SideTransportConfig>(SideTransportConfig::plain());
    const std::uint64_t id = add_node_side(tables, std::move(side), 0);
    const std::string name = "node-" + std::to_string(id);
    record_announcer(tables.tables.topology, id, name, kNow, [&](TopologyAnnouncer& a) {
      return replace_routers(
          a, {{name, {kEndpoint}, {}, {name + "-far"}}, {name + "-far", {kEndpoint}, {}, {name}}});
    });
  }
  const std::uint32_t endpoint = kEndpoint;
  const Packet packet =
      Packet::create(kType, std::span(&endpoint, 1), "bench", 1, 1, std::vector<std::uint8_t>{1})
          .value();
  const E2eQuery query =
      make_e2e_query(kType, std::vector<std::uint32_t>{kEndpoint}, {}, {}, sender_hash("bench"));
  for (std::uint64_t identity = 1; identity <= kPending; ++identity) {
    const std::uint64_t side = identity % kSides;
    const std::string name = "node-" + std::to_string(side);
    record_e2e_pending(tables.link, tables.counters, identity, PacketForm(packet), query,
                       {{sender_hash(name), side}, {sender_hash(name + "-far"), side}}, kNow);
  }
  (void)scan_e2e_pending(tables, kNow);  // the first scan brings the destinations up to date
  for (auto _ : state) {
    std::vector<std::uint64_t> due = scan_e2e_pending(tables, kNow + 100);
    benchmark::DoNotOptimize(due);
  }
  if (tables.link.e2e_pending.entries.size() != kPending) state.SkipWithError("entries left");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_E2eScanNothingDue);

}  // namespace
}  // namespace vrelmox
