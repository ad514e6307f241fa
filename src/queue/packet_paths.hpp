// Helpers shared by the receive and send paths of both node kinds and by the mechanisms they
// call: views of a packet held in either form, its identity, and small checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "config/tuning.hpp"
#include "packet/packet.hpp"
#include "queue/items.hpp"
#include "wire_format/compression.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::paths {

inline std::span<const std::uint8_t> bytes_of(const SharedBytes& bytes) {
  return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
}

// The error a side transmit gives while another transmit of the Router runs.
inline CoreError side_busy() {
  return CoreError::io("side tx busy");
}
inline bool is_side_busy(const CoreError& error) {
  return error.kind() == ErrorKind::Io && error.text() == "side tx busy";
}
// The error of a local handler that failed on every attempt; its failure was counted and
// reported when it was made.
inline CoreError local_handler_failed() {
  return CoreError::handler("local handler failed");
}
inline bool is_local_handler_failure(const CoreError& error) {
  return error.kind() == ErrorKind::HandlerError && error.text() == "local handler failed";
}
inline bool is_crc_mismatch(const CoreError& error) {
  return error.kind() == ErrorKind::Unpack && error.text() == "crc32 mismatch";
}

// True when one of `endpoints` is among `served` (ascending): a packet names a few endpoints
// and a node serves a few, so each is looked for in a scan that stops past it.
inline bool serves_any(std::span<const std::uint32_t> served,
                       std::span<const std::uint32_t> endpoints) {
  for (const std::uint32_t endpoint : endpoints) {
    for (const std::uint32_t own : served) {
      if (own >= endpoint) {
        if (own == endpoint) return true;
        break;
      }
    }
  }
  return false;
}

// A packet handed to a node to send, refused at once when its payload is larger than any reader
// takes (pack would refuse it later, after the send or queueing had been accepted): PacketTooLarge
// "packet payload too large". Packed bytes were read, so they are within the bound.
inline Status check_wire_payload(const PacketForm& packet) {
  const Packet* decoded = packet.packet();
  if (decoded && decoded->payload().size() > kMaxWirePayloadBytes) {
    return fail(payload_too_large_error());
  }
  return {};
}

// The header of packed bytes with their trailer checked: Unpack("short buffer") under 4 bytes,
// Unpack("crc32 mismatch") when the trailer does not match, else read_packet_header's result.
Result<WireHeader> read_checked_header(std::span<const std::uint8_t> bytes);

// True when the packed bytes carry an end-to-end envelope: their reliable header lies inside
// the seal's authenticated data and cannot be rewritten in place.
inline bool is_sealed(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && (bytes[0] & kWireFlagSealed) != 0;
}

// A copy of the ids, ascending and without repeats.
inline std::vector<std::uint32_t> sorted_unique(std::span<const std::uint32_t> ids) {
  std::vector<std::uint32_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The ids ascending and without repeats: the ids themselves when they already are (the usual
// case, which allocates nothing), else a sorted copy kept in `storage`.
inline std::span<const std::uint32_t> sorted_unique_view(std::span<const std::uint32_t> ids,
                                                         std::vector<std::uint32_t>& storage) {
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end()) return ids;
  storage = sorted_unique(ids);
  return storage;
}

// The length of pack_packet's output, computed without packing when the packet carries no wire
// contract.
std::uint64_t plaintext_packed_length(const Packet& packet);

// The decoded packet of a form (packed bytes are unpacked).
Result<Packet> decoded_form(const PacketForm& packet);

// succ(s) of hop-by-hop sequence numbers: 0 is never used.
inline std::uint32_t next_sequence(std::uint32_t seq) {
  return seq == 0xFFFFFFFFu ? 1u : seq + 1;
}

}  // namespace vrelmox::paths

namespace vrelmox {

// The data type in a packed packet's header.
Result<std::uint32_t> packed_header_type(const PacketForm& packet);
// The data type of a queued packet: the packet's own, or the one in the packed header. Inline:
// the send path asks it of every packet the host hands over, decoded.
inline Result<std::uint32_t> packet_header_view(const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) return decoded->data_type();
  return packed_header_type(packet);
}

// The node keys a packet is addressed to (empty: every node); a packed header that cannot be
// read gives its error.
Result<SharedHashList> packet_destination_view(const PacketForm& packet);

// The packet's 64-bit identity for the duplicate filter: packed_dedup_hash of packed bytes (the
// byte hash of the whole buffer when that fails), packet_dedup_hash of a decoded packet.
std::uint64_t packet_identity(const PacketForm& packet);
// packet_identity of packed bytes that read_checked_packet read as `checked`.
std::uint64_t packed_identity(std::span<const std::uint8_t> bytes,
                              const Result<CheckedPacket>& checked);
// One step of the identity fold: t = (h XOR byte) x 0x9E3779B1 (wrapping), h = t XOR (t >> 27).
inline std::uint64_t identity_fold(std::uint64_t h, std::uint8_t byte) {
  const std::uint64_t t = (h ^ byte) * 0x9E3779B1ull;
  return t ^ (t >> 27);
}
// The fold over every byte of a packed buffer, CRC included, for bytes that cannot be read.
std::uint64_t raw_bytes_identity(std::span<const std::uint8_t> bytes);
// The identity of a frame a hop sequenced: the packet's identity folded with the four bytes of
// `seq`, least significant first. A retransmission under the same sequence keeps it; the packet
// sent again under a new sequence gets a new one.
std::uint64_t sequenced_identity(std::uint64_t identity, std::uint32_t seq);
// The identity where both forms of one packet are at hand: packed_dedup_hash of the bytes, else
// packet_dedup_hash of the decoded packet.
std::uint64_t packet_dedup_id(std::span<const std::uint8_t> bytes, const Packet& packet);

// The packet's data type and endpoint ids (ascending, without repeats).
Result<std::pair<std::uint32_t, std::vector<std::uint32_t>>> packet_endpoint_list(
    const PacketForm& packet);

}  // namespace vrelmox
