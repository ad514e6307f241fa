// The transmit half of the Relay: one item taken off the transmit queue is checked against route
// permission and the time sync hold-off, prepared for its side (numbered and kept in the history
// of the link layer on packed sides that keep hop-by-hop reliability on, hop-by-hop reliability
// taken off where it is not in force) and handed to the side's callback with the busy flag held;
// replay items (frames sent again: asked for by the next hop or found due by the retransmit scan)
// are sent ahead of ordinary items, one per pass. The Relay calls a side's callback once per
// frame and never retries.
#include <cassert>
#include <utility>

#include "config/registry.hpp"
#include "link/frame_io.hpp"
#include "link/reliable_retransmit.hpp"
#include "link/reliable_transmit.hpp"
#include "link/side_send.hpp"
#include "queue/packet_paths.hpp"
#include "queue/queue_priority.hpp"
#include "relay/relay.hpp"
#include "routing/node_routes.hpp"
#include "stats/node_counters.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

// True for packed bytes whose reliable header marks a hop's acknowledgement frame: nothing a
// packet side's host can take.
bool is_ack_frame(std::span<const std::uint8_t> bytes) {
  auto wire = paths::read_checked_header(bytes);
  return wire && wire->reliable && (wire->reliable->flags & kReliableControl) != 0;
}

// True when a new reading of the bytes finds their reliable header `at`: what a span carried
// with them must agree with (checked in debug builds).
[[maybe_unused]] bool header_found_at(std::span<const std::uint8_t> bytes, ReliableHeaderSpan at) {
  auto located = locate_reliable_header(bytes);
  return located && *located && (*located)->offset == at.offset &&
         (*located)->length == at.length;
}

// A decoded packet of a type whose end-to-end policy requires protection: a Relay, which seals
// nothing, never packs it in plaintext.
bool must_not_pack_plaintext(const Packet& packet) {
  return is_user_type(packet.data_type()) &&
         data_type_e2e_policy(packet.data_type()) == E2eEncryptionPolicy::RequireOn;
}

// Plain packed bytes numbered with `header` where they are, when no one else holds them and the
// new header is no longer than the old, whose place their reading on arrival found (`at`, which
// follows the header's new length): true then. False, the bytes untouched, otherwise.
bool renumber_in_place(SharedBytes& bytes, ReliableHeaderSpan& at, const ReliableHeader& header) {
  if (!at.known()) return false;
  assert(header_found_at(bytes_of(bytes), at));
  std::uint8_t* sole = bytes.sole_writable();
  if (!sole) return false;
  const std::optional<std::size_t> size = rewrite_reliable_header_in_place(
      std::span(sole, bytes->size()), at, header.flags, header.seq);
  if (!size) return false;
  // The header is as many bytes shorter as the packet.
  at.length = static_cast<std::uint8_t>(at.length - (bytes->size() - *size));
  bytes.shrink_sole(*size);
  return true;
}

// A copy of plain packed bytes with `header` in place of their reliable header: written where
// their reading on arrival found it (`at`, when known), or where a new reading finds it. None for
// bytes that carry no reliable header.
Result<std::optional<SharedBytes>> renumbered_copy(const SharedBytes& bytes, ReliableHeaderSpan at,
                                                   const ReliableHeader& header) {
  if (!at.known()) return rewrite_reliable_header(bytes_of(bytes), header.flags, header.seq);
  auto rewritten = rewrite_reliable_header_at(bytes_of(bytes), at, header.flags, header.seq);
  if (!rewritten) return fail(rewritten.error());
  return std::optional<SharedBytes>(std::move(*rewritten));
}

}  // namespace

Result<bool> Relay::dispatch_tx_item(TxDispatch& dispatch, CallClock& clock, bool* idle_after) {
  // A copy held for room too long goes no further: its receivers may no longer remember it.
  if (dispatch.held_since_ms && drop_late_held(dispatch, clock.now_ms())) return false;
  std::uint32_t type = dispatch.data_type;
  const bool packet_side = side_tx_kind(*dispatch.tx) == SideTxKind::Packet;
  const bool hop_side = !packet_side && dispatch.reliable_enabled;
  bool check_announcers = dispatch.announcers_heard;
  if (dispatch.permitted) {
    if (!*dispatch.permitted) return false;
  } else {
    // Queued bytes were checked when they were received (or made here): their type is read
    // from the start of their header alone.
    const Packet* decoded = dispatch.form.packet();
    auto read = decoded ? Result<std::uint32_t>(decoded->data_type())
                        : packed_data_type(bytes_of(*dispatch.form.packed()));
    if (!read) return fail(read.error());
    type = *read;
    // The clock (host code) is read before the lock, and only for the hold-off of time sync
    // types.
    const std::uint64_t now = is_timesync_type(type) ? clock.now_ms() : 0;
    auto state = state_.lock();
    // The hold-off is consulted (and started) only for a permitted route.
    if (!node_route_allowed(*state, dispatch.source, type, dispatch.destination) ||
        !timesync_forward_allowed(state->routes, dispatch.destination, type, now)) {
      return false;
    }
    check_announcers =
        state->tables.topology.contains(dispatch.destination) && announcers_decide(type);
  }
  // A packed side that keeps hop-by-hop reliability on numbers the frames of reliable types, as
  // long as no neighbour announced itself there (end-to-end reliability then takes over; but
  // discovery's, hop_by_hop_numbers), and always those of packets naming nobody
  // (left_to_end_to_end). The clock (host code) is read before the lock.
  bool hop_reliable = hop_side && !check_announcers;
  if (hop_side && check_announcers) {
    const std::uint64_t now = clock.now_ms();
    hop_reliable = hop_by_hop_numbers(*state_.lock(), dispatch.destination, type, now) ||
                   !left_to_end_to_end(dispatch.form, type);
  }
  const ReliableMode mode = data_type_reliable_mode(type);
  if (hop_reliable && mode != ReliableMode::None) {
    return send_sequenced(dispatch, type, mode, clock, idle_after);
  }

  // Only reliable control and reliable types carry anything to take off elsewhere. End-to-end
  // acknowledgements pass everywhere: they carry their own reliability. A packet side with the
  // switch on takes reliable control as it is.
  const PacketForm* prepared = &dispatch.form;
  SideStripped stripped;
  if (!hop_reliable && (is_reliable_control_type(type) || mode != ReliableMode::None)) {
    auto strip = strip_reliability_for_side(packet_side && dispatch.reliable_enabled, dispatch.form,
                                            true, std::nullopt);
    if (!strip) return fail(strip.error());
    stripped = std::move(*strip);
    if (!stripped.send) return false;
    if (stripped.replacement) prepared = &*stripped.replacement;
  }
  if (Status sent = side_tx(dispatch.destination, *dispatch.tx, *dispatch.settings, *prepared,
                            type, clock, false, idle_after);
      !sent) {
    return fail(sent.error());
  }
  return true;
}

Result<bool> Relay::send_sequenced(TxDispatch& dispatch, std::uint32_t type, ReliableMode mode,
                                   CallClock& clock, bool* idle_after) {
  const std::uint64_t side = dispatch.destination;
  // The flag is claimed before a sequence number is looked at, and the number is used only by a
  // frame whose side frames all reached the callback: the next hop never waits for a number that
  // no frame carries.
  BusyFlagGuard busy(side_tx_busy_);
  if (!busy) return fail(paths::side_busy());
  auto seq =
      state_.with_lock([&](RelayState& state) { return reserve_sequence(state, side, type); });
  if (!seq) return fail(seq.error());
  const ReliableHeader header = sequenced_header(*seq, mode);
  // The frame sent is the dispatch's own bytes when they are numbered where they are (or carry
  // no reliable header: sent as they are), else `numbered`, a numbered copy. The history takes
  // the frame's bytes over once they are sent.
  std::optional<PacketForm> numbered;
  SharedBytes* kept = nullptr;
  if (const Packet* decoded = dispatch.form.packet()) {
    if (must_not_pack_plaintext(*decoded)) {
      record_side_tx_failure(*state_.lock(), side, *dispatch.tx, type, 1);
      return fail(CoreError::bad_arg());
    }
    auto packed = pack_plaintext(*decoded, header);
    if (!packed) return fail(packed.error());
    numbered.emplace(std::move(*packed));
  } else {
    // Queued bytes were checked when they were received: only sealed ones are read again, to be
    // opened and sealed again around their new header.
    SharedBytes& bytes = std::get<SharedBytes>(dispatch.form.value);
    if (paths::is_sealed(bytes_of(bytes))) {
      auto wire = paths::read_checked_header(bytes_of(bytes));
      if (!wire) return fail(wire.error());
      if (wire->reliable) {
        auto sealed = reseal_with_header(bytes, *wire, header, std::nullopt);
        if (!sealed) return fail(sealed.error());
        numbered.emplace(std::move(*sealed));
      }
    } else if (renumber_in_place(bytes, dispatch.reliable_at, header)) {
      kept = &bytes;
    } else {
      auto copy = renumbered_copy(bytes, dispatch.reliable_at, header);
      if (!copy) return fail(copy.error());
      if (*copy) numbered.emplace(std::move(**copy));
    }
  }
  if (numbered) kept = &std::get<SharedBytes>(numbered->value);
  KeptFrame history{*seq, kept};
  if (Status sent = transmit_held(side, *dispatch.tx, *dispatch.settings,
                                  numbered ? *numbered : dispatch.form, type,
                                  kept ? &history : nullptr, false, clock, idle_after);
      !sent) {
    return fail(sent.error());
  }
  return true;
}

Status Relay::side_tx(std::uint64_t side, const SideTx& tx, const SideTransportConfig& settings,
                      const PacketForm& form, std::uint32_t type, CallClock& clock, bool whole,
                      bool* idle_after) {
  BusyFlagGuard busy(side_tx_busy_);
  if (!busy) return fail(paths::side_busy());
  return transmit_held(side, tx, settings, form, type, nullptr, whole, clock, idle_after);
}

Status Relay::transmit_held(std::uint64_t side, const SideTx& tx,
                            const SideTransportConfig& settings, const PacketForm& form,
                            std::uint32_t type, KeptFrame* history, bool whole,
                            CallClock& clock, bool* idle_after) {
  // The link probe's sample runs from the call's reading (no host code runs between it and the
  // first callback) to a reading after the last frame, which the steps after this one take on.
  const std::uint64_t start = clock.now_ms();
  if (std::holds_alternative<SideTxPacket>(tx)) {
    return transmit_to_packet_side(side, tx, form, type, start, clock, idle_after);
  }
  const Packet* decoded = form.packet();
  if (decoded && must_not_pack_plaintext(*decoded)) {
    record_side_tx_failure(*state_.lock(), side, tx, type, 1);
    return fail(CoreError::bad_arg());
  }
  FrameCommit commit;
  const FramesOutcome outcome =
      side_frames_packets(settings)
          ? transmit_side_frames(side, tx, settings, form, whole, start, commit)
          : (decoded ? transmit_unframed_packet(tx, *decoded, RelayKind::kRetriesSideTx, 0)
                     : transmit_unframed(tx, bytes_of(*form.packed()), RelayKind::kRetriesSideTx,
                                         0));
  // Frames already handed over stay sent; a refused frame is the host's to report.
  if (!outcome.status) return outcome.status;
  // One reading after the last frame ends the link probe's sample and stamps the history entry.
  const std::uint64_t end = clock.read_again();
  state_.with_lock([&](RelayState& state) {
    settle_side_frames(state, side, commit);
    record_side_tx(state, side, tx, type, outcome.bytes, true, 1, start, end);
    if (history) {
      commit_sequence(state, side, tx, type, history->seq, std::move(*history->bytes), end,
                      clock.stood_ms());
    }
    // A frame just kept in the history is not due before the retransmit period has passed.
    if (idle_after) *idle_after = nothing_waiting(state, end);
  });
  return {};
}

Status Relay::transmit_to_packet_side(std::uint64_t side, const SideTx& tx,
                                      const PacketForm& form, std::uint32_t type,
                                      std::uint64_t start, CallClock& clock, bool* idle_after) {
  const SideTxPacket& packet_side = std::get<SideTxPacket>(tx);
  const SharedBytes* packed = form.packed();
  if (packed && is_ack_frame(bytes_of(*packed))) return {};
  auto decoded = paths::decoded_form(form);
  if (!decoded) return fail(decoded.error());
  const std::uint64_t bytes =
      packed ? bytes_of(*packed).size() : paths::plaintext_packed_length(*decoded);
  const CallbackAttempts sent =
      call_side_callback(RelayKind::kRetriesSideTx, [&] { return packet_side.call(*decoded); });
  if (!sent.status) {
    if (!sent.busy) record_side_tx_failure(*state_.lock(), side, tx, type, 1);
    return sent.status;
  }
  const std::uint64_t end = clock.read_again();
  state_.with_lock([&](RelayState& state) {
    record_side_tx(state, side, tx, type, bytes, true, 1, start, end);
    if (idle_after) *idle_after = nothing_waiting(state, end);
  });
  return {};
}

FramesOutcome Relay::transmit_side_frames(std::uint64_t side, const SideTx& tx,
                                          const SideTransportConfig& settings,
                                          const PacketForm& form, bool whole,
                                          std::uint64_t now_ms, FrameCommit& commit) {
  SharedBytes packed;
  if (const Packet* decoded = form.packet()) {
    auto bytes = pack_packet(*decoded);
    if (!bytes) return {fail(bytes.error())};
    packed = std::move(*bytes);
  } else {
    packed = *form.packed();
  }
  auto written = write_side_frames(*state_.lock(), side, tx, settings, packed, now_ms, whole);
  if (!written) return {fail(written.error())};
  commit = written->commit;
  return transmit_frames(tx, written->frames, RelayKind::kRetriesSideTx, 0);
}

// ---- replay ------------------------------------------------------------------------------------

Result<bool> Relay::transmit_step(CallClock& clock) {
  std::optional<RelayReplayItem> item = state_.lock()->tables.replay_queue.pop_front();
  if (!item) return false;
  return send_replay(std::move(*item), clock);
}

Result<bool> Relay::send_replay(RelayReplayItem item, CallClock& clock) {
  auto wire = paths::read_checked_header(bytes_of(item.bytes));
  if (!wire) return fail(wire.error());
  if (!wire->reliable) return false;
  const std::uint64_t side = item.destination;
  const std::uint32_t type = wire->data_type;
  const std::uint32_t seq = wire->reliable->seq;
  // A replay that does not go out clears the entry's mark, so that the retransmit scan or a
  // packet request sends it again (or the scan gives it up): an entry left marked would wait for
  // an acknowledgement that cannot come.
  auto clear_mark = [&] {
    settle_history_resend(state_.lock()->link, side, type, seq, item.token, false, 0);
  };
  SharedSideTx tx;
  std::shared_ptr<const SideTransportConfig> settings;
  const std::uint64_t now = clock.now_ms();
  const std::uint64_t stood = clock.stood_ms();
  {
    auto state = state_.lock();
    if (!find_resend_entry(state->link, side, type, seq, item.token)) {
      return false;  // acknowledged or given up meanwhile, or gone with its side
    }
    if (drop_late_history_entry(state->link, state->counters, side, type, seq, now,
                                !state->tables.topology.empty(), stood)) {
      return false;  // kept too long: its receivers may no longer remember it
    }
    const NodeSide* record = state->sides.find(side);
    if (!record) return false;
    if (!record->egress_enabled) {
      // Nothing leaves on the side; the entry's timer restarts as if it had.
      settle_history_resend(state->link, side, type, seq, item.token, true, now, stood);
      return true;
    }
    tx = record->tx;
    settings = record->transport;
  }
  // A Full frame: the next hop may have lost the template of the first transmission with it.
  if (Status sent = side_tx(side, *tx, *settings, PacketForm(item.bytes), type, clock, true);
      !sent) {
    // A side removed meanwhile took the entry with it.
    if (is_side_gone<RelayKind>(sent.error())) return false;
    if (!paths::is_side_busy(sent.error())) {
      clear_mark();
      return fail(sent.error());
    }
    auto state = state_.lock();
    if (Status pushed = push_replay(state->tables, std::move(item)); !pushed) {
      return fail(pushed.error());
    }
    return false;
  }
  // The transmit's reading after its last frame.
  const std::uint64_t after = clock.now_ms();
  settle_history_resend(state_.lock()->link, side, type, seq, item.token, true, after,
                        clock.stood_ms());
  return true;
}

Status Relay::resend_history_entry(std::uint64_t side, std::uint32_t type, std::uint32_t seq) {
  return queue_history_resend(*state_.lock(), side, type, seq);
}

Status Relay::queue_history_resend(RelayState& state, std::uint64_t side, std::uint32_t type,
                                   std::uint32_t seq) {
  std::optional<TakenResend> taken = take_history_resend(state.link, side, type, seq);
  if (!taken) return {};  // not kept, or already on its way
  // The item carries the entry's mark: however it leaves the queue, the entry may be sent again.
  return push_replay(state.tables, RelayReplayItem{std::move(taken->frame), side,
                                                   resend_queue_priority(type),
                                                   std::move(taken->token)});
}

Status Relay::retransmit_due(CallClock& clock) {
  RetransmitScan scan = with_clock_when(
      state_, clock, [](const RelayState& state) { return reliable_streams_waiting(state); },
      [&](RelayState& state, std::uint64_t now) { return scan_retransmits(state, now); });
  return act_on_retransmit_scan(scan, clock);
}

RetransmitScan Relay::scan_retransmits(RelayState& state, std::uint64_t now) {
  // The clock is read only while some stream waits for an acknowledgement or a missing frame
  // (`now` is 0 otherwise). Quiet timers say at once that there is nothing to do, whatever waits.
  if (reliable_timers_quiet(state.link, now) || !reliable_streams_waiting(state)) return {};
  return scan_reliable_streams(state, now);
}

Status Relay::act_on_retransmit_scan(RetransmitScan& scan, CallClock& clock) {
  if (scan.empty()) return {};
  // Frames a skipped gap released have left the buffer: they are handled whatever fails.
  Status result;
  for (GapWork& gap : scan.gaps) {
    Status queued = queue_reliable_controls(gap.side, gap.replies, clock);
    Status released = handle_released(gap.side, gap.side_generation, gap.released);
    if (result && !queued) result = queued;
    if (result && !released) result = released;
  }
  if (!result) return result;
  for (const HistoryResend& resend : scan.resends) {
    if (Status queued = resend_history_entry(resend.side, resend.type, resend.seq); !queued) {
      return queued;
    }
  }
  return {};
}

}  // namespace vrelmox
