// The end-to-end pending table's upkeep per call, at 50 and at 5,000 pending deliveries (each
// awaiting two nodes heard on four sides): the retransmit scan that runs before every transmit
// round with none of them due, and the recording of a delivery and its acknowledgement. Neither
// grows with the number of entries; the scan's target is under 5 us.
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

constexpr std::uint64_t kSides = 4;
constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint32_t kEndpoint = 90;
constexpr std::uint32_t kType = 900;

// A node with `pending` deliveries awaiting acknowledgement, the first scan done.
struct PendingTable {
  explicit PendingTable(std::uint64_t pending) {
    SchemaRegistry& registry = SchemaRegistry::global();
    if (!registry.endpoint_exists(kEndpoint)) {
      (void)registry.register_endpoint(kEndpoint, "BENCH_E2E_EP", "", false);
      const std::uint32_t endpoints[] = {kEndpoint};
      (void)registry.register_data_type(kType, "BENCH_E2E_TYPE", "",
                                        WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                        ReliableMode::Ordered, 10, E2eEncryptionPolicy::PreferOff);
    }
    RuntimeTuningConfig tuning = RuntimeTuningConfig::get();
    tuning.reliable_max_end_to_end_pending = pending;
    (void)RuntimeTuningConfig::set(tuning);
    for (std::uint64_t i = 0; i < kSides; ++i) {
      NodeSide side;
      side.tx = share_side_tx(SideTxPacked{});
      side.transport = std::make_shared<const SideTransportConfig>(SideTransportConfig::plain());
      const std::uint64_t id = add_node_side(tables, std::move(side), 0);
      const std::string name = "node-" + std::to_string(id);
      record_announcer(tables.tables.topology, id, name, kNow, [&](TopologyAnnouncer& a) {
        return replace_routers(a, {{name, {kEndpoint}, {}, {name + "-far"}},
                                   {name + "-far", {kEndpoint}, {}, {name}}});
      });
    }
    for (std::uint64_t identity = 1; identity <= pending; ++identity) record(identity, kNow);
    (void)scan_e2e_pending(tables, kNow);  // the first scan brings the destinations up to date
  }

  void record(std::uint64_t identity, std::uint64_t now) {
    const std::uint64_t side = identity % kSides;
    const std::string name = "node-" + std::to_string(side);
    record_e2e_pending(tables.link, tables.counters, identity, PacketForm(packet), query,
                       {{sender_hash(name), side}, {sender_hash(name + "-far"), side}}, now);
  }

  RouterNodeState tables{MemoryConfig{}};
  const std::uint32_t endpoint = kEndpoint;
  const Packet packet =
      Packet::create(kType, std::span(&endpoint, 1), "bench", 1, 1, std::vector<std::uint8_t>{1})
          .value();
  const E2eQuery query =
      make_e2e_query(kType, std::vector<std::uint32_t>{kEndpoint}, {}, {}, sender_hash("bench"));
};

void BM_E2eScanNothingDue(benchmark::State& state) {
  const auto pending = static_cast<std::uint64_t>(state.range(0));
  PendingTable table(pending);
  for (auto _ : state) {
    std::vector<std::uint64_t> due = scan_e2e_pending(table.tables, kNow + 100);
    benchmark::DoNotOptimize(due);
  }
  if (table.tables.link.e2e_pending.entries.size() != pending) state.SkipWithError("entries left");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_E2eScanNothingDue)->Arg(50)->Arg(5000);

// One more delivery recorded beside the others (the oldest given up to make room) and both its
// destinations' acknowledgements applied, then the scan: a sender's steady state.
void BM_E2eRecordAckAndScan(benchmark::State& state) {
  const auto pending = static_cast<std::uint64_t>(state.range(0));
  PendingTable table(pending);
  std::uint64_t identity = pending;
  for (auto _ : state) {
    ++identity;
    table.record(identity, kNow);
    const std::string name = "node-" + std::to_string(identity % kSides);
    (void)apply_e2e_ack(table.tables.link, table.tables.counters, identity, sender_hash(name));
    (void)apply_e2e_ack(table.tables.link, table.tables.counters, identity, sender_hash(name + "-far"));
    std::vector<std::uint64_t> due = scan_e2e_pending(table.tables, kNow + 100);
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_E2eRecordAckAndScan)->Arg(50)->Arg(5000);

}  // namespace
}  // namespace vrelmox
