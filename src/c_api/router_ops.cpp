// Operations of a running C Router: identity, clearing and processing the queues, receiving
// what the host's links received, and transmitting packets the host built.
#include "c_api/args.hpp"
#include "c_api/node_calls.hpp"
#include "c_api/router_handle.hpp"

namespace vrelmox::capi {
namespace {

// A transmit call taking packed bytes: NULL is refused even with length 0; the bytes are copied
// into a shared buffer that the queue or the send path keeps without copying again.
template <class Core>
std::int32_t with_outgoing(RouterHandle h, const std::uint8_t* bytes, std::size_t len,
                           Core core) noexcept {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (bytes == nullptr) return kStatusBadArg;
    return status_of(core(router, make_shared_bytes(bytes, len)));
  });
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

// ---- identity ----------------------------------------------------------------------------------

VREL_API int32_t vrel_router_set_sender_id(RouterHandle h, const char* sender_id,
                                           size_t sender_id_len) {
  return set_sender_id(h, sender_id, sender_id_len);
}

VREL_API int32_t vrel_router_current_address(RouterHandle h, uint32_t* out) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (out == nullptr) return kStatusBadArg;
    *out = router.current_address();
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_configure_address(RouterHandle h, uint8_t address_mode,
                                               uint32_t requested_address) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (address_mode > 2) return kStatusBadArg;
    auto changed =
        router.configure_address(address_mode, requested_address == 0 ? 1 : requested_address);
    return changed ? kStatusOk : status_of(changed.error());
  });
}

// ---- discovery ---------------------------------------------------------------------------------

VREL_API int32_t vrel_router_announce_discovery(RouterHandle h) {
  return with_router(h, [](Router& router) { return router.announce_discovery(true); });
}

VREL_API int32_t vrel_router_announce_leave(RouterHandle h) {
  return with_router(h, [](Router& router) { return router.announce_leave(); });
}

VREL_API int32_t vrel_router_poll_discovery(RouterHandle h, bool* announced) {
  return poll_into<&Router::poll_discovery>(h, announced);
}

// ---- queues and processing ---------------------------------------------------------------------

VREL_API int32_t vrel_router_clear_queues(RouterHandle h) {
  return clear<&Router::clear_queues>(h);
}

VREL_API int32_t vrel_router_clear_rx_queue(RouterHandle h) {
  return clear<&Router::clear_rx_queue>(h);
}

VREL_API int32_t vrel_router_clear_tx_queue(RouterHandle h) {
  return clear<&Router::clear_tx_queue>(h);
}

VREL_API int32_t vrel_router_process_rx_queue(RouterHandle h) {
  return process<&Router::process_rx_queue>(h, 0);
}

VREL_API int32_t vrel_router_process_rx_queue_with_timeout(RouterHandle h, uint32_t timeout_ms) {
  return process<&Router::process_rx_queue>(h, timeout_ms);
}

VREL_API int32_t vrel_router_process_tx_queue(RouterHandle h) {
  return process<&Router::process_tx_queue>(h, 0);
}

VREL_API int32_t vrel_router_process_tx_queue_with_timeout(RouterHandle h, uint32_t timeout_ms) {
  return process<&Router::process_tx_queue>(h, timeout_ms);
}

// The core's periodic() is the time sync poll, the discovery poll and both queues.
VREL_API int32_t vrel_router_process_all_queues(RouterHandle h) {
  return process<&Router::periodic>(h, 0);
}

VREL_API int32_t vrel_router_process_all_queues_with_timeout(RouterHandle h, uint32_t timeout_ms) {
  return process<&Router::periodic>(h, timeout_ms);
}

VREL_API int32_t vrel_router_periodic(RouterHandle h, uint32_t timeout_ms) {
  return process<&Router::periodic>(h, timeout_ms);
}

VREL_API int32_t vrel_router_periodic_no_timesync(RouterHandle h, uint32_t timeout_ms) {
  return process<&Router::periodic_no_timesync>(h, timeout_ms);
}

// ---- receive -----------------------------------------------------------------------------------

VREL_API int32_t vrel_router_receive(RouterHandle h, const PacketView* view) {
  return with_view(h, view,
                   [](Router& router, const Packet& packet) { return router.receive(packet); });
}

VREL_API int32_t vrel_router_receive_from_side(RouterHandle h, uint32_t side_id,
                                               const PacketView* view) {
  return with_view(h, view, [&](Router& router, const Packet& packet) {
    return router.receive_packet_from_side(side_id, packet);
  });
}

VREL_API int32_t vrel_router_receive_packed(RouterHandle h, const uint8_t* bytes, size_t len) {
  return with_received(h, bytes, len,
                       [](Router& router, Bytes data) { return router.receive_packed(data); });
}

VREL_API int32_t vrel_router_receive_packed_from_side(RouterHandle h, uint32_t side_id,
                                                      const uint8_t* bytes, size_t len) {
  return with_received(h, bytes, len, [&](Router& router, Bytes data) {
    return router.receive_packed_from_side(side_id, data);
  });
}

VREL_API int32_t vrel_router_rx_packet_to_queue(RouterHandle h, const PacketView* view) {
  return with_view(h, view, [](Router& router, const Packet& packet) {
    return router.rx_packet_to_queue(packet);
  });
}

VREL_API int32_t vrel_router_rx_packet_to_queue_from_side(RouterHandle h, uint32_t side_id,
                                                          const PacketView* view) {
  return with_view(h, view, [&](Router& router, const Packet& packet) {
    return router.rx_packet_to_queue_from_side(side_id, packet);
  });
}

VREL_API int32_t vrel_router_rx_packed_packet_to_queue(RouterHandle h, const uint8_t* bytes,
                                                       size_t len) {
  return with_received(h, bytes, len, [](Router& router, Bytes data) {
    return router.rx_packed_packet_to_queue(data);
  });
}

VREL_API int32_t vrel_router_rx_packed_packet_to_queue_from_side(RouterHandle h, uint32_t side_id,
                                                                 const uint8_t* bytes, size_t len) {
  return with_received(h, bytes, len, [&](Router& router, Bytes data) {
    return router.rx_packed_packet_to_queue_from_side(side_id, data);
  });
}

// ---- transmit ----------------------------------------------------------------------------------

VREL_API int32_t vrel_router_transmit_message(RouterHandle h, const PacketView* view) {
  return with_view(h, view, [](Router& router, const Packet& packet) {
    return router.transmit_message(packet);
  });
}

VREL_API int32_t vrel_router_transmit_message_queue(RouterHandle h, const PacketView* view) {
  return with_view(h, view, [](Router& router, const Packet& packet) {
    return router.transmit_message_queue(packet);
  });
}

VREL_API int32_t vrel_router_transmit_packed_message(RouterHandle h, const uint8_t* bytes,
                                                     size_t len) {
  return with_outgoing(h, bytes, len, [](Router& router, SharedBytes data) {
    return router.transmit_packed_message(std::move(data));
  });
}

VREL_API int32_t vrel_router_transmit_packed_message_queue(RouterHandle h, const uint8_t* bytes,
                                                           size_t len) {
  return with_outgoing(h, bytes, len, [](Router& router, SharedBytes data) {
    return router.transmit_packed_message_queue(std::move(data));
  });
}

}  // extern "C"
