// Operations of a running C Relay: its sender id, what its sides received, the queues and their
// processing, discovery and the topology export.
#include "c_api/node_calls.hpp"
#include "c_api/relay_handle.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

// ---- identity ----------------------------------------------------------------------------------

VREL_API int32_t vrel_relay_set_sender_id(RelayHandle h, const char* sender_id,
                                          size_t sender_id_len) {
  return set_sender_id(h, sender_id, sender_id_len);
}

// ---- receive: both only queue ------------------------------------------------------------------

VREL_API int32_t vrel_relay_rx_packed_from_side(RelayHandle h, uint32_t side_id,
                                                const uint8_t* bytes, size_t len) {
  return with_received(h, bytes, len, [&](Relay& relay, Bytes data) {
    return relay.rx_packed_from_side(side_id, data);
  });
}

VREL_API int32_t vrel_relay_rx_packet_from_side(RelayHandle h, uint32_t side_id,
                                                const PacketView* view) {
  return with_view(h, view, [&](Relay& relay, const Packet& packet) {
    return relay.rx_packet_from_side(side_id, packet);
  });
}

// ---- queues and processing ---------------------------------------------------------------------

VREL_API int32_t vrel_relay_clear_queues(RelayHandle h) {
  return clear<&Relay::clear_queues>(h);
}

VREL_API int32_t vrel_relay_process_rx_queue(RelayHandle h) {
  return process<&Relay::process_rx_queue>(h, 0);
}

VREL_API int32_t vrel_relay_process_rx_queue_with_timeout(RelayHandle h, uint32_t timeout_ms) {
  return process<&Relay::process_rx_queue>(h, timeout_ms);
}

VREL_API int32_t vrel_relay_process_tx_queue(RelayHandle h) {
  return process<&Relay::process_tx_queue>(h, 0);
}

VREL_API int32_t vrel_relay_process_tx_queue_with_timeout(RelayHandle h, uint32_t timeout_ms) {
  return process<&Relay::process_tx_queue>(h, timeout_ms);
}

VREL_API int32_t vrel_relay_process_all_queues(RelayHandle h) {
  return process<&Relay::process_all_queues>(h, 0);
}

VREL_API int32_t vrel_relay_process_all_queues_with_timeout(RelayHandle h, uint32_t timeout_ms) {
  return process<&Relay::process_all_queues>(h, timeout_ms);
}

VREL_API int32_t vrel_relay_periodic(RelayHandle h, uint32_t timeout_ms) {
  return process<&Relay::periodic>(h, timeout_ms);
}

// ---- discovery ---------------------------------------------------------------------------------

VREL_API int32_t vrel_relay_poll_discovery(RelayHandle h, bool* announced) {
  return poll_into<&Relay::poll_discovery>(h, announced);
}

VREL_API int32_t vrel_relay_announce_discovery(RelayHandle h) {
  return with_relay(h, [](Relay& relay) { return relay.announce_discovery(true); });
}

VREL_API int32_t vrel_relay_announce_leave(RelayHandle h) {
  return with_relay(h, [](Relay& relay) { return relay.announce_leave(); });
}

// ---- exports -----------------------------------------------------------------------------------

VREL_API int32_t vrel_relay_export_topology(RelayHandle h, char* buf, size_t cap) {
  return export_topology(h, buf, cap);
}

VREL_API int32_t vrel_relay_export_topology_len(RelayHandle h) {
  return export_topology_len(h);
}

}  // extern "C"
