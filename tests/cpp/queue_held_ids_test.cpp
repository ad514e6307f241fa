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

// A long run of records, expiry passes (some with the clock stepped back) and budget pops
// against a plain model: the table grows past its first size, wraps and forgets in the middle
// of probe chains, and answers every lookup as the model does.
TEST(HeldIdsTest, AgreesWithAPlainModelThroughGrowthAndForgetting) {
  std::mt19937_64 rng(2024);
  HeldIds ids;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> model;  // (identity, time or unstamped)
  constexpr std::uint64_t kUnstamped = ~std::uint64_t{0};
  auto in_model = [&](std::uint64_t id) {
    return std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.first == id; });
  };
  std::uint64_t now = 100000;
  for (int step = 0; step < 40000; ++step) {
    const unsigned choice = static_cast<unsigned>(rng() % 100);
    if (choice < 70) {
      // Small identities collide in the index; now and then one recorded before comes again.
      const std::uint64_t id = (rng() % 4 == 0) ? rng() % 512 : rng();
      ids.record(id);
      if (!in_model(id)) model.emplace_back(id, kUnstamped);
    } else if (choice < 95) {
      now = (rng() % 20 == 0) ? now - rng() % 3000 : now + rng() % 40;
      constexpr std::uint64_t kHold = 600;
      ids.expire(now, kHold);
      for (auto it = model.rbegin(); it != model.rend(); ++it) {
        if (it->second != kUnstamped && it->second <= now) break;
        it->second = now;
      }
      while (!model.empty() && now - model.front().second > kHold) model.pop_front();
    } else {
      EXPECT_EQ(ids.pop_oldest(), !model.empty());
      if (!model.empty()) model.pop_front();
    }
    ASSERT_EQ(ids.size(), model.size()) << "step " << step;
    if (step % 97 == 0) {
      for (const auto& [id, time] : model) ASSERT_TRUE(ids.contains(id)) << "step " << step;
      for (int probe = 0; probe < 64; ++probe) {
        const std::uint64_t id = rng() % 512;
        ASSERT_EQ(ids.contains(id), in_model(id)) << "step " << step;
      }
    }
  }
  EXPECT_GT(model.size(), 64u);  // the table grew past its first size on the way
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

}  // namespace
}  // namespace vrelmox
