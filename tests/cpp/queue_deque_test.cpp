#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "queue/bounded_deque.hpp"
#include "queue/memory_config.hpp"
#include "support/queue_test_item.hpp"

namespace vrelmox {
namespace {

using testing::SizedItem;
using testing::TestItem;

struct Shape {
  std::uint64_t max_items;
  std::uint64_t capacity;
};

template <std::uint64_t Slot>
Shape shape_of(std::uint64_t max_bytes, std::uint64_t starting_bytes) {
  BoundedDeque<SizedItem<Slot>> ring(max_bytes, starting_bytes, 3.2);
  return {ring.max_items(), ring.capacity()};
}

TEST(BoundedDequeTest, ItemLimitAndStartingCapacityPerSlotSize) {
  struct Case {
    const char* what;
    Shape got;
    Shape expected;
  };
  const Case cases[] = {
      {"router receive, defaults", shape_of<184>(102400, 128), {556, 1}},
      {"router transmit, defaults", shape_of<192>(102400, 128), {533, 1}},
      {"relay receive and replay, defaults", shape_of<32>(102400, 128), {3200, 4}},
      {"relay transmit, defaults", shape_of<48>(102400, 128), {2133, 2}},
      {"id ring, defaults", shape_of<8>(1024, 1024), {128, 128}},
      {"starting bytes below one slot", shape_of<48>(102400, 47), {2133, 1}},
      {"budget below one slot", shape_of<184>(100, 100), {1, 1}},
      {"starting capacity capped by the item limit", shape_of<32>(100, 100), {3, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.max_items, c.expected.max_items) << c.what;
    EXPECT_EQ(c.got.capacity, c.expected.capacity) << c.what;
  }
}

TEST(BoundedDequeTest, GrowthFactorFromGrowStep) {
  struct Case {
    double step;
    std::uint64_t grow_num;
    bool fixed;
  };
  const Case cases[] = {
      {3.2, 3276, false},          {1.0, 1034, true},
      {1.005, 1034, false},        {1.01, 1034, false},
      {16.0, 16384, false},        {1000.0, 16384, false},
      {std::nan(""), 1025, false}, {std::numeric_limits<double>::infinity(), 16384, false},
  };
  for (const auto& c : cases) {
    BoundedDeque<TestItem> ring(1024, 16, c.step);
    EXPECT_EQ(ring.grow_num(), c.grow_num) << c.step;
    EXPECT_EQ(ring.grow_den(), 1024u);
    EXPECT_EQ(ring.fixed(), c.fixed) << c.step;
  }
}

// Fills the ring, growing whenever it is full, and records every capacity it passes through.
template <class Ring>
std::vector<std::uint64_t> capacities_while_filling(Ring& ring) {
  std::vector<std::uint64_t> seen{ring.capacity()};
  while (true) {
    if (ring.full()) {
      if (!ring.grow()) break;
      seen.push_back(ring.capacity());
    }
    ring.push_back({});
  }
  return seen;
}

TEST(BoundedDequeTest, GrowsGeometricallyUpToTheItemLimit) {
  BoundedDeque<SizedItem<184>> ring(102400, 128, 3.2);
  EXPECT_EQ(capacities_while_filling(ring),
            (std::vector<std::uint64_t>{1, 4, 13, 42, 135, 432, 556}));
  EXPECT_EQ(ring.length(), 556u);
}

TEST(BoundedDequeTest, SmallestStepGrowsOneSlotAtATimeWhileSmall) {
  BoundedDeque<SizedItem<184>> ring(102400, 128, 1.005);
  const auto seen = capacities_while_filling(ring);
  for (std::uint64_t c = 1; c <= 103; ++c) EXPECT_EQ(seen[c - 1], c);
  EXPECT_GT(seen[103] - seen[102], 1u);  // from 103 on the ceiling outruns +1
  EXPECT_EQ(seen.back(), 556u);
}

TEST(BoundedDequeTest, FixedRingNeverGrows) {
  BoundedDeque<TestItem> ring(1024, 64, 1.0);
  EXPECT_EQ(capacities_while_filling(ring), (std::vector<std::uint64_t>{4}));
}

TEST(BoundedDequeTest, ConstructionChecksAreFatalInOrder) {
  struct Case {
    std::uint64_t max_bytes;
    std::uint64_t starting;
    double step;
    const char* message;
  };
  const Case cases[] = {
      {0, 5, 0.5, "starting_bytes (5) must be less than max_bytes (0) to avoid conflicts"},
      {0, 0, 0.5, "max_bytes must be greater than 0"},
      {10, 10, 0.99, "grow_mult must be at least 1.0"},
  };
  for (const auto& c : cases) {
    try {
      BoundedDeque<TestItem> ring(c.max_bytes, c.starting, c.step);
      ADD_FAILURE() << "no panic for " << c.message;
    } catch (const Panic& panic) {
      EXPECT_STREQ(panic.what(), c.message);
    }
  }
  EXPECT_NO_THROW(BoundedDeque<TestItem>(10, 10, std::nan("")));
}

template <std::uint64_t Slot>
std::vector<int> tags(const BoundedDeque<SizedItem<Slot>>& ring) {
  std::vector<int> out;
  for (std::uint64_t i = 0; i < ring.length(); ++i) out.push_back(ring[i].tag);
  return out;
}

TEST(BoundedDequeTest, RemovalsKeepOrderAndByteCount) {
  BoundedDeque<TestItem> ring(1024, 16 * 8, 3.2);
  for (int tag = 1; tag <= 6; ++tag) ring.push_back({.cost = 10, .tag = tag});
  EXPECT_EQ(ring.used_bytes(), 60u);

  EXPECT_EQ(ring.remove(1)->tag, 2);  // near the front
  EXPECT_EQ(ring.remove(3)->tag, 5);  // near the back
  EXPECT_EQ(tags(ring), (std::vector<int>{1, 3, 4, 6}));
  EXPECT_FALSE(ring.remove(4).has_value());
  EXPECT_EQ(ring.pop_front()->tag, 1);
  EXPECT_EQ(ring.pop_back()->tag, 6);
  EXPECT_EQ(tags(ring), (std::vector<int>{3, 4}));
  EXPECT_EQ(ring.used_bytes(), 20u);

  ring.clear();
  EXPECT_EQ(ring.length(), 0u);
  EXPECT_EQ(ring.used_bytes(), 0u);
  EXPECT_FALSE(ring.pop_front().has_value());
  EXPECT_FALSE(ring.pop_back().has_value());
  EXPECT_EQ(ring.capacity(), 8u);  // clearing never shrinks
}

TEST(BoundedDequeTest, ByteCountSaturatesBothWays) {
  BoundedDeque<TestItem> ring(1024, 64, 3.2);
  ring.push_back({.cost = std::numeric_limits<std::uint64_t>::max()});
  ring.push_back({.cost = 5});
  EXPECT_EQ(ring.used_bytes(), std::numeric_limits<std::uint64_t>::max());
  ring.pop_front();
  EXPECT_EQ(ring.used_bytes(), 0u);  // 2^64-1 - 2^64-1, not 5
  ring.pop_front();
  EXPECT_EQ(ring.used_bytes(), 0u);  // the cost of 5 finds nothing left to subtract
}

TEST(BoundedDequeTest, GrowthKeepsTheOrderOfWrappedContents) {
  BoundedDeque<TestItem> ring(1024, 16 * 4, 3.2);
  for (int tag = 1; tag <= 4; ++tag) ring.push_back({.tag = tag});
  ring.pop_front();
  ring.pop_front();
  ring.push_back({.tag = 5});
  ring.push_back({.tag = 6});  // contents now wrap around the end of the storage
  ASSERT_TRUE(ring.full());
  ASSERT_TRUE(ring.grow());
  ring.push_back({.tag = 7});
  ring.insert(0, {.tag = 2});
  EXPECT_EQ(tags(ring), (std::vector<int>{2, 3, 4, 5, 6, 7}));
}

TEST(BoundedDequeTest, HugeStartingSizeIsNotAllocatedUpFront) {
  // 2^60 bytes of 16-byte slots: a capacity of 2^56 items that only exists as a number.
  const std::uint64_t huge = std::uint64_t{1} << 60;
  BoundedDeque<TestItem> ring(huge, huge, 3.2);
  EXPECT_EQ(ring.capacity(), huge / 16);
  for (int tag = 0; tag < 5000; ++tag) ring.push_back({.tag = tag});
  EXPECT_EQ(ring[4999].tag, 4999);
  EXPECT_EQ(ring.remove(2500)->tag, 2500);
  EXPECT_EQ(ring[2500].tag, 2501);
}

// The storage follows the items: it never exceeds the logical capacity, grows in steps of half
// of what the items take, and as the items leave (from either end or the middle) it comes down
// to the starting storage plus room for what remains, whatever the ring once held. The items
// keep their order throughout.
TEST(BoundedDequeTest, StorageComesDownAsTheItemsLeave) {
  enum class Take { Front, Back, Middle };
  struct Case {
    const char* what;
    std::uint64_t starting_bytes;
    Take take;
  };
  const Case cases[] = {
      {"defaults, from the front", 128, Take::Front},
      {"defaults, from the back", 128, Take::Back},
      {"defaults, from the middle", 128, Take::Middle},
      {"large start, from the front", 184 * 100, Take::Front},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundedDeque<SizedItem<184>> ring(102400, c.starting_bytes, 3.2);
    const std::uint64_t start = ring.allocated_slots();
    int tag = 0;
    while (ring.length() < ring.max_items()) {
      if (ring.full()) {
        ASSERT_TRUE(ring.grow());
      }
      ring.push_back({.tag = tag++});
      ASSERT_LE(ring.allocated_slots(), ring.capacity());
      ASSERT_GE(ring.allocated_slots(), ring.length());
      ASSERT_LE(ring.allocated_slots(), std::max(start, ring.length() + ring.length() / 2 + 4));
    }
    std::vector<int> expected = tags(ring);
    while (!ring.empty()) {
      const std::uint64_t n = ring.length();
      const std::uint64_t index = c.take == Take::Front ? 0 : c.take == Take::Back ? n - 1 : n / 2;
      EXPECT_EQ(ring.remove(index)->tag, expected[index]);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(index));
      const std::uint64_t left = ring.length();
      ASSERT_LE(ring.allocated_slots(), std::max({start, 2 * left, left + left / 4 + 4}))
          << left << " left";
      if (left % 97 == 0) {
        ASSERT_EQ(tags(ring), expected);
      }
    }
    EXPECT_EQ(ring.allocated_slots(), start);
  }
}

std::vector<std::uint64_t> ids(const RecentRxIds& ring) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < ring.length(); ++i) out.push_back(ring[i]);
  return out;
}

RecentRxIds ring_for(const MemoryConfig& memory) {
  const std::uint64_t bytes = memory.recent_rx_ids_bytes();
  return RecentRxIds(bytes, bytes, memory.queue_grow_step);
}

TEST(RecentRxIdsTest, KeepsTheLastMaxRecentIds) {
  struct Case {
    std::uint64_t max_recent;
    double step;
  };
  for (const Case c : {Case{128, 3.2}, Case{1, 3.2}, Case{3, 1.0}}) {
    RecentRxIds ring = ring_for({.max_recent_rx_ids = c.max_recent, .queue_grow_step = c.step});
    for (std::uint64_t id = 1; id <= c.max_recent + 2; ++id) ASSERT_TRUE(ring.push(id));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 3; id <= c.max_recent + 2; ++id) expected.push_back(id);
    EXPECT_EQ(ids(ring), expected) << c.max_recent;
    EXPECT_EQ(ring.used_bytes(), 8 * c.max_recent);
    EXPECT_FALSE(ring.contains(2));
    EXPECT_TRUE(ring.contains(c.max_recent + 2));
  }
}

TEST(RecentRxIdsTest, ByteLimitFromMemoryLimits) {
  struct Case {
    MemoryConfig memory;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {{}, 1024},
      {{.max_recent_rx_ids = 16}, 128},
      {{.max_queue_budget = 64, .max_recent_rx_ids = 16, .starting_queue_size = 64}, 64},
      {{.max_recent_rx_ids = std::uint64_t{1} << 61}, 102400},  // ids x 8 overflows
      {{.max_queue_budget = 0, .max_recent_rx_ids = 0}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.memory.recent_rx_ids_bytes(), c.bytes);
}

TEST(RecentRxIdsTest, PushEdges) {
  RecentRxIds tiny(7, 7, 3.2);  // a node whose budget is below one id
  EXPECT_EQ(tiny.push(1).error(), CoreError::packet_too_large("Item exceeds maximum byte budget"));
  EXPECT_EQ(tiny.length(), 0u);

  RecentRxIds ring(1024, 1024, 3.2);
  ASSERT_TRUE(ring.push(9));
  ASSERT_TRUE(ring.push(9));  // the caller checks contains() first
  ASSERT_TRUE(ring.push(4));
  EXPECT_EQ(ids(ring), (std::vector<std::uint64_t>{9, 9, 4}));
  EXPECT_TRUE(ring.forget(9));
  EXPECT_FALSE(ring.forget(77));
  EXPECT_EQ(ids(ring), (std::vector<std::uint64_t>{9, 4}));
  EXPECT_EQ(ring.used_bytes(), 16u);

  RecentRxIds fixed(1024, 24, 1.0);  // room for 128 ids by bytes, 3 by its fixed capacity
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(fixed.push(id));
  EXPECT_EQ(ids(fixed), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(fixed.capacity(), 3u);
}

// A small repeatable source of pseudo-random numbers for the ring's operation sequences.
struct XorShift {
  std::uint64_t seed;
  std::uint64_t operator()() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
};

// contains() must answer exactly what a scan of the ring answers, whatever sequence of pushes,
// evictions, forgets, removals and clears brought the ring where it is.
TEST(RecentRxIdsTest, ContainsAgreesWithTheRingThroughEveryChange) {
  enum class Op { Push, Forget, PopFront, PopBack, RemoveMiddle, ReplaceOldest, Clear };
  struct Case {
    std::uint64_t max_ids;  // ring size by bytes
    double step;
    std::uint64_t universe;  // ids drawn from 0..universe-1 (small: many repeats)
    int clear_every;
  };
  // The last case holds each id dozens of times: more copies than one bucket of the index
  // takes, so copies overflow into the buckets after it and removals leave overflow marks.
  const Case cases[] = {
      {8, 1.0, 12, 0}, {8, 3.2, 40, 500}, {128, 3.2, 300, 0}, {1, 1.0, 3, 0}, {64, 3.2, 2, 0}};
  for (const Case& c : cases) {
    RecentRxIds ring(8 * c.max_ids, 8, c.step);
    XorShift next{0x2545F4914F6CDD1Dull};
    for (int i = 0; i < 3000; ++i) {
      const std::uint64_t id = next() % c.universe;
      const auto op = static_cast<Op>(next() % 10 < 6 ? 0 : 1 + next() % 5);
      if (c.clear_every && i % c.clear_every == c.clear_every - 1) {
        ring.clear();
      } else if (op == Op::Push) {
        ASSERT_TRUE(ring.push(id));
      } else if (op == Op::Forget) {
        ring.forget(id);
      } else if (op == Op::PopFront) {
        ring.pop_front();
      } else if (op == Op::PopBack) {
        ring.pop_back();
      } else if (op == Op::ReplaceOldest) {
        // The duplicate filter's steady state: at its limit, the oldest id gives way.
        const std::vector<std::uint64_t> before = ids(ring);
        if (ring.replace_oldest(id, ring.length())) {
          ASSERT_EQ(ring[ring.length() - 1], id);
          ASSERT_TRUE(std::equal(before.begin() + 1, before.end(), ids(ring).begin()));
        } else {
          ASSERT_EQ(ids(ring), before);
        }
      } else {
        ring.remove(ring.length() / 2);
      }
      std::vector<std::uint64_t> held = ids(ring);
      std::sort(held.begin(), held.end());
      for (std::uint64_t probe = 0; probe < c.universe; ++probe) {
        const bool scanned = std::binary_search(held.begin(), held.end(), probe);
        ASSERT_EQ(ring.contains(probe), scanned) << "max " << c.max_ids << " step " << i;
      }
    }
  }
}

// The duplicate filter's order of steps: a membership test that misses, removals of other ids
// (the ring's own bounds, the shared budget's evictions, forgets), then the push of the missed
// id. The push goes where the test found room, which the removals in between may have moved.
TEST(RecentRxIdsTest, PushAfterAMissAndRemovalsStaysFindable) {
  for (const std::uint64_t max_ids : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{64}}) {
    RecentRxIds ring(8 * max_ids, 8 * max_ids, 3.2);
    XorShift next{0x9E3779B97F4A7C15ull};
    for (int i = 0; i < 4000; ++i) {
      // Few distinct ids, so that the index's buckets fill and removals free slots in them.
      const std::uint64_t id = (next() % 97) * 0x100000000ull;
      if (ring.contains(id)) continue;
      for (std::uint64_t k = next() % 3; k > 0 && !ring.empty(); --k) {
        switch (next() % 3) {
          case 0:
            ring.pop_front();
            break;
          case 1:
            ring.remove(next() % ring.length());
            break;
          default:
            ring.forget(ring[next() % ring.length()]);
        }
      }
      ASSERT_TRUE(ring.push(id));
      ASSERT_TRUE(ring.contains(id)) << "max " << max_ids << " step " << i;
      std::vector<std::uint64_t> held = ids(ring);
      std::sort(held.begin(), held.end());
      for (std::uint64_t probe = 0; probe < 97; ++probe) {
        const std::uint64_t other = probe * 0x100000000ull;
        ASSERT_EQ(ring.contains(other), std::binary_search(held.begin(), held.end(), other))
            << "max " << max_ids << " step " << i;
      }
    }
  }
}

TEST(MemoryConfigTest, ValidityRule) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    MemoryConfig memory;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {{.max_queue_budget = 9,
        .max_recent_rx_ids = 1,
        .starting_queue_size = 1,
        .queue_grow_step = 1.0},
       true},
      // The recent-id ring's ids x 8 bytes must leave room in the budget.
      {{.max_queue_budget = 8, .max_recent_rx_ids = 1, .starting_queue_size = 1}, false},
      {{.max_queue_budget = 1024, .max_recent_rx_ids = 128}, false},
      {{.max_recent_rx_ids = std::uint64_t{1} << 61}, false},
      {{.max_recent_rx_ids = 0}, false},
      {{.starting_queue_size = 0}, false},
      {{.max_queue_budget = 127}, false},  // starting size 128 above the budget
      {{.queue_grow_step = 0.999}, false},
      {{.queue_grow_step = nan}, false},
      {{.queue_grow_step = inf}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.memory.valid(), c.valid);
}

}  // namespace
}  // namespace vrelmox
