// The memory of delivered identities: order, expiry, a clock that steps back, and lookups that
// stay right while the table grows and forgets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "queue/held_ids.hpp"

namespace vrelmox {
namespace {

TEST(HeldIdsTest, KeepsEachIdentityForItsHoldFromTheFirstPassThatSawIt) {
  HeldIds ids;
  ids.record(7);
  ids.record(7);  // already there: stays as it was
  ids.record(8);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.used_bytes(), 2 * HeldIds::kBytesPerId);
  ids.expire(1000, 500);  // both take 1000 as their time
  ids.record(9);
  ids.expire(1400, 500);  // 9 takes 1400
  EXPECT_TRUE(ids.contains(7) && ids.contains(8) && ids.contains(9));
  ids.expire(1500, 500);  // exactly the hold: kept
  EXPECT_TRUE(ids.contains(7));
  ids.expire(1501, 500);
  EXPECT_FALSE(ids.contains(7) || ids.contains(8));
  EXPECT_TRUE(ids.contains(9));
  EXPECT_TRUE(ids.pop_oldest());
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(ids.pop_oldest());
}

TEST(HeldIdsTest, AClockSteppedBackRestartsTheHoldInsteadOfKeepingIdentitiesForever) {
  HeldIds ids;
  ids.record(1);
  ids.expire(10000, 1000);
  ids.record(2);
  // The clock now reads 5 s earlier: both holds start again at 5000 (and 2 takes 5000 too).
  ids.expire(5000, 1000);
  ids.expire(6000, 1000);
  EXPECT_TRUE(ids.contains(1) && ids.contains(2));
  ids.expire(6001, 1000);
  EXPECT_TRUE(ids.empty());
}

// A pass counts at most its step of the clock's advance: a clock set 5 minutes or 59 minutes on
// takes one step off every hold, and each hold then ends after passes that count the rest of it.
// Steps within the bound count in full, and a clock set back still restarts the holds.
TEST(HeldIdsTest, ALeapOfTheClockCountsOneStepOfEveryHold) {
  constexpr std::uint64_t kHold = 1000, kStep = 100;
  for (const std::uint64_t leap : {300'000ull, 3'540'000ull}) {
    SCOPED_TRACE(leap);
    HeldIds ids;
    ids.record(1);
    ids.expire(10'000, kHold, kStep);  // 1 takes 10,000
    ids.record(2);
    std::uint64_t now = 10'000 + leap;
    ids.expire(now, kHold, kStep);  // counts 100: 1 has 900 left, 2 takes `now`
    EXPECT_TRUE(ids.contains(1) && ids.contains(2));
    now += 900;
    ids.expire(now, kHold, kStep);  // a step of 900 counts 100 too
    EXPECT_TRUE(ids.contains(1));
    for (int pass = 0; pass < 8; ++pass) ids.expire(now += kStep, kHold, kStep);
    EXPECT_TRUE(ids.contains(1));  // 100 + 100 + 800 counted: exactly the hold
    ids.expire(now += 1, kHold, kStep);
    EXPECT_FALSE(ids.contains(1));
    EXPECT_TRUE(ids.contains(2));  // 2 has 901 counted
    ids.expire(now -= 5000, kHold, kStep);  // set back: 2's hold starts again
    ids.expire(now += kStep, kHold, kStep);
    EXPECT_TRUE(ids.contains(2));
    for (int pass = 0; pass < 9; ++pass) ids.expire(now += kStep, kHold, kStep);
    EXPECT_TRUE(ids.contains(2));
    ids.expire(now += 1, kHold, kStep);
    EXPECT_TRUE(ids.empty());
  }
}

// A long run of records, expiry passes (some with the clock stepped back) and budget pops
// against a plain model that keeps each identity's own time: the table grows past its first
// size, wraps and forgets in the middle of probe chains. It never forgets an identity before its
// hold ends, nor keeps one more than a thirty-second part of the hold beyond it, and pops in
// order of recording.
TEST(HeldIdsTest, AgreesWithAPlainModelThroughGrowthAndForgetting) {
  std::mt19937_64 rng(2024);
  HeldIds ids;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> model;  // (identity, time or unstamped)
  constexpr std::uint64_t kUnstamped = ~std::uint64_t{0};
  constexpr std::uint64_t kHold = 600, kGrain = kHold / 32;
  auto in_model = [&](std::uint64_t id) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == id; });
  };
  // Kept for certain: not stamped yet, or within its hold.
  std::uint64_t now = 100000;
  auto must_hold = [&](std::uint64_t time) { return time == kUnstamped || now - time <= kHold; };
  std::size_t largest = 0;
  int step = 0;
  // The model's oldest entries the table no longer holds were past their hold: they leave the
  // model too (a clock stepped back would otherwise bring them within their hold there).
  auto forget_gone = [&] {
    while (!model.empty() && !ids.contains(model.front().first)) {
      ASSERT_FALSE(must_hold(model.front().second)) << "step " << step;
      model.pop_front();
    }
  };
  for (; step < 40000; ++step) {
    const unsigned choice = static_cast<unsigned>(rng() % 100);
    if (choice < 70) {
      // Small identities collide in the index; now and then one recorded before comes again.
      const std::uint64_t id = (rng() % 4 == 0) ? rng() % 512 : rng();
      const bool held = ids.contains(id);
      ids.record(id);
      if (!held) {
        // Not held: a model entry of it is past its hold (it is recorded anew).
        if (auto old = in_model(id); old != model.end()) {
          ASSERT_FALSE(must_hold(old->second)) << "step " << step;
          model.erase(old);
        }
        model.emplace_back(id, kUnstamped);
      }
    } else if (choice < 95) {
      forget_gone();
      now = (rng() % 20 == 0) ? now - rng() % 3000 : now + rng() % 40;
      ids.expire(now, kHold);
      for (auto it = model.rbegin(); it != model.rend(); ++it) {
        if (it->second != kUnstamped && it->second <= now) break;
        it->second = now;
      }
      // Past its hold and the grain beyond: forgotten for certain.
      while (!model.empty() && now - model.front().second > kHold + kGrain) {
        ASSERT_FALSE(ids.contains(model.front().first)) << "step " << step;
        model.pop_front();
      }
    } else {
      // The oldest the table still holds leaves.
      forget_gone();
      EXPECT_EQ(ids.pop_oldest(), !model.empty());
      if (!model.empty()) model.pop_front();
    }
    ASSERT_LE(ids.size(), model.size()) << "step " << step;
    largest = std::max(largest, ids.size());
    if (step % 97 == 0) {
      for (const auto& [id, time] : model) {
        if (must_hold(time)) {
          ASSERT_TRUE(ids.contains(id)) << "step " << step;
        }
      }
      for (int probe = 0; probe < 64; ++probe) {
        const std::uint64_t id = rng() % 512;
        if (in_model(id) == model.end()) {
          ASSERT_FALSE(ids.contains(id)) << "step " << step;
        }
      }
    }
  }
  EXPECT_GT(largest, 64u);  // the table grew past its first size on the way
}

// Each identity costs 12 bytes (ring entry and index share) while the ring holds at most
// 32,768; beyond, the index takes 4-byte positions (16 bytes). A side adds 8. Lookups stay right
// across the change of index.
// A delivery undone (a stream frame that came before its stream, a handler that failed) is
// forgotten wherever it stands: a copy is taken again and held its own hold, and the emptied
// place leaves in its turn without touching the identity recorded again, through growth too.
TEST(HeldIdsTest, AForgottenIdentityIsTakenAgainAndItsOldPlaceLeavesQuietly) {
  HeldIds ids;
  ids.record(5);
  ids.record(6);
  ids.expire(1000, 500);
  EXPECT_FALSE(ids.forget(99));
  EXPECT_TRUE(ids.forget(5));
  EXPECT_FALSE(ids.contains(5));
  EXPECT_FALSE(ids.forget(5));
  ids.record(5);  // the copy sent again
  for (std::uint64_t id = 100; id < 300; ++id) ids.record(id);  // grows the ring twice
  ids.expire(1400, 500);
  EXPECT_TRUE(ids.contains(5) && ids.contains(6));
  ids.expire(1501, 500);  // the first run leaves, with the emptied place of the first 5
  EXPECT_FALSE(ids.contains(6));
  EXPECT_TRUE(ids.contains(5));
  EXPECT_TRUE(ids.contains(299));
  ids.expire(1901, 500);
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(ids.contains(5));
}

TEST(HeldIdsTest, BytesPerIdentityFollowTheIndexWidth) {
  HeldIds ids;
  HeldIds sided(true);
  EXPECT_EQ(ids.bytes_per_id(), 12u);
  EXPECT_EQ(sided.bytes_per_id(), 20u);
  for (std::uint64_t id = 1; id <= HeldIds::kNarrowCapacity; ++id) ids.record(id * 7919);
  EXPECT_EQ(ids.bytes_per_id(), 12u);
  EXPECT_EQ(ids.used_bytes(), HeldIds::kNarrowCapacity * 12);
  ids.record(1);
  EXPECT_EQ(ids.bytes_per_id(), 16u);
  EXPECT_EQ(ids.size(), HeldIds::kNarrowCapacity + 1);
  for (std::uint64_t id = 1; id <= HeldIds::kNarrowCapacity; ++id) {
    ASSERT_TRUE(ids.contains(id * 7919)) << id;
  }
  EXPECT_TRUE(ids.contains(1));
  EXPECT_FALSE(ids.contains(2));
  sided.record(5, 3);
  ASSERT_NE(sided.side_of(5), nullptr);
  EXPECT_EQ(*sided.side_of(5), 3u);
}

// A delivery is looked up before it is recorded, and other identities may be recorded or
// forgotten in between (the table may grow too): the record lands where a fresh lookup finds it,
// and nothing else moves.
TEST(HeldIdsTest, ALookupBeforeTheRecordStaysRightWhateverChangedBetween) {
  std::mt19937_64 rng(77);
  HeldIds ids;
  std::deque<std::uint64_t> model;
  auto in_model = [&](std::uint64_t id) {
    return std::find(model.begin(), model.end(), id) != model.end();
  };
  std::vector<std::uint64_t> looked_up;  // missed, not recorded yet
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t id = rng() % 300;  // a crowded index: probes meet and wrap
    const unsigned choice = static_cast<unsigned>(rng() % 4);
    if (choice == 0) {
      if (!ids.contains(id)) looked_up.push_back(id);
    } else if (choice == 1 && !looked_up.empty()) {
      const std::size_t pick = rng() % looked_up.size();
      const std::uint64_t waiting = looked_up[pick];
      looked_up.erase(looked_up.begin() + static_cast<std::ptrdiff_t>(pick));
      ids.record(waiting);
      if (!in_model(waiting)) model.push_back(waiting);
    } else if (choice == 2) {
      ids.record(id);
      if (!in_model(id)) model.push_back(id);
    } else if (model.size() > 150 || rng() % 8 == 0) {
      EXPECT_EQ(ids.pop_oldest(), !model.empty());
      if (!model.empty()) model.pop_front();
    }
    ASSERT_EQ(ids.size(), model.size()) << "step " << step;
    if (step % 53 == 0) {
      for (std::uint64_t probe = 0; probe < 300; ++probe) {
        ASSERT_EQ(ids.contains(probe), in_model(probe)) << "step " << step << " id " << probe;
      }
    }
  }
}

// The duplicate filter's step on a full table: a look-up that misses, the oldest identities
// leaving to make room, then the record of the identity looked up. The removals move entries of
// the index about; the record must land where a look-up finds it. In a crowded narrow index, and
// in a wide one (past 32,768 identities), where removals fetch ahead what the next ones read.
TEST(HeldIdsTest, ARecordAfterTheOldestLeftForItIsFoundAgain) {
  struct Case {
    std::uint64_t id_range;  // 0: any identity
    std::size_t held;        // identities held before each record
    int steps;
  };
  for (const Case c : {Case{400, 100, 20000}, Case{0, 40000, 60000}}) {
    std::mt19937_64 rng(c.held);
    HeldIds ids;
    std::deque<std::uint64_t> model;
    std::vector<std::uint64_t> recent;
    for (int step = 0; step < c.steps; ++step) {
      const std::uint64_t id = c.id_range != 0 ? rng() % c.id_range : rng();
      if (ids.contains(id)) {
        ASSERT_NE(std::find(model.begin(), model.end(), id), model.end()) << "step " << step;
        continue;
      }
      for (std::uint64_t leaving = 1 + rng() % 3; leaving != 0 && model.size() >= c.held;
           --leaving) {
        ASSERT_TRUE(ids.pop_oldest());
        model.pop_front();
      }
      ids.record(id);
      model.push_back(id);
      ASSERT_TRUE(ids.contains(id)) << "step " << step;
      ASSERT_EQ(ids.size(), model.size()) << "step " << step;
      if (step % 997 == 0) {
        // Every identity held is found; the ones that left are not.
        for (std::uint64_t held : model) ASSERT_TRUE(ids.contains(held)) << "step " << step;
        for (std::uint64_t gone : recent) {
          ASSERT_EQ(ids.contains(gone), std::find(model.begin(), model.end(), gone) != model.end())
              << "step " << step;
        }
        recent.assign(model.begin(), model.begin() + std::min<std::size_t>(model.size(), 64));
      }
    }
  }
}

}  // namespace
}  // namespace vrelmox
