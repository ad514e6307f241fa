// The inline-first vector of the packet path's short lists.
#include "config/inline_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vrelmox {
namespace {

using Small = InlineVector<std::uint64_t, 3>;

std::vector<std::uint64_t> as_vector(const Small& v) {
  return std::vector<std::uint64_t>(v.begin(), v.end());
}

// Filled with 1..count, then every element equal to `erased` removed, then 100 appended: the
// same sequence std::vector gives, whether the elements stayed inline or spilled.
TEST(InlineVectorTest, BehavesAsAVectorOnBothSidesOfTheInlineCapacity) {
  const struct {
    std::uint64_t count;
    std::uint64_t erased;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {3, 9}, {4, 4}, {4, 1}, {9, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " elements, erasing " << c.erased);
    Small small;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= c.count; ++i) {
      small.push_back(i);
      expected.push_back(i);
    }
    EXPECT_EQ(as_vector(small), expected);
    EXPECT_EQ(small.erase(c.erased), std::erase(expected, c.erased));
    EXPECT_EQ(as_vector(small), expected);
    small.push_back(100);
    expected.push_back(100);
    EXPECT_EQ(as_vector(small), expected);
    EXPECT_EQ(small.size(), expected.size());
    EXPECT_TRUE(small == expected);

    const Small copy = small;
    Small moved = std::move(small);
    EXPECT_EQ(as_vector(copy), expected);
    EXPECT_EQ(as_vector(moved), expected);
    EXPECT_TRUE(small.empty());  // NOLINT(bugprone-use-after-move): a moved-from one is empty
  }
}

// Erasing every element of a spilled vector, then refilling it past the capacity again.
TEST(InlineVectorTest, EmptiedAfterSpillingRefillsAndReleasesOwnedValues) {
  InlineVector<std::shared_ptr<int>, 1> owners;
  const auto shared = std::make_shared<int>(7);
  for (int i = 0; i < 3; ++i) owners.push_back(shared);
  EXPECT_EQ(shared.use_count(), 4);
  EXPECT_EQ(owners.erase(shared), 3u);
  EXPECT_TRUE(owners.empty());
  EXPECT_EQ(shared.use_count(), 1);
  owners.push_back(shared);
  owners.push_back(std::make_shared<int>(8));
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(*owners[0], 7);
  EXPECT_EQ(*owners[1], 8);
}

// Copy and move assignment between vectors of every pair of sizes around the capacity: the target
// ends equal to the source, a moved-from source is empty, and the owners the target held before
// are released.
TEST(InlineVectorTest, AssignmentsTakeTheSourceAndReleaseWhatWasHeld) {
  using Owners = InlineVector<std::shared_ptr<int>, 2>;
  const auto fill = [](Owners& v, const std::shared_ptr<int>& owner, int count) {
    for (int i = 0; i < count; ++i) v.push_back(owner);
  };
  for (const bool move : {false, true}) {
    for (int held = 0; held <= 3; ++held) {
      for (int given = 0; given <= 3; ++given) {
        SCOPED_TRACE(testing::Message() << (move ? "move " : "copy ") << given << " over " << held);
        const auto old_owner = std::make_shared<int>(1);
        const auto new_owner = std::make_shared<int>(2);
        Owners target;
        Owners source;
        fill(target, old_owner, held);
        fill(source, new_owner, given);
        if (move) {
          target = std::move(source);
          EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
        } else {
          target = source;
          EXPECT_EQ(source.size(), static_cast<std::size_t>(given));
        }
        ASSERT_EQ(target.size(), static_cast<std::size_t>(given));
        for (const auto& owner : target) EXPECT_EQ(owner, new_owner);
        EXPECT_EQ(old_owner.use_count(), 1);
        EXPECT_EQ(new_owner.use_count(), 1 + given * (move ? 1 : 2));
      }
    }
  }
}

}  // namespace
}  // namespace vrelmox
