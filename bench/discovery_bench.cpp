// Discovery data on the receive and poll paths: reading a topology payload of 16 boards and
// recording it for its announcer (ns per payload), the periodic expiry of a table of 64
// announcers when nothing is due (target: under 20 us), and one request responder election over
// 64 known nodes when nothing is kept. On a Router: one announce round of a Router with 4 sides
// and 16 known boards (decided, built and handed to the sides), and the receive of one topology
// packet of 16 boards from a side.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/registry.hpp"
#include "discovery/election.hpp"
#include "discovery/payloads.hpp"
#include "discovery/snapshot.hpp"
#include "discovery/topology_table.hpp"
#include "router/router.hpp"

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

// A clock that stands still: every entry stays fresh.
class StillClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return 10000; }
  std::uint64_t now_ns() const override { return 10000ull * 1000000; }
};

std::shared_ptr<Router> bench_router(int sides) {
  register_endpoints();
  RouterConfig config = RouterConfig::from_handlers(
      {EndpointHandler::for_packets(kFirstEndpoint, [](const Packet&) { return Status{}; })});
  config.hostname = make_shared_string("bench-router");
  auto router = Router::from_config(std::move(config), std::make_unique<StillClock>());
  for (int i = 0; i < sides; ++i) {
    router->add_side(make_shared_string("side"),
                     SideTxPacked{[](std::span<const std::uint8_t>) { return Status{}; }},
                     SideTransportConfig::plain(), false);
  }
  return router;
}

// A topology packet from `announcer` describing 16 ring boards, with a fresh packet id.
Packet topology_packet(const std::string& announcer, const std::vector<TopologyBoard>& boards) {
  return *encode_discovery_topology(announcer, 10000, boards);
}

void BM_RouterAnnounceRound4Sides16Boards(benchmark::State& state) {
  auto router = bench_router(4);
  // Each side's neighbour describes itself and three routers behind it: 16 boards in all.
  const auto ring = ring_boards(16);
  for (std::uint64_t side = 0; side < 4; ++side) {
    std::vector<TopologyBoard> boards(ring.begin() + static_cast<std::ptrdiff_t>(side * 4),
                                      ring.begin() + static_cast<std::ptrdiff_t>(side * 4 + 4));
    (void)router->receive_packet_from_side(side, topology_packet(boards[0].sender_id, boards));
  }
  for (auto _ : state) {
    (void)router->announce_discovery(false);
    (void)router->process_tx_queue(0);
  }
}
BENCHMARK(BM_RouterAnnounceRound4Sides16Boards);

void BM_RouterReceiveTopology16(benchmark::State& state) {
  auto router = bench_router(1);
  const auto boards = ring_boards(16);
  // Distinct packet ids, more than the recent-id ring keeps: none is taken for a copy.
  std::vector<Packet> packets;
  for (int i = 0; i < 1024; ++i) packets.push_back(topology_packet("node-0", boards));
  std::size_t next = 0;
  for (auto _ : state) {
    (void)router->receive_packet_from_side(0, packets[next]);
    next = (next + 1) % packets.size();
  }
}
BENCHMARK(BM_RouterReceiveTopology16);

}  // namespace
}  // namespace vrelmox
