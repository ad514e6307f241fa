// The link layer's steps of a received packet, the same for both node kinds, in the order a node
// runs them: the frame check (before the lock), the side's intake and the choice of the
// hop-by-hop path (under the lock), then the hop-by-hop receive (link/reliable_receive.hpp) and
// the duplicate filter's key. The node kinds differ only where their policy says
// (queue/node_kind.hpp): what a damaged frame off the hop-by-hop path comes to, and how the
// duplicate filter keys a frame a hop sequenced.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/deferred.hpp"
#include "config/error.hpp"
#include "config/schema.hpp"
#include "discovery/topology.hpp"
#include "link/e2e_pending.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_receive.hpp"
#include "link/return_routes.hpp"
#include "lock/router_mutex.hpp"
#include "node/node_state.hpp"
#include "packet/packet.hpp"
#include "queue/items.hpp"
#include "routing/route_table.hpp"
#include "stats/counters.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

// ---- frame check (no lock) ---------------------------------------------------------------------

// One received item as the receive steps read it: packed bytes read once, with their trailer
// checked, and what every later step asks of them (data type, reliable mode, a hop-by-hop control
// they carry, the packet identity, worked out once when first asked for). A decoded item is read
// from its packet. Lives on the stack of one receive: it points into the item's form.
class ReceivedFrame {
 public:
  // `from_side`: the item came in on a side (only such an item's hop-by-hop control is read).
  // `peek_unchecked`: the header of bytes whose reading failed for a reason other than their
  // checksum is still peeked, for the counters and dispatch (a Router; a Relay goes by the
  // checked reading alone).
  // `trailer_checked`: the packed bytes' trailer was found intact before (it is not checked
  // again).
  ReceivedFrame(const PacketForm& form, bool from_side, bool peek_unchecked,
                bool trailer_checked = false);
  ReceivedFrame(const ReceivedFrame&) = delete;
  ReceivedFrame& operator=(const ReceivedFrame&) = delete;

  const SharedBytes* packed() const { return packed_; }
  const Packet* decoded() const { return decoded_; }
  // The packed bytes read with their trailer checked (an error for a decoded item).
  const Result<CheckedPacket>& wire() const { return wire_; }
  const CheckedPacket* checked() const { return packed_ && wire_ ? &*wire_ : nullptr; }
  // The packed bytes' header: the checked reading's, or the one peeked (see peek_unchecked).
  const PacketHeader* header() const { return header_; }
  // The data type, when the packet or its header could be read.
  std::optional<std::uint32_t> type() const { return type_; }
  ReliableMode mode() const { return mode_; }
  // The bytes a side's counters take for an item from a side: the packed length (a decoded
  // packet's in plaintext).
  std::uint64_t counted_bytes() const { return counted_bytes_; }
  // The hop-by-hop control (acknowledgement, partial acknowledgement, packet request) read
  // straight from intact packed bytes from a side.
  const std::optional<ReliableControl>& control() const { return control_; }
  // True for a control the side's intake applies to the send state itself: an acknowledgement or
  // partial acknowledgement of a registered type. A packet request (a resend) and a control of an
  // unknown type (its error) are acted on after the lock.
  bool control_applies_in_intake() const;
  // True when the packet names the nodes it is meant for (a non-empty destination list).
  bool names_its_nodes() const;
  // The packet's sender id (its origin's), empty when neither the packet nor its header could
  // be read.
  std::string_view sender() const;
  // True for a user packet of a type with a reliable mode, intact, from a side, that is no
  // control: a frame the hop-by-hop receive may sequence.
  bool is_sequenced_user_frame(bool from_side) const;
  // True for intact packed bytes of a type without a reliable mode that are no control and no
  // acknowledgement frame: they go on whether or not the hop-by-hop protocol is in force on their
  // side, so their duplicate filter need not wait for that choice.
  bool goes_on_whatever_the_path() const;

  // packed_dedup_hash of the packed bytes (none when they do not give one), worked out once.
  std::optional<std::uint64_t> packed_hash();
  // packed_hash() when it was worked out already: none otherwise, or when it gave none.
  std::optional<std::uint64_t> packed_hash_if_known() const;
  // The packet identity: packed_hash() of packed bytes, or the byte hash of the whole buffer when
  // they give none; packet_dedup_hash of a decoded packet.
  std::uint64_t identity();
  // The identity its return route is recorded under: for a packet end-to-end delivery covers, of
  // a type with a reliable mode or naming its nodes, its identity; none for every other packet,
  // and for packed bytes that give no packed_dedup_hash.
  std::optional<std::uint64_t> return_route_identity();

 private:
  const SharedBytes* packed_;
  const Packet* decoded_;
  Result<CheckedPacket> wire_;
  Deferred<PacketHeader> peeked_;
  const PacketHeader* header_ = nullptr;
  std::optional<std::uint32_t> type_;
  ReliableMode mode_ = ReliableMode::None;
  std::uint64_t counted_bytes_ = 0;
  std::optional<ReliableControl> control_;
  std::optional<std::optional<std::uint64_t>> packed_hash_;
  std::optional<std::uint64_t> decoded_hash_;

  // packet_dedup_hash of the decoded packet, worked out once: the identity and the return route
  // of a decoded item are asked for by different steps.
  std::uint64_t decoded_hash();
};

// The duplicate filter's key of a received frame. A Relay keys a frame a hop sequenced (a
// reliable header that is not an acknowledgement frame's) by its packet and its sequence, so that
// a retransmission under a new sequence goes on; a Router keys every frame by its packet.
template <class Kind>
std::uint64_t duplicate_key(ReceivedFrame& frame);

// ---- side intake (lock held) -------------------------------------------------------------------

// The side checks of a received packet's arrival on `side`: the side checked (the node kind's
// "invalid side id" or "ingress disabled for side id"; with a nonzero `generation`, a side added
// since under the same id is not the item's), the packet counted for its side when its type is
// known, and the side noted as heard from when the packet could be read (`heard`). The side's
// record. (The node kinds' take_in_from_side run it first in their intake's lock section.)
template <class Kind>
Result<const NodeSide*> check_side_and_count_rx(NodeState<Kind>& state, std::uint64_t side,
                                                std::uint64_t generation,
                                                std::optional<std::uint32_t> type,
                                                std::uint64_t bytes, bool heard) {
  auto record = ingress_side(state, side, generation);
  if (!record) return fail(record.error());
  if (type) count_side_rx(state.counters, side, *type, bytes);
  if (heard) {
    state.tables.topology.hear(side);
    // A side that frames what it sends has heard its peer (unframed packets do not pass its frame
    // reader, which notes the frames).
    if ((*record)->transport && side_frames_packets(*(*record)->transport)) {
      note_peer_heard(state.link.side_transport, side);
    }
  }
  return record;
}

template <class Kind>
Result<const NodeSide*> check_side_and_count_rx(NodeState<Kind>& state, std::uint64_t side,
                                                std::uint64_t generation,
                                                const ReceivedFrame& frame) {
  return check_side_and_count_rx(state, side, generation, frame.type(), frame.counted_bytes(),
                                 frame.decoded() || frame.checked());
}

// How a copy of a packet end-to-end delivery covers (its return-route identity), sent by
// `origin` and come in on `side`, goes on. Its return route is recorded (its acknowledgement
// goes back that way), and the side its last copy came in on is looked up among the identities
// passed on (remember_copy_side; note_copy_passed_on records them). A copy from the last copy's
// side is its origin sending it again: it goes on again even when the recent-id ring still knows
// it. A copy from another side went round a cycle: it ends here even when the ring has forgotten
// it. These are the return routes' rules, held for as long as the origin may send the packet
// again rather than for the bounded table's last reliable_max_return_routes packets.
// Where the topology shows the origin nearer behind one of the two sides, the nearer one holds:
// a copy from a side farther from the origin came the long way round, ends, and moves neither
// the side held nor the return route (else a copy going round and round in one direction would
// be taken for a resend each time it came by, and copies of each resend coming both ways round
// would move them back and forth so that every copy ended); a copy from a nearer side is the
// origin's (the first came the long way, before the nodes between knew better) and moves both.
// Where the topology does not tell, the side held stays too: the first copy came the short way.
// Where it shows two shortest ways from the origin meeting here, each told by the one Router
// heard on it (an even ring of Routers), and no other side nearer even by the fewest hops the
// Relays heard or described there could mean, a copy by the way not held is judged as a return
// route judges it: after a copy by the same way it is the origin's resend, goes on and moves the
// side held; after one by the other way it is the twin of a copy passed on already, and ends.
//
// The node kinds remember only where a copy may come back round: on a node of three sides or
// more that passes the packet on (holds_copy_sides). A cycle its origin is not on is entered
// from outside through such a node (the cycle's two sides and the one the packet came by), and
// every copy going round passes it again, so it ends there however busy the nodes are; a node
// of two sides, on a chain or inside a cycle, keeps only its return routes (a cycle through the
// origin ends at the origin, sent_from_here). Of the nodes of three sides, those whose settled
// view shows no cycle through them (a star's hub, a tree's forks: no node is heard behind two of
// their sides) stop holding anything once their view has settled.
template <class Kind>
bool holds_copy_sides(const NodeState<Kind>& state) {
  return state.sides.count() >= 3 && state.link.copy_sides.hold;
}

// Whether some node other than `own` is heard, or described, behind two of the table's sides: a
// cycle runs through the node.
bool topology_shows_cycle(const TopologyTable& topology, std::string_view own);

// The view holds_copy_sides goes by, noted at `now_ms` (the expiry passes run it; `own` is the
// node's sender id): the node holds while its view is young (note_e2e_view: until then discovery
// may not have shown every cycle), and after that while the topology shows a cycle through the
// node. A node of fewer than three sides holds nothing whatever its view: its view is left as it
// stands.
template <class Kind>
void note_copy_sides_view(NodeState<Kind>& state, std::string_view own, std::uint64_t now_ms) {
  if (state.sides.count() < 3) return;
  CopySidesView& view = state.link.copy_sides;
  const TopologyTable& topology = state.tables.topology;
  const bool young = note_e2e_view(state.link.e2e_pending, topology, now_ms);
  if (!young && view.stamp != topology.stamp()) {
    view.cycle = topology_shows_cycle(topology, own);
    view.stamp = topology.stamp();
  }
  view.hold = young || view.cycle;
}
struct CopyVerdict {
  bool sent_again = false;
  bool circled = false;
};
template <class Kind>
CopyVerdict judge_copy(NodeState<Kind>& state, std::uint64_t side, std::uint64_t identity,
                       std::string_view origin);

// A packet end-to-end delivery covers (its return-route identity), come in on `side`, that
// target selection sends on to at least one side: a node that holds the sides of what it passes
// on (holds_copy_sides) remembers it with `side` (one without room counts in
// forwarded_ids_unremembered), so that a copy coming back round a cycle ends here. Run under the
// lock that chose the sides, before the packet leaves. A packet that goes to no side (one only
// delivered here) cannot come round: it is not remembered, and leaves the room to the delivered
// identities it shares.
template <class Kind>
void note_copy_passed_on(NodeState<Kind>& state, std::uint64_t side, std::uint64_t identity);

// Whether the hop-by-hop protocol takes a packed frame from a side: the side, the node
// (`node_reliable`) and the side's transport keep it on. `ask_clock`: a neighbour may have
// announced itself there, so the node reads its clock out of the lock and asks
// reliable_stands_aside (link/side_send.hpp) before the frame takes the path. A frame its sender
// sequenced takes the path whoever is heard on the side: its sender keeps the protocol for it
// and waits for its acknowledgement. (Each end stops sequencing once it has heard the other
// announce itself, so the first frames of a link, sent before that, cross the moment the
// receiver stops; unacknowledged, they would be sent again until given up.)
struct HopPath {
  bool on_path = false;
  bool ask_clock = false;
};

// An intact frame that carries a sequence number: no control, not flagged unsequenced.
inline bool sequenced_by_its_sender(const ReceivedFrame& frame) {
  const Result<CheckedPacket>& wire = frame.wire();
  if (!frame.packed() || !wire || !wire->header.reliable) return false;
  return !(wire->header.reliable->flags & (kReliableUnsequenced | kReliableControl));
}

template <class Kind>
HopPath choose_hop_path(const NodeState<Kind>& state, const NodeSide& record, std::uint64_t side,
                        const ReceivedFrame& frame, bool node_reliable) {
  HopPath path;
  path.on_path = frame.packed() && reliable_receive_side(record, node_reliable);
  path.ask_clock =
      path.on_path && state.tables.topology.contains(side) && !sequenced_by_its_sender(frame);
  return path;
}

// ---- hop-by-hop receive without the stream (no lock) -------------------------------------------

// True when the frame needs its stream's state, under the lock (vrelmox::reliable_receive): it
// takes the path and does not pass it (reliable_receive_passes).
inline bool needs_reliable_stream(const ReceivedFrame& frame, bool on_path) {
  return on_path && !reliable_receive_passes(frame.wire(), frame.mode());
}

// What becomes of a frame that does not need its stream: true when it goes on. On the path it
// passes; off it every intact frame goes on but an acknowledgement frame, which means nothing
// there. A damaged frame off the path is dropped quietly (a Router) or refused with its error (a
// Relay); an unreadable one is refused. A decoded item goes on.
template <class Kind>
Result<bool> goes_on_without_stream(const ReceivedFrame& frame, bool on_path);

// ---- a received packet queue processing dropped ------------------------------------------------

// Writes "Received packet dropped on device {node} (side {side}): {error}" on standard error
// (held back and counted there as every library line is), or "... (no side)".
void report_received_packet_dropped(std::string_view node, SourceSide side,
                                    const CoreError& error);

// A received packet whose processing, taken off a queue, failed with `error`: counted in the
// node's received_packets_dropped (under `mutex`, the node's state lock) and reported on standard
// error. The processing call goes on with the next item: what a peer sends, however malformed,
// never fails a later call of the host's, which could not tell the fault from one of its own.
template <class State>
void note_received_packet_dropped(RouterMutex<State>& mutex, std::string_view node, SourceSide side,
                                  const CoreError& error) {
  count_received_packet_dropped(mutex.lock()->counters);
  report_received_packet_dropped(node, side, error);
}

}  // namespace vrelmox
