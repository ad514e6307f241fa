// Sides of a C Router: the five add forms (the transmit callback's kind and the framing settings
// differ), removal and the ingress and egress switches.
#include "c_api/adapters.hpp"
#include "c_api/node_calls.hpp"
#include "c_api/router_handle.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_router_add_side_packed(RouterHandle h, const char* name, size_t name_len,
                                             CBytesCallback tx, void* user, bool reliable_enabled) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacked{c_router_side_tx_adapter(tx, user)}; },
      reliable_enabled, SideTransportConfig::plain());
}

VREL_API int32_t vrel_router_add_side_packed_small_packets(RouterHandle h, const char* name,
                                                           size_t name_len, CBytesCallback tx,
                                                           void* user, bool reliable_enabled,
                                                           uint64_t max_frame_bytes) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacked{c_router_side_tx_adapter(tx, user)}; },
      reliable_enabled, small_packet_settings<RouterKind>(max_frame_bytes));
}

VREL_API int32_t vrel_router_add_side_packed_profile(RouterHandle h, const char* name,
                                                     size_t name_len, CBytesCallback tx, void* user,
                                                     bool reliable_enabled, uint32_t profile,
                                                     uint64_t max_frame_bytes,
                                                     uint64_t compact_header_target_bytes,
                                                     uint64_t max_side_transport_templates) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacked{c_router_side_tx_adapter(tx, user)}; },
      reliable_enabled,
      profile_settings(profile, max_frame_bytes, compact_header_target_bytes,
                       max_side_transport_templates));
}

VREL_API int32_t vrel_router_add_side_packed_profile_with_priority(
    RouterHandle h, const char* name, size_t name_len, CBytesPriorityCallback tx, void* user,
    bool reliable_enabled, uint32_t profile, uint64_t max_frame_bytes,
    uint64_t compact_header_target_bytes, uint64_t max_side_transport_templates) {
  return add_side(
      h, name, name_len, tx,
      [&] { return SideTxPackedWithPriority{c_router_side_tx_priority_adapter(tx, user)}; },
      reliable_enabled,
      profile_settings(profile, max_frame_bytes, compact_header_target_bytes,
                       max_side_transport_templates));
}

VREL_API int32_t vrel_router_add_side_packet(RouterHandle h, const char* name, size_t name_len,
                                             CPacketCallback tx, void* user,
                                             bool reliable_enabled) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacket{c_router_packet_tx_adapter(tx, user)}; },
      reliable_enabled, SideTransportConfig::plain());
}

VREL_API int32_t vrel_router_remove_side(RouterHandle h, int32_t side_id) {
  return remove_side(h, side_id);
}

VREL_API int32_t vrel_router_set_side_ingress_enabled(RouterHandle h, int32_t side_id,
                                                      bool enabled) {
  return set_side_ingress_enabled(h, side_id, enabled);
}

VREL_API int32_t vrel_router_set_side_egress_enabled(RouterHandle h, int32_t side_id,
                                                     bool enabled) {
  return set_side_egress_enabled(h, side_id, enabled);
}

}  // extern "C"
