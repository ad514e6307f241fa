#include "link/reliable_receive.hpp"

#include <algorithm>

#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "config/tuning.hpp"
#include "link/frame_io.hpp"
#include "link/reliable_transmit.hpp"
#include "packet/packet.hpp"
#include "queue/packet_paths.hpp"
#include "stats/counters.hpp"

namespace vrelmox {

using paths::bytes_of;

bool reliable_receive_passes(const Result<CheckedPacket>& wire, ReliableMode mode) {
  if (!wire) return false;
  const auto& reliable = wire->header.reliable;
  return !reliable || mode == ReliableMode::None ||
         ((reliable->flags & kReliableUnsequenced) && !(reliable->flags & kReliableControl));
}

Result<bool> reliable_receive_off_path(const Result<CheckedPacket>& wire) {
  if (!wire) {
    if (paths::is_crc_mismatch(wire.error())) return false;  // dropped without a reply
    return fail(wire.error());
  }
  // Acknowledgement frames mean nothing without hop-by-hop reliability.
  const auto& reliable = wire->header.reliable;
  return !(reliable && (reliable->flags & kReliableControl));
}

std::uint32_t reliable_frame_fingerprint(const WireHeader& header) {
  DedupHasher hasher;
  hasher.add_le(header.source_address, 4);
  hasher.add_le(header.data_type, 4);
  hasher.add_le(header.packet_id, 2);
  hasher.add_le(header.payload_length, 8);
  const std::uint64_t h = hasher.value();
  const auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  return folded == 0 ? 1 : folded;
}

namespace {

// How many first numbers of a life the stream keeps the fingerprints of.
std::uint32_t first_frames_kept() {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      runtime_tuning::reliable_max_pending(), 1, ReliableRxState::kFirstFramesKept));
}

// Notes the frame delivered as number `seq` in the sender's present life, by its fingerprint.
// A fingerprint is worked out for the first numbers of a life alone, and is never 0: 0 stands for
// none (a number 0, or past the first ones kept), which notes nothing. Inline: every in-order
// frame passes here, nearly always with none.
inline void note_delivered(ReliableRxState& stream, std::uint32_t seq, std::uint32_t fingerprint) {
  if (fingerprint == 0) return;
  if (stream.first_frames.size() < seq) stream.first_frames.resize(seq, 0);
  stream.first_frames[seq - 1] = fingerprint;
}

void note_delivered(ReliableRxState& stream, std::uint32_t seq, const SharedBytes& frame) {
  if (seq == 0 || seq > first_frames_kept()) return;
  const auto view = bytes_of(frame);
  if (view.size() < kWireTrailerLen) return;
  if (auto header = read_packet_header(view.first(view.size() - kWireTrailerLen))) {
    note_delivered(stream, seq, reliable_frame_fingerprint(*header));
  }
}

// Releases the buffered frames from `next` on while they follow one another (0 is skipped),
// appending them to `released`; `expected` becomes the first sequence not found and the gap's
// clock starts again. The last sequence released, or `last` when none was.
std::uint32_t release_from(ReliableRxState& stream, std::uint32_t next, std::uint32_t last,
                           std::vector<SharedBytes>& released) {
  for (auto it = stream.buffered.find(next); it != stream.buffered.end();
       it = stream.buffered.find(next)) {
    note_delivered(stream, next, it->second);
    released.push_back(std::move(it->second));
    stream.buffered.erase(it);
    last = next;
    next = paths::next_sequence(next);
  }
  stream.expected = next;
  stream.gap_requests = 0;
  stream.gap_request_ms.reset();
  stream.joined_midway = false;
  return last;
}

// How many sequences above its lowest missing one an unordered stream keeps: as many as a sender
// may have outstanding through every period of the missing frame's retries, so that a gap is
// skipped this way only when the timed skip would have come anyway.
std::uint64_t unordered_window() {
  return saturating_mul<std::uint64_t>(
      std::max<std::uint64_t>(runtime_tuning::reliable_max_pending(), 1),
      std::uint64_t{runtime_tuning::reliable_max_retries()} + 1);
}

// Moves an unordered stream's `expected` past the sequences delivered from it on.
void advance_unordered(ReliableRxState& stream) {
  std::uint32_t next = stream.expected;
  for (auto it = stream.delivered.begin(); it != stream.delivered.end() && *it <= next;
       it = stream.delivered.erase(it)) {
    if (*it == next) next = paths::next_sequence(next);
  }
  stream.expected = next;
  stream.gap_requests = 0;
  stream.gap_request_ms.reset();
  stream.joined_midway = false;
}

}  // namespace

std::uint32_t skip_reliable_gap(ReliableRxState& stream, std::vector<SharedBytes>& released) {
  const bool unordered = stream.buffered.empty();
  const std::uint32_t lowest =
      unordered ? *stream.delivered.begin() : stream.buffered.begin()->first;
  // A stream that began in the middle of its sender's numbering gives up the frames before its
  // first ones only when the sender no longer holds them (every one it held was sent again in
  // each period asked, or a full window of later frames came): none of them comes in this life
  // any more. The life's lowest number becomes the first one delivered; a frame under a lower
  // number that the stream never delivered is the sender's next life (from_next_life).
  if (stream.joined_midway) stream.life_floor = std::max(stream.life_floor, lowest);
  if (unordered) {
    // What follows the gap was delivered already.
    stream.expected = lowest;
    advance_unordered(stream);
    return lowest;
  }
  return release_from(stream, lowest, lowest, released);
}

void hold_gap_timer(ReliableTimerSpan& timers, const ReliableRxState& stream) {
  if (stream.buffered.empty() && stream.delivered.empty()) return;
  if (stream.gap_request_ms) {
    timers.widen(*stream.gap_request_ms);
  } else {
    timers.unknown = true;
  }
}

namespace {

// A damaged frame whose header still reads as a sequenced frame of a reliable type is asked for
// again: an ordered stream asks for the frame it waits for when that comes first.
template <class Kind>
void ask_again_for_damaged(NodeState<Kind>& state, std::uint64_t side, const SharedBytes& bytes,
                           ReliableRxOutcome& outcome) {
  const auto view = bytes_of(bytes);
  auto damaged = read_packet_header(view.first(view.size() - kWireTrailerLen));
  if (!damaged || !damaged->reliable || !data_type_is_reliable(damaged->data_type) ||
      (damaged->reliable->flags & kReliableUnsequenced)) {
    return;
  }
  std::uint32_t requested = damaged->reliable->seq;
  if (!(damaged->reliable->flags & kReliableUnordered)) {
    if (!state.sides.find(side)) return;  // the side went away meanwhile
    const ReliableRxState& stream = state.tables.reliable_rx[{side, damaged->data_type}];
    requested = std::min(requested, stream.expected);
  }
  outcome.replies.push_back({kTypeReliablePacketRequest, damaged->data_type, requested});
}

// The first sequenced frame the stream takes in its sender's present life. A number above
// reliable_max_pending comes from a sender that numbered frames before this stream began (this
// node restarted, or its side is new): of the frames before it the sender holds at most that
// many, the last ones, so the stream waits for those only and skips that gap after a few
// requests if they do not come. A lower number is a young stream's: it waits for every frame
// from 1, as ever.
void start_life(ReliableRxState& stream, std::uint32_t seq) {
  stream.started = true;
  const std::uint32_t window = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(runtime_tuning::reliable_max_pending(), 1, 0xFFFFFFFFu));
  if (seq > window) {
    stream.expected = seq - window + 1;
    stream.life_floor = stream.expected;
  }
  stream.joined_midway = seq != stream.expected;
}

// True when a frame the stream took already by its number (`seq`, below `expected` or among the
// delivered ones of an unordered stream) is no copy of what it took but a frame of the sender's
// next life: its number is one of the first of a life, and either a different frame was
// delivered under it, or none was and it lies below the lowest number of the present life (the
// numbers before a midway start that the stream gave up, skip_reliable_gap). A number delivered
// under nothing above that floor was skipped: a late copy of the skipped frame.
bool from_next_life(const ReliableRxState& stream, std::uint32_t seq, std::uint32_t fingerprint) {
  if (seq == 0 || seq > first_frames_kept()) return false;
  const std::uint32_t delivered =
      seq <= stream.first_frames.size() ? stream.first_frames[seq - 1] : 0;
  if (delivered != 0) return delivered != fingerprint;
  return seq < stream.life_floor;
}

// The sender started a new life: the stream starts afresh, expecting its number 1. Frames its
// previous life left in the buffer wait for a gap that will never be filled now: they are
// released in order (the skip counted), ahead of the new life's frames. The side's frame reader
// forgets the templates of the sender's previous life, under whose ids its new life teaches
// others.
template <class Kind>
void start_next_life(NodeState<Kind>& state, ReliableRxState& stream, std::uint64_t side,
                     std::uint32_t type, ReliableRxOutcome& outcome) {
  note_peer_started_over(state.link.side_transport, state.counters, side,
                         reassembly_account(state));
  if (!stream.buffered.empty() || !stream.delivered.empty()) {
    count_reliable_gap_skipped(state.counters, side, type);
  }
  for (auto& [seq, frame] : stream.buffered) outcome.successors.push_back(std::move(frame));
  stream = ReliableRxState{};
  stream.started = true;
}

// True when the stream took a frame numbered `seq` already (a copy, or the sender's next life).
bool taken_already(const ReliableRxState& stream, std::uint32_t seq, bool unordered) {
  return seq < stream.expected || (unordered && stream.delivered.contains(seq));
}

// A frame of an unordered stream: acknowledged every time (the sender may have missed the
// acknowledgement), delivered once. Too many sequences delivered above a gap skip it.
template <class Kind>
void receive_unordered(NodeState<Kind>& state, ReliableRxState& stream, std::uint64_t side,
                       std::uint32_t type, std::uint32_t seq, std::uint32_t fingerprint,
                       ReliableRxOutcome& outcome) {
  outcome.replies.push_back({kTypeReliableAck, type, seq});
  if (seq < stream.expected || !stream.delivered.insert(seq).second) return;
  outcome.deliver = true;
  note_delivered(stream, seq, fingerprint);
  if (seq == stream.expected) {
    advance_unordered(stream);
  } else if (stream.delivered.size() >= unordered_window()) {
    skip_reliable_gap(stream, outcome.successors);
    count_reliable_gap_skipped(state.counters, side, type);
  } else if (stream.gap_requests == 0) {
    stream.gap_requests = 1;
  }
}

// A frame of an ordered stream ahead of `expected`, the one it waits for: buffered (charged to
// the shared queue budget) and answered with a partial acknowledgement and a request for the
// missing one; a full buffer means the missing frame is no longer on its way, and the gap is
// skipped.
template <class Kind>
Status buffer_ahead_of_gap(NodeState<Kind>& state, ReliableRxState& stream, std::uint64_t side,
                           std::uint32_t type, std::uint32_t seq, std::uint32_t expected,
                           const SharedBytes& bytes, ReliableRxOutcome& outcome) {
  if (Status stored = store_budgeted_entry(state.tables, side, type, seq, bytes); !stored) {
    return stored;
  }
  if (stream.buffered.size() >= runtime_tuning::reliable_max_pending()) {
    // The sender keeps no more than this many frames unacknowledged.
    const std::uint32_t last = skip_reliable_gap(stream, outcome.successors);
    count_reliable_gap_skipped(state.counters, side, type);
    outcome.replies.push_back({kTypeReliableAck, type, last});
    if (!stream.buffered.empty()) {
      outcome.replies.push_back({kTypeReliablePacketRequest, type, stream.expected});
      stream.gap_requests = 1;
    }
    return {};
  }
  outcome.replies.push_back({kTypeReliablePartialAck, type, seq});
  outcome.replies.push_back({kTypeReliablePacketRequest, type, expected});
  if (stream.gap_requests == 0) stream.gap_requests = 1;
  return {};
}

// A frame of an ordered stream: the expected one is delivered with the buffered frames that
// follow it and acknowledged with the last of them; an old one is acknowledged again (the
// sender missed the acknowledgement) and dropped; one ahead waits in the buffer.
template <class Kind>
Status receive_ordered(NodeState<Kind>& state, ReliableRxState& stream, std::uint64_t side,
                       std::uint32_t type, std::uint32_t seq, std::uint32_t fingerprint,
                       const SharedBytes& bytes, bool ends_here, ReliableRxOutcome& outcome) {
  const std::uint32_t expected = stream.expected;
  if (seq == expected) {
    note_delivered(stream, seq, fingerprint);
    const std::uint32_t last =
        release_from(stream, paths::next_sequence(seq), seq, outcome.successors);
    outcome.deliver = true;
    outcome.replies.push_back({kTypeReliableAck, type, last});
    return {};
  }
  if (seq < expected) {
    outcome.replies.push_back({kTypeReliableAck, type, expected - 1});
    return {};
  }
  // A copy that ends here waits as an empty place: released in its turn, it closes the gap and
  // goes nowhere.
  return buffer_ahead_of_gap(state, stream, side, type, seq, expected,
                             ends_here ? SharedBytes() : bytes, outcome);
}

}  // namespace

template <class Kind>
Status reliable_receive_into(NodeState<Kind>& state, std::uint64_t side, const SharedBytes& bytes,
                             const Result<CheckedPacket>& wire, ReliableMode mode, bool ends_here,
                             ReliableRxOutcome& outcome) {
  if (!wire) {
    if (!paths::is_crc_mismatch(wire.error())) return fail(wire.error());
    ask_again_for_damaged(state, side, bytes, outcome);
    return {};
  }
  const std::uint32_t type = wire->header.data_type;
  if (!wire->header.reliable || mode == ReliableMode::None) {
    outcome.deliver = true;
    return {};
  }
  const ReliableHeader h = *wire->header.reliable;
  if (h.flags & kReliableControl) {
    apply_reliable_ack(state.link, side, type, h.ack, data_type_reliable_mode(type));
    return {};
  }
  if (h.flags & kReliableUnsequenced) {
    outcome.deliver = true;
    return {};
  }
  if (!state.sides.find(side)) return {};
  ReliableRxState& stream = state.tables.reliable_rx[{side, type}];
  const bool unordered = h.flags & kReliableUnordered;
  // Only the first numbers of a life are told apart by their frames' fingerprints (from_next_life,
  // note_delivered): a later number needs none.
  const std::uint32_t fingerprint = h.seq != 0 && h.seq <= first_frames_kept()
                                        ? reliable_frame_fingerprint(wire->header)
                                        : 0;
  if (!stream.started) {
    start_life(stream, h.seq);
  } else if (taken_already(stream, h.seq, unordered) &&
             from_next_life(stream, h.seq, fingerprint)) {
    start_next_life(state, stream, side, type, outcome);
  }
  if (unordered) {
    receive_unordered(state, stream, side, type, h.seq, fingerprint, outcome);
    hold_gap_timer(state.link.reliable_timers, stream);
    return {};
  }
  Status ordered =
      receive_ordered(state, stream, side, type, h.seq, fingerprint, bytes, ends_here, outcome);
  hold_gap_timer(state.link.reliable_timers, stream);
  return ordered;
}

template <class Kind>
Result<ReliableRxOutcome> reliable_receive(NodeState<Kind>& state, std::uint64_t side,
                                           const SharedBytes& bytes,
                                           const Result<CheckedPacket>& wire, ReliableMode mode,
                                           bool ends_here) {
  Result<ReliableRxOutcome> outcome(std::in_place);
  if (Status decided = reliable_receive_into(state, side, bytes, wire, mode, ends_here, *outcome);
      !decided) {
    return fail(decided.error());
  }
  return outcome;
}

template Result<ReliableRxOutcome> reliable_receive(RouterNodeState&, std::uint64_t,
                                                    const SharedBytes&,
                                                    const Result<CheckedPacket>&, ReliableMode,
                                                    bool);
template Result<ReliableRxOutcome> reliable_receive(RelayNodeState&, std::uint64_t,
                                                    const SharedBytes&,
                                                    const Result<CheckedPacket>&, ReliableMode,
                                                    bool);
template Status reliable_receive_into(RouterNodeState&, std::uint64_t, const SharedBytes&,
                                     const Result<CheckedPacket>&, ReliableMode, bool,
                                     ReliableRxOutcome&);
template Status reliable_receive_into(RelayNodeState&, std::uint64_t, const SharedBytes&,
                                     const Result<CheckedPacket>&, ReliableMode, bool,
                                     ReliableRxOutcome&);

}  // namespace vrelmox
