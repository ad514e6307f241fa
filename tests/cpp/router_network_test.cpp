// Several Routers exchanging packets over in-memory links: every packet is delivered once,
// echoes of a node's own packets are dropped, faulty links never deliver a packet twice or
// damaged, hop-by-hop reliable links keep order, small-frame sides rebuild every packet exactly,
// and re-entrant transmits end in the queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/result_printers.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

using testing::HandlerLog;
using testing::LinkFaults;
using testing::LinkOptions;
using testing::SideKind;
using testing::TestNetwork;

constexpr std::uint32_t kEndpoint = 95;
constexpr std::uint32_t kPlain = 560;
constexpr std::uint32_t kOrdered = 561;

void register_schema() {
  SchemaRegistry& registry = SchemaRegistry::global();
  if (registry.endpoint_exists(kEndpoint)) return;
  ASSERT_TRUE(registry.register_endpoint(kEndpoint, "NET_TEST_ENDPOINT", "", false));
  const std::uint32_t endpoints[] = {kEndpoint};
  ASSERT_TRUE(registry.register_data_type(kPlain, "NET_TEST_PLAIN", "",
                                          WireShape::make_static(ElementKind::UInt32, 2), endpoints,
                                          ReliableMode::None, 60, E2eEncryptionPolicy::PreferOff));
  ASSERT_TRUE(registry.register_data_type(
      kOrdered, "NET_TEST_ORDERED", "", WireShape::make_static(ElementKind::UInt32, 2), endpoints,
      ReliableMode::Ordered, 60, E2eEncryptionPolicy::PreferOff));
}

// Payload {n, ~n}: a damaged packet would not keep the pair.
Status log_numbered(Router& router, std::uint32_t type, std::uint32_t n, bool queued = false) {
  const std::uint32_t values[] = {n, ~n};
  return queued ? router.log_queued_u32(type, values, 2) : router.log_now_u32(type, values, 2);
}

// The numbers a handler was given, in order; checks each payload is intact.
std::vector<std::uint32_t> numbers(const HandlerLog& log) {
  std::vector<std::uint32_t> out;
  for (const Packet& packet : log.packets) {
    const std::vector<std::uint32_t> v = packet.data_as_u32().value();
    EXPECT_EQ(v.at(1), ~v.at(0));
    out.push_back(v.at(0));
  }
  return out;
}

std::vector<std::uint32_t> range(std::uint32_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// Three nodes in a ring, which know its topology: A sends, B and C record what they get.
struct Triangle {
  explicit Triangle(LinkOptions options, std::uint64_t seed = 1) : net(seed) {
    register_schema();
    net.add_node("net-a");
    for (const char* name : {"net-b", "net-c"}) {
      logs.push_back(std::make_shared<HandlerLog>());
      net.add_node(name, {testing::recording_packet_handler(kEndpoint, logs.back())});
    }
    net.connect(0, 1, options);
    net.connect(1, 2, options);
    net.connect(2, 0, options);
    net.learn_topology();
  }
  // What A's sides received of its own packets (they came back around the ring).
  std::uint64_t echoes() {
    auto state = inspect(net.node(0)).state();
    std::uint64_t received = 0;
    for (std::uint64_t side : {net.link(0).a.side, net.link(2).b.side}) {
      const auto& types = state->counters.sides.at(side).data_types;
      if (auto found = types.find(kPlain); found != types.end())
        received += found->second.rx_packets;
    }
    return received;
  }
  TestNetwork net;
  std::vector<std::shared_ptr<HandlerLog>> logs;  // B's and C's
};

TEST(RouterNetworkTest, IdenticalReadingsOfOneMillisecondAllArrive) {
  // 100,000 equal readings logged while the clock stands still differ only in their packet ids:
  // none of them may look like a copy of an earlier one to the receiver's duplicate filter (or
  // the sender's record of its own packets).
  register_schema();
  TestNetwork net;
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("same-a");
  const std::size_t b = net.add_node("same-b", {testing::recording_packet_handler(kEndpoint, log)});
  net.connect(a, b, LinkOptions{.immediate = true});
  constexpr std::size_t kReadings = 100'000;
  for (std::size_t i = 0; i < kReadings; ++i) ASSERT_TRUE(log_numbered(net.node(a), kPlain, 7));
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_TRUE(net.errors.empty());
  EXPECT_EQ(log->packets.size(), kReadings);
}

TEST(RouterNetworkTest, EveryNodeGetsEachPacketOnceAndEchoesAreDropped) {
  for (SideKind kind : {SideKind::Packed, SideKind::PackedWithPriority}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Triangle t(LinkOptions{.kind = kind});
    for (std::uint32_t n = 0; n < 30; ++n) {
      ASSERT_TRUE(log_numbered(t.net.node(0), kPlain, n, /*queued=*/n % 3 == 0));
    }
    ASSERT_TRUE(t.net.run_until_quiet());
    EXPECT_TRUE(t.net.errors.empty());
    for (const auto& log : t.logs) {
      std::vector<std::uint32_t> got = numbers(*log);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, range(30));
    }
    // Addressed to B and C, which acknowledged them end to end. Each copy B and C passed on
    // toward the other came back to A around the ring, and A dropped it as its own.
    EXPECT_TRUE(inspect(t.net.node(0)).state()->link.e2e_pending.entries.empty());
    EXPECT_EQ(t.echoes(), 30u);
    if (kind == SideKind::PackedWithPriority) {
      for (std::size_t i = 0; i < 3; ++i) {
        for (std::uint8_t priority : t.net.link(i).priorities) {
          EXPECT_TRUE(priority == 60u || priority == 255u);  // the type's, or an acknowledgement's
        }
      }
    }
  }
}

// Packet sides carry no end-to-end tracking: a packet for an endpoint goes to the one nearest
// node that serves it (B or C, as adaptive balancing picks), which keeps it.
TEST(RouterNetworkTest, UntrackedPacketsReachOneServingNodeEach) {
  Triangle t(LinkOptions{.kind = SideKind::Packet});
  for (std::uint32_t n = 0; n < 30; ++n) ASSERT_TRUE(log_numbered(t.net.node(0), kPlain, n));
  ASSERT_TRUE(t.net.run_until_quiet());
  EXPECT_TRUE(t.net.errors.empty());
  std::vector<std::uint32_t> got = numbers(*t.logs[0]);
  const std::vector<std::uint32_t> at_c = numbers(*t.logs[1]);
  EXPECT_FALSE(got.empty());
  EXPECT_FALSE(at_c.empty());
  got.insert(got.end(), at_c.begin(), at_c.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, range(30));
  EXPECT_TRUE(inspect(t.net.node(0)).state()->link.e2e_pending.entries.empty());
  EXPECT_EQ(t.echoes(), 0u);
}

TEST(RouterNetworkTest, FaultyLinksNeverDeliverTwiceOrDamaged) {
  const LinkOptions faulty{
      .faults = {.drop = 0.2, .duplicate = 0.2, .reorder = 0.3, .corrupt = 0.2}};
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    Triangle t(faulty, seed);
    for (std::uint32_t n = 0; n < 50; ++n) ASSERT_TRUE(log_numbered(t.net.node(0), kPlain, n));
    ASSERT_TRUE(t.net.run_until_quiet());
    // Damaged frames are dropped quietly where hop-by-hop reliability is off.
    EXPECT_TRUE(t.net.errors.empty());
    for (const auto& log : t.logs) {
      const std::vector<std::uint32_t> got = numbers(*log);
      const std::set<std::uint32_t> unique(got.begin(), got.end());
      EXPECT_EQ(unique.size(), got.size());
      EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint32_t n) { return n < 50; }));
      EXPECT_GT(got.size(), 25u);  // two paths, each losing about a fifth
    }
  }
}

TEST(RouterNetworkTest, ReliableLinkKeepsOrderDespiteReorderingAndDuplicates) {
  register_schema();
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    TestNetwork net(seed);
    auto log = std::make_shared<HandlerLog>();
    const std::size_t a = net.add_node("rel-a");
    const std::size_t b =
        net.add_node("rel-b", {testing::recording_packet_handler(kEndpoint, log)});
    net.connect(a, b, LinkOptions{.faults = {.duplicate = 0.3, .reorder = 0.5}, .reliable = true});
    for (std::uint32_t n = 0; n < 40; ++n) {
      ASSERT_TRUE(log_numbered(net.node(a), kOrdered, n));
      if (n % 4 == 3) net.deliver();  // frames in flight overtake one another
    }
    ASSERT_TRUE(net.run_until_quiet());
    EXPECT_TRUE(net.errors.empty());
    EXPECT_EQ(numbers(*log), range(40));
    // Every frame was acknowledged: the sender keeps no history.
    auto state = inspect(net.node(a)).state();
    const ReliableTxState& stream = state->link.reliable_tx[{net.link(0).a.side, kOrdered}];
    EXPECT_TRUE(stream.pending.empty());
    EXPECT_TRUE(stream.history.empty());
  }
}

// A sender and a receiver (whose handler records) joined by a radio-like side: small frames,
// header templates, timestamps left out when they repeat.
struct RadioPair {
  RadioPair(std::uint64_t seed, LinkFaults faults, bool reliable, std::uint64_t max_frame_bytes)
      : net(seed) {
    register_schema();
    a = net.add_node("radio-a");
    b = net.add_node("radio-b", {testing::recording_packet_handler(kEndpoint, log)});
    net.connect(a, b,
                LinkOptions{.faults = faults,
                            .reliable = reliable,
                            .settings = SideTransportConfig::for_profile(
                                SideTransportProfile::Ipv4Like, max_frame_bytes, 0, 64)});
    net.pass_sides_first_moments();
  }

  // Logs number n at timestamps[n], delivering what is in flight every `deliver_every` packets.
  void log_all(std::uint32_t type, const std::vector<std::uint64_t>& timestamps,
               std::uint32_t deliver_every) {
    for (std::uint32_t n = 0; n < timestamps.size(); ++n) {
      const std::uint32_t values[] = {n, ~n};
      ASSERT_TRUE(net.node(a).log_now_at_u32(type, timestamps[n], values, 2));
      if (n % deliver_every == deliver_every - 1) net.deliver();
    }
    ASSERT_TRUE(net.run_until_quiet());
  }

  SideCounters sent() {
    return inspect(net.node(a)).state()->counters.sides.at(net.link(0).a.side);
  }

  TestNetwork net;
  std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
  std::size_t a = 0, b = 0;
};

// Timestamps that repeat, step, jump and go back.
std::vector<std::uint64_t> timestamp_pattern(std::uint32_t count) {
  std::vector<std::uint64_t> out;
  std::uint64_t ts = 50000;
  for (std::uint32_t n = 0; n < count; ++n) {
    switch (n % 5) {
      case 0:
        break;
      case 1:
        ts += 3;
        break;
      case 2:
        ts += 100000;
        break;
      case 3:
        ts -= 40;
        break;
      default:
        ts += 1;
        break;
    }
    out.push_back(ts);
  }
  return out;
}

// Checks each packet a handler got against what was logged as number n at timestamps[n].
void expect_rebuilt_exactly(const HandlerLog& log, const std::vector<std::uint64_t>& timestamps) {
  for (const Packet& packet : log.packets) {
    const std::vector<std::uint32_t> v = packet.data_as_u32().value();
    ASSERT_EQ(v.at(1), ~v.at(0));
    ASSERT_LT(v[0], timestamps.size());
    EXPECT_EQ(packet.timestamp(), timestamps[v[0]]) << "packet " << v[0];
  }
}

TEST(RouterNetworkTest, SmallFrameSideRebuildsEveryArrivingPacketExactly) {
  const std::vector<std::uint64_t> timestamps = timestamp_pattern(80);
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    RadioPair radio(seed, {.drop = 0.1, .duplicate = 0.2, .reorder = 0.3, .corrupt = 0.05}, false,
                    40);
    radio.log_all(kPlain, timestamps, 3);
    // Only damaged frames are refused; a lost frame costs only its own packet.
    for (const CoreError& error : radio.net.errors) {
      EXPECT_EQ(error, CoreError::unpack("side transport crc32 mismatch"));
    }
    expect_rebuilt_exactly(*radio.log, timestamps);
    const std::vector<std::uint32_t> got = numbers(*radio.log);
    EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()).size(), got.size());
    EXPECT_GT(got.size(), 20u);
    const SideCounters sent = radio.sent();
    EXPECT_GT(sent.side_transport_compact_frames, 40u);
    // Compact frames carry their timestamps whole, whatever the profile allows.
    EXPECT_EQ(sent.side_transport_compact_omitted_timestamp_frames, 0u);
    EXPECT_EQ(sent.side_transport_compact_delta_frames, 0u);
  }
}

TEST(RouterNetworkTest, ReliableSmallFrameSideDeliversEveryPacketOnceInOrder) {
  const std::vector<std::uint64_t> timestamps = timestamp_pattern(40);
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    // Full frames do not fit in 32 bytes and travel in chunks, which overtake one another and
    // arrive twice; a Compact frame that overtook its Full frame would be dropped, and nothing
    // sends lost frames again yet, so each packet's frames are delivered before the next.
    RadioPair radio(seed, {.duplicate = 0.3, .reorder = 0.5}, true, 32);
    radio.log_all(kOrdered, timestamps, 1);
    EXPECT_TRUE(radio.net.errors.empty());
    EXPECT_EQ(numbers(*radio.log), range(40));
    expect_rebuilt_exactly(*radio.log, timestamps);
    EXPECT_GT(radio.sent().side_transport_chunk_frames, 0u);
  }
}

TEST(RouterNetworkTest, ImmediateLinksQueueReentrantWork) {
  Triangle t(LinkOptions{.immediate = true});
  ASSERT_TRUE(log_numbered(t.net.node(0), kPlain, 7));
  // B and C received inside the transmit callbacks; what they sent on or back to a node whose
  // own transmit was still running waits in its receive queue.
  EXPECT_EQ(numbers(*t.logs[0]), std::vector<std::uint32_t>{7});
  EXPECT_EQ(numbers(*t.logs[1]), std::vector<std::uint32_t>{7});
  EXPECT_FALSE(t.net.quiet());
  ASSERT_TRUE(t.net.run_until_quiet());
  EXPECT_TRUE(t.net.errors.empty());
  for (const auto& log : t.logs) EXPECT_EQ(numbers(*log), std::vector<std::uint32_t>{7});
}

}  // namespace
}  // namespace vrelmox
