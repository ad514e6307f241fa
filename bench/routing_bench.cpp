// Route choice for one packet over eight candidate sides: Weighted mode (weights 1 to 8), and a
// source without a mode balanced over eight measured link probes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "routing/route_choice.hpp"

namespace vrelmox {
namespace {

// Both benchmarks fill their table and their candidate list from this one count, so each candidate
// has its weight or its probe. The 8 in the benchmark names is separate text and must be changed
// with it.
constexpr std::uint64_t kSides = 8;

RouteTargets all_sides() {
  RouteTargets sides;
  for (std::uint64_t side = 0; side < kSides; ++side) sides.push_back(side);
  return sides;
}

void BM_ChooseRoutesWeighted8(benchmark::State& state) {
  RouteTable routes;
  routes.route_modes[std::nullopt] = static_cast<std::uint32_t>(RouteSelectionMode::Weighted);
  for (std::uint64_t side = 0; side < kSides; ++side) {
    // The + 1 keeps side 0 from getting weight 0.
    routes.route_weights[{std::nullopt, side}] = static_cast<std::uint32_t>(side + 1);
  }
  // Built before the loop so that the timing covers the choice, not the filling of the list.
  const RouteTargets candidates = all_sides();
  for (auto _ : state) {
    RouteTargets chosen = choose_routes(routes, std::nullopt, candidates, std::nullopt);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChooseRoutesWeighted8);

void BM_ChooseRoutesBalanced8(benchmark::State& state) {
  RouteTable routes;
  for (std::uint64_t side = 0; side < kSides; ++side) {
    LinkProbe& probe = routes.link_probes[side];
    // Estimate and peak are equal on each side, from 1000 on side 0 to 8000 on side 7; the other
    // probe fields are the same everywhere.
    probe.estimated_capacity_bps = 1000 * (side + 1);
    probe.peak_capacity_bps = 1000 * (side + 1);
    probe.sample_count = 1;
    probe.usage_window_start_ms = 1000;
    probe.usage_window_bytes = 200;
  }
  const RouteTargets candidates = all_sides();
  for (auto _ : state) {
    // 1500 is 500 above usage_window_start_ms and stays fixed from round to round.
    RouteTargets chosen = choose_routes(routes, std::nullopt, candidates, 1500);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChooseRoutesBalanced8);

}  // namespace
}  // namespace vrelmox
