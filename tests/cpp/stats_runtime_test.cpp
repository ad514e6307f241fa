// The runtime statistics over both node kinds' tables: what each figure is gathered from, the
// order of the route rows, the link balancing figures, and the document's bytes and key order.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "queue/budget.hpp"
#include "stats/runtime_stats.hpp"
#include "support/bare_tables.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

using nlohmann::ordered_json;
using testing::BareTables;

// Checks how a node's tables are turned into a statistics snapshot and then into JSON. Most tests
// fill a BareTables node directly, call gather_runtime_stats, and look either at the returned
// fields or at the document, parsed or as raw text where the exact bytes matter. The profile and
// link balancing tests call their functions without a node. Shared-queue totals include the size
// of the global schema registry, so expected values ask the registry at run time instead of fixing
// a number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Returns the keys in document order, which works because ordered_json does not sort them; the
// order checks depend on that.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Gathers, writes and parses in one step for either node kind. The extras carry figures that the
// node state does not hold, such as the fill of the interrupt queue, and default to zero.
template <class Kind>
ordered_json document(const NodeState<Kind>& state, std::uint64_t now_ms = 0,
                      const RuntimeStatsExtras& extras = {}) {
  return ordered_json::parse(write_runtime_stats_json(gather_runtime_stats(state, now_ms, extras)));
}

// The expected members of one side object, in order. Whole lists are compared, so adding, renaming
// or moving a member in the writer requires the same change here.
const std::vector<std::string> kSideKeys{"side_id",
                                         "side_name",
                                         "reliable_enabled",
                                         "link_local_enabled",
                                         "header_template_enabled",
                                         "max_frame_bytes",
                                         "compact_header_target_bytes",
                                         "max_side_transport_templates",
                                         "side_transport_profile",
                                         "ingress_enabled",
                                         "egress_enabled",
                                         "tx_packets",
                                         "tx_bytes",
                                         "rx_packets",
                                         "rx_bytes",
                                         "relayed_tx_packets",
                                         "relayed_tx_bytes",
                                         "relayed_rx_packets",
                                         "relayed_rx_bytes",
                                         "local_delivery_packets",
                                         "tx_retries",
                                         "tx_handler_failures",
                                         "local_handler_failures",
                                         "total_handler_retries",
                                         "reliable_frames_given_up",
                                         "reliable_gaps_skipped",
                                         "side_transport_full_frames",
                                         "side_transport_compact_frames",
                                         "side_transport_compact_delta_frames",
                                         "side_transport_compact_omitted_timestamp_frames",
                                         "side_transport_chunk_frames",
                                         "side_transport_raw_bytes",
                                         "side_transport_wire_bytes",
                                         "side_transport_bytes_saved",
                                         "side_transport_compact_target_misses",
                                         "side_transport_template_evictions",
                                         "side_transport_unknown_template_drops",
                                         "side_transport_tx_template_count",
                                         "side_transport_rx_template_count",
                                         "side_transport_min_compact_overhead_bytes",
                                         "side_transport_max_compact_overhead_bytes",
                                         "adaptive",
                                         "data_types"};

TEST(RuntimeStatsTest, ANodeWithNothingIsSixEmptyListsAndItsFigures) {
  BareTables<RouterKind> router;
  const std::string shared =
      std::to_string(SchemaRegistry::global().memory_bytes() + 1024);  // + the recent-id ring
  // The clock is set to 5000 and no figure of an empty node picks it up. The shared total is not
  // zero even here, because the registry and the recent-id ring are charged before anything is
  // queued.
  EXPECT_EQ(write_runtime_stats_json(gather_runtime_stats(router.state, 5000)),
            R"({"sides":[],"route_modes":[],"route_overrides":[],"typed_route_overrides":[],)"
            R"("route_weights":[],"route_priorities":[],"queues":{"rx_len":0,"rx_bytes":0,)"
            R"("tx_len":0,"tx_bytes":0,"replay_len":0,"replay_bytes":0,"recent_rx_len":0,)"
            R"("recent_rx_bytes":0,"reliable_rx_buffered_len":0,"reliable_rx_buffered_bytes":0,)"
            R"("shared_queue_bytes_used":)" +
                shared +
                R"(,"queued_packets_evicted":0,"received_packets_without_target":0,)"
                R"("received_packets_dropped":0},)"
                R"("reliable":{"reliable_return_route_count":0,"end_to_end_pending_count":0,)"
                R"("end_to_end_pending_destination_count":0,"end_to_end_acked_cache_count":0,)"
                R"("reliable_frames_given_up":0,"reliable_gaps_skipped":0,"end_to_end_given_up":0,)"
                R"("delivered_ids_forgotten":0,"forwarded_ids_unremembered":0,)"
                R"("late_copies_dropped":0},)"
                R"("discovery":{"route_count":0,"announcer_count":0,)"
                R"("current_announce_interval_ms":250,"next_announce_ms":0,"poll_failures":0,)"
                R"("topology_refused":0},)"
                R"("total_handler_failures":0,"total_handler_retries":0})");
}

TEST(RuntimeStatsTest, AnUnusedSideHasItsFortyThreeMembersInOrder) {
  BareTables<RouterKind> router;
  router.add_side();
  // The expected text runs on into the next top-level key. That pins the end of the side object
  // and of the list as well: data_types must be the last member, and no second side may follow.
  const std::string side_object =
      R"({"sides":[{"side_id":0,"side_name":"side","reliable_enabled":false,)"
      R"("link_local_enabled":false,"header_template_enabled":false,"max_frame_bytes":0,)"
      R"("compact_header_target_bytes":0,"max_side_transport_templates":64,)"
      R"("side_transport_profile":"canonical","ingress_enabled":true,"egress_enabled":true,)"
      R"("tx_packets":0,"tx_bytes":0,"rx_packets":0,"rx_bytes":0,"relayed_tx_packets":0,)"
      R"("relayed_tx_bytes":0,"relayed_rx_packets":0,"relayed_rx_bytes":0,)"
      R"("local_delivery_packets":0,"tx_retries":0,"tx_handler_failures":0,)"
      R"("local_handler_failures":0,"total_handler_retries":0,"reliable_frames_given_up":0,)"
      R"("reliable_gaps_skipped":0,"side_transport_full_frames":0,)"
      R"("side_transport_compact_frames":0,"side_transport_compact_delta_frames":0,)"
      R"("side_transport_compact_omitted_timestamp_frames":0,"side_transport_chunk_frames":0,)"
      R"("side_transport_raw_bytes":0,"side_transport_wire_bytes":0,)"
      R"("side_transport_bytes_saved":0,"side_transport_compact_target_misses":0,)"
      R"("side_transport_template_evictions":0,"side_transport_unknown_template_drops":0,)"
      R"("side_transport_tx_template_count":0,)"
      R"("side_transport_rx_template_count":0,"side_transport_min_compact_overhead_bytes":null,)"
      R"("side_transport_max_compact_overhead_bytes":null,"adaptive":{)"
      R"("auto_balancing_enabled":true,"estimated_capacity_bps":1,"peak_capacity_bps":1,)"
      R"("current_usage_bps":0,"peak_usage_bps":0,"available_headroom_bps":1,)"
      R"("effective_weight":1,"last_observed_ms":0,"sample_count":0},"data_types":[]}],)"
      R"("route_modes")";
  // Only the leading part is compared; the text after it is covered by the test of the empty node.
  EXPECT_EQ(
      write_runtime_stats_json(gather_runtime_stats(router.state, 0)).substr(0, side_object.size()),
      side_object);
  // The Relay's document has the same members, and the same top-level keys.
  BareTables<RelayKind> relay;
  // For the Relay the keys are compared and not the values, so this proves that both kinds share
  // one document shape and nothing about their figures.
  relay.add_side();
  const ordered_json relay_doc = document(relay.state);
  EXPECT_EQ(keys_of(relay_doc["sides"][0]), kSideKeys);
  EXPECT_EQ(keys_of(relay_doc), keys_of(document(router.state)));
}

TEST(RuntimeStatsTest, SideCountersTemplatesAndEscapedNames) {
  BareTables<RouterKind> router;
  const std::uint64_t side = router.add_side();
  {
    NodeSide* record = router.state.sides.find(side);
    // The name holds a quote, a backslash and a line feed, so it needs three different escapes in
    // the written text.
    record->side_name = make_shared_string("radio \"1\"\\\n");
    SideCounters& c = router.state.counters.sides[side];
    c.tx_packets = kMax;
    c.rx_bytes = 77;
    c.local_delivery_packets = 3;
    c.side_transport_template_evictions = 2;
    // Zero is stored on purpose: these two figures read null on an unused side, so a writer that
    // treated zero as unset would lose a real measurement.
    c.side_transport_min_compact_overhead_bytes = 0;
    c.side_transport_max_compact_overhead_bytes = 9;
    // Type 19 is filled before type 3, yet the rows are expected in ascending type order, 3 and
    // then 19.
    c.data_types[19].tx_bytes = 5;
    c.data_types[3].handler_failures = 1;
    c.reliable_frames_given_up = 4;
    c.reliable_gaps_skipped = 6;
    // Figures the document does not carry.
    c.data_types[19].reliable_frames_given_up = 4;
    SideTransportState& framing = router.state.link.side_transport[side];
    // Three entries going out and one coming in give different counts, so swapping the two
    // directions would be noticed.
    framing.tx_template_ids = {{11, 1}, {12, 2}, {13, 3}};
    framing.rx_templates[1] = SideTemplate{};
  }
  // The raw text is kept beside the parsed form because parsing undoes the escapes, and the first
  // two checks are about the characters actually written.
  const std::string text = write_runtime_stats_json(gather_runtime_stats(router.state, 0));
  EXPECT_NE(text.find(R"("side_name":"radio \"1\"\\\n")"), std::string::npos);
  EXPECT_NE(text.find(R"("tx_packets":18446744073709551615,)"), std::string::npos);
  const ordered_json s = ordered_json::parse(text)["sides"][0];
  EXPECT_EQ(s["side_name"], "radio \"1\"\\\n");
  EXPECT_EQ(s["rx_bytes"], 77);
  EXPECT_EQ(s["local_delivery_packets"], 3);
  EXPECT_EQ(s["side_transport_template_evictions"], 2);
  EXPECT_EQ(s["reliable_frames_given_up"], 4);
  EXPECT_EQ(s["reliable_gaps_skipped"], 6);
  EXPECT_EQ(s["side_transport_tx_template_count"], 3);
  EXPECT_EQ(s["side_transport_rx_template_count"], 1);
  EXPECT_EQ(s["side_transport_min_compact_overhead_bytes"], 0);  // present zero, not null
  EXPECT_EQ(s["side_transport_max_compact_overhead_bytes"], 9);
  EXPECT_EQ(keys_of(s), kSideKeys);
  ASSERT_EQ(s["data_types"].size(), 2u);
  // Dumping the parsed row gives compact text in its original key order, so this one comparison
  // covers all its members, including the zero ones. It also shows that the per-type give-up count
  // set above has no key here.
  EXPECT_EQ(s["data_types"][0].dump(),
            R"({"data_type":3,"tx_packets":0,"tx_bytes":0,"rx_packets":0,"rx_bytes":0,)"
            R"("relayed_tx_packets":0,"relayed_tx_bytes":0,"relayed_rx_packets":0,)"
            R"("relayed_rx_bytes":0,"tx_retries":0,"handler_failures":1})");
  EXPECT_EQ(s["data_types"][1]["data_type"], 19);
  EXPECT_EQ(s["data_types"][1]["tx_bytes"], 5);
}

TEST(RuntimeStatsTest, SideIdsSkipRemovedSlotsAndSwitchesAreCopied) {
  BareTables<RouterKind> router;
  for (int i = 0; i < 3; ++i) router.add_side();
  // Removing the middle side leaves a gap in the ids. The remaining sides keep 0 and 2, so a row's
  // position in the list must not be used as its side id.
  ASSERT_TRUE(remove_node_side(router.state, 1, 0));
  NodeSide* last = router.state.sides.find(2);
  last->reliable_enabled = true;
  last->link_local_enabled = true;
  // Egress is switched off while ingress stays on, so the checks below would catch one being
  // copied into the other.
  last->egress_enabled = false;
  const RuntimeStats stats = gather_runtime_stats(router.state, 0);
  ASSERT_EQ(stats.sides.size(), 2u);
  EXPECT_EQ(stats.sides[0].side_id, 0u);
  EXPECT_EQ(stats.sides[1].side_id, 2u);
  EXPECT_TRUE(stats.sides[1].reliable_enabled);
  EXPECT_TRUE(stats.sides[1].link_local_enabled);
  EXPECT_TRUE(stats.sides[1].ingress_enabled);
  EXPECT_FALSE(stats.sides[1].egress_enabled);
}

// What a side gave up hop by hop stays in the node's totals when the side is removed, for both
// node kinds: a loss once counted is never taken back (the side's own record leaves with it, and
// a side that takes its id starts from zero).
template <class Kind>
void removed_side_losses_stay() {
  BareTables<Kind> node;
  const std::uint64_t kept = node.add_side();
  const std::uint64_t removed = node.add_side();
  // The side to be removed gets three give-ups and one skipped gap, the other side a single
  // give-up. The node totals must therefore be 4 and 1 after the removal, although the surviving
  // side accounts for just 1 and 0.
  for (int i = 0; i < 3; ++i) count_reliable_given_up(node.state.counters, removed, 19);
  count_reliable_gap_skipped(node.state.counters, removed, 19);
  count_reliable_given_up(node.state.counters, kept, 19);
  ASSERT_TRUE(remove_node_side(node.state, removed, 0));
  RuntimeStats stats = gather_runtime_stats(node.state, 0);
  EXPECT_EQ(stats.reliable.reliable_frames_given_up, 4u);
  EXPECT_EQ(stats.reliable.reliable_gaps_skipped, 1u);
  // The new side takes the freed id, which is the case where old counts could leak into a new side
  // or be lost from the totals.
  ASSERT_EQ(node.add_side(), removed);
  count_reliable_given_up(node.state.counters, removed, 19);
  stats = gather_runtime_stats(node.state, 0);
  // Four losses from before plus one on the new side make 5, while the row of the new side shows
  // 1. The node totals can thus exceed the sum over the listed sides.
  EXPECT_EQ(stats.reliable.reliable_frames_given_up, 5u);
  ASSERT_EQ(stats.sides.size(), 2u);
  EXPECT_EQ(stats.sides[1].counters.reliable_frames_given_up, 1u);
  EXPECT_EQ(stats.sides[1].counters.reliable_gaps_skipped, 0u);
}

TEST(RuntimeStatsTest, HopByHopLossesOfARemovedSideStayInTheTotals) {
  removed_side_losses_stay<RouterKind>();
  removed_side_losses_stay<RelayKind>();
}

TEST(RuntimeStatsTest, ReportedProfile) {
  // The reported name depends on more than the stored profile. With neither header templates nor a
  // frame limit, even a stored Ipv6Like reads "canonical". Once either is set, a stored Canonical
  // reads "template" and the other profiles read as their own names; for example Ipv4Like with a
  // limit of 128 and no templates gives "ipv4_like".
  struct Case {
    SideTransportProfile stored;
    bool templates;
    std::uint64_t max_frame_bytes;
    const char* reported;
  };
  const std::vector<Case> cases{
      {SideTransportProfile::Canonical, false, 0, "canonical"},
      {SideTransportProfile::Canonical, false, 64, "template"},
      {SideTransportProfile::Canonical, true, 0, "template"},
      {SideTransportProfile::Template, true, 0, "template"},
      {SideTransportProfile::Ipv6Like, false, 0, "canonical"},
      {SideTransportProfile::Ipv6Like, true, 0, "ipv6_like"},
      {SideTransportProfile::Ipv4Like, false, 128, "ipv4_like"},
  };
  for (const Case& c : cases) {
    SideTransportConfig settings;
    settings.side_transport_profile = c.stored;
    settings.header_template_enabled = c.templates;
    settings.max_frame_bytes = c.max_frame_bytes;
    // The function returns a C string, so EXPECT_STREQ compares the characters; EXPECT_EQ would
    // compare addresses.
    EXPECT_STREQ(reported_side_transport_profile(settings), c.reported)
        << static_cast<int>(c.stored) << " " << c.templates << " " << c.max_frame_bytes;
  }
}

TEST(RuntimeStatsTest, AdaptiveFigures) {
  // Builds a probe from the five values that matter to the arithmetic. The observation time 700
  // and the sample count 4 are fixed, and should come through unchanged in each case.
  const auto probe = [](std::uint64_t estimate, std::uint64_t peak, std::uint64_t window_start,
                        std::uint64_t window_bytes, std::uint64_t peak_usage) {
    LinkProbe p;
    p.estimated_capacity_bps = estimate;
    p.peak_capacity_bps = peak;
    p.usage_window_start_ms = window_start;
    p.usage_window_bytes = window_bytes;
    p.peak_usage_bps = peak_usage;
    p.last_observed_ms = 700;
    p.sample_count = 4;
    return p;
  };
  struct Case {
    const char* what;
    LinkProbe probe;
    std::uint64_t now_ms;
    // The positional values follow the order of the adaptive object in the document: enabled flag,
    // estimated and peak capacity, current and peak usage, headroom, weight, last observation,
    // sample count.
    AdaptiveStats expected;
  };
  // Usage is window bytes times 1000 over the elapsed milliseconds. In the first case 2000 bytes
  // in 1000 ms give 2000, and the peak capacity 6000 less that leaves a headroom of 4000.
  // Capacities are at least 1, and a peak is never reported below its current value. Headroom
  // stops at 0, but the weight, which otherwise equals it, stops at 1. A window start of 0 means
  // no window, so its 500 bytes count for nothing.
  const std::vector<Case> cases{
      {"measured, usage below capacity",
       probe(4000, 6000, 1000, 2000, 100),
       2000,
       {true, 4000, 6000, 2000, 2000, 4000, 4000, 700, 4}},
      {"no window yet", probe(0, 0, 0, 500, 0), 2000, {true, 1, 1, 0, 0, 1, 1, 700, 4}},
      {"window starting after now counts 1 ms",
       probe(10, 0, 3000, 2, 0),
       2000,
       {true, 10, 10, 2000, 2000, 0, 1, 700, 4}},
      {"usage past 2^64 - 1", probe(5, 5, 1, kMax, 0), 2, {true, 5, 5, kMax, kMax, 0, 1, 700, 4}},
      {"stored peak above current",
       probe(9, 0, 1000, 1, 50),
       2000,
       {true, 9, 9, 1, 50, 8, 8, 700, 4}},
  };
  // The label is streamed into the failure message because the structs alone would not tell which
  // case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(adaptive_stats(&c.probe, c.now_ms), c.expected) << c.what;
  }
  // A side without a probe is an unmeasured one.
  EXPECT_EQ(adaptive_stats(nullptr, 5000), (AdaptiveStats{true, 1, 1, 0, 0, 1, 1, 0, 0}));
}

// The five route lists: by source side with the node's own packets (absent source) after every
// side, then by the rest of each row's key.
TEST(RuntimeStatsTest, RouteRowsPutTheAbsentSourceLast) {
  BareTables<RouterKind> router;
  RouteTable& routes = router.state.routes;
  // Left empty, this stands for the node's own packets and is written as null in the rows.
  const SourceSide own;
  // The entries are listed out of order, with the empty source in first and middle positions, so
  // the expected order cannot come from the order of insertion.
  routes.route_overrides = {
      {{own, 1}, true}, {{2, 0}, false}, {{0, 2}, true}, {{own, 0}, false}, {{0, 1}, false}};
  routes.typed_route_overrides = {
      {{own, 7, 1}, false}, {{1, 20, 0}, true}, {{1, 7, 2}, true}, {{1, 7, 0}, false}};
  routes.route_weights = {{{own, 0}, 3}, {{1, 2}, 9}, {{1, 0}, 4}};
  routes.route_priorities = {{{own, 2}, 1}, {{0, 1}, 2}};
  // Modes and cursors live in separate tables but share one list in the document. Source 1 is in
  // both, source 0 has just a mode and the empty source just a cursor.
  routes.selection_cursors = {{own, 5}, {1, 2}};
  routes.route_modes = {{1, 1}, {0, 2}};
  // The tables themselves order the absent source first.
  ASSERT_FALSE(routes.route_overrides.begin()->first.first.has_value());
  const ordered_json doc = document(router.state);
  // A source gets a row if either table has it, and the missing half is filled in: source 0 shows
  // cursor 0, and the null source shows a null mode with its cursor 5.
  EXPECT_EQ(doc["route_modes"].dump(),
            R"([{"src_side_id":0,"selection_mode":"Failover","cursor":0},)"
            R"({"src_side_id":1,"selection_mode":"Weighted","cursor":2},)"
            R"({"src_side_id":null,"selection_mode":null,"cursor":5}])");
  // An empty optional compares less than any number, so copying the table in its own order would
  // put the null rows first. Destinations still ascend within each source, the null one included.
  EXPECT_EQ(doc["route_overrides"].dump(),
            R"([{"src_side_id":0,"dst_side_id":1,"enabled":false},)"
            R"({"src_side_id":0,"dst_side_id":2,"enabled":true},)"
            R"({"src_side_id":2,"dst_side_id":0,"enabled":false},)"
            R"({"src_side_id":null,"dst_side_id":0,"enabled":false},)"
            R"({"src_side_id":null,"dst_side_id":1,"enabled":true}])");
  // The data type ranks above the destination: for source 1, type 7 to side 2 comes before type 20
  // to side 0.
  EXPECT_EQ(doc["typed_route_overrides"].dump(),
            R"([{"src_side_id":1,"data_type":7,"dst_side_id":0,"enabled":false},)"
            R"({"src_side_id":1,"data_type":7,"dst_side_id":2,"enabled":true},)"
            R"({"src_side_id":1,"data_type":20,"dst_side_id":0,"enabled":true},)"
            R"({"src_side_id":null,"data_type":7,"dst_side_id":1,"enabled":false}])");
  EXPECT_EQ(doc["route_weights"].dump(), R"([{"src_side_id":1,"dst_side_id":0,"weight":4},)"
                                         R"({"src_side_id":1,"dst_side_id":2,"weight":9},)"
                                         R"({"src_side_id":null,"dst_side_id":0,"weight":3}])");
  EXPECT_EQ(doc["route_priorities"].dump(),
            R"([{"src_side_id":0,"dst_side_id":1,"priority":2},)"
            R"({"src_side_id":null,"dst_side_id":2,"priority":1}])");
}

TEST(RuntimeStatsTest, RouterQueuesCountTheInterruptQueueAndNoReplay) {
  BareTables<RouterKind> router;
  RouterTables& tables = router.state.tables;
  const std::uint64_t side = router.add_side();
  const auto packed = make_shared_bytes(std::vector<std::uint8_t>(20, 0));
  ASSERT_TRUE(push_rx(tables, RxItem{side, PacketForm(packed), 0, 0}));
  ASSERT_TRUE(check_and_record_recent_id(tables, 99).has_value());
  // The same 20-byte buffer already sits in the receive queue. Each place that holds it is charged
  // in full, so sharing the bytes does not lower the figures.
  ASSERT_TRUE(store_budgeted_entry(tables, side, 40, 5, packed));
  ASSERT_TRUE(store_budgeted_entry(tables, side, 41, 9, packed));
  // The caller passes the interrupt queue's fill, here 2 items and 100 bytes, because that queue
  // is not part of the node state. It is added to the receive figures below: 1 + 2 items and 36 +
  // 100 bytes.
  const QueueStats q = gather_runtime_stats(router.state, 0, {{2, 100}, 0}).queues;
  EXPECT_EQ(q.rx_len, 1u + 2u);
  EXPECT_EQ(q.rx_bytes, 36u + 100u);  // packed bytes cost their length + 16
  EXPECT_EQ(q.tx_len, 0u);
  EXPECT_EQ(q.replay_len, 0u);
  EXPECT_EQ(q.replay_bytes, 0u);
  EXPECT_EQ(q.recent_rx_len, 1u);
  EXPECT_EQ(q.recent_rx_bytes, 8u);
  EXPECT_EQ(q.reliable_rx_buffered_len, 2u);
  EXPECT_EQ(q.reliable_rx_buffered_bytes, 2u * (20u + 16u));
  // The recent-id ring counts by its whole budget; the interrupt queue not at all.
  EXPECT_EQ(q.shared_queue_bytes_used, 36u + 1024u + 72u + SchemaRegistry::global().memory_bytes());
}

TEST(RuntimeStatsTest, RelayQueuesCountTheReplayQueue) {
  BareTables<RelayKind> relay;
  const auto packed = make_shared_bytes(std::vector<std::uint8_t>(30, 0));
  // The replay item and the transmit item share one 30-byte buffer and are charged 30 each. A
  // Relay's items cost their plain length, without the 16 extra bytes a Router's packed items
  // carry.
  ASSERT_TRUE(push_replay(relay.state.tables, RelayReplayItem{packed, 0, 0}));
  ASSERT_TRUE(push_tx(relay.state.tables, RelayTxItem{std::nullopt, 0, PacketForm(packed), 0}));
  const QueueStats q = gather_runtime_stats(relay.state, 0).queues;
  EXPECT_EQ(q.replay_len, 1u);
  EXPECT_EQ(q.replay_bytes, 30u);
  EXPECT_EQ(q.tx_len, 1u);
  EXPECT_EQ(q.tx_bytes, 30u);
  EXPECT_EQ(q.shared_queue_bytes_used, 30u + 30u + 1024u + SchemaRegistry::global().memory_bytes());
  EXPECT_EQ(q.queued_packets_evicted, 0u);
  // What the budget evicts from any of the three queues is counted.
  for (QueueBudgetClass cls :
       {QueueBudgetClass::ReplayQueue, QueueBudgetClass::TxQueue, QueueBudgetClass::RxQueue}) {
    // A fresh item goes in before each eviction, so there is something to evict in every round.
    // The counter started at 0, as checked above, and three rounds must bring it to 3.
    ASSERT_TRUE(push_rx(relay.state.tables, RelayRxItem{PacketForm(packed), 0, 0}));
    ASSERT_TRUE(evict_for_shared_budget(relay.state.tables, cls));
  }
  EXPECT_EQ(gather_runtime_stats(relay.state, 0).queues.queued_packets_evicted, 3u);
}

TEST(RuntimeStatsTest, ReliableAndDiscoveryFigures) {
  // A generic lambda, so that both node kinds receive identical state and any difference in their
  // figures comes from the gathering.
  const auto fill = [](auto& node) {
    LinkTables& link = node.state.link;
    link.return_routes.routes = {{1, 0}, {2, 0}, {3, 1}};
    const SharedBytes bytes = make_shared_bytes(std::vector<std::uint8_t>());
    E2ePendingEntry two{PacketForm(bytes)};
    // Two destinations here and one in the next entry: two pending packets with three
    // destinations, which keeps the two counts apart.
    two.destinations = {{10, 0}, {11, 1}};
    E2ePendingEntry one{PacketForm(bytes)};
    one.destinations = {{12, 0}};
    link.e2e_pending.entries.emplace(100, std::move(two));
    link.e2e_pending.entries.emplace(101, std::move(one));
    // Sender "a" is heard on sides 0 and 3. Routes are counted by side and announcers by side and
    // sender, giving 2 routes and 3 announcers.
    node.announce(0, "a", {}, 10);
    node.announce(0, "b", {}, 10);
    node.announce(3, "a", {}, 10);
    node.state.discovery.current_announce_interval_ms = 4000;
    node.state.discovery.next_announce_ms = 9000;
    node.state.counters.total_handler_failures = 6;
    node.state.counters.total_handler_retries = kMax;
    // Give-ups: the sides' hop-by-hop ones are summed (saturating), the end-to-end ones are the
    // node's own.
    node.state.counters.sides[0].reliable_frames_given_up = 2;
    // Neither node has had a side added, so these records exist only in the counters. The totals
    // are summed from there, 2 + 5 = 7, and do not need a matching side.
    node.state.counters.sides[3].reliable_frames_given_up = 5;
    node.state.counters.sides[0].reliable_gaps_skipped = kMax;
    // One more than the largest value has to stay at the largest value; a plain addition would
    // wrap to 0 and hide the losses.
    node.state.counters.sides[3].reliable_gaps_skipped = 1;
    node.state.counters.end_to_end_given_up = 7;
    node.state.tables.delivered_ids_forgotten = 9;
  };
  BareTables<RouterKind> router;
  fill(router);
  BareTables<RelayKind> relay;
  fill(relay);
  const RuntimeStats r = gather_runtime_stats(router.state, 0);
  // In order: 3 return routes, 2 pending packets, 3 destinations, no cached acknowledgements, 7
  // hop-by-hop give-ups, the saturated gaps, 7 end-to-end give-ups and 9 forgotten ids. Members
  // not listed take their defaults, so they are compared too.
  EXPECT_EQ(r.reliable, (ReliableStats{3, 2, 3, 0, 7, kMax, 7, 9}));
  EXPECT_EQ(document(router.state)["reliable"]["end_to_end_given_up"], 7);
  EXPECT_EQ(document(router.state)["reliable"]["delivered_ids_forgotten"], 9);
  EXPECT_EQ(r.discovery, (DiscoveryStats{2, 3, 4000, 9000}));
  EXPECT_EQ(r.total_handler_failures, 6u);
  EXPECT_EQ(r.total_handler_retries, kMax);
  // A Relay keeps no pending deliveries; its acknowledgement cache is its own table.
  const RuntimeStats y = gather_runtime_stats(relay.state, 0, {{}, 8});
  // The pending entries were filled in for the Relay too, yet both pending counts must read 0. The
  // cache count shows the 8 passed in, and the remaining figures match the Router's.
  EXPECT_EQ(y.reliable, (ReliableStats{3, 0, 0, 8, 7, kMax, 7, 9}));
  EXPECT_EQ(y.discovery, r.discovery);
}

}  // namespace
}  // namespace vrelmox
