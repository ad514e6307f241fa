// The frames one hop-by-hop reliable stream keeps for retransmission, by sequence number in
// ascending order. A ring over storage it keeps: frames enter at the high end and acknowledgements
// take them from the low end, so a stream in steady flow (one frame sent, one acknowledged)
// allocates nothing, where a node-based map would allocate a node per frame. A frame leaving from
// the middle (an unordered acknowledgement, a frame given up) closes the gap by moving the
// entries after it; a history holds at most reliable_max_pending entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/shared.hpp"

namespace vrelmox {

// Held by a resend of a history entry for as long as it is queued or being sent. The entry's
// resend is on its way exactly while its token lives, so a resend that leaves a queue by any path
// (sent, cleared, purged with its side's egress, evicted by the budget) frees the entry for the
// next retransmit scan or packet request.
using ResendToken = std::shared_ptr<const void>;

struct ReliableHistoryEntry {
  SharedBytes bytes;  // the packed packet as sent
  std::uint64_t sent_ms = 0;
  std::uint32_t retries = 0;
  std::weak_ptr<const void> resend;  // the token of the resend on its way
  bool acknowledged = false;
  // How long it was kept before its last send, in ms (saturating): its age is this and the time
  // since sent_ms, and the time the node's clock stood still meanwhile (ClockReading::stood_ms,
  // from `sent_stood_ms`, its value at the last send): the frame's receivers' clocks ran on.
  std::uint32_t kept_ms = 0;
  std::uint64_t sent_stood_ms = 0;

  bool resend_pending() const { return !resend.expired(); }
};

class ReliableHistory {
 public:
  using value_type = std::pair<std::uint32_t, ReliableHistoryEntry>;

  // Walks the entries in ascending sequence order, as (sequence, entry) pairs.
  template <class History, class Value>
  class Cursor {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ReliableHistory::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Cursor() = default;
    Cursor(History* history, std::size_t index) : history_(history), index_(index) {}
    reference operator*() const { return history_->slot(index_); }
    pointer operator->() const { return &history_->slot(index_); }
    Cursor& operator++() {
      ++index_;
      return *this;
    }
    Cursor operator++(int) {
      Cursor before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Cursor& a, const Cursor& b) { return a.index_ == b.index_; }

   private:
    History* history_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Cursor<ReliableHistory, value_type>;
  using const_iterator = Cursor<const ReliableHistory, const value_type>;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // The entry of `seq`, or null.
  ReliableHistoryEntry* find(std::uint32_t seq) {
    const std::size_t at = lower_bound(seq);
    return at < size_ && slot(at).first == seq ? &slot(at).second : nullptr;
  }
  const ReliableHistoryEntry* find(std::uint32_t seq) const {
    return const_cast<ReliableHistory*>(this)->find(seq);
  }
  bool contains(std::uint32_t seq) const { return find(seq) != nullptr; }
  ReliableHistoryEntry& at(std::uint32_t seq) {
    if (ReliableHistoryEntry* entry = find(seq)) return *entry;
    throw std::out_of_range("no history entry of this sequence");
  }
  const ReliableHistoryEntry& at(std::uint32_t seq) const {
    return const_cast<ReliableHistory*>(this)->at(seq);
  }
  // The entry of `seq`, a default one put in its place when there is none.
  ReliableHistoryEntry& operator[](std::uint32_t seq) {
    const std::size_t at = lower_bound(seq);
    if (at == size_ || slot(at).first != seq) insert_at(at, value_type{seq, {}});
    return slot(at).second;
  }
  // A frame sent after every kept one (the usual case) takes the empty slot past the high end
  // as it is; any other sequence goes to its place in order.
  void insert_or_assign(std::uint32_t seq, ReliableHistoryEntry entry) {
    if (size_ != 0 && slot(size_ - 1).first >= seq) {
      (*this)[seq] = std::move(entry);
      return;
    }
    if (size_ == slots_.size()) grow();
    value_type& last = slot(size_++);
    last.first = seq;
    last.second = std::move(entry);
  }

  // Takes out the entry of `seq`; false when there is none.
  bool erase(std::uint32_t seq) {
    const std::size_t at = lower_bound(seq);
    if (at == size_ || slot(at).first != seq) return false;
    erase_at(at);
    return true;
  }
  // Takes out every entry whose sequence is `seq` or lower.
  void erase_through(std::uint32_t seq) {
    while (size_ > 0 && slot(0).first <= seq) erase_at(0);
  }

 private:
  value_type& slot(std::size_t index) { return slots_[(head_ + index) & (slots_.size() - 1)]; }
  const value_type& slot(std::size_t index) const {
    return slots_[(head_ + index) & (slots_.size() - 1)];
  }

  // The index of the first entry whose sequence is not below `seq`.
  std::size_t lower_bound(std::uint32_t seq) const {
    // Frames are sent in ascending order: most lookups are of the low or the high end.
    if (size_ == 0 || slot(size_ - 1).first < seq) return size_;
    std::size_t low = 0;
    std::size_t high = size_;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (slot(mid).first < seq) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  void insert_at(std::size_t at, value_type value) {
    if (size_ == slots_.size()) grow();
    ++size_;
    for (std::size_t i = size_ - 1; i > at; --i) slot(i) = std::move(slot(i - 1));
    slot(at) = std::move(value);
  }

  // The slot left behind is emptied: its frame and token are released now.
  void erase_at(std::size_t at) {
    if (at == 0) {
      slot(0) = value_type{};
      head_ = (head_ + 1) & (slots_.size() - 1);
    } else {
      for (std::size_t i = at; i + 1 < size_; ++i) slot(i) = std::move(slot(i + 1));
      slot(size_ - 1) = value_type{};
    }
    --size_;
  }

  // Doubles the storage (a power of two, so that a slot's place is a mask), the entries moved to
  // its start in order.
  void grow() {
    std::vector<value_type> larger(std::max<std::size_t>(slots_.size() * 2, 4));
    for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move(slot(i));
    slots_ = std::move(larger);
    head_ = 0;
  }

  std::vector<value_type> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vrelmox
