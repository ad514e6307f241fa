/*
 * Works out what queued records are charged in bytes, as saturating sums of lengths and fixed
 * overheads. The QueueItemTraits specialisations call in here, and a record is reduced to its
 * packet form or its shared bytes before anything is added. Decoded packets cost the same on both
 * node kinds, while packed bytes carry an overhead only on the Router's queues.
 */
#include "queue/items.hpp"

#include "config/saturating.hpp"

namespace vrelmox {

namespace {

// Fixed part of a decoded packet's cost, and what a shared payload buffer adds to its length.
constexpr std::uint64_t kPacketBytes = 160;
constexpr std::uint64_t kEndpointIdBytes = 4;
constexpr std::uint64_t kPacketBufferBytes = 72;
constexpr std::uint64_t kSharedBufferBytes = 16;
// What a packed buffer adds on the Router's queues, and what the transmit record adds.
constexpr std::uint64_t kPackedBufferBytes = 16;
constexpr std::uint64_t kTxRecordBytes = 2;
constexpr std::uint64_t kE2eRetransmitBytes = 8;

// A null buffer counts as zero bytes, so a record holding one still has a cost.
std::uint64_t length_of(const SharedBytes& bytes) {
  return bytes ? bytes->size() : 0;
}

std::uint64_t payload_cost(const PacketPayload& payload) {
  const std::uint64_t length = payload.size();
  switch (payload.storage()) {
    case PacketPayload::Storage::Inline:
      return length;
    case PacketPayload::Storage::PacketBuffer:
      return saturating_add(length, kPacketBufferBytes);
    case PacketPayload::Storage::SharedBuffer:
      break;
  }
  return saturating_add(length, kSharedBufferBytes);
}

// The Relay counts packed bytes as they are.
std::uint64_t relay_form_cost(const PacketForm& form) {
  if (const Packet* packet = form.packet()) return packet_byte_cost(*packet);
  return length_of(*form.packed());
}

}  // namespace

// A 10-byte sender, 3 endpoints and 20 inline payload bytes cost 160 + 10 + 12 + 20 = 202; the
// same payload in a shared buffer makes it 218.
std::uint64_t packet_byte_cost(const Packet& packet) {
  std::uint64_t cost = saturating_add<std::uint64_t>(kPacketBytes, packet.sender_view().size());
  cost = saturating_add(cost,
                        saturating_mul<std::uint64_t>(kEndpointIdBytes, packet.endpoints().size()));
  return saturating_add(cost, payload_cost(packet.payload_storage()));
}

std::uint64_t packet_form_byte_cost(const PacketForm& form) {
  if (const Packet* packet = form.packet()) return packet_byte_cost(*packet);
  return saturating_add(length_of(*form.packed()), kPackedBufferBytes);
}

std::uint64_t tx_item_byte_cost(const TxItem& item) {
  // std::visit needs a call for each alternative, so a new kind of item does not compile until it
  // is given a cost.
  struct Cost {
    std::uint64_t operator()(const TxItem::Routed& routed) const {
      return packet_form_byte_cost(routed.packet);
    }
    // The item holds only a key, so its cost is flat whatever the size of the packet to be sent
    // again.
    std::uint64_t operator()(const TxItem::E2eRetransmit&) const { return kE2eRetransmitBytes; }
    std::uint64_t operator()(const TxItem::ToSide& to_side) const {
      return packet_form_byte_cost(to_side.packet);
    }
    std::uint64_t operator()(const TxItem::ReliableResend& resend) const {
      return saturating_add(length_of(resend.frame), kPackedBufferBytes);
    }
  };
  return std::visit(Cost{}, item.value);
}

// A routed packed buffer of 100 bytes costs 100 + 16 + 2 = 118 here, against 100 on the Relay's
// transmit queue.
std::uint64_t tx_record_byte_cost(const TxRecord& record) {
  return saturating_add(tx_item_byte_cost(record.item), kTxRecordBytes);
}

std::uint64_t relay_item_byte_cost(const RelayRxItem& item) {
  return relay_form_cost(item.form);
}

std::uint64_t relay_tx_item_byte_cost(const RelayTxItem& item) {
  return relay_form_cost(item.form);
}

// The token and the fixed fields add nothing to the cost.
std::uint64_t relay_replay_item_byte_cost(const RelayReplayItem& item) {
  return length_of(item.bytes);
}

}  // namespace vrelmox
