// The discovery a Relay holds back: one packet kept for all the sides it is owed to, handed out
// one copy at a time; a newer packet of one sender, type and source side takes the older one's
// sides (and its place when it covers them all); a leave drops what is held of its node; the
// shared budget counts and evicts what is held.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/stderr_lines.hpp"
#include "discovery/payloads.hpp"
#include "discovery/topology_table.hpp"
#include "queue/budget.hpp"
#include "queue/discovery_outbox.hpp"
#include "support/discovery_helpers.hpp"

namespace vrelmox {
namespace {

HeldDiscovery held(std::optional<std::uint64_t> source, std::uint32_t type,
                   const std::string& sender, std::uint64_t timestamp,
                   std::vector<std::uint64_t> targets) {
  Packet packet = encode_discovery_announce(sender, timestamp, {}).value();
  return HeldDiscovery{source,
                       type,
                       sender,
                       PacketForm(std::move(packet)),
                       255,
                       {},
                       std::nullopt,
                       false,
                       SideSet::of(targets)};
}

// (destination, sender, timestamp) of every copy, in the order they are handed out.
std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>> drain(DiscoveryOutbox& box) {
  std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>> copies;
  while (std::optional<HeldCopy> copy = box.take_copy()) {
    const Packet& packet = *copy->item.form.packet();
    copies.emplace_back(copy->item.destination, std::string(packet.sender_view()),
                        packet.timestamp());
  }
  return copies;
}

TEST(DiscoveryOutboxTest, ANewerPacketTakesTheOlderOnesSidesAndPlace) {
  testing::register_discovery_test_schema();
  struct Case {
    const char* name;
    std::vector<HeldDiscovery> held;
    std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>> sent;
  };
  const Case cases[] = {
      {"the newer one covers every side: it goes where the older one was",
       {held(0, 9, "a", 1, {1, 2}), held(0, 9, "b", 1, {1, 2}), held(0, 9, "a", 2, {1, 2})},
       {{1, "a", 2}, {2, "a", 2}, {1, "b", 1}, {2, "b", 1}}},
      {"the newer one covers some sides: the older one keeps the others",
       {held(0, 9, "a", 1, {1, 2}), held(0, 9, "a", 2, {2})},
       {{1, "a", 1}, {2, "a", 2}}},
      {"another type, source side or sender is another packet",
       {held(0, 9, "a", 1, {1}), held(0, 17, "a", 2, {1}), held(3, 9, "a", 3, {1}),
        held(0, 9, "b", 4, {1})},
       {{1, "a", 1}, {1, "a", 2}, {1, "a", 3}, {1, "b", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryOutbox box;
    for (const HeldDiscovery& entry : c.held) box.hold(entry);
    EXPECT_EQ(drain(box), c.sent);
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(box.used_bytes(), 0u);
    EXPECT_EQ(box.evictions(), 0u);
  }
}

TEST(DiscoveryOutboxTest, ALeaveDropsWhatIsHeldOfTheNodeAndARemovedSideWhatItOwes) {
  testing::register_discovery_test_schema();
  DiscoveryOutbox box;
  box.hold(held(0, 17, "a", 1, {1, 2}));
  box.hold(held(0, 9, "b", 1, {1, 2}));
  HeldDiscovery own = held(std::nullopt, 9, "relay", 1, {0, 1, 2});
  own.own = true;
  box.hold(own);
  box.drop_sender("a");
  box.drop_target(2);
  EXPECT_EQ(drain(box), (std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>>{
                            {1, "b", 1}, {0, "relay", 1}, {1, "relay", 1}}));
  box.hold(own);
  box.hold(held(0, 9, "b", 2, {1}));
  box.drop_own();
  box.drop_source(0);
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.used_bytes(), 0u);
}

TEST(DiscoveryOutboxTest, TheBudgetCountsWhatIsHeldOnceAndEvictsWhatIsHeld) {
  testing::register_discovery_test_schema();
  RelayTables tables(MemoryConfig{});
  const std::uint64_t before = shared_queue_bytes_used(tables);
  const HeldDiscovery first = held(0, 9, "a", 1, {1, 2, 3, 4, 5, 6, 7, 8});
  tables.discovery_outbox.hold(first);
  tables.discovery_outbox.hold(held(0, 9, "b", 1, {1}));
  const std::uint64_t first_cost = DiscoveryOutbox::cost_of(first);
  EXPECT_EQ(shared_queue_bytes_used(tables),
            before + first_cost + DiscoveryOutbox::cost_of(held(0, 9, "b", 1, {1})));
  // With nothing queued for transmission, the held packets are the transmit class's to give up.
  ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::TxQueue));
  EXPECT_EQ(shared_queue_bytes_used(tables), before + first_cost);
  EXPECT_EQ(tables.discovery_outbox.evictions(), 1u);
  // Eight copies of one packet: it is counted whole until its last copy is handed out.
  for (int copy = 0; copy < 7; ++copy) ASSERT_TRUE(tables.discovery_outbox.take_copy());
  EXPECT_EQ(tables.discovery_outbox.used_bytes(), first_cost);
  ASSERT_TRUE(tables.discovery_outbox.take_copy());
  EXPECT_EQ(tables.discovery_outbox.used_bytes(), 0u);
}

// The sides owed a copy take a bit each: a hub holding one packet of each of its nodes for all
// its other sides holds a few bytes per packet, not eight per side.
TEST(DiscoveryOutboxTest, TheSidesOwedACopyTakeABitEach) {
  testing::register_discovery_test_schema();
  std::vector<std::uint64_t> sides(100);
  for (std::uint64_t side = 0; side < sides.size(); ++side) sides[side] = side;
  const HeldDiscovery one = held(0, 9, "a", 1, {1});
  const HeldDiscovery hundred = held(0, 9, "a", 1, sides);
  EXPECT_EQ(DiscoveryOutbox::cost_of(hundred) - DiscoveryOutbox::cost_of(one), 8u);
  EXPECT_EQ(hundred.targets.sides(), sides);
}

// Past its room the outbox gives up a packet of the sender whose packet went out in full most
// recently (the newest among equals; one never passed on yet goes last): nodes announcing in
// step, whose packets come in the same order every time, each get through in their turn.
TEST(DiscoveryOutboxTest, ItGivesUpThePacketOfTheSenderServedMostRecently) {
  testing::register_discovery_test_schema();
  struct Case {
    const char* name;
    std::vector<std::string> served;  // senders passed on in full, in order
    std::vector<std::string> held;    // then held, in order
    std::vector<std::string> kept;    // after two evictions
  };
  const Case cases[] = {
      {"none served yet: the newest go", {}, {"a", "b", "c", "d"}, {"a", "b"}},
      {"the last served go first", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {"a", "b"}},
      {"served in another order", {"d", "c", "b", "a"}, {"a", "b", "c", "d"}, {"c", "d"}},
      {"one never served is kept", {"a", "b", "c"}, {"a", "b", "c", "d"}, {"a", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryOutbox box;
    for (const std::string& sender : c.served) {
      box.hold(held(0, 9, sender, 1, {1}));
      ASSERT_TRUE(box.take_copy());
    }
    for (const std::string& sender : c.held) box.hold(held(0, 9, sender, 2, {1}));
    ASSERT_TRUE(box.evict_one());
    ASSERT_TRUE(box.evict_one());
    std::vector<std::string> kept;
    for (const auto& [side, sender, timestamp] : drain(box)) kept.push_back(sender);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(box.evictions(), 2u);
  }
}

// A Relay's receive queue, made to give way, gives up of the discovery it would pass on the
// packet of the sender it heard most recently (the newest among equals; a sender it has not
// heard goes last): nodes announcing in step reach a hub in the same order every time. Any other
// packet at the back goes first, as before. The first drop is reported once.
TEST(DiscoveryOutboxTest, TheReceiveQueueGivesUpTheSenderHeardMostRecently) {
  testing::register_discovery_test_schema();
  RelayTables tables(MemoryConfig{});
  for (const auto& [name, seen] : {std::pair("a", 1000), std::pair("b", 3000),
                                   std::pair("c", 2000)}) {
    record_announcer(tables.topology, 0, name, seen, [](TopologyAnnouncer&) { return true; });
  }
  auto receive = [&](const std::string& sender, std::uint32_t type, std::uint8_t priority) {
    Packet packet = type == kTypeDiscoveryAnnounce
                        ? encode_discovery_announce(sender, 0, {}).value()
                        : testing::received(kTypeDiscoveryLeave, {}, sender);
    ASSERT_TRUE(push_rx(tables, RelayRxItem{PacketForm(std::move(packet)), 0, priority}));
  };
  // In order: a, b, b again, new (never heard), c, then a leave of a (not held back: it goes
  // first).
  receive("a", kTypeDiscoveryAnnounce, 255);
  receive("b", kTypeDiscoveryAnnounce, 255);
  receive("b", kTypeDiscoveryAnnounce, 255);
  receive("new", kTypeDiscoveryAnnounce, 255);
  receive("c", kTypeDiscoveryAnnounce, 255);
  receive("a", kTypeDiscoveryLeave, 255);
  forget_stderr_lines();
  ::testing::internal::CaptureStderr();
  auto senders = [&] {
    std::vector<std::string> left;
    for (std::uint64_t i = 0; i < tables.rx_queue.length(); ++i) {
      left.emplace_back(tables.rx_queue[i].form.packet()->sender_view());
    }
    return left;
  };
  ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::RxQueue));
  EXPECT_EQ(senders(), (std::vector<std::string>{"a", "b", "b", "new", "c"}));
  ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::RxQueue));
  EXPECT_EQ(senders(), (std::vector<std::string>{"a", "b", "new", "c"}));
  ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::RxQueue));
  ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::RxQueue));
  EXPECT_EQ(senders(), (std::vector<std::string>{"a", "new"}));
  ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::RxQueue));
  EXPECT_EQ(senders(), (std::vector<std::string>{"new"}));
  EXPECT_EQ(tables.rx_queue.evictions(), 5u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string dropped = "discovery dropped for want of queue room";
  const std::size_t first = err.find(dropped);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(dropped, first + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace vrelmox
