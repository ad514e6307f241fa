#include "queue/held_ids.hpp"

#include <bit>
#include <utility>

namespace vrelmox {

void HeldIds::record(std::uint64_t identity, std::uint64_t side) {
  if (ring_.empty()) {
    ring_.resize(kFirstCapacity);
    index_.assign(2 * kFirstCapacity, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(index_.size()));
  } else if (count_ == ring_.size()) {
    if (contains(identity)) return;
    grow();
  }
  const bool probed = miss_.valid && miss_.identity == identity;
  const std::size_t slot = probed ? miss_.slot : find_slot(identity);
  miss_.valid = false;
  if (index_[slot] != 0) return;  // recorded already: it keeps its place and time
  const std::size_t at = position(count_);
  ring_[at] = Entry{identity, kUnstamped, side};
  index_[slot] = static_cast<std::uint32_t>(at + 1);
  ++count_;
}

void HeldIds::expire(std::uint64_t now_ms, std::uint64_t hold_ms) {
  // Times never decrease from the oldest entry to the newest: the entries not yet stamped, and
  // those whose time lies ahead of a clock that stepped back, are the newest ones.
  for (std::size_t age = count_; age-- > 0;) {
    Entry& entry = ring_[position(age)];
    if (entry.stamp != kUnstamped && entry.stamp <= now_ms) break;
    entry.stamp = now_ms;
  }
  while (count_ != 0 && now_ms - ring_[head_].stamp > hold_ms) pop_oldest();
}

bool HeldIds::pop_oldest() {
  if (count_ == 0) return false;
  unindex(ring_[head_].identity);
  head_ = position(1);
  --count_;
  return true;
}

void HeldIds::unindex(std::uint64_t identity) {
  // Linear probing without tombstones: the entries after the hole move back into it unless
  // their probe starts after the hole (cyclically), so every probe still ends at its entry.
  miss_.valid = false;
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = find_slot(identity);
  for (std::size_t next = (hole + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
    const std::size_t start = home(ring_[index_[next] - 1].identity);
    const bool stays =
        hole <= next ? (hole < start && start <= next) : (hole < start || start <= next);
    if (stays) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = 0;
}

void HeldIds::grow() {
  std::vector<Entry> ring(2 * ring_.size());
  for (std::size_t age = 0; age < count_; ++age) ring[age] = ring_[position(age)];
  ring_ = std::move(ring);
  head_ = 0;
  index_.assign(2 * ring_.size(), 0);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(index_.size()));
  miss_.valid = false;
  // The identities are distinct: each probe ends at the first empty slot.
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = 0; at < count_; ++at) {
    std::size_t slot = home(ring_[at].identity);
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(at + 1);
  }
}

}  // namespace vrelmox
