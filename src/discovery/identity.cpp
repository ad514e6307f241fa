#include "discovery/identity.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "discovery/address_payload.hpp"
#include "discovery/announce.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {

namespace {

// A peer's address mode as the contest reads it: 1 and 2 as announced, anything else 0.
std::uint32_t peer_mode(const AddressRecord& peer) {
  return peer.address_mode == 1 || peer.address_mode == 2 ? peer.address_mode : 0;
}

std::uint32_t nonzero(std::uint32_t address) {
  return address == 0 ? 1 : address;
}

// True when the peer wins the address: the higher mode, then the older node, then the smaller
// owner hash.
bool peer_wins_address(const NodeIdentity& own, const AddressRecord& peer) {
  const std::uint32_t mode = peer_mode(peer);
  if (mode != own.address_mode) return mode > own.address_mode;
  if (peer.birth_ms != own.birth_ms) return peer.birth_ms < own.birth_ms;
  return peer.owner_hash < own.owner_hash;
}

// The peer is older: smaller birth, then smaller owner hash.
bool peer_is_older(const NodeIdentity& own, const AddressRecord& peer) {
  if (peer.birth_ms != own.birth_ms) return peer.birth_ms < own.birth_ms;
  return peer.owner_hash < own.owner_hash;
}

}  // namespace

std::uint32_t node_address_from_sender_id(std::string_view id) {
  const std::uint64_t v = sender_hash(id);
  return nonzero(static_cast<std::uint32_t>((v >> 32) ^ (v & 0xFFFFFFFFull)));
}

std::string unique_node_name(const BoundedBook<std::string, NodeIdentity>& hostnames,
                             std::string_view base, std::uint64_t owner_hash) {
  // A name filed for a node of the same owner hash is that node's own: the node itself, come
  // back under a new birth after a restart (or a record it sent before it took the name).
  auto taken = [&](std::string_view name) {
    const NodeIdentity* filed = hostnames.find(name);
    return filed != nullptr && filed->owner_hash != owner_hash;
  };
  if (!hostnames.contains(base)) return std::string(base);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(owner_hash));
  const std::string first = std::string(base.empty() ? "node" : base) + "-" + hex;
  if (!taken(first)) return first;
  // The book holds fewer names than there are suffixes, so a free one comes within its size.
  for (std::uint64_t n = 1; n <= 0xFFFFFFFFull; ++n) {
    std::string candidate = first + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
  return first + "-4294967295";
}

std::uint32_t probe_free_address(const BoundedBook<std::uint32_t, std::string>& addresses,
                                 std::uint32_t candidate) {
  std::uint32_t address = nonzero(candidate);
  // Walk the book's keys from the candidate up: each step passes one held address, so the walk
  // ends within the book's size (plus one wrap past 4294967295).
  const auto& entries = addresses.entries();
  auto it = entries.lower_bound(address);
  for (std::size_t steps = 0; steps <= entries.size() + 1; ++steps) {
    if (it == entries.end() || it->first != address) return address;
    if (address == 0xFFFFFFFFu) {
      address = 1;
      it = entries.lower_bound(address);
    } else {
      ++address;
      ++it;
    }
  }
  return address;  // not reached: the book cannot hold every address
}

std::string canonical_sender_name(const IdentityBooks& books, std::string_view sender) {
  const std::optional<std::uint32_t> number = addr_name_number(sender);
  if (!number) return std::string(sender);
  if (const std::string* name = books.addresses.find(*number)) return *name;
  for (const auto& [name, entry] : books.hostnames) {
    if (wire_source_address(name) == *number) return name;
  }
  return std::string(sender);
}

AddressSettlement settle_address_record(const IdentityBooks& books, const NodeIdentity& own,
                                        const AddressRecord& peer, std::uint64_t now_ms) {
  const std::string_view own_name = own.hostname ? std::string_view(*own.hostname) : "";
  const bool same_name = peer.hostname == own_name;
  // The node's own record carries its owner hash and its birth too: two nodes whose owner hashes
  // agree (renamed alike, or each the first Router of its process) are still told apart.
  const bool same_owner = peer.owner_hash == own.owner_hash && peer.birth_ms == own.birth_ms;
  const bool same_address = peer.current_address == own.address;

  AddressSettlement settled;
  settled.filed_name = peer.hostname;
  settled.filed_address = peer.current_address;

  auto move_address = [&] {
    NodeIdentity moved = own;
    moved.address = probe_free_address(
        books.addresses, std::max(node_address_from_sender_id(own_name), own.requested_address));
    settled.new_identity = std::move(moved);
    settled.reason = static_cast<std::uint8_t>(own.address_mode + 1);
  };

  if (same_name && same_owner) {
    settled.filed_name.reset();  // the node's own record: nothing to settle or file
    return settled;
  }
  // The node's previous life: a node that restarted under its name takes its owner hash again
  // (it follows from the name and the Router's place in its process), with a later birth, and its
  // earlier life's records may still be on their way round the network (a ring of Relays passes
  // them on for a while). Taken for another node, they would make the node yield its own name
  // for good. A node of that name and owner hash still heard once the hold-down has passed since
  // the node took its identity is another node indeed (the first Router of another process with
  // the same name), and the younger yields as the table says.
  // A clock read before the node took its identity (it was set back since) cannot tell how long
  // ago that was: the record is taken for another node, so that a clock set back never keeps
  // two nodes under one name for the length of the step.
  if (same_name && peer.owner_hash == own.owner_hash && peer.birth_ms < own.birth_ms &&
      now_ms >= own.changed_ms && now_ms - own.changed_ms < kHoldDownMs) {
    settled.filed_name.reset();
    return settled;
  }
  if (same_name && peer_is_older(own, peer)) {
    NodeIdentity renamed = own;
    renamed.hostname =
        make_shared_string(unique_node_name(books.hostnames, own_name, own.owner_hash));
    settled.new_identity = std::move(renamed);
    settled.reason = 4;
  } else if (same_name) {
    // The younger peer takes a unique name; on the same address the address is contested too.
    // A record the peer sent before it took its new name can come after the renamed ones (held
    // in a queue, or crossing them on another path): the node already filed under that name is
    // the peer itself, not a third node to find yet another name for.
    settled.filed_name = unique_node_name(books.hostnames, peer.hostname, peer.owner_hash);
    if (same_address && peer_wins_address(own, peer)) move_address();
  } else if (!same_owner && same_address) {
    if (peer_wins_address(own, peer)) {
      move_address();
    } else {
      settled.filed_address = probe_free_address(
          books.addresses,
          nonzero(std::max(node_address_from_sender_id(peer.hostname), peer.requested_address)));
    }
  }
  settled.conflict = settled.new_identity.has_value() || settled.filed_name != peer.hostname ||
                     settled.filed_address != peer.current_address;
  return settled;
}

void file_peer(IdentityBooks& books, const NodeIdentity& own, const std::string& name,
               std::uint32_t address, const AddressRecord& peer, std::uint64_t now_ms) {
  const std::string own_name = own.hostname ? *own.hostname : std::string();
  // A record under the node's own name is filed nowhere: both entries of that name are the node's.
  if (name == own_name) return;
  books.hostnames.erase(name);
  if (address != own.address) books.addresses.file(address, name, &own.address);
  NodeIdentity filed;
  const std::uint32_t mode = peer_mode(peer);
  filed.address_mode = mode;
  filed.configured_address = mode != 0 ? nonzero(peer.requested_address) : 0;
  filed.hostname = make_shared_string(name);
  filed.birth_ms = peer.birth_ms;
  filed.owner_hash = peer.owner_hash;
  filed.changed_ms = now_ms;
  filed.address = address;
  filed.requested_address = peer.requested_address;
  books.hostnames.file(name, std::move(filed), &own_name);
}

void forget_peer(IdentityBooks& books, const NodeIdentity& own, std::string_view name) {
  if (own.hostname && *own.hostname == name) return;
  const NodeIdentity* filed = books.hostnames.find(name);
  if (filed == nullptr) return;
  const std::uint32_t address = filed->address;
  books.hostnames.erase(name);
  const std::string* at = books.addresses.find(address);
  if (address != own.address && at != nullptr && *at == name) books.addresses.erase(address);
}

void file_own_identity(IdentityBooks& books, const NodeIdentity& old_identity,
                       NodeIdentity& identity, std::uint64_t now_ms) {
  if (old_identity.hostname) books.hostnames.erase(*old_identity.hostname);
  books.addresses.erase(old_identity.address);
  identity.changed_ms = now_ms;
  const std::string name = identity.hostname ? *identity.hostname : std::string();
  books.addresses.file(identity.address, name);
  books.hostnames.file(name, identity);
}

}  // namespace vrelmox
