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
// room for queueing on the way). The holds are counted by the expiry passes, each of which
// counts at most one retransmit period of the clock's advance (HeldIds::expire): a receiver's
// clock set minutes on forgets nothing its origins may still send again, and a host that runs the
// passes less often than once a period (its origins then retransmit as seldom) holds the
// identities for longer. The tables' bytes count in the node's shared queue budget.
//
// Every delivery records an identity, so the table takes no allocation per record and few bytes
// per identity: the identities (8 bytes each) sit in a ring in delivery order, found through an
// open-addressed index of ring positions twice the ring's size (2-byte positions while the ring
// holds at most 32,768 identities, 4-byte ones beyond), so an identity costs 12 bytes (16 in a
// ring larger than that; 8 more for the side a table of passed-on packets keeps). Times are not
// kept per identity: an expiry pass stamps the identities recorded since the pass before as one
// run, and runs that start within a thirty-second part of the hold of each other share one
// time (the later one: an identity is kept at most that part of the hold longer, never less).
// The ring and the index grow by doubling when the ring is full (the shared budget bounds how
// many identities there are), so a node that delivers at a steady rate stops allocating once
// the table has the size that rate needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace vrelmox {

class HeldIds {
 public:
  // The bytes of one identity: its ring entry and its share of the index (narrow index).
  static constexpr std::uint64_t kBytesPerId = 12;
  // The identities a ring with a narrow index holds at most.
  static constexpr std::size_t kNarrowCapacity = 32768;

  // `with_sides`: each identity keeps a side (side_of).
  explicit HeldIds(bool with_sides = false) : with_sides_(with_sides) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // What one identity costs now: 12 bytes (16 once the ring outgrew the narrow index), and 8
  // more with a side.
  std::uint64_t bytes_per_id() const {
    return (wide_ ? 16 : kBytesPerId) + (with_sides_ ? 8 : 0);
  }
  std::uint64_t used_bytes() const { return count_ * bytes_per_id(); }
  // A miss remembers the empty slot its probe ended at, for the record() of the same identity
  // that usually follows (a delivery is looked up, then recorded): it probes once.
  bool contains(std::uint64_t identity) const {
    if (count_ == 0) return false;
    const std::size_t slot = find_slot(identity);
    if (at(slot) != 0) return true;
    miss_ = {identity, slot, true};
    return false;
  }

  // The side recorded with `identity` (to read or change), or null when it is not held (or the
  // table keeps no sides). A miss is remembered as contains() remembers it.
  std::uint64_t* side_of(std::uint64_t identity) {
    if (count_ == 0 || !with_sides_) return nullptr;
    const std::size_t slot = find_slot(identity);
    if (const std::uint32_t held = at(slot)) return &sides_[place_of(held)];
    miss_ = {identity, slot, true};
    return nullptr;
  }

  // Asks the processor for the index slot an identity's probe starts at, ahead of a look-up of
  // it that is due soon: in a table with a wide index the slot is rarely in the cache (a narrow
  // one is small enough to stay there).
  void prefetch(std::uint64_t identity) const {
    if (wide_) __builtin_prefetch(wide_index_.data() + home(identity));
  }

  // Records `identity` (with `side`, for a table that keeps sides); one already recorded stays
  // as it is. Its time is the next expiry pass's (recording reads no clock of its own).
  void record(std::uint64_t identity, std::uint64_t side = 0);
  // An expiry pass at `now_ms`: the identities recorded since the last pass take `now_ms` as
  // their time (the run before theirs takes it too when it started less than hold_ms / 32
  // earlier), and those whose time lies more than `hold_ms` before `now_ms` are forgotten. A
  // clock that reads earlier than an identity's time restarts its hold at `now_ms`: nothing waits
  // for the clock to catch up, nothing is forgotten early. A pass counts at most `max_step_ms` of
  // the time since the pass before: a clock set on further (a leap the node follows) moves every
  // identity's time on by the rest, so that no leap ends every hold at once. An origin sends a
  // copy at most once a period of its own retransmit scan, so a pass that counts at most one
  // such period forgets nothing its origin may still send again.
  void expire(std::uint64_t now_ms, std::uint64_t hold_ms,
              std::uint64_t max_step_ms = std::numeric_limits<std::uint64_t>::max());
  // Forgets the oldest identity; false when there is none.
  bool pop_oldest();
  // Forgets `identity` wherever it stands, so that a copy of it is taken again (a delivery that
  // did not take place after all); false when it is not held. Its place in the ring stays,
  // empty, until the hold it would have had ends.
  bool forget(std::uint64_t identity);

 private:
  static constexpr std::size_t kFirstCapacity = 64;  // ring entries; a power of two
  // Runs of one time per hold: an identity is kept at most hold / kRunsPerHold longer.
  static constexpr std::uint64_t kRunsPerHold = 32;
  // More runs than that arise only when the hold shrinks; the newest run then takes the next
  // records (kept longer, never less).
  static constexpr std::size_t kMaxRuns = 2 * kRunsPerHold + 2;
  // How far ahead of the oldest identity its removals fetch what they read (prefetch_oldest):
  // the index slots so many removals on, and then, nearer, the ring entries past them.
  static constexpr std::uint64_t kSlotsAhead = 4;
  static constexpr std::uint64_t kRingAhead = 1;
  static constexpr unsigned kRingPrefetches = 4;
  // How far ahead of the identity it indexes a rebuild fetches the home slot.
  static constexpr std::uint64_t kRebuildAhead = 16;

  // The identities recorded up to (not including) the sequence number `end` that no earlier run
  // holds: one time, `stamp`, taken by the pass at `opened` and by the passes that joined since.
  struct Run {
    std::uint64_t end = 0;
    std::uint64_t opened = 0;
    std::uint64_t stamp = 0;
  };
  // Where contains() last missed; a record or a growth makes it stale (a removal keeps it right,
  // unindex).
  struct Miss {
    std::uint64_t identity = 0;
    std::size_t slot = 0;
    bool valid = false;
  };

  // The ring position of the identity with sequence number `seq`.
  std::size_t position(std::uint64_t seq) const {
    return static_cast<std::size_t>(seq) & (ring_.size() - 1);
  }
  // The index slot an identity's probe starts at.
  std::size_t home(std::uint64_t identity) const {
    return static_cast<std::size_t>((identity * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // An index slot: ring position + 1 of the identity whose probe passes here; 0: empty.
  std::uint32_t at(std::size_t slot) const { return wide_ ? wide_index_[slot] : index_[slot]; }
  void put(std::size_t slot, std::uint32_t value) {
    if (wide_) {
      wide_index_[slot] = value;
    } else {
      index_[slot] = static_cast<std::uint16_t>(value);
    }
  }
  std::size_t index_size() const { return 2 * ring_.size(); }
  // A wide index slot keeps, above the ring position + 1, as many bits of the identity's hash as
  // the position leaves free (tag_of): a probe passes a slot whose bits differ without reading
  // the ring, which in a ring that large is rarely in the cache.
  std::uint32_t tag_of(std::uint64_t identity) const {
    return tag_shift_ >= 32 ? 0
                            : static_cast<std::uint32_t>((identity * 0x9E3779B97F4A7C15ull) >> 32)
                                  << tag_shift_;
  }
  // The ring position a non-empty index slot's value names.
  std::size_t place_of(std::uint32_t held) const { return (held & place_mask_) - 1; }
  // The value of an index slot naming the ring position `at_position` for `identity`.
  std::uint32_t slot_value(std::size_t at_position, std::uint64_t identity) const {
    return static_cast<std::uint32_t>(at_position + 1) | tag_of(identity);
  }
  // The index slot holding `identity`, or the empty slot its probe ends at.
  std::size_t find_slot(std::uint64_t identity) const {
    const std::size_t mask = index_size() - 1;
    const std::uint32_t tag = tag_of(identity);
    std::size_t slot = home(identity);
    for (std::uint32_t held = at(slot);
         held != 0 && ((held & ~place_mask_) != tag || ring_[place_of(held)] != identity);
         held = at(slot)) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }
  // Removes `identity` from the index. A miss that contains() remembered stays right.
  void unindex(std::uint64_t identity);
  // Asks the processor for what the removals of the oldest identities read next.
  void prefetch_oldest() const;
  // Sizes the ring to `capacity` (a power of two), keeping the order, and indexes it anew.
  void resize(std::size_t capacity);
  // The runs take the identities recorded since the last pass, at `now_ms`.
  void stamp_new(std::uint64_t now_ms, std::uint64_t hold_ms);
  // Moves every run's time on by what the clock moved beyond `max_step_ms` since the last pass.
  void skip_leap(std::uint64_t now_ms, std::uint64_t max_step_ms);

  // The sequence number of the ring entry at `position`.
  std::uint64_t sequence_at(std::size_t at_position) const {
    return head_ + ((at_position - position(head_)) & (ring_.size() - 1));
  }
  bool vacated(std::uint64_t seq) const {
    return std::binary_search(vacated_.begin(), vacated_.end(), seq);
  }

  bool with_sides_ = false;
  bool wide_ = false;  // the index holds 4-byte positions
  std::vector<std::uint64_t> ring_;
  std::vector<std::uint64_t> sides_;  // beside the ring, with sides only
  std::vector<std::uint16_t> index_;
  std::vector<std::uint32_t> wide_index_;
  unsigned shift_ = 64;    // 64 - log2(index size)
  // The bits of an index slot's value that name a ring position, and where the tag above them
  // starts (32: no tag; a narrow index has none).
  std::uint32_t place_mask_ = 0xFFFFFFFFu;
  unsigned tag_shift_ = 32;
  std::uint64_t head_ = 0;  // the sequence number of the oldest identity
  std::size_t count_ = 0;
  std::vector<Run> runs_;  // oldest first
  // The clock reading of the last expiry pass (none before the first).
  std::uint64_t last_pass_ms_ = 0;
  bool passed_ = false;
  // The sequence numbers of the ring entries forget() emptied, ascending: no index slot names
  // them. Rare (a delivery undone), so a sorted vector.
  std::vector<std::uint64_t> vacated_;
  mutable Miss miss_;
};

// How long an identity is kept: twice the longest an origin retransmits, from the
// runtime tuning settings read now ((reliable_max_retries + 1) x reliable_retransmit_ms x 2).
std::uint64_t delivered_id_hold_ms();
// How long after a packet end-to-end delivery covers was first sent a copy of it may still be
// sent, resent, replayed or released by any node: the hold of delivered_id_hold_ms() less an
// eighth of it, left for the way from the node that sends the last copy to the receivers, so that
// every copy reaches them while they remember the packet. A copy held longer is late: dropped and
// counted (late_copies_dropped). 3,150 ms with the defaults.
std::uint64_t e2e_copy_lifetime_ms();
// The longest a node holds a copy of a packet end-to-end delivery covers that came in or waits
// to go out before it passes it on (a Compact frame waiting for the Full frame of its template, a
// packet waiting in the transmit queue for room in its stream's history): half the eighth of the
// hold a packet's lifetime leaves for the way, 225 ms with the defaults. A copy held longer is
// dropped and counted (late_copies_dropped); its origin sends the packet again while it may.
std::uint64_t e2e_copy_hold_ms();
// The longest a hop sends a frame of a packet end-to-end delivery covers again, from its first
// send: the (reliable_max_retries + 1) periods of reliable_retransmit_ms its retransmit scan gives
// it (1.8 s with the defaults). A frame asked for again later is a late copy: dropped and counted.
std::uint64_t e2e_hop_resend_span_ms();
// The most of the clock's advance one expiry pass counts towards the holds: one retransmit period
// (reliable_retransmit_ms, at least 1 ms), the least time between two copies from an origin. A
// clock set minutes on thus shortens the holds by one period, not by the minutes.
std::uint64_t held_id_step_ms();

}  // namespace vrelmox
