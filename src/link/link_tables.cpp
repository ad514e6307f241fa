#include "link/link_tables.hpp"

#include <bit>
#include <utility>

namespace vrelmox {

void purge_side(LinkTables& link, std::uint64_t side) {
  link.side_transport.erase(side);
  for (auto it = link.reliable_tx.lower_bound({side, 0});
       it != link.reliable_tx.end() && it->first.first == side;) {
    it = link.reliable_tx.erase(it);
  }
  if (link.return_routes.routes.erase_if(
          [&](std::uint64_t, std::uint64_t route_side) { return route_side == side; }) != 0) {
    link.return_routes.stale = true;
  }
}

}  // namespace vrelmox

namespace vrelmox {

std::size_t E2eWatchEntries::slot_of(std::uint64_t identity) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = home(identity);
  while (index_[slot].position != 0 && index_[slot].identity != identity) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

E2eWatchEntries::iterator E2eWatchEntries::find(std::uint64_t identity) {
  if (live_ == 0) return end();
  const Slot& slot = index_[slot_of(identity)];
  return slot.position != 0 ? items_.data() + slot.position - 1 : end();
}

E2eWatchEntries::const_iterator E2eWatchEntries::find(std::uint64_t identity) const {
  return const_cast<E2eWatchEntries*>(this)->find(identity);
}

void E2eWatchEntries::resize_index(std::size_t size) {
  index_.assign(size, Slot{});
  shift_ = 64 - std::countr_zero(size);
  for (std::size_t i = 0; i < live_; ++i) {
    index_[slot_of(items_[i].first)] = Slot{items_[i].first, static_cast<std::uint32_t>(i + 1)};
  }
}

E2ePendingEntry& E2eWatchEntries::add_last(std::uint64_t identity, std::uint64_t seq) {
  if (2 * (live_ + 1) > index_.size()) resize_index(index_.empty() ? 16 : 2 * index_.size());
  items_[live_].first = identity;
  if (live_ < seqs_.size()) {
    seqs_[live_] = seq;
  } else {
    seqs_.push_back(seq);
  }
  index_[slot_of(identity)] = Slot{identity, static_cast<std::uint32_t>(live_ + 1)};
  return items_[live_++].second;
}

E2ePendingEntry* E2eWatchEntries::add_spare(std::uint64_t identity, std::uint64_t seq) {
  return live_ < items_.size() ? &add_last(identity, seq) : nullptr;
}

E2ePendingEntry& E2eWatchEntries::add(std::uint64_t identity, std::uint64_t seq,
                                      E2ePendingEntry&& entry) {
  if (live_ < items_.size()) {
    items_[live_].second = std::move(entry);
  } else {
    items_.emplace_back(identity, std::move(entry));
  }
  return add_last(identity, seq);
}

void E2eWatchEntries::unindex(std::uint64_t identity) {
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = slot_of(identity);
  for (std::size_t next = (hole + 1) & mask; index_[next].position != 0;
       next = (next + 1) & mask) {
    const std::size_t from = home(index_[next].identity);
    // The slot at `next` may fill the hole when its probe starts at or before the hole (in the
    // ring's order from the hole to `next`).
    if (((next - from) & mask) >= ((next - hole) & mask)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = Slot{};
}

E2ePendingEntry& E2eWatchEntries::rekey(iterator entry, std::uint64_t identity,
                                        std::uint64_t seq, std::size_t free) {
  const std::size_t position = static_cast<std::size_t>(entry - items_.data());
  const Slot put{identity, static_cast<std::uint32_t>(position + 1)};
  if (free != kNoSlot) {
    // Put first: the index has room for both keys, and taking the old one out after moves the
    // new one back with the others of its run where it may go.
    index_[free] = put;
    unindex(entry->first);
  } else {
    unindex(entry->first);
    index_[slot_of(identity)] = put;
  }
  entry->first = identity;
  seqs_[position] = seq;
  E2ePendingEntry& kept = entry->second;
  if (!kept.destinations.empty()) kept.destinations.clear();
  kept.acked.clear();
  kept.joined.clear();
  return kept;
}

void E2eWatchEntries::erase(iterator entry) {
  const std::size_t position = static_cast<std::size_t>(entry - items_.data());
  unindex(entry->first);
  // The last live entry takes its place; the one that left stays beyond, a spare.
  const std::size_t last = live_ - 1;
  if (position != last) {
    std::swap(items_[position], items_[last]);
    seqs_[position] = seqs_[last];
    index_[slot_of(items_[position].first)].position = static_cast<std::uint32_t>(position + 1);
  }
  live_ = last;
  E2ePendingEntry& left = items_[last].second;
  left.destinations.clear();
  left.acked.clear();
  left.joined.clear();
  // Beyond kSpare spares, the room goes back: a watch left with a quarter of what it held
  // gives back the rest of its room too.
  while (items_.size() > live_ + kSpare) items_.pop_back();
  if (items_.capacity() > 64 && 4 * items_.size() < items_.capacity()) {
    items_.shrink_to_fit();
    seqs_.resize(items_.size());
    seqs_.shrink_to_fit();
  }
  if (index_.size() > 16 && 8 * live_ < index_.size()) resize_index(index_.size() / 2);
}

void E2eWatchLine::grow() {
  std::vector<E2eWatchPlace> ring(ring_.empty() ? 16 : 2 * ring_.size());
  for (std::size_t i = 0; i < count_; ++i) ring[i] = at(i);
  ring_ = std::move(ring);
  head_ = 0;
}

void E2eWatchLine::insert_in_order(const E2eWatchPlace& place) {
  if (count_ == ring_.size()) grow();
  // After every place first sent at the same time or earlier: usually the back.
  std::size_t low = 0, high = count_;
  if (count_ != 0 && at(count_ - 1).born > place.born) {
    high = count_ - 1;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (at(mid).born <= place.born) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
  } else {
    low = count_;
  }
  for (std::size_t i = count_; i > low; --i) at(i) = at(i - 1);
  at(low) = place;
  ++count_;
}

}  // namespace vrelmox
