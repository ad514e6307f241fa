// The memory of delivered packets at a receiver with the default memory limits: what the
// duplicate filter's step costs per delivery (look the identity up in the recent-id ring and the
// delivered identities, make room, record it in both) with an expiry pass every millisecond of
// the clock, at 1,000 deliveries a second (within what the defaults hold: nothing forgotten) and
// at 4,000 (beyond it: the oldest identities forgotten to make room). Counters: the bytes one
// identity takes, the identities held at the end, the allocations per delivery and the
// identities forgotten per delivery.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "queue/budget.hpp"
#include "queue/held_ids.hpp"
#include "support/bench_support.hpp"

namespace vrelmox {
namespace {

void BM_RememberDelivery(benchmark::State& state) {
  const auto per_ms = static_cast<std::uint64_t>(state.range(0)) / 1000;
  RouterTables tables{MemoryConfig{}};
  std::uint64_t count = 0;
  std::uint64_t now = 1000;
  // A steady state first: the table has the size the rate needs.
  auto deliver = [&] {
    ++count;
    auto seen = check_and_remember_delivery(tables, count * 0x9E3779B97F4A7C15ull);
    benchmark::DoNotOptimize(seen);
    if (count % per_ms == 0) expire_held_ids(tables, ++now);
  };
  for (int i = 0; i < 20000; ++i) deliver();
  const std::uint64_t forgotten_before = tables.delivered_ids_forgotten;
  const std::uint64_t allocations_before = bench::allocation_count();
  for (auto _ : state) deliver();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["bytes_per_id"] = static_cast<double>(tables.delivered_ids.bytes_per_id());
  state.counters["ids_held"] = static_cast<double>(tables.delivered_ids.size());
  state.counters["allocs_per_delivery"] =
      static_cast<double>(bench::allocation_count() - allocations_before) / iterations;
  state.counters["forgotten_per_delivery"] =
      static_cast<double>(tables.delivered_ids_forgotten - forgotten_before) / iterations;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RememberDelivery)->Arg(1000)->Arg(4000);

}  // namespace
}  // namespace vrelmox
