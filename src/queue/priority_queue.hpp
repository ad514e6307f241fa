// A bounded deque kept in queue-priority order: priorities never increase from front to back,
// and equal priorities stay in arrival order, so the front is always the next item to leave.
//
// A transmit queue may hold items of streams that cannot take them yet (pop_unblocked): such an
// item met at the front is parked, set aside in its stream's own line, and comes back when its
// stream may take items again, so a pop never walks past it a second time. Parked items stay
// part of the queue: in its length, its bytes, its limits, evictions, removals and clears.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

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
  // The stream a parked item belongs to: (side id, data type).
  using StreamKey = std::pair<std::uint64_t, std::uint32_t>;

  // The items queued, parked ones included, and their bytes.
  std::uint64_t length() const { return Base::length() + parked_count_; }
  bool empty() const { return length() == 0; }
  std::uint64_t used_bytes() const { return saturating_add(Base::used_bytes(), parked_bytes_); }
  // The items parked now.
  std::uint64_t parked() const { return parked_count_; }

  // Removes every item, parked ones included, that `pred` holds for.
  template <class Pred>
  void remove_if(Pred pred) {
    Base::remove_if(pred);
    for (auto it = parked_.begin(); it != parked_.end();) {
      std::erase_if(it->second, [&](const Parked& parked) {
        if (!pred(parked.item)) return false;
        forget_parked(parked.item);
        return true;
      });
      it = it->second.empty() ? parked_.erase(it) : std::next(it);
    }
  }
  void clear() {
    Base::clear();
    parked_.clear();
    parked_count_ = 0;
    parked_bytes_ = 0;
  }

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
    if (this->full()) this->grow();
    this->insert_costed(ahead_of_equals ? position_for(p + 1u) : position_for(p), std::move(item),
                        cost);
    return {};
  }

  // Evicts one item to make room for other work of the node: the back-most item `expendable`
  // accepts, else the back item. False when the queue is empty.
  template <class Pred>
  bool evict_one(Pred&& expendable) {
    if (Base::empty()) return evict_parked();
    std::uint64_t index = Base::length() - 1;
    for (std::uint64_t i = Base::length(); i-- > 0;) {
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

  // The lowest priority queued outside the parked items; there must be such an item.
  std::uint8_t lowest_priority() const { return this->back().priority; }

  // The transmit pop. Serves the front, except that once kTxStarvationLimit front pops in a row
  // (counted in `starvation_count`, saturating) have passed over a lower queued priority, it
  // serves the oldest item of the lowest priority and restarts the count.
  std::optional<T> pop_next(std::uint8_t& starvation_count) {
    if (parked_count_ != 0) unpark_all();
    if (Base::empty()) return std::nullopt;
    const std::uint64_t index = next_index(starvation_count);
    if (index != 0) return this->remove(index);
    return this->pop_front();
  }

  // pop_next, handing the item to `use(T&&)` in place instead of returning it (see
  // BoundedDeque::consume_front); false, with nothing called, when the queue is empty.
  template <class Use>
  bool pop_next_into(std::uint8_t& starvation_count, Use&& use) {
    if (parked_count_ != 0) unpark_all();
    if (Base::empty()) return false;
    const std::uint64_t index = next_index(starvation_count);
    if (index != 0) {
      std::optional<T> item = this->remove(index);
      use(std::move(*item));
    } else {
      this->consume_front(use);
    }
    return true;
  }

  // The transmit pop while some streams cannot take items (`blocked(StreamKey)`; `stream_of(item)`
  // names an item's stream, absent for items of no stream, which are never blocked). The item
  // pop_next would choose leaves unless its stream is blocked: then it is parked and the choice
  // is made again. A parked item whose stream is no longer blocked competes with that choice:
  // the oldest parked item of the highest priority among such streams leaves first, before an
  // item of the same priority that was never parked (it was ahead of it). None when every item
  // waits. Each item is parked at most once, so a run of pops costs time linear in the items
  // taken and parked (and the parked streams looked at per pop).
  template <class StreamOf, class Blocked>
  std::optional<T> pop_unblocked(std::uint8_t& starvation_count, StreamOf&& stream_of,
                                 Blocked&& blocked) {
    for (;;) {
      std::deque<Parked>* ready = nullptr;
      for (auto& [key, line] : parked_) {
        if (line.empty() || blocked(key)) continue;
        if (!ready || line.front().item.priority > ready->front().item.priority ||
            (line.front().item.priority == ready->front().item.priority &&
             line.front().order < ready->front().order)) {
          ready = &line;
        }
      }
      if (!Base::empty()) {
        std::uint8_t count = starvation_count;
        const std::uint64_t chosen = next_index(count);
        const T& item = (*this)[chosen];
        if (!ready || item.priority > ready->front().item.priority) {
          const std::optional<StreamKey> stream = stream_of(item);
          if (stream && blocked(*stream)) {
            park(chosen, *stream);
            continue;
          }
          starvation_count = count;
          return chosen == 0 ? this->pop_front() : this->remove(chosen);
        }
      }
      if (!ready) return std::nullopt;
      return unpark_front(*ready);
    }
  }

  // True when an item of `stream` is queued (parked, or not): the parked line first, then the
  // other items front to back, stopping at the first found.
  template <class StreamOf>
  bool holds_stream(const StreamKey& stream, StreamOf&& stream_of) const {
    if (auto line = parked_.find(stream); line != parked_.end() && !line->second.empty()) {
      return true;
    }
    for (std::uint64_t i = 0; i < Base::length(); ++i) {
      if (stream_of((*this)[i]) == stream) return true;
    }
    return false;
  }

 private:
  using Base = BoundedDeque<T>;
  struct Parked {
    std::uint64_t order = 0;  // when it was parked: earlier ones were ahead
    T item;
  };

  // Moves the item at `index` into its stream's parked line.
  void park(std::uint64_t index, const StreamKey& stream) {
    std::optional<T> item = index == 0 ? this->pop_front() : this->remove(index);
    parked_bytes_ = saturating_add(parked_bytes_, QueueItemTraits<T>::cost(*item));
    ++parked_count_;
    parked_[stream].push_back(Parked{next_order_++, std::move(*item)});
  }
  void forget_parked(const T& item) {
    parked_bytes_ = saturating_sub(parked_bytes_, QueueItemTraits<T>::cost(item));
    --parked_count_;
  }
  std::optional<T> unpark_front(std::deque<Parked>& line) {
    std::optional<T> item(std::move(line.front().item));
    line.pop_front();
    forget_parked(*item);
    std::erase_if(parked_, [](const auto& entry) { return entry.second.empty(); });
    return item;
  }
  // Every parked item back in the ring where it was: ahead of the items of its priority that
  // were never parked, the earlier parked first.
  void unpark_all() {
    std::vector<Parked> all;
    all.reserve(parked_count_);
    for (auto& [key, line] : parked_) {
      for (Parked& parked : line) all.push_back(std::move(parked));
    }
    parked_.clear();
    std::sort(all.begin(), all.end(),
              [](const Parked& a, const Parked& b) { return a.order > b.order; });
    for (Parked& parked : all) {
      forget_parked(parked.item);
      while (this->full() && this->grow()) {
      }
      const std::uint64_t cost = QueueItemTraits<T>::cost(parked.item);
      const unsigned p = parked.item.priority;
      this->insert_costed(position_for(p + 1u), std::move(parked.item), cost);
    }
  }
  // Evicts the newest parked item of the lowest priority, unless that priority is above
  // `at_most`; false when none was evicted.
  bool evict_parked(unsigned at_most = 255) {
    std::deque<Parked>* victim = nullptr;
    for (auto& [key, line] : parked_) {
      if (line.empty()) continue;
      if (!victim || line.back().item.priority < victim->back().item.priority ||
          (line.back().item.priority == victim->back().item.priority &&
           line.back().order > victim->back().order)) {
        victim = &line;
      }
    }
    if (!victim || victim->back().item.priority > at_most) return false;
    forget_parked(victim->back().item);
    victim->pop_back();
    std::erase_if(parked_, [](const auto& entry) { return entry.second.empty(); });
    evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
    return true;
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

  // Number of items, from the front, whose priority is >= p (the ordered insert position).
  std::uint64_t position_for(unsigned p) const {
    std::uint64_t hi = Base::length();
    if (hi == 0 || this->back().priority >= p) return hi;  // the common case: behind everything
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

  // Drops the back item unless it outranks priority p (a parked one when only parked ones are
  // left).
  bool drop_back_for(std::uint8_t p) {
    if (Base::empty()) return evict_parked(p);
    if (this->back().priority > p) return false;
    this->pop_back();
    evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
    return true;
  }

  static Status saturated() { return fail(CoreError::io("priority queue saturated")); }

  std::uint64_t evictions_ = 0;
  std::map<StreamKey, std::deque<Parked>> parked_;
  std::uint64_t parked_count_ = 0;
  std::uint64_t parked_bytes_ = 0;
  std::uint64_t next_order_ = 0;
};

}  // namespace vrelmox
