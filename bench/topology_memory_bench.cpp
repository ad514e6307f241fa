// What a node pays for each node it knows, in a star of N Routers on one Relay (N = 10, 40, 100),
// as discovery records it: the Relay's table (one side per Router, each Router's own board naming
// the Relay) and a Router's (one side: the Relay, whose board names every Router, and the N - 1
// other Routers heard through it, each board naming the Relay). Two figures per known node: the
// bytes the shared queue budget charges for the table ("charged_per_node") and the bytes the
// table takes on the heap ("heap_per_node", from the allocator's own count of bytes in use).
// Names are as long as "n12", or (the "long" runs) as long as "board-imu-012". The figures of
// networks run as users start them are bench/capacity.py's ("view").
//
// The time is that of recording the whole table once.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/announce.hpp"
#include "discovery/topology_table.hpp"
#include "queue/budget.hpp"

namespace vrelmox {
namespace {

std::string name_of(std::size_t i, bool long_names) {
  return (long_names ? "board-imu-" : "n") + std::to_string(i);
}

// Node i's own board, as it describes itself: its endpoints and its neighbours (a Router: the
// Relay, node `routers`; the Relay: every Router).
TopologyBoard own_board(std::size_t i, std::size_t routers, bool long_names) {
  TopologyBoard board;
  board.sender_id = name_of(i, long_names);
  if (i == routers) {
    for (std::size_t k = 0; k < routers; ++k) board.connections.push_back(name_of(k, long_names));
  } else {
    board.endpoints = {20, 21};
    board.connections.push_back(name_of(routers, long_names));
  }
  return board;
}

// Node `routers` is the Relay; 0 .. routers - 1 are the Routers.
TopologyTable star_table(std::size_t routers, bool relay_view, bool long_names) {
  TopologyTable table;
  for (std::size_t i = 0; i <= routers; ++i) {
    if (relay_view && i == routers) continue;   // the Relay itself
    if (!relay_view && i == 0) continue;        // the Router whose view this is
    const std::uint64_t side = relay_view ? i : 0;
    record_announcer(table, side, name_of(i, long_names), 1000, [&](TopologyAnnouncer& a) {
      return replace_routers(a, {own_board(i, routers, long_names)});
    });
  }
  if (!relay_view) note_relay_announcer(table, 0, name_of(routers, long_names));
  return table;
}

std::uint64_t heap_in_use() {
  return mallinfo2().uordblks;
}

void BM_TopologyBytesPerKnownNode(benchmark::State& state) {
  const auto routers = static_cast<std::size_t>(state.range(0));
  const bool relay_view = state.range(1) != 0;
  const bool long_names = state.range(2) != 0;
  std::uint64_t charged = 0;
  std::uint64_t heap = 0;
  for (auto _ : state) {
    const std::uint64_t before = heap_in_use();
    TopologyTable table = star_table(routers, relay_view, long_names);
    heap = heap_in_use() - before;
    charged = estimate_topology_bytes(table);
    benchmark::DoNotOptimize(table);
  }
  state.counters["charged_per_node"] = static_cast<double>(charged) / static_cast<double>(routers);
  state.counters["heap_per_node"] = static_cast<double>(heap) / static_cast<double>(routers);
  state.SetLabel(std::string(relay_view ? "relay" : "router") + (long_names ? ", long names" : ""));
}
BENCHMARK(BM_TopologyBytesPerKnownNode)
    ->ArgNames({"routers", "relay", "long"})
    ->ArgsProduct({{10, 40, 100}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vrelmox
