/*
 * Checks the order, eviction, growth and starvation rules of the priority queue through small
 * tagged items. The tag tells equal priorities apart, so comparing the queue's contents from front
 * to back shows both which records remain and in what order they arrived. The starvation counter
 * lives with the caller and is passed to every pop, so a test can start it at a chosen value and
 * read it afterwards. Popping by return value serves as the reference for popping in place.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "queue/priority_queue.hpp"
#include "support/queue_test_item.hpp"

namespace vrelmox {
namespace {

using testing::TestItem;  // 16-byte slots

// Leaves out the cost, so contents compare by priority and tag alone; byte totals are checked
// separately through used_bytes().
struct Held {
  int priority;
  int tag;
  friend bool operator==(const Held&, const Held&) = default;
};

// Reads by index from the front and removes nothing, so it can be called between pops without
// changing what the next pop serves.
std::vector<Held> contents(const PriorityQueue<TestItem>& queue) {
  std::vector<Held> out;
  for (std::uint64_t i = 0; i < queue.length(); ++i)
    out.push_back({queue[i].priority, queue[i].tag});
  return out;
}

// With the default cost of 1, used_bytes() equals the number of items held.
TestItem item(std::uint8_t priority, int tag, std::uint64_t cost = 1) {
  return {.cost = cost, .priority = priority, .tag = tag};
}

const CoreError kSaturated = CoreError::io("priority queue saturated");

TEST(PriorityQueueTest, HighestFirstAndArrivalOrderAmongEquals) {
  // The arguments are the byte limit, the starting bytes and the growth step. With 16-byte slots
  // this queue starts with room for one record and may hold 64.
  PriorityQueue<TestItem> queue(1024, 16, 3.2);
  const std::uint8_t priorities[] = {10, 200, 10, 255, 0, 200};
  for (int tag = 0; tag < 6; ++tag)
    ASSERT_TRUE(queue.insert_by_priority(item(priorities[tag], tag)));
  EXPECT_EQ(contents(queue),
            (std::vector<Held>{{255, 3}, {200, 1}, {200, 5}, {10, 0}, {10, 2}, {0, 4}}));
  EXPECT_EQ(queue.used_bytes(), 6u);
}

TEST(PriorityQueueTest, FullQueueEvictsFromTheBackOrRefuses) {
  struct Case {
    const char* what;
    std::vector<TestItem> queued;  // pushed in this order into a queue of 100 bytes
    TestItem pushed;
    std::optional<CoreError> error;
    std::vector<Held> after;
  };
  // Room is made from the back, and only at the expense of records that do not outrank the new
  // one. In the third case 90 bytes are queued and 90 arrive: the total falls from 180 to 150, 120
  // and then 90, so all three leave. In the fourth, dropping the 10 still leaves 50 + 60 = 110
  // bytes; the 200 outranks the newcomer, which is refused, and the dropped record does not come
  // back. An item above the byte limit is refused before anything is evicted, whatever its
  // priority.
  const Case cases[] = {
      {"lower priority than everything queued",
       {item(254, 1, 50), item(254, 2, 50)},
       item(253, 3, 50),
       kSaturated,
       {{254, 1}, {254, 2}}},
      {"equal priority replaces the newest equal record",
       {item(254, 1, 50), item(254, 2, 50)},
       item(254, 3, 50),
       std::nullopt,
       {{254, 1}, {254, 3}}},
      {"255 drops from the back until it fits",
       {item(254, 1, 30), item(100, 2, 30), item(10, 3, 30)},
       item(255, 4, 90),
       std::nullopt,
       {{255, 4}}},
      {"evictions made before a refusal stand",
       {item(200, 1, 50), item(10, 2, 50)},
       item(100, 3, 60),
       kSaturated,
       {{200, 1}}},
      {"larger than the queue's byte limit",
       {item(10, 1, 50)},
       item(255, 2, 101),
       CoreError::packet_too_large("Item exceeds maximum byte budget"),
       {{10, 1}}},
  };
  for (const auto& c : cases) {
    // A hundred bytes also give at least six 16-byte slots, and no case queues more than three
    // records, so it is the charged cost that runs out and not the item limit.
    PriorityQueue<TestItem> queue(100, 100, 3.2);
    for (const auto& queued : c.queued) ASSERT_TRUE(queue.insert_by_priority(queued)) << c.what;
    const Status status = queue.insert_by_priority(c.pushed);
    if (c.error) {
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(status) << c.what;
    }
    EXPECT_EQ(contents(queue), c.after) << c.what;
  }
}

TEST(PriorityQueueTest, ItemLimitAndFixedCapacityMakeRoomTheSameWay) {
  struct Case {
    const char* what;
    std::uint64_t max_bytes;
    std::uint64_t starting_bytes;
    double step;
  };
  // Each queue holds two records: by its item limit (32 / 16) or by its fixed capacity.
  const Case cases[] = {
      {"item limit", 32, 16, 3.2},
      {"fixed capacity", 1024, 32, 1.0},
  };
  for (const auto& c : cases) {
    PriorityQueue<TestItem> queue(c.max_bytes, c.starting_bytes, c.step);
    // After 50 and 40 fill both places, the second 40 replaces the first, 39 is refused because
    // the back is 40, and 60 pushes out the remaining 40. The costs total 2 bytes, so neither case
    // comes near its byte limit.
    ASSERT_TRUE(queue.insert_by_priority(item(50, 1)));
    ASSERT_TRUE(queue.insert_by_priority(item(40, 2)));
    EXPECT_TRUE(queue.insert_by_priority(item(40, 3))) << c.what;
    EXPECT_EQ(queue.insert_by_priority(item(39, 4)).error(), kSaturated) << c.what;
    EXPECT_TRUE(queue.insert_by_priority(item(60, 5))) << c.what;
    EXPECT_EQ(contents(queue), (std::vector<Held>{{60, 5}, {50, 1}})) << c.what;
    EXPECT_EQ(queue.capacity(), 2u) << c.what;
  }
}

TEST(PriorityQueueTest, GrowsWhenFullBelowItsLimits) {
  PriorityQueue<TestItem> queue(1024, 16, 3.2);
  for (int tag = 0; tag < 5; ++tag) ASSERT_TRUE(queue.insert_by_priority(item(7, tag)));
  EXPECT_EQ(queue.length(), 5u);
  // Each growth multiplies the capacity by 3.2 and rounds up: 3.2 becomes 4 and 12.8 becomes 13,
  // both below the limit of 64 records.
  EXPECT_EQ(queue.capacity(), 13u);  // 1 -> 4 -> 13
}

// Pops everything, recording the priority of each pop and the counter after it.
std::vector<std::pair<int, int>> drain(PriorityQueue<TestItem>& queue, std::uint8_t& counter) {
  std::vector<std::pair<int, int>> pops;
  while (auto popped = queue.pop_next(counter)) pops.emplace_back(popped->priority, counter);
  return pops;
}

TEST(PriorityQueueTest, EveryNinthPopServesTheLowestPriority) {
  PriorityQueue<TestItem> queue(1 << 20, 16, 3.2);
  for (int tag = 0; tag < 20; ++tag) ASSERT_TRUE(queue.insert_by_priority(item(255, tag)));
  ASSERT_TRUE(queue.insert_by_priority(item(100, 20)));
  ASSERT_TRUE(queue.insert_by_priority(item(100, 21)));
  // The counter goes up when a pop serves the front while something of lower priority waits. Once
  // it has reached 8, the next pop serves the lowest priority and sets it back to 0.
  std::uint8_t counter = 0;
  const auto pops = drain(queue, counter);

  std::vector<std::pair<int, int>> expected;
  for (int n = 1; n <= 8; ++n) expected.emplace_back(255, n);
  expected.emplace_back(100, 0);                               // the ninth pop
  for (int n = 1; n <= 8; ++n) expected.emplace_back(255, n);  // counting again from 0
  expected.emplace_back(100, 0);
  // Two runs of eight have taken 16 of the 20 high items. With only equal priorities left nobody
  // is starved, so the counter stays at 0.
  for (int n = 0; n < 4; ++n) expected.emplace_back(255, 0);  // nothing lower left
  EXPECT_EQ(pops, expected);
}

TEST(PriorityQueueTest, StarvedPopTakesTheOldestOfTheLowestPriority) {
  PriorityQueue<TestItem> queue(1024, 16, 3.2);
  for (const auto& [priority, tag] : {std::pair{200, 0}, {10, 1}, {10, 2}, {50, 3}}) {
    ASSERT_TRUE(queue.insert_by_priority(item(priority, tag)));
  }
  // Starting at 8 makes the very first pop a starved one. The queue stands as 200, 50, 10 (tag 1),
  // 10 (tag 2), so the item must come from inside the queue: taking the last record would serve
  // tag 2 ahead of the older tag 1.
  std::uint8_t counter = 8;
  EXPECT_EQ(queue.pop_next(counter)->tag, 1);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(contents(queue), (std::vector<Held>{{200, 0}, {50, 3}, {10, 2}}));
}

TEST(PriorityQueueTest, EqualPrioritiesPopInArrivalOrder) {
  PriorityQueue<TestItem> queue(1024, 16, 3.2);
  for (int tag = 0; tag < 12; ++tag) ASSERT_TRUE(queue.insert_by_priority(item(42, tag)));
  std::uint8_t counter = 0;
  for (int tag = 0; tag < 12; ++tag) {
    EXPECT_EQ(queue.pop_next(counter)->tag, tag);
    // Twelve pops go past the ninth, which shows that equal priorities do not count towards
    // starvation.
    EXPECT_EQ(counter, 0);
  }
  EXPECT_FALSE(queue.pop_next(counter).has_value());
  EXPECT_EQ(queue.used_bytes(), 0u);
}

// Taking items in place serves what pop_next serves, in the same order, with the same
// starvation counts and byte counts, whether the front or a starved item leaves.
TEST(PriorityQueueTest, PopInPlaceServesWhatPopNextServes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> items;  // priority, cost
    std::uint8_t counter;
  };
  // The costs in the second case all differ, so removing the wrong record would show in the byte
  // count: the first pop takes the 10 of cost 2, leaving 8 of 10 bytes. The third case starts at 0
  // and reaches its starved pop, the 100 of cost 5, on the ninth.
  const Case cases[] = {
      {"one priority", {{42, 1}, {42, 2}, {42, 3}}, 0},
      {"starved item behind the front", {{200, 1}, {10, 2}, {10, 3}, {50, 4}}, 8},
      {"starvation reached while popping",
       {{255, 1}, {255, 1}, {255, 1}, {255, 1}, {255, 1}, {255, 1}, {255, 1}, {255, 1}, {255, 1},
        {255, 1}, {100, 5}, {100, 6}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PriorityQueue<TestItem> returned(1 << 20, 16, 3.2);
    PriorityQueue<TestItem> in_place(1 << 20, 16, 3.2);
    for (int tag = 0; tag < static_cast<int>(c.items.size()); ++tag) {
      const auto& [priority, cost] = c.items[tag];
      ASSERT_TRUE(returned.insert_by_priority(item(priority, tag, cost)));
      ASSERT_TRUE(in_place.insert_by_priority(item(priority, tag, cost)));
    }
    std::uint8_t counter_returned = c.counter;
    std::uint8_t counter_in_place = c.counter;
    while (auto expected = returned.pop_next(counter_returned)) {
      // Starts empty on each round, so a taker that was not called fails the comparison below
      // instead of passing on the previous item.
      std::optional<Held> taken;
      ASSERT_TRUE(in_place.pop_next_into(
          counter_in_place, [&](TestItem&& item) { taken = Held{item.priority, item.tag}; }));
      EXPECT_EQ(taken, (Held{expected->priority, expected->tag}));
      EXPECT_EQ(counter_in_place, counter_returned);
      EXPECT_EQ(in_place.used_bytes(), returned.used_bytes());
      EXPECT_EQ(contents(in_place), contents(returned));
    }
    // Both queues are empty by now. An empty queue must return false without calling the taker,
    // which would have no item to receive.
    bool called = false;
    EXPECT_FALSE(in_place.pop_next_into(counter_in_place, [&](TestItem&&) { called = true; }));
    EXPECT_FALSE(called);
  }
}

// A taker that throws still takes the item: the queue is left without it, and usable.
TEST(PriorityQueueTest, PopInPlaceThatThrowsStillRemovesTheItem) {
  PriorityQueue<TestItem> queue(1024, 16, 3.2);
  for (int tag = 0; tag < 3; ++tag) ASSERT_TRUE(queue.insert_by_priority(item(7, tag, 2)));
  std::uint8_t counter = 0;
  EXPECT_THROW(queue.pop_next_into(counter, [](TestItem&&) { throw Panic("taker failed"); }),
               Panic);
  // Tag 0 is gone although its taker failed, and its 2 bytes went with it: 6 - 2 = 4. Charging for
  // a record no longer held would shrink the room left for later ones.
  EXPECT_EQ(contents(queue), (std::vector<Held>{{7, 1}, {7, 2}}));
  EXPECT_EQ(queue.used_bytes(), 4u);
  // A higher priority has to land in front of the two survivors, which shows that ordering still
  // works after the exception.
  ASSERT_TRUE(queue.insert_by_priority(item(9, 3)));
  EXPECT_EQ(contents(queue), (std::vector<Held>{{9, 3}, {7, 1}, {7, 2}}));
}

}  // namespace
}  // namespace vrelmox
