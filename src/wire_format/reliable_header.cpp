/*
 * Writes and reads the reliable header in its full and compact forms, finds it inside a packed
 * packet, and replaces it there. Locating skims the prelude and then reads the header, so the
 * cursor's movement gives its offset and length. Each rewrite goes through new_header for the form
 * and mark_header_form for the packet's flags byte, then closes the gap to the tail. The checksum
 * comes last because it covers the flags byte, the new header and the tail.
 */
#include "wire_format/reliable_header.hpp"

#include <cstring>
#include <utility>

#include "wire_format/crc32.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

namespace {

// Shifting instead of copying memory fixes the byte order on any host: 0x11223344 is stored as 44
// 33 22 11.
void put_le32(std::uint32_t v, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* p) {
  // Each byte is widened before its shift; unwidened, p[3] would be promoted to a signed int, and
  // 0x80 or more shifted by 24 would not fit it.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void write_reliable_header(const ReliableHeader& header, bool compact,
                           std::vector<std::uint8_t>& out) {
  // Room for a lead byte and two integers of the longest encoding, more than either form of a
  // header with 32-bit fields needs.
  std::uint8_t buf[1 + 2 * kMaxUleb128Len];
  std::uint8_t* end = put_reliable_header(header, compact, buf);
  out.insert(out.end(), buf, end);
}

Result<ReliableHeader> read_reliable_header_full(WireCursor& cursor) {
  auto bytes = read_exact(cursor, kReliableHeaderFullLen);
  if (!bytes) return fail(bytes.error());
  // The wire order is flags, seq, ack, while the struct holds seq, ack, flags, hence the offsets
  // 1, 5 and 0. Flags are taken whole here, without the compact mask.
  return ReliableHeader{get_le32(bytes->data() + 1), get_le32(bytes->data() + 5), (*bytes)[0]};
}

Result<ReliableHeader> read_reliable_header_compact(WireCursor& cursor) {
  // The lead byte read in place (read_u8's reading and error): every sequenced frame has one.
  if (cursor.remaining() == 0) return fail(CoreError::unpack("short read"));
  const std::uint8_t lead = cursor.bytes[cursor.position++];
  ReliableHeader header;
  // The mask drops the presence bits 0x04 and 0x08, which belong to the encoding: a lead byte of
  // 0x0D gives flags 0x01 with both seq and ack following.
  header.flags = lead & kReliableCompactFlagMask;
  // An absent seq stays 0, which matches the writer: it leaves seq out only when it is 0. Seq must
  // be read before ack, as both lie back to back without lengths.
  if (lead & 0x04) {
    auto seq = read_uleb128(cursor);
    if (!seq) return fail(seq.error());
    // The encoding can carry more than 32 bits; without this test 0x100000000 would be cut down to
    // seq 0.
    if (*seq > UINT32_MAX) return fail(CoreError::unpack("reliable seq too large"));
    header.seq = static_cast<std::uint32_t>(*seq);
  }
  if (lead & 0x08) {
    auto ack = read_uleb128(cursor);
    if (!ack) return fail(ack.error());
    if (*ack > UINT32_MAX) return fail(CoreError::unpack("reliable ack too large"));
    header.ack = static_cast<std::uint32_t>(*ack);
  }
  return header;
}

Result<ReliableHeader> read_reliable_header(WireCursor& cursor, bool compact) {
  return compact ? read_reliable_header_compact(cursor) : read_reliable_header_full(cursor);
}

Result<std::optional<ReliableHeaderLocation>> locate_reliable_header(
    std::span<const std::uint8_t> packet) {
  // Both short sizes are refused before the trailer length is subtracted below, so that unsigned
  // subtraction cannot wrap.
  if (packet.size() < 5) return fail(CoreError::unpack("short prelude"));
  if (packet.size() == 5) return fail(CoreError::unpack("short read"));
  WireCursor cursor(packet.first(packet.size() - kWireTrailerLen));
  auto prelude = skim_wire_prelude(cursor);
  if (!prelude) return fail(prelude.error());
  // An empty optional is a success, so callers must tell it apart from an error.
  if (!prelude->reliable_follows) return std::optional<ReliableHeaderLocation>();
  const std::uint64_t offset = cursor.position;
  auto header = read_reliable_header(cursor, prelude->flags & kWireFlagCompactReliable);
  if (!header) return fail(header.error());
  return std::optional<ReliableHeaderLocation>(
      ReliableHeaderLocation{offset, cursor.position - offset, *header});
}

namespace {

// The header {seq, ack 0, flags} a rewrite puts in, with the form the writers choose for it.
struct NewHeader {
  ReliableHeader header;
  bool compact = true;
  std::size_t length = 0;
};

// With ack 0 the compact form needs at most 7 bytes: lead, five for seq, and one for the ack of a
// control frame. Flags 0 and seq 300 take 1 + 2 = 3 bytes.
NewHeader new_header(std::uint8_t flags, std::uint32_t seq) {
  const ReliableHeader header{seq, 0, flags};
  const ReliableHeaderForm form = reliable_header_form(header);
  return {header, form.compact, form.length};
}

// The packet's flags byte saying which form its reliable header takes.
void mark_header_form(std::uint8_t& flags_byte, bool compact) {
  if (compact) {
    flags_byte |= kWireFlagCompactReliable;
  } else {
    flags_byte &= static_cast<std::uint8_t>(~kWireFlagCompactReliable);
  }
}

// The packet with a header {seq, ack 0, flags} in place of the `length` bytes at `offset`, which
// the caller found inside its body.
SharedBytes write_reliable_header_at(std::span<const std::uint8_t> packet, std::size_t offset,
                                     std::size_t length, std::uint8_t flags, std::uint32_t seq) {
  // The span must end within the body, or tail_len wraps. For a 40-byte packet with a 4-byte
  // trailer, offset 12, old length 9 and new length 3, the tail is 36 - 12 - 9 = 15 bytes and the
  // result 12 + 3 + 15 + 4 = 34.
  const std::size_t body_len = packet.size() - kWireTrailerLen;
  const NewHeader header = new_header(flags, seq);
  const std::size_t tail_len = body_len - offset - length;
  SharedBytesWriter out(offset + header.length + tail_len + kWireTrailerLen);
  std::uint8_t* p = out.data();
  std::memcpy(p, packet.data(), offset);
  // Done after the copy, which would overwrite it, and before the checksum, which covers this
  // byte.
  mark_header_form(p[0], header.compact);
  p = put_reliable_header(header.header, header.compact, p + offset);
  if (tail_len != 0) std::memcpy(p, packet.data() + offset + length, tail_len);
  p += tail_len;
  const std::size_t written = static_cast<std::size_t>(p - out.data());
  put_le32(crc32_slice16(0, std::span<const std::uint8_t>(out.data(), written)), p);
  return std::move(out).finish(written + kWireTrailerLen);
}

}  // namespace

Result<std::optional<SharedBytes>> rewrite_reliable_header(std::span<const std::uint8_t> packet,
                                                           std::uint8_t flags, std::uint32_t seq) {
  auto located = locate_reliable_header(packet);
  if (!located) return fail(located.error());
  if (!*located) return std::optional<SharedBytes>();
  const ReliableHeaderLocation& at = **located;
  if (packet.size() - kWireTrailerLen < at.offset + at.length) {
    return fail(CoreError::unpack("short buffer"));
  }
  return std::optional<SharedBytes>(
      write_reliable_header_at(packet, static_cast<std::size_t>(at.offset),
                               static_cast<std::size_t>(at.length), flags, seq));
}

Result<SharedBytes> rewrite_reliable_header_at(std::span<const std::uint8_t> packet,
                                               ReliableHeaderSpan at, std::uint8_t flags,
                                               std::uint32_t seq) {
  // The size is compared with the trailer first, so the subtraction in the second test cannot
  // wrap.
  if (packet.size() < kWireTrailerLen ||
      packet.size() - kWireTrailerLen < std::size_t{at.offset} + at.length) {
    return fail(CoreError::unpack("short buffer"));
  }
  return write_reliable_header_at(packet, at.offset, at.length, flags, seq);
}

std::optional<std::size_t> rewrite_reliable_header_in_place(std::span<std::uint8_t> packet,
                                                            ReliableHeaderSpan at,
                                                            std::uint8_t flags,
                                                            std::uint32_t seq) {
  const NewHeader header = new_header(flags, seq);
  // Every refusal comes before the first write, which is what leaves the packet untouched on
  // nullopt. A longer header would overwrite the start of the tail before it could be moved.
  if (header.length > at.length || packet.size() < kWireTrailerLen ||
      packet.size() - kWireTrailerLen < std::size_t{at.offset} + at.length) {
    return std::nullopt;
  }
  const std::size_t tail_at = std::size_t{at.offset} + at.length;
  const std::size_t tail_len = packet.size() - kWireTrailerLen - tail_at;
  mark_header_form(packet[0], header.compact);
  std::uint8_t* p = put_reliable_header(header.header, header.compact, packet.data() + at.offset);
  // The old and new places of the tail can overlap, so memmove is required. With offset 12, old
  // length 5 and new length 3, the tail moves from 17 to 15; at equal lengths it already lies
  // right.
  if (p != packet.data() + tail_at) std::memmove(p, packet.data() + tail_at, tail_len);
  p += tail_len;
  const std::size_t written = static_cast<std::size_t>(p - packet.data());
  put_le32(crc32_slice16(0, packet.first(written)), p);
  // The caller must cut the packet to this length, since bytes of the old packet remain behind it
  // after a shorter header.
  return written + kWireTrailerLen;
}

}  // namespace vrelmox
