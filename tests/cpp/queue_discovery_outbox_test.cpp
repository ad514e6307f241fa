// The discovery a Relay holds back: one packet kept for all the sides it is owed to, handed out
// one copy at a time; a newer packet of one sender, type and source side takes the older one's
// sides (and its place when it covers them all); a leave drops what is held of its node; the
// shared budget counts and evicts what is held.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "discovery/payloads.hpp"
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
                       std::move(targets)};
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

TEST(DiscoveryOutboxTest, TheBudgetCountsWhatIsHeldOnceAndEvictsTheNewest) {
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
  // Eight copies of one packet: each handed out takes one side's record off the figure.
  ASSERT_TRUE(tables.discovery_outbox.take_copy());
  EXPECT_LT(tables.discovery_outbox.used_bytes(), first_cost);
}

}  // namespace
}  // namespace vrelmox
