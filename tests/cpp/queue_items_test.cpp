/*
 * Pins the byte cost charged for packets and queue records, and the item limits and starting
 * capacities the queues get from default memory limits. Packets and buffers are built with chosen
 * lengths, so each expected cost can be worked out by hand. The cost functions and the tables are
 * called directly, with no router or relay running. Expected values are literals, so a change to a
 * cost rule or a default limit shows up as a named row failing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "packet/packet.hpp"
#include "queue/budget.hpp"
#include "queue/items.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kUnregisteredType = 3000;  // any payload is accepted for it

// Sender length, endpoint count and payload length are what the cost depends on here, so the type,
// the remaining numbers and the payload bytes stay fixed.
Packet packet_with(std::string_view sender, std::vector<std::uint32_t> endpoints,
                   std::size_t payload_length) {
  const std::vector<std::uint8_t> payload(payload_length, 0xAB);
  return Packet::create(kUnregisteredType, endpoints, sender, 1, 1, payload).value();
}

SharedBytes bytes_of(std::size_t length) {
  return make_shared_bytes(std::vector<std::uint8_t>(length, 7));
}

TEST(QueueItemCostTest, DecodedPacketByPayloadStorage) {
  const std::vector<std::uint32_t> three{1, 2, 3};
  // 160 + sender "node" (4) + 3 endpoints (12) = 176 before the payload.
  struct Case {
    const char* what;
    Packet packet;
    std::uint64_t cost;
  };
  // The payload rows sit on both sides of a boundary: 64 bytes cost 240 in all, while one byte
  // more costs 176 + 65 + 72 = 313 because the packet then owns a separate buffer. The shared row
  // carries only 10 bytes, yet still pays 16 for its buffer, giving 202.
  const Case cases[] = {
      {"empty payload", packet_with("node", three, 0), 176},
      {"64 bytes held inside the packet", packet_with("node", three, 64), 176 + 64},
      {"65 bytes in the packet's own buffer", packet_with("node", three, 65), 176 + 65 + 72},
      {"a buffer shared from elsewhere",
       Packet::create_shared(kUnregisteredType, std::make_shared<std::vector<std::uint32_t>>(three),
                             make_shared_string("node"), 1, 1, PacketPayload::share(bytes_of(10)),
                             std::nullopt, nullptr)
           .value(),
       176 + 10 + 16},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_byte_cost(c.packet), c.cost) << c.what;
}

TEST(QueueItemCostTest, RecordsOfEachQueue) {
  const Packet packet = packet_with("ab", {9}, 8);  // 160 + 2 + 4 + 8
  const std::uint64_t decoded = 174;
  struct Case {
    const char* what;
    std::uint64_t got;
    std::uint64_t expected;
  };
  // A packed buffer costs its length plus 16 in the router's records (100 gives 116, 30 gives 46)
  // but its bare length in the relay's. A decoded packet costs the same 174 in either node.
  const Case cases[] = {
      {"router rx, packed", QueueItemTraits<RxItem>::cost({0, PacketForm(bytes_of(100)), 1}), 116},
      {"router rx, decoded", QueueItemTraits<RxItem>::cost({{}, PacketForm(packet), 1}), decoded},
      {"tx routed", tx_item_byte_cost({TxItem::Routed{PacketForm(bytes_of(100))}}), 116},
      {"tx to side", tx_item_byte_cost({TxItem::ToSide{3, PacketForm(packet), 4}}), decoded},
      {"tx reliable resend", tx_item_byte_cost({TxItem::ReliableResend{bytes_of(30), 2}}), 46},
      {"tx e2e retransmit", tx_item_byte_cost({TxItem::E2eRetransmit{77}}), 8},
      {"tx record adds 2", tx_record_byte_cost({{TxItem::E2eRetransmit{77}}, true, 255}), 10},
      {"relay rx, packed", relay_item_byte_cost({PacketForm(bytes_of(100)), 0, 1}), 100},
      {"relay rx, decoded", relay_item_byte_cost({PacketForm(packet), 0, 1}), decoded},
      {"relay tx, packed", relay_tx_item_byte_cost({{}, 1, PacketForm(bytes_of(100)), 1}), 100},
      {"relay replay", relay_replay_item_byte_cost({bytes_of(33), 1, 200}), 33},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Item limits and capacities are checked side by side because they differ: the receive and
// transmit queues start with room for a few records and have far higher limits, while the id
// queues start at their full 128.
TEST(QueueItemCostTest, QueuesOfBothNodesUnderDefaultLimits) {
  const RouterTables router{MemoryConfig{}};
  const RelayTables relay{MemoryConfig{}};
  struct Case {
    const char* what;
    std::uint64_t max_items;
    std::uint64_t capacity;
    std::uint64_t expected_max_items;
    std::uint64_t expected_capacity;
  };
  const Case cases[] = {
      {"router rx", router.rx_queue.max_items(), router.rx_queue.capacity(), 556, 1},
      {"router tx", router.tx_queue.max_items(), router.tx_queue.capacity(), 533, 1},
      {"router ids", router.recent_rx_ids.max_items(), router.recent_rx_ids.capacity(), 128, 128},
      {"relay rx", relay.rx_queue.max_items(), relay.rx_queue.capacity(), 3200, 4},
      {"relay tx", relay.tx_queue.max_items(), relay.tx_queue.capacity(), 2133, 2},
      {"relay replay", relay.replay_queue.max_items(), relay.replay_queue.capacity(), 3200, 4},
      {"relay ids", relay.recent_rx_ids.max_items(), relay.recent_rx_ids.capacity(), 128, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.max_items, c.expected_max_items) << c.what;
    EXPECT_EQ(c.capacity, c.expected_capacity) << c.what;
  }
  // 128 identities at 8 bytes each.
  EXPECT_EQ(router.recent_rx_ids.max_bytes(), 1024u);
}

}  // namespace
}  // namespace vrelmox
