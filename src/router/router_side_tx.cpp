// The per-side end of the send path: the hop-by-hop decision and sequencing, packing (sealed by
// policy), side frames and the transmit callback with its retries, counters and link probe
// samples. While a callback may run the Router's side_tx_in_progress flag is held, which turns
// re-entrant transmits into queued work.
#include <utility>

#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "router/path_helpers.hpp"
#include "router/router.hpp"

namespace vrelmox {

using paths::bytes_of;

CallbackAttempts side_tx_with_retries(const SideTx& tx, const SharedBytes& frame,
                                      std::uint8_t priority) {
  const auto view = bytes_of(frame);
  return call_with_retries([&]() -> Status {
    if (const auto* plain = std::get_if<SideTxPacked>(&tx)) return plain->call(view);
    if (const auto* prioritised = std::get_if<SideTxPackedWithPriority>(&tx)) {
      return prioritised->call(view, priority);
    }
    return fail(CoreError::bad_arg());  // a packet side takes no frames
  });
}

namespace {

struct SideCopy {
  SideTx tx;
  std::shared_ptr<const SideTransportConfig> settings;
};

}  // namespace

// Sends the frames of one packed packet and counts the transmit; the flag is held by the
// caller. On failure the later frames are not sent.
static Status send_frames(Router& router, std::uint64_t side, std::uint32_t type, const SideTx& tx,
                          const SideTransportConfig& settings, const SharedBytes& packed,
                          bool relayed, std::uint64_t start_ms) {
  auto frames = router.encode_side_frames(side, settings, packed);
  if (!frames) return fail(frames.error());
  const std::uint8_t priority = std::holds_alternative<SideTxPackedWithPriority>(tx)
                                    ? router.type_queue_priority(type)
                                    : std::uint8_t{0};
  std::uint64_t bytes = 0;
  std::uint64_t attempts = 0;
  for (const SharedBytes& frame : *frames) {
    const CallbackAttempts sent = side_tx_with_retries(tx, frame, priority);
    attempts = saturating_add(attempts, sent.attempts);
    if (!sent.status) {
      router.note_side_tx_failure(side, type, attempts);
      return sent.status;
    }
    bytes = saturating_add<std::uint64_t>(bytes, bytes_of(frame).size());
  }
  router.note_side_tx_sample(side, type, bytes, relayed, attempts, start_ms,
                             router.clock().now_ms());
  return {};
}

Result<SharedBytes> pack_for_side(const Router& router, const Packet& packet,
                                  const std::optional<ReliableHeader>& reliable) {
  const std::uint32_t type = packet.data_type();
  if (router.should_seal(type)) {
    std::optional<ReliableHeader> header = reliable;
    if (!header && data_type_is_reliable(type)) header = ReliableHeader{0, 0, kReliableUnsequenced};
    return pack_packet_wire(packet, header, packet.shape_override(), packet.sender_hashes(),
                            router.config().e2e_key_id);
  }
  if (reliable) {
    return pack_packet_wire(packet, reliable, packet.shape_override(), packet.sender_hashes(),
                            std::nullopt);
  }
  return pack_packet(packet);
}

// Packed bytes given a new reliable header. Sealed bytes are opened and sealed again (the header
// lies inside the seal's authenticated data); bytes the policy seals are sealed; others are
// rewritten in place. Absent when the bytes carry no reliable header.
static Result<std::optional<SharedBytes>> reheader_packed(Router& router, const SharedBytes& bytes,
                                                          const WireHeader& wire,
                                                          const ReliableHeader& header) {
  const auto view = bytes_of(bytes);
  if (paths::is_sealed(view)) {
    if (!wire.reliable) return std::optional<SharedBytes>();
    auto decoded = unpack_packet(view);
    if (!decoded) return fail(decoded.error());
    auto sealed = pack_packet_wire(*decoded, header, wire.shape, *wire.sender_hashes,
                                   router.config().e2e_key_id);
    if (!sealed) return fail(sealed.error());
    return std::optional<SharedBytes>(std::move(*sealed));
  }
  if (router.should_seal(wire.data_type)) {
    auto sealed = router.seal_packed_for_side(bytes, header);
    if (!sealed) return fail(sealed.error());
    return std::optional<SharedBytes>(std::move(*sealed));
  }
  return rewrite_reliable_header(view, header.flags, header.seq);
}

Status Router::send_to_side(std::uint64_t side, PacketForm packet, bool relayed) {
  SideCopy copy;
  bool side_reliable = false;
  bool check_announcers = false;
  {
    auto state = state_.lock();
    const NodeSide* record = state->sides.find(side);
    if (!record) return fail(CoreError::handler("router: invalid side id"));
    copy = SideCopy{record->tx, record->transport};
    side_reliable = record->reliable_enabled && config_.reliable_enabled;
    // The clock is read only when a neighbour may have announced itself on the side.
    check_announcers = side_reliable && state->tables.topology.contains(side);
  }
  bool hop_reliable = side_reliable;
  if (check_announcers) {
    const std::uint64_t now = clock_->now_ms();
    hop_reliable = !side_has_live_announcer(*state_.lock(), side, now);
  }
  if (side_tx_kind(copy.tx) == SideTxKind::Packet) {
    return side_tx_with(side, copy.tx, *copy.settings, packet, relayed);
  }
  if (!hop_reliable) {
    // End-to-end acknowledgements pass where the side and the node keep reliability on.
    auto stripped = strip_reliability_for_side(false, std::move(packet), side_reliable);
    if (!stripped) return fail(stripped.error());
    if (!*stripped) return {};
    return side_tx_with(side, copy.tx, *copy.settings, **stripped, relayed);
  }

  std::optional<WireHeader> wire;
  std::uint32_t type = 0;
  if (const Packet* decoded = packet.packet()) {
    type = decoded->data_type();
  } else {
    auto read = paths::read_checked_header(bytes_of(*packet.packed()));
    if (!read) return fail(read.error());
    type = read->data_type;
    wire = std::move(*read);
  }
  const ReliableMode mode = data_type_reliable_mode(type);
  if (mode == ReliableMode::None) {
    return side_tx_with(side, copy.tx, *copy.settings, packet, relayed);
  }

  // The flag is claimed before a sequence number is looked at: a number is used only by a
  // packet whose frames all reached the callback, so the receiver never waits for one that
  // never comes.
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) return fail(paths::side_busy());
  std::uint32_t seq = 0;
  {
    auto state = state_.lock();
    const ReliableTxState& stream = reliable_tx_state(*state, side, type);
    if (stream.history.size() >= runtime_tuning::reliable_max_pending()) {
      return fail(CoreError::packet_too_large("router reliable history full"));
    }
    seq = stream.next_seq;
  }
  const ReliableHeader header{
      seq, 0, mode == ReliableMode::Unordered ? kReliableUnordered : std::uint8_t{0}};
  SharedBytes bytes;
  bool sequenced = true;
  if (const Packet* decoded = packet.packet()) {
    auto packed = pack_for_side(*this, *decoded, header);
    if (!packed) return fail(packed.error());
    bytes = std::move(*packed);
  } else {
    auto rewritten = reheader_packed(*this, *packet.packed(), *wire, header);
    if (!rewritten) return fail(rewritten.error());
    sequenced = rewritten->has_value();
    bytes = sequenced ? std::move(**rewritten) : *packet.packed();
  }
  const std::uint64_t start = clock_->now_ms();
  if (Status sent = send_frames(*this, side, type, copy.tx, *copy.settings, bytes, relayed, start);
      !sent) {
    return sent;
  }
  if (sequenced) {
    const std::uint64_t sent_ms = clock_->now_ms();
    auto state = state_.lock();
    // A side removed while its callback ran keeps no stream: a later side that takes its id
    // must start from sequence 1.
    if (!state->sides.find(side)) return {};
    ReliableTxState& stream = reliable_tx_state(*state, side, type);
    stream.next_seq = paths::next_sequence(seq);
    stream.pending.push_back(seq);
    stream.history.insert_or_assign(seq, ReliableHistoryEntry{bytes, sent_ms, 0, false, false});
  }
  return {};
}

Status Router::side_tx(std::uint64_t side, const SideTx& tx, const PacketForm& packet,
                       bool relayed) {
  std::shared_ptr<const SideTransportConfig> settings;
  {
    auto state = state_.lock();
    const NodeSide* record = state->sides.find(side);
    if (!record) return fail(CoreError::handler("router: invalid side id"));
    settings = record->transport;
  }
  return side_tx_with(side, tx, *settings, packet, relayed);
}

Status Router::side_tx_with(std::uint64_t side, const SideTx& tx,
                            const SideTransportConfig& settings, const PacketForm& packet,
                            bool relayed) {
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) return fail(paths::side_busy());
  const std::uint64_t start = clock_->now_ms();
  auto type = packet_header_view(packet);
  if (!type) return fail(type.error());

  if (const auto* packet_side = std::get_if<SideTxPacket>(&tx)) {
    auto decoded = paths::decoded_form(packet);
    if (!decoded) return fail(decoded.error());
    const CallbackAttempts sent = call_with_retries([&] { return packet_side->call(*decoded); });
    if (!sent.status) {
      note_side_tx_failure(side, *type, sent.attempts);
      return sent.status;
    }
    const std::uint64_t bytes = packet.packet() ? paths::plaintext_packed_length(*decoded)
                                                : bytes_of(*packet.packed()).size();
    note_side_tx_sample(side, *type, bytes, relayed, sent.attempts, start, clock_->now_ms());
    return {};
  }

  auto bytes = packet.packet() ? pack_for_side(*this, *packet.packet(), std::nullopt)
                               : seal_packed_for_side(*packet.packed(), std::nullopt);
  if (!bytes) return fail(bytes.error());
  return send_frames(*this, side, *type, tx, settings, *bytes, relayed, start);
}

Status Router::send_reliable_resend(const TxItem::ReliableResend& resend) {
  const auto view = bytes_of(resend.frame);
  auto wire = paths::read_checked_header(view);
  if (!wire) return fail(wire.error());
  if (!wire->reliable) return {};
  const std::uint32_t type = wire->data_type;
  const std::uint32_t seq = wire->reliable->seq;
  // A resend that does not go out clears its pending mark, so the retransmit scan tries again.
  auto history_entry = [&](RouterState& state) -> ReliableHistoryEntry* {
    auto stream = state.link.reliable_tx.find({resend.side, type});
    if (stream == state.link.reliable_tx.end()) return nullptr;
    auto entry = stream->second.history.find(seq);
    return entry == stream->second.history.end() ? nullptr : &entry->second;
  };
  auto clear_mark = [&] {
    auto state = state_.lock();
    if (ReliableHistoryEntry* entry = history_entry(*state)) entry->resend_pending = false;
  };
  SideCopy copy;
  {
    auto state = state_.lock();
    if (!history_entry(*state)) return {};  // acknowledged meanwhile
    const NodeSide* record = state->sides.find(resend.side);
    if (!record || !record->egress_enabled) {
      state.unlock();
      clear_mark();
      return fail(CoreError::handler("router: invalid side id"));
    }
    copy = SideCopy{record->tx, record->transport};
  }
  BusyFlagGuard busy(side_tx_in_progress_);
  if (!busy) {
    Status queued = enqueue_tx_item(TxItem{resend}, true);
    if (!queued) clear_mark();
    return queued;
  }
  const std::uint64_t start = clock_->now_ms();
  Status sent;
  if (const auto* packet_side = std::get_if<SideTxPacket>(&copy.tx)) {
    auto decoded = unpack_packet(view);
    if (!decoded) {
      sent = fail(decoded.error());
    } else {
      const CallbackAttempts called =
          call_with_retries([&] { return packet_side->call(*decoded); });
      sent = called.status;
      if (sent) {
        note_side_tx_sample(resend.side, type, view.size(), false, called.attempts, start,
                            clock_->now_ms());
      } else {
        note_side_tx_failure(resend.side, type, called.attempts);
      }
    }
  } else {
    sent =
        send_frames(*this, resend.side, type, copy.tx, *copy.settings, resend.frame, false, start);
  }
  busy.release();
  if (!sent) {
    clear_mark();
    return sent;
  }
  const std::uint64_t now = clock_->now_ms();
  auto state = state_.lock();
  if (ReliableHistoryEntry* entry = history_entry(*state)) {
    entry->sent_ms = now;
    entry->resend_pending = false;
  }
  return {};
}

}  // namespace vrelmox
