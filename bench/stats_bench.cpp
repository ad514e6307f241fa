// The runtime statistics export of a Router with 8 sides that have each received packets of 64
// data types, with route weights, priorities and modes set: µs per export (gathered under the
// Router's lock, then written as JSON), and the two parts measured apart within each export.
// "gather_us" is the call that takes and releases the state lock (clock, interrupt queue, lock,
// gather, unlock); "write_us" is the JSON writing, which runs after the lock is released.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "stats/runtime_stats.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kEndpoint = 112;
constexpr std::uint32_t kFirstType = 1200;
constexpr std::uint32_t kTypes = 64;
constexpr std::uint64_t kSides = 8;

void register_schema() {
  static const bool done = [] {
    auto& registry = SchemaRegistry::global();
    (void)registry.register_endpoint(kEndpoint, "BenchStatsDesk", "", false);
    const std::uint32_t endpoints[] = {kEndpoint};
    for (std::uint32_t type = kFirstType; type < kFirstType + kTypes; ++type) {
      (void)registry.register_data_type(type, "BenchStatsType" + std::to_string(type), "",
                                        WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                        ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff);
    }
    return true;
  }();
  (void)done;
}

// A Router with 8 packed sides (their callbacks take anything), each of which has received one
// packet of each of the 64 types; every side a route weight and priority from the node's own
// packets and from side 0, and selection modes on three sources.
std::shared_ptr<Router> busy_router() {
  register_schema();
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("bench-stats");
  auto router = Router::from_config(std::move(config), std::make_unique<MonotonicClock>());
  for (std::uint64_t side = 0; side < kSides; ++side) {
    router->add_side(make_shared_string("side-" + std::to_string(side)),
                     SideTxPacked{[](std::span<const std::uint8_t>) { return Status{}; }},
                     SideTransportConfig::plain(), false);
  }
  const std::uint32_t endpoints[] = {kEndpoint};
  const std::uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::uint64_t side = 0; side < kSides; ++side) {
    for (std::uint32_t type = kFirstType; type < kFirstType + kTypes; ++type) {
      const Packet packet =
          Packet::create(type, endpoints, "bench-peer", 1000 + side, next_packet_id(), payload)
              .value();
      (void)router->receive_packed_from_side(side, *pack_packet(packet).value());
    }
    (void)router->set_route_weight(std::nullopt, side, 3);
    (void)router->set_route_priority(std::nullopt, side, static_cast<std::uint32_t>(side));
    if (side != 0) (void)router->set_route_weight(0, side, 2);
  }
  (void)router->set_source_route_mode(std::nullopt, 1);
  (void)router->set_source_route_mode(0, 2);
  (void)router->set_source_route_mode(3, 0);
  return router;
}

void BM_ExportRuntimeStats(benchmark::State& state) {
  const auto router = busy_router();
  using Clock = std::chrono::steady_clock;
  Clock::duration gather{}, write{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    RuntimeStats stats = router->export_runtime_stats();
    const auto gathered = Clock::now();
    std::string text = write_runtime_stats_json(stats);
    const auto written = Clock::now();
    gather += gathered - start;
    write += written - gathered;
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  const auto us = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  state.counters["gather_us"] = benchmark::Counter(us(gather), benchmark::Counter::kAvgIterations);
  state.counters["write_us"] = benchmark::Counter(us(write), benchmark::Counter::kAvgIterations);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportRuntimeStats)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vrelmox
