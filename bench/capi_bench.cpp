// vrel_pkt_pack of a small packet (three f32 values, default endpoints) through the shared C
// library, side by side with the core's pack of the same packet and with the floor (copy the
// packed bytes and compute their CRC-32), with heap allocations per call.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "support/bench_support.hpp"
#include "vrelmox.h"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kEndpoint = 100;
constexpr std::uint32_t kType = 150;
const float kValues[] = {1.0f, -2.5f, 3.25f};
constexpr char kSender[] = "bench-node";

// The shared library and the core linked into this program keep one registry each: the same
// schema goes into both.
void register_schema() {
  static const bool done = [] {
    const std::uint32_t endpoints[] = {kEndpoint};
    (void)vrel_endpoint_register(kEndpoint, "Radio", 5, false);
    (void)vrel_dtype_register(kType, "Attitude", 8, false, 1, 1, 0, 0, 1, endpoints, 1);
    auto& registry = SchemaRegistry::global();
    (void)registry.register_endpoint(kEndpoint, "Radio", "", false);
    (void)registry.register_data_type(kType, "Attitude", "",
                                      WireShape::make_dynamic(ElementKind::Float32), endpoints,
                                      ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff);
    return true;
  }();
  (void)done;
}

void BM_CPack(benchmark::State& state) {
  register_schema();
  std::uint8_t payload[sizeof kValues];
  std::memcpy(payload, kValues, sizeof payload);
  const std::uint32_t endpoints[] = {kEndpoint};
  const PacketView view{kType, sizeof payload,       kSender, sizeof kSender - 1, endpoints,
                        1,     1'700'000'000'123ull, payload, sizeof payload};
  const Packet packet =
      Packet::create(kType, endpoints, kSender, view.timestamp_ms, next_packet_id(), payload)
          .value();
  const SharedBytes packed = pack_packet(packet).value();
  std::array<std::uint8_t, 256> out{};
  if (vrel_pkt_pack(&view, out.data(), out.size()) <= 0) state.SkipWithError("vrel_pkt_pack");
  const auto ns = bench::side_by_side(
      state,
      bench::Contender{
          "c_pack",
          [&] { benchmark::DoNotOptimize(vrel_pkt_pack(&view, out.data(), out.size())); }},
      bench::Contender{"core_pack", [&] { benchmark::DoNotOptimize(pack_packet(packet)); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*packed); }});
  state.counters["c_over_core"] = ns[0] / ns[1];
}
BENCHMARK(BM_CPack);

}  // namespace
}  // namespace vrelmox
