// Sides of a C Router: the five add forms (vrel_router_add_side_packed, _small_packets, _profile,
// _profile_with_priority and vrel_router_add_side_packet: the transmit callback's kind and the
// framing settings differ), vrel_router_remove_side and the ingress and egress switches.
#include "c_api/adapters.hpp"
#include "c_api/node_calls.hpp"
#include "c_api/node_exports.hpp"
#include "c_api/router_handle.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VRELMOX_NODE_ADD_SIDE_FUNCTIONS(router, RouterHandle, c_router_side_tx_adapter,
                                c_router_packet_tx_adapter, RouterKind)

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

VRELMOX_NODE_SIDE_FUNCTIONS(router, RouterHandle)

}  // extern "C"
