/*
 * Answers questions about packets held decoded or packed: type, destinations, endpoints, length
 * and identity. A decoded packet answers from its own fields; packed bytes have their header read
 * first, and a failed read is passed on as the error. The identity functions return a value even
 * for unreadable bytes, falling back to a fold over the raw buffer or to the decoded packet where
 * one is given.
 */
#include "queue/packet_paths.hpp"

#include <utility>

namespace vrelmox::paths {

Result<WireHeader> read_checked_header(std::span<const std::uint8_t> bytes) {
  auto checked = read_checked_packet(bytes);
  if (!checked) return fail(checked.error());
  return checked->header;
}

// A packet with a shape override or sender hashes is packed in full just to be measured, and gives
// 0 when packing fails.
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

namespace vrelmox {

using paths::bytes_of;

// The form must be the packed one, since packed() is dereferenced without a test; a null buffer is
// read as empty bytes.
Result<std::uint32_t> packed_header_type(const PacketForm& packet) {
  const SharedBytes& bytes = *packet.packed();
  auto header =
      peek_header(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>());
  if (!header) return fail(header.error());
  return header->data_type;
}

Result<SharedHashList> packet_destination_view(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) return decoded->shared_sender_hashes();
  auto header = peek_header(bytes_of(*packet.packed()));
  if (!header) return fail(header.error());
  // The header is a local, so its list is moved out rather than copied.
  return std::move(header->sender_hashes);
}

// The result depends on the order of the bytes, and empty input gives the start value unchanged.
std::uint64_t raw_bytes_identity(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::uint8_t b : bytes) h = identity_fold(h, b);
  return h;
}

std::uint64_t sequenced_identity(std::uint64_t identity, std::uint32_t seq) {
  // For seq 0x01020304 the bytes are folded as 04, 03, 02, 01; zero bytes are folded too, so four
  // steps are always made.
  for (int shift = 0; shift < 32; shift += 8) {
    identity = identity_fold(identity, static_cast<std::uint8_t>(seq >> shift));
  }
  return identity;
}

std::uint64_t packet_identity(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) return packet_dedup_hash(*decoded);
  const auto bytes = paths::bytes_of(*packet.packed());
  if (auto hash = packed_dedup_hash(bytes)) return *hash;
  return raw_bytes_identity(bytes);
}

// `checked` must be the result of reading these same bytes, because the hash is taken from both
// together.
std::uint64_t packed_identity(std::span<const std::uint8_t> bytes,
                              const Result<CheckedPacket>& checked) {
  // Bytes that do not read with their trailer checked do not give packed_dedup_hash either.
  if (checked) {
    if (auto hash = packed_dedup_hash_checked(bytes, *checked)) return *hash;
  }
  return raw_bytes_identity(bytes);
}

// Unlike packet_identity, unreadable bytes lead to the decoded packet's hash and not to the raw
// fold.
std::uint64_t packet_dedup_id(std::span<const std::uint8_t> bytes, const Packet& packet) {
  if (auto hash = packed_dedup_hash(bytes)) return *hash;
  return packet_dedup_hash(packet);
}

Result<std::pair<std::uint32_t, std::vector<std::uint32_t>>> packet_endpoint_list(
    const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) {
    // Endpoint ids 7, 3, 7 come back as 3, 7, and the packet's own list keeps its order.
    return std::pair(decoded->data_type(), paths::sorted_unique(decoded->endpoints()));
  }
  auto header = peek_header(bytes_of(*packet.packed()));
  if (!header) return fail(header.error());
  return std::pair(header->data_type, paths::sorted_unique(*header->endpoints));
}

}  // namespace vrelmox
