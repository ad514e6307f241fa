// Sides of a C Relay: the four add forms (a Relay has no side with a priority callback), removal
// and the ingress and egress switches.
#include "c_api/adapters.hpp"
#include "c_api/node_calls.hpp"
#include "c_api/relay_handle.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VREL_API int32_t vrel_relay_add_side_packed(RelayHandle h, const char* name, size_t name_len,
                                            CBytesCallback tx, void* user, bool reliable_enabled) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacked{c_relay_tx_adapter(tx, user)}; },
      reliable_enabled, SideTransportConfig::plain());
}

// Header templates only with a frame limit, unlike the Router's small-packet side.
VREL_API int32_t vrel_relay_add_side_packed_small_packets(RelayHandle h, const char* name,
                                                          size_t name_len, CBytesCallback tx,
                                                          void* user, bool reliable_enabled,
                                                          uint64_t max_frame_bytes) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacked{c_relay_tx_adapter(tx, user)}; },
      reliable_enabled, small_packet_settings<RelayKind>(max_frame_bytes));
}

VREL_API int32_t vrel_relay_add_side_packed_profile(RelayHandle h, const char* name,
                                                    size_t name_len, CBytesCallback tx, void* user,
                                                    bool reliable_enabled, uint32_t profile,
                                                    uint64_t max_frame_bytes,
                                                    uint64_t compact_header_target_bytes,
                                                    uint64_t max_side_transport_templates) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacked{c_relay_tx_adapter(tx, user)}; },
      reliable_enabled,
      profile_settings(profile, max_frame_bytes, compact_header_target_bytes,
                       max_side_transport_templates));
}

VREL_API int32_t vrel_relay_add_side_packet(RelayHandle h, const char* name, size_t name_len,
                                            CPacketCallback tx, void* user, bool reliable_enabled) {
  return add_side(
      h, name, name_len, tx, [&] { return SideTxPacket{c_relay_packet_tx_adapter(tx, user)}; },
      reliable_enabled, SideTransportConfig::plain());
}

VREL_API int32_t vrel_relay_remove_side(RelayHandle h, int32_t side_id) {
  return remove_side(h, side_id);
}

VREL_API int32_t vrel_relay_set_side_ingress_enabled(RelayHandle h, int32_t side_id, bool enabled) {
  return set_side_ingress_enabled(h, side_id, enabled);
}

VREL_API int32_t vrel_relay_set_side_egress_enabled(RelayHandle h, int32_t side_id, bool enabled) {
  return set_side_egress_enabled(h, side_id, enabled);
}

}  // extern "C"
