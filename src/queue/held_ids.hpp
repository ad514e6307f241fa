// The duplicate filter's long memory: identities a node must keep for as long as their origin
// may still send them again. A node keeps two tables of it: the packets it delivered and
// acknowledged end to end, and (on a node where cycles may meet) the packets it passed on, each
// with the side its last copy came in on (a copy from that side again is its origin sending it
// again; one from another side went round a cycle).
//
// The recent-id ring remembers the last max_recent_rx_ids packets whatever they are; at a
// hundred packets a second that is about a second, while an origin retransmits a delivery that
// it has not seen acknowledged for reliable_max_retries periods of reliable_retransmit_ms (1.8 s
// with the defaults) and more when its queue is busy. An identity stays here for twice the
// longest the origin keeps retransmitting, counted from the first expiry pass after it was
// recorded (its copies come at least one period apart, so that window holds all of them with
// room for queueing on the way). The tables' bytes count in the node's shared queue budget (a
// fixed estimate per identity); an identity takes only free room, and nothing pushes one out
// before its hold ends.
//
// Every delivery records an identity, so the table takes no allocation per record: the
// identities sit in a ring in delivery order, found through an open-addressed index of ring
// positions. Both grow by doubling when the ring is full (the shared budget bounds how many
// identities there are), so a node that delivers at a steady rate stops allocating once the
// table has the size that rate needs.
#pragma once

#include <cstdint>
#include <vector>

namespace vrelmox {

class HeldIds {
 public:
  // The budget estimate of one identity: its ring entry and its share of the index.
  static constexpr std::uint64_t kBytesPerId = 32;

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::uint64_t used_bytes() const { return count_ * kBytesPerId; }
  // A miss remembers the empty slot its probe ended at, for the record() of the same identity
  // that usually follows (a delivery is looked up, then recorded): it probes once.
  bool contains(std::uint64_t identity) const {
    if (count_ == 0) return false;
    const std::size_t slot = find_slot(identity);
    if (index_[slot] != 0) return true;
    miss_ = {identity, slot, true};
    return false;
  }

  // The side recorded with `identity` (to read or change), or null when it is not held. (A miss
  // is remembered as contains() remembers it.)
  std::uint64_t* side_of(std::uint64_t identity) {
    if (count_ == 0) return nullptr;
    const std::size_t slot = find_slot(identity);
    if (index_[slot] != 0) return &ring_[index_[slot] - 1].side;
    miss_ = {identity, slot, true};
    return nullptr;
  }

  // Records `identity` (with `side`, for a table that keeps one); one already recorded stays as
  // it is. Its time is the next expiry pass's (recording reads no clock of its own).
  void record(std::uint64_t identity, std::uint64_t side = 0);
  // An expiry pass at `now_ms`: the identities recorded since the last pass take `now_ms` as
  // their time, and those recorded more than `hold_ms` before `now_ms` are forgotten. A clock
  // that reads earlier than an identity's time restarts its hold at `now_ms`: nothing waits for
  // the clock to catch up, nothing is forgotten early.
  void expire(std::uint64_t now_ms, std::uint64_t hold_ms);
  // Forgets the oldest identity; false when there is none.
  bool pop_oldest();

 private:
  static constexpr std::uint64_t kUnstamped = ~std::uint64_t{0};
  static constexpr std::size_t kFirstCapacity = 64;  // ring entries; a power of two

  struct Entry {
    std::uint64_t identity = 0;
    std::uint64_t stamp = kUnstamped;  // recorded at, once an expiry pass has seen it
    std::uint64_t side = 0;
  };
  // Where contains() last missed; any change of the index (a record, an identity forgotten, a
  // growth) makes it stale.
  struct Miss {
    std::uint64_t identity = 0;
    std::size_t slot = 0;
    bool valid = false;
  };

  // The ring position of the entry `age` places after the oldest.
  std::size_t position(std::size_t age) const { return (head_ + age) & (ring_.size() - 1); }
  // The index slot an identity's probe starts at.
  std::size_t home(std::uint64_t identity) const {
    return static_cast<std::size_t>((identity * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // The index slot holding `identity`, or the empty slot its probe ends at.
  std::size_t find_slot(std::uint64_t identity) const {
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = home(identity);
    while (index_[slot] != 0 && ring_[index_[slot] - 1].identity != identity) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }
  void unindex(std::uint64_t identity);
  // Doubles the ring and the index, keeping the order.
  void grow();

  std::vector<Entry> ring_;
  // Ring position + 1 of the entry whose identity probes here; 0: empty. Twice the ring's size.
  std::vector<std::uint32_t> index_;
  unsigned shift_ = 64;   // 64 - log2(index size)
  std::size_t head_ = 0;  // the oldest entry
  std::size_t count_ = 0;
  mutable Miss miss_;
};

// How long an identity is kept: twice the longest an origin retransmits, from the
// runtime tuning settings read now ((reliable_max_retries + 1) x reliable_retransmit_ms x 2).
std::uint64_t delivered_id_hold_ms();

}  // namespace vrelmox
