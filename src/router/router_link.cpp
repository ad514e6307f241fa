// The Router's side of the link layer: it sends the reliable control packets the mechanisms ask
// for, applies received ones, sends end-to-end acknowledgements and records the packets it
// tracks end to end. The decisions and the tables are the link layer's (src/link).
//
// Retransmission (packet requests answered, history scans, end-to-end retries) and the use of
// return routes belong to reliable delivery proper; these are the least behaviours the Router's
// paths need meanwhile.
#include <utility>

#include "config/registry.hpp"
#include "link/e2e_pending.hpp"
#include "link/reliable_control.hpp"
#include "router/router.hpp"

namespace vrelmox {

Status Router::send_reliable_control(const ReliableControl& control, std::uint64_t side,
                                     bool from_queue) {
  auto built = make_reliable_control_packet(control, sender_id(), stamp_now());
  if (!built) return fail(built.error());
  TxItem item{TxItem::ToSide{std::nullopt, PacketForm(std::move(built->packet)), side}};
  if (from_queue) {
    return queue_tx(std::move(item), true, built->priority);
  }
  return send_tx_item(std::move(item), true, false);
}

Result<bool> Router::handle_reliable_control(const Packet& packet, SourceSide source,
                                             bool /*from_queue*/) {
  const std::uint32_t control = packet.data_type();
  if (!is_reliable_control_type(control) || !source) return false;
  // End-to-end acknowledgements update end-to-end tracking, which reliable delivery keeps.
  if (control == kTypeReliableAck && is_e2e_ack_sender(packet.sender_view())) return true;
  auto read = read_reliable_control(packet);
  if (!read) return fail(read.error());
  // A packet request is answered by the retransmission of reliable delivery.
  if (control != kTypeReliablePacketRequest) {
    apply_reliable_control(state_.lock()->link, *source, *read);
  }
  return true;
}

void Router::record_return_route(std::uint64_t /*side*/, std::uint64_t /*identity*/) {
  // Return routes carry end-to-end acknowledgements back; nothing routes by them yet.
}

Status Router::send_e2e_ack(std::uint64_t identity, bool from_queue) {
  auto built = make_e2e_ack_packet(identity, *sender_id(), stamp_now());
  if (!built) return fail(built.error());
  return send_or_queue(TxItem{TxItem::Routed{PacketForm(std::move(built->packet))}}, true,
                       from_queue);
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
  vrelmox::record_e2e_pending(state->link, identity, packet, std::move(*destinations), now);
  return {};
}

}  // namespace vrelmox
