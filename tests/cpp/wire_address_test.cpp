#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/registry.hpp"
#include "packet/packet.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {
namespace {

TEST(WireAddressTest, KnownAddresses) {
  EXPECT_EQ(wire_source_address(""), 0x4b7f19e5u);
  EXPECT_EQ(wire_source_address("abc"), 0x9b92f207u);
  EXPECT_EQ(wire_source_address("abc"), 2610098695u);
}

TEST(WireAddressTest, PackingRecordsTheSenderAndUnknownAddressesFallBack) {
  const std::uint32_t address = wire_source_address("abc");
  EXPECT_EQ(*address_book_lookup(123456789), "@addr:123456789");

  const std::uint32_t ep[] = {kEndpointError};
  const std::uint8_t text[] = {'h', 'i'};
  auto packet = Packet::create(kTypeError, ep, "abc", 5, 1, text);
  ASSERT_TRUE(packet.has_value());
  ASSERT_TRUE(pack_packet(*packet).has_value());
  EXPECT_EQ(*address_book_lookup(address), "abc");
  EXPECT_EQ(*address_book_lookup(2610098695u), "abc");
}

TEST(WireAddressTest, FirstNameUnderAnAddressStays) {
  address_book_record(777, "first");
  address_book_record(777, "second");
  EXPECT_EQ(*address_book_lookup(777), "first");
}

// Each packed packet carries its own sender's address, also right after a packet of another
// sender whose string was freed (a new string may then sit at the same place in memory).
TEST(WireAddressTest, EachPackCarriesItsOwnSender) {
  const std::uint32_t ep[] = {kEndpointError};
  const std::uint8_t text[] = {'h', 'i'};
  for (const char* name : {"node-a", "node-b", "node-a", "", "node-c", "node-c", "node-b"}) {
    auto packet = Packet::create(kTypeError, ep, name, 5, 1, text);
    ASSERT_TRUE(packet.has_value());
    auto bytes = pack_packet(*packet);
    ASSERT_TRUE(bytes.has_value());
    auto header = peek_header(**bytes);
    ASSERT_TRUE(header.has_value()) << header.error().debug_text();
    EXPECT_EQ(header->source_address, wire_source_address(name)) << name;
    EXPECT_EQ(*header->sender, name);
  }
}

// A sender the book evicted is recorded again when a packet of it is packed again, also when it
// is the very same packet as before.
TEST(WireAddressTest, PackingRecordsAnEvictedSenderAgain) {
  const std::uint32_t ep[] = {kEndpointError};
  const std::uint8_t text[] = {'h', 'i'};
  auto packet = Packet::create(kTypeError, ep, "comeback", 5, 1, text);
  ASSERT_TRUE(packet.has_value());
  const std::uint32_t address = wire_source_address("comeback");
  const std::uint32_t flood = 0x70000000;
  ASSERT_TRUE(address < flood || address >= flood + kWireAddressBookCapacity);

  ASSERT_TRUE(pack_packet(*packet).has_value());
  EXPECT_EQ(*address_book_lookup(address), "comeback");
  for (std::uint32_t i = 0; i < kWireAddressBookCapacity; ++i) {
    address_book_record(flood + i, std::string_view("flood"));
  }
  EXPECT_EQ(*address_book_lookup(address), "@addr:" + std::to_string(address));
  ASSERT_TRUE(pack_packet(*packet).has_value());
  EXPECT_EQ(*address_book_lookup(address), "comeback");
}

// Appends the little-endian CRC-32 trailer.
std::vector<std::uint8_t> with_trailer(std::vector<std::uint8_t> body) {
  const std::uint32_t crc = crc32_slice16(0, body);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return body;
}

// A packet from a node this process never packed for carries the fallback name; packing it
// again (forwarding) keeps the address it came with and records nothing, so the next process
// reads the same sender, and the address takes the node's name once this process learns it.
// (Packed under a hash of the fallback name, a forwarded packet took a new sender at every hop
// between processes: it went round a cycle of Routers for ever, each copy looking new.)
TEST(WireAddressTest, AFallbackNameIsPackedAgainWithItsOwnAddress) {
  // VRELMOX_ERROR (type 0, default endpoint 202), payload "x", timestamp 1, address 4242.
  const auto bytes = with_trailer({0x00, 0x01, 0x00, 0x01, 0x01, 0x92, 0x21, 'x'});
  auto decoded = unpack_packet(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_text();
  EXPECT_EQ(decoded->sender_view(), "@addr:4242");
  auto packed = pack_packet(*decoded);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(peek_header(**packed)->source_address, 4242u);
  EXPECT_EQ(wire_source_address("@addr:4242"), 4242u);
  EXPECT_EQ(*address_book_lookup(4242), "@addr:4242");  // still unknown, nothing recorded
  address_book_record(4242, "far-node");
  EXPECT_EQ(*address_book_lookup(4242), "far-node");
  EXPECT_EQ(unpack_packet(**packed)->sender_view(), "far-node");
  // Only the form a lookup writes stands for an address; other spellings are names.
  for (const char* name : {"@addr:04242", "@addr:+4242", "@addr:1", "@addr:4242x", "@addr:"}) {
    EXPECT_EQ(unnamed_wire_address(name), std::nullopt) << name;
    EXPECT_NE(wire_source_address(name), 4242u) << name;
  }
}

// The book is bounded: recording past its capacity drops the oldest entry, which then reads
// like any unknown address.
TEST(WireAddressTest, OldestEntryIsEvictedAtCapacity) {
  const std::uint32_t base = 0x40000000;
  address_book_record(base, "oldest");
  for (std::uint32_t i = 1; i < kWireAddressBookCapacity; ++i) {
    address_book_record(base + i, std::string_view("n"));
  }
  EXPECT_EQ(*address_book_lookup(base), "oldest");
  address_book_record(base + static_cast<std::uint32_t>(kWireAddressBookCapacity), "newest");
  EXPECT_EQ(*address_book_lookup(base), "@addr:" + std::to_string(base));
  EXPECT_EQ(*address_book_lookup(base + 1), "n");
  EXPECT_EQ(*address_book_lookup(base + static_cast<std::uint32_t>(kWireAddressBookCapacity)),
            "newest");
}

// Lookups racing evictions see a recorded name or the fallback, never another sender's name.
TEST(WireAddressTest, ConcurrentRecordLookupAndEviction) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 3000; ++i) {
        const std::string name = "racer-" + std::to_string(t) + "-" + std::to_string(i % 50);
        const std::uint32_t address = wire_source_address(name);
        address_book_record(address, name);
        const std::string seen = *address_book_lookup(address);
        if (seen != name && seen != "@addr:" + std::to_string(address)) ++wrong;
      }
    });
  }
  threads.emplace_back([] {
    for (std::uint32_t i = 0; i < 3 * kWireAddressBookCapacity; ++i) {
      address_book_record(0x60000000 + i, std::string_view("flood"));
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vrelmox
