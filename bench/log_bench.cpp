// A Router's typed log of four f32 values, the core part of what bench/router_log_bench.py times
// from Python: queued (the transmit queue takes a run of packets, is emptied outside the timing
// and fills again, as the Python benchmark empties it between its repeats), and sent at once
// through a side whose transmit does nothing. The Router has no time sync and a queue budget
// that holds every packet of a run, as in the Python benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "config/registry.hpp"
#include "router/router.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kEndpoint = 150;
constexpr std::uint32_t kType = 3990;  // Dynamic Float32
constexpr float kValues[] = {1.0f, 2.0f, 3.0f, 4.0f};
// The calls between two emptyings of the queue: the Python benchmark's repeat.
constexpr std::int64_t kRun = 20000;

std::shared_ptr<Router> logging_router() {
  static const bool registered = [] {
    auto& registry = SchemaRegistry::global();
    (void)registry.register_endpoint(kEndpoint, "BENCH_ENDPOINT", "", false);
    const std::uint32_t endpoints[] = {kEndpoint};
    (void)registry.register_data_type(kType, "BENCH_F32", "",
                                      WireShape::make_dynamic(ElementKind::Float32), endpoints,
                                      ReliableMode::None, 0, E2eEncryptionPolicy::PreferOff);
    return true;
  }();
  (void)registered;
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("bench");
  config.max_queue_budget = std::uint64_t{1} << 30;
  auto router = Router::from_config(std::move(config), std::make_unique<MonotonicClock>());
  router->add_side(make_shared_string("null"),
                   SideTxPacked{[](std::span<const std::uint8_t>) { return Status{}; }},
                   SideTransportConfig::plain(), false);
  return router;
}

void BM_LogQueuedF32(benchmark::State& state) {
  auto router = logging_router();
  std::int64_t in_run = 0;
  for (auto _ : state) {
    if (in_run == kRun) {
      state.PauseTiming();
      router->clear_tx_queue();
      in_run = 0;
      state.ResumeTiming();
    }
    if (!router->log_queued_f32(kType, kValues, 4)) state.SkipWithError("log refused");
    ++in_run;
  }
}
BENCHMARK(BM_LogQueuedF32);

void BM_LogNowF32(benchmark::State& state) {
  auto router = logging_router();
  for (auto _ : state) {
    if (!router->log_now_f32(kType, kValues, 4)) state.SkipWithError("log refused");
  }
}
BENCHMARK(BM_LogNowF32);

}  // namespace
}  // namespace vrelmox
