// Push plus pop of a queued packet record, once the queue has grown: the cost of one pair, and
// proof that no allocation happens in steady state.
#include <benchmark/benchmark.h>

#include <vector>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "queue/budget.hpp"
#include "support/bench_support.hpp"

namespace vrelmox {
namespace {

constexpr int kBackground = 32;  // records that stay queued while the pairs run
constexpr std::uint8_t kPriority = 100;

TxRecord decoded_record(std::uint8_t priority) {
  const std::vector<std::uint32_t> endpoints{1, 2};
  const std::vector<std::uint8_t> payload(24, 0x5A);
  Packet packet =
      Packet::create(3000, endpoints, "bench-node", 1, next_packet_id(), payload).value();
  return {{TxItem::Routed{PacketForm(std::move(packet))}}, false, priority};
}

TxRecord packed_record(std::uint8_t priority) {
  return {{TxItem::Routed{PacketForm(make_shared_bytes(std::vector<std::uint8_t>(60, 1)))}},
          false,
          priority};
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  const std::uint64_t allocations = bench::allocation_count() - before;
  state.counters["allocs_per_pair"] = benchmark::Counter(static_cast<double>(allocations) /
                                                         static_cast<double>(state.iterations()));
  if (allocations != 0) state.SkipWithError("allocation in steady state");
}

// The Router's transmit queue through the node-level push: shared budget admission, ordered
// insert, then the transmit pop with its starvation rule.
template <TxRecord (*Make)(std::uint8_t)>
void BM_NodePushPopPair(benchmark::State& state) {
  RouterTables tables{MemoryConfig{}};
  for (int i = 0; i < kBackground; ++i) {
    if (!push_tx(tables, Make(kPriority))) state.SkipWithError("fill");
  }
  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    std::optional<TxRecord> record = pop_next(tables);
    benchmark::DoNotOptimize(record);
    if (!push_tx(tables, std::move(*record))) state.SkipWithError("push");
  }
  report_allocations(state, before);
}
BENCHMARK(BM_NodePushPopPair<decoded_record>)->Name("NodePushPopPair/decoded");
BENCHMARK(BM_NodePushPopPair<packed_record>)->Name("NodePushPopPair/packed");

// The queue alone, without the shared budget: insert by priority and the transmit pop.
void BM_QueuePushPopPair(benchmark::State& state) {
  PriorityQueue<TxRecord> queue(102400, 128, 3.2);
  std::uint8_t starvation = 0;
  for (int i = 0; i < kBackground; ++i) {
    if (!queue.insert_by_priority(decoded_record(kPriority))) {
      state.SkipWithError("fill");
    }
  }
  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    std::optional<TxRecord> record = queue.pop_next(starvation);
    benchmark::DoNotOptimize(record);
    if (!queue.insert_by_priority(std::move(*record))) state.SkipWithError("push");
  }
  report_allocations(state, before);
}
BENCHMARK(BM_QueuePushPopPair);

}  // namespace
}  // namespace vrelmox

namespace vrelmox {
namespace {

// The shared total every admission computes, and the schema registry's share of it.
void BM_SharedTotal(benchmark::State& state) {
  const RouterTables tables{MemoryConfig{}};
  for (auto _ : state) benchmark::DoNotOptimize(shared_queue_bytes_used(tables));
}
BENCHMARK(BM_SharedTotal);

// The same for a Relay that has heard neighbours on its sides: two sides with two announcers
// each, every announcer describing a board with a few endpoints. The topology estimate is part
// of the total; the table keeps what it worked out while it does not change, and working it out
// afresh is timed beside (what every admission paid before).
RelayTables tables_with_topology() {
  RelayTables tables{MemoryConfig{}};
  for (std::uint64_t side : {0u, 1u}) {
    SideTopology& entry = tables.topology[side];
    entry.reachable_endpoints = {100, 101, 102, 103};
    for (const char* name : {"north", "south"}) {
      TopologyAnnouncer& announcer = entry.announcers[name];
      announcer.reachable_endpoints = {100, 101, 102, 103};
      announcer.routers.push_back({name, {100, 101, 102, 103}, {}, {"hub"}});
    }
  }
  return tables;
}
void BM_SharedTotalWithTopology(benchmark::State& state) {
  const RelayTables tables = tables_with_topology();
  for (auto _ : state) benchmark::DoNotOptimize(shared_queue_bytes_used(tables));
}
BENCHMARK(BM_SharedTotalWithTopology);
void BM_TopologyEstimateAfresh(benchmark::State& state) {
  const RelayTables tables = tables_with_topology();
  for (auto _ : state) {
    benchmark::DoNotOptimize(estimate_topology_bytes(tables.topology));
  }
}
BENCHMARK(BM_TopologyEstimateAfresh);

void BM_SchemaEstimate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SchemaRegistry::global().memory_bytes());
}
BENCHMARK(BM_SchemaEstimate);

}  // namespace
}  // namespace vrelmox
