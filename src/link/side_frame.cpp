/*
 * Builds and reads frames made of three magic bytes, a kind byte, the body and a little-endian
 * CRC-32 of all that precedes it. A writer calls begin_side_frame, appends the body and passes the
 * vector to finish_side_frame; side_frame_wrap does this for a ready body. parse_side_frame
 * reverses it, and parse_side_chunk splits a chunk's body further.
 */
#include "link/side_frame.hpp"

#include "wire_format/crc32.hpp"

namespace vrelmox {

namespace {

constexpr std::uint8_t kMagic[3] = {'V', 'D', 'T'};

std::uint32_t get_le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// Low byte first: 0x0102 with width 2 appends 02, 01. Width must not exceed 8, the bytes in value.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Covers everything already in `out`, so it must come last.
void append_crc32(std::vector<std::uint8_t>& out) {
  append_le(out, crc32_slice16(0, out), 4);
}

std::vector<std::uint8_t> begin_side_frame(SideFrameKind kind, std::size_t body_capacity) {
  std::vector<std::uint8_t> frame;
  frame.reserve(kSideFrameOverhead + body_capacity);
  // Byte by byte: a range insert into the freshly reserved vector makes g++ 12 at -O2 warn of
  // an overflow (-Wstringop-overflow) that cannot happen.
  for (const std::uint8_t byte : kMagic) frame.push_back(byte);
  frame.push_back(static_cast<std::uint8_t>(kind));
  return frame;
}

SharedBytes finish_side_frame(std::vector<std::uint8_t> frame) {
  append_crc32(frame);
  return make_shared_bytes(std::move(frame));
}

SharedBytes side_frame_wrap(std::uint8_t kind, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame = begin_side_frame(static_cast<SideFrameKind>(kind), body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  return finish_side_frame(std::move(frame));
}

// Checks length and magic only; the kind may be unknown and the checksum wrong.
std::optional<std::uint8_t> side_frame_kind_byte(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSideFrameOverhead || bytes[0] != kMagic[0] || bytes[1] != kMagic[1] ||
      bytes[2] != kMagic[2]) {
    return std::nullopt;
  }
  return bytes[3];
}

Result<std::optional<SideFrameView>> parse_side_frame(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint8_t> kind = side_frame_kind_byte(bytes);
  // Bytes that are no side frame give an empty optional, not an error, so callers can tell them
  // from a damaged frame.
  if (!kind) return std::optional<SideFrameView>();
  // A 5-byte body makes a 13-byte frame, whose first 9 bytes are covered.
  const std::size_t covered = bytes.size() - kSideFrameCrcLen;
  if (crc32_slice16(0, bytes.first(covered)) != get_le(bytes.data() + covered, 4)) {
    return fail(CoreError::unpack("side transport crc32 mismatch"));
  }
  if (*kind < static_cast<std::uint8_t>(SideFrameKind::Full) ||
      *kind > static_cast<std::uint8_t>(SideFrameKind::CompactOmittedTimestamp)) {
    return fail(CoreError::unpack("unknown side transport frame"));
  }
  // The body points into `bytes`, which must outlive the view.
  return std::optional<SideFrameView>(
      SideFrameView{static_cast<SideFrameKind>(*kind),
                    bytes.subspan(kSideFrameHeadLen, covered - kSideFrameHeadLen)});
}

Result<SideChunk> parse_side_chunk(std::span<const std::uint8_t> body) {
  if (body.size() < kSideChunkHeadLen) return fail(CoreError::unpack("short side chunk frame"));
  return SideChunk{get_le(body.data(), 4), static_cast<std::uint16_t>(get_le(body.data() + 4, 2)),
                   static_cast<std::uint16_t>(get_le(body.data() + 6, 2)),
                   body.subspan(kSideChunkHeadLen)};
}

}  // namespace vrelmox
