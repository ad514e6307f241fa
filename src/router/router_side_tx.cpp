// The per-side end of the send path. The link layer decides (the side's plan, whether the
// hop-by-hop protocol is in force, the sequence number, the frames) and the stats count; the
// Router packs (sealed by its policy), calls the transmit callback outside the lock and records
// the outcome. While a callback may run the Router's side_tx_in_progress flag is held, which
// turns re-entrant transmits into queued work.
#include <array>
#include <utility>

#include "config/deferred.hpp"
#include "config/registry.hpp"
#include "link/frame_io.hpp"
#include "link/reliable_control.hpp"
#include "link/reliable_transmit.hpp"
#include "link/side_send.hpp"
#include "router/router.hpp"
#include "stats/node_counters.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

// An unframed send commits no framing state; one constant, rather than a fresh value per send.
constexpr FrameCommit kNoFrameCommit{};

}  // namespace

Status Router::send_frames(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                           const SideTransportConfig& settings, const SharedBytes& packed,
                           bool relayed, CallClock& clock, bool whole, HistoryRecord* history) {
  // A side that frames nothing gets the packet as it is, with no framing state to lock.
  if (!side_frames_packets(settings)) {
    return send_unframed(side, type, tx, bytes_of(packed), relayed, clock, history);
  }
  const std::uint64_t start_ms = clock.now_ms();
  auto written = write_side_frames(*state_.lock(), side, tx, settings, packed, start_ms, whole);
  if (!written) return fail(written.error());
  return record_frames_outcome(
      side, type, tx,
      transmit_frames(tx, written->frames, RouterKind::kRetriesSideTx, side_priority(tx, type)),
      relayed, start_ms, clock, written->commit, history);
}

Status Router::send_unframed(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                             std::span<const std::uint8_t> packed, bool relayed, CallClock& clock,
                             HistoryRecord* history) {
  const std::uint64_t start_ms = clock.now_ms();
  return record_frames_outcome(
      side, type, tx,
      transmit_unframed(tx, packed, RouterKind::kRetriesSideTx, side_priority(tx, type)), relayed,
      start_ms, clock, kNoFrameCommit, history);
}

// A control packet sent at once on `side` by `plan`: packed into a scratch area, then sent as
// its one frame (or framed by the side's settings). It lives beside send_unframed, the way of a
// side that frames nothing, so that the compiler takes that call's steps into this one.
Status Router::side_tx_control(std::uint64_t side, const SideSendPlan& plan,
                               ControlFields& fields) {
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) return fail(paths::side_busy());
  CallClock clock(*clock_);
  if (fields.stamp_at_send) {
    fields.timestamp_ms = clock.host_ms();
    fields.stamp_at_send = false;
  }
  std::array<std::uint8_t, kMaxControlPackedBytes> scratch;
  auto bytes = pack_control_fields(fields, scratch);
  if (!bytes) return fail(bytes.error());
  if (!side_frames_packets(*plan.settings)) {
    return send_unframed(side, fields.type, *plan.tx, *bytes, false, clock);
  }
  return send_frames(side, fields.type, *plan.tx, *plan.settings,
                     make_shared_bytes(bytes->data(), bytes->size()), false, clock);
}

std::uint8_t Router::side_priority(const SideTx& tx, std::uint32_t type) {
  return std::holds_alternative<SideTxPackedWithPriority>(tx) ? type_queue_priority(type)
                                                              : std::uint8_t{0};
}

Status Router::record_frames_outcome(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                                     const FramesOutcome& outcome, bool relayed,
                                     std::uint64_t start_ms, CallClock& clock,
                                     const FrameCommit& commit, HistoryRecord* history) {
  if (!outcome.status) {
    // A frame that waits for a later pass was not refused.
    if (!paths::is_side_busy(outcome.status.error())) {
      record_side_tx_failure(*state_.lock(), side, tx, type, outcome.calls_again());
    }
    return outcome.status;
  }
  // One reading after the last frame ends the link probe's sample and stamps the history entry;
  // the call's steps after this transmit go on from it.
  const std::uint64_t end_ms = clock.read_again();
  state_.with_lock([&](RouterState& state) {
    settle_side_frames(state, side, commit);
    // Counted as one packet's attempts: its retries are the calls made again.
    record_side_tx(state, side, tx, type, outcome.bytes, relayed, 1 + outcome.calls_again(),
                   start_ms, end_ms);
    if (history) {
      commit_sequence(state, side, tx, type, history->seq, std::move(history->frame), end_ms,
                      clock.stood_ms());
    }
  });
  return {};
}

Status Router::send_packet_with_retries(std::uint64_t side, std::uint32_t type, const SideTx& tx,
                                        const Packet& packet, std::uint64_t bytes, bool relayed,
                                        CallClock& clock) {
  const SideTxPacket& packet_side = std::get<SideTxPacket>(tx);
  const std::uint64_t start_ms = clock.now_ms();
  const CallbackAttempts sent =
      call_side_callback(RouterKind::kRetriesSideTx, [&] { return packet_side.call(packet); });
  if (!sent.status) {
    if (!sent.busy) record_side_tx_failure(*state_.lock(), side, tx, type, sent.attempts);
    return sent.status;
  }
  const std::uint64_t end_ms = clock.read_again();
  record_side_tx(*state_.lock(), side, tx, type, bytes, relayed, sent.attempts, start_ms, end_ms);
  return {};
}

Router::SidePacking Router::side_packing(const Packet& packet,
                                         const std::optional<ReliableHeader>& reliable) const {
  // The given header, else {seq 0, ack 0, flags 0x80} for a reliable type (as plaintext packing
  // writes it); sealed with the node's key when the policy asks.
  const std::uint32_t type = packet.data_type();
  SidePacking how;
  // Set from the value: a whole copy of the argument, which the caller has just written in parts,
  // waits for those writes.
  if (reliable) {
    how.reliable.emplace(*reliable);
  } else if (data_type_is_reliable(type)) {
    how.reliable = ReliableHeader{0, 0, kReliableUnsequenced};
  }
  if (should_seal(type)) how.key = config_.e2e_key_id;
  return how;
}

Result<SharedBytes> Router::pack_for_side(const Packet& packet,
                                          const std::optional<ReliableHeader>& reliable,
                                          BufferBlock block) const {
  const SidePacking how = side_packing(packet, reliable);
  return pack_packet_wire(packet, how.reliable, packet.shape_override(), packet.sender_hashes(),
                          how.key, block);
}

// Sealed bytes are opened and sealed again (the header lies inside the seal's authenticated
// data); bytes the policy seals are sealed; others are rewritten in place.
Result<std::optional<SharedBytes>> Router::reheader_packed(const SharedBytes& bytes,
                                                           const WireHeader& wire,
                                                           const ReliableHeader& header) {
  const auto view = bytes_of(bytes);
  if (paths::is_sealed(view)) {
    if (!wire.reliable) return std::optional<SharedBytes>();
    auto sealed = reseal_with_header(bytes, wire, header, config_.e2e_key_id);
    if (!sealed) return fail(sealed.error());
    return std::optional<SharedBytes>(std::move(*sealed));
  }
  if (should_seal(wire.data_type)) {
    auto sealed = seal_packed_for_side(bytes, header);
    if (!sealed) return fail(sealed.error());
    return std::optional<SharedBytes>(std::move(*sealed));
  }
  return rewrite_reliable_header(view, header.flags, header.seq);
}

Status Router::send_to_side(std::uint64_t side, const PacketForm& packet, bool relayed,
                            CallClock& clock, bool in_order, bool resend) {
  auto planned = plan_side_send(*state_.lock(), side, config_.reliable_enabled);
  if (!planned) return fail(planned.error());
  return send_planned(side, std::move(*planned), packet, relayed, clock, in_order, resend);
}

bool Router::hop_reliable_now(std::uint64_t side, const SideSendPlan& plan,
                              const PacketForm& packet, std::uint32_t type, CallClock& clock) {
  if (!plan.check_announcers) return plan.reliable;
  const std::uint64_t now = clock.now_ms();
  if (hop_by_hop_numbers(*state_.lock(), side, type, now)) return true;
  return !left_to_end_to_end(packet, type);
}

Status Router::send_planned(std::uint64_t side, const SideSendPlan& plan, const PacketForm& packet,
                            bool relayed, CallClock& clock, bool in_order, bool resend) {
  // A side with no announcer to ask keeps its plan.
  bool hop_reliable = plan.reliable;
  if (plan.check_announcers) {
    auto control = packet_header_view(packet);
    if (!control || announcers_decide(*control)) {
      hop_reliable = hop_reliable_now(side, plan, packet, control ? *control : 0, clock);
    }
  }
  if (side_tx_kind(*plan.tx) == SideTxKind::Packet) {
    return side_tx_with(side, *plan.tx, *plan.settings, packet, relayed, clock);
  }
  if (!hop_reliable) {
    // A decoded packet other than a link control goes as it is: stripping would leave it so.
    if (const Packet* decoded = packet.packet();
        decoded && !is_reliable_control_type(decoded->data_type())) {
      return side_tx_with(side, *plan.tx, *plan.settings, packet, relayed, clock, resend);
    }
    // End-to-end acknowledgements pass on every side: they carry their own reliability.
    auto stripped = strip_reliability_for_side(false, packet, true, e2e_key_id_);
    if (!stripped) return fail(stripped.error());
    if (!stripped->send) return {};
    return side_tx_with(side, *plan.tx, *plan.settings,
                        stripped->replacement ? *stripped->replacement : packet, relayed, clock,
                        resend);
  }

  // The header of a packed packet, read only for one (an empty std::optional of it would be
  // cleared whole for every packet).
  Deferred<WireHeader> wire;
  std::uint32_t type = 0;
  if (const Packet* decoded = packet.packet()) {
    type = decoded->data_type();
  } else {
    auto read = paths::read_checked_header(bytes_of(*packet.packed()));
    if (!read) return fail(read.error());
    type = read->data_type;
    wire.emplace(std::move(*read));
  }
  const ReliableMode mode = data_type_reliable_mode(type);
  if (mode == ReliableMode::None) {
    return side_tx_with(side, *plan.tx, *plan.settings, packet, relayed, clock, resend);
  }

  // The flag is claimed before a sequence number is looked at: a number is used only by a
  // packet whose frames all reached the callback, so the receiver never waits for one that
  // never comes.
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) return fail(paths::side_busy());
  auto seq = state_.with_lock(
      [&](RouterState& state) { return reserve_sequence(state, side, type, in_order); });
  if (!seq) return fail(seq.error());
  const ReliableHeader header = sequenced_header(*seq, mode);
  SharedBytes bytes;
  bool sequenced = true;
  if (const Packet* decoded = packet.packet()) {
    // The numbered frame lives in the history until it is acknowledged, usually by the next
    // packet or so: its block is recycled, so that a stream in steady flow packs each frame in
    // the block the last acknowledgement freed rather than in a new allocation.
    auto packed = pack_for_side(*decoded, header, BufferBlock::Recycled);
    if (!packed) return fail(packed.error());
    bytes = std::move(*packed);
  } else {
    auto rewritten = reheader_packed(*packet.packed(), *wire, header);
    if (!rewritten) return fail(rewritten.error());
    sequenced = rewritten->has_value();
    bytes = sequenced ? std::move(**rewritten) : *packet.packed();
  }
  if (!sequenced) {
    return send_frames(side, type, *plan.tx, *plan.settings, bytes, relayed, clock, resend);
  }
  // The history takes the bytes over once they are sent; nothing reads them after that.
  HistoryRecord history{*seq, std::move(bytes)};
  return send_frames(side, type, *plan.tx, *plan.settings, history.frame, relayed, clock, resend,
                     &history);
}

Status Router::side_tx_with(std::uint64_t side, const SideTx& tx,
                            const SideTransportConfig& settings, const PacketForm& packet,
                            bool relayed, CallClock& clock, bool resend) {
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) return fail(paths::side_busy());
  auto type = packet_header_view(packet);
  if (!type) return fail(type.error());

  if (std::holds_alternative<SideTxPacket>(tx)) {
    auto decoded = paths::decoded_form(packet);
    if (!decoded) return fail(decoded.error());
    const std::uint64_t bytes = packet.packet() ? paths::plaintext_packed_length(*decoded)
                                                : bytes_of(*packet.packed()).size();
    return send_packet_with_retries(side, *type, tx, *decoded, bytes, relayed, clock);
  }

  if (const Packet* decoded = packet.packet(); decoded && !side_frames_packets(settings)) {
    // The packed packet lives only while the callback runs: it is written on the stack when it
    // fits, and nothing is allocated for it.
    std::array<std::uint8_t, kStackPackBytes> scratch;
    SharedBytes spill;
    const SidePacking how = side_packing(*decoded, std::nullopt);
    auto bytes = pack_packet_wire_to(*decoded, how.reliable, decoded->shape_override(),
                                     decoded->sender_hashes(), how.key, scratch, spill);
    if (!bytes) return fail(bytes.error());
    return send_unframed(side, *type, tx, *bytes, relayed, clock);
  }
  auto bytes = packet.packet() ? pack_for_side(*packet.packet(), std::nullopt)
                               : seal_packed_for_side(*packet.packed(), std::nullopt);
  if (!bytes) return fail(bytes.error());
  return send_frames(side, *type, tx, settings, *bytes, relayed, clock, resend);
}

Status Router::send_reliable_resend(const TxItem::ReliableResend& resend) {
  const auto view = bytes_of(resend.frame);
  auto wire = paths::read_checked_header(view);
  if (!wire) return fail(wire.error());
  if (!wire->reliable) return {};
  const std::uint32_t type = wire->data_type;
  const std::uint32_t seq = wire->reliable->seq;
  // A resend that does not go out clears its mark: a later packet request or the retransmit scan
  // may send it again (an entry left marked would never be resent, and only an acknowledgement
  // would release it).
  auto clear_mark = [&] {
    settle_history_resend(state_.lock()->link, resend.side, type, seq, resend.token, false, 0);
  };
  SharedSideTx tx;
  std::shared_ptr<const SideTransportConfig> settings;
  // The clock (host code) is read before the lock, for the entry's age.
  const ClockReading reading = clock_->reading();
  const std::uint64_t now_ms = reading.ms;
  {
    auto state = state_.lock();
    if (!find_resend_entry(state->link, resend.side, type, seq, resend.token)) {
      return {};  // acknowledged or given up meanwhile, or gone with its side
    }
    if (drop_late_history_entry(state->link, state->counters, resend.side, type, seq, now_ms,
                                !state->tables.topology.empty(), reading.stood_ms)) {
      return {};  // kept too long: its receivers may no longer remember it
    }
    const NodeSide* record = state->sides.find(resend.side);
    if (!record || !record->egress_enabled) {
      // Nothing leaves on a side whose egress was switched off since the resend was queued
      // (the switch drops what waits for it).
      state.unlock();
      clear_mark();
      return {};
    }
    tx = record->tx;
    settings = record->transport;
  }
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) {
    Status queued = enqueue_tx_item(TxItem{resend}, true);
    if (!queued) clear_mark();
    return queued;
  }
  CallClock clock(*clock_);
  Status sent;
  if (std::holds_alternative<SideTxPacket>(*tx)) {
    auto decoded = unpack_packet(view);
    sent = decoded ? send_packet_with_retries(resend.side, type, *tx, *decoded, view.size(), false,
                                              clock)
                   : Status(fail(decoded.error()));
  } else {
    // A retransmission: a Full frame, readable by a peer that lost the template with the first
    // transmission.
    sent = send_frames(resend.side, type, *tx, *settings, resend.frame, false, clock, true);
  }
  busy.release();
  // A side removed meanwhile took the entry with it.
  if (!sent && is_side_gone<RouterKind>(sent.error())) return {};
  if (!sent) {
    clear_mark();
    return sent;
  }
  const ClockReading after = clock_->reading();
  settle_history_resend(state_.lock()->link, resend.side, type, seq, resend.token, true, after.ms,
                        after.stood_ms);
  return {};
}

}  // namespace vrelmox
