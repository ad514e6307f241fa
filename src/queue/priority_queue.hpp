// A bounded deque kept in queue-priority order: priorities never increase from front to back,
// and equal priorities stay in arrival order, so the front is always the next item to leave.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "config/error.hpp"
#include "config/saturating.hpp"
#include "queue/bounded_deque.hpp"

namespace vrelmox {

// After this many consecutive pops that passed over a lower priority, the next pop serves the
// oldest item of the lowest queued priority.
inline constexpr std::uint8_t kTxStarvationLimit = 8;

// T carries its queue priority in a u8 field `priority` (255 is the highest).
template <class T>
class PriorityQueue : public BoundedDeque<T> {
 public:
  using BoundedDeque<T>::BoundedDeque;

  // Admits `item` under the queue's own limits (the node's shared budget is asked first, by the
  // node-level pushes): evicts from the back while the item does not fit, refusing with
  // Io("priority queue saturated") rather than evict a higher priority; grows when full; and
  // inserts behind every item of higher or equal priority. On failure the item is dropped and
  // the evictions made so far stand.
  Status insert_by_priority(T item) {
    const std::uint64_t cost = QueueItemTraits<T>::cost(item);
    return insert_by_priority(std::move(item), cost);
  }

  // The same with the item's cost already computed; it must be QueueItemTraits<T>::cost(item).
  // On failure `item` is left unmoved. `ahead_of_equals`: the item goes in front of the items of
  // its own priority instead of behind them (an item taken off the queue that could not leave
  // goes back where it was).
  Status insert_by_priority(T&& item, std::uint64_t cost, bool ahead_of_equals = false) {
    const std::uint8_t p = item.priority;
    if (cost > this->max_bytes()) {
      return fail(CoreError::packet_too_large("Item exceeds maximum byte budget"));
    }
    while (!this->empty() && saturating_add(this->used_bytes(), cost) > this->max_bytes()) {
      if (!drop_back_for(p)) return saturated();
    }
    if (!this->empty() && this->length() >= this->max_items() && !drop_back_for(p)) {
      return saturated();
    }
    if (this->fixed() && !this->empty() && this->length() >= this->capacity() &&
        !drop_back_for(p)) {
      return saturated();
    }
    place(std::move(item), cost, ahead_of_equals);
    return {};
  }

  // Inserts `item` (of cost `cost`, QueueItemTraits<T>::cost(item)) at its place by priority,
  // growing the ring when it is full, without looking at the queue's limits: the caller has
  // made room (a ring at its item limit or a fixed full one cannot take it: Panic). Inlined into
  // the pushes, which call it for every item queued.
  [[gnu::always_inline]] void place(T&& item, std::uint64_t cost, bool ahead_of_equals = false) {
    const std::uint8_t p = item.priority;
    if (this->full()) this->grow();
    this->insert_costed(ahead_of_equals ? position_for(p + 1u) : position_for(p), std::move(item),
                        cost);
  }

  // Evicts one item to make room for other work of the node: the back-most item `expendable`
  // accepts, else the back item. False when the queue is empty.
  template <class Pred>
  bool evict_one(Pred&& expendable) {
    if (this->empty()) return false;
    std::uint64_t index = this->length() - 1;
    for (std::uint64_t i = this->length(); i-- > 0;) {
      if (expendable((*this)[i])) {
        index = i;
        break;
      }
    }
    this->remove(index);
    evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
    return true;
  }
  bool evict_one() {
    return evict_one([](const T&) { return true; });
  }

  // The items evicted so far, by the queue's own limits or to make room for other work; items
  // taken off by the queue's users are not counted.
  std::uint64_t evictions() const { return evictions_; }

  // The lowest priority queued; the queue must not be empty.
  std::uint8_t lowest_priority() const { return this->back().priority; }

  // The transmit pop. Serves the front, except that once kTxStarvationLimit front pops in a row
  // (counted in `starvation_count`, saturating) have passed over a lower queued priority, it
  // serves the oldest item of the lowest priority and restarts the count.
  std::optional<T> pop_next(std::uint8_t& starvation_count) {
    if (this->empty()) return std::nullopt;
    const std::uint64_t index = next_index(starvation_count);
    if (index != 0) return this->remove(index);
    return this->pop_front();
  }

  // pop_next, handing the item to `use(T&&)` in place instead of returning it (see
  // BoundedDeque::consume_front); false, with nothing called, when the queue is empty.
  template <class Use>
  bool pop_next_into(std::uint8_t& starvation_count, Use&& use) {
    if (this->empty()) return false;
    const std::uint64_t index = next_index(starvation_count);
    if (index != 0) {
      std::optional<T> item = this->remove(index);
      use(std::move(*item));
    } else {
      this->consume_front(use);
    }
    return true;
  }

  // Number of items, from the front, whose priority is >= p (the ordered insert position).
  [[gnu::always_inline]] std::uint64_t position_for(unsigned p) const {
    const std::uint64_t n = this->length();
    if (n == 0 || this->back().priority >= p) return n;  // the common case: behind everything
    return position_inside(p);
  }

 private:
  // position_for where some item has a priority below p: a binary search, out of line.
  [[gnu::noinline]] std::uint64_t position_inside(unsigned p) const {
    std::uint64_t hi = this->length();
    std::uint64_t lo = 0;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid].priority >= p) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // The index pop_next serves, with the starvation count moved on as that pop moves it.
  std::uint64_t next_index(std::uint8_t& starvation_count) const {
    const std::uint8_t f = this->front().priority;
    const std::uint8_t m = lowest_priority();
    if (f > m && starvation_count >= kTxStarvationLimit) {
      starvation_count = 0;
      return position_for(m + 1);
    }
    starvation_count =
        f > m ? static_cast<std::uint8_t>(starvation_count == 255 ? 255 : starvation_count + 1) : 0;
    return 0;
  }

  // Drops the back item unless it outranks priority p.
  bool drop_back_for(std::uint8_t p) {
    if (this->back().priority > p) return false;
    this->pop_back();
    evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
    return true;
  }

  static Status saturated() { return fail(CoreError::io("priority queue saturated")); }

  std::uint64_t evictions_ = 0;
};

}  // namespace vrelmox
