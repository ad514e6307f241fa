#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string_view>
#include <vector>

#include "wire_format/crc32.hpp"
#include "wire_format/leb128.hpp"

namespace vrelmox {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeat(std::uint8_t b, std::size_t n, std::initializer_list<std::uint8_t> tail = {}) {
  Bytes out(n, b);
  out.insert(out.end(), tail);
  return out;
}

TEST(Leb128Test, WritesShortestEncoding) {
  const struct {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, repeat(0xFF, 9, {0x01})},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_uleb128(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(uleb128_len(c.value), c.bytes.size()) << c.value;
    WireCursor cursor(c.bytes);
    EXPECT_EQ(read_uleb128(cursor).value(), c.value);
    EXPECT_EQ(cursor.position, c.bytes.size());
  }
}

// The length without writing agrees with the writer at both ends of every bit width.
TEST(Leb128Test, LengthMatchesTheWriterForEveryBitWidth) {
  for (unsigned bits = 1; bits <= 64; ++bits) {
    const std::uint64_t low = std::uint64_t{1} << (bits - 1);
    const std::uint64_t high = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    for (const std::uint64_t value : {low, high}) {
      Bytes out;
      write_uleb128(value, out);
      EXPECT_EQ(uleb128_len(value), out.size()) << value;
      EXPECT_EQ(out.size(), (bits + 6) / 7) << value;
    }
  }
  EXPECT_EQ(uleb128_len(0), 1u);
}

TEST(Leb128Test, ReadsEdgeEncodings) {
  const struct {
    Bytes bytes;
    std::uint64_t value;
    std::size_t consumed;
  } cases[] = {
      {{0x80, 0x00}, 0, 2},                                  // over-long zero is accepted
      {repeat(0x80, 9, {0x01}), 0x8000000000000000ull, 10},  // tenth byte carries bit 63
      {repeat(0x80, 9, {0x7F}), 0x8000000000000000ull, 10},  // its bits 1..6 are ignored
      {{0x05, 0xFF}, 5, 1},                                  // stops at the first final byte
  };
  for (const auto& c : cases) {
    WireCursor cursor(c.bytes);
    EXPECT_EQ(read_uleb128(cursor).value(), c.value);
    EXPECT_EQ(cursor.position, c.consumed);
  }
}

TEST(Leb128Test, ReadErrors) {
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, "short read"},
      {{0x80}, "short read"},
      {repeat(0xFF, 9), "short read"},
      {repeat(0x80, 9, {0x80, 0x00}), "uleb128 too long"},
      {repeat(0x80, 10), "uleb128 too long"},
  };
  for (const auto& c : cases) {
    WireCursor cursor(c.bytes);
    auto r = read_uleb128(cursor);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::unpack(c.text));
  }
}

// Every encoded length, read where the buffer ends and with more bytes after it: a value is read
// the same whether the bytes after it are readable or not, and so is each error.
TEST(Leb128Test, ReadsEveryLengthWithAndWithoutBytesAfter) {
  const struct {
    Bytes bytes;
    std::uint64_t value;
  } cases[] = {
      {{0x7F}, 127},
      {{0xFF, 0x7F}, 16383},
      {{0x80, 0x80, 0x01}, 16384},
      {{0xE5, 0x8E, 0x26}, 624485},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFF'FFFFull},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFF'FFFFull},
      {{0xFB, 0xD0, 0x95, 0xFF, 0xBC, 0x31}, 1'700'000'000'123ull},  // a timestamp in ms
      {{0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x07}, 0x1C30'5080'C101ull},
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 0xFE'0000'0000'0001ull},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1ull << 56},
      {repeat(0xFF, 9, {0x01}), UINT64_MAX},
      {{0x80, 0x80, 0x80, 0x00}, 0},  // over-long zero
  };
  for (const auto& c : cases) {
    for (const std::size_t after : {0, 1, 8}) {
      Bytes bytes = c.bytes;
      bytes.insert(bytes.end(), after, 0xAA);
      WireCursor cursor(bytes);
      EXPECT_EQ(read_uleb128(cursor).value(), c.value) << c.value << " +" << after;
      EXPECT_EQ(cursor.position, c.bytes.size()) << c.value << " +" << after;
    }
  }
  // A tenth byte with its continuation bit, with and without bytes after it.
  for (const std::size_t after : {0, 8}) {
    Bytes bytes = repeat(0x80, 10);
    bytes.insert(bytes.end(), after, 0x00);
    WireCursor cursor(bytes);
    EXPECT_EQ(read_uleb128(cursor).error(), CoreError::unpack("uleb128 too long")) << after;
  }
}

TEST(Leb128Test, ReadExact) {
  const Bytes bytes = {1, 2, 3};
  WireCursor cursor(bytes);
  EXPECT_EQ(read_exact(cursor, 2)->size(), 2u);
  EXPECT_EQ(read_exact(cursor, 2).error(), CoreError::unpack("short read"));
  EXPECT_EQ(cursor.position, 2u);  // unchanged by the failed read
  EXPECT_EQ((*read_exact(cursor, 1))[0], 3);
  EXPECT_TRUE(read_exact(cursor, 0)->empty());  // n = 0 at the end is fine
  EXPECT_EQ(cursor.remaining(), 0u);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(crc32_slice16(0, {}), 0u);
  EXPECT_EQ(crc32_slice16(0, as_bytes("123456789")), 0xCBF43926u);
}

// zlib's crc32 is the same checksum: compare over random data of lengths that reach every path
// (single bytes, 4-, 8- and 16-byte slices, 64-byte blocks, folding one lane and four lanes),
// and chain over every split of one buffer; the same for the tables alone, which processors
// without carry-less multiplication use.
TEST(Crc32Test, MatchesZlibAndChainsAcrossSplits) {
  std::mt19937 rng(12345);
  Bytes data(4096 + 77);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (const auto crc : {&crc32_slice16, &crc32_by_tables}) {
    for (std::size_t len : {1u, 4u, 7u, 8u, 12u, 15u, 16u, 17u, 31u, 32u, 47u, 48u, 63u, 64u,
                            65u, 79u, 80u, 127u, 255u, 256u, 257u, 271u, 1000u, 4096u, 4173u}) {
      const auto slice = std::span<const std::uint8_t>(data).first(len);
      EXPECT_EQ(crc(0, slice), ::crc32(0, data.data(), static_cast<uInt>(len))) << len;
    }
    const auto whole = std::span<const std::uint8_t>(data).first(700);
    const std::uint32_t expected = crc(0, whole);
    for (std::size_t split = 0; split <= whole.size(); ++split) {
      const std::uint32_t first = crc(0, whole.first(split));
      ASSERT_EQ(crc(first, whole.subspan(split)), expected) << split;
    }
  }
}

TEST(Crc32Test, HasherChainsChunks) {
  Crc32Hasher hasher;
  EXPECT_EQ(hasher.crc, 0u);
  crc32_update(hasher, as_bytes("1234"));
  crc32_update(hasher, as_bytes(""));
  crc32_update(hasher, as_bytes("56789"));
  EXPECT_EQ(hasher.crc, 0xCBF43926u);
  EXPECT_EQ(hasher.total_bytes, 9u);
  hasher.total_bytes = UINT64_MAX - 1;
  crc32_update(hasher, as_bytes("ab"));
  EXPECT_EQ(hasher.total_bytes, UINT64_MAX);  // saturates
}

}  // namespace
}  // namespace vrelmox
