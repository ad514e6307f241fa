#include "queue/held_ids.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>

namespace vrelmox {

void HeldIds::record(std::uint64_t identity, std::uint64_t side) {
  if (ring_.empty()) {
    resize(kFirstCapacity);
  } else if (count_ == ring_.size()) {
    if (contains(identity)) return;
    resize(2 * ring_.size());
  }
  const bool probed = miss_.valid && miss_.identity == identity;
  const std::size_t slot = probed ? miss_.slot : find_slot(identity);
  miss_.valid = false;
  if (at(slot) != 0) return;  // recorded already: it keeps its place and time
  const std::size_t at_position = position(head_ + count_);
  ring_[at_position] = identity;
  if (with_sides_) sides_[at_position] = side;
  put(slot, slot_value(at_position, identity));
  ++count_;
}

void HeldIds::stamp_new(std::uint64_t now_ms, std::uint64_t hold_ms) {
  const std::uint64_t tail = head_ + count_;
  if (runs_.empty() ? count_ == 0 : runs_.back().end == tail) return;
  const std::uint64_t grain = std::max<std::uint64_t>(hold_ms / kRunsPerHold, 1);
  if (!runs_.empty() && (now_ms - runs_.back().opened < grain || runs_.size() >= kMaxRuns)) {
    // The run before takes the later time: its identities are kept a little longer.
    runs_.back().end = tail;
    runs_.back().stamp = now_ms;
    return;
  }
  runs_.push_back(Run{tail, now_ms, now_ms});
}

void HeldIds::skip_leap(std::uint64_t now_ms, std::uint64_t max_step_ms) {
  const bool leapt = passed_ && now_ms > last_pass_ms_ && now_ms - last_pass_ms_ > max_step_ms;
  passed_ = true;
  const std::uint64_t skipped = leapt ? now_ms - last_pass_ms_ - max_step_ms : 0;
  last_pass_ms_ = now_ms;
  if (skipped == 0) return;
  // Every time was taken at or before the last pass: moved on, it stays below `now_ms`.
  for (Run& run : runs_) {
    run.opened += skipped;
    run.stamp += skipped;
  }
}

void HeldIds::expire(std::uint64_t now_ms, std::uint64_t hold_ms, std::uint64_t max_step_ms) {
  skip_leap(now_ms, max_step_ms);
  // Times never decrease from the oldest run to the newest: the runs whose time lies ahead of a
  // clock that stepped back are the newest ones. They all take `now_ms`, as one run.
  std::size_t ahead = 0;
  while (ahead < runs_.size() && runs_[runs_.size() - 1 - ahead].stamp > now_ms) ++ahead;
  if (ahead != 0) {
    const Run first = runs_[runs_.size() - ahead];
    const std::uint64_t end = runs_.back().end;
    runs_.resize(runs_.size() - ahead);
    runs_.push_back(Run{end, std::min(first.opened, now_ms), now_ms});
  }
  stamp_new(now_ms, hold_ms);
  while (!runs_.empty() && now_ms - runs_.front().stamp > hold_ms) {
    const std::uint64_t end = runs_.front().end;
    while (head_ < end && pop_oldest()) {
    }
    // pop_oldest dropped the run once its last identity left.
    if (!runs_.empty() && runs_.front().end == end) runs_.erase(runs_.begin());
  }
}

// Inlined where it is called: a call of it alone, with no effect the compiler sees, would be
// dropped.
[[gnu::always_inline]] inline void HeldIds::prefetch_oldest() const {
  // A narrow index and its ring are small enough to stay in the cache.
  if (!wide_) return;
  // Two steps, so that the second reads what the first fetched: the index slot of an identity
  // due to leave a few removals on, and the ring entries of the slots after the next one's home,
  // whose homes its removal reads (the entries its probe passes, which the slots' tags tell
  // apart, are not).
  if (count_ > kSlotsAhead) {
    __builtin_prefetch(wide_index_.data() + home(ring_[position(head_ + kSlotsAhead)]));
  }
  if (count_ > kRingAhead) {
    const std::size_t mask = index_size() - 1;
    std::size_t slot = home(ring_[position(head_ + kRingAhead)]);
    for (unsigned i = 0; i < kRingPrefetches; ++i) {
      const std::uint32_t held = wide_index_[slot];
      if (held == 0) break;
      __builtin_prefetch(ring_.data() + place_of(held));
      slot = (slot + 1) & mask;
    }
  }
}

bool HeldIds::pop_oldest() {
  if (count_ == 0) return false;
  if (!vacated_.empty() && vacated_.front() == head_) {
    vacated_.erase(vacated_.begin());
  } else {
    unindex(ring_[position(head_)]);
  }
  ++head_;
  --count_;
  if (!runs_.empty() && runs_.front().end <= head_) runs_.erase(runs_.begin());
  prefetch_oldest();
  return true;
}

bool HeldIds::forget(std::uint64_t identity) {
  if (count_ == 0) return false;
  const std::size_t slot = find_slot(identity);
  if (at(slot) == 0) return false;
  const std::uint64_t seq = sequence_at(place_of(at(slot)));
  unindex(identity);
  vacated_.insert(std::upper_bound(vacated_.begin(), vacated_.end(), seq), seq);
  return true;
}

void HeldIds::unindex(std::uint64_t identity) {
  // Linear probing without tombstones: the entries after the hole move back into it unless
  // their probe starts after the hole (cyclically), so every probe still ends at its entry.
  const std::size_t mask = index_size() - 1;
  std::size_t hole = find_slot(identity);
  for (std::size_t next = (hole + 1) & mask; at(next) != 0; next = (next + 1) & mask) {
    const std::size_t start = home(ring_[place_of(at(next))]);
    const bool stays =
        hole <= next ? (hole < start && start <= next) : (hole < start || start <= next);
    if (stays) continue;
    put(hole, at(next));
    hole = next;
  }
  put(hole, 0);
  // The one slot freed is where the identity contains() last missed goes now when it lies
  // between that identity's home and the slot its probe ended at (every slot in between is
  // still in use): the record that follows the miss does not probe again.
  if (miss_.valid) {
    const std::size_t start = home(miss_.identity);
    if (((hole - start) & mask) < ((miss_.slot - start) & mask)) miss_.slot = hole;
  }
}

void HeldIds::resize(std::size_t capacity) {
  std::vector<std::uint64_t> ring(capacity);
  std::vector<std::uint64_t> sides(with_sides_ ? capacity : 0);
  const std::size_t mask = capacity - 1;
  for (std::uint64_t seq = head_; seq != head_ + count_; ++seq) {
    ring[seq & mask] = ring_[position(seq)];
    if (with_sides_) sides[seq & mask] = sides_[position(seq)];
  }
  ring_ = std::move(ring);
  sides_ = std::move(sides);
  wide_ = capacity > kNarrowCapacity;
  if (wide_) {
    index_ = {};
    wide_index_.assign(index_size(), 0);
  } else {
    index_.assign(index_size(), 0);
  }
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(index_size()));
  // A position + 1 takes log2(capacity) + 1 bits; a wide index keeps a tag in the rest.
  tag_shift_ = wide_ ? static_cast<unsigned>(std::countr_zero(capacity)) + 1 : 32;
  place_mask_ = tag_shift_ >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << tag_shift_) - 1;
  miss_.valid = false;
  // The identities held are distinct: each probe ends at the first empty slot. The index's width
  // and whether any place was vacated are settled once for the whole pass: a table grows by
  // doubling, so every identity is indexed anew about twice over its stay.
  const std::size_t index_mask = index_size() - 1;
  const bool any_vacated = !vacated_.empty();
  const auto rebuild = [&](auto& index) {
    using Slot = typename std::decay_t<decltype(index)>::value_type;
    for (std::uint64_t seq = head_; seq != head_ + count_; ++seq) {
      // The home slots a few identities on are fetched meanwhile: in a wide index nearly every
      // one is a cache miss. (Past the newest identity the ring's places are read all the same,
      // and only fetch a slot.)
      if (wide_) __builtin_prefetch(index.data() + home(ring_[position(seq + kRebuildAhead)]));
      if (any_vacated && vacated(seq)) continue;
      const std::size_t at_position = position(seq);
      const std::uint64_t identity = ring_[at_position];
      std::size_t slot = home(identity);
      while (index[slot] != 0) slot = (slot + 1) & index_mask;
      index[slot] = static_cast<Slot>(slot_value(at_position, identity));
    }
  };
  if (wide_) {
    rebuild(wide_index_);
  } else {
    rebuild(index_);
  }
}

}  // namespace vrelmox
