// Rings of Relays, and rings of Relays and Routers: A on one node of the ring, the sink S on
// another, the third node of the ring with two sides only. S's end-to-end acknowledgements come
// back to A, every packet A sends reaches S once or is counted given up, and the idle ring sends
// no more than the same ring made of Routers, within a small factor.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/node_access.hpp"
#include "support/numbered_packets.hpp"
#include "support/sink_schema.hpp"
#include "support/test_network.hpp"
#include "support/tuning_scope.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::Tally;
using testing::tally;
using testing::TestNetwork;

constexpr std::uint32_t kSink = 93;
constexpr std::uint32_t kReliable = 621;

void register_schema() { testing::register_reliable_sink("RING", kSink, kReliable); }

enum class Kind : std::uint8_t { Router, NamedRelay, UnnamedRelay };

struct RingShape {
  const char* name;
  std::array<Kind, 3> ring;  // R1 (A's neighbour), R2 (S's neighbour), R3
};

constexpr Kind kRouter = Kind::Router;
constexpr Kind kNamed = Kind::NamedRelay;
constexpr Kind kUnnamed = Kind::UnnamedRelay;

const RingShape kShapes[] = {
    {"named Relays", {kNamed, kNamed, kNamed}},
    {"unnamed Relays", {kUnnamed, kUnnamed, kUnnamed}},
    {"named and unnamed Relays", {kNamed, kUnnamed, kNamed}},
    {"Relays around a Router", {kNamed, kRouter, kNamed}},
    {"a Relay among Routers", {kRouter, kNamed, kRouter}},
};

// A - R1, R1 - R2 - R3 - R1, R2 - S; every link with discovery and hop-by-hop reliability.
struct Ring {
  TestNetwork net;
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::size_t a = 0, s = 0;
  std::vector<std::size_t> links;
  std::vector<std::uint64_t> given_up_ids;

  Ring(std::uint64_t seed, const std::array<Kind, 3>& kinds, const LinkOptions& options)
      : net(seed) {
    register_schema();
    a = net.add_node("ring-a");
    std::vector<std::size_t> ring;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::string name = "ring-r" + std::to_string(i + 1);
      switch (kinds[i]) {
        case Kind::Router: ring.push_back(net.add_node(name)); break;
        case Kind::NamedRelay: ring.push_back(net.add_relay(name)); break;
        case Kind::UnnamedRelay: ring.push_back(net.add_unnamed_relay()); break;
      }
    }
    s = net.add_node("ring-s", {testing::recording_packet_handler(kSink, log)});
    links = {net.connect(a, ring[0], options), net.connect(ring[0], ring[1], options),
             net.connect(ring[1], ring[2], options), net.connect(ring[2], ring[0], options),
             net.connect(ring[1], s, options)};
    inspect(net.node(a)).state()->link.e2e_pending.given_up_record = &given_up_ids;
  }
  ~Ring() { inspect(net.node(a)).state()->link.e2e_pending.given_up_record = nullptr; }

  std::uint64_t frames() {
    std::uint64_t total = 0;
    for (std::size_t link : links) total += net.link(link).sent_to_a + net.link(link).sent_to_b;
    return total;
  }
};

LinkOptions ring_links(bool framed, bool impaired) {
  LinkOptions options;
  options.discovery = true;
  options.reliable = true;
  if (framed) options.settings = SideTransportConfig::small_packets(48);
  if (impaired) options.faults = {0.10, 0.10, 0.10, 0.10};
  return options;
}

struct RunFigures {
  std::uint16_t accepted = 0;
  Tally got;
  std::uint64_t given_up = 0;
  // The given-up packets S never got: each one S misses must be among them.
  std::uint64_t given_up_undelivered = 0;
  std::uint64_t a_sends = 0;  // copies of the packets A handed to its link
};

// A sends `count` packets from its first millisecond, one every `every_ms`, then the ring
// settles for `settle_ms`.
RunFigures run_traffic(Ring& r, std::uint16_t count, std::uint64_t every_ms = 20,
                       std::uint64_t settle_ms = 12000) {
  RunFigures run;
  r.net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link != r.links[0] || !towards_b) return;
    const auto header = peek_header(frame.bytes);
    if (header && header->data_type == kReliable) ++run.a_sends;
  };
  for (std::uint16_t i = 1; i <= count; ++i) {
    if (r.net.node(r.a).transmit_message(
            testing::numbered_packet(kReliable, std::span(&kSink, 1), run.accepted + 1, "ring-a"))) {
      ++run.accepted;
    }
    r.net.run_for(every_ms, 10);
  }
  r.net.run_for(settle_ms, 100);
  r.net.tap = nullptr;
  run.got = tally(*r.log, run.accepted);
  run.given_up = inspect(r.net.node(r.a)).state()->counters.end_to_end_given_up;
  std::set<std::uint64_t> delivered;
  for (const Packet& packet : r.log->packets) delivered.insert(packet_dedup_hash(packet));
  for (std::uint64_t identity : std::set(r.given_up_ids.begin(), r.given_up_ids.end())) {
    if (!delivered.contains(identity)) ++run.given_up_undelivered;
  }
  return run;
}

// On perfect links, plain and framed: S gets each packet once, its acknowledgement comes back
// (A sends each packet once, gives up none).
TEST(RelayRingTest, AcknowledgementsComeBackRoundARingOfRelays) {
  for (const RingShape& shape : kShapes) {
    for (const bool framed : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (framed ? ", framed" : ", plain"));
      Ring r(3, shape.ring, ring_links(framed, false));
      const RunFigures run = run_traffic(r, 40);
      EXPECT_EQ(run.accepted, 40u);
      EXPECT_EQ(run.got.missing, 0u);
      EXPECT_EQ(run.got.copies, 0u);
      EXPECT_EQ(run.given_up, 0u);
      // Plain frames carry one packet each: A sent each once (the first, sent before A heard
      // anyone, may go again once discovery shows S).
      if (!framed) {
        EXPECT_LE(run.a_sends, run.accepted + 1u);
      }
    }
  }
}

// Impaired links (10 % loss, duplication, reordering and corruption), fixed seeds: S never gets
// a packet twice, and every packet it misses is counted given up at A.
void check_impaired_rings(bool framed) {
  std::uint64_t seed = framed ? 10 : 0;
  for (const RingShape& shape : kShapes) {
    ++seed;
    SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
    Ring r(seed, shape.ring, ring_links(framed, true));
    const RunFigures run = run_traffic(r, 60);
    EXPECT_EQ(run.got.copies, 0u);
    EXPECT_LE(run.got.missing, run.given_up_undelivered);
  }
}

TEST(RelayRingTest, ImpairedRingsDeliverOnceOrCount) { check_impaired_rings(false); }

TEST(RelayRingTest, ImpairedFramedRingsDeliverOnceOrCount) { check_impaired_rings(true); }

// The ring of named Relays on framed sides, every link losing, duplicating, reordering and
// corrupting 10 % of its frames, A sending from its first millisecond, with the defaults and with
// the settings advised for lossy paths: S never takes a packet twice, though the Relays of a
// ring pass A's discovery packets on so that A is heard behind every side of each of them. A
// copy that came round the ring ends at the Relay of three sides it comes back to, however often
// copies come round that way, including one that waited in the hop-by-hop buffer for a frame
// missing before it. (Copies kept going round the ring until S's memory of the packet ended, 3.6
// s after its delivery with the defaults and 16.4 s with the advised settings, and S took them
// again; S forgot nothing early.)
TEST(RelayRingTest, AnImpairedFramedRingOfNamedRelaysDeliversNoCopy) {
  struct Case {
    bool advised;
    std::uint64_t every_ms;
    std::vector<std::uint64_t> seeds;
  };
  const Case cases[] = {
      {false, 10, {5, 8}},
      {false, 20, {5, 6}},
      {true, 10, {5, 8}},
      {true, 20, {6}},
  };
  for (const Case& c : cases) {
    testing::TuningScope tuning(c.advised ? +[](RuntimeTuningConfig& t) {
      t.reliable_max_retries = 40;
      t.reliable_max_end_to_end_pending = 2048;
      t.reliable_max_return_routes = 2048;
    }
                                          : +[](RuntimeTuningConfig&) {});
    for (std::uint64_t seed : c.seeds) {
      SCOPED_TRACE(std::string(c.advised ? "advised" : "defaults") + ", a packet every " +
                   std::to_string(c.every_ms) + " ms, seed " + std::to_string(seed));
      Ring r(seed, {kNamed, kNamed, kNamed}, ring_links(true, true));
      const RunFigures run =
          run_traffic(r, static_cast<std::uint16_t>(3000 / c.every_ms), c.every_ms, 20000);
      EXPECT_EQ(run.got.copies, 0u);
      EXPECT_LE(run.got.missing, run.given_up_undelivered);
      EXPECT_EQ(r.net.node(r.s).export_runtime_stats().reliable.delivered_ids_forgotten, 0u);
    }
  }
}

// The settled idle ring sends no more than the same ring made of Routers, within a small factor
// (and a frame a second on each link): discovery's packets do not go round and round.
TEST(RelayRingTest, AnIdleRingOfRelaysSendsAboutWhatARingOfRoutersSends) {
  constexpr std::uint64_t kWindowMs = 10000;
  auto idle = [&](const std::array<Kind, 3>& kinds, bool framed) {
    Ring r(5, kinds, ring_links(framed, false));
    r.net.run_for(5000, 50);
    const std::uint64_t before = r.frames();
    r.net.run_for(kWindowMs, 50);
    return r.frames() - before;
  };
  for (const bool framed : {false, true}) {
    const std::uint64_t routers = idle({kRouter, kRouter, kRouter}, framed);
    for (const RingShape& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (framed ? ", framed" : ", plain"));
      const std::uint64_t relays = idle(shape.ring, framed);
      RecordProperty(std::string(shape.name) + (framed ? " framed" : " plain"),
                     std::to_string(relays) + " frames, Routers " + std::to_string(routers));
      EXPECT_LE(relays, 4 * routers + 5 * kWindowMs / 1000) << "Routers: " << routers;
    }
  }
}

}  // namespace
}  // namespace vrelmox
