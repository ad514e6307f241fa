// Draining a deep transmit queue while a hop-by-hop reliable stream is held, as a node's drain
// does: every other record belongs to a stream whose history is full (it waits), the pops take
// the others, and the records left waiting are given up at the end. Router and Relay tables,
// 10,000 and 100,000 records; the time per record stays the same from one size to the other.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "link/reliable_transmit.hpp"
#include "node/node_state.hpp"
#include "packet/packet.hpp"
#include "queue/packet_paths.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kEndpoint = 112;
constexpr std::uint32_t kType = 163;  // hop-by-hop reliable, ordered
constexpr std::uint64_t kHeldSide = 1, kFreeSide = 2;
constexpr std::uint8_t kPriority = 100;

SharedBytes sample_frame() {
  static const SharedBytes frame = [] {
    auto& registry = SchemaRegistry::global();
    (void)registry.register_endpoint(kEndpoint, "BenchDrainRadio", "", false);
    const std::uint32_t endpoints[] = {kEndpoint};
    (void)registry.register_data_type(kType, "BenchDrainReading", "",
                                      WireShape::make_dynamic(ElementKind::UInt8), endpoints,
                                      ReliableMode::Ordered, 1, E2eEncryptionPolicy::PreferOff);
    const std::vector<std::uint8_t> payload(16, 7);
    Packet packet =
        Packet::create(kType, endpoints, "bench-drain", 1, next_packet_id(), payload).value();
    return pack_packet(packet).value();
  }();
  return frame;
}

TxRecord record_for(std::uint64_t side, const SharedBytes& frame) {
  return TxRecord{{TxItem::ToSide{std::nullopt, PacketForm(frame), side}}, true, kPriority};
}
RelayTxItem record_for_relay(std::uint64_t side, const SharedBytes& frame) {
  return RelayTxItem{std::uint64_t{7}, side, PacketForm(frame), kPriority};
}

// A node's tables with `n` records queued for two sides, alternately, the first side's stream
// held with a full history.
template <class Kind, class Make>
void fill(NodeState<Kind>& state, std::int64_t n, Make&& make) {
  const SharedBytes frame = sample_frame();
  ReliableTxState& stream = state.link.reliable_tx[{kHeldSide, kType}];
  for (std::uint32_t seq = 1; seq <= runtime_tuning::reliable_max_pending(); ++seq) {
    stream.history.insert_or_assign(seq, ReliableHistoryEntry{frame, 0, 0, {}, false});
  }
  stream.next_seq = runtime_tuning::reliable_max_pending() + 1;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!push_tx(state.tables, make(i % 2 == 0 ? kHeldSide : kFreeSide, frame))) return;
  }
  hold_stream(state, kHeldSide, kType);
}

template <class Kind, class Make>
void drain_past_held_stream(benchmark::State& bench, Make&& make) {
  const std::int64_t n = bench.range(0);
  for (auto _ : bench) {
    bench.PauseTiming();
    auto node =
        std::make_unique<NodeState<Kind>>(MemoryConfig{.max_queue_budget = std::uint64_t{1} << 32});
    fill(*node, n, make);
    bench.ResumeTiming();
    std::int64_t sent = 0;
    while (auto record = pop_sendable(*node)) {
      benchmark::DoNotOptimize(record);
      ++sent;
    }
    give_up_held_records(*node);
    if (sent != n / 2 || !node->tables.tx_queue.empty()) {
      bench.SkipWithError("the drain did not take the free side's records and give up the rest");
    }
    bench.PauseTiming();
    node.reset();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * n);
  bench.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(bench.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RouterDrainPastHeldStream(benchmark::State& bench) {
  drain_past_held_stream<RouterKind>(bench, record_for);
}
void BM_RelayDrainPastHeldStream(benchmark::State& bench) {
  drain_past_held_stream<RelayKind>(bench, record_for_relay);
}
BENCHMARK(BM_RouterDrainPastHeldStream)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayDrainPastHeldStream)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vrelmox
