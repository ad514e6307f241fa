// A forwarding node's end-to-end acknowledgement cache, full at 10,000 and at 100,000
// identities, taking acknowledgements of further packets: an acknowledgement costs no walk of
// the cache, so the time per acknowledgement stays the same.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "config/tuning.hpp"
#include "link/e2e_ack_cache.hpp"

namespace vrelmox {
namespace {

// A cache holding its limit of n identities takes acknowledgements of 10,000 more packets, each
// pushing the oldest out.
void BM_AckCacheFull(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  constexpr std::int64_t kAcks = 10000;
  RuntimeTuningConfig tuning = RuntimeTuningConfig::get();
  const RuntimeTuningConfig saved = tuning;
  tuning.reliable_max_end_to_end_ack_cache = static_cast<std::uint64_t>(n);
  if (!RuntimeTuningConfig::set(tuning)) state.SkipWithError("tuning refused");
  auto identity = [](std::int64_t i) {
    return static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  };
  E2eAckCache cache;
  for (std::int64_t i = 0; i < n; ++i) record_e2e_ack(cache, identity(i), 7);
  std::int64_t next = n;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kAcks; ++i) record_e2e_ack(cache, identity(next++), 7);
    benchmark::DoNotOptimize(cache.acks.size());
  }
  (void)RuntimeTuningConfig::set(saved);
  state.SetItemsProcessed(state.iterations() * kAcks);
  state.counters["ns_per_ack"] =
      benchmark::Counter(static_cast<double>(kAcks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AckCacheFull)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vrelmox
