// Router A to Router B through packed sides: A logs a small packet (three f32 values), its side's
// transmit callback hands the frame to B, and B delivers it to a handler that does nothing. The
// hop is timed side by side with packing and unpacking the same packet alone and with the floor
// (copy the packed bytes and compute their CRC-32), and the same hop of a hop-by-hop reliable
// ordered type, acknowledgement included, side by side with the plain hop. A Relay hop (the same
// packet packed in on one side, forwarded packed on the one other side) is timed beside the
// Router hop, and the Relay hop of the reliable ordered type, acknowledgements included, beside
// the plain Relay hop. Both hops are timed again with side callbacks that carry a host context
// too large for a std::function's inline storage, as a Python callable's adapter does. The Router
// hops are timed both before A has heard B (its reliable packets watched for the nodes discovery
// may show later) and once A's view of the network has settled (every packet tracked to B end to
// end).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "discovery/payloads.hpp"
#include "link/reliable_control.hpp"
#include "node/clock.hpp"
#include "packet/packet.hpp"
#include "relay/relay.hpp"
#include "router/router.hpp"
#include "support/bench_support.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"
#include "wire_format/reliable_header.hpp"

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

// A packed side's callback that calls `call`. With `host_context` it also carries two words of
// context, three words in all as the adapter of a Python callable has: more than a
// std::function keeps inline, so that a copy of the callback allocates.
template <class Call>
SideTx packed_tx(Call call, bool host_context) {
  if (!host_context) return SideTxPacked{std::move(call)};
  return SideTxPacked{[call, context = std::array<const void*, 2>{}](
                          std::span<const std::uint8_t> frame) {
    benchmark::DoNotOptimize(context.data());
    return call(frame);
  }};
}

// The monotonic clock read with an offset the bench may move on between timed runs: a node's
// view of the network settles only once it has known its peers for the topology's live time
// (30 s), and the hop of a settled view is timed without waiting that long. Its readings are
// taken as they are (the bench moves it on only while nothing is timed).
class SteppedClock final : public Clock {
 public:
  explicit SteppedClock(std::shared_ptr<std::atomic<std::uint64_t>> offset_ms)
      : offset_ms_(std::move(offset_ms)) {}
  std::uint64_t now_ms() const override { return inner_.now_ms() + offset(); }
  std::uint64_t now_ns() const override { return inner_.now_ns() + offset() * 1'000'000; }
  ClockReading reading() const override {
    ClockReading read = inner_.reading();
    const std::uint64_t off = offset();
    read.ms += off;
    read.ns += off * 1'000'000;
    read.host_ms += off;
    return read;
  }
  bool checked() const override { return true; }

 private:
  std::uint64_t offset() const { return offset_ms_->load(std::memory_order_relaxed); }
  MonotonicClock inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> offset_ms_;
};

// A with one packed side whose callback is B's receive; B with a do-nothing packet handler. With
// `reliable`, both sides carry hop-by-hop reliability and A logs a reliable ordered type of the
// same shape: A numbers each frame and keeps it; B delivers it in order and acknowledges it on its
// side, whose frames reach A after A's send returns (as a link would carry them); A's receive of
// the acknowledgement releases the frame. With `host_context`, the sides' callbacks carry a host
// context (packed_tx).
struct Pair {
  explicit Pair(bool reliable = false, bool host_context = false, bool settled = false)
      : type(reliable ? kOrderedType : kType) {
    register_schema();
    RouterConfig config_b = RouterConfig::from_handlers(
        {EndpointHandler::for_packets(kEndpoint, [](const Packet&) { return Status{}; })});
    config_b.hostname = make_shared_string("bench-b");
    // B remembers each reliable delivery for twice the time its origin may send it again, and
    // never forgets one early: a budget that holds every identity of the run keeps it
    // delivering (the default one holds about 1,600, and B's work is what is measured).
    config_b.max_queue_budget = std::uint64_t{64} << 20;
    b = Router::from_config(std::move(config_b), make_clock(settled));
    RouterConfig config_a = RouterConfig::from_handlers({});
    config_a.hostname = make_shared_string("bench-a");
    a = Router::from_config(std::move(config_a), make_clock(settled));
    b_side = b->add_side(make_shared_string("to-a"),
                         packed_tx(
                             [this](std::span<const std::uint8_t> frame) {
                               // The buffers are kept from one packet to the next: the link's
                               // own copies are not the Routers' cost.
                               if (to_a_count == to_a.size()) to_a.emplace_back();
                               to_a[to_a_count++].assign(frame.begin(), frame.end());
                               return Status{};
                             },
                             host_context),
                         SideTransportConfig::plain(), reliable);
    a_side = a->add_side(make_shared_string("to-b"),
                         packed_tx(
                             [this](std::span<const std::uint8_t> frame) {
                               return b->receive_packed_from_side(b_side, frame);
                             },
                             host_context),
                         SideTransportConfig::plain(), reliable);
    if (settled) settle();
  }
  std::unique_ptr<Clock> make_clock(bool settled) {
    if (!settled) return std::make_unique<MonotonicClock>();
    return std::make_unique<SteppedClock>(offset_ms);
  }
  // Both nodes announce themselves and hear each other; A sends a few packets (its view of the
  // network starts with them); the clock moves on past the topology's live time while both go on
  // announcing, and A's view has settled: its reliable packets are tracked to B alone, and no
  // longer watched for nodes discovery may show later.
  void settle() {
    const auto exchange = [&] {
      for (int round = 0; round < 3; ++round) {
        (void)b->periodic(0);
        (void)a->periodic(0);
        flush_to_a();
      }
    };
    exchange();
    // In steps shorter than the topology's live time, each followed by announcements and sends,
    // so that neither forgets the other on the way.
    for (int step = 0; step < 5; ++step) {
      for (int i = 0; i < 8; ++i) (void)send();
      offset_ms->fetch_add(7'000);
      exchange();
    }
    for (int i = 0; i < 8; ++i) (void)send();
    (void)a->periodic(0);
    (void)b->periodic(0);
    flush_to_a();
  }
  // Delivers to A what B sent, from a second set of buffers, so that anything B sends meanwhile
  // waits for the next call.
  bool flush_to_a() {
    std::swap(to_a, delivering);
    const std::size_t count = std::exchange(to_a_count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (!a->receive_packed_from_side(a_side, delivering[i])) return false;
    }
    return true;
  }
  bool send() { return a->log_now_f32(type, kValues, 3) && flush_to_a(); }

  std::uint32_t type;
  std::shared_ptr<Router> a, b;
  std::uint64_t a_side = 0, b_side = 0;
  std::vector<std::vector<std::uint8_t>> to_a;  // what B sent back: the first to_a_count
  std::size_t to_a_count = 0;
  std::vector<std::vector<std::uint8_t>> delivering;
  std::shared_ptr<std::atomic<std::uint64_t>> offset_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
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

// The hop, pack+unpack and the floor in one run: the ratios do not depend on the machine's load
// changing between runs.
void BM_HopSideBySide(benchmark::State& state) {
  Pair pair;
  const Packet packet = sample_packet();
  const SharedBytes packed = pack_packet(packet).value();
  const auto ns = bench::side_by_side(
      state, bench::Contender{"hop", [&] { benchmark::DoNotOptimize(pair.send()); }},
      bench::Contender{
          "pack_unpack",
          [&] { benchmark::DoNotOptimize(unpack_packet(*pack_packet(packet).value())); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*packed); }});
  state.counters["hop_over_pack_unpack"] = ns[0] / ns[1];
  state.counters["hops_per_s"] = 1e9 / ns[0];
}
BENCHMARK(BM_HopSideBySide);

void BM_RouterAToBReliableOrdered(benchmark::State& state) {
  Pair pair(true);
  for (auto _ : state) {
    if (!pair.send()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterAToBReliableOrdered);

// The reliable ordered hop against the plain hop of the same packet, in one run beside the floor;
// the target is a ratio of at most 2.
void BM_ReliableHopOverPlainHop(benchmark::State& state) {
  Pair plain;
  Pair reliable(true);
  const SharedBytes packed = pack_packet(sample_packet()).value();
  const auto ns = bench::side_by_side(
      state, bench::Contender{"plain", [&] { benchmark::DoNotOptimize(plain.send()); }},
      bench::Contender{"reliable", [&] { benchmark::DoNotOptimize(reliable.send()); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*packed); }});
  state.counters["ratio"] = ns[1] / ns[0];
}
BENCHMARK(BM_ReliableHopOverPlainHop);

// Both Router hop ratios of the pairs made with `settled`, in one run, side by side with the floor:
// the reliable ordered hop over the plain hop and the plain hop over packing and unpacking the
// packet alone.
void hop_ratios(benchmark::State& state, bool settled) {
  Pair plain(false, false, settled);
  Pair reliable(true, false, settled);
  // A settled view holds B beside A itself.
  if (settled && (plain.a->export_topology().routers.size() < 2 ||
                  reliable.a->export_topology().routers.size() < 2)) {
    state.SkipWithError("A never heard B");
    return;
  }
  const Packet packet = sample_packet();
  const SharedBytes packed = pack_packet(packet).value();
  const auto ns = bench::side_by_side(
      state, bench::Contender{"plain", [&] { benchmark::DoNotOptimize(plain.send()); }},
      bench::Contender{"reliable", [&] { benchmark::DoNotOptimize(reliable.send()); }},
      bench::Contender{
          "pack_unpack",
          [&] { benchmark::DoNotOptimize(unpack_packet(*pack_packet(packet).value())); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*packed); }});
  state.counters["reliable_over_plain"] = ns[1] / ns[0];
  state.counters["plain_over_pack_unpack"] = ns[0] / ns[2];
}

// The ratios before A has heard B (targets: reliable over plain at most 2.1, plain over
// pack+unpack at most 7).
void BM_RouterHopRatios(benchmark::State& state) { hop_ratios(state, false); }
BENCHMARK(BM_RouterHopRatios);

// Both ratios again once the nodes have heard each other for longer than the topology's live
// time: A's view has settled, and its reliable packets are tracked to B alone (before, A never
// hears B, and watches each reliable packet for the nodes discovery may show later).
void BM_RouterHopRatiosSettled(benchmark::State& state) { hop_ratios(state, true); }
BENCHMARK(BM_RouterHopRatiosSettled);

// The hop of a settled view alone (argument 1: the reliable ordered type), for profiles.
void BM_RouterAToBSettled(benchmark::State& state) {
  Pair pair(state.range(0) != 0, false, true);
  for (auto _ : state) {
    if (!pair.send()) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterAToBSettled)->Arg(0)->Arg(1);

// A packed frame whose u32 sequence number sits at a fixed place, so that a link can number it
// in place: a copy, the number written and the trailer's CRC-32 computed again, no more than a
// link's own checks cost.
struct NumberedFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t seq_at = 0;

  std::span<const std::uint8_t> number(std::uint32_t seq) {
    for (int i = 0; i < 4; ++i) bytes[seq_at + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    const std::size_t body = bytes.size() - 4;
    const std::uint32_t crc = crc32_slice16(0, std::span<const std::uint8_t>(bytes).first(body));
    for (int i = 0; i < 4; ++i) bytes[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return bytes;
  }
};

// The packet sequenced by a hop, its reliable header in the full form (flags, then the sequence
// number as a u32).
NumberedFrame sequenced_frame(const Packet& packet) {
  const SharedBytes compact = pack_plaintext(packet, ReliableHeader{1, 0, 0}).value();
  const ReliableHeaderLocation at = locate_reliable_header(*compact).value().value();
  std::vector<std::uint8_t> bytes(compact->begin(), compact->begin() + at.offset);
  bytes[0] &= static_cast<std::uint8_t>(~kWireFlagCompactReliable);
  write_reliable_header(at.header, false, bytes);
  bytes.insert(bytes.end(), compact->begin() + at.offset + at.length, compact->end());
  return NumberedFrame{std::move(bytes), at.offset + 1};
}

// The next hop's acknowledgement of a stream of `type`, packed as a node packs the ones it sends:
// its payload [type, sequence] ends just before the trailer.
NumberedFrame ack_frame(std::uint32_t type) {
  const SharedBytes packed =
      pack_reliable_control(ReliableControl{kTypeReliableAck, type, 0},
                            make_shared_string("bench-c"), 1)
          .value()
          .bytes;
  return NumberedFrame{std::vector<std::uint8_t>(packed->begin(), packed->end()),
                       packed->size() - 8};
}

// A Relay with two packed sides: what comes in on one leaves on the other (the only route),
// whose callback takes the frame and does nothing else. With `reliable`, both sides keep
// hop-by-hop reliability on and the packets are of the reliable ordered type: each comes in
// numbered by the previous hop, is acknowledged to it on the first side, and leaves numbered by
// the Relay on the second, whose next hop acknowledges it; the acknowledgement reaches the Relay
// with the next packet (as a link would carry it) and releases the frame from its history. With
// `host_context`, the sides' callbacks carry a host context (packed_tx).
struct RelayHop {
  explicit RelayHop(bool reliable = false, bool host_context = false) : reliable(reliable) {
    register_schema();
    relay = Relay::create({}, std::make_unique<MonotonicClock>());
    in = relay->add_side(make_shared_string("in"),
                         packed_tx(
                             [this](std::span<const std::uint8_t>) {
                               ++acknowledged;
                               return Status{};
                             },
                             host_context),
                         SideTransportConfig::plain(), reliable);
    out = relay->add_side(make_shared_string("out"),
                          packed_tx(
                              [this](std::span<const std::uint8_t>) {
                                ++forwarded;
                                return Status{};
                              },
                              host_context),
                          SideTransportConfig::plain(), reliable);
    // The Relay's own announcements are kept off both sides: the hop alone is measured.
    for (std::uint64_t side : {in, out}) {
      (void)relay->set_typed_route(std::nullopt, kTypeDiscoveryAnnounce, side, false);
    }
    // Distinct packets (the duplicate filter would drop a packet seen again), many more than
    // the filter remembers.
    const Packet sample = sample_packet();
    for (std::uint64_t i = 0; i < 1024; ++i) {
      const Packet distinct =
          Packet::create(reliable ? kOrderedType : kType, sample.endpoints(), "bench-a",
                         sample.timestamp() + i, next_packet_id(), sample.payload())
              .value();
      if (reliable) {
        frames.push_back(sequenced_frame(distinct));
      } else {
        packed.push_back(*pack_packet(distinct));
      }
    }
    ack = ack_frame(kOrderedType);
  }
  std::span<const std::uint8_t> next() {
    ++sent;
    if (!reliable) return *packed[(sent - 1) % packed.size()];
    return frames[(sent - 1) % frames.size()].number(static_cast<std::uint32_t>(sent));
  }
  // One packet in, one packet out, as a host that calls periodic after every receive; a reliable
  // hop takes the acknowledgement of the packet before with it.
  bool hop() {
    if (reliable && forwarded > 0 &&
        !relay->rx_packed_from_side(out, ack.number(static_cast<std::uint32_t>(forwarded)))) {
      return false;
    }
    return relay->rx_packed_from_side(in, next()) && relay->periodic(0);
  }
  // `n` packets in, then one periodic call forwards them all.
  bool burst(int n) {
    for (int i = 0; i < n; ++i) {
      if (!relay->rx_packed_from_side(in, next())) return false;
    }
    return static_cast<bool>(relay->periodic(0));
  }
  bool all_forwarded() const { return forwarded == sent && (!reliable || acknowledged == sent); }
  // A neighbour announces itself on each side, reaching the packets' endpoint: the Relay keeps a
  // topology from then on (its announcements passed to the other side are not counted).
  bool hear_neighbours() {
    const std::uint32_t endpoints[] = {kEndpoint};
    for (auto [side, name] : {std::pair{in, "north"}, std::pair{out, "south"}}) {
      auto announce = encode_discovery_announce(name, 0, endpoints);
      if (!announce) return false;
      auto bytes = pack_packet(*announce);
      if (!bytes || !relay->rx_packed_from_side(side, **bytes)) return false;
    }
    const bool processed = static_cast<bool>(relay->periodic(0));
    forwarded = acknowledged = 0;
    return processed;
  }

  bool reliable;
  std::shared_ptr<Relay> relay;
  std::uint64_t in = 0, out = 0;
  std::vector<SharedBytes> packed;
  std::vector<NumberedFrame> frames;
  NumberedFrame ack;
  std::uint64_t sent = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t acknowledged = 0;  // acknowledgements sent back on the first side
};

// Times one Relay hop per iteration; `unfinished` is the error when some packet was not
// forwarded (and acknowledged, for a reliable hop) by the end.
void time_relay_hops(benchmark::State& state, RelayHop& hop, const char* unfinished) {
  for (auto _ : state) {
    if (!hop.hop()) state.SkipWithError("hop failed");
  }
  if (!hop.all_forwarded()) state.SkipWithError(unfinished);
  state.SetItemsProcessed(state.iterations());
}

void BM_RelayHop(benchmark::State& state) {
  RelayHop hop;
  time_relay_hops(state, hop, "not every packet was forwarded");
}
BENCHMARK(BM_RelayHop);

// The Relay hop once a neighbour has announced itself on each side: the topology the Relay then
// keeps is part of the shared budget's total, which the hop's admissions read.
void BM_RelayHopWithNeighbours(benchmark::State& state) {
  RelayHop hop;
  if (!hop.hear_neighbours()) state.SkipWithError("announcements refused");
  time_relay_hops(state, hop, "not every packet was forwarded");
}
BENCHMARK(BM_RelayHopWithNeighbours);

// The Relay hop of the reliable ordered type alone, acknowledgements included.
void BM_RelayHopReliableOrdered(benchmark::State& state) {
  RelayHop hop(true);
  time_relay_hops(state, hop, "not every packet was forwarded and acknowledged");
}
BENCHMARK(BM_RelayHopReliableOrdered);

void BM_RelayHopBurst32(benchmark::State& state) {
  RelayHop hop;
  for (auto _ : state) {
    if (!hop.burst(32)) state.SkipWithError("hop failed");
  }
  if (!hop.all_forwarded()) state.SkipWithError("not every packet was forwarded");
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_RelayHopBurst32);

// The Relay hop beside the Router hop of the same packet and the floor, in one run: packets per
// second of each.
void BM_RelayHopBesideRouterHop(benchmark::State& state) {
  Pair routers;
  RelayHop relay;
  const SharedBytes packed = pack_packet(sample_packet()).value();
  const auto ns = bench::side_by_side(
      state, bench::Contender{"router_hop", [&] { benchmark::DoNotOptimize(routers.send()); }},
      bench::Contender{"relay_hop", [&] { benchmark::DoNotOptimize(relay.hop()); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*packed); }});
  if (!relay.all_forwarded()) state.SkipWithError("not every packet was forwarded");
  state.counters["router_hops_per_s"] = 1e9 / ns[0];
  state.counters["relay_hops_per_s"] = 1e9 / ns[1];
}
BENCHMARK(BM_RelayHopBesideRouterHop);

// The Relay hop of the reliable ordered type, acknowledgements included, against the plain Relay
// hop of the same packet, in one run beside the floor; the target is a ratio of at most 2. A
// frame left unacknowledged would fill the history and fail the hop.
void BM_ReliableRelayHopOverPlainRelayHop(benchmark::State& state) {
  RelayHop plain;
  RelayHop reliable(true);
  const SharedBytes packed = pack_packet(sample_packet()).value();
  const auto ns = bench::side_by_side(
      state, bench::Contender{"plain", [&] { benchmark::DoNotOptimize(plain.hop()); }},
      bench::Contender{"reliable", [&] { benchmark::DoNotOptimize(reliable.hop()); }},
      bench::Contender{"floor", [&] { bench::copy_and_crc(*packed); }});
  if (!plain.all_forwarded() || !reliable.all_forwarded()) {
    state.SkipWithError("not every packet was forwarded and acknowledged");
  }
  state.counters["ratio"] = ns[1] / ns[0];
}
BENCHMARK(BM_ReliableRelayHopOverPlainRelayHop);

// The Router hop and the Relay hop with side callbacks that carry a host context, in one run
// beside the same hops with callbacks that fit inline: what a callback's size costs a hop (its
// time and its heap allocations).
void BM_HostContextCallbacks(benchmark::State& state) {
  Pair routers, routers_with_context(false, true);
  RelayHop relay, relay_with_context(false, true);
  const auto ns = bench::side_by_side(
      state, bench::Contender{"router_hop", [&] { benchmark::DoNotOptimize(routers.send()); }},
      bench::Contender{"router_hop_context",
                       [&] { benchmark::DoNotOptimize(routers_with_context.send()); }},
      bench::Contender{"relay_hop", [&] { benchmark::DoNotOptimize(relay.hop()); }},
      bench::Contender{"relay_hop_context",
                       [&] { benchmark::DoNotOptimize(relay_with_context.hop()); }});
  if (!relay.all_forwarded() || !relay_with_context.all_forwarded()) {
    state.SkipWithError("not every packet was forwarded");
  }
  state.counters["router_context_over_plain"] = ns[1] / ns[0];
  state.counters["relay_context_over_plain"] = ns[3] / ns[2];
}
BENCHMARK(BM_HostContextCallbacks);

}  // namespace
}  // namespace vrelmox
