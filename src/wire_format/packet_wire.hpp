// The packet wire format: the bytes every node puts on every link for one packet.
//
//   flags u8 | NEP u8 | type LEB | payload length LEB | timestamp LEB | [packet id LEB]
//   | source address LEB | [endpoint bitmap 32] | [contract length LEB, contract]
//   | [reliable header] | payload, compressed payload or end-to-end envelope | CRC-32 u32 LE
//
// The bitmap is left out when the endpoints equal the type's default endpoints (and no contract
// is present); whether a reliable header is present follows from the receiver's schema or the
// contract's bit 2. Readers take the sender's name from the wire address book.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/error.hpp"
#include "config/registry.hpp"  // kMaxWireDataType
#include "config/schema.hpp"
#include "config/shared.hpp"
#include "packet/packet.hpp"
#include "wire_format/leb128.hpp"
#include "wire_format/reliable_header.hpp"

namespace vrelmox {

// Bits of the flags byte.
inline constexpr std::uint8_t kWireFlagCompressed = 0x01;       // payload (or plaintext) is zstd
inline constexpr std::uint8_t kWireFlagContract = 0x04;         // a wire contract is present
inline constexpr std::uint8_t kWireFlagPacketId = 0x08;         // a packet id is present
inline constexpr std::uint8_t kWireFlagSealed = 0x10;           // end-to-end envelope
inline constexpr std::uint8_t kWireFlagBitmap = 0x20;           // endpoint bitmap is present
inline constexpr std::uint8_t kWireFlagCompactReliable = 0x40;  // reliable header is compact

// Bits of the contract's presence byte.
inline constexpr std::uint8_t kContractHasHashes = 0x01;
inline constexpr std::uint8_t kContractHasShape = 0x02;
inline constexpr std::uint8_t kContractReliableFollows = 0x04;

inline constexpr std::size_t kWireTrailerLen = 4;
inline constexpr std::size_t kEndpointBitmapLen = 32;
// Envelope limits; the writer uses a 12-byte nonce.
inline constexpr std::size_t kE2eNonceLen = 12;
inline constexpr std::size_t kE2eMaxNonceLen = 64;
inline constexpr std::size_t kE2eMaxTagLen = 32;

// The header of packed bytes as peek_header gives it. `sender_hashes` and `endpoints` are never
// null.
struct PacketHeader {
  std::uint32_t data_type = 0;
  SharedString sender;
  std::uint32_t source_address = 0;
  SharedIdList endpoints;
  std::uint64_t timestamp = 0;
  std::optional<WireShape> shape;  // the contract's shape, absent when none
  SharedHashList sender_hashes;
};

// The header of packed bytes without their trailer, with the reliable header when the packet
// carries one (read_packet_header): what peek_header gives, and the fields after it.
struct WireHeader : PacketHeader {
  std::optional<ReliableHeader> reliable;
  std::uint8_t flags = 0;
  std::uint16_t packet_id = 0;  // low 16 bits of the id on the wire (0 when none)
  std::uint64_t payload_length = 0;
};

// A decoded wire contract. `sender_hashes` is never null.
struct WireContract {
  std::optional<WireShape> shape;
  SharedHashList sender_hashes;
  bool reliable_follows = false;
};

// ---- writer ------------------------------------------------------------------------------------

// Packs a packet. `reliable` is written when given; `shape` and `sender_hashes` go into the wire
// contract (written only when the shape is present or the list is not empty) in place of the
// packet's own; `e2e_key_id` seals the (compressed) payload in an end-to-end envelope.
// Errors: InvalidType for a data type id above kMaxWireDataType (no reader would accept the
// bytes); PacketTooLarge "packet payload too large" for a payload above kMaxWirePayloadBytes
// (the same); Pack "too many endpoints" when the packet addresses all 256 wire endpoint ids (NEP
// cannot count them); when sealing, the errors of crypto_seal unchanged, and SizeMismatchError
// for a seal result larger than its capacities. `block` says where the buffer's block comes
// from (a recycled one for bytes kept only until the next packet or so).
Result<SharedBytes> pack_packet_wire(const Packet& packet,
                                     const std::optional<ReliableHeader>& reliable,
                                     const std::optional<WireShape>& shape,
                                     std::span<const std::uint64_t> sender_hashes,
                                     std::optional<std::uint32_t> e2e_key_id,
                                     BufferBlock block = BufferBlock::Fresh);

// pack_packet_wire's bytes written into `scratch` when they fit, else into a new buffer left in
// `spill`: the bytes written, valid while both live. For bytes needed only for a moment (a
// callback that takes a span).
Result<std::span<const std::uint8_t>> pack_packet_wire_to(
    const Packet& packet, const std::optional<ReliableHeader>& reliable,
    const std::optional<WireShape>& shape, std::span<const std::uint64_t> sender_hashes,
    std::optional<std::uint32_t> e2e_key_id, std::span<std::uint8_t> scratch, SharedBytes& spill);

// Plaintext packing with the packet's own shape override and sender hashes, and the reliable
// header {seq 0, ack 0, flags 0x80} when the local schema marks the type reliable. The only
// errors are pack_packet_wire's refusals of a type or an endpoint set the wire cannot carry.
Result<SharedBytes> pack_packet(const Packet& packet);
// The same with the given reliable header.
Result<SharedBytes> pack_plaintext(const Packet& packet, const ReliableHeader& header);
// pack_packet's bytes written straight into `out` when they fit (nothing is written otherwise);
// their length either way.
Result<std::size_t> pack_packet_into(const Packet& packet, std::span<std::uint8_t> out);

// What the writer reads of a packet: a Packet's fields, or the same fields of a packet that a
// caller describes without building one (the C interface packs from the caller's view). The
// data size is the payload's length.
struct WireFields {
  std::uint32_t data_type = 0;
  std::uint16_t packet_id = 0;
  std::uint64_t timestamp = 0;
  const SharedString* sender = nullptr;  // never null
  std::span<const std::uint32_t> endpoints;
  std::span<const std::uint8_t> payload;
};
inline WireFields wire_fields(const Packet& packet) {
  return {packet.data_type(), packet.packet_id(), packet.timestamp(),
          &packet.sender(),   packet.endpoints(), packet.payload()};
}
// pack_packet_into for such fields, with their shape override and destination list.
Result<std::size_t> pack_fields_into(const WireFields& fields,
                                     const std::optional<WireShape>& shape,
                                     std::span<const std::uint64_t> sender_hashes,
                                     std::span<std::uint8_t> out);

// pack_fields_into's bytes for a small packet whose writer decisions the caller has settled:
// `fields.endpoints` are the type's schema endpoints (so no bitmap is written), the type has no
// reliable mode, and there is no shape override or destination list. What is left is checked
// here: a payload long enough to be offered to compression, a type id the wire cannot carry or
// endpoints NEP cannot count give none, and the caller packs the general way. The bytes written
// (pack_small_default_into), or the same as a plain count, 0 for none (pack_small_default_len: no
// packet is that short, and a count comes back in a register where an optional is built in
// memory and read back).
std::size_t pack_small_default_len(const WireFields& fields, std::span<std::uint8_t> out);
// The same bytes for fields of a link control's fixed shape, given one by one, whose endpoints
// the caller counted once (wire_endpoint_count): a type id below 128 and an 8-byte payload. 0
// for a type id or NEP beyond that, and where the compression threshold offers the payload to
// compression (the caller then packs the fields the general way).
inline constexpr std::size_t kSmallControlPayload = 8;
// The most those bytes take: the one-byte fields, the widest timestamp, a 16-bit packet id and
// an address, the payload and the trailer.
inline constexpr std::size_t kSmallControlMostBytes =
    4 + kMaxUleb128Len + 3 + 5 + kSmallControlPayload + kWireTrailerLen;
std::size_t pack_small_control_len(std::uint32_t data_type, std::uint16_t packet_id,
                                   std::uint64_t timestamp, const SharedString& sender,
                                   unsigned nep,
                                   std::span<const std::uint8_t, kSmallControlPayload> payload,
                                   std::span<std::uint8_t, kSmallControlMostBytes> out);
// NEP of an endpoint list as the writer counts it: its distinct ids below 256.
unsigned wire_endpoint_count(std::span<const std::uint32_t> endpoints);
inline std::optional<std::size_t> pack_small_default_into(const WireFields& fields,
                                                          std::span<std::uint8_t> out) {
  const std::size_t written = pack_small_default_len(fields, out);
  if (written == 0) return std::nullopt;
  return written;
}

// ---- readers -----------------------------------------------------------------------------------

// Checks the trailer, decodes the whole packet (opening the envelope and inflating as needed)
// and builds it with Packet::create. A sealed packet that cannot be opened gives the error of
// crypto_open (BadArg: no key with that id; HandlerError "crypto open": provider refused or tag
// mismatch). Unpack texts: see the reader table of the wire format.
Result<Packet> unpack_packet(std::span<const std::uint8_t> bytes);

// Checks the trailer and decodes up to and including the wire contract.
Result<PacketHeader> peek_header(std::span<const std::uint8_t> bytes);

// Decodes the header and reliable header of packed bytes given without their trailer (no
// checksum test). Reliable control frames are returned, not refused.
Result<WireHeader> read_packet_header(std::span<const std::uint8_t> body);

// Packed bytes read once for the receive path: the trailer checked and the header decoded, with
// the results and errors of checking the trailer and then calling read_packet_header, plus what
// unpack_checked needs to build the packet without reading the header again.
struct CheckedPacket {
  // Each field starts from its own default: the receive path makes one reading per frame, and
  // value-initialising the whole struct (as an empty `CheckedPacket()` or an in-place result
  // would) clears all of its bytes first.
  CheckedPacket() {}

  WireHeader header;
  WireShape registry_shape;          // the local schema's shape of the type
  ReliableMode reliable_mode = ReliableMode::None;  // the local schema's reliable mode of the type
  std::size_t fields_end = 0;        // body offset after the source address
  std::size_t payload_offset = 0;    // body offset after the reliable header
  bool packet_id_too_large = false;  // the packet id on the wire does not fit 16 bits
  ReliableHeaderSpan reliable_at;    // where the reliable header sits, when there is one
};
Result<CheckedPacket> read_checked_packet(std::span<const std::uint8_t> bytes);
// read_checked_packet for bytes whose trailer was found intact when they were taken in (shared
// bytes never change): the same reading without a second checksum pass.
Result<CheckedPacket> read_packet_checked_before(std::span<const std::uint8_t> bytes);

// The key id a sealed packet's end-to-end envelope names, for the bytes read_checked_packet read
// as `checked`; none when they are not sealed or the id cannot be read.
std::optional<std::uint32_t> sealed_key_id(std::span<const std::uint8_t> bytes,
                                           const CheckedPacket& checked);

// unpack_packet(bytes) for the bytes read_checked_packet read as `checked`: the same packet or
// the same error, from one checksum pass and one header decode.
Result<Packet> unpack_checked(std::span<const std::uint8_t> bytes, const CheckedPacket& checked);

// A small plain packet read straight from its bytes: what read_checked_packet reads of bytes
// whose flags byte is 0x08 alone (a packet id of at most 16 bits, and no bitmap, contract,
// compression, envelope or reliable header) and whose payload runs exactly to the trailer, of a
// registered type without a reliable mode whose default endpoints are registered and in decoded
// form; the link layer's own packets are such. None for any other bytes (damaged ones
// included): read_checked_packet reads them, with its errors.
struct SmallPlainPacket {
  std::uint32_t data_type = 0;
  std::uint32_t source_address = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t packet_id = 0;
  // The type's default endpoints, the packet's endpoint list, as this thread's memo of the
  // schema keeps them: valid until the thread reads another small packet or ends (no share of
  // the list is taken and given back for a control that never looks at it).
  std::span<const std::uint32_t> endpoints;
  WireShape registry_shape;
  std::span<const std::uint8_t> payload;
};
// `trailer_checked`: the bytes' trailer was found intact when they were taken in (shared bytes
// never change), so the checksum is not computed again.
std::optional<SmallPlainPacket> read_small_plain_packet(std::span<const std::uint8_t> bytes,
                                                        bool trailer_checked = false);
// The same, read into `out` (for a caller that keeps the packet inside a larger result): false
// for bytes read_small_plain_packet gives none for, `out` then left as it may be.
bool read_small_plain_packet_into(std::span<const std::uint8_t> bytes, bool trailer_checked,
                                  SmallPlainPacket& out);

// The packet identity of packed bytes (see packet_dedup_hash), with the header's source address.
// Refuses reliable control frames ("reliable control frame").
Result<std::uint64_t> packed_dedup_hash(std::span<const std::uint8_t> bytes);
// packed_dedup_hash(bytes) for the bytes read_checked_packet read as `checked`: the same value
// or the same failure, without a second checksum pass or header decode.
Result<std::uint64_t> packed_dedup_hash_checked(std::span<const std::uint8_t> bytes,
                                                const CheckedPacket& checked);

// The data type of packed bytes with their trailer checked (Unpack "short buffer", "crc32
// mismatch"), read from the start of their header; the rest of the header is not read.
Result<std::uint32_t> peek_data_type(std::span<const std::uint8_t> bytes);

// The data type of packed bytes read from the start of their header alone (no checksum, no
// other field): for bytes already checked, or made by this node. Unpack for bytes too short to
// hold it.
Result<std::uint32_t> packed_data_type(std::span<const std::uint8_t> bytes);

// ---- building blocks ----------------------------------------------------------------------------

// The endpoint ids: from the bitmap, or the type's default endpoints below 256; ascending, each
// registered ("bad endpoint bit set"), as many as NEP says ("endpoint count mismatch").
Result<SharedIdList> read_endpoint_list(WireCursor& cursor, bool has_bitmap, bool type_registered,
                                        std::uint32_t data_type, std::uint8_t nep);

// The wire contract when `present` (flag 0x04); otherwise no shape, no hashes.
Result<WireContract> read_wire_contract(WireCursor& cursor, bool present);

// True when the ids below 256 form the same set as the type's default endpoint ids below 256.
bool endpoints_match_defaults(std::uint32_t data_type, std::span<const std::uint32_t> ids);

// Reads and opens an end-to-end envelope that runs to the end of the cursor; `aad` is every
// packet byte before it. The declared plaintext length is bounded by payload_length and by
// kMaxWirePayloadBytes ("bad e2e payload length") before anything is reserved.
Result<std::vector<std::uint8_t>> open_e2e_envelope(WireCursor& cursor,
                                                    std::span<const std::uint8_t> aad,
                                                    std::uint64_t payload_length);

// The envelope nonce: data type u32 LE, low 48 bits of the timestamp LE, packet id u16 LE.
std::array<std::uint8_t, kE2eNonceLen> e2e_nonce(std::uint32_t data_type, std::uint64_t timestamp,
                                                 std::uint16_t packet_id);

// What locating a reliable header needs from the header: the flags byte and whether a reliable
// header follows the contract. Reads a body (no trailer) up to the end of the contract without
// validating endpoints.
struct WirePreludeSkim {
  std::uint8_t flags = 0;
  bool reliable_follows = false;
};
Result<WirePreludeSkim> skim_wire_prelude(WireCursor& body);

}  // namespace vrelmox
