// Header templates and the Compact frame body. A packed packet splits into the parts that repeat
// from packet to packet of one stream (the template: NEP and data type, then the source address,
// endpoint bitmap and wire contract, plus the flag and reliable-header bits that shape them) and
// the fields that change (payload length, timestamp, packet id, reliable sequence and
// acknowledgement, payload). A Full frame carries the whole packet and teaches the peer its
// template; a Compact frame carries only the changing fields:
//
//   flags u8 | template id LEB | payload length LEB | [timestamp or difference LEB]
//   | [packet id LEB, with flag 0x08] | [seq LEB, ack LEB, when the template has a reliable
//   header] | payload to the end
//
// and the peer rebuilds the packed packet byte for byte, with a fresh CRC-32.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "config/error.hpp"
#include "config/shared.hpp"

namespace vrelmox {

// The flag bits a template keeps: all but compressed (0x01) and packet id present (0x08), which
// may change from packet to packet of one stream.
inline constexpr std::uint8_t kTemplateFlagMask = 0xF6;

// How a Compact frame carries the timestamp: as it is (kind 2), as the difference to the
// template's timestamp context (kind 4), or not at all because it equals the context (kind 5).
enum class CompactTimestampMode : std::uint8_t { Absolute, Delta, Omitted };

// A template as the receive side keeps it. The prefix (NEP byte and LEB128 data type) and the
// suffix (LEB128 source address, then the endpoint bitmap and wire contract as far as present)
// are held exactly as the packet had them, in one shared buffer.
struct SideTemplate {
  SharedBytes header;  // prefix then suffix
  std::uint32_t prefix_len = 0;
  std::uint64_t signature = 0;
  std::uint8_t template_flags = 0;
  bool reliable_present = false;
  std::uint8_t reliable_flags = 0;  // as the packet decoder reads them; 0 when absent
  bool reliable_compact = false;    // the reliable header is in its compact form (flag 0x40)

  std::span<const std::uint8_t> prefix() const;
  std::span<const std::uint8_t> suffix() const;
  // The same template parts (the signature aside).
  bool same_parts(const SideTemplate& other) const;
};

// A packed packet split: views of its template parts and payload in the packet's own bytes, and
// its per-packet fields.
struct TemplateHeader {
  std::span<const std::uint8_t> prefix;
  std::span<const std::uint8_t> suffix;
  // Every byte after the reliable header (or the suffix) up to the CRC-32 trailer.
  std::span<const std::uint8_t> payload;
  std::uint64_t signature = 0;
  std::uint8_t flags = 0;
  std::uint8_t template_flags = 0;
  bool reliable_present = false;
  std::uint8_t reliable_flags = 0;
  bool reliable_compact = false;
  std::uint64_t payload_length = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint32_t data_type = 0;
  std::uint16_t packet_id = 0;
  // The per-packet fields are written as the packet writer writes them (shortest LEB128, the
  // reliable header in its own encoding), so a Compact frame rebuilds these very bytes. Packets
  // from other writers may not be; the frame writer sends those whole.
  bool canonical = true;
};

// Splits a complete packed packet (its trailer is not checked). Unpack "short buffer" for fewer
// than 8 bytes or a bitmap, contract or reliable header running into the trailer, "bad data
// type" above 4095, "packet nonce too large", "source address too large", the LEB128 reader's
// errors; locating the reliable header gives the packet decoder's errors (the wire contract's,
// InvalidType for a type this node does not know and the contract does not shape).
Result<TemplateHeader> decode_template_header(std::span<const std::uint8_t> packet);

// The header signature of template parts: equal parts give equal signatures.
std::uint64_t header_signature(std::uint8_t template_flags, std::span<const std::uint8_t> prefix,
                               std::span<const std::uint8_t> suffix, bool reliable_present,
                               std::uint8_t reliable_flags);

// The template of a split packet, its parts copied into one shared buffer.
SideTemplate make_side_template(const TemplateHeader& header);

// The timestamp a Compact frame carries: the mode and the value (the timestamp itself, its
// difference to the template's context, or nothing).
struct CompactTimestamp {
  CompactTimestampMode mode = CompactTimestampMode::Absolute;
  std::uint64_t value = 0;
};

// The Compact frame (kind 2, 4 or 5 by the mode) of a split packet under `template_id`.
SharedBytes write_compact_frame(const TemplateHeader& header, std::uint32_t template_id,
                                CompactTimestamp stamp);

// A template id at the head of a Full or Compact body: the id and the bytes after it. The LEB128
// reader's errors; Unpack "side template id too large" above the largest u32.
Result<std::pair<std::uint32_t, std::span<const std::uint8_t>>> read_side_template_id(
    std::span<const std::uint8_t> bytes);

// A rebuilt packed packet and its timestamp.
struct ExpandedPacket {
  SharedBytes packet;
  std::uint64_t timestamp = 0;
};

// Rebuilds the packed packet of a Compact body whose flags byte is `flags` and whose fields after
// the template id are `fields`, against `tmpl`; `context` is the template's timestamp context
// (needed by Delta and Omitted). Unpack "side compact flags mismatch", "missing side compact
// timestamp context", "side compact timestamp delta overflow", "side compact reliable seq too
// large", "side compact reliable ack too large", and the LEB128 reader's errors.
Result<ExpandedPacket> expand_compact_frame(const SideTemplate& tmpl, std::uint8_t flags,
                                            std::span<const std::uint8_t> fields,
                                            CompactTimestampMode mode,
                                            std::optional<std::uint64_t> context);

}  // namespace vrelmox
