// The index of the return-route table: packet identity -> the side the packet came in on. Every
// received packet that may be acknowledged looks its identity up here and records it, so the
// index is open-addressed over a power-of-two number of slots (a multiply and a shift find an
// identity's home, no division), probed linearly, and at most a quarter full: most probes end at
// the first slot they read, which keeps their branches predictable. A removal shifts the entries
// after it back toward their homes instead of leaving a marker, so a probe never runs longer
// than the entries present make it. The table's own bound is the caller's (the route order); the
// slots follow the most entries it ever held.
//
// A new identity is recorded with one probe: find() notes where its probe ended (a Spot), a
// removal in between keeps that spot right, and insert() puts the identity there.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vrelmox {

class ReturnRouteMap {
 public:
  ReturnRouteMap() = default;
  ReturnRouteMap(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> entries) {
    for (const auto& [identity, side] : entries) (*this)[identity] = side;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The side recorded for `identity`, or null.
  const std::uint64_t* find(std::uint64_t identity) const {
    if (size_ == 0) return nullptr;
    const Slot& slot = slots_[probe(identity)];
    return slot.used ? &slot.side : nullptr;
  }
  bool contains(std::uint64_t identity) const { return find(identity) != nullptr; }
  std::uint64_t at(std::uint64_t identity) const {
    const std::uint64_t* side = find(identity);
    if (!side) throw std::out_of_range("no return route for the identity");
    return *side;
  }

  // Where the probe for an identity not held ended: its home slot and the free slot an insert
  // of it takes (every slot from the home up to that one is in use).
  struct Spot {
    std::size_t home = 0;
    std::size_t slot = 0;
  };

  // find(), noting in `spot` where an identity not held would go.
  std::uint64_t* find(std::uint64_t identity, Spot& spot) {
    if (slots_.empty()) return nullptr;  // insert() probes once the slots exist
    spot.home = home_of(identity);
    std::size_t at = spot.home;
    while (slots_[at].used && slots_[at].identity != identity) at = (at + 1) & mask();
    spot.slot = at;
    return slots_[at].used ? &slots_[at].side : nullptr;
  }

  // Records `identity`, which is not held, with `side`, at the spot find() gave (kept right by
  // the removals since): probed again only when the slots grow first.
  void insert(std::uint64_t identity, std::uint64_t side, Spot spot) {
    if ((size_ + 1) * 4 > mask_ + 1) {  // mask_ + 1: the slot count (1 with none)
      grow();
      spot.slot = probe(identity);
    }
    slots_[spot.slot] = Slot{identity, side, true};
    ++size_;
  }

  // Asks the processor for the slot the probe for `identity` starts at, ahead of its look-up.
  // Always inlined: the compiler sees no effect in a call of it, and would drop the call.
  [[gnu::always_inline]] void prefetch(std::uint64_t identity) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + home_of(identity));
  }

  // The side recorded for `identity`, recorded as 0 first when there is none.
  std::uint64_t& operator[](std::uint64_t identity) {
    if ((size_ + 1) * 4 > slots_.size()) grow();
    Slot& slot = slots_[probe(identity)];
    if (!slot.used) {
      slot = Slot{identity, 0, true};
      ++size_;
    }
    return slot.side;
  }

  // Removes `identity`; false when it was not there.
  bool erase(std::uint64_t identity) {
    Spot none;
    return erase(identity, none);
  }
  // Removes `identity`, keeping `spot` (where find() left an identity not held) right: the one
  // slot a removal frees is where that identity goes when it lies between its home and its spot.
  bool erase(std::uint64_t identity, Spot& spot) {
    if (size_ == 0) return false;
    std::size_t hole = probe(identity);
    if (!slots_[hole].used) return false;
    // Each later entry of the run moves into the hole unless its home lies cyclically after the
    // hole (up to where it sits): moved there, it would be out of its own probe's reach.
    for (std::size_t next = (hole + 1) & mask(); slots_[next].used; next = (next + 1) & mask()) {
      const std::size_t home = home_of(slots_[next].identity);
      if (((next - home) & mask()) >= ((next - hole) & mask())) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    if (((hole - spot.home) & mask()) < ((spot.slot - spot.home) & mask())) spot.slot = hole;
    return true;
  }

  // Removes every entry for which `remove(identity, side)` holds; how many left.
  template <class Remove>
  std::size_t erase_if(Remove remove) {
    std::vector<std::uint64_t> leaving;
    for (const Slot& slot : slots_) {
      if (slot.used && remove(slot.identity, slot.side)) leaving.push_back(slot.identity);
    }
    for (std::uint64_t identity : leaving) erase(identity);
    return leaving.size();
  }

 private:
  struct Slot {
    std::uint64_t identity = 0;
    std::uint64_t side = 0;
    bool used = false;
  };
  static constexpr std::size_t kFirstSlots = 32;

  std::size_t mask() const { return mask_; }
  std::size_t home_of(std::uint64_t identity) const {
    return static_cast<std::size_t>(((identity ^ (identity >> 29)) * 0x9E3779B97F4A7C15ull) >>
                                    shift_);
  }
  // The slot holding `identity`, or the free slot its probe ends at (the table is never full).
  std::size_t probe(std::uint64_t identity) const {
    std::size_t at = home_of(identity);
    while (slots_[at].used && slots_[at].identity != identity) at = (at + 1) & mask();
    return at;
  }
  void grow() {
    std::vector<Slot> old = std::exchange(
        slots_, std::vector<Slot>(slots_.empty() ? kFirstSlots : slots_.size() * 2));
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.used) slots_[probe(slot.identity)] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slot count)
  // The slot count less one, kept: a slot is 24 bytes, so the vector's size is a division.
  std::size_t mask_ = 0;
};

// The order of the recorded identities, oldest first: a ring over a power-of-two number of
// places that doubles when full and is never given back, so that a steady stream of records
// allocates nothing (its length is bounded by the caller, as the routes are).
class RouteOrder {
 public:
  RouteOrder() = default;
  RouteOrder(std::initializer_list<std::uint64_t> identities) {
    for (std::uint64_t identity : identities) push_back(identity);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t front() const { return ring_[head_]; }

  void push_back(std::uint64_t identity) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) & (ring_.size() - 1)] = identity;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (ring_.size() - 1);
    --size_;
  }

  // Removes the first (oldest) occurrence of `identity`; false when there is none. The newer
  // entries move up one place.
  bool erase(std::uint64_t identity) {
    const std::size_t mask = ring_.size() - 1;
    for (std::size_t i = 0; i < size_; ++i) {
      if (ring_[(head_ + i) & mask] != identity) continue;
      for (std::size_t j = i + 1; j < size_; ++j) {
        ring_[(head_ + j - 1) & mask] = ring_[(head_ + j) & mask];
      }
      --size_;
      return true;
    }
    return false;
  }

  // Removes every identity for which `remove(identity)` holds, keeping the others' order.
  template <class Remove>
  void erase_if(Remove remove) {
    const std::size_t mask = ring_.size() - 1;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t identity = ring_[(head_ + i) & mask];
      if (!remove(identity)) ring_[(head_ + kept++) & mask] = identity;
    }
    size_ = kept;
  }

 private:
  void grow() {
    std::vector<std::uint64_t> ring(ring_.empty() ? kFirstPlaces : 2 * ring_.size());
    for (std::size_t i = 0; i < size_; ++i) ring[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_ = std::move(ring);
    head_ = 0;
  }

  static constexpr std::size_t kFirstPlaces = 16;
  std::vector<std::uint64_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vrelmox
