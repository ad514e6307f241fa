// Queue priorities of received and outgoing work, and putting outgoing work on the queue.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "support/node_access.hpp"
#include "support/router_support.hpp"

namespace vrelmox {
namespace {

using testing::inspect;

using testing::make_test_packet;
using testing::make_test_router;
using testing::pack_test_packet;
using testing::register_test_type;

// Checks how a type's registered priority turns into the number a queue record is ordered by. The
// fixture registers four host types, and the tests first compare the priority functions with
// expected values, then push work through enqueue_tx_item and read back the record it left. The
// later tests cover input that cannot be read, a queue at its memory limit, and types marked as
// network variables.
constexpr std::uint32_t kPrio10 = 320;
constexpr std::uint32_t kPrio200 = 321;
constexpr std::uint32_t kPrio250 = 322;
constexpr std::uint32_t kPrio255 = 323;

class RouterPriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test and the registry is global, so within one process the same ids
    // are passed to register_test_type repeatedly.
    register_test_type(kPrio10, 10);
    register_test_type(kPrio200, 200);
    register_test_type(kPrio250, 250);
    register_test_type(kPrio255, 255);
  }

  // The priority the transmit queue gave the only queued record.
  std::uint8_t queued_priority(const std::shared_ptr<Router>& router) {
    auto state = inspect(router).state();
    EXPECT_EQ(state->tables.tx_queue.length(), 1u);
    const std::uint8_t p = state->tables.tx_queue[0].priority;
    // Emptying the queue lets the next case on the same router again expect exactly one record.
    state->tables.tx_queue.clear();
    return p;
  }
};

TEST_F(RouterPriorityTest, BuiltinTableAndCappedSchemaPriorities) {
  // Indexed by type id minus one: type 4 reads table[3], which is 254. Both functions must agree
  // here, so the cap of 253 on host types does not touch these seventeen.
  const std::uint8_t table[] = {255, 255, 255, 254, 254, 254, 255, 255, 255,
                                255, 255, 255, 254, 254, 255, 255, 255};
  for (std::uint32_t type = 1; type <= 17; ++type) {
    EXPECT_EQ(builtin_queue_priority(type), table[type - 1]) << type;
    EXPECT_EQ(schema_queue_priority(type), table[type - 1]) << type;
  }
  struct Case {
    std::uint32_t type;
    std::uint8_t priority;
  };
  // The cap only lowers: 255 becomes 253, while 10 and 200 pass through unchanged. The rows for
  // ids 0 and 18, just outside the table above, take the smaller of their registered priority and
  // 253.
  const Case cases[] = {
      {kTypeTimeSyncRequest, 254},
      {kTypeDiscoveryLeave, 255},
      {kPrio255, 253},  // host traffic never outranks control traffic
      {kPrio10, 10},
      {kPrio200, 200},
      {kTypeError,
       std::min<std::uint8_t>(SchemaRegistry::global().data_type_info(0).priority, 253)},
      {kTypeP2pMessage,
       std::min<std::uint8_t>(SchemaRegistry::global().data_type_info(18).priority, 253)},
      {4000, 0},  // unregistered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema_queue_priority(c.type), c.priority) << c.type;
  }
  // Both forms of a packet queue alike.
  for (std::uint32_t type : {kPrio10, kPrio255, kTypeDiscoveryLeave, kTypeTimeSyncRequest}) {
    const Packet packet = make_test_packet(type);
    EXPECT_EQ(packet_queue_priority(PacketForm(packet)), schema_queue_priority(type));
    EXPECT_EQ(packet_queue_priority(PacketForm(pack_test_packet(packet))),
              schema_queue_priority(type));
  }
}

TEST_F(RouterPriorityTest, EnqueueGivesEachKindItsPriority) {
  auto [time, router] = make_test_router();
  struct Case {
    TxItem item;
    std::uint8_t priority;
  };
  // A resend holds packed bytes, so its priority has to be read from the frame's type.
  const auto resend = [](std::uint32_t type) {
    return TxItem{TxItem::ReliableResend{pack_test_packet(make_test_packet(type)), 0}};
  };
  // First sends use the schema priority, and a resend adds 16 to it: 200 gives 216 and 10 gives
  // 26. The sum stops at 255, so a time sync request at 254 does not wrap round to 14. An
  // end-to-end retransmit carries a number instead of a packet and gets 255 outright.
  const Case cases[] = {
      {{TxItem::Routed{PacketForm(make_test_packet(kPrio200))}}, 200},
      {{TxItem::ToSide{std::nullopt, PacketForm(make_test_packet(kPrio255)), 0}}, 253},
      {{TxItem::E2eRetransmit{42}}, 255},
      {resend(kPrio200), 216},
      {resend(kPrio250), 255},  // 253 + 16 passes 255
      {resend(kPrio10), 26},
      {resend(kTypeTimeSyncRequest), 255},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(router->enqueue_tx_item(c.item, false));
    EXPECT_EQ(queued_priority(router), c.priority) << c.item.value.index();
  }
}

TEST_F(RouterPriorityTest, UnreadablePackedWorkIsRefused) {
  auto [time, router] = make_test_router();
  std::vector<std::uint8_t> bytes = *pack_test_packet(make_test_packet(kPrio10));
  // Flipping a single bit is enough, since a CRC-32 detects every one-bit error.
  bytes[bytes.size() / 2] ^= 0x40;  // breaks the checksum
  const SharedBytes damaged = make_shared_bytes(bytes);
  // These are the kinds that can carry packed bytes. Each must fail while being queued, with the
  // reader's own error passed on, and line up with the empty queues checked at the end.
  for (const TxItem& item : {TxItem{TxItem::Routed{PacketForm(damaged)}},
                             TxItem{TxItem::ToSide{std::nullopt, PacketForm(damaged), 0}},
                             TxItem{TxItem::ReliableResend{damaged, 0}}}) {
    const Status status = router->enqueue_tx_item(item, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), CoreError::unpack("crc32 mismatch"));
  }
  EXPECT_EQ(inspect(router).queue_rx(std::nullopt, PacketForm(damaged)).error(),
            CoreError::unpack("crc32 mismatch"));
  auto state = inspect(router).state();
  EXPECT_TRUE(state->tables.tx_queue.empty() && state->tables.rx_queue.empty());
}

TEST_F(RouterPriorityTest, RetransmitOutranksAFullQueue) {
  RouterConfig config = RouterConfig::from_handlers({});
  MemoryConfig limits;
  limits.max_queue_budget = 8192;
  limits.max_recent_rx_ids = 1;
  config.set_memory(limits);
  auto [time, router] = make_test_router(std::move(config));
  // queue_tx is handed 254 directly, so the type's own priority of 10 plays no part. Twenty
  // payloads of 700 bytes come to 14,000, well past the budget of 8192.
  const PacketForm form(make_test_packet(kPrio10, std::vector<std::uint8_t>(700, 7)));
  // More than fit: each push past the limit replaces the newest record of its priority.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(inspect(router).queue_tx({TxItem::Routed{form}}, false, 254));
  const std::uint64_t full = inspect(router).state()->tables.tx_queue.length();
  // Proves the limit was reached; without it the checks below could pass on a queue that still had
  // room.
  ASSERT_LT(full, 20u);
  ASSERT_TRUE(router->enqueue_tx_item({TxItem::E2eRetransmit{1}}, true));
  {
    auto state = inspect(router).state();
    // The bound allows one extra record at most, and the length may also fall if older records
    // make way. Index 0 is the head, so the retransmit at 255 stands before everything queued at
    // 254.
    EXPECT_LE(state->tables.tx_queue.length(), full + 1);
    EXPECT_EQ(state->tables.tx_queue[0].priority, 255);
    EXPECT_TRUE(state->tables.tx_queue[0].internal);
  }
}

TEST_F(RouterPriorityTest, NetworkVariablesQueueAt254ForSides) {
  auto [time, router] = make_test_router();
  EXPECT_EQ(inspect(router).type_queue_priority(kPrio10), 10);
  // The type is put in the enabled set directly. The lookup consults that set on each call, so the
  // same type moves from 10 to 254 without being registered again.
  inspect(router).state()->network_variables.enabled.insert(kPrio10);
  EXPECT_TRUE(inspect(router).is_network_variable_type(kPrio10));
  EXPECT_EQ(inspect(router).type_queue_priority(kPrio10), 254);
  // The packet's own queue priority still follows the schema.
  EXPECT_EQ(packet_queue_priority(PacketForm(make_test_packet(kPrio10))), 10);
}

}  // namespace
}  // namespace vrelmox
