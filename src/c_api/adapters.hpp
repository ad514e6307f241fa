// Adapters that let the core call C callbacks: each captures a C function pointer and the host's
// user pointer by value, turns the core's arguments into the C records of vrelmox.h, calls the
// function and turns a nonzero answer into Io with a fixed text per callback kind. The adapters
// keep no state between calls and may be called from several threads at once. The user pointer is
// never dereferenced or released.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "config/error.hpp"
#include "node/clock.hpp"
#include "packet/packet.hpp"
#include "services/service_tables.hpp"
#include "vrelmox.h"

namespace vrelmox::capi {

// What every adapter captures.
template <class Fn>
struct CCallbackPair {
  Fn fn = nullptr;
  void* user = nullptr;
};

// A view of a packet for C: every pointer borrows from the packet, which must outlive the view.
inline PacketView packet_view_of(const Packet& packet) {
  const auto sender = packet.sender_view();
  const auto endpoints = packet.endpoints();
  const auto payload = packet.payload();
  PacketView view{};
  view.ty = packet.data_type();
  view.data_size = static_cast<std::size_t>(packet.data_size());
  view.sender = sender.data();
  view.sender_len = sender.size();
  view.endpoints = endpoints.empty() ? nullptr : endpoints.data();
  view.num_endpoints = endpoints.size();
  view.timestamp_ms = packet.timestamp();
  view.payload = payload.empty() ? nullptr : payload.data();
  view.payload_len = payload.size();
  return view;
}

namespace detail {

inline Status c_result(int rc, const char* failure) {
  if (rc != 0) return fail(CoreError::io(failure));
  return {};
}

}  // namespace detail

// (bytes) -> result: packed side transmit and packed endpoint handlers.
struct CBytesAdapter {
  CCallbackPair<CBytesCallback> callback;
  const char* failure;

  Status operator()(std::span<const std::uint8_t> bytes) const {
    return detail::c_result(callback.fn(bytes.data(), bytes.size(), callback.user), failure);
  }
};

// (bytes, queue priority) -> result: packed side transmit that wants the item's priority.
struct CBytesPriorityAdapter {
  CCallbackPair<CBytesPriorityCallback> callback;
  const char* failure;

  Status operator()(std::span<const std::uint8_t> bytes, std::uint8_t priority) const {
    return detail::c_result(callback.fn(bytes.data(), bytes.size(), priority, callback.user),
                            failure);
  }
};

// (Packet) -> result: packet sides, packet endpoint handlers and network-variable updates. The
// view points straight into the packet's own storage, so no call allocates.
struct CPacketAdapter {
  CCallbackPair<CPacketCallback> callback;
  const char* failure;

  Status operator()(const Packet& packet) const {
    const PacketView view = packet_view_of(packet);
    return detail::c_result(callback.fn(&view, callback.user), failure);
  }
};

// (datagram) -> result.
struct CP2pDatagramAdapter {
  CCallbackPair<CP2pDatagramCallback> callback;
  const char* failure;

  Status operator()(const P2pDatagramInfo& datagram) const {
    CP2pDatagramInfo info{};
    info.source_hostname = datagram.source_hostname.data();
    info.source_hostname_len = datagram.source_hostname.size();
    info.source_address = datagram.source_address;
    info.source_port = datagram.source_port;
    info.destination_port = datagram.destination_port;
    info.payload = datagram.payload.data();
    info.payload_len = datagram.payload.size();
    return detail::c_result(callback.fn(&info, callback.user), failure);
  }
};

// (stream event) -> result; C sees the event kind plus one (1 Accepted .. 5 Reset).
struct CP2pStreamAdapter {
  CCallbackPair<CP2pStreamCallback> callback;
  const char* failure;

  Status operator()(const P2pStreamEvent& event) const {
    CP2pStreamEvent c{};
    c.kind = static_cast<std::uint8_t>(static_cast<std::uint8_t>(event.kind) + 1);
    c.stream_id = event.stream_id;
    c.peer_stream_id = event.peer_stream_id;
    c.sequence = event.sequence;
    c.peer_hostname = event.peer_hostname.data();
    c.peer_hostname_len = event.peer_hostname.size();
    c.peer_address = event.peer_address;
    c.local_port = event.local_port;
    c.peer_port = event.peer_port;
    c.payload = event.payload.data();
    c.payload_len = event.payload.size();
    return detail::c_result(callback.fn(&c, callback.user), failure);
  }
};

// The adapters by where they are installed; the texts are the errors their failures report.
inline CBytesAdapter c_router_side_tx_adapter(CBytesCallback fn, void* user) {
  return {{fn, user}, "router side tx error"};
}
inline CBytesPriorityAdapter c_router_side_tx_priority_adapter(CBytesPriorityCallback fn,
                                                               void* user) {
  return {{fn, user}, "router side tx error"};
}
inline CPacketAdapter c_router_packet_tx_adapter(CPacketCallback fn, void* user) {
  return {{fn, user}, "router side tx error"};
}
inline CBytesAdapter c_relay_tx_adapter(CBytesCallback fn, void* user) {
  return {{fn, user}, "relay tx error"};
}
inline CPacketAdapter c_relay_packet_tx_adapter(CPacketCallback fn, void* user) {
  return {{fn, user}, "relay packet tx error"};
}
inline CPacketAdapter c_packet_handler_adapter(CPacketCallback fn, void* user) {
  return {{fn, user}, "handler error"};
}
inline CBytesAdapter c_packed_handler_adapter(CBytesCallback fn, void* user) {
  return {{fn, user}, "handler error"};
}
inline CP2pDatagramAdapter c_p2p_handler_adapter(CP2pDatagramCallback fn, void* user) {
  return {{fn, user}, "p2p handler error"};
}
inline CP2pStreamAdapter c_p2p_stream_handler_adapter(CP2pStreamCallback fn, void* user) {
  return {{fn, user}, "p2p stream handler error"};
}
inline CPacketAdapter c_netvar_update_adapter(CPacketCallback fn, void* user) {
  return {{fn, user}, "network variable update handler error"};
}

// The clock over a host's C function. A NULL function reads 0; nanoseconds are milliseconds times
// 1,000,000, saturating.
class CallbackClock final : public Clock {
 public:
  CallbackClock(CNowMsCallback fn, void* user) : callback_{fn, user} {}

  std::uint64_t now_ms() const override { return callback_.fn ? callback_.fn(callback_.user) : 0; }
  std::uint64_t now_ns() const override { return HostClock::ms_to_ns_saturating(now_ms()); }
  ClockReading reading() const override { return HostClock::from_ms(now_ms()); }

 private:
  CCallbackPair<CNowMsCallback> callback_;
};

}  // namespace vrelmox::capi
