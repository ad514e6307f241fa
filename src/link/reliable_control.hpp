// Reliable control packets (data types 1 to 3: acknowledgement, packet request, partial
// acknowledgement) and end-to-end acknowledgements: reading a received one, applying it to the
// send state, and building the packets a node sends. Their payload is [data type, sequence] as
// two u32 little-endian (an end-to-end acknowledgement: the acknowledged packet's identity as a
// u64).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/error.hpp"
#include "config/registry.hpp"
#include "config/shared.hpp"
#include "link/e2e_ack.hpp"
#include "link/link_tables.hpp"
#include "packet/packet.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

struct ReliableControl {
  std::uint32_t control_type = 0;  // 1 ack, 2 packet request, 3 partial ack
  std::uint32_t data_type = 0;     // the type of the stream it concerns
  std::uint32_t seq = 0;
};

// The control of a received packet of types 1 to 3: Unpack("bad reliable control payload")
// unless its payload is exactly 8 bytes.
Result<ReliableControl> read_reliable_control(const Packet& packet);

// The hop-by-hop control a packed packet from a side carries, read straight from its checked
// bytes: a packet of types 1 to 3, not an end-to-end acknowledgement, with a plain 8-byte payload.
// None for anything else (other packets, and control packets the full reader must judge).
std::optional<ReliableControl> read_packed_hop_control(std::span<const std::uint8_t> bytes,
                                                       const CheckedPacket& checked);

// A control packet of the link layer (types 1 to 3) read straight from packed bytes that
// read_small_plain_packet reads, judged by the sender its wire address names: a hop-by-hop
// control when the sender is not an end-to-end acknowledgement sender (what
// read_packed_hop_control would give), else an end-to-end acknowledgement of type 1 that
// unpacking and Packet::validate would accept as it stands (what read_packed_e2e_ack would give),
// with its identity and the address of the node that sent it (e2e_ack_sender_address of the
// sender). None for any other bytes, which are read the general way. Bytes whose flags byte and
// type rule them out are passed over before their checksum is computed.
struct SmallLinkPacket {
  SmallPlainPacket packet;
  std::optional<ReliableControl> control;  // a hop-by-hop control
  std::optional<std::uint64_t> e2e_ack;    // the identity an end-to-end acknowledgement carries
  std::optional<std::uint64_t> acker;      // and the address of its sender's node
};
// `trailer_checked` as for read_small_plain_packet.
std::optional<SmallLinkPacket> read_small_link_packet(std::span<const std::uint8_t> bytes,
                                                      bool trailer_checked = false);
// What a small link packet carries beyond its plain packet, as SmallLinkPacket has it.
struct SmallLinkFacts {
  std::optional<ReliableControl> control;
  std::optional<std::uint64_t> e2e_ack;
  std::optional<std::uint64_t> acker;
  // For an end-to-end acknowledgement, when this thread keeps its sender's name: the start of
  // its identity's fold (dedup_hash_prefix_of its address, type and endpoints), valid until the
  // thread reads another link packet; its identity is
  // dedup_hash_rest(*identity_prefix, timestamp, packet id, 8, payload).
  const DedupHasher* identity_prefix = nullptr;
};
// The same, read into `packet` and `facts` (made by default): false for bytes
// read_small_link_packet gives none for, both then left as they may be. A caller that keeps them
// on its stack has no whole result cleared or copied.
bool read_small_link_packet_into(std::span<const std::uint8_t> bytes, bool trailer_checked,
                                 SmallPlainPacket& packet, SmallLinkFacts& facts);
// The look read_small_link_packet takes first: flags 0x08 alone and a type of 1 to 3.
inline bool may_be_small_link_packet(std::span<const std::uint8_t> bytes) {
  return bytes.size() > 2 && bytes[0] == kWireFlagPacketId && is_reliable_control_type(bytes[2]);
}

// Applies a received acknowledgement or partial acknowledgement from `side` to the send state
// of (side, data type); a packet request changes nothing here (retransmission answers it).
void apply_reliable_control(LinkTables& link, std::uint64_t side, const ReliableControl& control);
// The same, for a caller that has read the reliable mode the registry gives the control's data
// type (registered_reliable_mode).
void apply_reliable_control(LinkTables& link, std::uint64_t side, const ReliableControl& control,
                            ReliableMode mode);

// A control packet or end-to-end acknowledgement ready to leave, with the queue priority its
// schema entry gives.
struct ControlPacket {
  Packet packet;
  std::uint8_t priority = 0;
};

// A control packet or end-to-end acknowledgement as its fields, before any Packet is built: its
// type with the endpoints, shape and priority of the type's schema entry, its sender, timestamp
// and fresh packet id, and its 8-byte payload. A node that sends one at once packs it straight
// from these (pack_control_fields); a queued one, or one whose transmit failed and is reported,
// becomes a Packet (make_control_packet).
struct ControlFields {
  // The members are laid out without holes: the fields are made often, and a smaller whole is
  // written with a few wide stores rather than a block clear.
  std::uint32_t type = 0;
  std::uint32_t packet_id = 0;
  SharedIdList endpoints;
  WireShape shape;
  SharedString sender;
  std::uint64_t timestamp_ms = 0;
  std::array<std::uint8_t, 8> payload{};
  std::uint8_t priority = 0;
  // The schema gives the type a reliable mode (a peer's schema may): such a packet is sequenced
  // like data where the protocol is in force.
  bool reliable = false;
  // The timestamp is still to be taken: a node without network time that sends the packet at
  // once stamps it with the clock reading its transmit starts with.
  bool stamp_at_send = false;
  // As the fields were made, control_fields_valid accepted them and the type has no reliable
  // mode: a node may send them at once, packed straight from them. (Made once per type for the
  // built-in types, whose schema entries never change; fields whose endpoints or shape are
  // changed afterwards are judged by control_fields_valid.)
  bool sends_at_once = false;
};

// The fields of a control to send on a side, from `sender` at `timestamp_ms`, with a fresh
// packet id.
ControlFields reliable_control_fields(const ReliableControl& control, const SharedString& sender,
                                      std::uint64_t timestamp_ms);
// The fields of the end-to-end acknowledgement of the packet with `identity`; `sender` is the
// acknowledging node's sender text (e2e_ack_sender_of its sender id).
ControlFields e2e_ack_fields(std::uint64_t identity, const SharedString& sender,
                             std::uint64_t timestamp_ms);

// The Packet of the fields, built with Packet::new's checks (EmptyEndpoints, SizeMismatch, ...).
Result<ControlPacket> make_control_packet(const ControlFields& fields);

// True when make_control_packet builds a Packet of the fields (Packet::new accepts them).
bool control_fields_valid(const ControlFields& fields);

// The most bytes pack_control_fields writes.
inline constexpr std::size_t kMaxControlPackedBytes = 128;

// Fields that control_fields_valid accepts, packed into `out` exactly as pack_packet packs the
// Packet make_control_packet builds of them, the sender recorded in the wire address book as
// packing records it: the bytes written, or pack_packet's error (a schema whose endpoints for
// the type the wire cannot carry).
Result<std::span<const std::uint8_t>> pack_control_fields(
    const ControlFields& fields, std::span<std::uint8_t, kMaxControlPackedBytes> out);

// The packet of a control to send on a side, from `sender` at `timestamp_ms`, with a fresh
// packet id.
Result<ControlPacket> make_reliable_control_packet(const ReliableControl& control,
                                                   const SharedString& sender,
                                                   std::uint64_t timestamp_ms);

// The same control packet as packed bytes, packed straight from its fields (no Packet is built):
// what a node that queues its controls for a packed side needs.
struct PackedControl {
  SharedBytes bytes;
  std::uint8_t priority = 0;
};
// With `spare`, the bytes are written into its buffer when it has room
// (SharedBytes::copy_reusing).
Result<PackedControl> pack_reliable_control(const ReliableControl& control,
                                            const SharedString& sender, std::uint64_t timestamp_ms,
                                            SharedBytes* spare = nullptr);

// The end-to-end acknowledgement of the packet with `identity`, from "E2EACK:<sender_id>".
Result<ControlPacket> make_e2e_ack_packet(std::uint64_t identity, std::string_view sender_id,
                                          std::uint64_t timestamp_ms);

}  // namespace vrelmox
