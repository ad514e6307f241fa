// The exports of a C Router, written afresh on every call (after the Router's lock is released)
// and handed out under the text-out rule: vrel_router_export_topology,
// vrel_router_export_runtime_stats, vrel_router_export_memory_layout and
// vrel_router_export_client_stats, each with its _len twin.
#include "c_api/node_exports.hpp"
#include "c_api/router_handle.hpp"

using namespace vrelmox::capi;

extern "C" {

VRELMOX_NODE_TOPOLOGY_FUNCTIONS(router, RouterHandle)
VRELMOX_NODE_STATS_FUNCTIONS(router, RouterHandle)

}  // extern "C"
