// The hop-by-hop reliable header carried inside packed packets of reliable data types, its two
// encodings, and how to find and replace it in packed bytes without unpacking them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "wire_format/leb128.hpp"

namespace vrelmox {

struct ReliableHeader {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;

  friend bool operator==(const ReliableHeader&, const ReliableHeader&) = default;
};

// Flag bits of ReliableHeader::flags.
inline constexpr std::uint8_t kReliableControl = 0x01;      // acknowledgement frame
inline constexpr std::uint8_t kReliableUnordered = 0x02;    // unordered delivery
inline constexpr std::uint8_t kReliableUnsequenced = 0x80;  // carries no hop sequence
// The bits the compact form keeps.
inline constexpr std::uint8_t kReliableCompactFlagMask = 0x83;

// Length of the full form: flags, seq and ack as u32 little-endian.
inline constexpr std::size_t kReliableHeaderFullLen = 9;
// The compact form is used when it needs at most this many bytes.
inline constexpr std::size_t kReliableHeaderCompactMax = 8;

// A control frame with seq 0 leaves seq out of the compact form; ack is kept when set or for
// control frames.
inline bool reliable_header_seq_present(const ReliableHeader& h) {
  return !(h.flags & kReliableControl) || h.seq != 0;
}
inline bool reliable_header_ack_present(const ReliableHeader& h) {
  return h.ack != 0 || (h.flags & kReliableControl);
}

// Length of the compact encoding (2 to 11 bytes). Inline, as the writer below: every reliable
// packet a node writes or renumbers takes them.
inline std::size_t reliable_header_compact_len(const ReliableHeader& header) {
  std::size_t n = 1;
  if (reliable_header_seq_present(header)) n += uleb128_len(header.seq);
  if (reliable_header_ack_present(header)) n += uleb128_len(header.ack);
  return n;
}
// The form the writers choose for a header (compact when it needs at most
// kReliableHeaderCompactMax bytes, else full) and its encoded length in that form.
struct ReliableHeaderForm {
  bool compact = false;
  std::size_t length = 0;
};
inline ReliableHeaderForm reliable_header_form(const ReliableHeader& header) {
  const std::size_t compact_len = reliable_header_compact_len(header);
  const bool compact = compact_len <= kReliableHeaderCompactMax;
  return {compact, compact ? compact_len : kReliableHeaderFullLen};
}
// True when the writers choose the compact form for this header.
inline bool reliable_header_prefers_compact(const ReliableHeader& header) {
  return reliable_header_form(header).compact;
}
// Length of the header in the form the writers choose.
inline std::size_t reliable_header_encoded_len(const ReliableHeader& header) {
  return reliable_header_form(header).length;
}

// Writes the header in the given form at `out` (room for kReliableHeaderFullLen + 2 bytes) and
// returns the end.
inline std::uint8_t* put_reliable_header(const ReliableHeader& header, bool compact,
                                         std::uint8_t* out) {
  if (!compact) {
    *out++ = header.flags;
    for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(header.seq >> (8 * i));
    for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(header.ack >> (8 * i));
    return out;
  }
  const bool with_seq = reliable_header_seq_present(header);
  const bool with_ack = reliable_header_ack_present(header);
  *out++ = static_cast<std::uint8_t>((header.flags & kReliableCompactFlagMask) |
                                     (with_seq ? 0x04 : 0) | (with_ack ? 0x08 : 0));
  if (with_seq) out = put_uleb128(header.seq, out);
  if (with_ack) out = put_uleb128(header.ack, out);
  return out;
}

// Appends the header in the given form.
void write_reliable_header(const ReliableHeader& header, bool compact,
                           std::vector<std::uint8_t>& out);

Result<ReliableHeader> read_reliable_header_full(WireCursor& cursor);
Result<ReliableHeader> read_reliable_header_compact(WireCursor& cursor);
// Reads the form the packet's flag 0x40 names.
Result<ReliableHeader> read_reliable_header(WireCursor& cursor, bool compact);

// Where a packed packet's reliable header sits: offset from the packet's first byte and the
// encoded length.
struct ReliableHeaderLocation {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  ReliableHeader header;
};

// Finds the reliable header of a whole packed packet (trailer included, not checked). Absent
// when the packet carries none: its type is not reliable in the local schema and its wire
// contract does not announce one.
Result<std::optional<ReliableHeaderLocation>> locate_reliable_header(
    std::span<const std::uint8_t> packet);

// A copy of the packed packet whose reliable header is {seq, ack 0, flags}, in the form the
// writers choose (always compact), with a fresh trailer. Absent when the packet has no reliable
// header. The old trailer is not checked.
Result<std::optional<SharedBytes>> rewrite_reliable_header(std::span<const std::uint8_t> packet,
                                                           std::uint8_t flags, std::uint32_t seq);

// Where a packet's reliable header sits, as a reading of its bytes found it, kept beside the
// bytes so that replacing the header later needs no second reading: offset from the packet's
// first byte and encoded length (0 when not known). Four bytes, so that a queue item keeps it
// in room it has anyway; a header further in than 64 KiB is not kept (it is found again).
struct ReliableHeaderSpan {
  std::uint16_t offset = 0;
  std::uint8_t length = 0;

  bool known() const { return length != 0; }
  friend bool operator==(const ReliableHeaderSpan&, const ReliableHeaderSpan&) = default;
};

// rewrite_reliable_header for a packet whose reliable header is known to sit `at` (a known
// span): the same bytes, without reading the header again. Unpack "short buffer" when the
// packet is too short to hold the header there and a trailer.
Result<SharedBytes> rewrite_reliable_header_at(std::span<const std::uint8_t> packet,
                                               ReliableHeaderSpan at, std::uint8_t flags,
                                               std::uint32_t seq);

// The same rewrite made in the packet's own bytes, when the new header is no longer than the old
// one (`at`, a known span): the bytes after the header move up when it is shorter, and the
// packet's first bytes, up to the length returned, come out as rewrite_reliable_header_at would
// write them, with a fresh trailer. None, the bytes untouched, when the new header is longer or
// the packet is too short to hold the old one there and a trailer.
std::optional<std::size_t> rewrite_reliable_header_in_place(std::span<std::uint8_t> packet,
                                                            ReliableHeaderSpan at,
                                                            std::uint8_t flags,
                                                            std::uint32_t seq);

}  // namespace vrelmox
