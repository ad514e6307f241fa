// The transmit queue with held streams: records of a stream without room are set aside and come
// back in their order, the others keep leaving, every figure and removal still sees the records
// set aside, a held stream is released once none of its records is queued, and a drain looks at
// each record a bounded number of times.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "queue/transmit_queue.hpp"
#include "support/queue_test_item.hpp"

namespace vrelmox {
namespace {

using testing::TestItem;

// Tags 100..199 belong to stream (1, 1), 200..299 to stream (2, 1); other tags to no stream.
// Every call is counted.
std::uint64_t stream_looks = 0;
struct TagStream {
  std::optional<TxStreamKey> operator()(const TestItem& item) const {
    ++stream_looks;
    if (item.tag >= 100 && item.tag < 300) return TxStreamKey{item.tag / 100, 1};
    return std::nullopt;
  }
};
using Queue = TransmitQueue<TestItem, TagStream>;
const TxStreamKey kFirst{1, 1}, kSecond{2, 1};

TestItem item(std::uint8_t priority, int tag, std::uint64_t cost = 1) {
  return {.cost = cost, .priority = priority, .tag = tag};
}

void push(Queue& queue, std::uint8_t priority, int tag, bool ahead = false) {
  ASSERT_TRUE(queue.insert_by_priority(item(priority, tag), 1, ahead));
}

// The tags in queue order.
std::vector<int> contents(const Queue& queue) {
  std::vector<int> out;
  for (std::uint64_t i = 0; i < queue.length(); ++i) out.push_back(queue[i].tag);
  return out;
}

// Pops while records leave; the tags that left.
std::vector<int> drain(Queue& queue, std::uint8_t& starvation, const std::set<TxStreamKey>& full) {
  std::vector<int> out;
  while (auto popped = queue.pop_sendable(
             starvation, [&](const TxStreamKey& stream) { return !full.contains(stream); })) {
    out.push_back(popped->tag);
  }
  return out;
}

TEST(TransmitQueueTest, AHeldStreamsRecordsWaitAsideAndLeaveInTheirOrderOnceItHasRoom) {
  Queue queue(1024, 16, 3.2);
  std::uint8_t starvation = 0;
  for (int tag : {101, 1, 102, 2, 201, 103}) push(queue, 10, tag);
  queue.hold(kFirst);
  queue.hold(kSecond);
  // Both streams without room: everything else leaves, their records wait.
  EXPECT_EQ(drain(queue, starvation, {kFirst, kSecond}), (std::vector<int>{1, 2}));
  EXPECT_EQ(queue.parked(), 4u);
  // A fresh record of the first stream queues behind its others; a record of another stream
  // that never waited, behind everything of its priority.
  push(queue, 10, 104);
  push(queue, 10, 3);
  EXPECT_EQ(contents(queue), (std::vector<int>{101, 102, 201, 103, 104, 3}));
  EXPECT_EQ(drain(queue, starvation, {kFirst, kSecond}), (std::vector<int>{3}));
  // Room on the first stream: one of its records leaves, then goes back where it was, as a
  // record taken off in order and refused by its history does.
  auto first = queue.pop_sendable(starvation, [](const TxStreamKey&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, 101);
  push(queue, 10, 101, true);
  push(queue, 10, 4);
  EXPECT_EQ(contents(queue), (std::vector<int>{101, 102, 201, 103, 104, 4}));
  // The first stream's records leave in their order, ahead of the record that never waited;
  // the second stream's still wait.
  EXPECT_EQ(drain(queue, starvation, {kSecond}), (std::vector<int>{101, 102, 103, 104, 4}));
  EXPECT_EQ(drain(queue, starvation, {}), (std::vector<int>{201}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.used_bytes(), 0u);
}

TEST(TransmitQueueTest, TheStarvationRuleServesAStreamWithRoomAndKeepsItsOrder) {
  Queue queue(1 << 20, 16, 3.2);
  std::uint8_t starvation = 0;
  // The held stream's records are of the lowest priority; higher records keep the front.
  for (int tag : {101, 102}) push(queue, 5, tag);
  for (int tag = 0; tag < 20; ++tag) push(queue, 50, tag);
  queue.hold(kFirst);
  std::vector<int> left;
  auto pop = [&](bool room) {
    auto popped = queue.pop_sendable(starvation, [&](const TxStreamKey&) { return room; });
    return popped ? popped->tag : -1;
  };
  // Without room nothing of the stream leaves, whatever the starvation count says: its
  // records, met by the starvation rule's choice, are set aside.
  for (int i = 0; i < 9; ++i) left.push_back(pop(false));
  EXPECT_EQ(left, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(queue.parked(), 2u);
  push(queue, 5, 103);  // a fresh record of the stream, behind the two set aside
  // With room, the stream's first record is served once eight pops passed over it, and its
  // records leave in their order: the fresh one in the ring never overtakes those set aside.
  left.clear();
  for (int i = 0; i < 14; ++i) left.push_back(pop(true));
  EXPECT_EQ(left, (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16, 101, 17, 18, 19, 102, 103}));
  EXPECT_TRUE(queue.empty());
}

TEST(TransmitQueueTest, RecordsSetAsideCountInEveryFigureAndGoWithRemovalsEvictionsAndClears) {
  std::uint8_t starvation = 0;
  // Held records of the lowest priority set aside behind a higher record that never waited.
  auto filled = [&](std::uint64_t max_bytes) {
    Queue queue(max_bytes, 16, 3.2);
    for (int tag : {101, 102, 103}) push(queue, 5, tag);
    push(queue, 9, 1);
    queue.hold(kFirst);
    EXPECT_EQ(drain(queue, starvation, {kFirst}), (std::vector<int>{1}));
    push(queue, 9, 2);
    return queue;
  };
  {
    Queue queue = filled(1024);
    EXPECT_EQ(queue.length(), 4u);
    EXPECT_EQ(queue.used_bytes(), 4u);
    EXPECT_EQ(queue.front_priority(), 9);
    // An eviction takes the last record in queue order: the newest record set aside, counted.
    EXPECT_TRUE(queue.evict_one());
    EXPECT_EQ(queue.evictions(), 1u);
    EXPECT_EQ(contents(queue), (std::vector<int>{2, 101, 102}));
    // The last record the predicate accepts goes first.
    EXPECT_TRUE(queue.evict_one([](const TestItem& i) { return i.tag == 2; }));
    EXPECT_EQ(contents(queue), (std::vector<int>{101, 102}));
    queue.remove_if([](const TestItem& i) { return i.tag == 101; });
    EXPECT_EQ(contents(queue), (std::vector<int>{102}));
    EXPECT_EQ(queue.used_bytes(), 1u);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.used_bytes(), 0u);
    EXPECT_EQ(queue.parked(), 0u);
    EXPECT_EQ(queue.evictions(), 2u);
  }
  {
    // The queue's own limit (four records) evicts records set aside like any other, lowest
    // priority and newest first, and refuses what would evict a higher priority.
    Queue queue = filled(64);
    push(queue, 7, 3);
    EXPECT_EQ(contents(queue), (std::vector<int>{2, 3, 101, 102}));
    EXPECT_EQ(queue.evictions(), 1u);
    EXPECT_EQ(queue.insert_by_priority(item(1, 4), 1).error(),
              CoreError::io("priority queue saturated"));
    EXPECT_EQ(queue.length(), 4u);
  }
}

TEST(TransmitQueueTest, AHeldStreamIsReleasedOnceNoneOfItsRecordsIsQueued) {
  std::uint8_t starvation = 0;
  const auto no_room = [](const TxStreamKey&) { return false; };
  struct Case {
    const char* name;
    void (*act)(Queue&);
    bool released;
  };
  const Case cases[] = {
      {"records still queued", [](Queue&) {}, false},
      {"its records removed",
       [](Queue& q) { q.remove_if([](const TestItem& i) { return i.tag > 100; }); }, true},
      {"the queue cleared", [](Queue& q) { q.clear(); }, true},
      {"another stream's records removed",
       [](Queue& q) { q.remove_if([](const TestItem& i) { return i.tag > 200; }); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue(1024, 16, 3.2);
    push(queue, 10, 101);
    push(queue, 10, 1);
    push(queue, 10, 102);
    queue.hold(kFirst);
    ASSERT_TRUE(queue.pop_sendable(starvation, no_room));  // 1 leaves, 101 and 102 wait aside
    c.act(queue);
    EXPECT_TRUE(queue.is_held(kFirst));  // released by the next pop
    (void)queue.pop_sendable(starvation, no_room);
    EXPECT_EQ(queue.is_held(kFirst), !c.released);
  }
  // Given up: every record of a held stream goes, each named by its stream; the rest stays.
  {
    Queue queue(1024, 16, 3.2);
    for (int tag : {101, 1, 201, 102, 2}) push(queue, 10, tag);
    queue.hold(kFirst);
    ASSERT_EQ(queue.pop_sendable(starvation, no_room)->tag, 1);  // 101 waits aside
    std::vector<TxStreamKey> given_up;
    queue.drop_held([&](const TxStreamKey& stream) { given_up.push_back(stream); });
    EXPECT_EQ(given_up, (std::vector<TxStreamKey>{kFirst, kFirst}));
    EXPECT_TRUE(queue.holds_none());
    EXPECT_EQ(contents(queue), (std::vector<int>{201, 2}));
  }
  // A removed side's held streams are released at once; what they set aside goes back in order.
  {
    Queue queue(1024, 16, 3.2);
    for (int tag : {102, 1, 103}) push(queue, 10, tag);
    queue.hold(kFirst);
    EXPECT_EQ(drain(queue, starvation, {kFirst}), (std::vector<int>{1}));
    EXPECT_EQ(queue.parked(), 2u);
    queue.release_side(1);
    EXPECT_TRUE(queue.holds_none());
    EXPECT_EQ(queue.parked(), 0u);
    EXPECT_EQ(contents(queue), (std::vector<int>{102, 103}));
  }
}

// Draining a queue whose every other record waits looks at each record a bounded number of
// times: no pop walks past the records an earlier pop set aside.
TEST(TransmitQueueTest, DrainingPastAWaitingStreamLooksAtEachRecordAFewTimes) {
  constexpr int kRecords = 20000;
  Queue queue(1u << 30, 16, 3.2);
  for (int i = 0; i < kRecords; ++i) push(queue, 10, i % 2 == 0 ? 101 : 1);
  queue.hold(kFirst);
  stream_looks = 0;
  std::uint64_t room_looks = 0;
  std::uint8_t starvation = 0;
  int left = 0;
  while (queue.pop_sendable(starvation, [&](const TxStreamKey&) {
    ++room_looks;
    return false;
  })) {
    ++left;
  }
  EXPECT_EQ(left, kRecords / 2);
  EXPECT_EQ(queue.parked(), static_cast<std::uint64_t>(kRecords / 2));
  EXPECT_LE(stream_looks, 2u * kRecords);
  EXPECT_LE(room_looks, 2u * kRecords);
}

}  // namespace
}  // namespace vrelmox
