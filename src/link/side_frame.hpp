// The side frame envelope that packed sides may wrap packed packets in:
//
//   "VDT" | kind u8 | body | CRC-32 u32 LE of every byte before it
//
// Kinds: 1 Full (LEB128 template id, then the whole packed packet), 2 Compact, 4 CompactDelta and
// 5 CompactOmittedTimestamp (a Compact body, link/side_template.hpp), 3 Chunk (transfer id u32 LE,
// chunk index u16 LE, chunk count u16 LE, then the chunk's bytes). Bytes shorter than a frame or
// without the magic are an unframed packed packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"

namespace vrelmox {

enum class SideFrameKind : std::uint8_t {
  Full = 1,
  Compact = 2,
  Chunk = 3,
  CompactDelta = 4,
  CompactOmittedTimestamp = 5,
};

// Magic and kind before the body, CRC-32 after it.
inline constexpr std::size_t kSideFrameHeadLen = 4;
inline constexpr std::size_t kSideFrameCrcLen = 4;
inline constexpr std::size_t kSideFrameOverhead = kSideFrameHeadLen + kSideFrameCrcLen;
// A Chunk frame's transfer id, index and count, and its whole fixed overhead.
inline constexpr std::size_t kSideChunkHeadLen = 8;
inline constexpr std::size_t kSideChunkOverhead = kSideFrameOverhead + kSideChunkHeadLen;
// A transfer is cut into at most this many chunks (the count is a u16).
inline constexpr std::uint64_t kMaxSideChunks = 0xFFFF;

// Appends `value` as `width` little-endian bytes.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width);
// Appends the CRC-32 of every byte in `out`, little-endian: the trailer of frames and packets.
void append_crc32(std::vector<std::uint8_t>& out);

// A frame buffer with the magic and kind written and room reserved for `body_capacity` body
// bytes and the CRC; the caller appends the body and hands it to finish_side_frame.
std::vector<std::uint8_t> begin_side_frame(SideFrameKind kind, std::size_t body_capacity);
// Appends the CRC-32 of everything in `frame` and shares the bytes.
SharedBytes finish_side_frame(std::vector<std::uint8_t> frame);

// A frame of `kind` around `body`: body length + 8 bytes. The kind byte is written as given.
SharedBytes side_frame_wrap(std::uint8_t kind, std::span<const std::uint8_t> body);

// One received byte string opened: its kind and body, or none for an unframed packed packet.
struct SideFrameView {
  SideFrameKind kind;
  std::span<const std::uint8_t> body;
};

// The kind byte of bytes shaped like a frame (at least 8 bytes, beginning with the magic), before
// any check of the CRC or the kind; none for bytes that are no frame.
std::optional<std::uint8_t> side_frame_kind_byte(std::span<const std::uint8_t> bytes);

// Unpack "side transport crc32 mismatch" (checked first), Unpack "unknown side transport frame"
// for a kind outside 1 to 5. Never fails on bytes that are no frame.
Result<std::optional<SideFrameView>> parse_side_frame(std::span<const std::uint8_t> bytes);

// The fields of a Chunk frame's body; Unpack "short side chunk frame" when the frame is shorter
// than 16 bytes. The data may be empty.
struct SideChunk {
  std::uint32_t transfer_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::span<const std::uint8_t> data;
};
Result<SideChunk> parse_side_chunk(std::span<const std::uint8_t> body);

}  // namespace vrelmox
