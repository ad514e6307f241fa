/*
 * Shortens a packed packet by leaving out header bytes that repeat from packet to packet, and puts
 * them back on the other end. decode_template_header cuts a packet into the parts a template keeps
 * and the parts that change. make_side_template stores the former, write_compact_frame sends the
 * latter under a template id, and expand_compact_frame joins both into a packet with a new CRC-32.
 * Because expansion writes the per-packet numbers in their shortest form, the decoder tracks in
 * `canonical` whether the packet would come back byte for byte. Nothing here remembers templates
 * or timestamp contexts: the caller passes them in.
 */
#include "link/side_template.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "link/side_frame.hpp"
#include "wire_format/leb128.hpp"
#include "wire_format/packet_wire.hpp"
#include "wire_format/reliable_header.hpp"

namespace vrelmox {

namespace {

constexpr std::size_t kMinTemplatePacketLen = 8;
constexpr std::uint64_t kMaxTemplateDataType = 4095;

CoreError short_buffer() {
  return CoreError::unpack("short buffer");
}

// Reads one per-packet LEB128 field; clears `canonical` when it is not in its shortest form.
Result<std::uint64_t> read_field(WireCursor& cursor, bool& canonical) {
  const std::uint64_t start = cursor.position;
  auto value = read_uleb128(cursor);
  if (!value) return value;
  // A number may be padded: 80 00 is zero in two bytes, where uleb128_len(0) is 1. Expansion would
  // write the single byte 00, so the packet's bytes and CRC would change.
  const std::uint64_t used = cursor.position - start;
  // Ten bytes are the shortest form only when the last one holds bit 63 alone.
  if (used != uleb128_len(*value) ||
      (used == kMaxUleb128Len && cursor.bytes[start + used - 1] > 1)) {
    canonical = false;
  }
  return value;
}

std::uint64_t mix(std::uint64_t h, std::uint8_t byte) {
  const std::uint64_t x = (h ^ byte) * 0x9E3779B1ull;
  return x ^ (x >> 27);
}

std::span<const std::uint8_t> view(const SharedBytes& bytes) {
  return {bytes->data(), bytes->size()};
}

}  // namespace

std::span<const std::uint8_t> SideTemplate::prefix() const {
  return view(header).first(prefix_len);
}

std::span<const std::uint8_t> SideTemplate::suffix() const {
  return view(header).subspan(prefix_len);
}

bool SideTemplate::same_parts(const SideTemplate& other) const {
  // Compares the contents, as different headers can share a signature: header_signature hashes
  // prefix and suffix without a mark between them. prefix_len matters even when `header` is equal,
  // because the per-packet fields go in at that split.
  return template_flags == other.template_flags && reliable_present == other.reliable_present &&
         reliable_flags == other.reliable_flags && reliable_compact == other.reliable_compact &&
         prefix_len == other.prefix_len && *header == *other.header;
}

std::uint64_t header_signature(std::uint8_t template_flags, std::span<const std::uint8_t> prefix,
                               std::span<const std::uint8_t> suffix, bool reliable_present,
                               std::uint8_t reliable_flags) {
  const std::uint64_t x = (0xD1B54A329C7E01F3ull ^ template_flags) * 0x9E3779B1ull;
  std::uint64_t h = x ^ (x >> 27);
  for (const std::uint8_t b : prefix) h = mix(h, b);
  for (const std::uint8_t b : suffix) h = mix(h, b);
  if (reliable_present) h = mix(h, reliable_flags);
  return h;
}

namespace {

// The per-packet fields after the data type: payload length, timestamp, and the packet id when
// the flags say one follows (at most 16 bits here).
Status read_per_packet_fields(WireCursor& cursor, TemplateHeader& h) {
  auto length = read_field(cursor, h.canonical);
  if (!length) return fail(length.error());
  h.payload_length = *length;
  auto timestamp = read_field(cursor, h.canonical);
  if (!timestamp) return fail(timestamp.error());
  h.timestamp = *timestamp;
  if (h.flags & kWireFlagPacketId) {
    auto id = read_field(cursor, h.canonical);
    if (!id) return fail(id.error());
    if (*id > 0xFFFF) return fail(CoreError::unpack("packet nonce too large"));
    h.packet_id = static_cast<std::uint16_t>(*id);
  }
  return {};
}

// Moves past the suffix a template keeps: the source address, the endpoint bitmap and the
// contract, as the flags say.
Status skip_template_suffix(WireCursor& cursor, std::uint8_t flags) {
  // The numbers of the suffix are read without read_field because the template keeps these bytes
  // as they are: a padded number here comes back unchanged and does not touch `canonical`.
  auto address = read_uleb128(cursor);
  if (!address) return fail(address.error());
  if (*address > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::unpack("source address too large"));
  }
  if (flags & kWireFlagBitmap) {
    if (cursor.remaining() < kEndpointBitmapLen) return fail(short_buffer());
    cursor.position += kEndpointBitmapLen;
  }
  if (flags & kWireFlagContract) {
    auto contract_len = read_uleb128(cursor);
    if (!contract_len) return fail(contract_len.error());
    // Compared with what remains, not by adding to the position, so a huge length cannot wrap the
    // sum round and pass.
    if (cursor.remaining() < *contract_len) return fail(short_buffer());
    cursor.position += *contract_len;
  }
  return {};
}

// Reads the reliable header at the cursor into `h`. A header not written the way the packet
// writer writes it (its bytes from `start` on) leaves the packet no longer canonical.
Status read_template_reliable(WireCursor& cursor, std::uint64_t start, TemplateHeader& h) {
  h.reliable_compact = (h.flags & kWireFlagCompactReliable) != 0;
  auto header = read_reliable_header(cursor, h.reliable_compact);
  if (!header) {
    const CoreError& error = header.error();
    // Running out of bytes here gets the same error as a packet, bitmap or contract that is too
    // short; other errors pass through unchanged.
    if (error.kind() == ErrorKind::Unpack && error.text() == "short read") {
      return fail(short_buffer());
    }
    return fail(error);
  }
  h.reliable_flags = header->flags;
  h.seq = header->seq;
  h.ack = header->ack;
  std::uint8_t rewritten[kReliableHeaderFullLen + 2];
  const std::uint8_t* end = put_reliable_header(*header, h.reliable_compact, rewritten);
  const std::size_t used = static_cast<std::size_t>(cursor.position - start);
  if (static_cast<std::size_t>(end - rewritten) != used ||
      std::memcmp(rewritten, cursor.bytes + start, used) != 0) {
    h.canonical = false;
  }
  return {};
}

}  // namespace

Result<TemplateHeader> decode_template_header(std::span<const std::uint8_t> packet) {
  // Eight bytes leave at least four after the CRC-32 is cut off, so reading the flags and stepping
  // over the NEP byte stay inside `body`.
  if (packet.size() < kMinTemplatePacketLen) return fail(short_buffer());
  const std::span<const std::uint8_t> body = packet.first(packet.size() - kWireTrailerLen);
  TemplateHeader h;
  h.flags = body[0];
  WireCursor cursor(body);
  cursor.position = 2;  // flags and NEP

  auto type = read_uleb128(cursor);
  if (!type) return fail(type.error());
  if (*type > kMaxTemplateDataType) return fail(CoreError::unpack("bad data type"));
  h.data_type = static_cast<std::uint32_t>(*type);
  // Starts at the NEP byte; the flags stay out because each compact frame carries its own. Data
  // type 300 takes two LEB128 bytes, so the cursor stands at 4 and the prefix is bytes 1 to 3.
  h.prefix = body.subspan(1, cursor.position - 1);
  if (Status fields = read_per_packet_fields(cursor, h); !fields) return fail(fields.error());

  const std::uint64_t suffix_start = cursor.position;
  if (Status skipped = skip_template_suffix(cursor, h.flags); !skipped) {
    return fail(skipped.error());
  }
  const std::uint64_t suffix_end = cursor.position;
  h.suffix = body.subspan(suffix_start, suffix_end - suffix_start);

  // Whether a reliable header follows is the packet decoder's answer (the local schema or the
  // contract's bit), with its errors.
  WireCursor prelude(body);
  auto skim = skim_wire_prelude(prelude);
  if (!skim) return fail(skim.error());
  h.reliable_present = skim->reliable_follows;
  if (h.reliable_present) {
    if (Status read = read_template_reliable(cursor, suffix_end, h); !read) {
      return fail(read.error());
    }
  }
  h.payload = body.subspan(cursor.position);
  h.template_flags = h.flags & kTemplateFlagMask;
  h.signature =
      header_signature(h.template_flags, h.prefix, h.suffix, h.reliable_present, h.reliable_flags);
  return h;
}

SideTemplate make_side_template(const TemplateHeader& h) {
  // Copied into storage of its own, since the spans in `h` point into the packet and the template
  // may outlive it.
  std::vector<std::uint8_t> parts;
  parts.reserve(h.prefix.size() + h.suffix.size());
  parts.insert(parts.end(), h.prefix.begin(), h.prefix.end());
  parts.insert(parts.end(), h.suffix.begin(), h.suffix.end());
  SideTemplate t;
  t.header = make_shared_bytes(std::move(parts));
  t.prefix_len = static_cast<std::uint32_t>(h.prefix.size());
  t.signature = h.signature;
  t.template_flags = h.template_flags;
  t.reliable_present = h.reliable_present;
  // Cleared when there is no reliable header, because same_parts compares these two fields even
  // then.
  t.reliable_flags = h.reliable_present ? h.reliable_flags : 0;
  t.reliable_compact = h.reliable_present && h.reliable_compact;
  return t;
}

SharedBytes write_compact_frame(const TemplateHeader& h, std::uint32_t template_id,
                                CompactTimestamp stamp) {
  SideFrameKind kind = SideFrameKind::Compact;
  if (stamp.mode == CompactTimestampMode::Delta) kind = SideFrameKind::CompactDelta;
  if (stamp.mode == CompactTimestampMode::Omitted) kind = SideFrameKind::CompactOmittedTimestamp;
  // flags, then at most five LEB128 fields.
  std::uint8_t fields[1 + 5 * kMaxUleb128Len];
  std::uint8_t* out = fields;
  *out++ = h.flags;
  out = put_uleb128(template_id, out);
  out = put_uleb128(h.payload_length, out);
  // An omitted timestamp takes no byte at all, so the frame kind is the only sign of it and the
  // reader must already have the value.
  if (stamp.mode != CompactTimestampMode::Omitted) out = put_uleb128(stamp.value, out);
  if (h.flags & kWireFlagPacketId) out = put_uleb128(h.packet_id, out);
  if (h.reliable_present) {
    out = put_uleb128(h.seq, out);
    out = put_uleb128(h.ack, out);
  }
  const auto fields_len = static_cast<std::size_t>(out - fields);
  std::vector<std::uint8_t> frame = begin_side_frame(kind, fields_len + h.payload.size());
  frame.insert(frame.end(), fields, out);
  frame.insert(frame.end(), h.payload.begin(), h.payload.end());
  return finish_side_frame(std::move(frame));
}

Result<std::pair<std::uint32_t, std::span<const std::uint8_t>>> read_side_template_id(
    std::span<const std::uint8_t> bytes) {
  // `bytes` must start at the id itself, so for a compact body the caller first steps over the
  // flags byte that write_compact_frame puts in front. The returned rest is a view into `bytes`,
  // not a copy.
  WireCursor cursor(bytes);
  auto id = read_uleb128(cursor);
  if (!id) return fail(id.error());
  if (*id > std::numeric_limits<std::uint32_t>::max()) {
    return fail(CoreError::unpack("side template id too large"));
  }
  return std::pair{static_cast<std::uint32_t>(*id), cursor.rest()};
}

Result<ExpandedPacket> expand_compact_frame(const SideTemplate& tmpl, std::uint8_t flags,
                                            std::span<const std::uint8_t> fields,
                                            CompactTimestampMode mode,
                                            std::optional<std::uint64_t> context) {
  // Bits outside the mask may differ from packet to packet; those inside belong to the template,
  // and a mismatch means the frame was not made from this one.
  if ((flags & kTemplateFlagMask) != tmpl.template_flags) {
    return fail(CoreError::unpack("side compact flags mismatch"));
  }
  WireCursor cursor(fields);
  auto length = read_uleb128(cursor);
  if (!length) return fail(length.error());
  std::uint64_t timestamp = 0;
  if (mode == CompactTimestampMode::Omitted) {
    if (!context) return fail(CoreError::unpack("missing side compact timestamp context"));
    timestamp = *context;
  } else {
    auto value = read_uleb128(cursor);
    if (!value) return fail(value.error());
    timestamp = *value;
    if (mode == CompactTimestampMode::Delta) {
      if (!context) return fail(CoreError::unpack("missing side compact timestamp context"));
      // With context 1000 and a delta of 5 the timestamp is 1005. The sum must fit in 64 bits, as
      // a wrapped one would look like a valid earlier time.
      if (__builtin_add_overflow(*context, *value, &timestamp)) {
        return fail(CoreError::unpack("side compact timestamp delta overflow"));
      }
    }
  }
  std::uint64_t packet_id = 0;
  if (flags & kWireFlagPacketId) {
    auto id = read_uleb128(cursor);
    if (!id) return fail(id.error());
    packet_id = *id;
  }
  ReliableHeader reliable{0, 0, tmpl.reliable_flags};
  if (tmpl.reliable_present) {
    auto seq = read_uleb128(cursor);
    if (!seq) return fail(seq.error());
    // Checked before the casts below, which would otherwise cut the number to its low 32 bits:
    // 4294967297 would become 1.
    if (*seq > std::numeric_limits<std::uint32_t>::max()) {
      return fail(CoreError::unpack("side compact reliable seq too large"));
    }
    auto ack = read_uleb128(cursor);
    if (!ack) return fail(ack.error());
    if (*ack > std::numeric_limits<std::uint32_t>::max()) {
      return fail(CoreError::unpack("side compact reliable ack too large"));
    }
    reliable.seq = static_cast<std::uint32_t>(*seq);
    reliable.ack = static_cast<std::uint32_t>(*ack);
  }
  const std::span<const std::uint8_t> payload = cursor.rest();

  std::uint8_t fields_out[3 * kMaxUleb128Len + kReliableHeaderFullLen + 2];
  std::uint8_t* out = put_uleb128(*length, fields_out);
  out = put_uleb128(timestamp, out);
  if (flags & kWireFlagPacketId) out = put_uleb128(packet_id, out);
  // The reliable header is built in the same buffer but belongs after the suffix, so this mark
  // splits the buffer into two runs that are inserted separately.
  std::uint8_t* const reliable_at = out;
  if (tmpl.reliable_present) out = put_reliable_header(reliable, tmpl.reliable_compact, out);
  const std::span<const std::uint8_t> prefix = tmpl.prefix();
  const std::span<const std::uint8_t> suffix = tmpl.suffix();

  std::vector<std::uint8_t> packet;
  packet.reserve(1 + tmpl.header->size() + static_cast<std::size_t>(out - fields_out) +
                 payload.size() + kWireTrailerLen);
  // From here the order must mirror the cuts of decode_template_header: flags, prefix, per-packet
  // fields, suffix, reliable header, payload. Swapping two parts would give a packet that reads
  // differently.
  packet.push_back(flags);
  packet.insert(packet.end(), prefix.begin(), prefix.end());
  packet.insert(packet.end(), fields_out, reliable_at);
  packet.insert(packet.end(), suffix.begin(), suffix.end());
  packet.insert(packet.end(), reliable_at, out);
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Runs last, since the CRC covers every byte before it.
  append_crc32(packet);
  // The absolute timestamp goes back with the packet, so the caller has it even when the frame
  // carried a delta or none.
  return ExpandedPacket{make_shared_bytes(std::move(packet)), timestamp};
}

}  // namespace vrelmox
