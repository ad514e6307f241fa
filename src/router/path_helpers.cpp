#include "router/path_helpers.hpp"

#include "wire_format/crc32.hpp"

namespace vrelmox::paths {

Result<std::span<const std::uint8_t>> checked_frame_body(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kWireTrailerLen) return fail(CoreError::unpack("short buffer"));
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  const std::uint8_t* t = bytes.data() + body.size();
  const std::uint32_t stored = std::uint32_t{t[0]} | (std::uint32_t{t[1]} << 8) |
                               (std::uint32_t{t[2]} << 16) | (std::uint32_t{t[3]} << 24);
  if (crc32_slice16(0, body) != stored) return fail(CoreError::unpack("crc32 mismatch"));
  return body;
}

Result<WireHeader> read_checked_header(std::span<const std::uint8_t> bytes) {
  auto body = checked_frame_body(bytes);
  if (!body) return fail(body.error());
  return read_packet_header(*body);
}

std::uint64_t plaintext_packed_length(const Packet& packet) {
  if (!packet.shape_override() && packet.sender_hashes().empty()) return packet.wire_size();
  auto bytes = pack_packet(packet);
  return bytes ? bytes_of(*bytes).size() : 0;
}

Result<Packet> decoded_form(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) return *decoded;
  return unpack_packet(bytes_of(*packet.packed()));
}

}  // namespace vrelmox::paths
