// What a Relay holds back of the discovery it sends: the packets that describe a node (its
// announce, time sync sources, topology, link capabilities and address packets), those it passes
// on and its own, each kept once with the sides still owed a copy. A Relay on a star of N nodes
// would otherwise queue N - 1 copies of every node's packets at once, and its own description of
// the whole network once per side: the copies of one round outgrow the queue budget, and what
// the budget evicts to make room is discovery the nodes then miss.
//
// The outbox hands out one copy at a time (the Relay queues it for transmission when nothing of
// the discovery priority waits), so the transmit queue holds at most one packet's copy of it.
// A newer packet of one sender and type, from the same side, takes the older one's sides: what
// is still owed of a description that the sender has since replaced is never sent, and the newer
// one takes the older one's place in line when it is owed to all of its sides. A node's leave
// drops what is held of it, so that nothing of it goes out after its leave.
#pragma once

#include <bit>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/packet.hpp"
#include "queue/items.hpp"

namespace vrelmox {

// The sides a held packet is still owed to, one bit per side id (side ids are the slots of the
// Relay's side table, reused as sides come and go), served in ascending order. A star's hub
// holds one packet of every node for all its other sides: as a list of ids that is 8 bytes per
// node per side, and grows with the square of the star.
class SideSet {
 public:
  SideSet() = default;
  SideSet(std::initializer_list<std::uint64_t> sides) {
    for (std::uint64_t side : sides) insert(side);
  }
  template <class Range>
  static SideSet of(const Range& sides) {
    SideSet set;
    for (std::uint64_t side : sides) set.insert(side);
    return set;
  }

  void insert(std::uint64_t side) {
    const std::size_t word = side / 64;
    if (word >= words_.size()) words_.resize(word + 1, 0);
    words_[word] |= bit(side);
  }
  void erase(std::uint64_t side) {
    const std::size_t word = side / 64;
    if (word < words_.size()) words_[word] &= ~bit(side);
    trim();
  }
  // Takes out every side of `other`.
  void erase_all(const SideSet& other) {
    for (std::size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) {
      words_[i] &= ~other.words_[i];
    }
    trim();
  }
  bool contains(std::uint64_t side) const {
    const std::size_t word = side / 64;
    return word < words_.size() && (words_[word] & bit(side)) != 0;
  }
  bool empty() const { return words_.empty(); }
  // The lowest side; none when empty.
  std::optional<std::uint64_t> first() const {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (words_[i] != 0) return i * 64 + static_cast<std::uint64_t>(std::countr_zero(words_[i]));
    }
    return std::nullopt;
  }
  std::uint64_t size() const {
    std::uint64_t count = 0;
    for (std::uint64_t word : words_) count += static_cast<std::uint64_t>(std::popcount(word));
    return count;
  }
  // The sides in ascending order.
  std::vector<std::uint64_t> sides() const {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      for (std::uint64_t word = words_[i]; word != 0; word &= word - 1) {
        out.push_back(i * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
      }
    }
    return out;
  }
  std::uint64_t heap_bytes() const { return words_.size() * sizeof(std::uint64_t); }

  friend bool operator==(const SideSet&, const SideSet&) = default;

 private:
  static std::uint64_t bit(std::uint64_t side) { return std::uint64_t{1} << (side % 64); }
  // No trailing empty words: an empty set holds none.
  void trim() {
    while (!words_.empty() && words_.back() == 0) words_.pop_back();
  }

  std::vector<std::uint64_t> words_;
};

// One held packet and the sides still owed a copy.
struct HeldDiscovery {
  std::optional<std::uint64_t> source;  // the side it came in on; none: the Relay's own
  std::uint32_t type = 0;
  std::string sender;  // as the packet names it
  PacketForm form;
  std::uint8_t priority = 0;
  ReliableHeaderSpan reliable_at;
  // The route table's change count at which route permission let it out to `targets`.
  std::optional<std::uint64_t> permitted_at;
  // The Relay's own packet: every copy is a packet of its own (a fresh packet id), as the copies
  // it would have made for each side.
  bool own = false;
  SideSet targets;  // served in ascending side id
};

// A copy handed out for one side.
struct HeldCopy {
  RelayTxItem item;
  bool own = false;  // the Relay's own packet: the copy takes a fresh packet id
};

class DiscoveryOutbox {
 public:
  // Held packets kept at most; the oldest goes (counted as evicted) to make room past it.
  static constexpr std::size_t kMaxEntries = 1024;

  // What holding `entry` adds to the shared budget's transmit figures: its form's cost, its
  // targets' and a record's.
  static std::uint64_t cost_of(const HeldDiscovery& entry);

  bool empty() const { return entries_.empty(); }
  std::uint64_t length() const { return entries_.size(); }
  std::uint64_t used_bytes() const { return used_bytes_; }
  // Held packets dropped for the budget or the bound before every side had its copy.
  std::uint64_t evictions() const { return evictions_; }

  // Holds `entry` (with at least one target). Older entries of the same source, sender and type
  // lose the sides it covers; the first of them left with none takes its place in line.
  void hold(HeldDiscovery entry);
  // The next copy: the front entry's first target; the entry goes once its last is handed out.
  std::optional<HeldCopy> take_copy();
  // Drops everything held of `sender` passed on from a side (its leave was heard).
  void drop_sender(std::string_view sender);
  // Drops the Relay's own held packets (it leaves).
  void drop_own();
  // A side that goes: what came in on it, and the copies owed to it.
  void drop_source(std::uint64_t side);
  void drop_target(std::uint64_t side);
  // The priority of the next copy (the front entry's); 0 when nothing is held.
  std::uint8_t front_priority() const { return entries_.empty() ? 0 : entries_.front().priority; }
  // A copy handed out that could not be queued: counted with the evictions.
  void count_lost_copy();
  // Drops a held packet to make room: one of the sender whose packet went out in full most
  // recently (a sender never passed on yet goes last), the newest among equals; false when none
  // is held. When one round of every node's announcements outgrows the room, the packets dropped
  // are not the same senders' round after round (those that came last to a hub of nodes
  // announcing in step): every sender gets through in its turn, and no node that hears them goes
  // without one for long enough to forget it.
  bool evict_one();
  void clear();

 private:
  void recount();
  void note_served(const HeldDiscovery& entry);
  std::uint64_t served_at(const HeldDiscovery& entry) const;

  std::deque<HeldDiscovery> entries_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t evictions_ = 0;
  // Sender (its own packets apart from those passed on) -> the count of packets passed on in full
  // when its last one was; at most kMaxEntries senders, the longest served ago forgotten first.
  std::map<std::pair<bool, std::string>, std::uint64_t, std::less<>> served_;
  std::uint64_t served_count_ = 0;
};

// Discovery types whose newer packet of one sender replaces the older: what a node says of
// itself and of the network at each announcement (announce, time sync sources, topology, link
// capabilities, address). Leaves, requests, schemas and managed variables go on as they come.
inline bool held_discovery_type(std::uint32_t type) {
  return type == 7 || type == 8 || type == 9 || type == 16 || type == 17;
}

}  // namespace vrelmox
