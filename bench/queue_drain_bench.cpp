// Draining a deep transmit queue while a hop-by-hop reliable stream is held: every other record
// belongs to a stream whose history is full (it waits), and the pops take the others, as a
// processing call does. The time per record stays the same from 10,000 to 100,000 records: no pop
// walks past the waiting records again. Beside it, a forwarding node's end-to-end
// acknowledgement cache, full at 10,000 and at 100,000 identities, taking acknowledgements of
// further packets: an acknowledgement costs no walk of the cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "config/registry.hpp"
#include "config/tuning.hpp"
#include "link/e2e_ack_cache.hpp"
#include "link/reliable_transmit.hpp"
#include "node/node_state.hpp"
#include "packet/packet.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kEndpoint = 112;
constexpr std::uint32_t kType = 163;  // hop-by-hop reliable, ordered
constexpr std::uint64_t kHeldSide = 1, kFreeSide = 2;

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

// The reliable stream a record is held for, as the Router names it: a packet queued for a side.
std::optional<ReliableTxKey> stream_of(const TxRecord& record) {
  const auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value);
  if (!to_side) return std::nullopt;
  auto type = packet_header_view(to_side->packet);
  if (!type) return std::nullopt;
  return ReliableTxKey{to_side->side, *type};
}

// A Router's tables with `n` records queued for two sides, alternately, the first side's stream
// held with a full history.
void fill(RouterNodeState& state, std::int64_t n) {
  const SharedBytes frame = sample_frame();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t side = i % 2 == 0 ? kHeldSide : kFreeSide;
    TxRecord record{{TxItem::ToSide{std::nullopt, PacketForm(frame), side}}, true, 100};
    if (!push_tx(state.tables, std::move(record))) return;
  }
  ReliableTxState& stream = state.link.reliable_tx[{kHeldSide, kType}];
  for (std::uint32_t seq = 1; seq <= runtime_tuning::reliable_max_pending(); ++seq) {
    stream.history.insert_or_assign(seq, ReliableHistoryEntry{frame, 0, 0, {}, false});
  }
  hold_stream(state.link, kHeldSide, kType);
}

void BM_DrainPastAHeldStream(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    RouterNodeState node{MemoryConfig{.max_queue_budget = std::uint64_t{1} << 32}};
    fill(node, n);
    state.ResumeTiming();
    std::int64_t sent = 0;
    while (auto record = pop_sendable(node, stream_of)) {
      benchmark::DoNotOptimize(record);
      ++sent;
    }
    if (sent != n / 2) state.SkipWithError("the free side's records did not all leave");
    state.PauseTiming();  // the waiting records are released with the tables, untimed
    node.tables.tx_queue.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_record"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}
BENCHMARK(BM_DrainPastAHeldStream)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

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
