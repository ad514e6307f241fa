// What the link layer keeps in a node besides the receive streams: framing state per side,
// reliable send states, the return routes of received packets and the end-to-end
// deliveries awaiting acknowledgement. Functions run with the node's state lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link/reliable_tx.hpp"
#include "link/return_route_map.hpp"
#include "link/side_transport.hpp"
#include "queue/items.hpp"

namespace vrelmox {

// Packet identity -> the side it came in on, oldest first in `order`. `order` may still name
// identities whose route a removed side took (`stale` is then set); the next recording sweeps
// them out. Indexed without division: every received packet that may be acknowledged records its
// route.
struct ReturnRoutes {
  ReturnRouteMap routes;
  RouteOrder order;
  bool stale = false;
};

// What the destination search reads of a tracked packet, taken once when it is recorded: its
// data type, whether all its endpoints are link-local, the endpoints boards are found by (for a
// reliable type those no handler here takes), and the nodes the packet names (empty: any node).
struct E2eQuery {
  std::uint32_t type = 0;
  bool link_local = false;
  std::vector<std::uint32_t> remote;
  std::vector<std::uint64_t> named;
  // The node's own key: the node is never a destination of its own packet, though its board
  // comes back to it from a neighbour where the network has a loop.
  std::uint64_t own = 0;

  friend bool operator==(const E2eQuery&, const E2eQuery&) = default;
};

struct E2ePendingEntry {
  PacketForm packet;
  E2eQuery query;
  std::map<std::uint64_t, std::uint64_t> destinations;  // node key -> side id
  std::uint64_t last_send_ms = 0;
  std::uint32_t retries = 0;
  bool had_destinations = false;
  bool retransmit_queued = false;
  // The nodes that acknowledged it (at most e2e_pending_limit()): the topology never makes them
  // destinations again.
  std::vector<std::uint64_t> acked;
  // The nodes discovery showed after it was recorded that joined its destinations (at most
  // e2e_pending_limit()): each started its retries anew once, so that a node shown late gets as
  // many attempts as the first ones.
  std::vector<std::uint64_t> joined;
  // Sent before discovery named any of its destinations, or while the node's view was young: it
  // stays until its retries run out, taking in every node discovery shows serving it meanwhile,
  // whoever acknowledged it already.
  bool open = false;
  // The node's own handlers took it: the node is one of the nodes serving it, so while discovery
  // shows no other one nothing is owed and nothing is sent (it leaves uncounted).
  bool served_here = false;
  // When it was recorded, in the table's count of recordings: tells its place in the order from
  // a place an earlier entry of the same identity left behind.
  std::uint64_t seq = 0;
  // When the packet was first sent, on the table's pass clock (E2ePassClock): kept when the entry
  // is watched and when it comes back. No copy of it goes out once e2e_copy_lifetime_ms() has
  // passed since.
  std::uint64_t born = 0;
};

// The time end-to-end entries age by: the clock's advance as the retransmit scans see it. The
// time its witness saw pass counts whole, however long the gap between two scans (a host that did
// not call for a while, a host clock that read 0 or junk and then right again): the receivers'
// clocks ran on through it, and an origin that counted less would send copies after they forgot
// the packet. A leap of the node's time beyond it (ClockReading::leapt_ms: a host clock set on by
// up to a clock step, taken at once) is no time passing: a scan counts at most one retransmit
// period (held_id_step_ms()) of it, as the receivers count how long they remember a delivered
// packet, so that a packet's lifetime does not end early for the nodes discovery shows late. A
// clock set back ages no entry by itself, but the time that passed while the node's time stood
// still for it or a step was held counts (ClockReading::lag_ms): the readings' run on the set
// clock, the stall before it, each stretch once however many set-backs follow one another.
struct E2ePassClock {
  std::uint64_t elapsed = 0;        // the time counted so far
  std::uint64_t last_ms = 0;        // the clock's reading at the last scan
  std::uint64_t last_leapt_ms = 0;  // the most ClockReading::leapt_ms seen
  bool started = false;
};

// Asks the processor for the cache line at `address` ahead of its use. The empty asm keeps the
// request where the compiler would take a function that only prefetches for one without effect
// and drop the calls to it.
[[gnu::always_inline]] inline void prefetch_line(const void* address) {
  __builtin_prefetch(address);
  asm volatile("" : : "r"(address));
}
// prefetch_line of every cache line of the `Size` bytes at `address` (a request a line: unrolled).
template <std::size_t Size>
[[gnu::always_inline]] inline void prefetch_range(const void* address) {
  const char* bytes = static_cast<const char*>(address);
  for (std::size_t at = 0; at < Size; at += 64) prefetch_line(bytes + at);
  if (Size % 64 != 0) prefetch_line(bytes + Size - 1);
}

// The watched entries by identity (E2eWatch): side by side in no particular order, found through
// an open-addressed index (identity and position, twice as many slots as entries), so that
// finding one reads a slot or two and no tree. An entry that leaves takes the last one's place;
// a few that left stay beyond the live ones (kSpare) with their lists' room and their packet's
// copy, for the next entries to take: watching a packet allocates nothing once the watch has
// reached its size. Iterates as (identity, entry) pairs.
class E2eWatchEntries {
 public:
  using value_type = std::pair<std::uint64_t, E2ePendingEntry>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  // The most entries kept spare: a watch at its bound lets one entry go for each one it takes
  // in, and a watch that ends entries as fast as it takes them in ends about one a packet.
  static constexpr std::size_t kSpare = 4;

  iterator begin() { return items_.data(); }
  iterator end() { return items_.data() + live_; }
  const_iterator begin() const { return items_.data(); }
  const_iterator end() const { return items_.data() + live_; }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  iterator find(std::uint64_t identity);
  const_iterator find(std::uint64_t identity) const;
  bool contains(std::uint64_t identity) const { return find(identity) != end(); }

  // Adds an entry under `identity`, which has none, watched with `seq`: a spare one (its
  // destinations, acked and joined emptied, the rest as it was: the caller sets every field),
  // or null when none is kept; else `entry` itself.
  E2ePendingEntry* add_spare(std::uint64_t identity, std::uint64_t seq);
  E2ePendingEntry& add(std::uint64_t identity, std::uint64_t seq, E2ePendingEntry&& entry);
  // The index slot at which finding `identity` stops: its own, or the empty slot it would be put
  // in; kNoSlot while no entry is watched. It holds until the index next changes.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t slot(std::uint64_t identity) const {
    return live_ == 0 ? kNoSlot : slot_of(identity);
  }
  // The entry indexed at `slot` (slot()), or end().
  iterator at_slot(std::size_t slot) {
    return slot == kNoSlot || index_[slot].position == 0 ? end()
                                                          : items_.data() + index_[slot].position - 1;
  }
  // The entry takes the identity `identity` (which has none) in place of its own, watched with
  // `seq`: its destinations, acked and joined emptied, the rest as it was (the caller sets every
  // field). Nothing moves. `free`: the empty slot finding `identity` stopped at (slot()), when the
  // index has not changed since; it is put there with no search of its own.
  E2ePendingEntry& rekey(iterator entry, std::uint64_t identity, std::uint64_t seq,
                         std::size_t free = kNoSlot);
  // The seq the entry was watched with.
  std::uint64_t seq(const_iterator entry) const { return seqs_[entry - items_.data()]; }
  // The entry watched with `seq` when it is at `position` (a hint: any value is safe), else end().
  // Seqs are never watched with twice: no index lookup is needed to tell the entry.
  iterator at_seq(std::size_t position, std::uint64_t seq) {
    return position < live_ && seqs_[position] == seq ? items_.data() + position : end();
  }
  // Takes the entry out; the last entry takes its place (iterators to it become `entry`).
  void erase(iterator entry);

  // Asks the processor ahead for the index slot that finding `identity` reads first.
  void prefetch_slot(std::uint64_t identity) const {
    if (!index_.empty()) prefetch_line(&index_[home(identity)]);
  }
  // Asks ahead for what finding `identity` and taking its entry over reads: its slot in the
  // index, and the entry at `position` (where it was put: entries move only when one leaves, so
  // this is a hint; any value is safe) with its seq. The entries a full watch lets go are the ones
  // watched longest ago, which no recent work left in the caches.
  void prefetch_entry(std::uint64_t identity, std::size_t position) const {
    if (index_.empty()) return;
    prefetch_line(&index_[home(identity)]);
    if (position >= live_) return;
    prefetch_line(&seqs_[position]);
    prefetch_range<sizeof(value_type)>(&items_[position]);
  }
  // The address of the packet copy a live `entry` keeps (0: none), for prefetch_held.
  static std::uintptr_t held_address(const E2ePendingEntry& entry) {
    return reinterpret_cast<std::uintptr_t>(entry.packet.packet());
  }
  // Asks ahead for the packet copy at `held` (held_address, a hint: the copy may have gone since,
  // and any value is safe), which taking its entry over rewrites.
  static void prefetch_held(std::uintptr_t held) {
    // With the count kept just before it (SharedPacket).
    if (held != 0) prefetch_range<sizeof(Packet) + 8>(reinterpret_cast<const void*>(held - 8));
  }

 private:
  struct Slot {
    std::uint64_t identity = 0;
    std::uint32_t position = 0;  // the entry's position + 1; 0: empty
  };
  std::size_t home(std::uint64_t identity) const {
    return static_cast<std::size_t>((identity * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // The index slot of `identity`, or the empty slot its probe ends at.
  std::size_t slot_of(std::uint64_t identity) const;
  // Takes `identity` (indexed) out of the index, the slots after it in its probe run moved back
  // (no slot is left marked).
  void unindex(std::uint64_t identity);
  // Indexes the entry at position live_ under `identity`, watched with `seq`, and counts it.
  E2ePendingEntry& add_last(std::uint64_t identity, std::uint64_t seq);
  // Indexes the live entries anew in `size` slots (a power of two).
  void resize_index(std::size_t size);

  std::vector<value_type> items_;  // live ones first (live_ of them), then the spares
  std::vector<std::uint64_t> seqs_;  // the live entries' seqs, position by position
  std::size_t live_ = 0;
  std::vector<Slot> index_;  // a power of two of slots, at least twice live_
  int shift_ = 64;
};

// A watched entry's place in the order of first sends: when it was first sent, its identity,
// and the seq it was watched with (E2eWatchEntries::seq): a place whose entry left, or was watched
// anew since, is stale and skipped.
struct E2eWatchPlace {
  std::uint64_t born = 0;
  std::uint64_t identity = 0;
  std::uint64_t seq = 0;
  // Where its entry was put, and the address of its packet's copy then: hints for asking the
  // processor for them ahead (E2eWatchEntries::prefetch_entry, prefetch_held), never read through.
  std::size_t position = 0;
  std::uintptr_t held = 0;
};

// The watched entries' places, first sent longest ago first (those first sent at the same time in
// the order they were watched): a ring that grows by doubling. A place joins at the back unless an
// entry first sent later is already there (an entry watched when it leaves the table); it is then
// put in its order.
class E2eWatchLine {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  const E2eWatchPlace& front() const { return ring_[head_]; }
  // The place `i` places after the front (i < size()).
  const E2eWatchPlace& operator[](std::size_t i) const {
    return ring_[(head_ + i) & (ring_.size() - 1)];
  }
  void pop_front() {
    head_ = (head_ + 1) & (ring_.size() - 1);
    // An emptied line larger than a few places gives its room back.
    if (--count_ == 0 && ring_.size() > 64) {
      ring_ = {};
      head_ = 0;
    }
  }
  void insert(const E2eWatchPlace& place) {
    // Usually at the back, with room for it: a packet watched as it is sent was first sent last.
    if (count_ < ring_.size() && (count_ == 0 || at(count_ - 1).born <= place.born)) {
      at(count_++) = place;
      return;
    }
    insert_in_order(place);
  }
  // Drops the places `stale` says are stale, keeping the order.
  template <class Stale>
  void sweep(Stale&& stale) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const E2eWatchPlace place = at(i);
      if (!stale(place)) at(kept++) = place;
    }
    count_ = kept;
  }

 private:
  E2eWatchPlace& at(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  void grow();
  // insert's way when the place goes before others, or the ring is full.
  void insert_in_order(const E2eWatchPlace& place);

  std::vector<E2eWatchPlace> ring_;  // a power of two of places, or none
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Open entries that left the table answered (every node discovery named acknowledged them, or
// the node's own handlers took them and discovery named no other one): they are watched for the
// rest of their lifetime (e2e_copy_lifetime_ms() from their first send), so that a node
// discovery shows serving one of them meanwhile still gets it: the entry notes the node among its
// destinations and comes back into the table, addressed to it, as soon as the table has room.
// At most e2e_watch_limit(pending) of them; one let go for room before its lifetime ended, or whose
// lifetime ended before it could come back, is a delivery given up (counted). Keyed by identity,
// in the order of their first sends for their ends, and by (born, identity) for the order they
// come back in.
struct E2eWatch {
  E2eWatchEntries entries;
  // Every entry's place, first sent longest ago first; stale places are skipped, and swept out
  // once they may outnumber the entries.
  E2eWatchLine by_birth;
  // The entries with destinations noted, waiting for room in the table.
  std::set<std::pair<std::uint64_t, std::uint64_t>> waiting;
  // The entries the node's memory limits give it room for (E2ePending::watch_room_for).
  std::uint64_t room = 0;
  // Watchings so far: the next entry's seq.
  std::uint64_t watched = 0;
  // e2e_watch_limit() as last worked out, with the tuning settings' change count
  // (runtime_tuning::changes) and the room it was worked out at: it holds while both stay the
  // same, so a packet watched reads no setting and divides nothing.
  struct Limit {
    std::uint64_t value = 0;
    std::uint64_t changes = 0;
    std::uint64_t room = 0;
    bool known = false;
  } limit;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
};

// An entry's place in a line of entries: its identity and its recording's seq. A place whose
// entry has left, or was recorded anew since, is stale and skipped.
struct E2eLinePlace {
  std::uint64_t identity = 0;
  std::uint64_t seq = 0;
};

// Packet identity -> entry, identities oldest first in `order` (which may still hold stale
// places; they are skipped, and swept out once they outnumber the entries). The destinations follow the topology:
// `refreshed_stamp` and `refreshed_routes` are the topology stamp and the route table's change
// count they were last brought up to date with.
struct E2ePending {
  std::map<std::uint64_t, E2ePendingEntry> entries;
  std::deque<E2eLinePlace> order;
  // (last_send_ms, identity) of every entry not queued for a retransmission, so that the
  // retransmit scan visits the due entries only, whatever the table holds.
  std::set<std::pair<std::uint64_t, std::uint64_t>> due;
  std::uint64_t recorded = 0;  // recordings so far: the next entry's seq
  std::optional<std::uint64_t> refreshed_stamp;
  std::uint64_t refreshed_routes = 0;
  // The node's view of which nodes serve its packets: since when its topology holds nodes (none
  // while it holds none), and whether that view has settled (held them for the topology's
  // expiry time). While it is young, discovery may not have shown every node yet.
  std::optional<std::uint64_t> view_since_ms;
  bool view_settled = false;
  // The view has held nodes for the topology's expiry time once (it stays so until the topology
  // is empty): `view_settled` is this, while no node is missing from the view.
  bool view_waited = false;
  // The nodes the view showed (e2e_view_nodes) when the topology last had the stamp `view_stamp`,
  // and those it showed before and no longer does (ascending), missing since `view_lost_ms` (the
  // latest loss): while one may still come back, the view is young (note_e2e_view).
  std::vector<std::uint64_t> view_nodes;
  std::vector<std::uint64_t> view_missing;
  std::uint64_t view_stamp = 0;
  std::uint64_t view_lost_ms = 0;
  E2eWatch watched;
  E2ePassClock clock;
  // For tests that account for every packet: when set, the identity of each entry given up is
  // appended to it. No node sets it.
  std::vector<std::uint64_t>* given_up_record = nullptr;
  // The same for the entries of those that a full table pushed out (make room for newer ones)
  // before their retries ran out. No node sets it.
  std::vector<std::uint64_t>* pushed_out_record = nullptr;
};

// Whether a node holds the sides of the packets it passes on (holds_copy_sides), as its expiry
// passes last worked it out from its topology and its view (note_copy_sides_view).
struct CopySidesView {
  bool hold = true;  // until a pass says otherwise
  // The topology's stamp when `cycle` was worked out, and whether that topology showed a node
  // behind two of this node's sides.
  std::uint64_t stamp = 0;
  bool cycle = false;
};

struct LinkTables {
  SideTransportStates side_transport;
  ReliableTxMap reliable_tx;
  // Where the timers of the reliable streams (sent and received) stand, for the retransmit scan.
  ReliableTimerSpan reliable_timers;
  ReturnRoutes return_routes;
  E2ePending e2e_pending;
  CopySidesView copy_sides;
};

// Drops the side's framing state, its reliable send states and the return routes
// through it (their identities stay in the route order). End-to-end entries stay.
void purge_side(LinkTables& link, std::uint64_t side);

}  // namespace vrelmox
