// The send half of hop-by-hop reliable delivery, over a node's locked tables: sequence numbers
// per (side, data type), the history of frames kept for retransmission, acknowledgements applied
// to it, and the unsequenced form a packet takes on a side where the protocol is not in force.
#pragma once

#include <cstdint>
#include <optional>

#include "config/error.hpp"
#include "config/schema.hpp"
#include "config/shared.hpp"
#include "link/link_tables.hpp"
#include "node/node_state.hpp"
#include "queue/items.hpp"
#include "queue/packet_paths.hpp"
#include "wire_format/reliable_header.hpp"

namespace vrelmox {

// The node kind's refusal of a packet whose stream's history is full.
template <class Kind>
CoreError history_full_error() {
  return CoreError::packet_too_large(Kind::kHistoryFullText);
}
template <class Kind>
bool is_history_full(const CoreError& error) {
  return error == history_full_error<Kind>();
}

// The sequence number the next packet of (side, type) takes, the stream being created on first
// use; the node kind's history-full error (PacketTooLarge "... reliable history full") while its
// history holds reliable_max_pending frames, and, for a packet that is not a queued frame of the
// stream taken in order (`in_order`), while earlier frames of a held stream wait in the queue: a
// later packet never overtakes them. The number is used only by commit_sequence, once every frame
// of the packet reached the callback, so a receiver never waits for one that never comes.
template <class Kind>
Result<std::uint32_t> reserve_sequence(NodeState<Kind>& state, std::uint64_t side,
                                       std::uint32_t type, bool in_order = true) {
  if (!in_order && state.tables.tx_queue.is_held({side, type})) {
    return fail(history_full_error<Kind>());
  }
  const ReliableTxState& stream = state.link.reliable_tx[{side, type}];
  if (stream.history.size() >= runtime_tuning::reliable_max_pending()) {
    return fail(history_full_error<Kind>());
  }
  return stream.next_seq;
}

// A forwarding node never drops a frame it took in because the next hop's history is full: the
// frame waits in the transmit queue and the stream is held. While held, the stream's queued
// frames leave in their order once acknowledgements make room, and fresh packets of the stream
// queue behind them (reserve_sequence refuses them). The stream is released once none of its
// frames is queued. The transmit queue keeps the held streams (queue/transmit_queue.hpp): it
// counts their queued frames and sets aside those that wait, so that no pop walks past them
// again.

// Marks (side, type) as held; its refused frame is queued by the caller.
template <class Kind>
void hold_stream(NodeState<Kind>& state, std::uint64_t side, std::uint32_t type) {
  state.tables.tx_queue.hold({side, type});
}

// The stream can take one more frame into its history.
bool history_has_room(const LinkTables& link, const ReliableTxKey& stream);

// The transmit pop of a node whose streams may be held: pop_next, except that a record of a held
// stream without room waits (set aside) and the next record that may leave is served instead;
// none when every queued record waits (so a loop that finds no record stops rather than spins).
// Held streams none of whose records is queued any more are released first.
template <class Kind>
std::optional<typename NodeTables<Kind>::TxRecord> pop_sendable(NodeState<Kind>& state) {
  return state.tables.tx_queue.pop_sendable(
      state.tables.tx_starvation_count,
      [&](const ReliableTxKey& stream) { return history_has_room(state.link, stream); });
}

// pop_sendable, handing the record to `use(TxRecord&&)` instead of returning it; while no stream
// is held, where it waits in the queue. False when no record was taken.
template <class Kind, class Use>
bool pop_sendable_into(NodeState<Kind>& state, Use&& use) {
  if (state.tables.tx_queue.holds_none()) return pop_next_into(state.tables, use);
  auto record = pop_sendable(state);
  if (!record) return false;
  use(std::move(*record));
  return true;
}

// The end of a node's release: the records pop_sendable passes over (frames of held streams
// whose history has no room) would wait for acknowledgements no later pass takes in. Each is
// dropped and counted as a frame of its side and type given up; the streams are released.
template <class Kind>
void give_up_held_records(NodeState<Kind>& state) {
  state.tables.tx_queue.drop_held([&](const ReliableTxKey& stream) {
    count_reliable_given_up(state.counters, stream.first, stream.second);
  });
}

// The packet with sequence `seq` left on `side` as `frame` at `sent_ms`: the stream moves on and
// keeps the frame until it is acknowledged. A side removed while its callback ran keeps no
// stream, and a later side that took its id meanwhile (its callback is not `tx`) starts from
// sequence 1: its peer never waits for numbers another link used.
template <class Kind>
void commit_sequence(NodeState<Kind>& state, std::uint64_t side, const SideTx& tx,
                     std::uint32_t type, std::uint32_t seq, SharedBytes frame,
                     std::uint64_t sent_ms, std::uint64_t sent_stood_ms = 0) {
  if (!sending_side(state, side, tx)) return;
  ReliableTxState& stream = state.link.reliable_tx[{side, type}];
  stream.next_seq = paths::next_sequence(seq);
  stream.pending.push_back(seq);
  stream.history.insert_or_assign(
      seq, ReliableHistoryEntry{std::move(frame), sent_ms, 0, {}, false, 0, sent_stood_ms});
  state.link.reliable_timers.widen(sent_ms);
}

// A sequenced frame on its way to a side, kept in the history by commit_sequence once its side
// frames all reached the callback.
struct HistoryRecord {
  std::uint32_t seq = 0;
  SharedBytes frame;
};

// The reliable header of sequence `seq` of a type of `mode` (flag 0x02 for unordered types).
inline ReliableHeader sequenced_header(std::uint32_t seq, ReliableMode mode) {
  return ReliableHeader{seq, 0,
                        mode == ReliableMode::Unordered ? kReliableUnordered : std::uint8_t{0}};
}

// An acknowledgement of `seq` on (side, type): for an unordered type that sequence alone leaves
// the history, for an ordered one every sequence up to it. Nothing for an unknown stream, nor for
// a sequence beyond the last one the stream has handed out: that frame was never sent, so the
// acknowledgement is forged or meant for an earlier stream, and releases nothing.
void apply_reliable_ack(LinkTables& link, std::uint64_t side, std::uint32_t type, std::uint32_t seq,
                        ReliableMode mode);
// A partial acknowledgement: the history entry of `seq`, when kept, is marked acknowledged.
void mark_reliable_acked(LinkTables& link, std::uint64_t side, std::uint32_t type,
                         std::uint32_t seq);
// The history entry of `seq` on (side, type), or null.
ReliableHistoryEntry* find_history_entry(LinkTables& link, std::uint64_t side, std::uint32_t type,
                                         std::uint32_t seq);

// The history entry of `seq` on (side, type) that the resend carrying `token` was taken from
// (take_history_resend), or null: acknowledged or given up since, or its side removed, perhaps
// with its id taken by a side added since, whose stream may hold an entry of the same number
// that this frame is not.
ReliableHistoryEntry* find_resend_entry(LinkTables& link, std::uint64_t side, std::uint32_t type,
                                        std::uint32_t seq, const ResendToken& token);

// A frame to send again, with the token that keeps its entry marked as on its way (the resend's
// queue item carries it).
struct TakenResend {
  SharedBytes frame;
  ResendToken token;
};

// The frame of `seq` on (side, type) to send again (a packet request, or the retransmit scan):
// the entry is marked as on its way and no longer partially acknowledged, and its frame shared
// out. None when the history does not keep it or its resend is already on its way.
std::optional<TakenResend> take_history_resend(LinkTables& link, std::uint64_t side,
                                               std::uint32_t type, std::uint32_t seq);
// What became of a resend taken out (carrying `token`): `sent` at `now_ms` restarts the entry's
// timer; either way the entry is no longer on its way (whatever still holds the token), so a
// later request or scan may send it again. Nothing when the entry is no longer the one the resend
// was taken from (find_resend_entry).
void settle_history_resend(LinkTables& link, std::uint64_t side, std::uint32_t type,
                           std::uint32_t seq, const ResendToken& token, bool sent,
                           std::uint64_t now_ms, std::uint64_t stood_ms = 0);
// True when the entry of `seq` on (side, type), about to be sent again at `now_ms`, keeps a copy
// of a packet end-to-end delivery covers for e2e_hop_resend_span_ms() or more since its first
// send (a frame asked for again and again keeps its entry however long): the copy is late, the
// entry leaves the history, and it is counted (late_copies_dropped). Nothing is sent. The age
// counts the time the node's clock stood still (`stood_ms`, ClockReading::stood_ms). Only while
// end-to-end delivery covers the node's packets (`covered`: it heard a neighbour announce
// itself); where the hops alone carry them, no other copy may come and the frame goes.
bool drop_late_history_entry(LinkTables& link, NodeCounters& counters, std::uint64_t side,
                             std::uint32_t type, std::uint32_t seq, std::uint64_t now_ms,
                             bool covered, std::uint64_t stood_ms = 0);

// Sealed packed bytes (read as `wire`) with `header` in place of their reliable header: opened
// and sealed again, since the header lies inside the seal's authenticated data and a header
// rewritten in place would no longer open. Sealed under `e2e_key_id`, or, when none is given,
// under the key they were sealed with (a node that seals nothing of its own, a Relay, keeps the
// originator's key). The errors of opening and sealing.
Result<SharedBytes> reseal_with_header(const SharedBytes& bytes, const WireHeader& wire,
                                       const ReliableHeader& header,
                                       std::optional<std::uint32_t> e2e_key_id);

// What a side without hop-by-hop reliability gets of a packet: the packet as it is, nothing
// (reliable control is not sent there, except end-to-end acknowledgements when
// `pass_e2e_acks`), or packed bytes with an unsequenced reliable header in its place. A sealed
// packet is sealed again (reseal_with_header with `e2e_key_id`). Needs no lock.
struct SideStripped {
  bool send = true;                       // false: the side gets nothing
  std::optional<PacketForm> replacement;  // sent in the packet's place, when it changed
};
Result<SideStripped> strip_reliability_for_side(bool side_reliable, const PacketForm& packet,
                                                bool pass_e2e_acks,
                                                std::optional<std::uint32_t> e2e_key_id);

}  // namespace vrelmox
