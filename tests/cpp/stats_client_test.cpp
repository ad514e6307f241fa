// The client statistics of one remote node over a node's tables: the sides it is heard on, its
// age, what it reaches, the traffic of those sides, and the document.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "stats/client_stats.hpp"
#include "support/bare_tables.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

using testing::BareTables;
using testing::board;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Three sides; "probe" heard on sides 2 and 0, "other" on side 1.
struct ClientStatsTest : ::testing::Test {
  void SetUp() override {
    // Sides 0 and 2 deliberately share the name "uplink", so a lookup by name instead of by id
    // would confuse them. The announcements below rely on the ids coming out as 0, 1 and 2.
    for (const char* name : {"uplink", "radio", "uplink"}) {
      const std::uint64_t side = node.add_side();
      node.state.sides.find(side)->side_name = make_shared_string(name);
    }
    // Side 2 is announced first and with the older time, so the expected {0, 2} and last_seen_ms
    // of 1000 come from sorting and taking the latest, not from the order of the calls.
    node.announce(2, "probe", {board("probe", {201, 77, 5}, {}, {"gps"})}, 900);
    node.announce(0, "probe", {board("probe", {5, 200}, {}, {"rtc", "gps"})}, 1000);
    node.announce(1, "other", {board("other", {9})}, 1000);
    auto& sides = node.state.counters.sides;
    sides[0].tx_packets = 3;
    sides[0].rx_packets = 4;
    sides[0].tx_bytes = 30;
    // One below the maximum, so adding the 60 bytes of side 2 overflows unless the sum saturates.
    sides[0].rx_bytes = kMax - 1;
    // Only "other" is heard on side 1. If its traffic leaked into the sum for "probe",
    // packets_sent would be 108 instead of 8.
    sides[1].tx_packets = 100;
    sides[2].tx_packets = 5;
    sides[2].rx_packets = 6;
    sides[2].tx_bytes = 50;
    sides[2].rx_bytes = 60;
  }

  std::optional<ClientStats> gather(std::string_view sender, std::uint64_t now_ms) {
    return gather_client_stats(node.state, sender, now_ms);
  }

  BareTables<RouterKind> node;
};

TEST_F(ClientStatsTest, SumsTheSidesTheSenderIsHeardOn) {
  const auto stats = gather("probe", 1500);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->sender_id, "probe");
  EXPECT_EQ(stats->side_ids, (std::vector<std::uint64_t>{0, 2}));
  // One name per side id, at the same index: a name two sides share is listed for each.
  EXPECT_EQ(stats->side_names, (std::vector<std::string>{"uplink", "uplink"}));
  EXPECT_EQ(stats->last_seen_ms, 1000u);
  EXPECT_EQ(stats->age_ms, 500u);
  EXPECT_TRUE(stats->connected);
  // The union of {201, 77, 5} and {5, 200} in ascending order: 5 is listed once, and 200 and 201
  // are left out.
  EXPECT_EQ(stats->reachable_endpoint_ids, (std::vector<std::uint32_t>{5, 77}));
  EXPECT_EQ(stats->reachable_timesync_sources, (std::vector<std::string>{"gps", "rtc"}));
  // Sides 0 and 2 only: 3 + 5 sent, and likewise 4 + 6 packets received and 30 + 50 bytes sent.
  EXPECT_EQ(stats->packets_sent, 8u);
  EXPECT_EQ(stats->packets_received, 10u);
  EXPECT_EQ(stats->bytes_sent, 80u);
  EXPECT_EQ(stats->bytes_received, kMax);  // saturated
}

TEST_F(ClientStatsTest, AgeAndConnection) {
  struct Case {
    std::uint64_t now_ms;
    // Zero when now_ms lies before the last hearing: 500 - 1000 would wrap around in unsigned
    // arithmetic.
    std::uint64_t age_ms;
    // The limit is inclusive: an age of 30000 still counts as connected, 30001 does not.
    bool connected;
  };
  // Last heard at 1000.
  for (const Case& c : std::vector<Case>{
           {500, 0, true}, {1000, 0, true}, {31000, 30000, true}, {31001, 30001, false}}) {
    const auto stats = gather("probe", c.now_ms);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->age_ms, c.age_ms) << c.now_ms;
    EXPECT_EQ(stats->connected, c.connected) << c.now_ms;
  }
}

TEST_F(ClientStatsTest, OnlyTheExactNameIsFound) {
  // A different case, a trailing space, a prefix and the empty name each give no record at all,
  // rather than an empty one.
  for (const char* name : {"Probe", "probe ", "prob", ""}) EXPECT_FALSE(gather(name, 0)) << name;
}

TEST_F(ClientStatsTest, ASideGoneFromTheSideTableKeepsItsIdButNoNameNorTraffic) {
  // The topology entry of side 2 outlives its side (and its counters).
  ASSERT_TRUE(node.state.sides.remove(2));
  // Without its counters, side 2 no longer adds its 5 sent packets, so the sum falls from 8 to the
  // 3 of side 0.
  node.state.counters.sides.erase(2);
  const auto stats = gather("probe", 1000);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->side_ids, (std::vector<std::uint64_t>{0, 2}));
  // The empty string holds the place of side 2, which keeps names and ids matched by index.
  EXPECT_EQ(stats->side_names, (std::vector<std::string>{"uplink", ""}));
  EXPECT_EQ(stats->packets_sent, 3u);
}

TEST_F(ClientStatsTest, Document) {
  // Endpoint 5 stays unregistered, so the document shows both forms: the registered name for 77
  // and the fallback "endpoint_5".
  ASSERT_TRUE(SchemaRegistry::global().register_endpoint(77, "CLIENT_TEST_77", "", false));
  // The quote in the name checks that strings are escaped.
  node.state.sides.find(0)->side_name = make_shared_string("up\"link");
  EXPECT_EQ(write_client_stats_json(*gather("probe", 1500)),
            R"({"sender_id":"probe","connected":true,"side_ids":[0,2],)"
            R"("side_names":["up\"link","uplink"],"last_seen_ms":1000,"age_ms":500,)"
            R"("reachable_endpoints":["endpoint_5","CLIENT_TEST_77"],)"
            R"("reachable_endpoint_ids":[5,77],"reachable_timesync_sources":["gps","rtc"],)"
            R"("packets_sent":8,"packets_received":10,"bytes_sent":80,)"
            R"("bytes_received":18446744073709551615})");
  // The registry is global and outlives this test, so the endpoint is taken out again. The
  // comparison above is an EXPECT, so a mismatch there still reaches this line.
  ASSERT_TRUE(SchemaRegistry::global().remove_endpoint(77));
  // A record without ages writes null for them.
  ClientStats bare;
  bare.sender_id = "x";
  EXPECT_EQ(write_client_stats_json(bare),
            R"({"sender_id":"x","connected":false,"side_ids":[],"side_names":[],)"
            R"("last_seen_ms":null,"age_ms":null,"reachable_endpoints":[],)"
            R"("reachable_endpoint_ids":[],"reachable_timesync_sources":[],"packets_sent":0,)"
            R"("packets_received":0,"bytes_sent":0,"bytes_received":0})");
}

TEST(ClientStatsRelayTest, ARelayGathersFromItsOwnTables) {
  BareTables<RelayKind> relay;
  // The side is not renamed here, so the "side" expected below is the name that add_side gives it.
  relay.add_side();
  relay.announce(0, "probe", {board("probe", {5})}, 10);
  relay.state.counters.sides[0].rx_packets = 2;
  const auto stats = gather_client_stats(relay.state, "probe", 10);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->side_names, (std::vector<std::string>{"side"}));
  EXPECT_EQ(stats->packets_received, 2u);
}

}  // namespace
}  // namespace vrelmox
