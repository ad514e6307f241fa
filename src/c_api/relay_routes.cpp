// Route tables and link probe samples of a C Relay: vrel_relay_set_route, _clear_route,
// _set_typed_route, _clear_typed_route, _set_route_weight, _clear_route_weight,
// _set_route_priority, _clear_route_priority, _set_source_route_mode, _clear_source_route_mode and
// _note_side_link_probe_sample. Side ids arrive as int32_t: -1 for the packets the Relay makes
// itself as a source, 0 and up for sides.
#include "c_api/node_exports.hpp"
#include "c_api/relay_handle.hpp"

using namespace vrelmox::capi;

extern "C" {

VRELMOX_NODE_ROUTE_FUNCTIONS(relay, RelayHandle)

}  // extern "C"
