// Hop-by-hop reliable delivery through Relays on the test network, discovery off (so the protocol
// is in force on every reliable side): Routers at both ends of A - Relay - C and of
// A - Relay - Relay - C exchange ordered and unordered streams over links that lose, duplicate,
// reorder and damage frames in both directions, and every packet arrives exactly once (in order
// for the ordered type), the Relays acknowledging, asking for and resending frames on each of
// their sides; an end-to-end acknowledgement travels back through a Relay, which notes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "link/e2e_ack_cache.hpp"
#include "support/node_access.hpp"
#include "support/reliable_streams.hpp"
#include "support/result_printers.hpp"
#include "support/router_support.hpp"
#include "support/test_network.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {
namespace {

using testing::HandlerLog;
using testing::inspect;
using testing::LinkOptions;
using testing::Stream;
using testing::TestNetwork;
using testing::Traffic;

constexpr std::uint32_t kEndpoint = 94;
constexpr std::uint32_t kElsewhere = 95;  // served by no node: packets travel past kEndpoint's
constexpr std::uint32_t kOrdered = 596;
constexpr std::uint32_t kUnordered = 597;

void register_schema() {
  testing::register_stream_types("RELAY_HOP_TEST", kEndpoint, kElsewhere, kOrdered, kUnordered);
}

LinkOptions lossy(double drop) {
  return LinkOptions{.faults = {.drop = drop, .duplicate = 0.1, .reorder = 0.3, .corrupt = 0.05},
                     .reliable = true};
}

class RelayReliableNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { register_schema(); }

  void reset(std::uint64_t seed) {
    net = TestNetwork(seed);
    logs.clear();
  }
  std::size_t add_router(const std::string& name) {
    auto log = std::make_shared<HandlerLog>();
    const std::size_t node =
        net.add_node(name, {testing::recording_packet_handler(kEndpoint, log)});
    logs[node] = std::move(log);
    return node;
  }

  // A and C exchange both streams of both types through `relays` Relays in a row, over links
  // that drop `drop` of their frames: every number each end took arrived exactly once at the
  // other end. What travelled is counted in `traffic`, link by link (link i joins node i to i+1).
  void exchange(std::size_t relays, double drop, std::uint64_t seed) {
    reset(seed);
    std::vector<std::size_t> chain{add_router("a")};
    for (std::size_t i = 0; i < relays; ++i)
      chain.push_back(net.add_relay("r" + std::to_string(i)));
    chain.push_back(add_router("c"));
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
      net.connect(chain[i], chain[i + 1], lossy(drop));
    traffic.clear();
    net.tap = [&](std::size_t link, bool towards_b, const testing::LinkFrame& frame) {
      traffic[{link, towards_b}].count(link, towards_b, frame);
    };
    const std::size_t a = chain.front();
    const std::size_t c = chain.back();
    std::vector<Stream> streams = {
        {a, kOrdered, 60}, {c, kOrdered, 60}, {a, kUnordered, 30}, {c, kUnordered, 30}};
    testing::run_streams(net, streams);
    for (const Stream& s : streams) {
      EXPECT_EQ(s.accepted.size(), s.count);
      const bool from_a = s.node == a;
      testing::expect_exactly_once(s, *logs.at(from_a ? c : a), from_a ? "a" : "c",
                                   s.type == kOrdered);
    }
    EXPECT_TRUE(net.errors.empty()) << net.errors.front().debug_text();
  }

  TestNetwork net{1};
  std::map<std::size_t, std::shared_ptr<HandlerLog>> logs;
  std::map<std::pair<std::size_t, bool>, Traffic> traffic;  // (link, towards b) -> frames
};

TEST_F(RelayReliableNetworkTest, ThroughOneRelayBothWaysOverLossyLinks) {
  for (double drop : {0.1, 0.3}) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::PrintToString(drop) + " seed " + std::to_string(seed));
      exchange(1, drop, seed);
      // The Relay is the far end of link 0 and the near end of link 1: on both it numbered the
      // frames it forwarded and sent some again, and acknowledged, partially acknowledged and
      // asked for what it received.
      for (auto [link, towards_b] : {std::pair{0, false}, std::pair{1, true}}) {
        SCOPED_TRACE("link " + std::to_string(link));
        const Traffic& sent = traffic[{link, towards_b}];
        EXPECT_GT(sent.sequenced, 0u);
        EXPECT_GT(sent.resends, 0u);
        EXPECT_GT(sent.controls.at(kTypeReliableAck), 0u);
        EXPECT_GT(sent.controls.at(kTypeReliablePartialAck), 0u);
        EXPECT_GT(sent.controls.at(kTypeReliablePacketRequest), 0u);
        EXPECT_EQ(sent.unsequenced, 0u);
      }
    }
  }
}

TEST_F(RelayReliableNetworkTest, ThroughTwoRelaysInARowBothWaysOverLossyLinks) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    exchange(2, 0.2, seed);
    // Between the Relays too the frames are numbered and acknowledged.
    for (bool towards_b : {true, false}) {
      const Traffic& between = traffic[std::pair<std::size_t, bool>(1, towards_b)];
      EXPECT_GT(between.sequenced, 0u);
      EXPECT_GT(between.controls.at(kTypeReliableAck), 0u);
    }
  }
}

// A and C have learnt each other behind the Relay (discovery's tables, filled by the test): the
// hop-by-hop protocol stands aside, A keeps its packet pending until C acknowledges it end to end,
// and C's acknowledgement travels back along the Relay's return route, noted in its cache.
TEST_F(RelayReliableNetworkTest, AnEndToEndAcknowledgementIsNotedByTheRelayOnItsWayBack) {
  const std::size_t a = net.add_node("a");  // serves nothing: C is the one destination
  const std::size_t relay = net.add_relay("relay");
  const std::size_t c = add_router("c");
  net.connect(a, relay, LinkOptions{.reliable = true});
  net.connect(relay, c, LinkOptions{.reliable = true});
  net.learn_topology();
  Traffic traffic;
  traffic.watch(net);

  const std::uint32_t values[] = {7, ~7u};
  ASSERT_TRUE(net.node(a).log_now_u32(kOrdered, values, 2));
  std::uint64_t identity = 0;
  {
    auto state = inspect(net.node(a)).state();
    ASSERT_EQ(state->link.e2e_pending.entries.size(), 1u);
    identity = state->link.e2e_pending.entries.begin()->first;
  }
  ASSERT_TRUE(net.run_until_quiet());
  EXPECT_EQ(testing::numbers_from(*logs.at(c), kOrdered, "a"), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(inspect(net.node(a)).state()->link.e2e_pending.entries.empty());
  const std::set<std::uint64_t>* acked =
      acknowledged_nodes(inspect(net.relay(relay)).state()->e2e_acks, identity);
  ASSERT_NE(acked, nullptr);
  EXPECT_EQ(*acked, std::set<std::uint64_t>{sender_hash("c")});
  // Nothing was numbered hop by hop: end-to-end reliability carried the packet.
  EXPECT_EQ(traffic.sequenced, 0u);
  EXPECT_TRUE(traffic.controls.empty());
  EXPECT_TRUE(net.errors.empty());
}

}  // namespace
}  // namespace vrelmox
