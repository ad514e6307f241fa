// Sides of a C Router: the five add forms (the transmit callback's kind and the framing settings
// differ), removal and the ingress and egress switches.
#include <limits>
#include <string_view>
#include <utility>

#include "c_api/adapters.hpp"
#include "c_api/args.hpp"
#include "c_api/router_handle.hpp"
#include "link/side_transport.hpp"

namespace vrelmox::capi {
namespace {

constexpr std::uint32_t kMaxProfile = 3;

// The side's name: the empty name for NULL, an empty length or bytes that are not UTF-8.
SharedString side_name(const char* name, std::size_t name_len) {
  if (name == nullptr || name_len == 0) return make_shared_string("");
  auto text = utf8_arg(name, name_len);
  return make_shared_string(text ? *text : std::string_view());
}

// Adds the side and returns its id; `tx` is the adapter already made over the host's callback.
std::int32_t add_side(Router& router, const char* name, std::size_t name_len, SideTx tx,
                      bool reliable_enabled, SideTransportConfig settings) {
  const std::uint64_t id = router.add_side(side_name(name, name_len), std::move(tx),
                                           std::move(settings), reliable_enabled);
  const std::int32_t status = size_status(id);
  // An id that does not fit the result cannot be used through this interface: it is not kept.
  if (status < 0) (void)router.remove_side(id);
  return status;
}

// The framing of a profile side; none for a profile number past the table.
std::optional<SideTransportConfig> profile_settings(std::uint32_t profile,
                                                    std::uint64_t max_frame_bytes,
                                                    std::uint64_t compact_header_target_bytes,
                                                    std::uint64_t max_side_transport_templates) {
  if (profile > kMaxProfile) return std::nullopt;
  return SideTransportConfig::for_profile(static_cast<SideTransportProfile>(profile),
                                          max_frame_bytes, compact_header_target_bytes,
                                          max_side_transport_templates);
}

// -10 for a negative side id, else the core operation's status.
template <class Operation>
std::int32_t with_side(RouterHandle h, std::int32_t side, Operation operation) noexcept {
  return with_router(h, [&](Router& router) -> Status {
    if (side < 0) return fail(CoreError::bad_arg());
    return operation(router, static_cast<std::uint64_t>(side));
  });
}

}  // namespace
}  // namespace vrelmox::capi

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_router_add_side_packed(RouterHandle h, const char* name, size_t name_len,
                                             CBytesCallback tx, void* user, bool reliable_enabled) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (tx == nullptr) return kStatusBadArg;
    return add_side(router, name, name_len, SideTxPacked{c_router_side_tx_adapter(tx, user)},
                    reliable_enabled, SideTransportConfig::plain());
  });
}

VREL_API int32_t vrel_router_add_side_packed_small_packets(RouterHandle h, const char* name,
                                                           size_t name_len, CBytesCallback tx,
                                                           void* user, bool reliable_enabled,
                                                           uint64_t max_frame_bytes) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (tx == nullptr) return kStatusBadArg;
    return add_side(router, name, name_len, SideTxPacked{c_router_side_tx_adapter(tx, user)},
                    reliable_enabled, small_packet_settings<RouterKind>(max_frame_bytes));
  });
}

VREL_API int32_t vrel_router_add_side_packed_profile(RouterHandle h, const char* name,
                                                     size_t name_len, CBytesCallback tx, void* user,
                                                     bool reliable_enabled, uint32_t profile,
                                                     uint64_t max_frame_bytes,
                                                     uint64_t compact_header_target_bytes,
                                                     uint64_t max_side_transport_templates) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    auto settings = profile_settings(profile, max_frame_bytes, compact_header_target_bytes,
                                     max_side_transport_templates);
    if (!settings || tx == nullptr) return kStatusBadArg;
    return add_side(router, name, name_len, SideTxPacked{c_router_side_tx_adapter(tx, user)},
                    reliable_enabled, std::move(*settings));
  });
}

VREL_API int32_t vrel_router_add_side_packed_profile_with_priority(
    RouterHandle h, const char* name, size_t name_len, CBytesPriorityCallback tx, void* user,
    bool reliable_enabled, uint32_t profile, uint64_t max_frame_bytes,
    uint64_t compact_header_target_bytes, uint64_t max_side_transport_templates) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    auto settings = profile_settings(profile, max_frame_bytes, compact_header_target_bytes,
                                     max_side_transport_templates);
    if (!settings || tx == nullptr) return kStatusBadArg;
    return add_side(router, name, name_len,
                    SideTxPackedWithPriority{c_router_side_tx_priority_adapter(tx, user)},
                    reliable_enabled, std::move(*settings));
  });
}

VREL_API int32_t vrel_router_add_side_packet(RouterHandle h, const char* name, size_t name_len,
                                             CPacketCallback tx, void* user,
                                             bool reliable_enabled) {
  return with_router(h, [&](Router& router) -> std::int32_t {
    if (tx == nullptr) return kStatusBadArg;
    return add_side(router, name, name_len, SideTxPacket{c_router_packet_tx_adapter(tx, user)},
                    reliable_enabled, SideTransportConfig::plain());
  });
}

VREL_API int32_t vrel_router_remove_side(RouterHandle h, int32_t side_id) {
  return with_side(h, side_id,
                   [](Router& router, std::uint64_t side) { return router.remove_side(side); });
}

VREL_API int32_t vrel_router_set_side_ingress_enabled(RouterHandle h, int32_t side_id,
                                                      bool enabled) {
  return with_side(h, side_id, [&](Router& router, std::uint64_t side) {
    return router.set_side_ingress_enabled(side, enabled);
  });
}

VREL_API int32_t vrel_router_set_side_egress_enabled(RouterHandle h, int32_t side_id,
                                                     bool enabled) {
  return with_side(h, side_id, [&](Router& router, std::uint64_t side) {
    return router.set_side_egress_enabled(side, enabled);
  });
}

}  // extern "C"
