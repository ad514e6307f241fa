// The side transmit of both node kinds, as steps the node runs around its lock: the plan copied
// out of the locked tables, the hop-by-hop in-force rule, and the calls of a side's transmit
// callback with the node kind's attempts. Packing is the node's (a Router seals by its policy).
// Under the lock: plan_side_send, reliable_stands_aside, then (link/reliable_transmit.hpp)
// reserve_sequence, write_side_frames (link/frame_io.hpp); without it: transmit_frames; under
// it again: the counters (stats/node_counters.hpp) and commit_sequence. Whether a refused
// callback is called again is the node kind's kRetriesSideTx.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "config/callback_retries.hpp"
#include "config/deferred.hpp"
#include "config/error.hpp"
#include "config/registry.hpp"
#include "config/shared.hpp"
#include "link/reliable_transmit.hpp"
#include "link/side_table.hpp"
#include "link/side_transport.hpp"
#include "node/node_state.hpp"
#include "queue/packet_paths.hpp"

namespace vrelmox {

// What one side transmit copies out of the lock.
struct SideSendPlan {
  SharedSideTx tx;
  std::shared_ptr<const SideTransportConfig> settings;
  // The side and the node keep hop-by-hop reliability on.
  bool reliable = false;
  // A neighbour may have announced itself on the side: reliable_stands_aside decides, with a
  // clock reading taken out of the lock (the clock may be host code).
  bool check_announcers = false;
};

// The plan of a transmit on `side`, whose record is `record`. `node_reliable` is the node's own
// reliability switch.
template <class Kind>
SideSendPlan side_send_plan(const NodeState<Kind>& state, const NodeSide& record,
                            std::uint64_t side, bool node_reliable) {
  const bool reliable = record.reliable_enabled && node_reliable;
  return SideSendPlan{record.tx, record.transport, reliable,
                      reliable && state.tables.topology.contains(side)};
}

// The side's callback and settings; the node kind's "invalid side id" for an id that names no
// side. `node_reliable` is the node's own reliability switch.
template <class Kind>
Result<SideSendPlan> plan_side_send(const NodeState<Kind>& state, std::uint64_t side,
                                    bool node_reliable) {
  const NodeSide* record = state.sides.find(side);
  if (!record) return fail(invalid_side_error<Kind>());
  return side_send_plan(state, *record, side, node_reliable);
}

// plan_side_send built where `plan` keeps it (see Deferred::emplace_from); `plan` stays empty for
// an id that names no side.
template <class Kind>
void plan_side_send_into(Deferred<SideSendPlan>& plan, const NodeState<Kind>& state,
                         std::uint64_t side, bool node_reliable) {
  if (const NodeSide* record = state.sides.find(side)) {
    plan.emplace_from([&] { return side_send_plan(state, *record, side, node_reliable); });
  }
}

// True when `plan`, made earlier for `side`, is the plan plan_side_send would make now: the side
// still holds the callback and settings the plan holds, with the same switches. A step that sends
// on a side another step of the same call planned takes that plan, without copying the callback
// and settings out again.
template <class Kind>
bool side_send_plan_holds(const NodeState<Kind>& state, const SideSendPlan& plan,
                          std::uint64_t side, bool node_reliable) {
  const NodeSide* record = state.sides.find(side);
  if (!record || record->tx != plan.tx || record->transport != plan.settings) return false;
  const bool reliable = record->reliable_enabled && node_reliable;
  return plan.reliable == reliable &&
         plan.check_announcers == (reliable && state.tables.topology.contains(side));
}

// True when `plan`, made earlier for `side`, hands a packet to the callback and settings
// plan_side_send would give now: the side still holds them. A send that consults neither switch
// of the plan (an end-to-end acknowledgement, which leaves whether or not the protocol is in
// force) asks no more than this.
template <class Kind>
bool side_send_plan_reaches(const NodeState<Kind>& state, const SideSendPlan& plan,
                            std::uint64_t side) {
  const NodeSide* record = state.sides.find(side);
  return record && record->tx == plan.tx && record->transport == plan.settings;
}

// True when hop-by-hop reliability stands aside on `side` for the neighbours heard there: as
// soon as one live announcer is heard on the side, for both node kinds, the side is left to
// end-to-end reliability. A shared side (two or more) is one case of it; standing aside for a
// single announcer too means both ends of a link agree whenever both run discovery.
template <class Kind>
bool reliable_stands_aside(const NodeState<Kind>& state, std::uint64_t side, std::uint64_t now_ms) {
  return side_has_live_announcer(state.tables.topology, side, now_ms);
}

// Discovery's packets of a reliable mode: topology, schema and address packets and the requests
// for the first two. No end-to-end reliability follows them, and a node sends its own again only
// with its next announcement; one lost where hop-by-hop stood aside leaves the neighbour's view
// without it until then. On a side whose packets cross in many frames that is most of them: a
// topology packet in ten 48-byte frames crosses a link losing 10 % of its frames whole about one
// time in eight, and a sender then learns of its packets' receivers only after many seconds.
inline bool is_discovery_stream_type(std::uint32_t type) {
  return type == kTypeDiscoveryTopology || type == kTypeDiscoverySchema ||
         type == kTypeDiscoveryTopologyRequest || type == kTypeDiscoverySchemaRequest ||
         type == kTypeDiscoveryAddress;
}

// Whether hop-by-hop reliability numbers a packet of `type` on `side`, at `now_ms`, where a
// neighbour may have announced itself (whether the packet names anybody, left_to_end_to_end, is
// asked apart: it needs no lock). Where no live announcer is heard it does. Where one is, it stands
// aside, but for discovery's reliable packets on a side where a single node takes the frames
// (not side_shared_by_peers: fewer than two live announcers, or a Relay among them, which alone
// takes them though it passes on the discovery of the nodes behind it): that node acknowledges
// them. A discovery packet finding its stream's history full goes unsequenced rather
// than be refused: the next announcement sends the view again, and a refusal would fail the
// node's discovery round.
template <class Kind>
bool hop_by_hop_numbers(const NodeState<Kind>& state, std::uint64_t side, std::uint32_t type,
                        std::uint64_t now_ms) {
  if (!reliable_stands_aside(state, side, now_ms)) return true;
  return is_discovery_stream_type(type) &&
         !side_shared_by_peers(state.tables.topology, side, now_ms) &&
         history_has_room(state.link, {side, type});
}

// Whether a packet of `type` may be left to end-to-end reliability where hop-by-hop stands aside:
// a user packet of a reliable type only when it names the nodes it is addressed to, whose
// acknowledgements its originator waits for. One naming nobody may be followed end to end by
// nobody (its originator sent it before it heard any neighbour, or knew no node serving its
// endpoints), so every node numbers it on every side that keeps the protocol on, whoever
// announced itself there: each reliable packet keeps at least one level of reliability all the
// way. The node's own packets (discovery and the like) are left as they are: each is sent again
// in its time. Packed bytes reach a side after their trailer was checked (on intake, or when the
// host's were read), so they are read without a second checksum pass; unreadable bytes name
// nobody. Needs no lock.
inline bool left_to_end_to_end(const PacketForm& packet, std::uint32_t type) {
  if (!is_user_type(type) || data_type_reliable_mode(type) == ReliableMode::None) return true;
  if (const Packet* decoded = packet.packet()) return !decoded->sender_hashes().empty();
  auto read = read_packet_checked_before(paths::bytes_of(*packet.packed()));
  return read && read->header.sender_hashes && !read->header.sender_hashes->empty();
}

// Whether the announcer rule decides how a packet of `type` leaves: not for the hop-by-hop
// controls (acknowledgements, partial acknowledgements, requests), which answer frames the peer
// sequenced and so leave on every side that keeps the protocol on, whoever is heard there. The
// peer sequences its frames until it hears this node announce itself; the frames it sent before
// that and received after this node heard it must still be acknowledged, or it sends them again
// until it gives them up.
inline bool announcers_decide(std::uint32_t type) {
  return !is_reliable_control_type(type);
}

// Calls `call()` (returning a Status) as a side transmit callback of a node whose kind
// `retried` its callbacks: up to callback_attempt_limit() calls while it fails and the thread's
// retries are not stopped (a Router), or once (a Relay).
// A callback that failed because the host refused a call it made as busy did not refuse its
// frame: the send fails as on a busy side, so that the packet waits on the queue for a later
// pass. A callback that refused its frame leaves its mark (note_side_tx_failure).
template <class Call>
CallbackAttempts call_side_callback(bool retried, Call&& call) {
  CallbackAttempts sent =
      call_callback(std::forward<Call>(call), retried ? callback_attempt_limit() : 1);
  if (sent.busy) {
    sent.status = fail(paths::side_busy());
  } else if (!sent.status) {
    note_side_tx_failure();
  }
  return sent;
}

// Calls the transmit callable of a packed side with one frame, as call_side_callback says; the
// calls made and the last call's result. A packet side refuses frames (BadArg).
CallbackAttempts side_tx_with_retries(const SideTx& tx, std::span<const std::uint8_t> frame,
                                      std::uint8_t priority, bool retried);

// What handing the frames of one packet to a side's callback came to: the bytes handed over,
// the calls made and the frames the callback took. On failure the later frames were not sent and
// `attempts` counts every call, the failed frame's included.
struct FramesOutcome {
  Status status;
  std::uint64_t bytes = 0;
  std::uint64_t attempts = 0;
  std::uint64_t frames_taken = 0;
  // The calls made beyond the first call of each frame the callback took: a frame offered
  // again, or the frame refused to the end. A packet cut into chunks that each went at their
  // first call retried nothing.
  std::uint64_t calls_again() const { return attempts - frames_taken; }
};
FramesOutcome transmit_frames(const SideTx& tx, const SideFrames& frames, bool retried,
                              std::uint8_t priority);
// The same for a packet a side sends unframed (side_frames_packets false): the packet is its
// one frame.
FramesOutcome transmit_unframed(const SideTx& tx, std::span<const std::uint8_t> packed,
                                bool retried, std::uint8_t priority);
// The same for a decoded packet, packed as it is: on the stack when it fits, since it lives
// only while the callback runs. A packet that cannot be packed is the outcome's error, and
// nothing is handed over.
FramesOutcome transmit_unframed_packet(const SideTx& tx, const Packet& packet, bool retried,
                                       std::uint8_t priority);

}  // namespace vrelmox
