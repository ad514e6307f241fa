// The records that wait in a node's queues, with their byte costs: the Router's receive and
// transmit records and the Relay's receive, transmit and replay items.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "config/shared.hpp"
#include "packet/packet.hpp"
#include "queue/bounded_deque.hpp"
#include "wire_format/reliable_header.hpp"

namespace vrelmox {

// A packet held decoded or as its packed wire bytes. A record keeps whichever form it was
// given; nothing converts it while it waits. Copies share the packet or the bytes.
struct PacketForm {
  // Records that hold a form keep their small fields in its spare tail bytes.
  [[no_unique_address]] std::variant<SharedPacket, SharedBytes> value;

  explicit PacketForm(Packet packet) : value(std::in_place_type<SharedPacket>, std::move(packet)) {}
  explicit PacketForm(SharedPacket packet) : value(std::move(packet)) {}
  explicit PacketForm(SharedBytes packed) : value(std::move(packed)) {}
  // A view of packed bytes the caller keeps alive (config/shared.hpp); copies and moves of the
  // form hold copies of the bytes.
  explicit PacketForm(const BorrowedBytes& packed)
      : value(std::in_place_type<SharedBytes>, packed) {}
  // A view of a packet the caller keeps alive for the call (SharedPacket::View); copies and
  // moves of the form hold copies of the packet. Use it where it is made: as a prvalue.
  static PacketForm viewing(const Packet& packet) { return PacketForm(ViewTag{}, packet); }

  bool is_packed() const { return value.index() == 1; }
  // The decoded packet, or null for the packed form.
  const Packet* packet() const {
    const SharedPacket* shared = std::get_if<SharedPacket>(&value);
    return shared ? shared->get() : nullptr;
  }
  // The packed bytes, or null for the decoded form.
  const SharedBytes* packed() const { return std::get_if<SharedBytes>(&value); }

 private:
  struct ViewTag {};
  PacketForm(ViewTag, const Packet& packet)
      : value(std::in_place_type<SharedPacket>, SharedPacket::View{}, packet) {}
};

// A record of the Router's receive queue (and of its interrupt receive queue).
struct RxItem {
  std::optional<std::uint64_t> source;  // the side it came in on; absent without a side
  [[no_unique_address]] PacketForm packet;
  std::uint8_t priority = 0;
  // The generation of the source side when the item was taken in (NodeSide::generation); 0 when
  // not recorded. An item whose side has since been removed, or replaced by a new side of the
  // same id, fails the side check when it is processed.
  std::uint64_t side_generation = 0;
};

// One unit of a Router's outgoing work.
struct TxItem {
  // A packet this node sends; route selection chooses its sides.
  struct Routed {
    PacketForm packet;
    // A failure report never goes back out on the side whose transmit failed.
    std::optional<std::uint64_t> avoid_side;
  };
  // The key of an end-to-end pending entry whose packet is to be sent again.
  struct E2eRetransmit {
    std::uint64_t key = 0;
  };
  // A packet for one given side; `source` is the side a forwarded packet came in on. `paced`:
  // target selection chose the side and so already asked the slow-link hold-off for it; asking
  // again would refuse a time sync packet the first answer let through.
  struct ToSide {
    std::optional<std::uint64_t> source;
    PacketForm packet;
    std::uint64_t side = 0;
    bool paced = false;
    // The clock reading when the packet was first held for room in the side's history (none
    // while it never was): a copy end-to-end delivery covers held too long is dropped as late.
    std::optional<std::uint64_t> held_since_ms;
  };
  // A stored reliable frame (one packed packet with its reliable header) to send again, with
  // the token that marks its history entry as on its way while the item exists.
  struct ReliableResend {
    SharedBytes frame;
    std::uint64_t side = 0;
    std::shared_ptr<const void> token;
  };

  [[no_unique_address]] std::variant<Routed, E2eRetransmit, ToSide, ReliableResend> value;
};

// A record of the Router's transmit queue: the work, whether the Router produced or forwards it
// itself, and its queue priority.
struct TxRecord {
  [[no_unique_address]] TxItem item;
  bool internal = false;
  std::uint8_t priority = 0;
};

// An item of the Relay's receive queue.
struct RelayRxItem {
  PacketForm form;
  std::uint64_t side = 0;
  std::uint8_t priority = 0;
  // The packed bytes' trailer was found intact when they were queued: it is not checked again.
  bool trailer_checked = false;
};

// An item of the Relay's transmit queue: a packet for one side, forwarded from `source` or made
// by the Relay itself (no source).
struct RelayTxItem {
  std::optional<std::uint64_t> source;
  std::uint64_t destination = 0;
  [[no_unique_address]] PacketForm form;
  std::uint8_t priority = 0;
  // Where the packed bytes' reliable header sits, when whoever queued the item had read them (a
  // forwarded packet's, read on arrival): numbering them for a side then reads no header.
  ReliableHeaderSpan reliable_at;
  // The packet's data type, when whoever queued the item had read it (a forwarded packet's, read
  // on arrival): taking the item then reads no header. Absent: it is read from the packet.
  std::optional<std::uint32_t> data_type;
  // The route table's change count (RouteTable::changes) when route permission let the packet
  // out to `destination`, as target selection does for every side it chooses: while the count
  // stays the same, the permission stands and taking the item does not ask again.
  std::optional<std::uint64_t> permitted_at;
  // The clock reading when the packet was first held for room in the side's history (none
  // while it never was): a copy end-to-end delivery covers held too long is dropped as late.
  std::optional<std::uint64_t> held_since_ms;
};

// Notes that the record waits for room in its stream's history from `now_ms` on, unless it waits
// already (the transmit queue sets records of a held stream aside): a copy end-to-end delivery
// covers that waits too long is dropped as late when it is taken off.
inline void note_held_since(TxRecord& record, std::uint64_t now_ms) {
  if (auto* to_side = std::get_if<TxItem::ToSide>(&record.item.value); to_side) {
    if (!to_side->held_since_ms) to_side->held_since_ms = now_ms;
  }
}
inline void note_held_since(RelayTxItem& item, std::uint64_t now_ms) {
  if (!item.held_since_ms) item.held_since_ms = now_ms;
}

// An item of the Relay's replay queue: one packed packet to send again, unchanged, to one side,
// with the token that marks its history entry as on its way while the item exists.
struct RelayReplayItem {
  SharedBytes bytes;
  std::uint64_t destination = 0;
  std::uint8_t priority = 0;
  std::shared_ptr<const void> token;
};
using ReplayEntry = RelayReplayItem;

// Byte costs: plain sums of lengths and constants, saturating.

// 160 + sender length + 4 per endpoint id + the payload's cost (its length inside the packet;
// + 72 in the buffer the packet made for it; + 16 in a buffer shared from elsewhere).
std::uint64_t packet_byte_cost(const Packet& packet);
// On the Router's queues: packed bytes cost their length + 16, a decoded packet its packet cost.
std::uint64_t packet_form_byte_cost(const PacketForm& form);
// Routed and ToSide: their packet form; ReliableResend: frame length + 16; E2eRetransmit: 8.
std::uint64_t tx_item_byte_cost(const TxItem& item);
// A transmit queue record: tx_item_byte_cost + 2.
std::uint64_t tx_record_byte_cost(const TxRecord& record);
// On the Relay's queues packed bytes cost exactly their length.
std::uint64_t relay_item_byte_cost(const RelayRxItem& item);
std::uint64_t relay_tx_item_byte_cost(const RelayTxItem& item);
std::uint64_t relay_replay_item_byte_cost(const RelayReplayItem& item);

// Slot sizes turn a queue's byte figures into item counts.
template <>
struct QueueItemTraits<RxItem> {
  static constexpr std::uint64_t kSlotBytes = 184;
  static std::uint64_t cost(const RxItem& item) { return packet_form_byte_cost(item.packet); }
};
template <>
struct QueueItemTraits<TxRecord> {
  static constexpr std::uint64_t kSlotBytes = 192;
  static std::uint64_t cost(const TxRecord& record) { return tx_record_byte_cost(record); }
};
template <>
struct QueueItemTraits<RelayRxItem> {
  static constexpr std::uint64_t kSlotBytes = 32;
  static std::uint64_t cost(const RelayRxItem& item) { return relay_item_byte_cost(item); }
};
template <>
struct QueueItemTraits<RelayTxItem> {
  static constexpr std::uint64_t kSlotBytes = 48;
  static std::uint64_t cost(const RelayTxItem& item) { return relay_tx_item_byte_cost(item); }
};
template <>
struct QueueItemTraits<RelayReplayItem> {
  static constexpr std::uint64_t kSlotBytes = 32;
  static std::uint64_t cost(const RelayReplayItem& item) {
    return relay_replay_item_byte_cost(item);
  }
};

}  // namespace vrelmox
