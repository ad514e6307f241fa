// Unsigned LEB128 integers and the read cursor that every binary format of the library is
// decoded with.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "config/error.hpp"

namespace vrelmox {

// A read position over borrowed bytes. Readers advance `position` over every byte they consume.
struct WireCursor {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t length = 0;
  std::uint64_t position = 0;

  WireCursor() = default;
  explicit WireCursor(std::span<const std::uint8_t> data)
      : bytes(data.data()), length(data.size()) {}

  // Bytes left to read; 0 when the position is at or past the end.
  std::uint64_t remaining() const { return position < length ? length - position : 0; }
  // The unread bytes.
  std::span<const std::uint8_t> rest() const {
    return {bytes + (position < length ? position : length), remaining()};
  }
};

// Longest encoding of a u64: nine groups of 7 bits and a tenth byte carrying bit 63.
inline constexpr std::size_t kMaxUleb128Len = 10;

// The general case of read_uleb128 (three bytes and more, and every error).
Result<std::uint64_t> read_uleb128_slow(WireCursor& cursor);

// Reads one integer. Errors: Unpack "short read" when the bytes end inside it, Unpack
// "uleb128 too long" when a tenth byte still has its continuation bit. Over-long encodings of
// small values (0x80 0x00) are accepted. Inline for one- and two-byte values, which most header
// fields are (a data type id or a length below 16384).
inline Result<std::uint64_t> read_uleb128(WireCursor& cursor) {
  const std::uint64_t left = cursor.remaining();
  if (left >= 1) {
    const std::uint8_t* at = cursor.bytes + cursor.position;
    if (at[0] < 0x80) {
      cursor.position += 1;
      return at[0];
    }
    if (left >= 2 && at[1] < 0x80) {
      cursor.position += 2;
      return (at[0] & 0x7Fu) | static_cast<std::uint64_t>(at[1]) << 7;
    }
  }
  return read_uleb128_slow(cursor);
}

// Appends the shortest encoding of `value`.
void write_uleb128(std::uint64_t value, std::vector<std::uint8_t>& out);

// Writes the shortest encoding at `out` (room for kMaxUleb128Len bytes) and returns the end.
// Inline: the packet writer puts several small integers per packet.
inline std::uint8_t* put_uleb128(std::uint64_t value, std::uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Number of bytes write_uleb128 produces for `value` (1 to 10): one per started group of 7
// significant bits, that is ceil(bits / 7) for 1 to 64 bits, worked out as (bits * 9 + 64) / 64
// (equal over that range) with a multiply-add and a shift instead of a division by 7: the packet
// writer works out several lengths per packet.
constexpr std::size_t uleb128_len(std::uint64_t value) {
  const auto bits = static_cast<std::size_t>(std::bit_width(value | 1));
  return (bits * 9 + 64) >> 6;
}

// The next n bytes; Unpack "short read" (position unchanged) when fewer remain.
Result<std::span<const std::uint8_t>> read_exact(WireCursor& cursor, std::uint64_t n);

// One byte; Unpack "short read" at the end.
Result<std::uint8_t> read_u8(WireCursor& cursor);

}  // namespace vrelmox
