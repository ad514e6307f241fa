// Operations of a running C Router: identity and discovery (vrel_router_set_sender_id,
// _poll_discovery, _announce_discovery, _announce_leave, the address calls), clearing and
// processing the queues, receiving what the host's links received, and transmitting packets the
// host built.
#include "c_api/args.hpp"
#include "c_api/node_calls.hpp"
#include "c_api/node_exports.hpp"
#include "c_api/router_handle.hpp"

namespace vrelmox::capi {
namespace {

// A transmit call taking packed bytes: NULL is refused even with length 0; the bytes are copied
// into a shared buffer that the queue or the send path keeps without copying again.
template <class Core>
std::int32_t with_outgoing(RouterHandle h, const std::uint8_t* bytes, std::size_t len,
                           Core core) noexcept {
  // The lambda needs a Router&, so the byte pointer is looked at only once with_router has turned
  // the handle into a Router. The lambda returns plain int32_t codes, which lets the argument
  // check and the core's converted status share one path.
  return with_router(h, [&](Router& router) -> std::int32_t {
    // The test ignores len, unlike the payload rule of the peer-to-peer calls, where NULL with
    // length 0 counts as an empty payload.
    if (bytes == nullptr) return kStatusBadArg;
    // The copy is made before core runs, so the host may reuse or free `bytes` once the call
    // returns, even if core only queued the data.
    return status_of(core(router, make_shared_bytes(bytes, len)));
  });
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

// ---- identity and discovery ---------------------------------------------------------------------

VRELMOX_NODE_DISCOVERY_FUNCTIONS(router, RouterHandle)

VREL_API int32_t vrel_router_current_address(RouterHandle h, uint32_t* out) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Checked before the address is read, so a NULL `out` gives an error code and nothing is
    // written. The address needs its own output: a value above 2147483647 would turn negative in
    // the int32_t return and read like an error.
    if (out == nullptr) return kStatusBadArg;
    *out = router.current_address();
    return kStatusOk;
  });
}

// Checks the mode, replaces a zero address and leaves the rest to the core, whose error code comes
// back unchanged through status_of.
VREL_API int32_t vrel_router_configure_address(RouterHandle h, uint8_t address_mode,
                                               uint32_t requested_address) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // The mode is unsigned, so one upper bound is enough: 0, 1 and 2 pass, and 3 is refused before
    // the core is called.
    if (address_mode > 2) return kStatusBadArg;
    // A requested address of 0 becomes 1, so the core is never handed 0 from here: 0 and 1 are the
    // same request, while 7 stays 7. The replacement applies in each of the three modes.
    auto changed =
        router.configure_address(address_mode, requested_address == 0 ? 1 : requested_address);
    // error() is read only when the result tests false, as it has no error to give after a
    // success.
    return changed ? kStatusOk : status_of(changed.error());
  });
}

// ---- queues and processing ----------------------------------------------------------------------

// vrel_router_clear_queues and the processing calls; the core's periodic() is the time sync
// poll, the discovery poll and both queues.
VRELMOX_NODE_PROCESS_FUNCTIONS(router, RouterHandle, periodic)

VREL_API int32_t vrel_router_clear_rx_queue(RouterHandle h) {
  // The Router method is a template argument, so this call and the tx one below differ only in the
  // member they name.
  return clear<&Router::clear_rx_queue>(h);
}

VREL_API int32_t vrel_router_clear_tx_queue(RouterHandle h) {
  return clear<&Router::clear_tx_queue>(h);
}

VREL_API int32_t vrel_router_periodic_no_timesync(RouterHandle h, uint32_t timeout_ms) {
  // timeout_ms is handed on unchanged; no value, 0 included, gets special treatment at this level.
  return process<&Router::periodic_no_timesync>(h, timeout_ms);
}

// ---- receive ------------------------------------------------------------------------------------

VREL_API int32_t vrel_router_receive(RouterHandle h, const PacketView* view) {
  // with_view stands between the C view and the core: the lambda gets a Packet and never handles
  // the raw PacketView pointer.
  return with_view(h, view,
                   [](Router& router, const Packet& packet) { return router.receive(packet); });
}

VREL_API int32_t vrel_router_receive_from_side(RouterHandle h, uint32_t side_id,
                                               const PacketView* view) {
  // side_id is captured by reference, which holds only while the helper runs the lambda before
  // returning. A helper that stored the lambda would have to capture by value.
  return with_view(h, view, [&](Router& router, const Packet& packet) {
    // side_id is unsigned here, so there is no -1 form as in the route calls. Whether such a side
    // exists is decided by the core.
    return router.receive_packet_from_side(side_id, packet);
  });
}

VREL_API int32_t vrel_router_receive_packed(RouterHandle h, const uint8_t* bytes, size_t len) {
  // Received bytes go through with_received and reach the core as Bytes, not as the shared copy
  // that with_outgoing makes for transmits.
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
  // Nothing is unpacked in this lambda; the core's queue call takes the bytes still in packed
  // form.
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

// ---- transmit -----------------------------------------------------------------------------------

VREL_API int32_t vrel_router_transmit_message(RouterHandle h, const PacketView* view) {
  // The direct and the queued transmit use the same view conversion, so a view that with_view
  // refuses never reaches the core by either call.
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
    // The lambda owns `data` by value and moves it on, so the buffer's ownership passes to the
    // core without another copy of the handle.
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
