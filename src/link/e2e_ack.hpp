// End-to-end acknowledgements as every part of a node recognises them: a packet of data type 1
// whose sender is "E2EACK" or "E2EACK:" followed by the acknowledging node's sender id, with the
// 8-byte identity of the acknowledged packet as its payload (u64, little-endian). The same
// identity keys the return routes and the pending deliveries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/error.hpp"
#include "config/registry.hpp"
#include "config/shared.hpp"
#include "packet/packet.hpp"
#include "queue/items.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

inline constexpr std::string_view kE2eAckSender = "E2EACK";

// The packets end-to-end delivery covers: those of the user types, and peer-to-peer messages,
// which name their one destination and which it acknowledges. A node keeps the ones it
// originates pending until their destinations acknowledge them, records the return routes of
// the ones it receives, and acknowledges again a copy it has already delivered.
inline constexpr bool e2e_covers_type(std::uint32_t type) {
  return is_user_type(type) || type == kTypeP2pMessage;
}

// True for a packet end-to-end delivery covers (no copy of it may outlive its receivers' memory
// of it): of a type e2e_covers_type takes, with a reliable mode or naming the nodes it is for.
// Reads the header of packed bytes: asked of copies held for a while (for room, for their
// template), not of every packet.
bool tracked_end_to_end(const PacketForm& packet);

// The sender text of the acknowledgements a node with `sender_id` sends: "E2EACK:<sender_id>".
// Each thread keeps the last one it made, for as long as it is asked for the same sender id.
SharedString e2e_ack_sender_of(const SharedString& sender_id);

// True when the sender's part before its first ':' (all of it without one) is "E2EACK": the
// text begins with it and ends there or goes on with a ':'. Every control packet a side brings
// in is asked this, so it is two compares rather than a search for the ':'.
inline bool is_e2e_ack_sender(std::string_view sender) {
  return sender.starts_with(kE2eAckSender) &&
         (sender.size() == kE2eAckSender.size() || sender[kE2eAckSender.size()] == ':');
}

// An end-to-end acknowledgement from a node whose name this process has not learnt yet. A packet
// carries its sender as a wire address, which the process reads back as a name only once it
// knows the name (discovery teaches it "E2EACK:" and the names it hears); until then the sender
// reads "@addr:" and the number, and the acknowledgement would be taken for a hop-by-hop control
// packet of type 1 (an unknown neighbour's acknowledgement of a frame). The two are told apart
// by their 8-byte payload: a hop-by-hop control names a data type this node knows in its first
// four bytes, which the low half of a packet identity almost never does.
bool is_unnamed_e2e_ack(std::string_view sender, std::uint32_t type,
                        std::span<const std::uint8_t> payload);

// The node key (sender_hash) of the node that sent an acknowledgement: of the text after
// "E2EACK:"; for a sender known only by its wire address ("@addr:" and the number), that
// address, which stands for the node until its name is learnt. None for any other sender, and
// for "E2EACK:" with nothing after it.
std::optional<std::uint64_t> e2e_ack_sender_address(std::string_view sender);
// The same of a shared sender text, such as the wire address book gives for every packet from
// one node: each thread keeps the last answer, for as long as it is asked about the same text.
std::optional<std::uint64_t> e2e_ack_sender_address(const SharedString& sender);

// The identity an end-to-end acknowledgement of exactly 8 payload bytes carries; none for any
// other packet (a type 1 packet of another sender, or of another payload size, is hop-by-hop
// control).
std::optional<std::uint64_t> e2e_ack_identity(const Packet& packet);

// An end-to-end acknowledgement read straight from packed bytes that read_checked_packet read as
// `checked`: the identity it carries and its sender. Only for plain bytes that unpacking and
// Packet::validate accept as they stand and that e2e_ack_identity would take (type 1 from an
// acknowledgement sender, exactly 8 payload bytes, no envelope, no compression, no reliable
// header); none for anything else, which is read the general way.
struct PackedE2eAck {
  std::uint64_t identity = 0;
  std::string_view sender;  // the checked header's sender
};
std::optional<PackedE2eAck> read_packed_e2e_ack(std::span<const std::uint8_t> bytes,
                                                const CheckedPacket& checked);

// The acknowledged identity when the item is an end-to-end acknowledgement; none for any other
// packet and for a hop-by-hop acknowledgement frame (reliable header flag 0x01). An
// acknowledgement whose payload is not 8 bytes: Unpack("bad reliable e2e ack payload"). Packed
// bytes are decoded only when their header names data type 1; a header that cannot be read
// (damaged bytes) gives the decoder's error.
Result<std::optional<std::uint64_t>> parse_e2e_ack(const PacketForm& item);

}  // namespace vrelmox
