/*
 * Reads a packet's header, packed length or decoded form, passing on read and unpack errors.
 */
#include "router/path_helpers.hpp"

namespace vrelmox::paths {

Result<WireHeader> read_checked_header(std::span<const std::uint8_t> bytes) {
  auto checked = read_checked_packet(bytes);
  if (!checked) return fail(checked.error());
  return checked->header;
}

std::uint64_t plaintext_packed_length(const Packet& packet) {
  // Without a shape override or sender hashes, wire_size() answers without packing.
  if (!packet.shape_override() && packet.sender_hashes().empty()) return packet.wire_size();
  auto bytes = pack_packet(packet);
  // A packet that cannot be packed counts as 0 bytes.
  return bytes ? bytes_of(*bytes).size() : 0;
}

Result<Packet> decoded_form(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) return *decoded;
  return unpack_packet(bytes_of(*packet.packed()));
}

}  // namespace vrelmox::paths
