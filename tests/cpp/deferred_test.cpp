// The holder of a value the packet paths construct only when they use it.
#include "config/deferred.hpp"

#include <gtest/gtest.h>

namespace vrelmox {
namespace {

// Counts live instances; neither copied nor moved, so a holder can only build it in place.
struct Pinned {
  explicit Pinned(int v, int& live) : value(v), live_(&live) { ++*live_; }
  Pinned(const Pinned&) = delete;
  Pinned(Pinned&&) = delete;
  ~Pinned() { --*live_; }
  int value;
  int* live_;
};

Pinned make_pinned(int v, int& live) { return Pinned(v, live); }

// Empty, filled by each way of building, refilled (the value held before is destroyed once),
// then destroyed with the holder.
TEST(DeferredTest, BuildsInPlaceReplacesAndDestroysOnce) {
  int live = 0;
  {
    Deferred<Pinned> held;
    EXPECT_FALSE(held);
    EXPECT_EQ(held.get(), nullptr);

    Pinned& first = held.emplace_from([&] { return make_pinned(1, live); });
    EXPECT_TRUE(held);
    EXPECT_EQ(&first, held.get());
    EXPECT_EQ(held->value, 1);
    EXPECT_EQ(live, 1);

    held.emplace(2, live);
    EXPECT_EQ((*held).value, 2);
    EXPECT_EQ(live, 1);

    held.emplace_from([&] { return make_pinned(3, live); });
    EXPECT_EQ(held->value, 3);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace vrelmox
