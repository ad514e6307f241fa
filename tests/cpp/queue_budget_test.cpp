#include <gtest/gtest.h>

#include <functional>

#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "config/tuning.hpp"
#include "queue/budget.hpp"

namespace vrelmox {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const CoreError kOverShared =
    CoreError::packet_too_large("Item exceeds maximum shared queue budget");
const std::string kLargestShare =
    "vrelmox queue budget warning: topology data is using the largest queue budget share\n";
const std::string kRouteEvicted =
    "vrelmox queue budget warning: topology route evicted because shared queue budget is full\n";

std::uint64_t schema_bytes() {
  return SchemaRegistry::global().memory_bytes();
}

// Limits whose budget leaves `room` bytes beside the schema estimate and a one-id ring (8 bytes).
// The registry is charged at most half the budget: below twice its estimate the budget is twice
// what the ring and the room take.
MemoryConfig with_room(std::uint64_t room) {
  const std::uint64_t schema = schema_bytes();
  return {.max_queue_budget = room + 8 >= schema ? schema + 8 + room : 2 * (room + 8),
          .max_recent_rx_ids = 1,
          .starting_queue_size = 1,
          .queue_grow_step = 3.2};
}

SharedBytes bytes_of(std::size_t length) {
  return make_shared_bytes(std::vector<std::uint8_t>(length, 1));
}

// Packed records whose cost is `cost`: packed bytes cost their length + 16 on the Router's
// queues, + 2 more for a transmit record.
RxItem rx(std::uint64_t cost, std::uint8_t priority = 10) {
  return {std::nullopt, PacketForm(bytes_of(cost - 16)), priority};
}
TxRecord tx(std::uint64_t cost, std::uint8_t priority = 10) {
  return {{TxItem::Routed{PacketForm(bytes_of(cost - 18))}}, false, priority};
}

// A side entry with one announcer; on a Router it is estimated at 112 + 104 + the name length.
SideTopology side_entry(std::uint64_t last_seen_ms, std::size_t name_length = 1) {
  SideTopology side;
  side.last_seen_ms = last_seen_ms;
  side.announcers[std::string(name_length, 'n')].last_seen_ms = last_seen_ms;
  return side;
}
std::uint64_t router_side_estimate(std::size_t name_length) {
  return 216 + name_length;
}

template <class Queue>
std::vector<int> priorities(const Queue& queue) {
  std::vector<int> out;
  for (std::uint64_t i = 0; i < queue.length(); ++i) out.push_back(queue[i].priority);
  return out;
}

TEST(SharedBudgetTest, FreshNodeCountsTheIdRingAndTheSchema) {
  const RouterTables router{MemoryConfig{}};
  const RelayTables relay{MemoryConfig{}};
  EXPECT_EQ(shared_queue_bytes_used(router), 1024 + schema_bytes());
  EXPECT_EQ(shared_queue_bytes_used(relay), 1024 + schema_bytes());
}

TEST(SharedBudgetTest, TotalAddsEveryTerm) {
  RelayTables relay{with_room(100000)};
  ASSERT_TRUE(push_rx(relay, {PacketForm(bytes_of(100)), 0, 5}));
  ASSERT_TRUE(push_tx(relay, {std::nullopt, 1, PacketForm(bytes_of(200)), 5}));
  ASSERT_TRUE(push_replay(relay, {bytes_of(300), 1, 5}));
  ASSERT_TRUE(store_budgeted_entry(relay, 1, 40, 7, bytes_of(50)));
  relay.topology[4] = side_entry(1);  // 80 + (80 + 1) on a Relay
  EXPECT_EQ(shared_queue_bytes_used(relay), 100 + 200 + 300 + 8 + 66 + schema_bytes() + 161);
}

// The duplicate filter's record: the ring keeps the last ids up to its limits, in order and
// findable, whether it grows towards them, sits at them (the new id takes the oldest one's
// place), or the node is over its budget (then each record evicts from the largest share first).
TEST(SharedBudgetTest, RecordedIdsKeepTheLastOnes) {
  struct Case {
    const char* name;
    MemoryConfig memory;
    bool over_budget;  // a queued record keeps the node above its budget
    std::size_t kept;
  };
  const Case cases[] = {
      {"default limits", MemoryConfig{}, false, 128},
      {"three ids, growing", {.max_recent_rx_ids = 3, .starting_queue_size = 1}, false, 3},
      {"three ids, fixed", {.max_recent_rx_ids = 3, .queue_grow_step = 1.0}, false, 3},
      {"one id", {.max_recent_rx_ids = 1}, false, 1},
      {"one id in a tight budget", with_room(8), false, 1},
      {"over the budget", with_room(40), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterTables router{c.memory};
    if (c.over_budget) {
      ASSERT_TRUE(push_rx(router, rx(40)));
      router.memory.max_queue_budget -= 20;  // the record must now make room
    }
    std::vector<std::uint64_t> sent;
    for (std::uint64_t id = 1; id <= 300; ++id) {
      ASSERT_FALSE(check_and_record_recent_id(router, id * 0x9E3779B97F4A7C15ull).value());
      sent.push_back(id * 0x9E3779B97F4A7C15ull);
    }
    const RecentRxIds& ring = router.recent_rx_ids;
    ASSERT_EQ(ring.length(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(ring[i], sent[sent.size() - c.kept + i]);
      EXPECT_TRUE(ring.contains(ring[i]));
    }
    EXPECT_FALSE(ring.contains(sent[sent.size() - c.kept - 1]));
    EXPECT_TRUE(check_and_record_recent_id(router, sent.back()).value());
    if (c.over_budget) {
      EXPECT_EQ(router.rx_queue.length(), 0u);  // evicted by the first record
    }
  }
}

// The identities remembered as delivered take only free room, within half the budget; nothing
// else evicts them before their hold ends. A delivery with no room left is remembered all the
// same: the oldest delivered identity is forgotten to make room for it, and counted.
TEST(SharedBudgetTest, DeliveredIdentitiesTakeFreeRoomAndOnlyNewerOnesPushThemOut) {
  struct Case {
    const char* name;
    MemoryConfig memory;
    std::uint64_t fit;  // identities remembered before the first one forgotten
  };
  const Case cases[] = {
      {"the room left beside the schema", with_room(10 * HeldIds::kBytesPerId + 8), 10},
      {"half the default budget", MemoryConfig{}, 102400 / 2 / HeldIds::kBytesPerId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterTables router{c.memory};
    std::uint64_t id = 1;
    for (; id <= c.fit; ++id) {
      ASSERT_EQ(check_and_remember_delivery(router, id).value(), DeliveryFilter::New);
    }
    EXPECT_EQ(router.delivered_ids.size(), c.fit);
    EXPECT_EQ(router.delivered_ids_forgotten, 0u);
    // No room for one more: the oldest (1) is forgotten for it, and counted.
    EXPECT_EQ(check_and_remember_delivery(router, id).value(), DeliveryFilter::New);
    EXPECT_TRUE(router.recent_rx_ids.contains(id));
    EXPECT_EQ(check_and_remember_delivery(router, id).value(), DeliveryFilter::Duplicate);
    EXPECT_EQ(router.delivered_ids.size(), c.fit);
    EXPECT_FALSE(router.delivered_ids.contains(1));
    EXPECT_EQ(router.delivered_ids_forgotten, 1u);
    // The second identity, long gone from the ring, is still a duplicate.
    EXPECT_FALSE(router.recent_rx_ids.contains(2));
    EXPECT_EQ(check_and_remember_delivery(router, 2).value(), DeliveryFilter::Duplicate);
    EXPECT_LE(shared_queue_bytes_used(router), router.memory.max_queue_budget);
    // Traffic that needs the room they hold is refused: they are never evicted for it.
    const std::uint64_t free = router.memory.max_queue_budget - shared_queue_bytes_used(router);
    EXPECT_EQ(push_rx(router, rx(free + 40)).error(), kOverShared);
    EXPECT_EQ(router.delivered_ids.size(), c.fit);
    EXPECT_TRUE(router.delivered_ids.contains(2));
    // Once their hold has ended the identities leave, and the room is there again.
    expire_held_ids(router, 1000);
    expire_held_ids(router, 1001 + delivered_id_hold_ms() + delivered_id_hold_ms() / 32);
    EXPECT_TRUE(router.delivered_ids.empty());
    router.rx_queue.clear();
    EXPECT_EQ(check_and_remember_delivery(router, id + 1).value(), DeliveryFilter::New);
    EXPECT_EQ(router.delivered_ids_forgotten, 1u);
  }
}

// The identities passed on keep the side their last copy came in on, for the same hold as the
// delivered ones: a copy from that side is its origin's resend, one from another side came round
// a cycle (and moves the side there, as a return route moves). Only packets that go on are
// remembered, in free room shared with the delivered identities; one with no room is unremembered.
TEST(SharedBudgetTest, PassedOnIdentitiesKeepTheSideTheirLastCopyCameInOn) {
  RelayTables relay{MemoryConfig{}};
  struct Step {
    std::uint64_t identity, side;
    bool goes_on;
    CopyWay way;
  };
  const Step steps[] = {
      {1, 4, false, CopyWay::First},  // goes nowhere: nothing to remember
      {1, 5, true, CopyWay::First},   // remembered with side 5
      {1, 5, true, CopyWay::SentAgain},
      {1, 6, false, CopyWay::Circled},  // came round: side 6 is its last now
      {1, 6, true, CopyWay::SentAgain},
      {1, 5, true, CopyWay::Circled},
      {2, 6, true, CopyWay::First},
      {2, 6, true, CopyWay::SentAgain},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.identity << " on " << s.side);
    const CopySide copy = remember_copy_side(relay, s.identity, s.side, s.goes_on);
    EXPECT_EQ(copy.way, s.way);
    EXPECT_FALSE(copy.unremembered);
  }
  EXPECT_EQ(relay.forwarded_ids.size(), 2u);
  EXPECT_EQ(shared_queue_bytes_used(relay) - shared_queue_bytes_used(RelayTables{MemoryConfig{}}),
            2 * relay.forwarded_ids.bytes_per_id());
  // Once the hold has ended the identity is forgotten: a copy is a first one again.
  expire_held_ids(relay, 1000);
  expire_held_ids(relay, 1001 + delivered_id_hold_ms());
  EXPECT_TRUE(relay.forwarded_ids.empty());
  EXPECT_EQ(remember_copy_side(relay, 1, 6, true).way, CopyWay::First);

  // The room is half the budget, shared with the delivered identities (20 bytes for an identity
  // passed on, with its side).
  RouterTables router{with_room(4 * HeldIds::kBytesPerId + 6 * 20 + 8)};
  for (std::uint64_t id = 1; id <= 4; ++id) {
    ASSERT_EQ(check_and_remember_delivery(router, id).value(), DeliveryFilter::New);
  }
  for (std::uint64_t id = 11; id <= 16; ++id) {
    const CopySide copy = remember_copy_side(router, id, 1, true);
    ASSERT_EQ(copy.way, CopyWay::First);
    ASSERT_FALSE(copy.unremembered);
  }
  const CopySide full = remember_copy_side(router, 17, 1, true);
  EXPECT_EQ(full.way, CopyWay::First);
  EXPECT_TRUE(full.unremembered);
  EXPECT_EQ(remember_copy_side(router, 17, 2, true).way, CopyWay::First);  // still not held
  // A delivery takes the room of the oldest delivered identity instead.
  EXPECT_EQ(check_and_remember_delivery(router, 5).value(), DeliveryFilter::New);
  EXPECT_EQ(router.delivered_ids.size(), 4u);
  EXPECT_FALSE(router.delivered_ids.contains(1));
  EXPECT_EQ(router.delivered_ids_forgotten, 1u);
  EXPECT_EQ(router.forwarded_ids.size(), 6u);
}

TEST(SharedBudgetTest, ExactFitIsAdmittedWithoutEviction) {
  RouterTables router{with_room(100)};
  ASSERT_TRUE(push_rx(router, rx(50)));
  EXPECT_TRUE(admit_to_shared_budget(router, 50, QueueBudgetClass::TxQueue));
  EXPECT_EQ(router.rx_queue.length(), 1u);
  EXPECT_TRUE(admit_to_shared_budget(router, 51, QueueBudgetClass::TxQueue));
  EXPECT_EQ(router.rx_queue.length(), 0u);  // the receive queue had the largest share
}

TEST(SharedBudgetTest, ItemLargerThanTheBudgetIsRefusedBeforeAnyEviction) {
  RouterTables router{with_room(1000)};
  ASSERT_TRUE(push_tx(router, tx(500)));
  const std::uint64_t budget = router.memory.max_queue_budget;
  EXPECT_EQ(push_rx(router, rx(budget + 1)).error(), kOverShared);
  EXPECT_EQ(admit_to_shared_budget(router, budget + 1, QueueBudgetClass::Topology).error(),
            kOverShared);
  EXPECT_EQ(router.tx_queue.length(), 1u);

  RouterTables empty{with_room(1000)};  // also into an empty queue, never its own text
  EXPECT_EQ(push_rx(empty, rx(budget + 1)).error(), kOverShared);
}

TEST(SharedBudgetTest, VictimIsTheLargestShareWithTieRules) {
  using C = QueueBudgetClass;
  struct Case {
    const char* what;
    std::vector<BudgetClassUsage> classes;
    std::optional<C> victim;
  };
  const Case cases[] = {
      {"largest usage",
       {{C::RxQueue, 10, 1}, {C::TxQueue, 20, 1}, {C::Topology, 15, 1}},
       C::TxQueue},
      {"equal usage: the later class", {{C::RxQueue, 20, 1}, {C::TxQueue, 20, 1}}, C::TxQueue},
      {"queue beats reliable buffer on a tie",
       {{C::RxQueue, 20, 1}, {C::ReliableRxBuffer, 20, 1}},
       C::RxQueue},
      {"topology beats reliable buffer on a tie",
       {{C::ReliableRxBuffer, 20, 1}, {C::Topology, 20, 1}},
       C::Topology},
      {"reliable buffer when it is larger",
       {{C::RxQueue, 19, 1}, {C::ReliableRxBuffer, 20, 1}, {C::Topology, 19, 1}},
       C::ReliableRxBuffer},
      {"usage without count is no candidate",
       {{C::RxQueue, 5, 1}, {C::TxQueue, 50, 0}},
       C::RxQueue},
      {"nothing to evict", {{C::RxQueue, 0, 0}, {C::RecentIds, 0, 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_budget_victim(c.classes), c.victim) << c.what;
}

TEST(SharedBudgetTest, TopologyWinsATieWithTheReceiveQueueAndWarnsTwice) {
  RouterTables router{with_room(12000)};
  ASSERT_TRUE(push_rx(router, rx(6000)));
  router.topology[1] = side_entry(5, 6000 - router_side_estimate(0));
  ASSERT_EQ(estimate_topology_bytes(router), 6000u);

  forget_stderr_lines();  // earlier tests' lines would hold these back
  CaptureStderr();
  const Status admitted = admit_to_shared_budget(router, 100, QueueBudgetClass::RxQueue);
  EXPECT_EQ(GetCapturedStderr(), kLargestShare + kRouteEvicted);
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(router.topology.empty());
  EXPECT_EQ(router.rx_queue.length(), 1u);
}

TEST(SharedBudgetTest, QueueEvictionTakesTheBackSoControlTrafficGoesLast) {
  RouterTables router{with_room(300)};
  ASSERT_TRUE(push_tx(router, tx(100, 255)));
  ASSERT_TRUE(push_tx(router, tx(100, 10)));
  ASSERT_TRUE(push_tx(router, tx(100, 10)));
  const TxRecord& newest_low = router.tx_queue[2];
  const SharedBytes newest_bytes = *std::get<TxItem::Routed>(newest_low.item.value).packet.packed();

  ASSERT_TRUE(push_rx(router, rx(100)));  // the transmit queue holds the largest share
  EXPECT_EQ(priorities(router.tx_queue), (std::vector<int>{255, 10}));
  EXPECT_EQ(newest_bytes.use_count(), 1);  // the newest 10 record was the one dropped
  ASSERT_TRUE(push_rx(router, rx(100)));
  EXPECT_EQ(priorities(router.tx_queue), (std::vector<int>{255}));
  const SharedBytes newest_rx = *router.rx_queue[1].packet.packed();
  ASSERT_TRUE(push_rx(router, rx(100, 3)));  // now the receive queue is the largest share
  EXPECT_EQ(priorities(router.rx_queue), (std::vector<int>{10, 3}));
  EXPECT_EQ(newest_rx.use_count(), 1);
  EXPECT_EQ(priorities(router.tx_queue), (std::vector<int>{255}));
}

// A packet of an unreliable or a reliable type, decoded.
PacketForm typed_packet(bool reliable) {
  constexpr std::uint32_t kEndpoint = 71, kPlain = 590, kReliable = 591;
  SchemaRegistry& registry = SchemaRegistry::global();
  if (!registry.endpoint_exists(kEndpoint)) {
    EXPECT_TRUE(registry.register_endpoint(kEndpoint, "BUDGET_EP", "", false));
    const std::uint32_t endpoints[] = {kEndpoint};
    for (const auto& [type, name, mode] : {std::tuple{kPlain, "BUDGET_PLAIN", ReliableMode::None},
                                           std::tuple{kReliable, "BUDGET_RELIABLE",
                                                      ReliableMode::Ordered}}) {
      EXPECT_TRUE(registry.register_data_type(type, name, "",
                                              WireShape::make_dynamic(ElementKind::UInt8),
                                              endpoints, mode, 10, E2eEncryptionPolicy::PreferOff));
    }
  }
  const std::uint32_t endpoint = kEndpoint;
  return PacketForm(Packet::create(reliable ? kReliable : kPlain, std::span(&endpoint, 1), "n", 1,
                                   1, std::vector<std::uint8_t>(40, 1))
                        .value());
}

// A forwarded frame of a reliable stream may already be acknowledged to the node it came from:
// the budget evicts any other transmit work before it, newest first, and counts every eviction.
TEST(SharedBudgetTest, TransmitEvictionSparesForwardedReliableFramesAndCountsEachOne) {
  struct Work {
    const char* name;
    bool forwarded;
    bool reliable;
  };
  const Work order[] = {{"own reliable", false, true},
                        {"forwarded unreliable", true, false},
                        {"forwarded reliable", true, true}};
  auto router_record = [](const Work& w) {
    return TxRecord{{TxItem::ToSide{w.forwarded ? std::optional<std::uint64_t>(1) : std::nullopt,
                                    typed_packet(w.reliable), 0, true}},
                    false, 10};
  };
  auto relay_item = [](const Work& w) {
    return RelayTxItem{w.forwarded ? std::optional<std::uint64_t>(1) : std::nullopt, 0,
                       typed_packet(w.reliable), 10};
  };
  auto names = [&](const auto& queue) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < queue.length(); ++i) {
      for (const Work& w : order) {
        const bool forwarded = [&] {
          if constexpr (std::is_same_v<std::decay_t<decltype(queue[i])>, TxRecord>) {
            return std::get<TxItem::ToSide>(queue[i].item.value).source.has_value();
          } else {
            return queue[i].source.has_value();
          }
        }();
        const PacketForm& form = [&]() -> const PacketForm& {
          if constexpr (std::is_same_v<std::decay_t<decltype(queue[i])>, TxRecord>) {
            return std::get<TxItem::ToSide>(queue[i].item.value).packet;
          } else {
            return queue[i].form;
          }
        }();
        if (forwarded == w.forwarded &&
            data_type_is_reliable(form.packet()->data_type()) == w.reliable) {
          out.push_back(w.name);
        }
      }
    }
    return out;
  };
  auto check = [&](auto& tables, auto make) {
    // The forwarded reliable frame is the newest, yet it goes last.
    for (const Work& w : order) ASSERT_TRUE(push_tx(tables, make(w)));
    ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::TxQueue));
    EXPECT_EQ(names(tables.tx_queue),
              (std::vector<std::string>{"own reliable", "forwarded reliable"}));
    ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::TxQueue));
    EXPECT_EQ(names(tables.tx_queue), std::vector<std::string>{"forwarded reliable"});
    ASSERT_TRUE(evict_for_shared_budget(tables, QueueBudgetClass::TxQueue));
    EXPECT_TRUE(tables.tx_queue.empty());
    EXPECT_FALSE(evict_for_shared_budget(tables, QueueBudgetClass::TxQueue));
    EXPECT_EQ(tables.tx_queue.evictions(), 3u);
  };
  {
    SCOPED_TRACE("router");
    RouterTables router{MemoryConfig{}};
    check(router, router_record);
  }
  {
    SCOPED_TRACE("relay");
    RelayTables relay{MemoryConfig{}};
    check(relay, relay_item);
  }
}

// A queue at its own byte limit evicts its newest lower-priority items for a new one: counted too.
TEST(SharedBudgetTest, AQueueAtItsOwnLimitCountsWhatItEvicts) {
  RouterTables router{{.max_queue_budget = 1 << 20,
                       .max_recent_rx_ids = 1,
                       .starting_queue_size = 1,
                       .queue_grow_step = 3.2}};
  router.tx_queue = decltype(router.tx_queue)(2000, 2000, 3.2);
  ASSERT_TRUE(push_tx(router, tx(600, 10)));
  ASSERT_TRUE(push_tx(router, tx(600, 10)));
  ASSERT_TRUE(push_tx(router, tx(600, 20)));
  EXPECT_EQ(router.tx_queue.evictions(), 0u);
  ASSERT_TRUE(push_tx(router, tx(700, 30)));
  EXPECT_EQ(priorities(router.tx_queue), (std::vector<int>{30, 20, 10}));
  EXPECT_EQ(router.tx_queue.evictions(), 1u);
  // A higher priority is never evicted: the new item is refused instead, and nothing is counted.
  EXPECT_FALSE(push_tx(router, tx(1500, 5)));
  EXPECT_EQ(router.tx_queue.evictions(), 1u);
}

TEST(SharedBudgetTest, BudgetBelowFixedCostsEmptiesWhatItCanThenRefuses) {
  // The ring reserves 4 ids (32 bytes) but the budget leaves 16 beside the schema, which is
  // charged half of it.
  RouterTables router{{.max_queue_budget = 32,
                       .max_recent_rx_ids = 4,
                       .starting_queue_size = 1,
                       .queue_grow_step = 3.2}};
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(router.recent_rx_ids.push(id));
  ASSERT_TRUE(router.rx_queue.insert_by_priority(rx(20)));  // placed past the budget

  EXPECT_EQ(admit_to_shared_budget(router, 0, QueueBudgetClass::RecentIds).error(), kOverShared);
  EXPECT_EQ(router.rx_queue.length(), 0u);
  EXPECT_EQ(router.recent_rx_ids.length(), 0u);
  EXPECT_EQ(push_tx(router, tx(18)).error(), kOverShared);
}

TEST(SharedBudgetTest, TopologyEvictionTakesTheSideHeardLongestAgo) {
  RouterTables router{MemoryConfig{}};
  router.topology[5] = side_entry(100);
  router.topology[2] = side_entry(300, 500);  // the largest entry, but heard most recently
  router.topology[3] = side_entry(100);

  forget_stderr_lines();  // earlier tests' lines would hold these back
  CaptureStderr();
  std::vector<std::uint64_t> evicted;
  while (!router.topology.empty()) {
    const auto before = router.topology;
    ASSERT_TRUE(evict_topology_route(router));
    for (const auto& [side, entry] : before) {
      if (!router.topology.contains(side)) evicted.push_back(side);
    }
  }
  EXPECT_FALSE(evict_topology_route(router));
  // The warning repeats within a second: written once, the repeats held back.
  EXPECT_EQ(GetCapturedStderr(), kRouteEvicted);
  EXPECT_EQ(evicted, (std::vector<std::uint64_t>{3, 5, 2}));
}

// An admission within the room left at the last look at the total takes no new look; what
// grows outside admissions (the topology table, the schema registry) makes the next admission
// look again, so it evicts what the total needs and the node stays within its budget.
TEST(SharedBudgetTest, GrowthOutsideAdmissionsIsSeenByTheNextAdmission) {
  struct Case {
    const char* name;
    std::function<void(RouterTables&)> grow;
    std::uint64_t kept;  // receive records queued once the second one is admitted
  };
  const Case cases[] = {
      {"nothing grew", [](RouterTables&) {}, 2},
      {"a topology entry", [](RouterTables& router) { router.topology[1] = side_entry(1); }, 1},
      // This budget already charges the registry its most, half the budget: it grows past it
      // without taking the queues' room.
      {"an endpoint registered past the registry's share",
       [](RouterTables&) {
         SchemaRegistry& registry = SchemaRegistry::global();
         const std::uint32_t id = registry.next_endpoint_id();
         ASSERT_TRUE(registry.register_endpoint(id, "BUDGET_ROOM_" + std::to_string(id), "",
                                                false));
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterTables router{with_room(1000)};
    ASSERT_TRUE(push_rx(router, rx(500)));
    c.grow(router);
    ASSERT_TRUE(push_rx(router, rx(500)));  // the room left before anything grew
    EXPECT_EQ(router.rx_queue.length(), c.kept);
    EXPECT_LE(shared_queue_bytes_used(router), router.memory.max_queue_budget);
  }
}

TEST(SharedBudgetTest, EnforcementOnlyEvictsTopology) {
  RouterTables router{with_room(1000)};
  ASSERT_TRUE(push_rx(router, rx(600)));
  ASSERT_TRUE(push_tx(router, tx(300)));
  router.topology[1] = side_entry(1);

  forget_stderr_lines();  // earlier tests' lines would hold these back
  CaptureStderr();
  enforce_shared_queue_budget(router);                       // 900 + 217 is over 1000
  ASSERT_TRUE(router.rx_queue.insert_by_priority(rx(600)));  // now the queues alone are over
  router.topology[1] = side_entry(1);
  router.topology[2] = side_entry(1);
  enforce_shared_queue_budget(router);
  EXPECT_EQ(GetCapturedStderr(), kRouteEvicted);  // the repeats held back
  EXPECT_TRUE(router.topology.empty());
  EXPECT_EQ(router.rx_queue.length(), 2u);
  EXPECT_EQ(router.tx_queue.length(), 1u);

  RouterTables within{with_room(1000)};
  within.topology[1] = side_entry(1);
  enforce_shared_queue_budget(within);
  EXPECT_EQ(within.topology.size(), 1u);
}

TEST(SharedBudgetTest, BudgetedStoreOfEarlyReliableFrames) {
  const std::uint64_t max_pending = runtime_tuning::reliable_max_pending();
  RouterTables router{with_room(100000)};

  for (std::uint32_t seq = 2; seq < 2 + max_pending + 1; ++seq) {
    ASSERT_TRUE(store_budgeted_entry(router, 1, 50, seq, bytes_of(10)));
  }
  const ReliableRxState& state = router.reliable_rx.at({1, 50});
  EXPECT_EQ(state.expected, 1u);
  EXPECT_EQ(state.buffered.size(), max_pending);
  EXPECT_FALSE(state.buffered.contains(2));  // the lowest went when the buffer was full
  EXPECT_EQ(map_bytes_used(router.reliable_rx), max_pending * 26);

  // A sequence already held keeps its frame, and is not admitted: this would not fit.
  const SharedBytes held = state.buffered.at(3);
  EXPECT_TRUE(store_budgeted_entry(router, 1, 50, 3, bytes_of(200000)));
  EXPECT_EQ(state.buffered.at(3), held);

  EXPECT_EQ(store_budgeted_entry(router, 2, 50, 9, bytes_of(200000)).error(), kOverShared);
  EXPECT_FALSE(router.reliable_rx.contains({2, 50}));
}

TEST(SharedBudgetTest, ReliableBufferEvictionTakesTheLowestSequenceOfTheFirstStream) {
  RouterTables router{with_room(120)};
  ASSERT_TRUE(store_budgeted_entry(router, 2, 9, 5, bytes_of(24)));
  ASSERT_TRUE(store_budgeted_entry(router, 1, 9, 8, bytes_of(24)));
  ASSERT_TRUE(store_budgeted_entry(router, 1, 9, 6, bytes_of(24)));
  ASSERT_TRUE(store_budgeted_entry(router, 1, 7, 1, bytes_of(24)));  // 4 x 40 > 120
  EXPECT_FALSE(router.reliable_rx.at({1, 9}).buffered.contains(6));
  EXPECT_TRUE(router.reliable_rx.at({1, 9}).buffered.contains(8));
  EXPECT_EQ(map_bytes_used(router.reliable_rx), 120u);
}

TEST(SharedBudgetTest, TopologyEstimatePerNodeKind) {
  TopologyTable table;
  SideTopology& side = table[1];
  side.reachable_endpoints = {5, 6};
  TopologyAnnouncer& announcer = side.announcers["ab"];
  announcer.reachable_endpoints = {5, 6};
  announcer.routers.push_back({"ab", {5, 6}, {}, {}});
  // 112 + 8 for the side, 104 + 2 + 8 for the announcer, 104 + 2 + 8 for the board (its record,
  // its name, its ids); a Relay counts 80 for a side and for an announcer.
  EXPECT_EQ(estimate_topology_bytes(table, RouterQueuePolicy::kTopologyEstimate), 348u);
  EXPECT_EQ(estimate_topology_bytes(table, RelayQueuePolicy::kTopologyEstimate), 292u);

  // Source names and connections (32 each beside their bytes) and the Router's network-variable
  // lists.
  side.network_variables = {40};
  side.reachable_timesync_sources = {"abc"};
  announcer.network_variables = {40, 41};
  announcer.reachable_timesync_sources = {"abc"};
  announcer.routers[0].timesync_sources = {"abc"};
  announcer.routers[0].connections = {"xy", "z"};
  EXPECT_EQ(estimate_topology_bytes(table, RouterQueuePolicy::kTopologyEstimate),
            348u + 4 + 35 + 8 + 35 + 35 + 34 + 33);
  EXPECT_EQ(estimate_topology_bytes(table, RelayQueuePolicy::kTopologyEstimate),
            292u + 35 + 35 + 35 + 34 + 33);
  EXPECT_EQ(estimate_topology_bytes(TopologyTable{}, RouterQueuePolicy::kTopologyEstimate), 0u);
}

// The shared total keeps the topology estimate it worked out while the table stays as it was:
// every way the table changes shows in the next total, the same as working it out afresh.
TEST(SharedBudgetTest, TheTotalFollowsEveryChangeOfTheTopologyTable) {
  RelayTables relay{with_room(100000)};
  const std::uint64_t base = shared_queue_bytes_used(relay);
  auto total_is_fresh = [&](const char* change) {
    SCOPED_TRACE(change);
    EXPECT_EQ(shared_queue_bytes_used(relay),
              base + estimate_topology_bytes(relay.topology, RelayQueuePolicy::kTopologyEstimate));
  };
  const std::function<void(TopologyTable&)> changes[] = {
      [](TopologyTable& table) { table[1] = side_entry(1); },
      [](TopologyTable& table) { table[2] = side_entry(1, 30); },
      [](TopologyTable& table) { table[1].announcers["other"].reachable_endpoints = {7, 8}; },
      [](TopologyTable& table) { table.edit().at(2).reachable_endpoints = {9}; },
      [](TopologyTable& table) { table.erase(1); },
      [](TopologyTable& table) { table.erase(table.begin()); },
      [](TopologyTable& table) { table[3] = side_entry(1, 5); },
      [](TopologyTable& table) { table.clear(); },
  };
  total_is_fresh("empty");
  std::vector<TopologyTable> seen;
  for (const auto& change : changes) {
    seen.push_back(relay.topology);
    change(relay.topology);
    total_is_fresh("changed");
    total_is_fresh("read again");
  }
  // A content put back takes back its stamp (a discovery step that changed nothing restores the
  // table it started from): the total is the one of that content.
  for (const TopologyTable& earlier : seen) {
    relay.topology = earlier;
    total_is_fresh("restored");
  }
}

TEST(SharedBudgetTest, RelayReplayQueueIsAClassOfItsOwn) {
  EXPECT_EQ(budget_class_number<RouterQueuePolicy>(QueueBudgetClass::RecentIds), 2);
  EXPECT_EQ(budget_class_number<RouterQueuePolicy>(QueueBudgetClass::Topology), 4);
  EXPECT_EQ(budget_class_number<RelayQueuePolicy>(QueueBudgetClass::ReplayQueue), 2);
  EXPECT_EQ(budget_class_number<RelayQueuePolicy>(QueueBudgetClass::Topology), 5);

  RelayTables relay{with_room(400)};
  ASSERT_TRUE(push_replay(relay, {bytes_of(100), 1, 200}));
  ASSERT_TRUE(push_replay(relay, {bytes_of(100), 1, 216}));
  ASSERT_TRUE(push_replay(relay, {bytes_of(100), 1, 200}));
  EXPECT_EQ(priorities(relay.replay_queue), (std::vector<int>{216, 200, 200}));
  ASSERT_TRUE(push_rx(relay, {PacketForm(bytes_of(150)), 0, 10}));
  EXPECT_EQ(priorities(relay.replay_queue), (std::vector<int>{216, 200}));
  EXPECT_EQ(shared_queue_bytes_used(relay),
            charged_schema_bytes(relay.memory.max_queue_budget) + 8 + 350);
}

TEST(SharedBudgetTest, RelayTransmitPopUsesTheNodeCounter) {
  RelayTables relay{MemoryConfig{}};
  for (int n = 0; n < 10; ++n) {
    ASSERT_TRUE(push_tx(relay, {std::nullopt, 1, PacketForm(bytes_of(4)), 200}));
  }
  ASSERT_TRUE(push_tx(relay, {std::nullopt, 2, PacketForm(bytes_of(4)), 10}));
  std::vector<int> popped;
  while (auto item = pop_next(relay)) popped.push_back(item->priority);
  std::vector<int> expected(8, 200);
  expected.push_back(10);
  expected.insert(expected.end(), {200, 200});
  EXPECT_EQ(popped, expected);
  EXPECT_EQ(relay.tx_starvation_count, 0);
  EXPECT_EQ(relay.tx_queue.used_bytes(), 0u);
}

TEST(SharedBudgetTest, SmallFixedRelayQueuesHoldWhatTheirSlotsAllow) {
  RelayTables relay{{.starting_queue_size = 64, .queue_grow_step = 1.0}};
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(push_tx(relay, {std::nullopt, 1, PacketForm(bytes_of(4)), 7}));
    ASSERT_TRUE(push_rx(relay, {PacketForm(bytes_of(4)), 1, 7}));
  }
  EXPECT_EQ(relay.tx_queue.length(), 1u);  // 64 / 48
  EXPECT_EQ(relay.rx_queue.length(), 2u);  // 64 / 32
}

}  // namespace
}  // namespace vrelmox
