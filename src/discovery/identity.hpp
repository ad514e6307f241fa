// Node identities and how discovery settles them. Every Router has a name (its sender id) and a
// 32-bit node address; it tells its neighbours both in its address packets, keeps books of the
// names and addresses it has heard, and settles clashes with a rule that both ends of a clash
// evaluate alike: the younger of two nodes of one name takes a new unique name, the loser of an
// address takes the next free address, and the winner files the loser under the name or
// address the loser is expected to take.
//
// The books grow from what peers announce, so they are bounded: the oldest filing leaves first,
// and the node's own entries never leave nor are they replaced by a peer's record. Probing for a
// free address and for a unique name walks at most one step per book entry.
//
// The functions run over the locked tables of the node; none fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/shared.hpp"

namespace vrelmox {

struct AddressRecord;

// The most entries each identity book keeps (the node's own included).
inline constexpr std::size_t kIdentityBookCapacity = 1024;

// A node's identity: its own, and the value of every hostname book entry.
struct NodeIdentity {
  // 0: the address follows from the name; 1 and 2: the requested address is used.
  std::uint32_t address_mode = 0;
  // The requested address the node was configured with, whatever the mode.
  std::uint32_t configured_address = 0;
  SharedString hostname;
  // Fixed at construction; smaller is older.
  std::uint64_t birth_ms = 0;
  // Tells two nodes of one name apart.
  std::uint64_t owner_hash = 0;
  // Clock ms of the last change of the record.
  std::uint64_t changed_ms = 0;
  // The current node address, never 0.
  std::uint32_t address = 0;
  // The requested address in modes 1 and 2, else 0.
  std::uint32_t requested_address = 0;
};

// True for a name the network can carry as a node's sender id: every reader refuses an address
// packet naming the empty one, so a node of that name could never be known.
inline bool node_name_usable(std::string_view name) {
  return !name.empty();
}

// The node address of a name: the number of an "@addr:" name, else the two halves of its 64-bit
// hash folded together; never 0.
std::uint32_t node_address_from_sender_id(std::string_view id);

// A map that keeps at most `capacity` entries: filing a new entry past it drops the entry filed
// longest ago (never the one the caller says to keep). Refiling a key makes it the newest.
template <class Key, class Value>
class BoundedBook {
 public:
  struct Entry {
    Value value;
    std::uint64_t filed = 0;
  };
  using Map = std::map<Key, Entry, std::less<>>;

  explicit BoundedBook(std::size_t capacity = kIdentityBookCapacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}

  template <class K>
  const Value* find(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  template <class K>
  bool contains(const K& key) const {
    return entries_.find(key) != entries_.end();
  }
  template <class K>
  const Value& at(const K& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) throw std::out_of_range("identity book");
    return it->second.value;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Map& entries() const { return entries_; }
  typename Map::const_iterator begin() const { return entries_.begin(); }
  typename Map::const_iterator end() const { return entries_.end(); }

  template <class K>
  bool erase(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    order_.erase(it->second.filed);
    entries_.erase(it);
    return true;
  }

  // Files `value` under `key` as the newest entry; while the book holds more than its capacity,
  // the oldest entry other than `keep` leaves.
  void file(const Key& key, Value value, const Key* keep = nullptr) {
    erase(key);
    const std::uint64_t filed = ++last_filed_;
    entries_.emplace(key, Entry{std::move(value), filed});
    order_.emplace(filed, key);
    for (auto it = order_.begin(); entries_.size() > capacity_ && it != order_.end();) {
      if ((keep != nullptr && it->second == *keep) || it->first == filed) {
        ++it;
        continue;
      }
      entries_.erase(it->second);
      it = order_.erase(it);
    }
  }

 private:
  Map entries_;
  std::map<std::uint64_t, Key> order_;  // filing order -> key
  std::uint64_t last_filed_ = 0;
  std::size_t capacity_;
};

// The node's books of the names and addresses it has heard, its own included.
struct IdentityBooks {
  BoundedBook<std::string, NodeIdentity> hostnames;
  BoundedBook<std::uint32_t, std::string> addresses;
};

// `base` when no book entry has that name; otherwise the first of base-HHHHHHHH (the owner hash
// in lower-case hex, at least 8 digits; "node" for an empty base), then that name followed by
// -1, -2, ..., that no entry of another owner hash has. A name filed for a node of the same owner
// hash is that node's own: the owner hash follows from the name and the Router's place among the
// Routers its process built, so a node restarted under its old name takes the name it took before
// (the book's entry is its earlier self), and every node files it there again.
std::string unique_node_name(const BoundedBook<std::string, NodeIdentity>& hostnames,
                             std::string_view base, std::uint64_t owner_hash);

// The first address from `candidate` (0 counts as 1) upward that the book does not hold, 1
// following 4294967295. The book's own addresses are never the result.
std::uint32_t probe_free_address(const BoundedBook<std::uint32_t, std::string>& addresses,
                                 std::uint32_t candidate);

// The name behind a sender id: for "@addr:" and a number N, the name filed at address N, else the
// first filed name (byte order) whose wire source address is N, else the sender id itself; any
// other sender id as it is.
std::string canonical_sender_name(const IdentityBooks& books, std::string_view sender);

// How a received address record is settled against the node's own identity, before anything is
// applied.
struct AddressSettlement {
  // The node's new identity when it yields its name or address, with the change's reason (4:
  // name; address mode + 1: address).
  std::optional<NodeIdentity> new_identity;
  std::uint8_t reason = 0;
  // Where the peer is filed; none for the node's own record coming back.
  std::optional<std::string> filed_name;
  std::uint32_t filed_address = 0;
  // An identity change, or the peer filed under another name or address than it announced.
  bool conflict = false;
};

// The first matching rule of the conflict table, for the record `peer` from a node named as its
// hostname: the node's own record (same name, same owner hash and birth) changes nothing; the
// same name from another node makes the younger take a unique name (unique_node_name: the older
// files it under that same name, the one it already files that node, or its earlier self, under);
// a clash of addresses is won by the higher address mode, then the older node, then the
// smaller owner hash, and the loser moves to the next free address from the larger of its name's
// address and its requested address (the winner files it there). A record that clashes on both
// name and address from a younger node settles both in one go: the address contest runs and the
// peer is filed under the unique name it will take. A record of the node's name and owner hash
// with an older birth, heard at `now_ms` within kHoldDownMs of the node taking its identity
// (`own.changed_ms`), is the node's previous life still on its way round: nothing to settle or file.
// `now_ms` is the host time the node's clock check accepted, which a clock set back moves back:
// a reading before `own.changed_ms` is past the hold-down.
AddressSettlement settle_address_record(const IdentityBooks& books, const NodeIdentity& own,
                                        const AddressRecord& peer, std::uint64_t now_ms);

// Files a peer under `name` and `address` as settled, from its record, at `now_ms`. A filing
// never replaces the node's own entries: under the node's own name nothing is filed, and the
// node's own address keeps pointing at the node.
void file_peer(IdentityBooks& books, const NodeIdentity& own, const std::string& name,
               std::uint32_t address, const AddressRecord& peer, std::uint64_t now_ms);

// A peer that left: its name, and its address where that is filed for it, leave the books, so it
// is no longer a destination by name or address and both are free. The node's own entries stay.
void forget_peer(IdentityBooks& books, const NodeIdentity& own, std::string_view name);

// Installs the node's identity in both books (its old name and address removed first), stamped
// with `now_ms`.
void file_own_identity(IdentityBooks& books, const NodeIdentity& old_identity,
                       NodeIdentity& identity, std::uint64_t now_ms);

}  // namespace vrelmox
