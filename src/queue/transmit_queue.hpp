// A node's transmit queue: the priority queue of its transmit records, and the records of held
// reliable streams set aside while their stream cannot take them.
//
// A stream (side, data type) is held while some of its frames wait for room in the stream's
// history (link/reliable_transmit.hpp). Its records stay in the queue in their order; a pop that
// meets one whose stream has no room sets it aside, at its place in its stream's own line, so
// that no later pop walks past it again. The line's records come back, in their order and ahead
// of the queued records of their priority that never waited, once the stream has room. Records
// set aside stay queued in every figure: the length, the bytes, the queue's limits, evictions,
// removals and clears. The queue also counts the queued records of every held stream, so that a
// stream none of whose records is queued any more is released without a walk of the queue.
//
// Queue order: priorities never increase from front to back; among equal priorities the records
// set aside come first (each was the front of its priority when it was set aside), ordered by
// when they were set aside, except that a record of a held stream put back ahead of its
// equals goes ahead of them all, as it would in the ring.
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
#include "queue/priority_queue.hpp"

namespace vrelmox {

// A reliable send stream: (side id, data type).
using TxStreamKey = std::pair<std::uint64_t, std::uint32_t>;

// T carries its queue priority in a u8 field `priority`; StreamOf{}(const T&) names the stream a
// record may be held for (absent for records that are never held).
template <class T, class StreamOf>
class TransmitQueue {
 public:
  TransmitQueue(std::uint64_t max_bytes, std::uint64_t starting_bytes, double grow_mult)
      : ring_(max_bytes, starting_bytes, grow_mult) {}

  // ---- figures: every queued record, set aside or not

  std::uint64_t length() const { return ring_.length() + parked_count_; }
  bool empty() const { return length() == 0; }
  std::uint64_t used_bytes() const { return saturating_add(ring_.used_bytes(), parked_bytes_); }
  std::uint64_t max_bytes() const { return ring_.max_bytes(); }
  std::uint64_t max_items() const { return ring_.max_items(); }
  std::uint64_t capacity() const { return ring_.capacity(); }
  bool fixed() const { return ring_.fixed(); }
  std::uint64_t allocated_slots() const { return ring_.allocated_slots(); }
  static constexpr std::size_t slot_size() { return PriorityQueue<T>::slot_size(); }
  // The records evicted so far, by the queue's own limits or to make room for other work;
  // records taken off by the queue's users are not counted.
  std::uint64_t evictions() const { return saturating_add(ring_.evictions(), evictions_); }
  // The records set aside now.
  std::uint64_t parked() const { return parked_count_; }

  // The record at index `i` (< length()) in queue order. Without records set aside it is where
  // it waits; otherwise the order is worked out (a walk of the queue: for inspection only).
  const T& operator[](std::uint64_t i) const {
    if (parked_count_ == 0) return ring_[i];
    std::vector<const Parked*> parked;
    parked.reserve(parked_count_);
    for (const auto& [key, held] : held_) {
      for (const Parked& record : held.line) parked.push_back(&record);
    }
    std::sort(parked.begin(), parked.end(),
              [](const Parked* a, const Parked* b) { return ahead_of(*a, *b); });
    std::uint64_t r = 0, q = 0;
    for (;;) {
      const bool from_parked = q < parked.size() && (r == ring_.length() ||
                                                     parked[q]->item.priority >= ring_[r].priority);
      if (from_parked) {
        if (i-- == 0) return parked[q]->item;
        ++q;
      } else {
        if (i-- == 0) return ring_[r];
        ++r;
      }
    }
  }
  const T& front() const { return (*this)[0]; }
  // The highest priority queued; the queue must not be empty.
  std::uint8_t front_priority() const {
    std::uint8_t p = ring_.empty() ? 0 : ring_.front().priority;
    for (const auto& [key, held] : held_) {
      if (!held.line.empty()) p = std::max(p, held.line.front().item.priority);
    }
    return p;
  }
  // True when `pred` holds for every queued record (in no particular order).
  template <class Pred>
  bool all_of(Pred&& pred) const {
    for (std::uint64_t i = 0; i < ring_.length(); ++i) {
      if (!pred(ring_[i])) return false;
    }
    for (const auto& [key, held] : held_) {
      for (const Parked& record : held.line) {
        if (!pred(record.item)) return false;
      }
    }
    return true;
  }

  // ---- held streams

  // Holds `stream`; a stream held already stays as it is. Counts the stream's queued records
  // (a walk of the queue, once per hold).
  void hold(const TxStreamKey& stream) {
    auto [entry, fresh] = held_.try_emplace(stream);
    if (!fresh) return;
    for (std::uint64_t i = 0; i < ring_.length(); ++i) {
      if (StreamOf{}(ring_[i]) == stream) ++entry->second.queued;
    }
  }
  bool is_held(const TxStreamKey& stream) const { return !held_.empty() && held_.contains(stream); }
  // The node's latest clock reading (its processing calls set it): the time a record set aside
  // from now on is noted as waiting since (note_held_since, for records that carry it).
  void set_park_stamp(std::uint64_t now_ms) { park_stamp_ = now_ms; }
  bool holds_none() const { return held_.empty(); }
  // Releases the held streams of `side` (a side removed): their records set aside go back into
  // the ring, ahead of their equals and in their order, for the node to purge with the rest.
  void release_side(std::uint64_t side) {
    for (auto it = held_.lower_bound({side, 0}); it != held_.end() && it->first.first == side;) {
      std::deque<Parked>& line = it->second.line;
      while (!line.empty()) {
        Parked record = std::move(line.back());
        line.pop_back();
        forget_parked(record.cost);
        ring_.place(std::move(record.item), record.cost, true);
      }
      it = held_.erase(it);
    }
  }
  // Removes every queued record of a held stream, calling `each(stream)` for each before it
  // goes, and releases every stream.
  template <class Each>
  void drop_held(Each&& each) {
    if (held_.empty()) return;
    ring_.remove_if([&](const T& item) {
      auto entry = held_entry_of(item);
      if (entry == held_.end()) return false;
      each(entry->first);
      return true;
    });
    for (auto& [key, held] : held_) {
      for (Parked& record : held.line) {
        each(key);
        forget_parked(record.cost);
      }
    }
    held_.clear();
  }

  // ---- pushes and evictions

  // Admits `item` of cost `cost` (QueueItemTraits<T>::cost(item)) under the queue's own limits,
  // as PriorityQueue::insert_by_priority does, counting every queued record in the limits and
  // evicting from the back of the queue order. A record of a held stream put back
  // `ahead_of_equals` while records of its stream are set aside goes ahead of them, in its
  // stream's line. On failure `item` is left unmoved and the evictions made so far stand.
  Status insert_by_priority(T&& item, std::uint64_t cost, bool ahead_of_equals = false) {
    // Nothing held, nothing set aside: the ring's own admission.
    if (held_.empty()) return ring_.insert_by_priority(std::move(item), cost, ahead_of_equals);
    const std::uint8_t p = item.priority;
    if (cost > max_bytes()) {
      return fail(CoreError::packet_too_large("Item exceeds maximum byte budget"));
    }
    while (!empty() && saturating_add(used_bytes(), cost) > max_bytes()) {
      if (!drop_back_for(p)) return saturated();
    }
    if (!empty() && length() >= max_items() && !drop_back_for(p)) return saturated();
    if (fixed() && !empty() && length() >= capacity() && !drop_back_for(p)) return saturated();
    auto entry = held_entry_of(item);
    if (entry != held_.end()) {
      ++entry->second.queued;
      if (ahead_of_equals && !entry->second.line.empty()) {
        park_ahead(entry->second, std::move(item), cost);
        return {};
      }
    }
    ring_.place(std::move(item), cost, ahead_of_equals);
    return {};
  }
  Status insert_by_priority(T item) {
    const std::uint64_t cost = QueueItemTraits<T>::cost(item);
    return insert_by_priority(std::move(item), cost);
  }

  // Evicts one record to make room for other work of the node: the last record in queue order
  // that `expendable` accepts, else the last record. False when the queue is empty.
  template <class Pred>
  bool evict_one(Pred&& expendable) {
    if (held_.empty()) return ring_.evict_one(expendable);
    if (empty()) return false;
    std::optional<std::uint64_t> in_ring;
    for (std::uint64_t i = ring_.length(); i-- > 0;) {
      if (expendable(ring_[i])) {
        in_ring = i;
        break;
      }
    }
    Held* line = nullptr;
    std::size_t at = 0;
    for (auto& [key, held] : held_) {
      for (std::size_t j = held.line.size(); j-- > 0;) {
        if (!expendable(held.line[j].item)) continue;
        if (!line || ahead_of(line->line[at], held.line[j])) {
          line = &held;
          at = j;
        }
        break;
      }
    }
    if (in_ring && (!line || ring_[*in_ring].priority <= line->line[at].item.priority)) {
      remove_from_ring(*in_ring);
    } else if (line) {
      remove_parked(*line, at);
    } else {
      return drop_back_for(255);
    }
    evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
    return true;
  }
  bool evict_one() {
    return evict_one([](const T&) { return true; });
  }

  // ---- removals

  // Removes every record `pred` holds for (set aside or not); the others keep their order.
  template <class Pred>
  void remove_if(Pred pred) {
    ring_.remove_if([&](const T& item) {
      if (!pred(item)) return false;
      uncount(item);
      return true;
    });
    for (auto& [key, held] : held_) {
      std::erase_if(held.line, [&](const Parked& record) {
        if (!pred(record.item)) return false;
        forget_parked(record.cost);
        --held.queued;
        return true;
      });
    }
  }

  // Drops every record; held streams stay held until the next pop finds none of their records.
  void clear() {
    ring_.clear();
    for (auto& [key, held] : held_) {
      held.line.clear();
      held.queued = 0;
    }
    parked_count_ = 0;
    parked_bytes_ = 0;
  }

  // ---- pops

  // The transmit pop (PriorityQueue::pop_next) over every queued record, taking no account of
  // held streams.
  std::optional<T> pop_next(std::uint8_t& starvation_count) {
    if (held_.empty()) return ring_.pop_next(starvation_count);
    return pop_sendable(starvation_count, [](const TxStreamKey&) { return true; });
  }
  // pop_next, handing the record to `use(T&&)`, in place while no stream is held; false, with
  // nothing called, when the queue is empty.
  template <class Use>
  bool pop_next_into(std::uint8_t& starvation_count, Use&& use) {
    if (held_.empty()) return ring_.pop_next_into(starvation_count, use);
    std::optional<T> item = pop_next(starvation_count);
    if (!item) return false;
    use(std::move(*item));
    return true;
  }

  // The transmit pop of a node whose streams may be held; `has_room(stream)` tells whether a
  // held stream can take one more record. Held streams none of whose records is queued are
  // released first. The pop then works as pop_next does over the records that may leave: the
  // records not set aside, and the first record set aside of each held stream with room. The
  // record it chooses leaves, unless it belongs to a held stream without room: it is set aside
  // and the choice made again. A record never overtakes the records of its stream set aside
  // before it (the first of them leaves in its place). None when every queued record waits.
  // Each record is set aside at most once while its stream stays without room, so a drain costs
  // time linear in the records (and the held streams looked at per pop).
  template <class HasRoom>
  std::optional<T> pop_sendable(std::uint8_t& starvation_count, HasRoom&& has_room) {
    std::erase_if(held_, [](const auto& entry) { return entry.second.queued == 0; });
    if (held_.empty()) return ring_.pop_next(starvation_count);
    for (;;) {
      // The first records set aside that may leave: of the highest priority (the first in queue
      // order) and of the lowest (the oldest among them).
      Held* highest = nullptr;
      Held* lowest = nullptr;
      for (auto& [key, held] : held_) {
        if (held.line.empty() || !has_room(key)) continue;
        const Parked& first = held.line.front();
        if (!highest || ahead_of(first, highest->line.front())) highest = &held;
        if (!lowest || first.item.priority < lowest->line.front().item.priority ||
            (first.item.priority == lowest->line.front().item.priority &&
             first.order < lowest->line.front().order)) {
          lowest = &held;
        }
      }
      if (ring_.empty() && !highest) return std::nullopt;
      // pop_next's choice: the front, or once the starvation count is reached while a lower
      // priority waits, the oldest record of the lowest priority.
      std::uint8_t f = 0, m = 255;
      if (!ring_.empty()) {
        f = ring_.front().priority;
        m = ring_.back().priority;
      }
      if (highest) {
        f = std::max(f, highest->line.front().item.priority);
        m = std::min(m, lowest->line.front().item.priority);
      }
      const bool starving = f > m && starvation_count >= kTxStarvationLimit;
      const std::uint8_t count =
          starving || f == m
              ? 0
              : static_cast<std::uint8_t>(starvation_count == 255 ? 255 : starvation_count + 1);
      Held* parked = nullptr;
      std::uint64_t chosen = 0;
      if (starving) {
        if (lowest && lowest->line.front().item.priority == m) {
          parked = lowest;
        } else {
          chosen = ring_.position_for(m + 1u);
        }
      } else if (highest &&
                 (ring_.empty() || highest->line.front().item.priority >= ring_.front().priority)) {
        parked = highest;
      }
      if (parked) {
        starvation_count = count;
        return take_parked_front(*parked);
      }
      auto entry = held_entry_of(ring_[chosen]);
      if (entry != held_.end()) {
        if (!has_room(entry->first)) {
          park(chosen, entry->second);
          continue;
        }
        if (!entry->second.line.empty() &&
            entry->second.line.front().item.priority >= ring_[chosen].priority) {
          starvation_count = count;
          return take_parked_front(entry->second);
        }
        --entry->second.queued;
      }
      starvation_count = count;
      return chosen == 0 ? ring_.pop_front() : ring_.remove(chosen);
    }
  }

 private:
  // A record set aside: when (relative to the others), its cost, the record.
  struct Parked {
    std::int64_t order = 0;
    std::uint64_t cost = 0;
    T item;
  };
  // A held stream: its queued records (set aside or not), and those set aside in queue order.
  struct Held {
    std::uint64_t queued = 0;
    std::deque<Parked> line;
  };
  using HeldMap = std::map<TxStreamKey, Held>;

  // `a` comes before `b` in queue order.
  static bool ahead_of(const Parked& a, const Parked& b) {
    return a.item.priority > b.item.priority ||
           (a.item.priority == b.item.priority && a.order < b.order);
  }

  typename HeldMap::iterator held_entry_of(const T& item) {
    if (held_.empty()) return held_.end();
    const std::optional<TxStreamKey> stream = StreamOf{}(item);
    return stream ? held_.find(*stream) : held_.end();
  }
  // A record of the ring leaves: its held stream counts one fewer.
  void uncount(const T& item) {
    auto entry = held_entry_of(item);
    if (entry != held_.end()) --entry->second.queued;
  }
  void remove_from_ring(std::uint64_t index) {
    uncount(ring_[index]);
    ring_.remove(index);
  }

  void forget_parked(std::uint64_t cost) {
    parked_bytes_ = saturating_sub(parked_bytes_, cost);
    --parked_count_;
  }
  // Moves the ring's record at `index` into `held`'s line, behind the records set aside before
  // it (ahead of those of a lower priority).
  void park(std::uint64_t index, Held& held) {
    const std::uint64_t cost = QueueItemTraits<T>::cost(ring_[index]);
    std::optional<T> item = index == 0 ? ring_.pop_front() : ring_.remove(index);
    Parked record{next_order_++, cost, std::move(*item)};
    // A record that waits from now on says since when (the node drops a late copy).
    if constexpr (requires(T& t) { note_held_since(t, std::uint64_t{}); }) {
      note_held_since(record.item, park_stamp_);
    }
    auto at = held.line.end();
    while (at != held.line.begin() && std::prev(at)->item.priority < record.item.priority) --at;
    held.line.insert(at, std::move(record));
    parked_bytes_ = saturating_add(parked_bytes_, cost);
    ++parked_count_;
  }
  // Sets `item` aside ahead of every record of its priority.
  void park_ahead(Held& held, T&& item, std::uint64_t cost) {
    Parked record{--first_order_, cost, std::move(item)};
    auto at = held.line.begin();
    while (at != held.line.end() && at->item.priority > record.item.priority) ++at;
    held.line.insert(at, std::move(record));
    parked_bytes_ = saturating_add(parked_bytes_, cost);
    ++parked_count_;
  }
  std::optional<T> take_parked_front(Held& held) {
    std::optional<T> item(std::move(held.line.front().item));
    forget_parked(held.line.front().cost);
    held.line.pop_front();
    --held.queued;
    return item;
  }
  void remove_parked(Held& held, std::size_t at) {
    forget_parked(held.line[at].cost);
    held.line.erase(held.line.begin() + static_cast<std::ptrdiff_t>(at));
    --held.queued;
  }

  // Drops the last record in queue order unless it outranks priority p: the ring's back, or a
  // set-aside record of a lower priority (those of the ring's back priority come before it).
  bool drop_back_for(std::uint8_t p) {
    Held* line = nullptr;
    for (auto& [key, held] : held_) {
      if (!held.line.empty() && (!line || ahead_of(line->line.back(), held.line.back()))) {
        line = &held;
      }
    }
    if (!ring_.empty() && (!line || ring_.back().priority <= line->line.back().item.priority)) {
      if (ring_.back().priority > p) return false;
      remove_from_ring(ring_.length() - 1);
    } else {
      if (!line || line->line.back().item.priority > p) return false;
      remove_parked(*line, line->line.size() - 1);
    }
    evictions_ = saturating_add<std::uint64_t>(evictions_, 1);
    return true;
  }

  static Status saturated() { return fail(CoreError::io("priority queue saturated")); }

  PriorityQueue<T> ring_;
  HeldMap held_;
  std::uint64_t parked_count_ = 0;
  std::uint64_t parked_bytes_ = 0;
  std::int64_t next_order_ = 0;   // records set aside by a pop: increasing
  std::int64_t first_order_ = 0;  // records put back ahead of their equals: decreasing
  std::uint64_t evictions_ = 0;
  std::uint64_t park_stamp_ = 0;
};

}  // namespace vrelmox
