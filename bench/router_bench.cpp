// Router A to Router B through packed sides: A logs a small packet (three f32 values), its side's
// transmit callback hands the frame to B, and B delivers it to a handler that does nothing. The
// cost per packet is compared with packing and unpacking the same packet alone, and with the
// same hop of a hop-by-hop reliable ordered type, acknowledgement included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "router/router.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kEndpoint = 110;
constexpr std::uint32_t kType = 160;
constexpr std::uint32_t kOrderedType = 161;  // the same shape, hop-by-hop reliable and ordered
const float kValues[] = {1.0f, -2.5f, 3.25f};

void register_schema() {
  static const bool done = [] {
    auto& registry = SchemaRegistry::global();
    (void)registry.register_endpoint(kEndpoint, "BenchRadio", "", false);
    const std::uint32_t endpoints[] = {kEndpoint};
    (void)registry.register_data_type(kType, "BenchAttitude", "",
                                      WireShape::make_dynamic(ElementKind::Float32), endpoints,
                                      ReliableMode::None, 1, E2eEncryptionPolicy::PreferOff);
    (void)registry.register_data_type(kOrderedType, "BenchOrderedAttitude", "",
                                      WireShape::make_dynamic(ElementKind::Float32), endpoints,
                                      ReliableMode::Ordered, 1, E2eEncryptionPolicy::PreferOff);
    return true;
  }();
  (void)done;
}

// A with one packed side whose callback is B's receive; B with a do-nothing packet handler. With
// `reliable`, both sides carry hop-by-hop reliability and A logs a reliable ordered type of the
// same shape: A numbers each frame and keeps it; B delivers it in order and acknowledges it on its
// side, whose frames reach A after A's send returns (as a link would carry them); A's receive of
// the acknowledgement releases the frame.
struct Pair {
  explicit Pair(bool reliable = false) : type(reliable ? kOrderedType : kType) {
    register_schema();
    RouterConfig config_b = RouterConfig::from_handlers(
        {EndpointHandler::for_packets(kEndpoint, [](const Packet&) { return Status{}; })});
    config_b.hostname = make_shared_string("bench-b");
    b = Router::from_config(std::move(config_b), std::make_unique<MonotonicClock>());
    RouterConfig config_a = RouterConfig::from_handlers({});
    config_a.hostname = make_shared_string("bench-a");
    a = Router::from_config(std::move(config_a), std::make_unique<MonotonicClock>());
    b_side = b->add_side(make_shared_string("to-a"),
                         SideTxPacked{[this](std::span<const std::uint8_t> frame) {
                           to_a.emplace_back(frame.begin(), frame.end());
                           return Status{};
                         }},
                         SideTransportConfig::plain(), reliable);
    a_side = a->add_side(make_shared_string("to-b"),
                         SideTxPacked{[this](std::span<const std::uint8_t> frame) {
                           return b->receive_packed_from_side(b_side, frame);
                         }},
                         SideTransportConfig::plain(), reliable);
  }
  bool send() {
    if (!a->log_now_f32(type, kValues, 3)) return false;
    for (const auto& frame : to_a) {
      if (!a->receive_packed_from_side(a_side, frame)) return false;
    }
    to_a.clear();
    return true;
  }

  std::uint32_t type;
  std::shared_ptr<Router> a, b;
  std::uint64_t a_side = 0, b_side = 0;
  std::vector<std::vector<std::uint8_t>> to_a;  // what B sent back
};

Packet sample_packet() {
  register_schema();
  const std::uint32_t endpoints[] = {kEndpoint};
  std::uint8_t payload[sizeof kValues];
  std::memcpy(payload, kValues, sizeof payload);
  return Packet::create(kType, endpoints, "bench-a", 1'700'000'000'123ull, next_packet_id(),
                        payload)
      .value();
}

void BM_RouterAToB(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    if (!pair.send()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterAToB);

// The same hop with the sender's own packets in Fanout mode over its one side.
void BM_RouterAToBFanout(benchmark::State& state) {
  Pair pair;
  if (!pair.a->set_source_route_mode(std::nullopt, 0)) state.SkipWithError("mode refused");
  for (auto _ : state) {
    if (!pair.send()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterAToBFanout);

void BM_PackUnpack(benchmark::State& state) {
  const Packet packet = sample_packet();
  for (auto _ : state) {
    auto bytes = pack_packet(packet);
    auto back = unpack_packet(*bytes.value());
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackUnpack);

// Both in one run, so the ratio is not skewed by the machine's load changing between runs.
void BM_RouterOverPackUnpack(benchmark::State& state) {
  Pair pair;
  const Packet packet = sample_packet();
  constexpr int kBatch = 2000;
  double router_ns = 0, codec_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(pair.send());
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto back = unpack_packet(*pack_packet(packet).value());
      benchmark::DoNotOptimize(back);
    }
    auto t2 = std::chrono::steady_clock::now();
    router_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    codec_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["router_ns"] = router_ns / n;
  state.counters["pack_unpack_ns"] = codec_ns / n;
  state.counters["ratio"] = router_ns / codec_ns;
}
BENCHMARK(BM_RouterOverPackUnpack);

void BM_RouterAToBReliableOrdered(benchmark::State& state) {
  Pair pair(true);
  for (auto _ : state) {
    if (!pair.send()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterAToBReliableOrdered);

// The reliable ordered hop against the plain hop of the same packet, in one run; the target is a
// ratio of at most 2.
void BM_ReliableHopOverPlainHop(benchmark::State& state) {
  Pair plain;
  Pair reliable(true);
  constexpr int kBatch = 2000;
  double plain_ns = 0, reliable_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(plain.send());
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(reliable.send());
    auto t2 = std::chrono::steady_clock::now();
    plain_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    reliable_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["plain_ns"] = plain_ns / n;
  state.counters["reliable_ns"] = reliable_ns / n;
  state.counters["ratio"] = reliable_ns / plain_ns;
}
BENCHMARK(BM_ReliableHopOverPlainHop);

}  // namespace
}  // namespace vrelmox
