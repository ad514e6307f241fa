// Traffic and failure counters of a node: one record per side with one record per data type
// inside it, and the node-wide totals (handler failures and retries, end-to-end deliveries given
// up). Every change saturates; nothing decreases.
// Functions run with the node's state lock held by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace vrelmox {

struct DataTypeCounters {
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t relayed_tx_packets = 0;
  std::uint64_t relayed_tx_bytes = 0;
  std::uint64_t relayed_rx_packets = 0;
  std::uint64_t relayed_rx_bytes = 0;
  std::uint64_t tx_retries = 0;
  std::uint64_t handler_failures = 0;
  std::uint64_t reliable_frames_given_up = 0;
  std::uint64_t reliable_gaps_skipped = 0;

  friend bool operator==(const DataTypeCounters&, const DataTypeCounters&) = default;
};

// A side's counters without its per-type records.
struct SideTrafficCounters {
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t relayed_tx_packets = 0;
  std::uint64_t relayed_tx_bytes = 0;
  std::uint64_t relayed_rx_packets = 0;
  std::uint64_t relayed_rx_bytes = 0;
  std::uint64_t local_delivery_packets = 0;
  std::uint64_t tx_retries = 0;
  std::uint64_t tx_handler_failures = 0;
  std::uint64_t local_handler_failures = 0;
  std::uint64_t total_handler_retries = 0;
  // Hop-by-hop reliability: frames sent on the side that the peer never acknowledged before their
  // retries ran out, and gaps in the side's received streams skipped because the frame before
  // them could no longer come.
  std::uint64_t reliable_frames_given_up = 0;
  std::uint64_t reliable_gaps_skipped = 0;
  std::uint64_t side_transport_full_frames = 0;
  std::uint64_t side_transport_compact_frames = 0;
  std::uint64_t side_transport_compact_delta_frames = 0;
  std::uint64_t side_transport_compact_omitted_timestamp_frames = 0;
  std::uint64_t side_transport_chunk_frames = 0;
  std::uint64_t side_transport_raw_bytes = 0;
  std::uint64_t side_transport_wire_bytes = 0;
  std::uint64_t side_transport_bytes_saved = 0;
  std::uint64_t side_transport_compact_target_misses = 0;
  std::uint64_t side_transport_template_evictions = 0;
  // Compact frames received whose template never came: a difference or omitted timestamp under
  // an unknown template, and frames that gave way while waiting for their template.
  std::uint64_t side_transport_unknown_template_drops = 0;
  std::optional<std::uint64_t> side_transport_min_compact_overhead_bytes;
  std::optional<std::uint64_t> side_transport_max_compact_overhead_bytes;

  friend bool operator==(const SideTrafficCounters&, const SideTrafficCounters&) = default;
};

struct SideCounters : SideTrafficCounters {
  std::map<std::uint32_t, DataTypeCounters> data_types;
};

// The (side, type) records the last counts went to. A hop counts on the same few records several
// times (the receipt, its delivery, the acknowledgement sent back), and each count would otherwise
// search both maps again. It points into the maps it was filled from, where a record stays put
// until its side's record is removed or replaced: a copy starts empty, and so does the memo after
// remove_side_counters and reset_side_counters, the only ways a record leaves.
class CountedRecords {
 public:
  struct Entry {
    std::uint64_t side = 0;
    std::uint32_t type = 0;
    SideCounters* side_record = nullptr;
    DataTypeCounters* type_record = nullptr;
  };

  CountedRecords() = default;
  CountedRecords(const CountedRecords&) {}
  CountedRecords& operator=(const CountedRecords&) {
    clear();
    return *this;
  }

  const Entry* find(std::uint64_t side, std::uint32_t type) const {
    for (const Entry& entry : entries_) {
      if (entry.side_record && entry.side == side && entry.type == type) return &entry;
    }
    return nullptr;
  }
  // Takes the place of the entry remembered longest ago.
  void remember(const Entry& entry) {
    entries_[next_] = entry;
    next_ = (next_ + 1) % kEntries;
  }
  void clear() { entries_ = {}; }

 private:
  // A reliable hop counts on four records at most on each node.
  static constexpr std::size_t kEntries = 4;
  std::array<Entry, kEntries> entries_{};
  std::size_t next_ = 0;
};

struct NodeCounters {
  // Records leave only through remove_side_counters and reset_side_counters (see CountedRecords).
  std::map<std::uint64_t, SideCounters> sides;
  std::uint64_t total_handler_failures = 0;
  std::uint64_t total_handler_retries = 0;
  // End-to-end deliveries given up unanswered: after reliable_max_retries retransmissions, or
  // pushed out of the bounded pending table by newer ones.
  std::uint64_t end_to_end_given_up = 0;
  // Packets end-to-end delivery covers passed on without their side remembered, for want
  // of room: a copy of one that comes back round a cycle may be passed on again.
  std::uint64_t forwarded_ids_unremembered = 0;
  // Copies of packets end-to-end delivery covers dropped as late: held here for longer than
  // e2e_copy_hold_ms() (waiting for room, or for the template of their frame), or resent after
  // their lifetime, they could reach a receiver that no longer remembers the packet.
  std::uint64_t late_copies_dropped = 0;
  // Packets received from a side that went on nowhere: the node did not know where their
  // receivers are (yet, or any more) and more than one side could have carried them.
  std::uint64_t received_packets_without_target = 0;
  // Received packets that queue processing dropped: what a peer sent that could not be read or
  // taken any further (malformed, damaged, refused on its way), counted instead of failing the
  // processing call that met it.
  std::uint64_t received_packets_dropped = 0;
  // Discovery polls run in the background of a host call that failed (the call went on).
  std::uint64_t discovery_failures = 0;
  // What the sides removed so far had given up hop by hop (their reliable_frames_given_up and
  // reliable_gaps_skipped): a side's records leave with it, its losses stay in the node's totals.
  std::uint64_t removed_sides_frames_given_up = 0;
  std::uint64_t removed_sides_gaps_skipped = 0;
  CountedRecords counted;
};

// A new side's counters, all zero (a side id is used again once its side is gone).
void reset_side_counters(NodeCounters& counters, std::uint64_t side);
// A removed side's counters leave with it; what it gave up hop by hop stays in the node's totals.
void remove_side_counters(NodeCounters& counters, std::uint64_t side);

// One item received from a side (also counted as relayed receive).
void count_side_rx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                   std::uint64_t bytes);
// One packet accepted by a side's transmit callback after `attempts` calls.
void count_side_tx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                   std::uint64_t bytes, bool relayed, std::uint64_t attempts);
// One packet the side's transmit callback finally refused, `retries` calls spent on it.
void count_side_tx_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                           std::uint64_t retries);
// A packet from a side delivered to local handlers: the side's local deliveries, and the type's
// rx_packets a second time (its rx_bytes are not counted again).
void count_local_delivery(NodeCounters& counters, std::uint64_t side, std::uint32_t type);
// A local handler that finally failed on a packet from a side.
void count_handler_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                           std::uint64_t retries);

// A hop-by-hop frame of `type` sent on `side` and given up unacknowledged.
void count_reliable_given_up(NodeCounters& counters, std::uint64_t side, std::uint32_t type);
// An end-to-end delivery given up unanswered.
void count_e2e_given_up(NodeCounters& counters);
// One packet passed on without its side remembered (forwarded_ids_unremembered).
void count_forward_unremembered(NodeCounters& counters);
// One late copy dropped (late_copies_dropped).
void count_late_copy_dropped(NodeCounters& counters);
// One received packet that target selection sent nowhere (received_packets_without_target).
void count_packet_without_target(NodeCounters& counters);
// One received packet queue processing dropped (received_packets_dropped).
void count_received_packet_dropped(NodeCounters& counters);
// A gap skipped in the stream of `type` received on `side`.
void count_reliable_gap_skipped(NodeCounters& counters, std::uint64_t side, std::uint32_t type);
// The Relay's transmit counts: every packet it sends is relayed, and it calls a callback once.
void count_relay_side_tx(NodeCounters& counters, std::uint64_t side, std::uint32_t type,
                         std::uint64_t bytes);
// One packet a Relay side refused: one retry and one failure everywhere they are kept.
void count_relay_side_tx_failure(NodeCounters& counters, std::uint64_t side, std::uint32_t type);

}  // namespace vrelmox
