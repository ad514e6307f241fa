// Sides of a C Relay: the four add forms (vrel_relay_add_side_packed, _small_packets, _profile,
// vrel_relay_add_side_packet; a Relay has no side with a priority callback, and its small-packet
// side frames through templates only with a frame limit), vrel_relay_remove_side and the ingress
// and egress switches.
#include "c_api/adapters.hpp"
#include "c_api/node_calls.hpp"
#include "c_api/node_exports.hpp"
#include "c_api/relay_handle.hpp"

using namespace vrelmox;
using namespace vrelmox::capi;

extern "C" {

VRELMOX_NODE_ADD_SIDE_FUNCTIONS(relay, RelayHandle, c_relay_tx_adapter, c_relay_packet_tx_adapter,
                                RelayKind)

VRELMOX_NODE_SIDE_FUNCTIONS(relay, RelayHandle)

}  // extern "C"
