// What the receive and send paths ask of the link layer: unsequenced forms for sides without
// hop-by-hop reliability, the reliable control packets (acknowledgements, partial
// acknowledgements, packet requests) and their application to the send state, end-to-end
// acknowledgements and the tables of end-to-end tracking.
//
// Retransmission (packet requests answered, history scans, end-to-end retries) and the use of
// return routes belong to reliable delivery proper; these are the least behaviours the Router's
// paths need meanwhile.
#include <utility>

#include "config/registry.hpp"
#include "router/path_helpers.hpp"
#include "router/router.hpp"

namespace vrelmox {

using paths::bytes_of;

namespace {

constexpr std::string_view kE2eAckSender = "E2EACK";

bool is_e2e_ack_sender(std::string_view sender) {
  return sender == kE2eAckSender ||
         (sender.size() > kE2eAckSender.size() && sender.starts_with(kE2eAckSender) &&
          sender[kE2eAckSender.size()] == ':');
}

}  // namespace

Result<std::pair<std::uint32_t, std::vector<std::uint32_t>>> packet_endpoint_list(
    const PacketForm& packet) {
  if (const Packet* decoded = packet.packet()) {
    return std::pair(decoded->data_type(), paths::sorted_unique(decoded->endpoints()));
  }
  auto header = peek_header(bytes_of(*packet.packed()));
  if (!header) return fail(header.error());
  return std::pair(header->data_type, paths::sorted_unique(*header->endpoints));
}

Result<std::optional<PacketForm>> Router::strip_reliability_for_side(bool side_reliable,
                                                                     PacketForm packet,
                                                                     bool pass_e2e_acks) {
  if (side_reliable) return std::optional(std::move(packet));
  if (const Packet* decoded = packet.packet()) {
    const std::uint32_t type = decoded->data_type();
    if (!is_reliable_control_type(type)) {
      return std::optional(std::move(packet));
    }
    if (type == kTypeReliableAck && pass_e2e_acks && is_e2e_ack_sender(decoded->sender_view())) {
      return std::optional(std::move(packet));
    }
    return std::optional<PacketForm>();
  }
  const SharedBytes& bytes = *packet.packed();
  auto wire = paths::read_checked_header(bytes_of(bytes));
  if (!wire) return fail(wire.error());
  if (!wire->reliable || !data_type_is_reliable(wire->data_type)) {
    return std::optional(std::move(packet));
  }
  const ReliableHeader h = *wire->reliable;
  if (h.flags & kReliableControl) return std::optional<PacketForm>();
  if (h.flags & kReliableUnsequenced) return std::optional(std::move(packet));
  if (paths::is_sealed(bytes_of(bytes))) {
    // The header lies inside the seal: opened and sealed again, never rewritten in place.
    auto decoded = unpack_packet(bytes_of(bytes));
    if (!decoded) return fail(decoded.error());
    auto sealed = pack_packet_wire(*decoded, ReliableHeader{h.seq, 0, kReliableUnsequenced},
                                   wire->shape, *wire->sender_hashes, config_.e2e_key_id);
    if (!sealed) return fail(sealed.error());
    return std::optional(PacketForm(std::move(*sealed)));
  }
  auto rewritten = rewrite_reliable_header(bytes_of(bytes), kReliableUnsequenced, h.seq);
  if (!rewritten) return fail(rewritten.error());
  if (!*rewritten) return std::optional(std::move(packet));
  return std::optional(PacketForm(std::move(**rewritten)));
}

ReliableTxState& Router::reliable_tx_state(RouterState& state, std::uint64_t side,
                                           std::uint32_t type) {
  return state.link.reliable_tx[{side, type}];
}

void Router::apply_reliable_ack(std::uint64_t side, std::uint32_t type, std::uint32_t seq) {
  const ReliableMode mode = data_type_reliable_mode(type);
  auto state = state_.lock();
  auto found = state->link.reliable_tx.find({side, type});
  if (found == state->link.reliable_tx.end()) return;
  ReliableTxState& stream = found->second;
  if (mode == ReliableMode::Unordered) {
    std::erase(stream.pending, seq);
    stream.history.erase(seq);
    return;
  }
  std::erase_if(stream.pending, [seq](std::uint32_t pending) { return pending <= seq; });
  stream.history.erase(stream.history.begin(), stream.history.upper_bound(seq));
}

Status Router::send_reliable_control(std::uint32_t control_type, std::uint64_t side,
                                     std::uint32_t type, std::uint32_t seq, bool from_queue) {
  const std::uint32_t values[] = {type, seq};
  const SharedBytes payload = encode_le_payload_u32(values, 2);
  const DataTypeInfo info = SchemaRegistry::global().data_type_info(control_type);
  auto packet = Packet::create_shared(control_type, info.endpoints, sender_id(), stamp_now(),
                                      next_packet_id(), PacketPayload::share(payload), std::nullopt,
                                      empty_hash_list(), &info.shape);
  if (!packet) return fail(packet.error());
  TxItem item{TxItem::ToSide{std::nullopt, PacketForm(std::move(*packet)), side}};
  if (from_queue) {
    return queue_tx(std::move(item), true, info.priority);
  }
  return send_tx_item(std::move(item), true, false);
}

Status Router::send_reliable_ack(std::uint64_t side, std::uint32_t type, std::uint32_t seq,
                                 bool from_queue) {
  return send_reliable_control(kTypeReliableAck, side, type, seq, from_queue);
}

Status Router::send_reliable_packet_request(std::uint64_t side, std::uint32_t type,
                                            std::uint32_t seq, bool from_queue) {
  return send_reliable_control(kTypeReliablePacketRequest, side, type, seq, from_queue);
}

Status Router::send_reliable_partial_ack(std::uint64_t side, std::uint32_t type, std::uint32_t seq,
                                         bool from_queue) {
  return send_reliable_control(kTypeReliablePartialAck, side, type, seq, from_queue);
}

Result<bool> Router::handle_reliable_control(const Packet& packet, SourceSide source,
                                             bool /*from_queue*/) {
  const std::uint32_t control = packet.data_type();
  if (!is_reliable_control_type(control) || !source) return false;
  // End-to-end acknowledgements update end-to-end tracking, which reliable delivery keeps.
  if (control == kTypeReliableAck && is_e2e_ack_sender(packet.sender_view())) return true;
  const auto payload = packet.payload();
  if (payload.size() != 8) return fail(CoreError::unpack("bad reliable control payload"));
  auto u32_at = [&](std::size_t at) {
    return std::uint32_t{payload[at]} | (std::uint32_t{payload[at + 1]} << 8) |
           (std::uint32_t{payload[at + 2]} << 16) | (std::uint32_t{payload[at + 3]} << 24);
  };
  const std::uint32_t type = u32_at(0);
  const std::uint32_t seq = u32_at(4);
  if (control == kTypeReliableAck) {
    apply_reliable_ack(*source, type, seq);
  } else if (control == kTypeReliablePartialAck) {
    auto state = state_.lock();
    auto found = state->link.reliable_tx.find({*source, type});
    if (found != state->link.reliable_tx.end()) {
      if (auto entry = found->second.history.find(seq); entry != found->second.history.end()) {
        entry->second.acknowledged = true;
      }
    }
  }
  // A packet request is answered by the retransmission of reliable delivery.
  return true;
}

void Router::record_return_route(std::uint64_t /*side*/, std::uint64_t /*identity*/) {
  // Return routes carry end-to-end acknowledgements back; nothing routes by them yet.
}

Status Router::send_e2e_ack(std::uint64_t identity, bool from_queue) {
  const std::uint64_t values[] = {identity};
  const SharedBytes payload = encode_le_payload_u64(values, 1);
  const DataTypeInfo info = SchemaRegistry::global().data_type_info(kTypeReliableAck);
  const std::string sender = std::string(kE2eAckSender) + ":" + *sender_id();
  auto packet = Packet::create_shared(kTypeReliableAck, info.endpoints, make_shared_string(sender),
                                      stamp_now(), next_packet_id(), PacketPayload::share(payload),
                                      std::nullopt, empty_hash_list(), &info.shape);
  if (!packet) return fail(packet.error());
  return send_or_queue(TxItem{TxItem::Routed{PacketForm(std::move(*packet))}}, true, from_queue);
}

Result<std::map<std::uint64_t, std::uint64_t>> Router::e2e_destinations(
    const RouterState& /*state*/, const PacketForm& /*packet*/) {
  // Destinations come from the boards discovery describes; without them a packet is not
  // tracked end to end.
  return std::map<std::uint64_t, std::uint64_t>();
}

void Router::retain_eligible_sides(const RouterState& state, std::uint32_t type,
                                   std::map<std::uint64_t, std::uint64_t>& destinations,
                                   std::uint64_t now_ms) {
  const bool unreliable = data_type_reliable_mode(type) == ReliableMode::None;
  std::erase_if(destinations, [&](const auto& entry) {
    const NodeSide* side = state.sides.find(entry.second);
    if (!side || side_tx_kind(side->tx) == SideTxKind::Packet) return true;
    return unreliable && side_has_live_announcer(state, entry.second, now_ms);
  });
}

Status Router::record_e2e_pending(const PacketForm& packet) {
  const std::uint64_t identity = packet_identity(packet);
  const std::uint64_t now = clock_->now_ms();
  auto type = packet_header_view(packet);
  if (!type) return fail(type.error());
  auto state = state_.lock();
  auto destinations = e2e_destinations(*state, packet);
  if (!destinations) return fail(destinations.error());
  retain_eligible_sides(*state, *type, *destinations, now);
  E2ePending& pending = state->link.e2e_pending;
  const std::uint64_t limit =
      std::max<std::uint64_t>(runtime_tuning::reliable_max_end_to_end_pending(), 1);
  if (pending.entries.erase(identity) != 0) std::erase(pending.order, identity);
  while (!pending.order.empty() && pending.entries.size() >= limit) {
    pending.entries.erase(pending.order.front());
    pending.order.pop_front();
  }
  const bool had = !destinations->empty();
  pending.entries.insert_or_assign(
      identity, E2ePendingEntry{packet, std::move(*destinations), now, 0, had, false});
  pending.order.push_back(identity);
  return {};
}

}  // namespace vrelmox
