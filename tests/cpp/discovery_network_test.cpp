// Discovery on the test network: Routers that announce themselves converge on one view of the
// network, back off to 5000 ms, thin what slow links carry, forget nodes that leave or fall
// silent, answer requests from one node, settle clashing names and addresses, and carry
// end-to-end delivery over a lossy chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "support/discovery_helpers.hpp"
#include "support/discovery_meter.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::TestNetwork;

LinkOptions discovering(LinkOptions options = {}) {
  options.discovery = true;
  return options;
}

std::set<std::string> known_routers(Router& router) {
  std::set<std::string> names;
  for (const TopologyBoard& board : router.export_topology().routers) names.insert(board.sender_id);
  return names;
}

// The data types each link carried from a to b (or b to a) while `watch` counted.
struct Tap {
  explicit Tap(TestNetwork& net) {
    net.tap = [this](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      if (!counting) return;
      const Packet packet = unpack_packet(frame.bytes).value();
      seen[{link, towards_b}].push_back(packet.data_type());
      payload_bytes[{link, towards_b}].push_back(packet.payload().size());
    };
  }
  bool counting = true;
  std::map<std::pair<std::size_t, bool>, std::vector<std::uint32_t>> seen;
  std::map<std::pair<std::size_t, bool>, std::vector<std::size_t>> payload_bytes;
};

TEST(DiscoveryNetworkTest, AChainOfFourConvergesAndBacksOff) {
  testing::register_discovery_test_schema();
  TestNetwork net;
  const char* names[] = {"a", "b", "c", "d"};
  for (const char* name : names) {
    net.add_node(name, {EndpointHandler::for_packets(5, [](const Packet&) { return Status{}; })});
  }
  for (std::size_t i = 0; i + 1 < 4; ++i) net.connect(i, i + 1, discovering());
  net.run_for(2000);
  const std::set<std::string> all(std::begin(names), std::end(names));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(known_routers(net.node(i)), all) << names[i];
  // The ends know each other's links too.
  const auto links = net.node(0).export_topology().links;
  EXPECT_EQ(links, (std::vector<TopologyLink>{{"a", "b"}, {"b", "c"}, {"c", "d"}}));

  // With nothing changing the cadence backs off to its ceiling and stays there.
  net.run_for(20000, 250);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(net.node(i).export_topology().current_announce_interval_ms, 5000u) << names[i];
    EXPECT_EQ(known_routers(net.node(i)), all) << names[i];
  }
  EXPECT_TRUE(net.errors.empty());
}

TEST(DiscoveryNetworkTest, AStarLearnsEveryLeafThroughItsHub) {
  TestNetwork net;
  const std::size_t hub = net.add_node("hub");
  for (const char* leaf : {"l1", "l2", "l3"}) {
    net.connect(hub, net.add_node(leaf), discovering());
  }
  net.run_for(2000);
  const std::set<std::string> all = {"hub", "l1", "l2", "l3"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(known_routers(net.node(i)), all) << i;
  // The leaves are on three different sides of the hub.
  EXPECT_EQ(net.node(hub).export_topology().routes.size(), 3u);
}

TEST(DiscoveryNetworkTest, ASlowLinkCarriesLightAnnouncementsBetweenFullOnes) {
  testing::register_discovery_test_schema();
  TestNetwork net;
  auto a_log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("a", {testing::recording_packet_handler(5, a_log)});
  const std::size_t b = net.add_node("b");
  const std::size_t link = net.connect(a, b, discovering());
  Tap tap(net);
  // Both ends measure the link slow (100 B/s) all along.
  auto keep_slow = [&] {
    const std::uint64_t now = net.time().now_ms.load();
    for (auto end : {net.link(link).a, net.link(link).b}) {
      ASSERT_TRUE(net.node(end.node).note_side_link_probe_sample(end.side, 100, now - 1000, now));
    }
  };
  // Between full announcements b keeps a's endpoint: a light announcement shows a is there and
  // takes nothing away.
  std::size_t samples_with_endpoint = 0;
  std::size_t samples = 0;
  for (std::uint64_t t = 0; t <= 250000; t += 500) {
    keep_slow();
    net.run_until_quiet();
    if (t >= 1000) {
      ++samples;
      const auto reached = net.node(b).export_topology().advertised_endpoint_ids;
      if (std::find(reached.begin(), reached.end(), 5u) != reached.end()) ++samples_with_endpoint;
    }
    net.time().advance(500);
  }
  EXPECT_EQ(samples_with_endpoint, samples);
  for (bool towards_b : {true, false}) {
    const auto& types = tap.seen[{link, towards_b}];
    const auto& sizes = tap.payload_bytes[{link, towards_b}];
    std::size_t full = 0;
    std::size_t light = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i] == kTypeDiscoveryAddress) ++full;
      if (types[i] == kTypeDiscoveryAnnounce) {
        ++light;
        EXPECT_EQ(sizes[i], 0u);
      }
      EXPECT_TRUE(types[i] == kTypeDiscoveryAddress || types[i] == kTypeDiscoveryTopology ||
                  types[i] == kTypeDiscoveryAnnounce)
          << types[i];
    }
    // Full announcements at 0, 120000 and 240000 ms; light ones every 15000 ms between them at
    // the most (the announce schedule, 5000 ms at its ceiling, sets the pace).
    EXPECT_EQ(full, 3u);
    EXPECT_GE(light, 12u);
    EXPECT_LE(light, 250000u / 15000u);
  }
  // The peer is still known on both ends: light announcements keep it fresh.
  EXPECT_EQ(known_routers(net.node(a)), (std::set<std::string>{"a", "b"}));
  // And what b sends for a's endpoint between full announcements reaches it.
  tap.counting = false;
  const std::uint32_t endpoint = 5;
  const std::uint8_t reading[] = {7};
  ASSERT_TRUE(net.node(b).transmit_message(Packet::create(30, std::span(&endpoint, 1), "b",
                                                          net.time().now_ms.load(),
                                                          next_packet_id(), reading)
                                               .value()));
  net.run_until_quiet();
  EXPECT_EQ(a_log->count(), 1u);
}

TEST(DiscoveryNetworkTest, ALeaveIsForgottenAtEveryNeighbourAndASilentNodeExpires) {
  TestNetwork net;
  const std::size_t hub = net.add_node("hub");
  const std::size_t l1 = net.add_node("l1");
  const std::size_t l2 = net.add_node("l2");
  const std::size_t to_l1 = net.connect(hub, l1, discovering());
  net.connect(hub, l2, discovering());
  net.run_for(2000);
  ASSERT_EQ(known_routers(net.node(l2)), (std::set<std::string>{"hub", "l1", "l2"}));

  // l1 leaves: the hub forgets it at once and passes the leave on to l2.
  ASSERT_TRUE(net.node(l1).announce_leave());
  for (int round = 0; round < 3; ++round) {
    net.deliver();
    for (std::size_t node : {hub, l2}) ASSERT_TRUE(net.node(node).process_all_queues(0));
  }
  EXPECT_EQ(known_routers(net.node(hub)), (std::set<std::string>{"hub", "l2"}));
  EXPECT_EQ(known_routers(net.node(l2)), (std::set<std::string>{"hub", "l2"}));

  // It keeps working but stays forgotten until its host announces it again; then its link goes
  // silent: it expires 30000 ms after it was last heard, not before.
  net.run_for(1000);
  ASSERT_EQ(known_routers(net.node(hub)), (std::set<std::string>{"hub", "l2"}));
  ASSERT_TRUE(net.node(l1).announce_discovery(false));
  net.run_for(1000);
  ASSERT_EQ(known_routers(net.node(hub)), (std::set<std::string>{"hub", "l1", "l2"}));
  net.link(to_l1).options.faults.drop = 1;
  std::uint64_t last_seen = 0;
  {
    auto state = inspect(net.node(hub)).state();
    last_seen = state->tables.topology.at(net.link(to_l1).a.side).announcers.at("l1").last_seen_ms;
  }
  net.time().set(last_seen + 30000);
  EXPECT_TRUE(known_routers(net.node(hub)).contains("l1"));
  net.time().set(last_seen + 30001);
  EXPECT_FALSE(known_routers(net.node(hub)).contains("l1"));
  net.run_for(2000);
  EXPECT_FALSE(known_routers(net.node(l2)).contains("l1"));
}

TEST(DiscoveryNetworkTest, BadClockReadingsForgetNoNeighbour) {
  // The hub's host clock reads half an hour ahead or junk years ahead: once (the reading its
  // topology export takes), for every reading of one call, or for a second of calls. It forgets
  // none of its neighbours, at once or after, and they keep it.
  const std::set<std::string> all = {"hub", "l1", "l2"};
  for (std::uint64_t ahead : {std::uint64_t{1'800'000}, std::uint64_t{10'000'000'000'000}}) {
    for (const char* stretch : {"once", "one call", "a second"}) {
      SCOPED_TRACE(std::to_string(ahead) + " ahead, " + stretch);
      TestNetwork net;
      const std::size_t hub = net.add_node("hub");
      const std::size_t l1 = net.add_node("l1");
      const std::size_t l2 = net.add_node("l2");
      net.connect(hub, l1, discovering());
      net.connect(hub, l2, discovering());
      net.run_for(2000);
      ASSERT_EQ(known_routers(net.node(hub)), all);
      const std::uint64_t bad = net.time().now_ms.load() + ahead;
      if (std::string(stretch) == "once") {
        net.glitch_clock(hub, bad);
      } else {
        net.glitch_clock_until_ended(hub, bad);
        if (std::string(stretch) == "one call") {
          ASSERT_TRUE(net.periodic(hub));
        } else {
          net.run_for(1000, 10);
        }
      }
      EXPECT_EQ(known_routers(net.node(hub)), all);
      net.end_clock_glitch(hub);
      net.run_for(1000);
      EXPECT_EQ(known_routers(net.node(hub)), all);
      for (std::size_t leaf : {l1, l2}) EXPECT_EQ(known_routers(net.node(leaf)), all);
      EXPECT_TRUE(net.errors.empty());
    }
  }
}

// An endpoint id above 255 is local to its process: a handler may serve it, but discovery never
// announces it (a reader refuses a payload that lists one), so the neighbours learn the rest.
TEST(DiscoveryNetworkTest, AnEndpointAboveTheWireRangeIsNeverAnnouncedAndDisturbsNoOne) {
  testing::register_discovery_test_schema();
  constexpr std::uint32_t kLocal = 300;
  auto& registry = SchemaRegistry::global();
  if (!registry.endpoint_exists(kLocal)) {
    ASSERT_TRUE(registry.register_endpoint(kLocal, "DISCOVERY_TEST_LOCAL_300", "", false));
  }
  auto ignore = [](std::uint32_t endpoint) {
    return EndpointHandler::for_packets(endpoint, [](const Packet&) { return Status{}; });
  };
  TestNetwork net;
  const std::size_t a = net.add_node("a", {ignore(kLocal), ignore(5)});
  const std::size_t b = net.add_node("b");
  net.connect(a, b, discovering());
  net.run_for(2000);
  EXPECT_TRUE(net.errors.empty()) << net.errors.front().debug_text();
  for (std::size_t node : {a, b}) {
    const TopologySnapshot topology = net.node(node).export_topology();
    const auto board =
        std::find_if(topology.routers.begin(), topology.routers.end(),
                     [](const TopologyBoard& each) { return each.sender_id == "a"; });
    ASSERT_NE(board, topology.routers.end());
    EXPECT_EQ(board->endpoints, std::vector<std::uint32_t>{5}) << node;
  }
}

TEST(DiscoveryNetworkTest, ExactlyOneNodeAnswersATopologyRequest) {
  TestNetwork net;
  for (const char* name : {"a", "b", "c"}) net.add_node(name);
  net.connect(0, 1, discovering());
  net.connect(1, 2, discovering());
  net.run_for(20000, 250);  // converged, announcing every 5000 ms
  Tap tap(net);
  // Every node's next announcement is at least a second away: what comes now is the answer.
  net.run_for(0);
  tap.seen.clear();
  const std::uint32_t endpoint = kEndpointDiscovery;
  const Packet request = Packet::create(kTypeDiscoveryTopologyRequest, std::span(&endpoint, 1), "a",
                                        net.time().now_ms.load(), next_packet_id(), {})
                             .value();
  ASSERT_TRUE(net.node(0).transmit_message(request));
  ASSERT_TRUE(net.run_until_quiet());
  // "b", the centre of the chain, answers on both its sides; nobody else describes itself.
  std::map<std::pair<std::size_t, bool>, std::size_t> addresses;
  for (const auto& [key, types] : tap.seen) {
    addresses[key] =
        static_cast<std::size_t>(std::count(types.begin(), types.end(), kTypeDiscoveryAddress));
  }
  EXPECT_EQ(addresses[std::pair(std::size_t{0}, false)], 1u);  // b towards a
  EXPECT_EQ(addresses[std::pair(std::size_t{1}, true)], 1u);   // b towards c
  EXPECT_EQ(addresses[std::pair(std::size_t{0}, true)], 0u);   // a
  EXPECT_EQ(addresses[std::pair(std::size_t{1}, false)], 0u);  // c
}

TEST(DiscoveryNetworkTest, TwoNodesOfOneNameSettleToUniqueNames) {
  TestNetwork net;
  const std::size_t older = net.add_node("twin");
  const std::size_t younger = net.add_node("twin");
  net.connect(older, younger, discovering());
  net.run_for(2000);
  const std::string renamed = *net.node(younger).sender_id();
  char expected[64];
  std::snprintf(expected, sizeof expected, "twin-%08llx",
                static_cast<unsigned long long>(net.node(younger).identity().owner_hash));
  EXPECT_EQ(*net.node(older).sender_id(), "twin");
  EXPECT_EQ(renamed, expected);
  EXPECT_EQ(known_routers(net.node(older)), (std::set<std::string>{"twin", renamed}));
  EXPECT_EQ(known_routers(net.node(younger)), (std::set<std::string>{"twin", renamed}));
  {
    auto state = inspect(net.node(older)).state();
    EXPECT_EQ(state->books.hostnames.at(renamed).owner_hash,
              net.node(younger).identity().owner_hash);
  }
  // And it stays so.
  net.run_for(30000, 500);
  EXPECT_EQ(*net.node(older).sender_id(), "twin");
  EXPECT_EQ(*net.node(younger).sender_id(), renamed);
}

TEST(DiscoveryNetworkTest, TwoNodesOfOneAddressSettleToUniqueAddresses) {
  TestNetwork net;
  auto at_500 = [](RouterConfig& config) {
    config.address_mode = 1;
    config.requested_address = 500;
  };
  const std::size_t older = net.add_node("first", {}, at_500);
  const std::size_t younger = net.add_node("second", {}, at_500);
  net.connect(older, younger, discovering());
  net.run_for(2000);
  const std::uint32_t moved = net.node(younger).current_address();
  EXPECT_EQ(net.node(older).current_address(), 500u);
  EXPECT_NE(moved, 500u);
  EXPECT_EQ(moved, std::max(node_address_from_sender_id("second"), 500u));
  for (std::size_t node : {older, younger}) {
    auto state = inspect(net.node(node)).state();
    EXPECT_EQ(state->books.addresses.at(500), "first") << node;
    EXPECT_EQ(state->books.addresses.at(moved), "second") << node;
  }
  net.run_for(30000, 500);
  EXPECT_EQ(net.node(older).current_address(), 500u);
  EXPECT_EQ(net.node(younger).current_address(), moved);
}

// Announce traffic of two usual shapes, a chain of four Routers and a star of eight (a hub and
// seven leaves): the frames and bytes of discovery all nodes send in the first minute (the join)
// and in a minute once settled. Printed (and recorded as test properties) for comparison; the
// settled minute may take no more than the schedule's own cadence gives.
TEST(DiscoveryNetworkTest, AnnounceTrafficOfAChainOfFourAndAStarOfEight) {
  struct Shape {
    const char* name;
    std::size_t nodes;
    std::vector<std::pair<std::size_t, std::size_t>> links;
    std::uint64_t settled_frames;  // what the schedule gives: 2 packets per side per 5000 ms
  };
  const Shape shapes[] = {
      {"chain4", 4, {{0, 1}, {1, 2}, {2, 3}}, 2 * 6 * 13},
      {"star8", 8, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}, 2 * 14 * 13},
  };
  for (const Shape& shape : shapes) {
    TestNetwork net;
    for (std::size_t i = 0; i < shape.nodes; ++i) net.add_node("n" + std::to_string(i));
    for (auto [a, b] : shape.links) net.connect(a, b, discovering());
    testing::DiscoveryMeter meter(net);
    net.run_for(60000);
    const testing::DiscoveryMeter::Figures join = meter.total();
    net.run_for(60000);  // settled
    meter.clear();
    net.run_for(60000);
    const testing::DiscoveryMeter::Figures settled = meter.total();
    std::printf("%s: join minute %llu frames %llu bytes; settled minute %llu frames %llu bytes\n",
                shape.name, static_cast<unsigned long long>(join.frames),
                static_cast<unsigned long long>(join.bytes),
                static_cast<unsigned long long>(settled.frames),
                static_cast<unsigned long long>(settled.bytes));
    RecordProperty(std::string(shape.name) + "_settled_frames_per_minute",
                   static_cast<int>(settled.frames));
    RecordProperty(std::string(shape.name) + "_settled_bytes_per_minute",
                   static_cast<int>(settled.bytes));
    EXPECT_LE(settled.frames, shape.settled_frames) << shape.name;
  }
}

// Chains of four nodes (all Routers, and one with a Relay second) on sides of 48-byte frames,
// every link losing, duplicating, reordering and corrupting 10 % of its frames, with hop-by-hop
// reliability on: a topology packet of ten frames crosses such a link whole about one time in
// eight, so each is acknowledged hop by hop whoever announced itself on the link. The first
// node learns of the last within a few seconds under every seed (left to the next announcement,
// a third of these runs took over 8 s, one 53 s, and the first node's sends were refused for
// want of a route meanwhile).
TEST(DiscoveryNetworkTest, AFramedLossyChainLearnsItsFarEndWithinSeconds) {
  testing::register_discovery_test_schema();
  constexpr std::uint64_t kWithinMs = 5000;
  std::uint64_t slowest = 0, total = 0, runs = 0;
  for (bool relay : {false, true}) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(std::string(relay ? "with a Relay, seed " : "Routers, seed ") +
                   std::to_string(seed));
      TestNetwork net(seed);
      LinkOptions lossy = discovering();
      lossy.reliable = true;
      lossy.faults = {0.10, 0.10, 0.10, 0.10};
      lossy.settings = SideTransportConfig::small_packets(48);
      const std::size_t a = net.add_node("fa");
      const std::size_t b = relay ? net.add_relay("fb") : net.add_node("fb");
      const std::size_t c = net.add_node("fc");
      const std::size_t d = net.add_node(
          "fd", {EndpointHandler::for_packets(5, [](const Packet&) { return Status{}; })});
      net.connect(a, b, lossy);
      net.connect(b, c, lossy);
      net.connect(c, d, lossy);
      std::uint64_t took = 0;
      while (!known_routers(net.node(a)).contains("fd") && took < 60000) {
        net.run_for(100, 10);
        took += 100;
      }
      EXPECT_LE(took, kWithinMs);
      slowest = std::max(slowest, took);
      total += took;
      ++runs;
    }
  }
  std::printf("first node learned the last after %llu ms on average, %llu ms at most\n",
              static_cast<unsigned long long>(total / runs),
              static_cast<unsigned long long>(slowest));
  RecordProperty("slowest_ms", static_cast<int>(slowest));
}

TEST(DiscoveryNetworkTest, ALossyChainDeliversEveryTrackedPacketExactlyOnce) {
  constexpr std::uint32_t kType = 703;
  testing::register_test_type(kType, 20, ReliableMode::Ordered);
  TestNetwork net(21);
  auto log = std::make_shared<HandlerLog>();
  const std::size_t a = net.add_node("A");
  net.add_node("B");
  net.add_node("C", {testing::recording_packet_handler(testing::kTestEndpoint, log)});
  LinkOptions lossy = discovering();
  lossy.reliable = true;  // the switch is on; live announcers keep hop-by-hop out of the way
  lossy.faults.drop = 0.1;
  net.connect(0, 1, lossy);
  net.connect(1, 2, lossy);
  net.run_for(3000);
  ASSERT_TRUE(known_routers(net.node(a)).contains("C"));

  std::size_t retries = 0;
  net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
    if (link == 0 && towards_b && unpack_packet(frame.bytes).value().data_type() == kType) {
      ++retries;
    }
  };
  constexpr int kPackets = 40;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(net.node(a).transmit_message(testing::make_test_packet(
        kType, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}, "A")));
    net.run_for(50);
  }
  net.run_for(5000);
  retries -= kPackets;
  std::vector<int> count(kPackets, 0);
  for (const Packet& packet : log->packets) ++count.at(packet.payload()[0]);
  EXPECT_EQ(count, std::vector<int>(kPackets, 1));
  {
    auto state = inspect(net.node(a)).state();
    EXPECT_TRUE(state->link.e2e_pending.entries.empty());
    EXPECT_EQ(state->counters.end_to_end_given_up, 0u);
  }
  std::printf("end-to-end retransmissions from A for %d packets: %zu\n", kPackets, retries);
  RecordProperty("end_to_end_retransmissions", static_cast<int>(retries));
}

}  // namespace
}  // namespace vrelmox
