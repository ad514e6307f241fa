// Peer-to-peer streams over the locked stream table: local id allocation, opening, taking the
// sequence of an outgoing frame, and what a received stream frame changes and calls for. The
// Router sends the frames and calls the callbacks these functions return, after unlocking.
//
// A stream carries no reliability of its own: each frame travels as one datagram, sequence
// numbers are written and reported but never checked. Each end keeps its record under its own
// local id; a frame names both ends' ids, so once the accept arrived each end finds its record
// directly. A frame is applied to a record only when it comes from that record's peer (same
// hostname, node address and port pair).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/shared.hpp"
#include "services/p2p_frames.hpp"
#include "services/service_tables.hpp"

namespace vrelmox {

// The datagram that carried a stream frame: the sending node's hostname and node address, the
// port it was sent from and the port it was sent to.
struct P2pDatagramSource {
  std::string_view hostname;
  std::uint32_t address = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
};

// Where a node's stream id counter starts: drawn at random for each life of a node, so that the
// streams a node opens or accepts after it started again do not take the ids of its previous
// life's streams. Its peers may still hold those streams and send frames naming them (data, an
// accept sent again); under a reused id such a frame would be taken for the new life's stream of
// that id (data of another stream, or a stream accepted twice). Never 0.
std::uint32_t first_p2p_stream_id();

// A free local stream id: the search starts at the counter (0 reads as 1), which moves on past
// every candidate tried (4294967295 wraps to 1), skipping ids in use. Io("p2p stream id
// exhausted") when the table holds its limit of streams, with the counter unchanged.
Result<std::uint32_t> allocate_p2p_stream_id(P2pTables& tables);

// The first stream (ascending local id) whose peer stream id is `peer_stream_id` and whose peer
// is `source` (peer hostname, peer address, and the local and peer ports as the datagram's
// destination and source ports).
std::optional<std::uint32_t> find_p2p_stream_by_peer(const P2pTables& tables,
                                                     std::uint32_t peer_stream_id,
                                                     const P2pDatagramSource& source);

// Stores a new stream toward `peer_hostname` at `peer_address`, from `local_port` to `peer_port`,
// not yet accepted, opened at `now_ms`; its local id, or the allocation's error with nothing
// stored.
Result<std::uint32_t> store_opening_p2p_stream(P2pTables& tables, SharedString peer_hostname,
                                               std::uint32_t peer_address, std::uint16_t local_port,
                                               std::uint16_t peer_port, std::uint64_t now_ms);

// What one outgoing frame on a stream needs, copied out of its record.
struct P2pStreamSend {
  SharedString peer_hostname;
  std::uint32_t peer_stream_id = 0;
  std::uint32_t sequence = 0;
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;
};

// Takes the stream's next sequence (4294967295 is followed by 1) for one frame, used up whether
// or not the frame is sent. BadArg for an id that names no stream.
Result<P2pStreamSend> take_p2p_stream_sequence(P2pTables& tables, std::uint32_t stream_id);

// What a received stream frame calls for, decided under the lock: at most one event for the
// callbacks copied with it, and at most one frame to send back to the datagram's sender (from
// its destination port to its source port).
struct P2pStreamReceipt {
  std::optional<P2pStreamEvent> event;
  std::vector<P2pStreamCallback> callbacks;
  std::optional<std::vector<std::uint8_t>> reply;
  // Keeps the event's hostname readable once the stream's record is gone.
  SharedString peer_hostname;
  // A data frame found no stream: it may have overtaken the open that makes it, or name a
  // stream this node does not have (any more). The node keeps no trace of it, so that its
  // sender sends it again: it is delivered once a stream takes it, or its sender counts it
  // given up.
  bool without_stream = false;
};

// Applies a stream frame received at `now_ms` (a frame applied to a stream, or the open that
// made it, marks the stream's peer heard then):
// - an accept from the peer of the stream it names sets that stream's peer id and accepted mark:
//   a Connected event;
// - an open makes a new accepted stream (an Accepted event) or, when this open already made one
//   (the opener sent it again), finds that stream (no event); either way an accept frame answers
//   it. While the table holds its limit of streams the open is refused instead: a reset frame
//   answers it and nothing is stored;
// - data, close and reset for a stream of the sender (by receiver id, or by the sender's id
//   while the receiver id is 0 or names no stream of the sender): a Data, Closed or Reset event;
//   close and reset remove it;
// - data for no stream of the sender that names a receiver id: a reset frame answers it (within
//   the bound of kP2pResetAnswerLimit, once per sender stream per kP2pResetAnswerIntervalMs);
// - data for no stream of the sender, whatever receiver id it names: marked without_stream;
// - anything else, and frames for streams that are not the sender's, change nothing.
P2pStreamReceipt receive_p2p_stream_frame(P2pTables& tables, const P2pStreamFrame& frame,
                                          const P2pDatagramSource& source, std::uint64_t now_ms);

// Whether the look for streams to release is due at `now_ms` (at most one per
// kP2pStreamReleaseCheckMs); when it is, the next one is scheduled.
bool p2p_stream_release_due(P2pTables& tables, std::uint64_t now_ms);

// Releases the streams whose peer has been silent for more than kP2pStreamSilenceMs at `now_ms`
// (see there; a clock that stepped back before a stream's last sign restarts its count): not
// accepted, or accepted while `peer_heard(peer hostname)` is false. Each leaves
// the table with a Reset event (empty payload, sequence 0) for its local port's callbacks, copied
// now.
std::vector<P2pStreamReceipt> release_silent_p2p_streams(
    P2pTables& tables, const std::function<bool(std::string_view)>& peer_heard,
    std::uint64_t now_ms);

}  // namespace vrelmox
