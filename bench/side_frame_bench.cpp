// A 12-byte telemetry packet (three f32 values) as a Compact side frame: written by the frame
// writer and opened by the frame reader over bare node tables, beside packing and unpacking the
// same packet. Reports the packed size, the frame's size and the frame's overhead over the
// payload.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "config/registry.hpp"
#include "link/frame_io.hpp"
#include "node/node_state.hpp"
#include "packet/packet.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kType = 151;
constexpr std::uint64_t kTimestamp = 1'700'000'000'123ull;

Packet attitude(std::uint64_t timestamp) {
  auto& r = SchemaRegistry::global();
  if (!r.data_type_exists(kType)) {
    (void)r.register_endpoint(101, "Radio", "", false);
    const std::uint32_t eps[] = {101};
    (void)r.register_data_type(kType, "Attitude", "", WireShape::make_dynamic(ElementKind::Float32),
                               eps, ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff);
  }
  const std::uint32_t eps[] = {101};
  const float values[] = {1.0f, -2.5f, 3.25f};
  std::uint8_t payload[12];
  std::memcpy(payload, values, sizeof payload);
  return Packet::create(kType, eps, "bench-node", timestamp, 0x1234, payload).value();
}

void BM_PackUnpack(benchmark::State& state) {
  const Packet packet = attitude(kTimestamp + 20);
  for (auto _ : state) {
    auto bytes = pack_packet(packet);
    auto back = unpack_packet(**bytes);
    benchmark::DoNotOptimize(back);
  }
  state.counters["packed_bytes"] = static_cast<double>(pack_packet(packet).value()->size());
}
BENCHMARK(BM_PackUnpack);

std::uint64_t add_side(RouterNodeState& state, const SideTransportConfig& settings) {
  NodeSide side;
  side.tx = share_side_tx(SideTxPacked{[](std::span<const std::uint8_t>) { return Status{}; }});
  side.transport = std::make_shared<const SideTransportConfig>(settings);
  side.side_name = make_shared_string("radio");
  return add_node_side(state, std::move(side), 0);
}

// The stream's template is known at both ends (its Full frame went first); each round writes the
// packet as a Compact frame (its timestamp 20 ms after the Full frame's: a one-byte difference),
// settles it as transmitted and opens it at the other end.
void BM_CompactFrameEncodeDecode(benchmark::State& state) {
  const SideTransportConfig settings = SideTransportConfig::for_profile(
      SideTransportProfile::Ipv4Like, 64, 0, kDefaultMaxSideTransportTemplates);
  RouterNodeState writer{MemoryConfig{}};
  RouterNodeState reader{MemoryConfig{}};
  const std::uint64_t out = add_side(writer, settings);
  const std::uint64_t in = add_side(reader, settings);
  const SharedBytes first = pack_packet(attitude(kTimestamp)).value();
  const SideTx& tx = *writer.sides.find(out)->tx;
  // Past the side's first moments, which frame every packet whole.
  auto full = write_side_frames(writer, out, tx, settings, first, kNewSideFullOnlyMs).value();
  settle_side_frames(writer, out, full.commit);
  (void)open_side_frame(reader, in, *full.frames[0], 0).value();

  const SharedBytes packed = pack_packet(attitude(kTimestamp + 20)).value();
  SideTransportState& sent = writer.link.side_transport.at(out);
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    auto written = write_side_frames(writer, out, tx, settings, packed, kNewSideFullOnlyMs);
    settle_side_frames(writer, out, written->commit);
    auto opened = open_side_frame(reader, in, *written->frames[0], 0);
    benchmark::DoNotOptimize(opened);
    frame_bytes = written->frames[0]->size();
    // Keep the stream away from its refresh, so every round is a Compact frame.
    sent.tx_refresh_counters.begin()->second = 0;
  }
  state.counters["packed_bytes"] = static_cast<double>(packed->size());
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["overhead_bytes"] = static_cast<double>(frame_bytes - 12);
}
BENCHMARK(BM_CompactFrameEncodeDecode);

}  // namespace
}  // namespace vrelmox
