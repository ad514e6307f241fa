#include "link/reliable_transmit.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/registry.hpp"
#include "config/saturating.hpp"
#include "config/tuning.hpp"
#include "link/e2e_ack.hpp"
#include "link/reliable_control.hpp"
#include "queue/held_ids.hpp"
#include "stats/counters.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox {

namespace {

// How long `entry` has been kept at `now_ms`, when the node's clock has stood still for
// `stood_ms` in all: before its last send, since it on the node's clock, and the time the clock
// stood still since it.
std::uint64_t entry_age_ms(const ReliableHistoryEntry& entry, std::uint64_t now_ms,
                           std::uint64_t stood_ms) {
  const std::uint64_t since = now_ms > entry.sent_ms ? now_ms - entry.sent_ms : 0;
  const std::uint64_t stood = stood_ms > entry.sent_stood_ms ? stood_ms - entry.sent_stood_ms : 0;
  return saturating_add<std::uint64_t>(saturating_add<std::uint64_t>(entry.kept_ms, since), stood);
}

}  // namespace

using paths::bytes_of;

void apply_reliable_ack(LinkTables& link, std::uint64_t side, std::uint32_t type, std::uint32_t seq,
                        ReliableMode mode) {
  auto found = link.reliable_tx.find({side, type});
  if (found == link.reliable_tx.end()) return;
  ReliableTxState& stream = found->second;
  // next_seq 1 has either handed out nothing (the history is empty) or wrapped around, when every
  // number has been handed out.
  if (stream.next_seq != 1 && seq >= stream.next_seq) return;
  if (mode == ReliableMode::Unordered) {
    std::erase(stream.pending, seq);
    stream.history.erase(seq);
    return;
  }
  // Usually every waiting number is acknowledged: the queue is emptied where it stands, with no
  // pass that moves what stays (taking numbers off its front instead would walk it through its
  // storage and allocate a new block every so many packets).
  auto& pending = stream.pending;
  const auto acknowledged = [seq](std::uint32_t number) { return number <= seq; };
  // Most often one number waits, the one acknowledged: it is looked at without a pass over the
  // queue.
  if (pending.empty() || (&pending.front() == &pending.back()
                              ? acknowledged(pending.front())
                              : std::all_of(pending.begin(), pending.end(), acknowledged))) {
    pending.clear();
  } else {
    std::erase_if(pending, acknowledged);
  }
  stream.history.erase_through(seq);
}

bool history_has_room(const LinkTables& link, const ReliableTxKey& stream) {
  auto found = link.reliable_tx.find(stream);
  return found == link.reliable_tx.end() ||
         found->second.history.size() < runtime_tuning::reliable_max_pending();
}

ReliableHistoryEntry* find_history_entry(LinkTables& link, std::uint64_t side, std::uint32_t type,
                                         std::uint32_t seq) {
  auto stream = link.reliable_tx.find({side, type});
  if (stream == link.reliable_tx.end()) return nullptr;
  return stream->second.history.find(seq);
}

ReliableHistoryEntry* find_resend_entry(LinkTables& link, std::uint64_t side, std::uint32_t type,
                                        std::uint32_t seq, const ResendToken& token) {
  ReliableHistoryEntry* entry = find_history_entry(link, side, type, seq);
  if (!entry || !token) return entry;
  const bool marked = !entry->resend.owner_before(token) && !token.owner_before(entry->resend);
  return marked ? entry : nullptr;
}

void mark_reliable_acked(LinkTables& link, std::uint64_t side, std::uint32_t type,
                         std::uint32_t seq) {
  if (ReliableHistoryEntry* entry = find_history_entry(link, side, type, seq)) {
    entry->acknowledged = true;
  }
}

std::optional<TakenResend> take_history_resend(LinkTables& link, std::uint64_t side,
                                               std::uint32_t type, std::uint32_t seq) {
  ReliableHistoryEntry* entry = find_history_entry(link, side, type, seq);
  if (!entry || entry->resend_pending()) return std::nullopt;
  ResendToken token = std::make_shared<const bool>(true);
  entry->resend = token;
  entry->acknowledged = false;
  return TakenResend{entry->bytes, std::move(token)};
}

void settle_history_resend(LinkTables& link, std::uint64_t side, std::uint32_t type,
                           std::uint32_t seq, const ResendToken& token, bool sent,
                           std::uint64_t now_ms, std::uint64_t stood_ms) {
  ReliableHistoryEntry* entry = find_resend_entry(link, side, type, seq, token);
  if (!entry) return;
  entry->resend.reset();
  if (!sent) return;
  entry->kept_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      entry_age_ms(*entry, now_ms, stood_ms), std::numeric_limits<std::uint32_t>::max()));
  entry->sent_ms = now_ms;
  entry->sent_stood_ms = std::max(entry->sent_stood_ms, stood_ms);
  link.reliable_timers.widen(now_ms);
}

bool drop_late_history_entry(LinkTables& link, NodeCounters& counters, std::uint64_t side,
                             std::uint32_t type, std::uint32_t seq, std::uint64_t now_ms,
                             bool covered, std::uint64_t stood_ms) {
  if (!covered || !e2e_covers_type(type)) return false;
  auto stream = link.reliable_tx.find({side, type});
  if (stream == link.reliable_tx.end()) return false;
  const ReliableHistoryEntry* entry = stream->second.history.find(seq);
  if (!entry) return false;
  if (entry_age_ms(*entry, now_ms, stood_ms) < e2e_hop_resend_span_ms()) {
    return false;
  }
  stream->second.history.erase(seq);
  count_late_copy_dropped(counters);
  return true;
}

Result<SharedBytes> reseal_with_header(const SharedBytes& bytes, const WireHeader& wire,
                                       const ReliableHeader& header,
                                       std::optional<std::uint32_t> e2e_key_id) {
  const auto view = bytes_of(bytes);
  auto checked = read_checked_packet(view);
  if (!checked) return fail(checked.error());
  // Opening reads the envelope, so a key id that cannot be read has failed it already.
  auto decoded = unpack_checked(view, *checked);
  if (!decoded) return fail(decoded.error());
  if (!e2e_key_id) {
    e2e_key_id = sealed_key_id(view, *checked);
    if (!e2e_key_id) return fail(CoreError::unpack("e2e key id too large"));
  }
  return pack_packet_wire(*decoded, header, wire.shape, *wire.sender_hashes, e2e_key_id);
}

Result<SideStripped> strip_reliability_for_side(bool side_reliable, const PacketForm& packet,
                                                bool pass_e2e_acks,
                                                std::optional<std::uint32_t> e2e_key_id) {
  const SideStripped as_is;
  const SideStripped nothing{false, std::nullopt};
  if (side_reliable) return as_is;
  if (const Packet* decoded = packet.packet()) {
    const std::uint32_t type = decoded->data_type();
    if (!is_reliable_control_type(type)) return as_is;
    if (type == kTypeReliableAck && pass_e2e_acks &&
        (is_e2e_ack_sender(decoded->sender_view()) ||
         is_unnamed_e2e_ack(decoded->sender_view(), type, decoded->payload()))) {
      return as_is;
    }
    return nothing;
  }
  const SharedBytes& bytes = *packet.packed();
  auto wire = paths::read_checked_header(bytes_of(bytes));
  if (!wire) return fail(wire.error());
  if (!wire->reliable || !data_type_is_reliable(wire->data_type)) return as_is;
  const ReliableHeader h = *wire->reliable;
  if (h.flags & kReliableControl) return nothing;
  if (h.flags & kReliableUnsequenced) return as_is;
  if (paths::is_sealed(bytes_of(bytes))) {
    auto sealed = reseal_with_header(bytes, *wire, ReliableHeader{h.seq, 0, kReliableUnsequenced},
                                     e2e_key_id);
    if (!sealed) return fail(sealed.error());
    return SideStripped{true, PacketForm(std::move(*sealed))};
  }
  auto rewritten = rewrite_reliable_header(bytes_of(bytes), kReliableUnsequenced, h.seq);
  if (!rewritten) return fail(rewritten.error());
  if (!*rewritten) return as_is;
  return SideStripped{true, PacketForm(std::move(**rewritten))};
}

}  // namespace vrelmox
