// The memory layout document: the budgets a node is built with, what each budgeted structure
// holds, the Relay's form, and a Router's figures gathered around its interrupt receive queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/registry.hpp"
#include "queue/budget.hpp"
#include "stats/memory_layout.hpp"
#include "support/bare_tables.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using nlohmann::ordered_json;
using testing::inspect;

std::string schema_bytes(std::uint64_t plus = 0) {
  return std::to_string(SchemaRegistry::global().memory_bytes() + plus);
}

TEST(MemoryLayoutTest, AFreshRouterWithTheDefaultLimits) {
  const auto router = testing::make_test_router().router;
  EXPECT_EQ(
      router->export_memory_layout_json(),
      R"({"kind":"router","shared_queue_bytes_used":)" + schema_bytes(1024) +
          R"(,"shared_queue_bytes_allocated":102400,"rx_queue_bytes_used":0,)"
          R"("rx_queue_bytes_allocated":102400,"rx_queue_len":0,)"
          R"("isr_rx_queue_bytes_used":0,"isr_rx_queue_bytes_allocated":102400,)"
          R"("isr_rx_queue_len":0,"tx_queue_bytes_used":0,)"
          R"("tx_queue_bytes_allocated":102400,"tx_queue_len":0,"recent_rx_bytes_used":0,)"
          R"("recent_rx_bytes_allocated":1024,"recent_rx_len":0,)"
          R"("delivered_ids_bytes_used":0,"delivered_ids_bytes_allocated":51200,)"
          R"("delivered_ids_len":0,"forwarded_ids_bytes_used":0,)"
          R"("forwarded_ids_bytes_allocated":51200,"forwarded_ids_len":0,)"
          R"("reliable_rx_buffer_bytes_used":0,"reliable_rx_buffer_bytes_allocated":102400,)"
          R"("reliable_rx_buffer_len":0,"side_reassembly_bytes_used":0,)"
          R"("side_reassembly_bytes_allocated":102400,"side_reassembly_len":0,)"
          R"("discovery_bytes_used":0,"discovery_bytes_allocated":102400,"schema_bytes_used":)" +
          schema_bytes() +
          R"(,"schema_bytes_allocated":102400,"network_variable_cache_bytes_used":0,)"
          R"("network_variable_cache_bytes_allocated":102400,"network_variable_cache_len":0})");
}

TEST(MemoryLayoutTest, ARelayHasAReplayQueueAndNoInterruptQueueNorCache) {
  NodeState<RelayKind> relay{MemoryConfig{}};
  const SharedBytes bytes = make_shared_bytes(std::vector<std::uint8_t>(12, 0));
  ASSERT_TRUE(push_replay(relay.tables, RelayReplayItem{bytes, 0, 0}));
  EXPECT_EQ(write_memory_layout_json(gather_memory_layout(relay)),
            R"({"kind":"relay","shared_queue_bytes_used":)" + schema_bytes(1024 + 12) +
                R"(,"shared_queue_bytes_allocated":102400,"rx_queue_bytes_used":0,)"
                R"("rx_queue_bytes_allocated":102400,"rx_queue_len":0,"tx_queue_bytes_used":0,)"
                R"("tx_queue_bytes_allocated":102400,"tx_queue_len":0,)"
                R"("replay_queue_bytes_used":12,"replay_queue_bytes_allocated":102400,)"
                R"("replay_queue_len":1,"recent_rx_bytes_used":0,)"
                R"("recent_rx_bytes_allocated":1024,"recent_rx_len":0,)"
                R"("delivered_ids_bytes_used":0,"delivered_ids_bytes_allocated":51200,)"
                R"("delivered_ids_len":0,"forwarded_ids_bytes_used":0,)"
                R"("forwarded_ids_bytes_allocated":51200,"forwarded_ids_len":0,)"
                R"("reliable_rx_buffer_bytes_used":0,"reliable_rx_buffer_bytes_allocated":102400,)"
                R"("reliable_rx_buffer_len":0,"side_reassembly_bytes_used":0,)"
                R"("side_reassembly_bytes_allocated":102400,"side_reassembly_len":0,)"
                R"("discovery_bytes_used":0,"discovery_bytes_allocated":102400,)"
                R"("schema_bytes_used":)" +
                schema_bytes() + R"(,"schema_bytes_allocated":102400})");
}

TEST(MemoryLayoutTest, BudgetedStructures) {
  // A ring of 200 ids would take 1600 bytes: it gets the whole budget of 1000.
  const NodeState<RouterKind> small{MemoryConfig{1000, 200, 128, 3.2}};
  EXPECT_EQ(gather_memory_layout(small).recent_rx, (BudgetFigures{0, 1000, 0}));
  EXPECT_EQ(gather_memory_layout(small).shared_allocated, 1000u);

  NodeState<RouterKind> node{MemoryConfig{}};
  MemoryLayout layout = gather_memory_layout(node);
  std::uint64_t shared_before = layout.shared_used;
  // Each recorded id: 8 bytes and one item, no change to the shared total (the ring counts by
  // its budget).
  ASSERT_TRUE(check_and_record_recent_id(node.tables, 1).has_value());
  ASSERT_TRUE(check_and_record_recent_id(node.tables, 2).has_value());
  layout = gather_memory_layout(node);
  EXPECT_EQ(layout.recent_rx, (BudgetFigures{16, 1024, 2}));
  EXPECT_EQ(layout.shared_used, shared_before);
  // Each identity remembered as delivered: 12 bytes of the shared total, within half the budget.
  ASSERT_EQ(check_and_remember_delivery(node.tables, 3).value(), DeliveryFilter::New);
  layout = gather_memory_layout(node);
  EXPECT_EQ(layout.delivered_ids, (BudgetFigures{12, 51200, 1}));
  EXPECT_EQ(layout.shared_used, shared_before + 12u);
  shared_before += 12;
  // So does each identity passed on, with the side it came in on (20 bytes), within the same
  // half.
  ASSERT_EQ(remember_copy_side(node.tables, 4, 1, true).way, CopyWay::First);
  layout = gather_memory_layout(node);
  EXPECT_EQ(layout.forwarded_ids, (BudgetFigures{20, 51200, 1}));
  EXPECT_EQ(layout.shared_used, shared_before + 20u);
  shared_before += 20;
  // Buffered reliable frames: length + 16 each; the topology by its estimate (112 per side, 104
  // and the name per announcer).
  const SharedBytes frame = make_shared_bytes(std::vector<std::uint8_t>(10, 0));
  ASSERT_TRUE(store_budgeted_entry(node.tables, 0, 40, 3, frame));
  record_announcer(node.tables.topology, 0, "ab", 0, [](TopologyAnnouncer&) { return true; });
  layout = gather_memory_layout(node);
  EXPECT_EQ(layout.reliable_rx_buffer, (BudgetFigures{26, 102400, 1}));
  EXPECT_EQ(layout.discovery_used, 112u + 104u + 2u);
  EXPECT_EQ(layout.shared_used, shared_before + 26u + layout.discovery_used);
}

TEST(MemoryLayoutTest, NetworkVariableCacheByPacketCost) {
  // A 10-byte sender id, 2 endpoints and a 4-byte inline payload: 160 + 10 + 8 + 4.
  const std::vector<std::uint32_t> endpoints{60, 61};
  const std::vector<std::uint8_t> payload{1, 2, 3, 4};
  auto packet =
      Packet::create(testing::register_test_type(700, 1), endpoints, "sensor-one", 5, 0, payload);
  ASSERT_TRUE(packet);
  NetworkVariableState variables;
  variables.cache.emplace(700, NetworkVariableCacheEntry{*packet, 5});
  EXPECT_EQ(network_variable_cache_fill(variables), (QueueFill{1, 182}));

  const auto router = testing::make_test_router().router;
  inspect(router).state()->network_variables.cache.emplace(700,
                                                           NetworkVariableCacheEntry{*packet, 5});
  const auto doc = ordered_json::parse(router->export_memory_layout_json());
  EXPECT_EQ(doc["network_variable_cache_bytes_used"], 182);
  EXPECT_EQ(doc["network_variable_cache_len"], 1);
  // The cache is not part of the shared total.
  EXPECT_EQ(doc["shared_queue_bytes_used"], SchemaRegistry::global().memory_bytes() + 1024);
}

TEST(MemoryLayoutTest, TheInterruptQueueCountsUnlessAnotherThreadHoldsItsFlag) {
  const auto router = testing::make_test_router().router;
  const SharedBytes bytes = make_shared_bytes(std::vector<std::uint8_t>(20, 0));
  {
    BusyFlagGuard held(inspect(router).isr_rx_flag());
    ASSERT_TRUE(held);
    inspect(router).isr_rx_queue(held).push_back(RxItem{std::nullopt, PacketForm(bytes), 0, 0});
    // Held elsewhere: both figures read 0, and the export does not wait.
    const auto busy = ordered_json::parse(router->export_memory_layout_json());
    EXPECT_EQ(busy["isr_rx_queue_bytes_used"], 0);
    EXPECT_EQ(busy["isr_rx_queue_len"], 0);
    EXPECT_EQ(router->export_runtime_stats().queues.rx_len, 0u);
  }
  const auto free = ordered_json::parse(router->export_memory_layout_json());
  EXPECT_EQ(free["isr_rx_queue_bytes_used"], 36);  // packed bytes cost their length + 16
  EXPECT_EQ(free["isr_rx_queue_len"], 1);
  EXPECT_EQ(free["rx_queue_len"], 0);
  const RuntimeStats stats = router->export_runtime_stats();
  EXPECT_EQ(stats.queues.rx_len, 1u);
  EXPECT_EQ(stats.queues.rx_bytes, 36u);
  // The flag is released again after each export.
  EXPECT_TRUE(BusyFlagGuard(inspect(router).isr_rx_flag()).claimed());
}

}  // namespace
}  // namespace vrelmox
