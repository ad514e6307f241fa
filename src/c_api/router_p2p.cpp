// Peer-to-peer messaging and network variables of a C Router: port bindings, datagrams and
// streams addressed by hostname or node address, and network variables whose values cross the
// interface as packed packets.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "c_api/adapters.hpp"
#include "c_api/args.hpp"
#include "c_api/router_handle.hpp"
#include "wire_format/packet_wire.hpp"

namespace vrelmox::capi {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A packed network value that does not fit the caller's buffer (SizeMismatch's code).
constexpr std::int32_t kStatusShortBuffer = -4;

// A hostname argument: NULL with length 0 is the empty text; absent for NULL with a length or
// bytes that are not UTF-8.
std::optional<std::string_view> hostname_arg(const char* hostname, std::size_t len) {
  // Stops a length without bytes before it reaches utf8_arg. NULL with length 0 goes on, as does a
  // non-NULL pointer of whatever length.
  if (hostname == nullptr && len != 0) return std::nullopt;
  return utf8_arg(hostname, len);
}

// A payload argument: NULL with length 0 is empty; absent for NULL with a length.
std::optional<Bytes> payload_arg(const std::uint8_t* bytes, std::size_t len) {
  // The optional tells a valid empty payload from a bad argument: NULL with 0 gives an engaged,
  // empty span, NULL with 5 gives nullopt. The type is spelled out because Bytes() and
  // std::nullopt have no common type for the conditional.
  if (bytes == nullptr) return len == 0 ? std::optional<Bytes>(Bytes()) : std::nullopt;
  // Only a view of the host's memory, without a copy, so it must not be kept beyond the call that
  // received it.
  return Bytes(bytes, len);
}

// The node a send or open names: -10 when no node known to this Router has that name (or the
// name is not valid text).
std::optional<NodeIdentity> by_hostname(Router& router, const char* hostname, std::size_t len) {
  // `name` is a string_view over the host's characters and is used only for the lookup below.
  auto name = hostname_arg(hostname, len);
  if (!name) return std::nullopt;
  // An empty but valid name is looked up like any other, so the Router decides whether it names a
  // node.
  return router.resolve_hostname_address(*name);
}

// The stream id of an open, written through `out` on success only.
std::int32_t opened(const Result<std::uint32_t>& id, std::uint32_t* out) {
  // On an error `*out` keeps its old value. `out` is not tested here: both kinds of open check it
  // before they call the Router.
  if (!id) return status_of(id.error());
  *out = *id;
  return kStatusOk;
}

// The packed-value rule: the packed length when it fits (capped to int32), -4 when it does not
// (nothing copied), 0 without a value. `buf` NULL only asks for the length.
std::int32_t value_out(const Result<std::optional<Packet>>& value, std::uint8_t* buf,
                       std::size_t cap) {
  // Two levels are taken apart in order: the Result says whether the read failed, the optional
  // inside it whether there is a value.
  if (!value) return status_of(value.error());
  if (!*value) return 0;
  // A length query packs the packet too, so its answer is the real encoded size. Asking for the
  // length and then fetching packs twice, and the value may change in between, so a fetch can
  // still return -4 after a length query.
  auto packed = pack_packet(**value);
  if (!packed) return status_of(packed.error());
  const std::size_t len = (*packed)->size();
  if (buf != nullptr) {
    // Tested before the copy, so the buffer is either filled with the whole packet or left alone:
    // 80 packed bytes with cap 64 return -4, with cap 80 they are copied and 80 is returned.
    if (len > cap) return kStatusShortBuffer;
    std::copy((*packed)->begin(), (*packed)->end(), buf);
  }
  // Without the cap, a length above 2147483647 would not fit the int32_t result and could come out
  // negative, like an error code. 40 returns 40, while 3000000000 would return 2147483647.
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(len < kMax ? len : kMax);
}

// The cached value, refused without read permission.
Result<std::optional<Packet>> readable_cached(Router& router, std::uint32_t ty) {
  // Asked before the cache is read, so a type without read permission yields an error and not the
  // 0 that stands for "no value".
  if (!router.network_variable_can_read(ty)) return fail(CoreError::permission_denied());
  return router.cached_network_variable(ty);
}

// Maps the C argument to an optional bound: 500 becomes a bound of 500, while 0 becomes no bound
// at all. A host therefore cannot ask for a bound of zero milliseconds.
std::optional<std::uint64_t> stale_bound(std::uint32_t stale_after_ms) {
  return stale_after_ms == 0 ? std::nullopt : std::optional<std::uint64_t>(stale_after_ms);
}

// A packed value handed in: -10 for NULL bytes, else the unpacking or validation error, else
// `core(router, packet)`.
template <class Core>
std::int32_t with_packed_value(RouterHandle h, const std::uint8_t* bytes, std::size_t len,
                               Core core) noexcept {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // NULL is refused whatever the length, since no packet can be read from it; payload_arg is
    // more lenient with length 0.
    if (bytes == nullptr) return kStatusBadArg;
    // Unpacking and validation are separate steps with separate errors. Validation needs the
    // unpacked packet, and core runs only after both have passed, so the set and seed calls need
    // no checks of their own.
    auto packet = unpack_packet(Bytes(bytes, len));
    if (!packet) return status_of(packet.error());
    if (Status valid = packet->validate(); !valid) return status_of(valid);
    // core gets a reference to a local packet that ends with this lambda, so whatever is to be
    // kept must be copied from it.
    return status_of(core(router, *packet));
  });
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

// ---- peer-to-peer ------------------------------------------------------------------------------

VREL_API int32_t vrel_router_bind_p2p_port(RouterHandle h, uint16_t port,
                                           CP2pDatagramCallback callback, void* user) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Port 0 and a NULL callback are refused before an adapter is built. A binding is therefore
    // removed with vrel_router_clear_p2p_port and not by binding NULL.
    if (callback == nullptr || port == 0) return kStatusBadArg;
    // The handler is kept past this call, so `user` must stay valid for as long as the binding can
    // still deliver a datagram.
    return status_of(router.bind_p2p_port(
        port, std::make_shared<const std::function<Status(const P2pDatagramInfo&)>>(
                  c_p2p_handler_adapter(callback, user))));
  });
}

VREL_API int32_t vrel_router_bind_p2p_stream_port(RouterHandle h, uint16_t port,
                                                  CP2pStreamCallback callback, void* user) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (callback == nullptr || port == 0) return kStatusBadArg;
    // Stream handlers take P2pStreamEvent and are bound and cleared by their own pair of calls. As
    // with datagrams, `user` has to outlive the binding.
    return status_of(router.bind_p2p_stream_port(
        port, std::make_shared<const std::function<Status(const P2pStreamEvent&)>>(
                  c_p2p_stream_handler_adapter(callback, user))));
  });
}

VREL_API int32_t vrel_router_clear_p2p_port(RouterHandle h, uint16_t port) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Once the Router is reached the result is kStatusOk, so the host does not learn whether the
    // port was bound. Port 0 is not refused here as it is when binding.
    router.clear_p2p_port(port);
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_clear_p2p_stream_port(RouterHandle h, uint16_t port) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    router.clear_p2p_stream_port(port);
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_resolve_hostname_address(RouterHandle h, const char* hostname,
                                                      size_t hostname_len, uint32_t* out) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (out == nullptr) return kStatusBadArg;
    // A bad name and an unknown one both end in the same code below, and `*out` is then left
    // unchanged.
    auto node = by_hostname(router, hostname, hostname_len);
    if (!node) return kStatusBadArg;
    *out = node->address;
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_send_p2p_to_address(RouterHandle h, uint32_t address,
                                                 uint16_t dst_port, uint16_t src_port,
                                                 const uint8_t* payload, size_t payload_len) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    auto data = payload_arg(payload, payload_len);
    if (!data) return kStatusBadArg;
    // The send takes a NodeIdentity, not a bare address, so the address must first be found by the
    // Router. An address it cannot look up is refused here, before anything is sent.
    auto node = router.lookup_p2p_address(address);
    if (!node) return kStatusBadArg;
    // Destination port comes before source port. Both are uint16_t, so swapping them would compile
    // without complaint.
    return status_of(router.send_p2p_datagram(*node, dst_port, src_port, *data));
  });
}

VREL_API int32_t vrel_router_send_p2p_to_hostname(RouterHandle h, const char* hostname,
                                                  size_t hostname_len, uint16_t dst_port,
                                                  uint16_t src_port, const uint8_t* payload,
                                                  size_t payload_len) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // The payload is checked before the name is looked up, but both failures return kStatusBadArg,
    // so the code does not tell the host which argument was refused.
    auto data = payload_arg(payload, payload_len);
    if (!data) return kStatusBadArg;
    auto node = by_hostname(router, hostname, hostname_len);
    if (!node) return kStatusBadArg;
    // The hostname has served only to pick the node; from here the send is the same as by address.
    return status_of(router.send_p2p_datagram(*node, dst_port, src_port, *data));
  });
}

VREL_API int32_t vrel_router_open_p2p_stream_to_address(RouterHandle h, uint32_t address,
                                                        uint16_t dst_port, uint16_t src_port,
                                                        uint32_t* stream_id) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Must come before the open: finding the NULL afterwards would leave a stream open whose id
    // the host never received.
    if (stream_id == nullptr) return kStatusBadArg;
    auto node = router.lookup_p2p_address(address);
    if (!node) return kStatusBadArg;
    // opened() writes the id only if the open succeeded, so the host must check the status before
    // using `*stream_id`.
    return opened(router.open_p2p_stream(*node, dst_port, src_port), stream_id);
  });
}

VREL_API int32_t vrel_router_open_p2p_stream_to_hostname(RouterHandle h, const char* hostname,
                                                         size_t hostname_len, uint16_t dst_port,
                                                         uint16_t src_port, uint32_t* stream_id) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (stream_id == nullptr) return kStatusBadArg;
    auto node = by_hostname(router, hostname, hostname_len);
    if (!node) return kStatusBadArg;
    return opened(router.open_p2p_stream(*node, dst_port, src_port), stream_id);
  });
}

VREL_API int32_t vrel_router_send_p2p_stream(RouterHandle h, uint32_t stream_id,
                                             const uint8_t* data, size_t len) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // NULL with length 0 is accepted and goes to the core as a data operation with no bytes; it is
    // not turned into a close.
    auto payload = payload_arg(data, len);
    if (!payload) return kStatusBadArg;
    // Data, close and reset all go through p2p_stream_op and are told apart by the constant. Only
    // the data form carries a payload.
    return status_of(router.p2p_stream_op(stream_id, kP2pStreamData, *payload));
  });
}

VREL_API int32_t vrel_router_close_p2p_stream(RouterHandle h, uint32_t stream_id) {
  // The lambda returns the core's own result without status_of, so with_router also accepts
  // lambdas whose result is not yet an int32_t.
  return with_router(
      h, [&](Router& router) { return router.p2p_stream_op(stream_id, kP2pStreamClose, {}); });
}

VREL_API int32_t vrel_router_reset_p2p_stream(RouterHandle h, uint32_t stream_id) {
  return with_router(
      h, [&](Router& router) { return router.p2p_stream_op(stream_id, kP2pStreamReset, {}); });
}

// ---- network variables -------------------------------------------------------------------------

VREL_API int32_t vrel_router_enable_managed_variable(RouterHandle h, uint32_t ty) {
  // Same core call as vrel_router_enable_network_variable with both flags true, so the variable is
  // enabled for reading and writing.
  return with_router(
      h, [&](Router& router) { return router.enable_network_variable(ty, true, true); });
}

VREL_API int32_t vrel_router_enable_network_variable(RouterHandle h, uint32_t ty, bool can_read,
                                                     bool can_write) {
  // The two flags are independent and passed as given, so all four combinations reach the core.
  return with_router(
      h, [&](Router& router) { return router.enable_network_variable(ty, can_read, can_write); });
}

// Returns void and drops the status of with_router, so the host gets no sign when the handle was
// refused.
VREL_API void vrel_router_disable_managed_variable(RouterHandle h, uint32_t ty) {
  (void)with_router(h, [&](Router& router) -> std::int32_t {
    router.disable_network_variable(ty);
    return kStatusOk;
  });
}

VREL_API int32_t vrel_router_on_network_variable_update(RouterHandle h, uint32_t ty,
                                                        CPacketCallback callback, void* user) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // NULL is refused rather than read as "remove the callback", so this call can only install
    // one.
    if (callback == nullptr) return kStatusBadArg;
    // The handler is stored for the type `ty` and runs on later updates, so `user` must remain
    // valid after this call returns.
    return status_of(router.on_network_variable_update(
        ty, std::make_shared<const std::function<Status(const Packet&)>>(
                c_netvar_update_adapter(callback, user))));
  });
}

VREL_API int32_t vrel_router_request_managed_variable(RouterHandle h, uint32_t ty) {
  // Takes no buffer: a host reads the value through the get or cached calls, or receives it in an
  // update callback.
  return with_router(h, [&](Router& router) { return router.request_managed_variable(ty); });
}

VREL_API int32_t vrel_router_get_network_variable_packed(RouterHandle h, uint32_t ty,
                                                         uint32_t stale_after_ms, uint8_t* buf,
                                                         size_t cap) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // This check cannot be left to value_out, which takes a NULL buffer as a length query: the
    // host would get a positive length, as on success, with nothing copied.
    if (buf == nullptr) return kStatusBadArg;
    return value_out(router.get_network_variable(ty, stale_bound(stale_after_ms)), buf, cap);
  });
}

VREL_API int32_t vrel_router_get_network_variable_packed_len(RouterHandle h, uint32_t ty,
                                                             uint32_t stale_after_ms) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // NULL selects the length-only path of value_out, where the capacity is not looked at. The
    // read itself is the same core call as in the fetch, so whatever it does about a stale value
    // also happens for a length query.
    return value_out(router.get_network_variable(ty, stale_bound(stale_after_ms)), nullptr, 0);
  });
}

VREL_API int32_t vrel_router_cached_managed_variable_packed(RouterHandle h, uint32_t ty,
                                                            uint8_t* buf, size_t cap) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Refused here for the same reason as in the fetch above: value_out would answer with a length
    // instead of an error.
    if (buf == nullptr) return kStatusBadArg;
    return value_out(readable_cached(router, ty), buf, cap);
  });
}

VREL_API int32_t vrel_router_cached_managed_variable_packed_len(RouterHandle h, uint32_t ty) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    // Goes through the same permission check as the fetch, so even the length of a value is
    // withheld without read permission.
    return value_out(readable_cached(router, ty), nullptr, 0);
  });
}

VREL_API int32_t vrel_router_set_network_variable_packed(RouterHandle h, const uint8_t* bytes,
                                                         size_t len) {
  // There is no type parameter: the core receives only the packet, so the variable to set must be
  // told from the packet itself.
  return with_packed_value(h, bytes, len, [](Router& router, const Packet& packet) {
    return router.set_network_variable(packet);
  });
}

VREL_API int32_t vrel_router_seed_managed_variable_packed(RouterHandle h, const uint8_t* bytes,
                                                          size_t len) {
  // Checks its bytes exactly as the set call does; the two part only at the core method that
  // receives the packet.
  return with_packed_value(h, bytes, len, [](Router& router, const Packet& packet) {
    return router.seed_network_variable(packet);
  });
}

}  // extern "C"
