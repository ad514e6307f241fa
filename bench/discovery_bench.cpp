// Discovery data on the receive and poll paths: reading a topology payload of 16 boards and
// recording it for its announcer (ns per payload), the periodic expiry of a table of 64
// announcers when nothing is due (target: under 20 us), and one request responder election over
// 64 known nodes when nothing is kept.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/election.hpp"
#include "discovery/payloads.hpp"
#include "discovery/snapshot.hpp"
#include "discovery/topology_table.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kFirstEndpoint = 20;

void register_endpoints() {
  auto& registry = SchemaRegistry::global();
  for (std::uint32_t id = kFirstEndpoint; id < kFirstEndpoint + 16; ++id) {
    if (!registry.endpoint_exists(id)) {
      (void)registry.register_endpoint(id, "BENCH_EP_" + std::to_string(id), "", false);
    }
  }
}

std::string node_name(std::size_t i) {
  return "node-" + std::to_string(i);
}

// Board i: three endpoints, one time sync source, its two neighbours on a ring of `count`.
std::vector<TopologyBoard> ring_boards(std::size_t count) {
  std::vector<TopologyBoard> boards;
  for (std::size_t i = 0; i < count; ++i) {
    TopologyBoard board{node_name(i), {}, {"gps-" + std::to_string(i % 4)}, {}};
    for (std::uint32_t k = 0; k < 3; ++k) {
      board.endpoints.push_back(kFirstEndpoint + static_cast<std::uint32_t>((i + k) % 16));
    }
    board.connections = {node_name((i + 1) % count), node_name((i + count - 1) % count)};
    boards.push_back(std::move(board));
  }
  return boards;
}

void BM_ReadAndRecordTopology16(benchmark::State& state) {
  register_endpoints();
  const Packet packet = *encode_discovery_topology("node-0", 0, ring_boards(16));
  TopologyTable table;
  const std::string announcer = "node-0";
  std::uint64_t now = 0;
  for (auto _ : state) {
    auto boards = decode_discovery_topology(packet);
    const bool changed = record_announcer(table, 1, announcer, ++now, [&](TopologyAnnouncer& a) {
      return replace_routers(a, std::move(*boards));
    });
    benchmark::DoNotOptimize(changed);
  }
  state.counters["payload_bytes"] = static_cast<double>(packet.payload().size());
}
BENCHMARK(BM_ReadAndRecordTopology16);

// 8 sides with 8 announcers each; every announcer described its own board.
TopologyTable table_of_64() {
  register_endpoints();
  TopologyTable table;
  const auto boards = ring_boards(64);
  for (std::size_t i = 0; i < boards.size(); ++i) {
    record_announcer(table, i / 8, boards[i].sender_id, 1000 + i,
                     [&](TopologyAnnouncer& a) { return replace_routers(a, {boards[i]}); });
  }
  return table;
}

void BM_ExpireTable64NothingDue(benchmark::State& state) {
  TopologyTable table = table_of_64();
  for (auto _ : state) benchmark::DoNotOptimize(expire_topology(table, 20000));
}
BENCHMARK(BM_ExpireTable64NothingDue);

void BM_ElectResponder64(benchmark::State& state) {
  const TopologyTable table = table_of_64();
  for (auto _ : state) {
    ResponderElection fresh;
    benchmark::DoNotOptimize(elected_responder(fresh, table, "self", 20000));
  }
}
BENCHMARK(BM_ElectResponder64);

}  // namespace
}  // namespace vrelmox
