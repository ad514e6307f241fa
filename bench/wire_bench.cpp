// Pack and unpack of a small telemetry packet (three f32 values, default endpoints), each timed
// side by side with the floor (copy the packed bytes and compute their CRC-32), with heap
// allocations per call; and CRC-32 throughput.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "support/bench_support.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

// The pack and unpack benchmarks share one sample packet, built on first use, and each hands its
// operation and the floor to side_by_side, then divides the two returned times into a ratio. The
// CRC benchmark stands apart, with a buffer of its own.
constexpr std::uint32_t kType = 150;

// The static initializer runs once, so the schema is registered a single time and later calls
// return the same packet.
const Packet& sample_packet() {
  static const Packet packet = [] {
    auto& r = SchemaRegistry::global();
    (void)r.register_endpoint(100, "Radio", "", false);
    const std::uint32_t eps[] = {100};
    (void)r.register_data_type(kType, "Attitude", "", WireShape::make_dynamic(ElementKind::Float32),
                               eps, ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff);
    const float values[] = {1.0f, -2.5f, 3.25f};
    // Three 4-byte floats fill these 12 bytes exactly; the copy below takes its length from this
    // array, so both must change together.
    std::uint8_t payload[12];
    std::memcpy(payload, values, sizeof payload);
    return Packet::create(kType, eps, "bench-node", 1'700'000'000'123ull, next_packet_id(), payload)
        .value();
  }();
  return packet;
}

void BM_Pack(benchmark::State& state) {
  const Packet& packet = sample_packet();
  // Packed once outside the timed loop, only to give the floor its input.
  const SharedBytes bytes = pack_packet(packet).value();
  const auto ns = bench::side_by_side(
      state, bench::Contender{"pack", [&] { benchmark::DoNotOptimize(pack_packet(packet)); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*bytes); }});
  // Results come back in argument order: 300 ns for pack and 100 ns for the floor would give 3.
  state.counters["pack_over_floor"] = ns[0] / ns[1];
}
BENCHMARK(BM_Pack);

void BM_Unpack(benchmark::State& state) {
  const SharedBytes bytes = pack_packet(sample_packet()).value();
  const auto ns = bench::side_by_side(
      state, bench::Contender{"unpack", [&] { benchmark::DoNotOptimize(unpack_packet(*bytes)); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*bytes); }});
  state.counters["unpack_over_floor"] = ns[0] / ns[1];
}
BENCHMARK(BM_Unpack);

void BM_Crc32(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  // The cast keeps the low byte: i = 0, 1, 2 give 7, 138, 13.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(crc32_slice16(0, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(20)->Arg(27)->Arg(64)->Arg(128)->Arg(4096);

}  // namespace
}  // namespace vrelmox
