// A Router and a Relay on the test network whose framed side is hit by a hostile burst of frames
// that never complete a packet (first chunks whose rest never comes, Compact frames whose template
// never comes), about 90 % of the shared queue budget: the node still delivers all its traffic,
// evicts none of its queued packets, keeps its neighbours' topology, and lets go of the burst
// once it has been held for the bound, from its processing calls alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "link/side_frame.hpp"
#include "link/side_template.hpp"
#include "link/side_transport.hpp"
#include "packet/packet.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkFrame;
using testing::LinkOptions;
using testing::TestNetwork;

constexpr std::uint32_t kType = 741;
constexpr std::uint32_t kPackets = 400;

using Bytes = std::vector<std::uint8_t>;

Bytes chunk_frame(std::uint32_t transfer, std::uint16_t index, std::uint16_t count,
                  std::size_t data_bytes) {
  Bytes body;
  append_le(body, transfer, 4);
  append_le(body, index, 2);
  append_le(body, count, 2);
  body.insert(body.end(), data_bytes, static_cast<std::uint8_t>(transfer));
  return *side_frame_wrap(static_cast<std::uint8_t>(SideFrameKind::Chunk), body);
}

// A Compact frame (absolute timestamp) of a template id nobody ever teaches.
Bytes compact_frame(std::size_t body_bytes) {
  Bytes body{0x00, 0x63};  // flags, template id 99
  body.resize(body_bytes, 0x5A);
  return *side_frame_wrap(static_cast<std::uint8_t>(SideFrameKind::Compact), body);
}

enum class Burst { FirstChunks, WaitingCompacts };

// About 90 KB of frames that complete no packet, all on one side.
std::vector<Bytes> hostile_burst(Burst burst) {
  std::vector<Bytes> frames;
  if (burst == Burst::FirstChunks) {
    // Eight transfers of 1000 pieces, each given its first eleven.
    for (std::uint32_t transfer = 1; transfer <= kMaxChunkAssembliesPerSide; ++transfer) {
      for (std::uint16_t index = 0; index < 11; ++index) {
        frames.push_back(chunk_frame(transfer, index, 1000, 1000));
      }
    }
  } else {
    for (std::size_t i = 0; i < kMaxHeldCompactFrames; ++i) frames.push_back(compact_frame(2800));
  }
  return frames;
}

LinkOptions discovering(SideTransportConfig settings = SideTransportConfig::plain()) {
  LinkOptions options;
  options.discovery = true;
  options.settings = settings;
  return options;
}

// The node under test (a Router that logs, or a Relay that forwards a Router's logs) between a
// sink that serves the type and a peer on a framed side that sends only the burst (it never
// announces itself, so nothing else comes in on that side).
struct Scene {
  explicit Scene(bool relay) : is_relay(relay) {
    testing::register_test_type(kType, 20);
    if (relay) {
      origin = net.add_node("origin");
      node = net.add_relay("relay");
      net.connect(origin, node, discovering());
    } else {
      node = net.add_node("router");
      origin = node;
    }
    sink = net.add_node("sink", {testing::recording_packet_handler(testing::kTestEndpoint, log)});
    peer = net.add_node("peer");
    net.connect(node, sink, discovering());
    LinkOptions framed;
    framed.settings = SideTransportConfig::small_packets(0);
    hostile = net.connect(peer, node, framed);
    net.run_for(2000);
  }

  void burst(Burst kind) {
    for (Bytes& frame : hostile_burst(kind)) {
      net.inject(hostile, true, LinkFrame{std::move(frame), std::nullopt, 0});
    }
    net.deliver();
  }

  // The origin's logs, all queued before any is sent on.
  void log_all() {
    for (std::uint32_t n = 0; n < kPackets; ++n) {
      const std::uint32_t values[] = {n, ~n};
      ASSERT_TRUE(net.node(origin).log_queued_u32(kType, values, 2));
    }
    if (is_relay) {
      // The origin hands them all to the Relay, whose receive queue holds them.
      ASSERT_TRUE(net.node(origin).process_tx_queue(0));
      net.deliver();
    }
    ASSERT_TRUE(net.run_until_quiet(2000));
  }

  RuntimeStats stats() {
    return is_relay ? net.relay(node).export_runtime_stats()
                    : net.node(node).export_runtime_stats();
  }
  std::uint64_t reassembly_bytes() {
    if (is_relay) return inspect(net.relay(node)).state()->tables.side_reassembly_bytes;
    return inspect(net.node(node)).state()->tables.side_reassembly_bytes;
  }
  // The nodes heard on each side, and when.
  std::vector<std::pair<std::uint64_t, std::string>> heard() {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    auto collect = [&](const TopologyTable& table) {
      for (const auto& [side, entry] : table) {
        for (const auto& [name, announcer] : entry.announcers) out.emplace_back(side, name);
      }
    };
    if (is_relay) {
      collect(inspect(net.relay(node)).state()->tables.topology);
    } else {
      collect(inspect(net.node(node)).state()->tables.topology);
    }
    return out;
  }

  bool is_relay;
  TestNetwork net{3};
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::size_t origin = 0, node = 0, sink = 0, peer = 0, hostile = 0;
};

TEST(PartialFramesNetworkTest, AHostileBurstNeitherEvictsTrafficNorForgetsNeighbours) {
  for (const bool relay : {false, true}) {
    for (const Burst kind : {Burst::FirstChunks, Burst::WaitingCompacts}) {
      SCOPED_TRACE(std::string(relay ? "relay, " : "router, ") +
                   (kind == Burst::FirstChunks ? "first chunks" : "waiting Compact frames"));
      Scene scene(relay);
      const auto heard = scene.heard();
      ASSERT_EQ(heard.size(), relay ? 2u : 1u);
      scene.burst(kind);
      // Most of the 100 KB budget (waiting Compact frames are held up to 64 KB a side).
      EXPECT_GT(scene.reassembly_bytes(), 60u * 1024u);

      scene.log_all();
      EXPECT_EQ(scene.log->count(), kPackets);
      EXPECT_EQ(scene.stats().queues.queued_packets_evicted, 0u);
      EXPECT_EQ(scene.heard(), heard);
      EXPECT_EQ(scene.net.errors, std::vector<CoreError>{});

      // Held for the bound, the burst is let go by the processing calls alone: nothing comes in
      // on its side meanwhile.
      scene.net.run_for(kPartialFrameMaxIdleMs - 1000);
      EXPECT_GT(scene.reassembly_bytes(), 0u);
      scene.net.run_for(2000);
      EXPECT_EQ(scene.reassembly_bytes(), 0u);
      EXPECT_EQ(scene.heard(), heard);

      // And everything the node is given afterwards arrives too.
      scene.log->packets.clear();
      scene.log_all();
      EXPECT_EQ(scene.log->count(), kPackets);
      EXPECT_EQ(scene.stats().queues.queued_packets_evicted, 0u);
    }
  }
}

// The data type a Full frame carries; none for any other frame.
std::optional<std::uint32_t> full_frame_type(const Bytes& bytes) {
  auto frame = parse_side_frame(bytes);
  if (!frame || !*frame || (*frame)->kind != SideFrameKind::Full) return std::nullopt;
  auto inside = read_side_template_id((*frame)->body);
  if (!inside) return std::nullopt;
  auto header = peek_header(inside->second);
  if (!header) return std::nullopt;
  return header->data_type;
}

// A slow stream (one packet every 3 s) whose first Full frame is lost on a template side, written
// by a Router that sends it and by a Relay that passes it on. The Compact frames after it wait at
// the sink for a Full frame of their template, which the writer sends again once its last one is
// older than the refresh bound, well inside the time the sink holds them: every packet after the
// lost one arrives, once (eight Compact frames before a refresh would span 24 s, and the first of
// them would have been let go).
TEST(PartialFramesNetworkTest, ASlowStreamReadsAgainSoonAfterItsFullFrameIsLost) {
  constexpr std::uint32_t kCount = 12;
  constexpr std::uint64_t kPeriodMs = 3000;
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay" : "router");
    testing::register_test_type(kType, 20);
    TestNetwork net(11);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t origin = net.add_node("slow-origin");
    std::size_t writer = origin;
    if (relay) {
      writer = net.add_relay("slow-relay");
      net.connect(origin, writer, discovering());
    }
    const std::size_t sink =
        net.add_node("slow-sink", {testing::recording_packet_handler(testing::kTestEndpoint, log)});
    const std::size_t framed =
        net.connect(writer, sink, discovering(SideTransportConfig::small_packets(0)));
    // Every frame of the first packet is lost (a Router may send a packet before discovery and
    // again after it): with them the template.
    bool losing = true;
    std::size_t lost = 0;
    net.lose = [&](std::size_t link, bool towards_b, const LinkFrame& frame) {
      if (!losing || link != framed || !towards_b || full_frame_type(frame.bytes) != kType) {
        return false;
      }
      ++lost;
      return true;
    };
    net.run_for(2000);
    for (std::uint32_t n = 0; n < kCount; ++n) {
      const std::uint32_t endpoint = testing::kTestEndpoint;
      const Packet packet =
          Packet::create(kType, std::span(&endpoint, 1), "slow-origin", net.time().now_ms.load(),
                         next_packet_id(), std::vector<std::uint8_t>{static_cast<std::uint8_t>(n)})
              .value();
      ASSERT_TRUE(net.node(origin).transmit_message(packet));
      net.run_for(kPeriodMs);
      losing = false;
    }
    EXPECT_GT(lost, 0u);
    // A Compact frame that waited is read just after the Full frame that taught its template.
    std::vector<std::uint32_t> got;
    for (const Packet& packet : log->packets) got.push_back(packet.payload()[0]);
    std::ranges::sort(got);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n = 1; n < kCount; ++n) expected.push_back(n);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace vrelmox
