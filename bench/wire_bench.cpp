// Pack and unpack of a small telemetry packet (three f32 values, default endpoints), beside a
// baseline that only copies the same bytes and computes their CRC-32, and CRC-32 throughput.
// Each benchmark reports heap allocations per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Out of line, so the compiler does not pair the inlined malloc and free with new and delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace vrelmox {
namespace {

constexpr std::uint32_t kType = 150;

const Packet& sample_packet() {
  static const Packet packet = [] {
    auto& r = SchemaRegistry::global();
    (void)r.register_endpoint(100, "Radio", "", false);
    const std::uint32_t eps[] = {100};
    (void)r.register_data_type(kType, "Attitude", "", WireShape::make_dynamic(ElementKind::Float32),
                               eps, ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff);
    const float values[] = {1.0f, -2.5f, 3.25f};
    std::uint8_t payload[12];
    std::memcpy(payload, values, sizeof payload);
    return Packet::create(kType, eps, "bench-node", 1'700'000'000'123ull, next_packet_id(), payload)
        .value();
  }();
  return packet;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  const double allocations =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before);
  state.counters["allocs/op"] =
      benchmark::Counter(allocations / static_cast<double>(state.iterations()));
}

void BM_Pack(benchmark::State& state) {
  const Packet& packet = sample_packet();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto bytes = pack_packet(packet);
    benchmark::DoNotOptimize(bytes);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_Pack);

void BM_Unpack(benchmark::State& state) {
  const SharedBytes bytes = pack_packet(sample_packet()).value();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto packet = unpack_packet(*bytes);
    benchmark::DoNotOptimize(packet);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_Unpack);

// The floor: copy the packed bytes into a fresh buffer and checksum them.
void BM_CopyAndCrcBaseline(benchmark::State& state) {
  const SharedBytes bytes = pack_packet(sample_packet()).value();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(bytes->begin(), bytes->end());
    benchmark::DoNotOptimize(crc32_slice16(0, copy));
    benchmark::DoNotOptimize(copy.data());
  }
  report_allocations(state, before);
}
BENCHMARK(BM_CopyAndCrcBaseline);

void BM_Crc32(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(crc32_slice16(0, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096);

}  // namespace
}  // namespace vrelmox
