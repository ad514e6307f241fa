// A queue item with a chosen cost and priority, and a slot size chosen by the test.
#pragma once

#include <cstdint>

#include "queue/bounded_deque.hpp"

namespace vrelmox::testing {

template <std::uint64_t Slot>
struct SizedItem {
  std::uint64_t cost = 1;
  std::uint8_t priority = 0;
  int tag = 0;
};

using TestItem = SizedItem<16>;

}  // namespace vrelmox::testing

template <std::uint64_t Slot>
struct vrelmox::QueueItemTraits<vrelmox::testing::SizedItem<Slot>> {
  static constexpr std::uint64_t kSlotBytes = Slot;
  static std::uint64_t cost(const vrelmox::testing::SizedItem<Slot>& item) { return item.cost; }
};
