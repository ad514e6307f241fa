// Identities as discovery settles them: the bounded books, unique names, address probing, the
// name behind an "@addr:" sender, and the conflict rules for a received address record, over
// the mechanism's own values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/address_payload.hpp"
#include "discovery/announce.hpp"
#include "discovery/identity.hpp"
#include "wire_format/address_book.hpp"

namespace vrelmox {
namespace {

constexpr std::uint32_t kOwnAddress = 1000;

NodeIdentity own_identity(std::uint32_t mode = 0) {
  NodeIdentity own;
  own.address_mode = mode;
  own.hostname = make_shared_string("gps");
  own.birth_ms = 200;
  own.owner_hash = 0x77;
  own.address = kOwnAddress;
  own.requested_address = mode == 0 ? 0 : kOwnAddress;
  return own;
}

IdentityBooks books_of(NodeIdentity& own) {
  IdentityBooks books;
  file_own_identity(books, NodeIdentity{}, own, 0);
  return books;
}

AddressRecord peer_record(std::string name, std::uint32_t address, std::uint64_t birth,
                          std::uint64_t owner, std::uint8_t mode = 0) {
  AddressRecord record;
  record.hostname = std::move(name);
  record.current_address = address;
  record.birth_ms = birth;
  record.owner_hash = owner;
  record.address_mode = mode;
  record.requested_address = mode == 0 ? 0 : address;
  return record;
}

TEST(IdentityBookTest, TheOldestFilingLeavesFirstAndTheKeptEntryStays) {
  BoundedBook<std::string, int> book(3);
  const std::string own = "own";
  book.file(own, 0);
  book.file("a", 1, &own);
  book.file("b", 2, &own);
  book.file("c", 3, &own);  // past the capacity: "own" is kept, "a" is the oldest other
  EXPECT_TRUE(book.contains("own"));
  EXPECT_FALSE(book.contains("a"));
  book.file("b", 20, &own);  // refiled: now the newest
  book.file("d", 4, &own);
  EXPECT_FALSE(book.contains("c"));
  EXPECT_EQ(book.at("b"), 20);
  EXPECT_EQ(book.size(), 3u);
  // A thousand peers later the book is as large as it was.
  for (int i = 0; i < 1000; ++i) book.file("peer-" + std::to_string(i), i, &own);
  EXPECT_EQ(book.size(), 3u);
  EXPECT_TRUE(book.contains("own"));
}

TEST(IdentityNameTest, UniqueNamesCarryTheOwnerHash) {
  NodeIdentity own = own_identity();
  IdentityBooks books = books_of(own);
  EXPECT_EQ(unique_node_name(books.hostnames, "free", 42), "free");
  EXPECT_EQ(unique_node_name(books.hostnames, "gps", 42), "gps-0000002a");
  EXPECT_EQ(unique_node_name(books.hostnames, "gps", 0x123456789abcdefull), "gps-123456789abcdef");
  const AddressRecord taken = peer_record("gps-0000002a", 5, 1, 1);
  file_peer(books, own, taken.hostname, 5, taken, 0);
  EXPECT_EQ(unique_node_name(books.hostnames, "gps", 42), "gps-0000002a-1");
  const AddressRecord nameless = peer_record("", 6, 1, 1);
  file_peer(books, own, "", 6, nameless, 0);
  EXPECT_EQ(unique_node_name(books.hostnames, "", 42), "node-0000002a");
}

TEST(IdentityAddressTest, ProbingSkipsHeldAddressesAndWraps) {
  BoundedBook<std::uint32_t, std::string> book;
  EXPECT_EQ(probe_free_address(book, 77), 77u);
  EXPECT_EQ(probe_free_address(book, 0), 1u);
  for (std::uint32_t address : {5u, 6u, 7u, 0xFFFFFFFFu, 1u}) book.file(address, "x");
  EXPECT_EQ(probe_free_address(book, 5), 8u);
  EXPECT_EQ(probe_free_address(book, 0xFFFFFFFFu), 2u);
  EXPECT_EQ(probe_free_address(book, 9), 9u);
}

TEST(IdentityNameTest, CanonicalNamesOfAddressSenders) {
  NodeIdentity own = own_identity();
  IdentityBooks books = books_of(own);
  for (const char* name : {"zeta", "alpha"}) {
    const AddressRecord record = peer_record(name, 2000 + name[0], 1, 1);
    file_peer(books, own, name, record.current_address, record, 0);
  }
  const std::string by_wire = "@addr:" + std::to_string(wire_source_address("zeta"));
  struct Case {
    std::string sender;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"@addr:1000", "gps"},   // a filed node address
           {"@addr:+1000", "gps"},  // a plus sign is allowed
           {"@addr:" + std::to_string(2000 + 'a'), "alpha"},
           {by_wire, "zeta"},         // the wire source address of a name
           {"@addr:31", "@addr:31"},  // nobody there
           {"@addr:", "@addr:"},
           {"@addr:+", "@addr:+"},
           {"@addr:99999999999", "@addr:99999999999"},  // not a u32
           {"gps", "gps"},
       }) {
    EXPECT_EQ(canonical_sender_name(books, c.sender), c.name) << c.sender;
  }
}

// One row of the conflict rules: the record received, and what the node makes of it.
struct SettleCase {
  const char* name;
  NodeIdentity own;
  AddressRecord peer;
  std::optional<std::string> new_name;  // the node's name after, when it changes
  std::optional<std::uint32_t> new_address;
  std::uint8_t reason;
  std::optional<std::string> filed_name;  // none: not filed
  std::uint32_t filed_address;
  bool conflict;
  // When the record comes, counted from the node taking its identity (at 0): past the hold-down
  // unless a row says otherwise.
  std::uint64_t now_ms = kHoldDownMs;
  std::uint64_t taken_ms = 0;  // when the node took its identity
};

TEST(IdentityConflictTest, TheFirstMatchingRuleSettlesARecord) {
  const NodeIdentity own = own_identity();
  const std::uint32_t gps_rule = node_address_from_sender_id("gps");
  const std::uint32_t peer_rule = node_address_from_sender_id("imu");
  std::vector<SettleCase> cases = {
      {"the node's own record", own, peer_record("gps", kOwnAddress, 200, 0x77), std::nullopt,
       std::nullopt, 0, std::nullopt, 0, false},
      {"same name from an older node: the node takes a unique name", own,
       peer_record("gps", 5, 100, 42), "gps-00000077", std::nullopt, 4, "gps", 5, true},
      {"same name from a younger node: filed under the name it will take", own,
       peer_record("gps", 5, 300, 42), std::nullopt, std::nullopt, 0, "gps-0000002a", 5, true},
      {"equal birth: the smaller owner hash keeps the name", own, peer_record("gps", 5, 200, 0x10),
       "gps-00000077", std::nullopt, 4, "gps", 5, true},
      {"same owner hash, another birth: another node all the same", own,
       peer_record("gps", 5, 100, 0x77), "gps-00000077", std::nullopt, 4, "gps", 5, true},
      // A node restarted under its name, hearing its earlier life's records still going round.
      {"same owner hash, an older birth, soon after the node took its identity: its previous "
       "life",
       own, peer_record("gps", 5, 100, 0x77), std::nullopt, std::nullopt, 0, std::nullopt, 0,
       false, kHoldDownMs - 1},
      {"same owner hash, an older birth, the clock set back since the node took its identity: "
       "another node",
       own, peer_record("gps", 5, 100, 0x77), "gps-00000077", std::nullopt, 4, "gps", 5, true,
       1000, 5000},
      {"same owner hash, a younger birth, soon after: another node, filed under its coming name",
       own, peer_record("gps", 5, 300, 0x10), std::nullopt, std::nullopt, 0, "gps-00000010", 5,
       true, 1},
      {"an older birth of another owner hash, soon after: the node takes a unique name", own,
       peer_record("gps", 5, 100, 42), "gps-00000077", std::nullopt, 4, "gps", 5, true, 1},
      {"same name and address from a younger node of a higher mode: both settle", own,
       peer_record("gps", kOwnAddress, 300, 42, 2), std::nullopt, gps_rule, 1, "gps-0000002a",
       kOwnAddress, true},
      {"same name and address from a younger node of the same mode: the node keeps both", own,
       peer_record("gps", kOwnAddress, 300, 42), std::nullopt, std::nullopt, 0, "gps-0000002a",
       kOwnAddress, true},
      {"same address from an older node: the node moves", own,
       peer_record("imu", kOwnAddress, 100, 42), std::nullopt, gps_rule, 1, "imu", kOwnAddress,
       true},
      {"same address from a younger node: filed where it will move", own,
       peer_record("imu", kOwnAddress, 300, 42), std::nullopt, std::nullopt, 0, "imu", peer_rule,
       true},
      {"mode 2 keeps its address against an older mode 1", own_identity(2),
       peer_record("imu", kOwnAddress, 100, 42, 1), std::nullopt, std::nullopt, 0, "imu",
       std::max(peer_rule, kOwnAddress + 1), true},
      {"two nodes in mode 2 settle by age", own_identity(2),
       peer_record("imu", kOwnAddress, 100, 42, 2), std::nullopt,
       std::max(gps_rule, kOwnAddress + 1), 3, "imu", kOwnAddress, true},
      {"no clash", own, peer_record("imu", 5, 100, 42), std::nullopt, std::nullopt, 0, "imu", 5,
       false},
  };
  for (SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityBooks books = books_of(c.own);
    c.own.changed_ms = c.taken_ms;
    const AddressSettlement settled = settle_address_record(books, c.own, c.peer, c.now_ms);
    if (c.new_name || c.new_address) {
      ASSERT_TRUE(settled.new_identity.has_value());
      EXPECT_EQ(*settled.new_identity->hostname, c.new_name.value_or("gps"));
      EXPECT_EQ(settled.new_identity->address, c.new_address.value_or(c.own.address));
      EXPECT_EQ(settled.new_identity->birth_ms, c.own.birth_ms);
      EXPECT_EQ(settled.reason, c.reason);
    } else {
      EXPECT_FALSE(settled.new_identity.has_value());
    }
    EXPECT_EQ(settled.filed_name, c.filed_name);
    if (c.filed_name) {
      EXPECT_EQ(settled.filed_address, c.filed_address);
    }
    EXPECT_EQ(settled.conflict, c.conflict);
  }
}

TEST(IdentityConflictTest, APeerNeverTakesTheNodesOwnEntries) {
  NodeIdentity own = own_identity();
  IdentityBooks books = books_of(own);
  // A younger node of the same name on the same address: filed under its coming name, and the
  // node's own address stays the node's.
  const AddressRecord clash = peer_record("gps", kOwnAddress, 300, 42);
  const AddressSettlement settled = settle_address_record(books, own, clash, kHoldDownMs);
  file_peer(books, own, *settled.filed_name, settled.filed_address, clash, 9);
  EXPECT_EQ(books.addresses.at(kOwnAddress), "gps");
  EXPECT_EQ(books.hostnames.at("gps").owner_hash, 0x77u);
  ASSERT_TRUE(books.hostnames.contains("gps-0000002a"));
  EXPECT_EQ(books.hostnames.at("gps-0000002a").owner_hash, 42u);
  EXPECT_EQ(books.hostnames.at("gps-0000002a").changed_ms, 9u);
  // A record naming the node itself files nothing either.
  file_peer(books, own, "gps", 5, peer_record("gps", 5, 1, 1), 9);
  EXPECT_EQ(books.hostnames.at("gps").address, kOwnAddress);
  EXPECT_FALSE(books.addresses.contains(5));
}

TEST(IdentityConflictTest, ARecordSentBeforeTheYoungerTookItsNameFilesItUnderThatName) {
  NodeIdentity own = own_identity();
  IdentityBooks books = books_of(own);
  // The younger node took gps-0000002a and was filed under it; then a record it sent as "gps"
  // comes in late: the same node (owner hash and birth), filed under the name it took.
  const AddressRecord renamed = peer_record("gps-0000002a", 5, 300, 42);
  file_peer(books, own, renamed.hostname, 5, renamed, 0);
  const AddressSettlement late =
      settle_address_record(books, own, peer_record("gps", 5, 300, 42), kHoldDownMs);
  EXPECT_EQ(late.filed_name, "gps-0000002a");
  // The same owner hash with another birth is that node restarted (the owner hash follows from the
  // name and the Router's place in its process): it takes its place under the name it took.
  const AddressSettlement restarted =
      settle_address_record(books, own, peer_record("gps", 6, 301, 42), kHoldDownMs);
  EXPECT_EQ(restarted.filed_name, "gps-0000002a");
  // A node of another owner hash is a third: the name is taken, it is filed beside it.
  const AddressSettlement third =
      settle_address_record(books, own, peer_record("gps", 6, 302, 43), kHoldDownMs);
  EXPECT_EQ(third.filed_name, "gps-0000002b");
}

TEST(IdentityAddressTest, APeerFiledAtTheProbedAddressSkipsEveryHeldAddress) {
  NodeIdentity own = own_identity();
  IdentityBooks books = books_of(own);
  const std::uint32_t rule = node_address_from_sender_id("imu");
  for (std::uint32_t address : {rule, rule + 1}) {
    const AddressRecord record = peer_record("x" + std::to_string(address), address, 1, 1);
    file_peer(books, own, record.hostname, address, record, 0);
  }
  const AddressSettlement settled =
      settle_address_record(books, own, peer_record("imu", kOwnAddress, 300, 42), kHoldDownMs);
  EXPECT_EQ(settled.filed_address, rule + 2);
}

}  // namespace
}  // namespace vrelmox
