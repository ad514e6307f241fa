// What the Router asks of the neighbouring services: polls and scans, and the services' hooks
// in dispatch. Each locks the state for its table work only.
#include "config/registry.hpp"
#include "discovery/announce.hpp"
#include "router/router.hpp"

namespace vrelmox {

Result<bool> Router::poll_discovery() {
  // No announcement is built until the discovery service exists.
  return false;
}

Status Router::announce_leave() {
  // The node's own leave packet, sent at once along the routes; the discovery loop fills in
  // what the neighbours do with it (they forget the node at once) and its schedule stays as it
  // is.
  const SharedString sender = sender_id();
  const std::uint64_t now = clock_->now_ms();
  const std::uint32_t endpoint = kEndpointDiscovery;
  auto packet = Packet::create(kTypeDiscoveryLeave, std::span(&endpoint, 1), *sender, now,
                               next_packet_id(), {});
  if (!packet) return fail(packet.error());
  return send_tx_item(TxItem{TxItem::Routed{PacketForm(std::move(*packet))}}, false, false);
}

Result<bool> Router::handle_discovery(const Packet& packet, SourceSide /*source*/,
                                      bool /*from_queue*/) {
  // Discovery and managed-variable packets are its own; their payloads are applied once the
  // discovery service reads them.
  return is_discovery_type(packet.data_type());
}

Status Router::handle_p2p_message(const Packet& /*packet*/) {
  // No port is bound before peer-to-peer messaging exists.
  return {};
}

Status Router::apply_network_variable(const Packet& /*packet*/, bool /*notify*/) {
  // No type is an enabled network variable before network variables exist.
  return {};
}

}  // namespace vrelmox
