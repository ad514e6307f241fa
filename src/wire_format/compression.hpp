// Payload compression of packed packets: one zstd frame at level 1, kept only when it saves at
// least two bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/error.hpp"

namespace vrelmox {

// The largest payload, plaintext or inflated buffer the wire readers allocate. A peer declares
// payload and plaintext lengths; anything above this is refused before memory is reserved.
inline constexpr std::uint64_t kMaxWirePayloadBytes = 16u * 1024u * 1024u;

// The writers' refusal of a payload above kMaxWirePayloadBytes: bytes no reader would take are
// never packed.
inline CoreError payload_too_large_error() {
  return CoreError::packet_too_large("packet payload too large");
}

// Result of compress_payload: `bytes` is either `frame` (compressed) or the caller's payload
// (unchanged, borrowed).
struct CompressedPayload {
  bool compressed = false;
  std::vector<std::uint8_t> frame;
  std::span<const std::uint8_t> bytes;
};

// True when compress_payload offers a payload of `length` bytes to zstd: at least
// `payload_compress_threshold` bytes, and more than 2.
bool compression_offered(std::size_t length);

// Compresses a payload that compression_offered accepts; returns it unchanged when it is not
// offered or the frame would not be at least 2 bytes smaller. Never fails.
CompressedPayload compress_payload(std::span<const std::uint8_t> payload);

// Inflates one frame to exactly expected_length bytes. Errors: Unpack "decompression failed"
// (corrupt frame, a frame declaring more than expected_length or no size, expected_length above
// kMaxWirePayloadBytes), Unpack "decompressed size mismatch" (the frame holds fewer bytes).
Result<std::vector<std::uint8_t>> decompress_payload(std::span<const std::uint8_t> frame,
                                                     std::uint64_t expected_length);

}  // namespace vrelmox
