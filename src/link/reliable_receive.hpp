// The receive half of hop-by-hop reliable delivery: what becomes of one packed frame that came
// in on a side. The decision is taken over the node's locked tables; the node sends the replies
// and dispatches the frames after unlocking.
#pragma once

#include <cstdint>
#include <vector>

#include "config/error.hpp"
#include "config/inline_vector.hpp"
#include "config/schema.hpp"
#include "config/shared.hpp"
#include "link/reliable_control.hpp"
#include "node/node_state.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

// The decision on one received frame.
struct ReliableRxOutcome {
  // Provided, so that a new outcome (one per sequenced frame) initialises its members alone, and
  // is not cleared whole first (the reply slots included) as a value-initialised one would be.
  ReliableRxOutcome() noexcept {}

  // The frame goes on to the duplicate filter and dispatch.
  bool deliver = false;
  // Control packets to send back on the side, in this order; the first that cannot be sent
  // ends the frame's processing with its error.
  InlineVector<ReliableControl, 2> replies;
  // Frames buffered earlier that an in-order frame released, in sequence order; they left the
  // buffer and are acknowledged with the frame. A null one held the place of a copy that goes no
  // further (reliable_receive's `ends_here`): it is passed over.
  std::vector<SharedBytes> successors;
};

// Whether packed frames from `side` take the reliable path, before the announcer rule
// (reliable_stands_aside in link/side_send.hpp): the side and the node (`node_reliable`) keep
// reliability on and the side carries packed bytes.
inline bool reliable_receive_side(const NodeSide& side, bool node_reliable) {
  return side.reliable_enabled && node_reliable && side_tx_kind(*side.tx) != SideTxKind::Packet;
}

// A frame from a side on which the protocol is not in force (needs no lock): true when it goes
// on; false for a damaged frame (dropped without a reply) and for an acknowledgement frame,
// which means nothing there. An unreadable frame's error.
Result<bool> reliable_receive_off_path(const Result<CheckedPacket>& wire);

// True when an intact frame from a side on which the protocol is in force goes on without
// sequence handling (no reliable header, a type without reliable mode, or an unsequenced frame):
// it needs neither the lock nor reliable_receive.
bool reliable_receive_passes(const Result<CheckedPacket>& wire, ReliableMode mode);

// A frame from `side`, on which the protocol is in force, with the state lock held. `bytes` is
// the frame, `wire` its reading with the trailer checked and `mode` its type's reliable mode.
//
// A damaged frame whose header still reads as a sequenced frame asks for it again; an
// acknowledgement frame is applied to the send state; an unordered frame is acknowledged and
// delivered unless that stream delivered it already (its sequences above the lowest one missing
// are kept, at most reliable_max_pending times (reliable_max_retries + 1), beyond which the gap
// is skipped and counted); an
// in-order frame releases its buffered successors and is acknowledged with the
// last of them; an old one is acknowledged again and dropped. An ordered frame ahead of the
// stream is buffered (charged to the shared queue budget) and answered with a partial
// acknowledgement and a request for the expected one, which opens the gap (its clock starts at
// the next retransmit scan); when the
// stream's buffer reaches reliable_max_pending the gap is skipped at once: the buffered frames
// from the lowest on are released in order as far as they follow one another, acknowledged with
// the last of them, and the skip is counted. A side removed since the frame was taken in keeps
// no stream: its frames are dropped.
//
// `ends_here`: the frame is a copy that goes no further (one that came round a cycle,
// judge_copy): the stream takes it in all the same, but a buffered one keeps only its place, an
// empty frame among the successors it is later released with, which the node passes over.
template <class Kind>
Result<ReliableRxOutcome> reliable_receive(NodeState<Kind>& state, std::uint64_t side,
                                           const SharedBytes& bytes,
                                           const Result<CheckedPacket>& wire, ReliableMode mode,
                                           bool ends_here = false);
// The same decision written into `outcome`, a fresh one the caller keeps (a node's receive steps
// hold it for the steps after the lock): none is made and moved on its way there. On an error
// `outcome` is to be left unused.
template <class Kind>
Status reliable_receive_into(NodeState<Kind>& state, std::uint64_t side, const SharedBytes& bytes,
                             const Result<CheckedPacket>& wire, ReliableMode mode, bool ends_here,
                             ReliableRxOutcome& outcome);

extern template Result<ReliableRxOutcome> reliable_receive(RouterNodeState&, std::uint64_t,
                                                           const SharedBytes&,
                                                           const Result<CheckedPacket>&,
                                                           ReliableMode, bool);
extern template Result<ReliableRxOutcome> reliable_receive(RelayNodeState&, std::uint64_t,
                                                           const SharedBytes&,
                                                           const Result<CheckedPacket>&,
                                                           ReliableMode, bool);
extern template Status reliable_receive_into(RouterNodeState&, std::uint64_t, const SharedBytes&,
                                            const Result<CheckedPacket>&, ReliableMode, bool,
                                            ReliableRxOutcome&);
extern template Status reliable_receive_into(RelayNodeState&, std::uint64_t, const SharedBytes&,
                                            const Result<CheckedPacket>&, ReliableMode, bool,
                                            ReliableRxOutcome&);

// A fingerprint of a sequenced frame that every copy of it shares, whatever side frame carried it
// (a resend travels as a Full frame; a Compact frame may leave the timestamp out): its origin's
// wire address, type, packet id and payload length, folded to 32 bits, never 0. Two frames of
// different packets share it with a chance of about 1 in 32,768 (the packet id's).
std::uint32_t reliable_frame_fingerprint(const WireHeader& header);

// Skips the gap before the lowest buffered frame of an ordered `stream` (which must hold one):
// `expected` moves to that frame, which leaves the buffer with the frames that follow it without
// a gap, appended to `released` in order; the gap's clock starts again. The last sequence
// released. An unordered stream (no buffered frames, some delivered above `expected`) moves past
// its lowest gap and the sequences delivered after it; nothing is released. A stream that began
// midway (ReliableRxState::joined_midway) and skips the gap before its first frames takes the
// first number it delivers as its sender's present life's lowest (`life_floor`).
std::uint32_t skip_reliable_gap(ReliableRxState& stream, std::vector<SharedBytes>& released);

// Puts the gap timer of a received `stream` waiting on a gap into the node's timer span; a gap
// not yet timed has the next retransmit scan walk the streams (it starts the gap's clock). A
// stream that waits on nothing runs no timer.
void hold_gap_timer(ReliableTimerSpan& timers, const ReliableRxState& stream);

}  // namespace vrelmox
