/*
 * Tells end-to-end acknowledgements from other packets and reads what they carry: a 64-bit
 * identity from the payload and the address of the acknowledging node from the sender. The
 * questions are answered for decoded packets and for packed bytes, where the header settles what
 * it can before the costlier unpacking. Building the acknowledgement sender and resolving it to an
 * address each keep their last result per thread, so repeated calls with the same string skip the
 * work.
 */
#include "link/e2e_ack.hpp"

#include <string>

#include "config/registry.hpp"
#include "queue/packet_paths.hpp"
#include "wire_format/address_book.hpp"
#include "wire_format/node_key.hpp"

namespace vrelmox {
namespace {

// Lowest byte first on any host: 01 02 followed by six zeros gives 513. Nothing here checks the
// length, so callers must first make sure of 8 bytes.
std::uint64_t le_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

bool acknowledgement_of(const Packet& packet) {
  return packet.data_type() == kTypeReliableAck &&
         (is_e2e_ack_sender(packet.sender_view()) ||
          is_unnamed_e2e_ack(packet.sender_view(), packet.data_type(), packet.payload()));
}

Result<std::optional<std::uint64_t>> parse_decoded(const Packet& packet) {
  // This test comes first so that a packet of another kind gives an empty result, not an error.
  // Only a packet whose sender marks it as an acknowledgement can fail on its length, since the
  // unnamed form already requires 8 bytes.
  if (!acknowledgement_of(packet)) return std::optional<std::uint64_t>();
  if (packet.payload().size() != 8) return fail(CoreError::unpack("bad reliable e2e ack payload"));
  return std::optional(le_u64(packet.payload()));
}

}  // namespace

bool tracked_end_to_end(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) {
    return e2e_covers_type(decoded->data_type()) &&
           (data_type_is_reliable(decoded->data_type()) || !decoded->sender_hashes().empty());
  }
  // A packed item is judged from its header alone; one whose header cannot be read counts as
  // untracked.
  auto header = peek_header(paths::bytes_of(*packet.packed()));
  if (!header || !e2e_covers_type(header->data_type)) return false;
  return data_type_is_reliable(header->data_type) ||
         (header->sender_hashes && !header->sender_hashes->empty());
}

SharedString e2e_ack_sender_of(const SharedString& sender_id) {
  // Holding the sender id keeps another string from taking its place in memory: the same pointer
  // means the same id.
  struct Kept {
    SharedString sender_id;
    SharedString ack_sender;
  };
  thread_local Kept kept;
  // The first test matters for a null sender id: it equals the initial empty entry, and without
  // the test the first call would return a null string.
  if (!kept.ack_sender || kept.sender_id != sender_id) {
    std::string text(kE2eAckSender);
    text.push_back(':');
    if (sender_id) text.append(*sender_id);
    kept = Kept{sender_id, make_shared_string(text)};
  }
  return kept.ack_sender;
}

bool is_unnamed_e2e_ack(std::string_view sender, std::uint32_t type,
                        std::span<const std::uint8_t> payload) {
  if (type != kTypeReliableAck || payload.size() != 8 || !unnamed_wire_address(sender)) {
    return false;
  }
  // The low half of the identity is read as a data type, and a registered one rules the packet
  // out: a payload starting 05 00 00 00 is refused if type 5 exists.
  const std::uint32_t named_type = std::uint32_t{payload[0]} | std::uint32_t{payload[1]} << 8 |
                                   std::uint32_t{payload[2]} << 16 |
                                   std::uint32_t{payload[3]} << 24;
  return !SchemaRegistry::global().data_type_exists(named_type);
}

std::optional<std::uint64_t> e2e_ack_sender_address(std::string_view sender) {
  constexpr std::size_t kPrefix = kE2eAckSender.size() + 1;  // "E2EACK:"
  if (const auto address = unnamed_wire_address(sender)) return *address;
  // A bare prefix with no name after it is refused; "E2EACK:n1" yields the hash of "n1".
  if (sender.size() <= kPrefix || !sender.starts_with(kE2eAckSender) ||
      sender[kE2eAckSender.size()] != ':') {
    return std::nullopt;
  }
  return sender_hash(sender.substr(kPrefix));
}

std::optional<std::uint64_t> e2e_ack_sender_address(const SharedString& sender) {
  // Holding the text keeps another string from taking its place in memory: the same pointer
  // means the same text.
  struct Kept {
    SharedString sender;
    std::optional<std::uint64_t> address;
  };
  thread_local Kept kept;
  if (!sender) return std::nullopt;
  // A sender that gives no address is kept too, so it is not parsed again.
  if (kept.sender != sender) kept = Kept{sender, e2e_ack_sender_address(*sender)};
  return kept.address;
}

std::optional<std::uint64_t> e2e_ack_identity(const Packet& packet) {
  if (packet.payload().size() != 8 || !acknowledgement_of(packet)) return std::nullopt;
  return le_u64(packet.payload());
}

std::optional<PackedE2eAck> read_packed_e2e_ack(std::span<const std::uint8_t> bytes,
                                                const CheckedPacket& checked) {
  const WireHeader& h = checked.header;
  // A compressed or sealed payload cannot be read in place, so such packets give no result here.
  if (h.data_type != kTypeReliableAck || !h.sender ||
      (h.flags & (kWireFlagCompressed | kWireFlagSealed)) || h.reliable ||
      checked.packet_id_too_large || h.payload_length != 8 || bytes.size() < kWireTrailerLen) {
    return std::nullopt;
  }
  const auto body = bytes.first(bytes.size() - kWireTrailerLen);
  // The offset is compared first because the unsigned subtraction would wrap if it lay past the
  // body.
  if (checked.payload_offset > body.size() || body.size() - checked.payload_offset != 8) {
    return std::nullopt;
  }
  // What Packet::validate checks of the packet unpacking would build.
  const auto payload = body.subspan(checked.payload_offset);
  if (!is_e2e_ack_sender(*h.sender) && !is_unnamed_e2e_ack(*h.sender, h.data_type, payload)) {
    return std::nullopt;
  }
  // A shape given in the header takes precedence over the registry's.
  if (h.endpoints->empty() ||
      !check_payload_shape(h.shape ? *h.shape : checked.registry_shape, payload)) {
    return std::nullopt;
  }
  return PackedE2eAck{le_u64(payload), *h.sender};
}

Result<std::optional<std::uint64_t>> parse_e2e_ack(const PacketForm& item) {
  if (const Packet* decoded = item.packet()) return parse_decoded(*decoded);
  const auto bytes = paths::bytes_of(*item.packed());
  // The header alone tells most packets apart; only data type 1 is decoded.
  if (auto wire = paths::read_checked_header(bytes)) {
    if (wire->reliable && (wire->reliable->flags & kReliableControl)) {
      return std::optional<std::uint64_t>();
    }
    if (wire->data_type != kTypeReliableAck) return std::optional<std::uint64_t>();
  }
  auto decoded = unpack_packet(bytes);
  if (!decoded) return fail(decoded.error());
  return parse_decoded(*decoded);
}

}  // namespace vrelmox
