// The network time read, which every logged packet without a timestamp of its own makes: on a
// Router that knows no time (the clock's milliseconds are used instead), one following a time
// source, and one whose time is composed from a local date and time of day; and the time sync
// tick of a follower between its requests.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "timesync/civil_time.hpp"

namespace vrelmox {
namespace {

std::shared_ptr<Router> make_router(std::optional<TimeSyncConfig> timesync) {
  RouterConfig config = RouterConfig::from_handlers({});
  config.hostname = make_shared_string("bench");
  config.timesync = timesync;
  return Router::from_config(std::move(config), std::make_unique<MonotonicClock>());
}

// A follower of source "S", whose clock runs from its ANNOUNCE.
std::shared_ptr<Router> make_follower() {
  auto router = make_router(TimeSyncConfig{});
  const std::uint64_t values[] = {10, 1'715'947'200'000};
  const std::uint32_t endpoint = kEndpointTimeSync;
  auto announce = Packet::create(kTypeTimeSyncAnnounce, std::span(&endpoint, 1), "S", 1, 1,
                                 std::span(reinterpret_cast<const std::uint8_t*>(values), 16));
  if (!announce || !router->receive(*announce)) return nullptr;
  return router;
}

void read_loop(benchmark::State& state, Router& router) {
  for (auto _ : state) benchmark::DoNotOptimize(router.network_time());
  state.SetItemsProcessed(state.iterations());
}

void BM_NetworkTimeUnknown(benchmark::State& state) {
  auto router = make_router(std::nullopt);
  read_loop(state, *router);
}
BENCHMARK(BM_NetworkTimeUnknown);

void BM_NetworkTimeFollowingASource(benchmark::State& state) {
  auto router = make_follower();
  if (!router) return state.SkipWithError("no follower");
  read_loop(state, *router);
}
BENCHMARK(BM_NetworkTimeFollowingASource);

void BM_NetworkTimeComposedFromParts(benchmark::State& state) {
  auto router = make_router(std::nullopt);
  CivilDateTime date, time_of_day;
  date.year = 2024;
  date.month = 5;
  date.day = 17;
  time_of_day.hour = 12;
  time_of_day.minute = 30;
  time_of_day.second = 0;
  router->set_local_network_clock(date);
  router->set_local_network_clock(time_of_day);
  read_loop(state, *router);
}
BENCHMARK(BM_NetworkTimeComposedFromParts);

// The tick between requests and announcements: upkeep and decisions, nothing queued.
void BM_TimeSyncTickIdle(benchmark::State& state) {
  auto router = make_follower();
  if (!router || !router->poll_timesync()) return state.SkipWithError("no follower");
  for (auto _ : state) benchmark::DoNotOptimize(router->poll_timesync());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeSyncTickIdle);

}  // namespace
}  // namespace vrelmox
