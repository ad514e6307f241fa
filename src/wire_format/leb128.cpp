/*
 * Decodes and encodes variable-length integers and takes raw bytes off a cursor, with running out
 * of input reported as an Unpack error.
 */
#include "wire_format/leb128.hpp"

namespace vrelmox {

Result<std::uint64_t> read_uleb128_slow(WireCursor& cursor) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < kMaxUleb128Len - 1; ++i) {
    if (cursor.remaining() == 0) return fail(CoreError::unpack("short read"));
    // The position moves before the outcome is known, so a failed read leaves the cursor past the
    // bytes it took, unlike read_exact.
    const std::uint8_t byte = cursor.bytes[cursor.position++];
    // Lowest group first: 0x80 0x80 0x01 adds 0, 0, then 1 << 14, giving 16384.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
    shift += 7;
  }
  // Tenth byte: only its lowest bit fits (bit 63); bits 1 to 6 are ignored.
  if (cursor.remaining() == 0) return fail(CoreError::unpack("short read"));
  const std::uint8_t last = cursor.bytes[cursor.position++];
  if (last & 0x80) return fail(CoreError::unpack("uleb128 too long"));
  return value | (static_cast<std::uint64_t>(last & 0x01) << 63);
}

void write_uleb128(std::uint64_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[kMaxUleb128Len];
  std::uint8_t* end = put_uleb128(value, buf);
  out.insert(out.end(), buf, end);
}

Result<std::span<const std::uint8_t>> read_exact(WireCursor& cursor, std::uint64_t n) {
  // Compared with what remains, because position + n could wrap for a huge n and pass.
  if (cursor.remaining() < n) return fail(CoreError::unpack("short read"));
  std::span<const std::uint8_t> out(cursor.bytes + cursor.position, n);
  cursor.position += n;
  return out;
}

Result<std::uint8_t> read_u8(WireCursor& cursor) {
  if (cursor.remaining() == 0) return fail(CoreError::unpack("short read"));
  return cursor.bytes[cursor.position++];
}

}  // namespace vrelmox
